#!/usr/bin/python3
"""The start page in the real program's web view, driven and read through the
accessibility tree (AT-SPI), against workspace servers on 127.0.0.1.

Run inside `xvfb-run` and `dbus-run-session` (tests/e2e/CMakeLists.txt does):
    start_page_e2e.py --program build/quorvik_desktop --artifacts build/artifacts

It walks one program run through every screen: the error screen for a server that
answers HTTP 500, the server form with its hint and its normalisation of typed
addresses (checked in the saved store file), the checking screen while a server never
answers and the error it ends in, the launching screen, and the workspace opening on a
server whose /api/health answers. A screenshot of each screen goes to --artifacts.
"""

import argparse
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from e2e_env import closed_port, program_env  # noqa: E402

DEFAULT_SERVER_URL = "https://app.quorvik.com"
FOOTER = "Quorvik Desktop \u00b7 the workspace updates automatically with every web release"
SETTINGS_LINE = (
    "Where this app should connect. Use your organisation's Quorvik URL, or the default cloud workspace."
)
WAIT_LIMIT_S = 40  # a guard against hanging, never a measure of speed


class Workspace:
    """A workspace server: /api/health answers with `health` ("ok", "500" or "hang");
    "/" is the workspace page, held back until `release_root` is set so the launching
    screen can be read while the window waits for it."""

    def __init__(self, health, redirect_to=None):
        self.health = health
        self.redirect_to = redirect_to  # "/" answers a redirect there
        self.requests = []
        self.release_root = threading.Event()
        self.stop_hanging = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.requests.append(self.path)
                if self.path == "/api/health":
                    if outer.health == "hang":
                        outer.stop_hanging.wait()
                        return
                    status = 200 if outer.health == "ok" else 500
                    self.send_response(status)
                    self.send_header("Access-Control-Allow-Origin", "*")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if self.path == "/" and outer.redirect_to:
                    self.send_response(302)
                    self.send_header("Location", outer.redirect_to + "/landing")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if self.path == "/":
                    outer.release_root.wait(WAIT_LIMIT_S)
                    body = b"<!doctype html><title>Workspace</title><h1>Fake workspace</h1>"
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.stop_hanging.set()
        self.release_root.set()
        self.server.shutdown()


APP_ID = "com.quorvik.desktop"


def bus_name_owned(name, env):
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                         env=env, capture_output=True, text=True)
    return "boolean true" in out.stdout


def wait_until(what, pred):
    deadline = time.monotonic() + WAIT_LIMIT_S
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


# ---- reading and driving the page through AT-SPI ----


def find_document():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        found = _find(app, lambda a: a.get_role() == Atspi.Role.DOCUMENT_WEB)
        if found:
            return found
    return None


def _find(node, pred, depth=0):
    try:
        if pred(node):
            return node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None and depth < 40:
                hit = _find(child, pred, depth + 1)
                if hit:
                    return hit
    except Exception:
        return None
    return None


def _text_of(node):
    try:
        t = node.get_text_iface()
        if t:
            return t.get_text(0, t.get_character_count())
    except Exception:
        pass
    return ""


def read_screen():
    """What the start page shows now: heading, paragraphs, buttons and the field."""
    doc = find_document()
    if doc is None:
        return None
    doc.clear_cache()
    screen = {"title": doc.get_name(), "heading": None, "paragraphs": [], "buttons": {}, "field": None,
              "progress": False}

    def walk(node, depth=0):
        try:
            role = node.get_role()
        except Exception:
            return
        if role == Atspi.Role.HEADING:
            screen["heading"] = node.get_name() or _text_of(node)
        elif role in (Atspi.Role.PARAGRAPH, Atspi.Role.NOTIFICATION, Atspi.Role.ALERT):
            text = _text_of(node)
            if text:
                screen["paragraphs"].append(text)
        elif role == Atspi.Role.PUSH_BUTTON:
            screen["buttons"][node.get_name()] = node
        elif role == Atspi.Role.ENTRY:
            screen["field"] = node
        elif role == Atspi.Role.PROGRESS_BAR:
            screen["progress"] = True
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None and depth < 40:
                walk(child, depth + 1)

    walk(doc)
    # The tree arrives in pieces while a screen renders; the footer comes last.
    screen["complete"] = bool(screen["paragraphs"]) and screen["paragraphs"][-1] == FOOTER
    return screen


def wait_for(what, pred, start_page=True):
    deadline = time.monotonic() + WAIT_LIMIT_S
    last = None
    while time.monotonic() < deadline:
        try:
            last = read_screen()
        except Exception as e:  # the tree changes under us while the page renders
            last = {"error": repr(e)}
        if last and "error" not in last and (last["complete"] or not start_page) and pred(last):
            return last
        time.sleep(0.1)
    raise AssertionError(f"never saw {what}; last screen: {describe(last)}")


def describe(screen):
    if not screen or "error" in screen:
        return repr(screen)
    return json.dumps({k: (list(v) if k == "buttons" else v) for k, v in screen.items() if k != "field"})


def press(screen, name):
    button = screen["buttons"][name]
    action = button.get_action_iface()
    assert action is not None and action.get_n_actions() > 0, f"{name} has no action"
    action.do_action(0)


def type_into(screen, text):
    """Replaces the field's text the way a user would: focus, clear, type."""
    field = screen["field"]
    field.get_component_iface().grab_focus()
    wait_until("the field to take the focus",
               lambda: field.get_state_set().contains(Atspi.StateType.FOCUSED))
    Atspi.generate_keyboard_event(0xFF57, None, Atspi.KeySynthType.SYM)  # End
    for _ in range(len(_text_of(field))):
        Atspi.generate_keyboard_event(0xFF08, None, Atspi.KeySynthType.SYM)  # BackSpace
    wait_until("the field to be empty", lambda: _text_of(field) == "")
    if text:
        Atspi.generate_keyboard_event(0, text, Atspi.KeySynthType.STRING)
    wait_until(f"the field to hold {text!r}", lambda: _text_of(field) == text)


def field_text(screen):
    return _text_of(screen["field"]) if screen["field"] is not None else None


def submit_server_form(text, button):
    """On the server form: types `text` into the address field and presses `button`."""
    s = wait_for("the server form", lambda s: s["heading"] == "Server address")
    type_into(s, text)
    press(s, button)


def is_checking(screen, origin):
    return screen["heading"] == "Quorvik" and screen["paragraphs"][:1] == [f"Connecting to {origin}\u2026"]


# ---- the run ----


class Failures:
    def __init__(self):
        self.items = []

    def check(self, cond, message):
        if not cond:
            self.items.append(message)
            print("FAIL:", message, flush=True)

    def equal(self, actual, expected, what):
        self.check(actual == expected, f"{what}: expected {expected!r}, got {actual!r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)

    failing = Workspace("500")
    silent = Workspace("hang")
    healthy = Workspace("ok")
    elsewhere = Workspace("ok")
    redirecting = Workspace("ok", redirect_to=elsewhere.origin)
    home = tempfile.mkdtemp(prefix="quorvik-e2e-home-")
    data_dir = os.path.join(home, ".local", "share", "com.quorvik.desktop")
    os.makedirs(data_dir, mode=0o700)
    store_file = os.path.join(data_dir, "shell-settings.json")
    with open(store_file, "w") as f:
        json.dump({"serverUrl": failing.origin}, f)

    env = program_env(home, GTK_A11Y="atspi", NO_AT_BRIDGE="0")
    log_path = os.path.join(args.artifacts, "start_page_program.log")
    log = open(log_path, "w")
    program = subprocess.Popen([args.program], env=env, stdout=log, stderr=subprocess.STDOUT)
    failures = Failures()

    def shot(name):
        subprocess.run(["import", "-window", "root", os.path.join(args.artifacts, f"start_page_{name}.png")],
                       env=env, check=False)

    try:
        # With no tray host here the window opens at start; a second launch without a URL
        # shows it as well. It must come after the first instance owns its name on the bus.
        wait_until("the program owns its bus name", lambda: bus_name_owned(APP_ID, env))
        subprocess.run([args.program], env=env, stdout=log, stderr=subprocess.STDOUT, timeout=WAIT_LIMIT_S)

        # 1. The saved server answers HTTP 500: the error screen.
        s = wait_for("the error screen", lambda s: s["heading"] == "Can't reach the server")
        failures.equal(s["paragraphs"][0],
                       f"{failing.origin} is not responding (Server answered HTTP 500). Check your internet "
                       "connection, or point the app at a different server.", "error line")
        failures.equal(list(s["buttons"]), ["Retry", "Change server"], "error buttons")
        failures.equal(s["paragraphs"][-1], FOOTER, "footer")
        failures.equal(s["title"], "Quorvik", "document title")
        failures.check("/api/health" in failing.requests, "the saved server was probed")
        shot("error")

        # 2. Change server: the form, filled with the origin that failed.
        press(s, "Change server")
        s = wait_for("the server form", lambda s: s["heading"] == "Server address" and s["field"] is not None)
        failures.equal(s["paragraphs"][0], SETTINGS_LINE, "settings line")
        failures.equal(list(s["buttons"]), ["Save & connect", "Cancel"], "settings buttons")
        failures.equal(field_text(s), failing.origin, "field starts with the failed origin")
        shot("settings")

        # 3. A refused address shows the hint and saves nothing.
        type_into(s, "localhost:3002")
        press(s, "Save & connect")
        hint = "Enter a valid http(s) address, e.g. " + DEFAULT_SERVER_URL
        s = wait_for("the hint", lambda s: hint in s["paragraphs"])
        failures.equal(json.load(open(store_file))["serverUrl"], failing.origin, "refused address not saved")
        failures.equal(field_text(s), "localhost:3002", "the field keeps what was typed")
        shot("settings_invalid")

        # 4. The normalisation table: accepted addresses are saved as their origin, then
        #    probed (they fail here), and the form is reached again through the error screen.
        closed = closed_port()
        table = [
            (f"127.0.0.1:{closed}", f"https://127.0.0.1:{closed}"),
            (f"http://localhost:{closed}/app?x=1", f"http://localhost:{closed}"),
            ("HTTP://LOCALHOST:80/", "http://localhost"),
            (f"  HTTP://127.0.0.1:{closed}/x#y  ", f"http://127.0.0.1:{closed}"),
            ("ftp://example.com", None),
            ("mailto:someone@example.com", None),
            ("   ", None),
            ("http:example.com", None),
            ("https://[::1]:3002", None),
            ("my_host.example", None),
        ]
        for typed, expected in table:
            s = wait_for("the server form", lambda s: s["heading"] == "Server address")
            type_into(s, typed)
            before = json.load(open(store_file))["serverUrl"]
            press(s, "Save & connect")
            if expected is None:
                s = wait_for(f"the hint for {typed!r}", lambda s: hint in s["paragraphs"])
                failures.equal(json.load(open(store_file))["serverUrl"], before, f"{typed!r} refused")
                continue
            s = wait_for(f"the error screen after {typed!r}", lambda s: s["heading"] == "Can't reach the server"
                         and s["paragraphs"] and s["paragraphs"][0].startswith(expected + " is not responding"))
            failures.equal(json.load(open(store_file))["serverUrl"], expected, f"{typed!r} saved as")
            failures.check("(Connection failed)" in s["paragraphs"][0], f"{typed!r}: {s['paragraphs'][0]}")
            press(s, "Change server")

        # 5. A server that never answers: the checking screen, then "No response within 8s".
        submit_server_form(silent.origin, "Save & connect")
        s = wait_for("the checking screen", lambda s: is_checking(s, silent.origin))
        failures.check(s["progress"], "the checking screen shows the progress bar")
        failures.equal(list(s["buttons"]), [], "no buttons while checking")
        shot("checking")
        s = wait_for("the time-out", lambda s: s["heading"] == "Can't reach the server")
        failures.equal(s["paragraphs"][0],
                       f"{silent.origin} is not responding (No response within 8s). Check your internet "
                       "connection, or point the app at a different server.", "time-out line")

        # 6. Cancel goes back to the saved address (the silent one), not the draft.
        press(s, "Change server")
        submit_server_form(healthy.origin, "Cancel")
        s = wait_for("checking the saved address", lambda s: is_checking(s, silent.origin))
        s = wait_for("the time-out again", lambda s: s["heading"] == "Can't reach the server")

        # 7. A workspace that redirects to another origin: the window does not follow (the
        #    browser is asked instead), and the start page shows its error screen.
        press(s, "Change server")
        submit_server_form(redirecting.origin, "Save & connect")
        s = wait_for("the error screen after the redirect", lambda s: s["heading"] == "Can't reach the server"
                     and s["paragraphs"][0].startswith(redirecting.origin))
        failures.equal(s["paragraphs"][0],
                       f"{redirecting.origin} is not responding (Redirected to {elsewhere.origin}). Check your "
                       "internet connection, or point the app at a different server.", "redirect line")
        failures.equal(list(s["buttons"]), ["Retry", "Change server"], "redirect error buttons")
        failures.equal(elsewhere.requests, [], "the window fetched nothing of the other origin")
        shot("redirected")

        # 8. A healthy server: the launching screen, then the workspace itself.
        press(s, "Change server")
        submit_server_form(healthy.origin + "/somewhere?q=1", "Save & connect")
        s = wait_for("the launching screen", lambda s: s["heading"] == "Quorvik"
                     and s["paragraphs"][:1] == ["Opening your workspace\u2026"])
        failures.check(not s["progress"], "no progress bar while launching")
        failures.equal(json.load(open(store_file))["serverUrl"], healthy.origin, "healthy origin saved")
        shot("launching")
        healthy.release_root.set()
        s = wait_for("the workspace", lambda s: s["heading"] == "Fake workspace", start_page=False)
        failures.check("/api/health" in healthy.requests and "/" in healthy.requests,
                       f"health probed, then the workspace loaded: {healthy.requests}")
        shot("workspace")
    except AssertionError as e:
        failures.check(False, str(e))
        shot("failure")
    finally:
        program.send_signal(signal.SIGTERM)
        try:
            program.wait(10)
        except subprocess.TimeoutExpired:
            program.kill()
        for w in (failing, silent, healthy, elsewhere, redirecting):
            w.close()
        shutil.rmtree(home, ignore_errors=True)
        log.close()

    if failures.items:
        print(f"{len(failures.items)} check(s) failed; program log: {log_path}")
        return 1
    print("start page end to end: all screens as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
