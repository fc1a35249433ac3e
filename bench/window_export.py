#!/usr/bin/python3
"""The CSV export through the real window: the program on a home of its own with a
history of N rows (default 1,000,000, written by bench_history_bench --fill), a
workspace page on 127.0.0.1 that calls export_history_csv through the bridge, and the
threads of the program at idle, and the memory of the program and of its web process
around each of three exports in a row:
the peak above the start of the call and what is left a few seconds after it, each
against the text. The anchor is the text itself (its length, as the page got it); its
time is printed beside the in-process export's rows/s of bench_history_bench.

Run it by hand inside Xvfb and a session bus of its own, from the build folder:
    xvfb-run -a dbus-run-session -- python3 ../bench/window_export.py \\
        --program ./quorvik_desktop --filler ./bench/bench_history_bench [--rows 1000000]
"""

import argparse
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from e2e_env import program_env, status_mib, web_process_of  # noqa: E402

APP_ID = "com.quorvik.desktop"
WAIT_LIMIT_S = 600
SETTLE_S = 5  # how long after a call "what is left" is read
IDLE_S = 15  # past the start-up's calls and the network threads' idle limit (10 s)
GOAL_PEAK = 1.5  # peak above the start / the text, each process

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Export bench</title></head><body><script>
const B = window.__QUORVIK_BRIDGE__;
const report = (kind, data) => fetch("/report", { method: "POST", body: JSON.stringify({ kind, data }) });
(async () => {
  await report("ready", { bridge: typeof B });
  for (;;) {
    const next = await (await fetch("/next")).text();
    if (next === "export") {
      const t0 = performance.now();
      let r;
      try {
        const text = await B.invoke("export_history_csv", {});
        r = { ok: true, length: text.length, ms: performance.now() - t0 };
      } catch (e) { r = { ok: false, error: String(e) }; }
      await report("export", r);
    }
    await new Promise((res) => setTimeout(res, 100));
  }
})();
</script></body></html>"""


class Workspace:
    def __init__(self):
        self.reports, self.next, self.cond = [], "wait", threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body=b"", ctype="text/plain"):
                self.send_response(status)
                self.send_header("Access-Control-Allow-Origin", "*")  # the start page asks from its own origin
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/api/health":
                    return self.reply(204)
                if self.path == "/":
                    return self.reply(200, PAGE.encode(), "text/html")
                if self.path == "/next":
                    with outer.cond:
                        n, outer.next = outer.next, "wait"
                    return self.reply(200, n.encode())
                return self.reply(404)

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
                with outer.cond:
                    outer.reports.append(body)
                    outer.cond.notify_all()
                self.reply(204)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def wait(self, kind, count):
        deadline = time.monotonic() + WAIT_LIMIT_S
        with self.cond:
            while True:
                found = [r["data"] for r in self.reports if r.get("kind") == kind]
                if len(found) >= count:
                    return found[count - 1]
                if time.monotonic() > deadline:
                    raise SystemExit("no %r report from the page" % kind)
                self.cond.wait(1)

    def ask(self, what):
        with self.cond:
            self.next = what


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def load():
    with open("/proc/loadavg") as f:
        a = f.read().split()
    return "%s %s %s (1/5/15 min) on %d cores" % (a[0], a[1], a[2], os.cpu_count())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--filler", required=True)
    parser.add_argument("--rows", type=int, default=1000000)
    args = parser.parse_args()
    print("window export bench: %d rows; load at the start: %s" % (args.rows, load()))
    home = tempfile.mkdtemp(prefix="quorvik-window-bench-")
    proc = None
    try:
        env = program_env(home, NO_COLOR="1")
        data = os.path.join(env["XDG_DATA_HOME"], APP_ID)
        os.makedirs(data, mode=0o700)
        t0 = time.monotonic()
        subprocess.run([args.filler, "--fill", data, str(args.rows)], env=env, check=True)
        print("history written in %.1f s" % (time.monotonic() - t0))
        workspace = Workspace()
        with open(os.path.join(data, "shell-settings.json"), "w") as f:
            json.dump({"serverUrl": workspace.url}, f)
        log = open(os.path.join(home, "program.log"), "wb")
        proc = subprocess.Popen([args.program], env=env, stdout=log, stderr=subprocess.STDOUT)
        ready = workspace.wait("ready", 1)
        if ready.get("bridge") != "object":
            raise SystemExit("the page has no bridge")
        web = web_process_of(proc.pid)
        if web is None:
            raise SystemExit("no web process found")
        time.sleep(IDLE_S)
        threads = int(status_mib(proc.pid, "Threads") * 1024)
        print("the program at idle: %d threads (goal <= 30)%s, RssAnon %.1f MB" % (
            threads, "  OVER THE GOAL" if threads > 30 else "", status_mib(proc.pid, "RssAnon")))
        processes = (("program", proc.pid), ("web process", web))
        print("%-12s %-11s %10s %12s %12s %14s" % ("export", "process", "before", "peak above", "left after",
                                                    "peak / text"))
        worst = {name: 0.0 for name, _ in processes}
        first_before = {name: status_mib(pid, "VmRSS") for name, pid in processes}
        for n in range(1, 4):
            before = {name: status_mib(pid, "VmRSS") for name, pid in processes}
            for _, pid in processes:
                reset_peak(pid)
            workspace.ask("export")
            r = workspace.wait("export", n)
            if not r.get("ok"):
                raise SystemExit("the export failed: %r" % r)
            peak = {name: status_mib(pid, "VmHWM") - before[name] for name, pid in processes}
            time.sleep(SETTLE_S)
            after = {name: status_mib(pid, "VmRSS") - before[name] for name, pid in processes}
            text_mib = r["length"] / 1048576.0
            for name, _ in processes:
                ratio = peak[name] / text_mib
                worst[name] = max(worst[name], ratio)
                print("%-12s %-11s %7.1f MB %9.1f MB %9.1f MB %9.2f x%s" % (
                    "%d: %.0f ms" % (n, r["ms"]) if name == "program" else "", name, before[name], peak[name],
                    after[name], ratio, "  OVER THE GOAL" if ratio > GOAL_PEAK else ""))
            print("%-12s %.1f MiB of text, %.0f rows/s through the window" % ("", text_mib, args.rows / (r["ms"] / 1000)))
        for name, pid in processes:
            grown = status_mib(pid, "VmRSS") - first_before[name]
            print("%s: worst peak %.2f x the text (goal <= %.1f)%s; after three exports %+.1f MB against before the "
                  "first" % (name, worst[name], GOAL_PEAK, "  OVER THE GOAL" if worst[name] > GOAL_PEAK else "",
                             grown))
        print("load at the end: %s" % load())
    finally:
        if proc and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
