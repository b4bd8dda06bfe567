#!/usr/bin/env python3
"""The web page of `ambrelle serve` in a real browser.

Starts a simulated mail world (mailsim --demo), the service against it on
loopback, and a headless Chromium through chromedriver (WebDriver over plain
HTTP, standard library only). The test types the access token, uploads a
list, waits for the job to end, compares the page's progress and chart with
the API's counts, downloads the CSV and compares it with the API's file, and
looks up one address with its log. Everything is read from the DOM and from
files; no pixels.

  web_page_test.py --ambrelle PATH --mailsim PATH

Exit 0 passed, 1 failed, 77 skipped (no chromium or chromedriver).
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def http(method, url, body=None, headers=None, timeout=30):
    req = urllib.request.Request(url, method=method, data=body, headers=headers or {})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.status, r.read()


class WebDriver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.sid = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        _, raw = http(method, self.base + path, data, {"Content-Type": "application/json"}, timeout=60)
        return json.loads(raw)["value"]

    def start(self, profile, downloads):
        options = {
            "args": ["--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile],
            "prefs": {"download.default_directory": downloads, "download.prompt_for_download": False},
        }
        if os.path.exists("/usr/lib/chromium/chromium"):
            options["binary"] = "/usr/lib/chromium/chromium"
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": options}}}
        self.sid = self.call("POST", "/session", caps)["sessionId"]
        # Downloads without a prompt into `downloads`, headless too.
        self.call("POST", "/session/%s/goog/cdp/execute" % self.sid,
                  {"cmd": "Browser.setDownloadBehavior", "params": {"behavior": "allow", "downloadPath": downloads}})

    def quit(self):
        if self.sid:
            try:
                self.call("DELETE", "/session/" + self.sid)
            except Exception:
                pass

    def go(self, url):
        self.call("POST", "/session/%s/url" % self.sid, {"url": url})

    def find(self, css):
        return self.call("POST", "/session/%s/element" % self.sid, {"using": "css selector", "value": css})[ELEMENT]

    def type(self, css, text):
        self.call("POST", "/session/%s/element/%s/value" % (self.sid, self.find(css)), {"text": text})

    def click(self, css):
        self.call("POST", "/session/%s/element/%s/click" % (self.sid, self.find(css)), {})

    def js(self, script):
        return self.call("POST", "/session/%s/execute/sync" % self.sid, {"script": script, "args": []})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ambrelle", required=True)
    ap.add_argument("--mailsim", required=True)
    args = ap.parse_args()
    driver_bin = shutil.which("chromedriver")
    if not driver_bin or not (shutil.which("chromium") or os.path.exists("/usr/lib/chromium/chromium")):
        print("SKIP: chromium or chromedriver is not installed")
        return SKIP

    work = tempfile.mkdtemp(prefix="ambrelle-web-")
    procs = []
    driver = None
    world = None
    try:
        env = dict(os.environ, HOME=work, TMPDIR=work, LC_ALL="C", LANG="C",
                   ORBLIB_CONFIG_DIR=os.path.join(work, "settings"), XDG_DATA_HOME=os.path.join(work, "data"))
        # The world, and a list of its sample addresses.
        world = subprocess.Popen([args.mailsim, "--demo", "--dns", "127.0.0.1:0", "--smtp-port", "0"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        procs.append(world)
        ready = world.stdout.readline().split()
        fields = dict(f.split("=", 1) for f in ready[1:] if "=" in f)
        sample = subprocess.run([args.mailsim, "--demo", "--sample", "30"], capture_output=True, text=True,
                                env=env, timeout=30, check=True).stdout
        addresses = [line.split("\t")[0] for line in sample.splitlines() if line.strip()]
        list_path = os.path.join(work, "list.txt")
        with open(list_path, "w") as f:
            f.write("\n".join(addresses) + "\n")

        port = free_port()
        service = subprocess.Popen(
            [args.ambrelle, "serve", "--listen", "127.0.0.1:%d" % port, "--dns", fields["dns"],
             "--smtp-port", fields["smtp-port"], "--threads", "8"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, start_new_session=True)
        procs.append(service)
        site = "http://127.0.0.1:%d" % port

        def healthy():
            try:
                return http("GET", site + "/healthz", timeout=2)[0] == 200
            except (urllib.error.URLError, ConnectionError):
                return False
        wait_until("the service", healthy, 15)
        with open(os.path.join(work, "settings", "service-token")) as f:
            token = f.read().strip()
        auth = {"Authorization": "Bearer " + token}

        driver_port = free_port()
        chromedriver = subprocess.Popen([driver_bin, "--port=%d" % driver_port, "--log-path=" + os.path.join(work, "driver.log")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, cwd="/",
                                        start_new_session=True)
        procs.append(chromedriver)

        def driver_ready():
            try:
                return json.loads(http("GET", "http://127.0.0.1:%d/status" % driver_port, timeout=2)[1])["value"]["ready"]
            except (urllib.error.URLError, ConnectionError, KeyError, ValueError):
                return False
        wait_until("chromedriver", driver_ready, 15)
        downloads = os.path.join(work, "downloads")
        os.makedirs(downloads)
        driver = WebDriver(driver_port)
        driver.start(os.path.join(work, "profile"), downloads)

        # The page, the token, the upload.
        driver.go(site + "/")
        assert driver.js("return document.title") == "Ambrelle"
        driver.type("#token", token)
        driver.type("#file", list_path)
        driver.click("#upload")
        state = wait_until("the job to end", lambda: driver.js(
            "const s = document.getElementById('job-state').textContent;"
            "return s === 'done' || s === 'cancelled' ? s : null;"), 30)
        assert state == "done", state
        page = driver.js(
            "const rows = [...document.querySelectorAll('#chart .row')];"
            "return {id: document.getElementById('job-id').textContent,"
            " done: document.getElementById('done').textContent,"
            " total: document.getElementById('total').textContent,"
            " value: document.getElementById('progress').value, max: document.getElementById('progress').max,"
            " error: document.getElementById('error').textContent,"
            " chart: rows.map(r => [r.dataset.result, r.dataset.reason, Number(r.dataset.count),"
            "                        r.querySelector('.count').textContent])};")
        job_id = page["id"]
        status, raw = http("GET", site + "/v1/jobs/" + job_id, headers=auth)
        job = json.loads(raw)
        assert page["error"] == "", page["error"]
        assert page["done"] == page["total"] == str(len(addresses)) == str(job["total"]), (page, job["total"])
        assert page["value"] == page["max"] == len(addresses), page
        chart = {(r, why): n for r, why, n, shown in page["chart"]}
        api = {(c["result"], c["reason"]): c["count"] for c in job["counts"]}
        assert chart == api, (chart, api)
        assert all(str(n) == shown for _, _, n, shown in page["chart"]), page["chart"]
        assert sum(chart.values()) == len(addresses)
        assert len(chart) >= 3, chart  # the demo world gives several results

        # The download is the API's file.
        driver.click("#download")
        target = os.path.join(downloads, job_id + ".csv")
        wait_until("the download", lambda: os.path.exists(target) and not any(
            n.endswith(".crdownload") for n in os.listdir(downloads)), 15)
        with open(target, "rb") as f:
            downloaded = f.read()
        _, expected = http("GET", site + "/v1/jobs/%s/results?format=csv" % job_id, headers=auth)
        assert downloaded == expected, (downloaded[:200], expected[:200])
        assert downloaded.count(b"\n") == len(addresses) + 1

        # One address with its log.
        exist = [a for a, line in zip(addresses, sample.splitlines()) if line.split("\t")[1] == "Exist"][0]
        driver.type("#address", exist)
        driver.click("#lookup")
        result = wait_until("the lookup", lambda: driver.js(
            "const o = document.getElementById('lookup-out');"
            "return o.hidden ? null : {result: document.getElementById('lookup-result').dataset.result,"
            " log: document.getElementById('lookup-log').textContent};"), 15)
        assert result["result"] == "exist", result
        assert "RCPT TO:<%s>" % exist in result["log"], result["log"]

        # A wrong token shows the service's message, not a failure of the page.
        driver.js("document.getElementById('token').value = 'wrong';")
        driver.click("#lookup")
        message = wait_until("the error", lambda: driver.js("return document.getElementById('error').textContent"), 10)
        assert "wrong" in message, message
        print("web page test passed: %d addresses, chart %s" % (len(addresses), sorted(chart.items())))
        return 0
    finally:
        if driver:
            driver.quit()
        for p in reversed(procs):
            try:
                if p.poll() is None:
                    os.killpg(p.pid, signal.SIGTERM) if p is not world else p.terminate()
            except (ProcessLookupError, PermissionError):
                pass
        for p in procs:
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
