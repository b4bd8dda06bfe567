#!/usr/bin/env python3
"""`ambrelle serve` against mailsim with 20 ms per SMTP reply and DNS answer.

  scripts/bench_service.py BIN_DIR [--update FILE] [--addresses N] [--threads T]

BIN_DIR holds cli/ambrelle and sim/mailsim/mailsim (a Release tree such as
build/bench). Measures, through what users run:
  - POST /v1/check latency (median, p99) against `ambrelle check` on the same
    address (a new process each time, as a user runs it);
  - a job of N addresses (100,000) through the service against `ambrelle
    verify` on the same list with the same threads and grouping;
  - the service's resident memory when idle and with 1,000 checks running.
Prints a Markdown section, or puts it into FILE between its service markers.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


class World:
    def __init__(self, bin_dir, work, extra):
        self.proc = subprocess.Popen([os.path.join(bin_dir, "sim/mailsim/mailsim"), "--generate", "1000",
                                      "--mailboxes", "100", "--seed", "1", "--latency-ms", "20",
                                      "--dns-latency-ms", "20", "--dns", "127.0.0.1:0", "--smtp-port", "0"] + extra,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"dns=(\S+) smtp-port=(\d+)", line)
        if not m:
            raise RuntimeError("mailsim did not start: " + line)
        self.dns, self.port = m.group(1), m.group(2)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class Service:
    def __init__(self, bin_dir, work, world, threads, extra=()):
        self.port = free_port()
        self.env = dict(os.environ, ORBLIB_CONFIG_DIR=os.path.join(work, "settings"),
                        XDG_DATA_HOME=os.path.join(work, "data-%d" % self.port), LC_ALL="C")
        self.proc = subprocess.Popen([os.path.join(bin_dir, "cli/ambrelle"), "serve", "--no-auth", "--listen",
                                      "127.0.0.1:%d" % self.port, "--dns", world.dns, "--smtp-port", world.port,
                                      "--threads", str(threads), "--max-list", "10000000", "--max-body", "1024",
                                      "--max-checks", "5000"] + list(extra),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
        end = time.time() + 20
        while time.time() < end:
            try:
                if self.request("GET", "/healthz")[0] == 200:
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the service did not start")

    def request(self, method, path, body=None, headers=None, conn=None):
        c = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        if conn is None:
            c.close()
        return r.status, data

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


def sample(bin_dir, n):
    out = subprocess.run([os.path.join(bin_dir, "sim/mailsim/mailsim"), "--generate", "1000", "--mailboxes", "100",
                          "--seed", "1", "--sample", str(n)], capture_output=True, text=True, check=True).stdout
    return [line.split("\t") for line in out.splitlines() if line.strip()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("--update")
    ap.add_argument("--addresses", type=int, default=100000)
    ap.add_argument("--threads", type=int, default=100)
    ap.add_argument("--checks", type=int, default=200, help="POST /v1/check requests timed")
    args = ap.parse_args()
    bin_dir = os.path.abspath(args.bin_dir)
    work = tempfile.mkdtemp(prefix="ambrelle-bench-service-")
    rows = []
    try:
        addresses = sample(bin_dir, args.addresses)
        exist = next(a for a, verdict in addresses if verdict == "Exist")
        list_path = os.path.join(work, "list.txt")
        with open(list_path, "w") as f:
            f.write("".join(a + "\n" for a, _ in addresses))

        # Latency of one check, the service against a process per check.
        world = World(bin_dir, work, ["--threads", "4"])
        service = Service(bin_dir, work, world, 10)
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
        body = json.dumps({"address": exist})
        service.request("POST", "/v1/check", body, {"Content-Type": "application/json"}, conn)  # warm: DNS cache
        times = []
        for _ in range(args.checks):
            t0 = time.perf_counter()
            status, data = service.request("POST", "/v1/check", body, {"Content-Type": "application/json"}, conn)
            times.append((time.perf_counter() - t0) * 1000)
            assert status == 200 and json.loads(data)["result"] == "exist", data
        idle_rss = rss_mib(service.proc.pid)
        service.stop()
        cli_times = []
        env = dict(os.environ, ORBLIB_CONFIG_DIR=os.path.join(work, "settings-cli"), LC_ALL="C")
        for _ in range(max(20, args.checks // 5)):
            t0 = time.perf_counter()
            r = subprocess.run([os.path.join(bin_dir, "cli/ambrelle"), "check", "--quiet", "--format", "jsonl",
                                "--dns", world.dns, "--smtp-port", world.port, exist], capture_output=True, text=True,
                               env=env)
            cli_times.append((time.perf_counter() - t0) * 1000)
            assert r.returncode == 0 and '"exist"' in r.stdout, r.stdout + r.stderr
        world.stop()
        rows.append(("`POST /v1/check` (keep-alive, %d requests, DNS cached after the first)" % args.checks,
                     "%.1f" % statistics.median(times), "%.1f" % pct(times, 99), load()))
        rows.append(("`ambrelle check` (a new process each, %d runs)" % len(cli_times),
                     "%.1f" % statistics.median(cli_times), "%.1f" % pct(cli_times, 99), load()))

        # Throughput: the same list and threads, grouping on (the default).
        world = World(bin_dir, work, ["--threads", "12"])
        env = dict(os.environ, ORBLIB_CONFIG_DIR=os.path.join(work, "settings-cli"), LC_ALL="C")
        load_verify = load()
        t0 = time.time()
        # No second asking after a temporary answer: the service has none.
        subprocess.run([os.path.join(bin_dir, "cli/ambrelle"), "verify", "--quiet", "--retries", "0", "--threads", str(args.threads),
                        "--dns", world.dns, "--smtp-port", world.port, list_path, "-o",
                        os.path.join(work, "verify.csv")], check=True, env=env)
        t_verify = time.time() - t0
        # A world of its own: greylisting remembers the addresses asked.
        world.stop()
        world = World(bin_dir, work, ["--threads", "12"])
        service = Service(bin_dir, work, world, args.threads)
        with open(list_path, "rb") as f:
            data = f.read()
        load_service = load()
        t0 = time.time()
        status, reply = service.request("POST", "/v1/jobs", data, {"Content-Type": "text/plain"})
        assert status == 201, reply
        job_id = json.loads(reply)["id"]
        peak_job_rss = 0.0
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
        while True:
            job = json.loads(service.request("GET", "/v1/jobs/" + job_id, conn=conn)[1])
            peak_job_rss = max(peak_job_rss, rss_mib(service.proc.pid))
            if job["state"] in ("done", "cancelled"):
                break
            time.sleep(0.05)
        t_service = time.time() - t0
        status, csv = service.request("GET", "/v1/jobs/%s/results?format=csv" % job_id)
        with open(os.path.join(work, "verify.csv"), "rb") as f:
            verify_csv = f.read()
        same = "yes" if csv == verify_csv else "no"
        service.stop()
        world.stop()
        n = len(addresses)
        throughput = (n, args.threads, "%.2f" % t_verify, "%.0f" % (n / t_verify), "%.2f" % t_service,
                      "%.0f" % (n / t_service), "**%.3f**" % (t_verify / t_service), same, "%.0f" % peak_job_rss,
                      "%s / %s" % (load_verify, load_service))

        # Memory with 1,000 checks running: each address on its own.
        world = World(bin_dir, work, ["--threads", "12"])
        service = Service(bin_dir, work, world, 1000, ["--no-group"])
        idle_1000 = rss_mib(service.proc.pid)
        many = "".join(a + "\n" for a, _ in addresses[:30000])
        status, reply = service.request("POST", "/v1/jobs", many.encode(), {"Content-Type": "text/plain"})
        job_id = json.loads(reply)["id"]
        peak_running, rss_at_peak, peak_rss = 0, 0.0, 0.0
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
        load_many = load()
        while True:
            metrics = service.request("GET", "/metrics", conn=conn)[1].decode()
            running = int(re.search(r"^ambrelle_checks_running (\d+)$", metrics, re.M).group(1))
            rss = rss_mib(service.proc.pid)
            peak_rss = max(peak_rss, rss)
            if running > peak_running:
                peak_running, rss_at_peak = running, rss
            job = json.loads(service.request("GET", "/v1/jobs/" + job_id, conn=conn)[1])
            if job["state"] in ("done", "cancelled"):
                break
            time.sleep(0.1)
        service.stop()
        world.stop()
        memory = [("idle (threads 10, after %d checks)" % args.checks, "%.1f" % idle_rss, "", load()),
                  ("idle (threads 1000, just started)", "%.1f" % idle_1000, "", load_many),
                  ("a job of 30,000 addresses, --threads 1000 --no-group: at the most checks handed to the engine"
                   " (1000 sessions + the next round queued)",
                   "%.1f" % rss_at_peak, "%d handed over; peak RSS of the job %.1f MiB" % (peak_running, peak_rss),
                   load_many)]
    finally:
        shutil.rmtree(work, ignore_errors=True)

    lines = ["<!-- service -->", "## The service: `ambrelle serve` (20 ms per SMTP reply and per DNS answer)", "",
             "%s, %d cores, load average %s (other work on the machine: the loads are beside each row)." % (
                 time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(),
                 " ".join(open("/proc/loadavg").read().split()[:3])),
             "mailsim --generate 1000 --mailboxes 100 --seed 1; the list is its --sample (7 in 10 exist).", "",
             "| one address | median ms | p99 ms | load |", "|---|---|---|---|"]
    lines += ["| %s | %s | %s | %s |" % r for r in rows]
    lines += ["", "| job against verify | addresses | threads | verify s | verify addr/s | service s | service addr/s |"
              " service / verify | same CSV | service peak RSS MiB | load (verify / service) |",
              "|---|---|---|---|---|---|---|---|---|---|---|",
              "| POST /v1/jobs (text) until done, against `ambrelle verify --retries 0 -o` | %d | %d | %s | %s | %s | %s | %s | %s | %s | %s |"
              % throughput]
    lines += ["", "| memory of the service | RSS MiB | | load |", "|---|---|---|---|"]
    lines += ["| %s | %s | %s | %s |" % m for m in memory]
    lines += ["<!-- /service -->"]
    section = "\n".join(lines) + "\n"
    if args.update:
        with open(args.update) as f:
            text = f.read()
        if "<!-- service -->" in text:
            text = re.sub(r"<!-- service -->.*?<!-- /service -->\n", lambda _: section, text, flags=re.S)
        else:
            text = text.rstrip("\n") + "\n\n" + section
        with open(args.update, "w") as f:
            f.write(text)
        print("written: " + args.update, file=sys.stderr)
    else:
        sys.stdout.write(section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
