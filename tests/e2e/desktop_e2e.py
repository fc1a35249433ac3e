#!/usr/bin/python3
"""The window layer end to end: the program on a temporary home, a fake workspace
server and a server of another origin on 127.0.0.1, and a workspace page that calls
commands through the bridge and reports the answers back to its server.

Run inside `xvfb-run` and `dbus-run-session` (tests/e2e/CMakeLists.txt does):
    desktop_e2e.py program --program build/quorvik_desktop --artifacts tests/artifacts
    desktop_e2e.py probe --program build/tests/e2e/quorvik_window_probe --artifacts tests/artifacts

"program" runs the real program with the real start page, with the test's own tray host
(tray_host.py): hidden at start, shown by a second launch, the bridge's refusals by origin, frame and grant, a deep link handed to
the running agent, closing that only hides, Quit with exit code 0.
"sign-in" starts the real program with a sign-in link, as the browser does after a
restart: with a sign-in begun before and still pending, one expired, and none.
"probe" runs the window layer with an echoing command table and a start page of its
own: a command that answers with its data, a long text that arrives whole though it
travels in parts (also to a page that asks for it long after it was offered), no text
kept for a page that reloaded while its command ran, long texts that the page process
lets go once the page has dropped them, the start page's refusals, and a burst of
events reaching the workspace page in order with their payloads intact.
"session" runs the real program for a session of some length (--seconds): the workspace
page calls a command through the bridge about once a second, the window is shown and
closed, a deep link arrives, and Quit ends it with exit code 0. Built with the sanitizers,
the program ends at its first report, so a session that reaches Quit had none.
"""

import argparse
import contextlib
import ctypes
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from e2e_env import files_mapped_from, program_env, status_mib, web_process_of, web_processes_of
from notification_server import NotificationServer
from tray_host import TrayHost

WAIT_LIMIT_S = 60  # a guard against hanging, never a measure of speed
APP_ID = "com.quorvik.desktop"

WORKSPACE_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Fake workspace</title></head>
<body><h1>Fake workspace</h1>
<script>
const B = window.__QUORVIK_BRIDGE__;
async function attempt(name, args) {
  try { return { ok: true, value: await B.invoke(name, args) }; }
  catch (e) { return { ok: false, error: String(e) }; }
}
async function digest(text) {
  const d = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, "0")).join("");
}
function report(kind, data) {
  return fetch("/report", { method: "POST", body: JSON.stringify({ kind, data }) });
}
const events = [];
async function main() {
  const r = { bridge: typeof B, origin: location.origin };
  if (B) {
    await B.listen("probe-event", (e) => {
      events.push(e.payload);
      if (events.length % 20 === 0) report("events", events.slice(-20));
    });
    r.command = await attempt("%COMMAND%", { folderId: "f-1", nested: { list: [1, "two", null] } });
    r.record = await attempt("get_sync_status", {});
    r.restart = await attempt("plugin:process|restart", {});
    r.store = await attempt("plugin:store|get", { rid: 1, key: "serverUrl" });
    r.tally = await attempt("plugin:tally|tally_detect", {});
    r.notify = await attempt("plugin:notification|notify", { options: { title: "From the workspace" } });
    r.fs = await attempt("plugin:fs|read_text_file", { path: "/etc/hostname" });
    r.vault = await attempt("plugin:vault|initialize", { password: "x" });
    r.popup = window.open("https://example.com/", "_blank") === null;
    const long = await attempt("probe_long_text", { unit: %LONG_UNIT%, repeat: %LONG_REPEAT% });
    r.longText = long.ok ? { type: typeof long.value, length: long.value.length, sha256: await digest(long.value) }
                         : long;
  }
  await report("workspace", r);
  if (B) {
    // Only now: a sign-in callback that came with the start waits for the page to listen.
    for (const name of ["oauth-callback", "oauth-callback-error"])
      await B.listen(name, (e) => report(name, e.payload));
  }
  const f = document.createElement("iframe");
  f.src = "%OTHER%/frame";
  document.body.appendChild(f);
  for (;;) {
    const next = await (await fetch("/next")).text();
    if (next === "retry") await report("retry", { command: await attempt("%COMMAND%", {}) });
    if (next === "leave") location.assign("%OTHER%/landing");
    if (next === "text-late") {
      // The page's script is busy when the long answer comes, and asks for its first part
      // only once it is done, long after the window offered it.
      const late = attempt("probe_long_text", { unit: %LONG_UNIT%, repeat: %LONG_REPEAT% });
      const until = Date.now() + %BUSY_MS%;
      while (Date.now() < until) {}
      const t = await late;
      await report(next, t.ok ? { length: t.value.length, sha256: await digest(t.value) } : t);
    } else if (next === "text-reload") {
      // The page goes while the command that answers it a long text still runs.
      B.invoke("probe_long_text", { unit: "0123456789abcdef", repeat: %RELOAD_REPEAT%, delayMs: %DELAY_MS% })
        .catch(() => {});
      location.reload();
    } else if (next.startsWith("text")) {
      // A long text that the page lets go once it has told its length and heard back.
      const t = await attempt("probe_long_text", { unit: "0123456789abcdef", repeat: %TEXT_REPEAT% });
      await report(next, t.ok ? t.value.length : t.error);
      t.value = null;
    }
    await new Promise((res) => setTimeout(res, 200));
  }
}
main();
</script></body></html>
"""

# A text of several megabytes, which the window hands to the page in parts: its unit
# holds characters of two, three and four UTF-8 bytes (the last two of them a surrogate
# pair in the page) and a NUL, so that part boundaries fall inside characters.
LONG_UNIT = "\u20ac\U0001d11ex\u00e4\u0000\n"
LONG_REPEAT = 300000
# A text of 48 MiB, which the page drops once it has told its length: its process must
# let it go, not keep it until the engine next collects on its own. A "text-held" report
# is answered late, so the page holds on to that text for a while.
TEXT_REPEAT = 3 << 20
TEXT_LEFT_MIB = 16  # what the page process may keep of it, in MiB
TEXT_HELD_S = 3
# The window keeps an offered long text for 30 s after the page's last request for a part
# of it, by the application's clock, which the probe runs CLOCK_FACTOR times faster. A page
# whose script is busy for a minute of that clock after the offer (BUSY_MS of real time)
# still gets the whole text. A command that answers a text of RELOAD_REPEAT units DELAY_MS
# (of its clock) after it was called, by which time its page has reloaded.
CLOCK_FACTOR = 10
BUSY_MS = 60000 // CLOCK_FACTOR
RELOAD_REPEAT = 3 << 18
DELAY_MS = 50000

# Served by the other origin inside the workspace page: it has no bridge, and posting
# to the message handler itself, with a guessed token, must not pass.
FRAME_PAGE = """<!doctype html><html><body><script>
(async () => {
  const r = { bridge: typeof window.__QUORVIK_BRIDGE__ };
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvikBridge;
  r.handler = typeof h;
  if (h) {
    try {
      const reply = await h.postMessage({ token: "0".repeat(64), name: "%COMMAND%", args: "{}", origin: location.origin });
      r.forged = String(reply);
    } catch (e) { r.forged = "error: " + String(e); }
  }
  await fetch("/report", { method: "POST", body: JSON.stringify({ kind: "frame", data: r }) });
})();
</script></body></html>
"""


class Server:
    """One origin on 127.0.0.1: /api/health, the workspace page, the frame, /report
    and /next (what the page should do next)."""

    def __init__(self, command):
        self.reports = []
        self.paths = []  # every GET, in order
        self.root_cookies = []  # the Cookie header of each request for the workspace page
        self.cond = threading.Condition()
        self.next = "wait"
        self.command = command
        self.other = ""
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body=b"", ctype="text/plain", headers=()):
                self.send_response(status)
                self.send_header("Access-Control-Allow-Origin", "*")
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                with outer.cond:
                    outer.paths.append(self.path)
                if self.path == "/api/health":
                    return self.reply(204)
                if self.path in ("/", "/probe"):
                    with outer.cond:
                        outer.root_cookies.append(self.headers.get("Cookie"))
                    page = (WORKSPACE_PAGE.replace("%COMMAND%", outer.command).replace("%OTHER%", outer.other)
                            .replace("%LONG_UNIT%", json.dumps(LONG_UNIT)).replace("%LONG_REPEAT%", str(LONG_REPEAT))
                            .replace("%TEXT_REPEAT%", str(TEXT_REPEAT)).replace("%BUSY_MS%", str(BUSY_MS))
                            .replace("%RELOAD_REPEAT%", str(RELOAD_REPEAT)).replace("%DELAY_MS%", str(DELAY_MS)))
                    # A sign-in that lasts a day: it must outlive Quit and the next start.
                    return self.reply(200, page.encode(), "text/html",
                                      [("Set-Cookie", "session=kept-%d; Max-Age=86400; Path=/; HttpOnly" % id(outer))])
                if self.path == "/frame":
                    return self.reply(200, FRAME_PAGE.replace("%COMMAND%", outer.command).encode(), "text/html")
                if self.path == "/next":
                    with outer.cond:
                        n, outer.next = outer.next, "wait"
                    return self.reply(200, n.encode())
                return self.reply(404)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(length) or b"{}")
                with outer.cond:
                    outer.reports.append(body)
                    outer.cond.notify_all()
                if body.get("kind") == "text-held":
                    time.sleep(TEXT_HELD_S)
                self.reply(204)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def wait_report(self, kind, count=1):
        deadline = time.monotonic() + WAIT_LIMIT_S
        with self.cond:
            while True:
                found = [r["data"] for r in self.reports if r.get("kind") == kind]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %r report from the page (have %r)" % (kind, self.reports))
                self.cond.wait(left)

    def ask(self, what):
        with self.cond:
            self.next = what


# --- the X display, as a window manager sees it ------------------------------------

class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessage), ("pad", ctypes.c_long * 24)]


def window_id():
    """The program's top-level window, or None while it has never been shown."""
    out = subprocess.run(["xwininfo", "-name", "Quorvik"], capture_output=True, text=True)
    m = re.search(r"Window id: (0x[0-9a-f]+)", out.stdout)
    return int(m.group(1), 16) if m else None


def is_viewable():
    out = subprocess.run(["xwininfo", "-name", "Quorvik"], capture_output=True, text=True)
    return "Map State: IsViewable" in out.stdout


def close_window(win):
    """What a window manager does on the close button: WM_DELETE_WINDOW."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = win
    ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.l[1] = 0  # CurrentTime
    x.XSendEvent(dpy, win, 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


def wait_until(what, check):
    deadline = time.monotonic() + WAIT_LIMIT_S
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


# --- the program --------------------------------------------------------------------

class Program:
    def __init__(self, path, home):
        self.path = path
        self.env = program_env(home, NO_COLOR="1", SPDLOG_LEVEL="info,quorvik_desktop_lib=debug")
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], APP_ID)
        os.makedirs(self.data_dir, mode=0o700, exist_ok=True)
        self.log_path = os.path.join(home, "program.log")
        self.proc = None

    def save_server(self, url, **more):
        tmp = os.path.join(self.data_dir, "shell-settings.json.tmp")
        with open(tmp, "w") as f:
            json.dump({"serverUrl": url, **more}, f)
        os.replace(tmp, os.path.join(self.data_dir, "shell-settings.json"))

    def start(self, *args):
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([self.path, *args], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)

    def launch_again(self, *args):
        """A second launch: it hands its arguments over and ends."""
        return subprocess.run([self.path, *args], env=self.env, capture_output=True, timeout=WAIT_LIMIT_S).returncode

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def activate(self, action):
        """A tray menu item, through the application's own actions on the session bus."""
        subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", "/com/quorvik/desktop",
                        "--method", "org.gtk.Actions.Activate", action, "[]", "{}"],
                       check=True, capture_output=True, timeout=WAIT_LIMIT_S)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def screenshot(artifacts, name):
    os.makedirs(artifacts, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(artifacts, name)], check=True, timeout=WAIT_LIMIT_S)


@contextlib.contextmanager
def on_new_home(program):
    """The program, not started yet, on a temporary home of its own (yielded with it); on
    a failure the end of its log goes to stderr; at the end it is stopped and the home goes."""
    home = tempfile.mkdtemp(prefix="quorvik-e2e-")
    app = Program(program, home)
    try:
        yield app, home
    except Exception:
        sys.stderr.write(app.log_text()[-8000:])
        raise
    finally:
        app.stop()
        shutil.rmtree(home, ignore_errors=True)


@contextlib.contextmanager
def running(program, command, env=None, **settings):
    """The program on a temporary home with a workspace server saved as its server address
    (and `settings` beside it in the start page's store) and a server of another origin,
    both serving pages that call `command`; `env` on top of its environment. Yields (app,
    workspace, other)."""
    workspace, other = Server(command), Server(command)
    workspace.other = other.url
    with on_new_home(program) as (app, _home):
        app.env.update(env or {})
        app.save_server(workspace.url, **settings)
        app.start()
        yield app, workspace, other


def run_program(program, artifacts):
    command = "no_such_command"
    host = TrayHost()  # with a tray the window starts hidden
    with running(program, command) as (app, workspace, other):
        # The start page opens the workspace while the window stays hidden.
        ws = workspace.wait_report("workspace")
        check(not is_viewable(), "the window is shown before anyone asked for it")
        check(ws["bridge"] == "object", "the workspace page has no bridge: %r" % ws)
        # From the workspace origin a program command passes the origin rule and reaches
        # the command table, which has no such name.
        check(ws["command"] == {"ok": False, "error": "Command %s not found" % command}, ws["command"])
        # A record answer reaches the page with its keys in declaration order, not sorted.
        check(ws["record"] == {"ok": True, "value": {
            "is_syncing": False, "current_folder_id": None, "last_sync_all": None}}, ws["record"])
        check(list(ws["record"]["value"]) == ["is_syncing", "current_folder_id", "last_sync_all"], ws["record"])
        check(ws["restart"] == {"ok": False, "error": "Command plugin:process|restart not allowed by ACL"}, ws)
        check(ws["store"] == {"ok": False, "error": "Command plugin:store|get not allowed by ACL"}, ws)
        # Granted only to the default and the development workspace origins.
        check(ws["tally"] == {"ok": False, "error": "Command plugin:tally|tally_detect not allowed by ACL"}, ws)
        check_facilities_refused(ws)
        check(ws["popup"] is True, "a popup window was opened")

        # A frame of another origin gets no bridge, and posting to the handler itself fails.
        frame = other.wait_report("frame")
        check(frame["bridge"] == "undefined", frame)
        if frame["handler"] != "undefined":
            reply = json.loads(frame["forged"]) if frame["forged"].startswith("{") else {"error": frame["forged"]}
            check(reply.get("ok") is False and reply["error"] == "Bridge call refused", frame)

        # The saved address now names another server: the page is no longer the workspace.
        app.save_server(other.url)
        workspace.ask("retry")
        retry = workspace.wait_report("retry")
        check(retry["command"] == {"ok": False, "error": "Command %s not allowed from this origin" % command}, retry)
        app.save_server(workspace.url)

        # A second launch without a link shows the window.
        check(app.launch_again() == 0, "the second launch failed")
        wait_until("the window to be shown", is_viewable)
        time.sleep(1)  # let the page paint before the picture; nothing is measured
        screenshot(artifacts, "desktop-workspace.png")

        # A deep link given to a second launch reaches the running agent, without its query.
        check(app.launch_again("quorvik-desktop://auth/callback?brimora_code=secret-code") == 0, "link launch failed")
        wait_until("the deep link in the agent's log",
                   lambda: "Deep link received: quorvik-desktop://auth/callback" in app.log_text())
        check("secret-code" not in app.log_text(), "the one-time code was logged")

        # Closing the window hides it; the agent keeps running.
        close_window(window_id())
        wait_until("the window to be hidden", lambda: not is_viewable())
        check(app.proc.poll() is None, "closing the window ended the program")

        # The window has the program's icon.
        icon = subprocess.run(["xprop", "-id", str(window_id()), "_NET_WM_ICON"], capture_output=True, text=True).stdout
        check("Icon (32 x 32)" in icon, "the window has no 32 x 32 icon: %r" % icon[:200])
        check("System tray initialized" in app.log_text(), "the tray's set-up line is missing")

        # The workspace sends the window to another origin: the browser is asked instead,
        # while a frame of that origin inside the workspace did load.
        check("/frame" in other.paths, "the frame of another origin did not load: %r" % other.paths)
        workspace.ask("leave")
        wait_until("the navigation to go to the browser",
                   lambda: "Opening %s in the default browser" % other.url in app.log_text())

        # Quit from the tray menu ends the program with exit code 0.
        app.activate("quit")
        code = app.proc.wait(timeout=WAIT_LIMIT_S)
        check(code == 0, "Quit ended with exit code %r" % code)

        # The web view's data and cache live in the private data folder, nowhere else.
        for sub in ("web-data", "web-cache", "web-process"):
            path = os.path.join(app.data_dir, sub)
            check(os.path.isdir(path) and (os.stat(path).st_mode & 0o777) == 0o700, "%s is not a private folder" % sub)
        check(os.path.isfile(os.path.join(app.data_dir, "web-data", "cookies.sqlite")), "no cookie file")
        for base in (app.env["XDG_DATA_HOME"], app.env["XDG_CACHE_HOME"]):
            check(not os.path.exists(os.path.join(base, "quorvik_desktop")), "web data in the default folder of " + base)

        # A profile restored or copied by hand: the data folder and the file that names the
        # workspace open to others, and modules put beside the page process's own, one of
        # them hidden. Started again, only its own module runs in the page, and the folder
        # and its files are the user's alone.
        web_process = os.path.join(app.data_dir, "web-process")
        module = "quorvik-web-extension.so"
        for planted in ("second.so", ".x.so"):
            shutil.copy(os.path.join(web_process, module), os.path.join(web_process, planted))
        settings = os.path.join(app.data_dir, "shell-settings.json")
        os.chmod(settings, 0o666)
        os.chmod(app.data_dir, 0o777)

        # Started again, the workspace gets the cookie it set before Quit.
        app.start()
        workspace.wait_report("workspace", 2)
        pages = web_processes_of(app.proc.pid)
        check(pages, "the program has no page process")
        for page in pages:
            mapped = files_mapped_from(page, web_process)
            check(mapped == {module}, "page process %d has mapped %r from its folder" % (page, sorted(mapped)))
        check(os.listdir(web_process) == [module], "the page process's folder holds %r" % os.listdir(web_process))
        for path, mode in ((app.data_dir, 0o700), (settings, 0o600)):
            check(os.stat(path).st_mode & 0o777 == mode, "%s has mode %o" % (path, os.stat(path).st_mode & 0o777))
        check(len(workspace.root_cookies) >= 2 and workspace.root_cookies[0] is None, workspace.root_cookies)
        check(workspace.root_cookies[-1] == "session=kept-%d" % id(workspace),
              "the sign-in cookie did not survive Quit: %r" % workspace.root_cookies)
        app.activate("quit")
        check(app.proc.wait(timeout=WAIT_LIMIT_S) == 0, "the second Quit did not end with 0")
    host.close()


def run_sign_in(program, artifacts):
    """A sign-in link that starts the agent (the browser's hand-over after the agent was
    quit or restarted): the code reaches the workspace once it has loaded when the sign-in
    begun before has time left; otherwise the window shows, and the page is told why. The
    window shows in both cases, though a tray host is there."""
    host = TrayHost()
    link = "quorvik-desktop://auth/callback?brimora_code=cold-code"
    expired = "This sign-in link has expired: start the sign-in again"
    none_begun = "No sign-in was begun in Quorvik Desktop for this link: start the sign-in again"
    cases = [("pending", 600, "oauth-callback", {"code": "cold-code"}),
             ("expired", -5, "oauth-callback-error", {"error": expired}),
             ("none begun", None, "oauth-callback-error", {"error": none_begun})]
    for name, seconds_left, event, payload in cases:
        workspace, other = Server("get_sync_status"), Server("get_sync_status")
        workspace.other = other.url
        with on_new_home(program) as (app, _home):
            app.save_server(workspace.url)
            record = os.path.join(app.data_dir, "sign-in-pending")
            if seconds_left is not None:
                with open(record, "w") as f:
                    f.write("%d\n" % (time.time() + seconds_left))
                os.chmod(record, 0o600)
            app.start(link)
            got = workspace.wait_report(event)
            check(got == payload, "%s: the page got %r" % (name, got))
            wait_until("%s: the window to be shown" % name, is_viewable)
            check("cold-code" not in app.log_text(), "%s: the one-time code was logged" % name)
            if name != "pending":
                check(not os.path.exists(record), "%s: the spent record is still there" % name)
                time.sleep(1)  # let the page paint before the picture; nothing is measured
                screenshot(artifacts, "sign-in-%s.png" % name.replace(" ", "-"))
            app.activate("quit")
            check(app.proc.wait(timeout=WAIT_LIMIT_S) == 0, "%s: Quit did not end with 0" % name)
    host.close()


SANITIZER_REPORT = re.compile(r"runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|SUMMARY: \w+Sanitizer")


def run_session(program, seconds):
    """Busy and idle stretches: the web engine's own timers (its collector, the release of
    a script context nobody holds) run while nothing is asked of the program."""
    command = "get_sync_status"
    host = TrayHost()
    calls = 0
    with running(program, command) as (app, workspace, _other):
        started = time.monotonic()
        check(workspace.wait_report("workspace")["record"]["ok"], "the workspace's first call failed")

        def call():
            nonlocal calls
            workspace.ask("retry")
            calls += 1
            answer = workspace.wait_report("retry", calls)["command"]
            check(answer.get("ok") is True and "is_syncing" in answer["value"], answer)

        def idle(length):
            until = time.monotonic() + length
            while time.monotonic() < until:
                check(app.proc.poll() is None, "the program ended while idle: %r" % SANITIZER_REPORT.findall(
                    app.log_text()))
                time.sleep(0.5)

        for _ in range(3):
            call()
        idle(seconds * 0.4)
        check(app.launch_again() == 0, "the second launch failed")
        wait_until("the window to be shown", is_viewable)
        call()
        check(app.launch_again("quorvik-desktop://auth/callback?brimora_code=x") == 0, "link launch failed")
        wait_until("the deep link", lambda: "Deep link received" in app.log_text())
        close_window(window_id())
        wait_until("the window to be hidden", lambda: not is_viewable())
        while time.monotonic() - started < seconds * 0.7:
            call()
            time.sleep(1)
        idle(seconds - (time.monotonic() - started))
        call()
        app.activate("quit")
        code = app.proc.wait(timeout=WAIT_LIMIT_S)
        length = time.monotonic() - started
        reports = SANITIZER_REPORT.findall(app.log_text())
        check(code == 0 and not reports, "the session ended with %r after %.1f s: %r" % (code, length, reports))
    host.close()
    print("session of %.1f s, %d bridge calls, Quit with exit code 0" % (length, calls + 1))


def check_facilities_refused(ws):
    """The workspace page has no grant for the start page's facilities."""
    for key, ident in (("notify", "plugin:notification|notify"), ("fs", "plugin:fs|read_text_file"),
                       ("vault", "plugin:vault|initialize")):
        check(ws[key] == {"ok": False, "error": "Command %s not allowed by ACL" % ident}, ws)


def run_probe(program, artifacts):
    notifications = NotificationServer()
    secret_home = tempfile.mkdtemp(prefix="quorvik-e2e-secret-")
    secret_file = os.path.join(secret_home, "ledger-secret.txt")
    with open(secret_file, "w") as f:
        f.write("SECRET-LEDGER-LINE\n")
    with running(program, "get_settings", env={"QUORVIK_PROBE_CLOCK_FACTOR": str(CLOCK_FACTOR)},
                 probeFile=secret_file) as (app, workspace, other):
        # The start page may use its store, but no program command and no ungranted facility.
        start = workspace.wait_report("start")
        check(start["origin"] == "quorvik-app://localhost", start)
        check(start["program"] == {"ok": False, "error": "Command get_settings not allowed from this origin"}, start)
        check(start["restart"] == {"ok": False, "error": "Command plugin:process|restart not allowed by ACL"}, start)
        # Granted, but nothing here serves it.
        check(start["event"] == {"ok": False, "error": "Command plugin:event|listen not available in this program"},
              start)

        # The file system's scope is empty: an existing file is refused like any path,
        # and nothing of it reaches the page.
        refusal = "Path %s is outside the file-system scope" % secret_file
        check(start["fs"] == {"ok": False, "error": refusal}, start)
        check(start["fsExists"] == {"ok": False, "error": refusal}, start)
        check("SECRET-LEDGER-LINE" not in json.dumps(start), start)

        # A notification reaches the desktop's notification server, from this application.
        check(start["granted"] == {"ok": True, "value": True}, start)
        check(start["notify"] == {"ok": True, "value": None}, start)
        shown = notifications.wait_shown()
        check(len(shown) == 1 and shown[0]["summary"] == "Probe title" and shown[0]["body"] == "Probe body", shown)
        check(shown[0]["hints"].get("desktop-entry") == APP_ID, shown)

        # The vault keeps a record across a save and a second load, sealed on disk, and
        # another password cannot open it.
        check(isinstance(start["vault"].get("value"), int), start)
        check(start["vaultInsert"] == {"ok": True, "value": None} and start["vaultSave"] == start["vaultInsert"], start)
        check(start["vaultRead"] == {"ok": True, "value": [7, 0, 255]}, start)
        check(start["vaultWrong"] == {"ok": False, "error": "Wrong password for the secret vault"}, start)
        with open(os.path.join(app.data_dir, "secret-vault.bin"), "rb") as f:
            sealed = f.read()
        check(sealed.startswith(b"QVKVAULT") and b"probe" not in sealed, sealed[:64])

        # From the workspace the command answers, its arguments carried as data.
        ws = workspace.wait_report("workspace")
        check_facilities_refused(ws)
        check(ws["command"] == {"ok": True, "value": {"echo": "get_settings", "args": {
            "folderId": "f-1", "nested": {"list": [1, "two", None]}}}}, ws)
        check(list(ws["record"]["value"]) == ["echo", "args"], "the record's keys were reordered: %r" % ws["record"])
        # A long text answer arrives whole, as one string, every character intact.
        expected = LONG_UNIT * LONG_REPEAT
        whole = {"length": len(expected.encode("utf-16-le")) // 2, "sha256": hashlib.sha256(expected.encode()).hexdigest()}
        check(ws["longText"] == {"type": "string", **whole}, "the long text came out otherwise: %r" % ws["longText"])

        # Long texts that the page drops leave nothing behind in its process, one after
        # another, also one the page held on to for a while.
        web = web_process_of(app.proc.pid)
        check(web is not None, "the program has no page process")
        with open("/proc/%d/maps" % web) as f:
            check("/web-process/quorvik-web-extension.so" in f.read(), "the page process has not loaded its extension")
        before = status_mib(web, "VmRSS")
        for kind, n in (("text", 1), ("text-held", 1), ("text", 2)):
            workspace.ask(kind)
            check(workspace.wait_report(kind, n) == 16 * TEXT_REPEAT, workspace.wait_report(kind, n))
            wait_until("the page process to let %s %d go (%.0f MiB before the first)" % (kind, n, before),
                       lambda: status_mib(web, "VmRSS") - before < TEXT_LEFT_MIB)

        # A page busy when its long answer comes asks for the first part long after the
        # offer, and gets the whole text.
        workspace.ask("text-late")
        late = workspace.wait_report("text-late")
        check(late == whole, "the late page got %r" % late)

        # A page that reloads while its command runs leaves no text behind: the answer that
        # comes for it afterwards is not kept for anyone.
        reload_bytes = 16 * RELOAD_REPEAT
        workspace.ask("text-reload")
        workspace.wait_report("workspace", 2)
        wait_until("the answer for the page that went to be dropped",
                   lambda: "A text answer of %d bytes is dropped: the page that asked for it has gone" % reload_bytes
                   in app.log_text())
        check("Offering a text answer of %d bytes" % reload_bytes not in app.log_text(),
              "a text was offered to the page that went")

        # A deep link makes the agent emit a burst of events from a runtime thread: the page
        # gets every one, in order, with the payload intact.
        link = "quorvik-desktop://auth/callback?brimora_code=abc"
        check(app.launch_again(link) == 0, "link launch failed")
        events = workspace.wait_report("events")
        check([e["n"] for e in events] == list(range(20)), "events out of order: %r" % [e["n"] for e in events])
        check(all(e["links"] == [link] for e in events), events[0])
        check(events[0]["tricky"] == "</script><script>alert(1)</script>\"'`${x}\\\u2028", events[0])

        # Events go only to the workspace: while the saved address names another server
        # the burst is dropped, and the next report comes from the burst after it.
        app.save_server(other.url)
        check(app.launch_again(link + "-elsewhere") == 0, "link launch failed")
        wait_until("the burst to be dropped",
                   lambda: app.log_text().count("Event probe-event not delivered") >= 20)
        app.save_server(workspace.url)
        check(app.launch_again(link + "-again") == 0, "link launch failed")
        again = workspace.wait_report("events", 2)
        check([e["n"] for e in again] == list(range(20)), again)
        check(all(e["links"] == [link + "-again"] for e in again), "an event reached another origin: %r" % again[0])

        app.activate("quit")
        check(app.proc.wait(timeout=WAIT_LIMIT_S) == 0, "Quit did not end with 0")
    notifications.close()
    shutil.rmtree(secret_home, ignore_errors=True)


def visible_texts():
    """The texts of every label the desktop's applications show, through AT-SPI."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    texts = []

    def walk(node, depth=0):
        try:
            if node.get_role() == Atspi.Role.LABEL:
                texts.append(node.get_name() or "")
            for i in range(node.get_child_count()):
                child = node.get_child_at_index(i)
                if child is not None and depth < 30:
                    walk(child, depth + 1)
        except Exception:  # the tree changes under us
            pass

    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None:
            walk(app)
    return texts


def dialog_id():
    out = subprocess.run(["xwininfo", "-name", "Quorvik Desktop"], capture_output=True, text=True)
    m = re.search(r"Window id: (0x[0-9a-f]+)", out.stdout)
    return int(m.group(1), 16) if m else None


def run_startup_failure(program, artifacts):
    """A start-up that fails shows its message in a dialog too, below its likely cause in
    plain words where there is one; closing it, or a stop signal while it is open (a
    logout), ends the program with exit code 1, the message on stderr as well."""
    no_folder = "Failed to create app data dir: not a directory"
    cases = [
        ("database", "Failed to initialize database: Failed to set WAL journal mode: file is not a database", "close"),
        ("data-folder", no_folder, "close"),
        ("data-folder", no_folder, signal.SIGTERM),
        ("data-folder", no_folder, signal.SIGINT),
    ]
    for name, message, end in cases:
        with on_new_home(program) as (app, home):
            app.env.update(GTK_A11Y="atspi", NO_AT_BRIDGE="0")
            cause = None
            if name == "database":
                # The database of another user of this computer, whose key is not this one's.
                other = Program(program, home)
                other.env.update(USER="another-user", USERNAME="another-user")
                other.start()
                wait_until("the other user's agent", lambda: "initialized successfully" in other.log_text())
                other.activate("quit")
                check(other.proc.wait(timeout=WAIT_LIMIT_S) == 0, "the other user's agent did not quit")
                database = os.path.join(app.data_dir, "quorvik.db")
                cause = ("The database %s cannot be opened with this user's key: it was most likely created by "
                         "another user or on another computer, or it is damaged. The file has been left as it is."
                         % database)
            else:
                os.rmdir(app.data_dir)
                with open(app.data_dir, "w") as f:
                    f.write("a file where the data folder belongs")
            app.start()
            wait_until("the dialog of the failed start", lambda: dialog_id() is not None)
            wait_until("the message in the dialog", lambda: message in visible_texts())
            if cause:
                check(cause in visible_texts(), "%s: the dialog does not name the cause: %r" % (name, visible_texts()))
            check(app.proc.poll() is None, "the program ended before the dialog was closed")
            if end == "close":
                screenshot(artifacts, "startup-failure-%s.png" % name)
                close_window(dialog_id())
            else:
                app.proc.send_signal(end)
            code = app.proc.wait(timeout=WAIT_LIMIT_S)
            check(code == 1, "%s, %s: the failed start ended with %r" % (name, end, code))
            check(message in app.log_text(), "%s: the message is not on stderr" % name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["program", "probe", "startup-failure", "sign-in", "session"])
    parser.add_argument("--program", required=True)
    parser.add_argument("--artifacts")
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    if args.mode == "session":
        run_session(args.program, args.seconds)
    else:
        runs = {"program": run_program, "probe": run_probe, "startup-failure": run_startup_failure,
                "sign-in": run_sign_in}
        runs[args.mode](args.program, args.artifacts)
    print("ok")


if __name__ == "__main__":
    main()
