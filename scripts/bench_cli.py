#!/usr/bin/env python3
"""Bulk runs of the real `ambrelle verify` against mailsim, end to end.

    scripts/bench_cli.py BIN_DIR [--quick] [--c10] [--cases latency,silent,million,slow]
                                                     prints a Markdown table

BIN_DIR holds cli/ambrelle and sim/mailsim/mailsim (a Release tree such as
build/bench). Every SMTP reply and DNS answer of the world waits 20 ms. Cases:

  latency   100,000 addresses over 1,000 domains at 100 and 1,000 threads,
            grouped and not (10 threads with --c10: 5 and 17 minutes), as a
            ratio to the latency limit of the classic dialogue;
  silent    the same list with one address of a silent exchanger at its head:
            when every other row is in the journal, against the run without
            it, and the peak memory of both;
  million   1,000,000 addresses at 1,000 threads against 100,000: time per
            address and peak memory;
  slow      a world where one exchanger takes 1 s for every reply: the end of
            the run against the slowest single address (a session of one).

The runs use --classic-dialogue (the limit below is that of one command at a
time) and --per-exchanger 0 (the generated world puts its 1,000 domains on 64
exchangers; the default of 5 would cap 1,000 threads at 320 sessions).

Latency limit of a run (over the distinct addresses: a repeat is not asked
again): every session waits for its DNS answer (the first of
its domain), the greeting, HELO, MAIL FROM, one RCPT per address and RSET;
C sessions at once, groups of 10 (or 1), so the list needs at least the sum
of the session times over C.
"""
import collections
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

LATENCY_MS = 20


def load():
    return open("/proc/loadavg").read().split()[0]


def ideal_seconds(path, group, threads):
    # An address that recurs is asked once: only distinct ones count.
    by = collections.Counter()
    seen = set()
    with open(path) as f:
        for line in f:
            address = line.strip().lower()
            if "@" in address and address not in seen:
                seen.add(address)
                by[address.split("@", 1)[1]] += 1
    total = 0.0
    for n in by.values():
        sizes = [group] * (n // group) + ([n % group] if n % group else [])
        for i, m in enumerate(sizes):
            total += (LATENCY_MS if i == 0 else 0) + (4 + m) * LATENCY_MS
    return total / 1000.0 / threads


class World:
    def __init__(self, mailsim, args, tmp):
        self.out = open(os.path.join(tmp, "mailsim.out"), "w+")
        self.proc = subprocess.Popen([mailsim, *args, "--dns", "127.0.0.1:0", "--smtp-port", "0"],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while time.time() < deadline:
            self.out.seek(0)
            m = re.search(r"dns=(\S+) smtp-port=(\d+)", self.out.read())
            if m:
                self.dns, self.port = m.group(1), m.group(2)
                return
            time.sleep(0.05)
        raise RuntimeError("mailsim did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)


def journal_records(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return 0
    return data.count(b"\n@") + (1 if data.startswith(b"@") else 0)


def verify(ambrelle, world, listfile, out, extra, env, watch_rows=None):
    """Runs one verify; returns (seconds, peak KiB, cpu seconds, seconds until
    watch_rows rows were in the journal or None)."""
    for p in (out, out + ".journal"):
        if os.path.exists(p):
            os.unlink(p)
    args = [ambrelle, "verify", "-q", "--dns", world.dns, "--smtp-port", world.port, "--classic-dialogue",
            "--per-exchanger", "0", "-o", out, *extra, listfile]
    start = time.time()
    proc = subprocess.Popen(args, env=env)
    seen = None
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            break
        if watch_rows is not None and seen is None and journal_records(out + ".journal") >= watch_rows:
            seen = time.time() - start
            proc.send_signal(signal.SIGINT)  # with --stop-wait 0: the silent check is dropped
        time.sleep(0.02)
    seconds = time.time() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return seconds, usage.ru_maxrss, usage.ru_utime + usage.ru_stime, seen, proc.returncode


def sample(mailsim, world_args, n, path, skip_domains, seed=3):
    """n addresses of the world whose domains exist (the limit counts
    sessions), none of `skip_domains`. Written by a pipeline, so that this
    process stays small: a child's peak memory counts the parent's at fork."""
    skip = "|".join(re.escape("@" + d) for d in skip_domains) or "^$"
    cmd = (f"{' '.join(map(shlex.quote, [mailsim, *world_args]))} --sample {int(n * 1.3)} --sample-seed {seed}"
           f" | awk -F'\\t' '$2 != \"NotExistDns\" {{print $1}}' | grep -Ev {shlex.quote(skip + '$')}"
           f" | head -n {n} > {shlex.quote(path)}")
    subprocess.run(["sh", "-c", cmd], check=True)


def count_lines(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f)


def main():
    bin_dir = sys.argv[1]
    quick = "--quick" in sys.argv
    c10 = "--c10" in sys.argv
    cases = {"latency", "silent", "million", "slow"}
    if "--cases" in sys.argv:
        cases = set(sys.argv[sys.argv.index("--cases") + 1].split(","))
    ambrelle = os.path.join(bin_dir, "cli/ambrelle")
    mailsim = os.path.join(bin_dir, "sim/mailsim/mailsim")
    tmp = tempfile.mkdtemp(prefix="bench-cli-")
    env = dict(os.environ, ORBLIB_CONFIG_DIR=tmp, LC_ALL="C")
    rows = []
    n = 10000 if quick else 100000
    out = os.path.join(tmp, "out.csv")

    # One silent domain among the generated ones.
    wargs = ["--generate", "1000", "--mailboxes", "100", "--seed", "1", "--mix", "mailboxes=999,silent=1",
             "--latency-ms", str(LATENCY_MS), "--dns-latency-ms", str(LATENCY_MS), "--threads", "12"]
    dump = json.loads(subprocess.run([mailsim, *wargs[:8], "--dump-world"], check=True, capture_output=True,
                                     text=True).stdout)
    silent = [d["name"] for d in dump["domains"] if d.get("behaviour") == "silent"]
    world = World(mailsim, wargs, tmp)
    try:
        lst = os.path.join(tmp, "list.txt")
        sample(mailsim, wargs[:8], n, lst, silent)
        for threads in [t for t in ([10] if c10 else []) + [100, 1000]
                    if "latency" in cases or f"latency{t}" in cases]:
            for grouping, group in (("--group", 10), ("--no-group", 1)):
                s, kib, cpu, _, rc = verify(ambrelle, world, lst, out, ["--threads", str(threads), grouping], env)
                ideal = ideal_seconds(lst, group, threads)
                rows.append(("latency", f"{n} / 1000 domains", threads, grouping[2:], f"{s:.2f}", f"{ideal:.2f}",
                             f"**{ideal / s:.3f}**", f"{kib / 1024:.0f}", f"{cpu / n * 1e6:.0f}", load(), rc))
        # The silent head.
        if "silent" in cases:
            base_s, base_kib, _, _, _ = verify(ambrelle, world, lst, out, ["--threads", "1000", "--group"], env)
            head = os.path.join(tmp, "head.txt")
            subprocess.run(["sh", "-c", f"(echo nobody@{silent[0]}; cat {shlex.quote(lst)}) > {shlex.quote(head)}"],
                           check=True)
            s, kib, _, seen, rc = verify(ambrelle, world, head, out,
                                         ["--threads", "1000", "--group", "--stop-wait", "0"], env, watch_rows=n)
            rows.append(("silent head", f"1 + {n}", 1000, "on", f"{seen:.2f} (without: {base_s:.2f})",
                         f"x{seen / base_s:.2f}", "-", f"{kib / 1024:.0f} (without: {base_kib / 1024:.0f})",
                         "-", load(), rc))
        # A million against a hundred thousand.
        if not quick and "million" in cases:
            big = os.path.join(tmp, "big.txt")
            sample(mailsim, wargs[:8], 1000000, big, silent, seed=5)
            ideal = ideal_seconds(big, 10, 1000)
            total = count_lines(big)
            s, kib, cpu, _, rc = verify(ambrelle, world, big, out, ["--threads", "1000", "--group"], env)
            rows.append(("million", f"{total} / 1000 domains", 1000, "on", f"{s:.2f}", f"{ideal:.2f}",
                         f"**{ideal / s:.3f}**", f"{kib / 1024:.0f}", f"{cpu / total * 1e6:.0f}", load(), rc))
    finally:
        world.stop()

    # One exchanger that takes 1 s for every reply, behind 2,000 quick ones.
    if "slow" not in cases:
        print_table(rows)
        return
    doms = [{"name": f"q{i:03d}.bench.test", "mailboxes": [f"u{j}" for j in range(40)],
             "latency_ms": LATENCY_MS, "dns_latency_ms": LATENCY_MS} for i in range(50)]
    doms.append({"name": "slow.bench.test", "mailboxes": [f"u{j}" for j in range(10)], "latency_ms": 1000,
                 "dns_latency_ms": LATENCY_MS})
    wfile = os.path.join(tmp, "slow.json")
    json.dump({"domains": doms}, open(wfile, "w"))
    world = World(mailsim, ["--world", wfile, "--threads", "4"], tmp)
    try:
        lst = os.path.join(tmp, "slow.txt")
        lines = [f"u{j}@q{i:03d}.bench.test" for j in range(40) for i in range(50)]
        lines += [f"u{j}@slow.bench.test" for j in range(10)]
        open(lst, "w").write("\n".join(lines) + "\n")
        slowest = (LATENCY_MS + 5 * 1000) / 1000.0  # DNS, greeting, HELO, MAIL, RCPT, RSET
        for grouping in ("--group", "--no-group"):
            s, kib, _, _, rc = verify(ambrelle, world, lst, out, ["--threads", "100", grouping], env)
            rows.append(("slow exchanger", "2000 + 10 slow", 100, grouping[2:], f"{s:.2f}", f"{slowest:.2f}",
                         f"x{s / slowest:.2f}", f"{kib / 1024:.0f}", "-", load(), rc))
    finally:
        world.stop()

    print_table(rows)


def print_table(rows):
    print("| case | addresses | threads | grouping | time s | limit s | ratio | peak RSS MiB | CPU us/addr | load | exit |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(str(x) for x in r) + " |")


if __name__ == "__main__":
    main()
