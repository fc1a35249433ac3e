#!/usr/bin/python3
"""The installed program as a desktop starts it, under Xvfb on a session bus of its own
(tests/e2e/CMakeLists.txt runs it in xvfb-run and dbus-run-session):

- installed into a temporary home's ~/.local and started through its menu entry, the way
  a menu starts it (GLib's launcher reads the entry's Exec line);
- a sign-in link reaches the running agent through xdg-open on a desktop that xdg-open
  does not recognise (its generic mode reads Exec itself) and through gio open;
- old signed bytes (the shipped program itself) offered as a far newer version are
  refused and nothing is installed; put into the install folder under that version's name
  without the signature an install keeps beside them, the next start through the menu
  entry refuses them and runs the shipped program;
- a newer build installed by the updater from a feed signed with the test's own key (an
  updater given that key) is refused by the program, whose key did not sign it: a start
  through the same menu entry does not run it, not even to ask its version, and runs the
  shipped program with the link it was given. (Only the release key's owner can sign a
  build this program hands over to; the updater's tests show the hand-over to a build
  signed with the key the program is given.)

    installed_e2e.py --build build --update-probe build/tests/update_probe
"""

import argparse
import base64
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

from desktop_e2e import APP_ID, WAIT_LIMIT_S, check, wait_until
from e2e_env import program_env

ENTRY = APP_ID + ".desktop"
LINK = "quorvik-desktop://auth/callback?brimora_code="
RECEIVED = "Deep link received: quorvik-desktop://auth/callback"


def run(cmd, env, **kw):
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=WAIT_LIMIT_S * 5, **kw)
    check(r.returncode == 0, "%s failed (%d):\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r.stdout


class Feed:
    """The update feed and its package on 127.0.0.1."""

    def __init__(self, feed, package):
        outer = self
        self.feed, self.package = feed, package

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = {"/dl/latest.json": outer.feed, "/dl/quorvik_desktop": outer.package}.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Releases:
    """Packages signed with a key of the test's own, as a release is signed (minisign's
    own trusted comment, which names the file), offered to the updater by the probe."""

    def __init__(self, home, env, probe, install_root):
        self.keys = os.path.join(home, "keys")
        os.makedirs(self.keys)
        self.pub, self.sec = os.path.join(self.keys, "update.pub"), os.path.join(self.keys, "update.key")
        run(["minisign", "-G", "-W", "-f", "-p", self.pub, "-s", self.sec], env)
        with open(self.pub, "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()
        self.env, self.probe, self.install_root = env, probe, install_root

    def offer(self, version, body):
        """Offers the package `body` as `version`; the probe's exit code (0 once installed,
        as the agent quits then) and its stderr."""
        package = os.path.join(self.keys, "quorvik_desktop")
        with open(package, "wb") as f:
            f.write(body)
        run(["minisign", "-S", "-s", self.sec, "-m", package, "-x", package + ".sig"], self.env)
        with open(package + ".sig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        feed = Feed(b"", body)
        try:
            feed.feed = json.dumps({"version": version, "platforms": {"linux-x86_64": {
                "url": feed.origin + "/dl/quorvik_desktop", "signature": signature}}}).encode()
            r = subprocess.run([self.probe, feed.origin + "/dl/latest.json", self.pubkey, self.install_root, "2.0.1"],
                               env=self.env, capture_output=True, text=True, timeout=WAIT_LIMIT_S)
            return r.returncode, r.stderr
        finally:
            feed.close()


def agent_running(env):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", APP_ID],
                         env=env, capture_output=True, text=True, timeout=WAIT_LIMIT_S).stdout
    return "true" in out


def quit_agent(env):
    """Quit in the tray, through the application's own actions on the session bus."""
    return subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", "/com/quorvik/desktop",
                           "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"], env=env, capture_output=True,
                          text=True, timeout=WAIT_LIMIT_S).returncode == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--update-probe", required=True)
    args = parser.parse_args()
    home = tempfile.mkdtemp(prefix="quorvik-installed-")
    log_path = os.path.join(home, "program.log")
    env = None
    try:
        prefix = os.path.join(home, ".local")
        env = program_env(home, NO_COLOR="1", XDG_DATA_DIRS="/usr/share", XDG_CONFIG_DIRS="/etc/xdg",
                          PATH=os.path.join(prefix, "bin") + ":" + os.environ["PATH"])
        # A desktop that xdg-open does not recognise: it falls back to its generic mode.
        for var in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                    "DESTDIR", "BROWSER"):
            env.pop(var, None)
        run(["cmake", "--install", args.build, "--prefix", prefix], env)
        entry = os.path.join(prefix, "share", "applications", ENTRY)
        log = open(log_path, "ab")

        def log_text():
            with open(log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")

        # The menu's way of starting it.
        subprocess.run(["gio", "launch", entry], env=env, stdout=log, stderr=log, check=True, timeout=WAIT_LIMIT_S)
        wait_until("the agent started from its menu entry",
                   lambda: "Quorvik Desktop initialized successfully" in log_text())

        # The browser's hand-over of the sign-in link, on any desktop.
        run(["xdg-open", LINK + "via-xdg-open"], env)
        wait_until("the link through xdg-open", lambda: log_text().count(RECEIVED) == 1)
        run(["gio", "open", LINK + "via-gio"], env)
        wait_until("the link through gio open", lambda: log_text().count(RECEIVED) == 2)

        root = os.path.join(prefix, "share", "quorvik-desktop")
        releases = Releases(home, env, args.update_probe, root)
        # Old signed bytes under a higher version: the shipped program offered as 99.0.0.
        shipped = os.path.join(prefix, "bin", "quorvik-desktop")
        with open(shipped, "rb") as f:
            old_bytes = f.read()
        code, err = releases.offer("99.0.0", old_bytes)
        check(code == 2 and "offered as version 99.0.0 reports version 2.0.1" in err, (code, err))
        versions = os.path.join(root, "versions")
        check(not os.path.lexists(os.path.join(root, "current")) and not (os.path.isdir(versions) and os.listdir(versions)),
              "the refused update left something installed")

        # The same bytes where an updater that believed the feed would have put them, with no
        # signature beside them: the next start through the menu entry runs the shipped program.
        planted = os.path.join(versions, "99.0.0-000000000000")
        os.makedirs(planted)
        with open(os.path.join(planted, "quorvik_desktop"), "wb") as f:
            f.write(old_bytes)
        os.chmod(os.path.join(planted, "quorvik_desktop"), 0o755)
        os.symlink("versions/99.0.0-000000000000", os.path.join(root, "current"))
        check(quit_agent(env), "Quit was not taken")
        wait_until("the agent to quit", lambda: not agent_running(env) and "Orderly stop finished" in log_text())
        subprocess.run(["gio", "launch", entry], env=env, stdout=log, stderr=log, check=True, timeout=WAIT_LIMIT_S)
        wait_until("the shipped program to start again",
                   lambda: log_text().count("Quorvik Desktop initialized successfully") == 2)
        check("is refused: it has no signature beside it; this version runs instead" in log_text(),
              "no line about the refusal")
        check("starting the installed update" not in log_text(), "handed over to the old bytes")

        # A newer build that an updater given the test's key installs while the agent runs;
        # the agent then quits. The package is a script that answers --version and notes
        # every start of it.
        marker = os.path.join(home, "update-started")
        script = ('#!/bin/sh\necho "$0 $*" >> \'%s\'\n'
                  'if [ "$1" = --version ]; then echo "Quorvik Desktop 2.0.2"; exit 0; fi\n' % marker)
        code, err = releases.offer("2.0.2", script.encode())
        check(code == 0, "the update was not installed (%d): %s" % (code, err))
        check(os.path.isfile(os.path.join(root, "current", "quorvik_desktop.minisig")), "no signature kept beside it")
        check(quit_agent(env), "Quit was not taken")
        wait_until("the agent to quit", lambda: not agent_running(env) and log_text().count("Orderly stop finished") == 2)

        def starts():
            with open(marker) as f:
                return f.read()
        # The install asked it its version, and the updater started it once it had ended.
        asked = starts().count("--version")

        # Started through the menu entry again, with a link: the program's own key did not
        # sign the update, so it is not run, and the shipped program takes the link.
        subprocess.run(["gio", "launch", entry, LINK + "after-update"], env=env, stdout=log, stderr=log, check=True,
                       timeout=WAIT_LIMIT_S)
        wait_until("the shipped program to take the link", lambda: log_text().count(RECEIVED) == 3)
        check("is refused: The update was signed with another key; this version runs instead" in log_text(),
              "no line about the refusal")
        check(starts().count("--version") == asked and "after-update" not in starts(),
              "the update signed with another key was run: %r" % starts())
        check("starting the installed update" not in log_text(), "handed over to the update")
    except Exception:
        if os.path.exists(log_path):
            with open(log_path, "rb") as f:
                sys.stderr.write(f.read().decode("utf-8", "replace")[-8000:])
        raise
    finally:
        if env is not None and agent_running(env):
            quit_agent(env)
        shutil.rmtree(home, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
