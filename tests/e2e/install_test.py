#!/usr/bin/python3
"""Installs the build into a temporary home's ~/.local, as a user's own install does, and
checks the result: the files in the XDG layout, the program stripped, both validators, the
link handler registration resolving quorvik-desktop:// links to the installed entry, and
the entry's Exec line quoted only where the path needs it.

    install_test.py --build build
"""

import argparse
import json
import os
import shutil
import subprocess
import tempfile

APP_ID = "com.quorvik.desktop"
ENTRY = APP_ID + ".desktop"
SCHEME = "x-scheme-handler/quorvik-desktop"

# What a panel, a file manager or a browser asks GLib: the handler of a URI scheme.
RESOLVE = """
import json, gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
app = Gio.AppInfo.get_default_for_uri_scheme("quorvik-desktop")
print(json.dumps(app and {"id": app.get_id(), "file": app.get_filename(), "exec": app.get_commandline()}))
"""


# How GLib, which menus and browsers use, reads an entry's Exec line.
READ_ENTRY = """
import json, sys, gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
app = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
print(json.dumps({"argv0": GLib.shell_parse_argv(app.get_commandline())[1][0]}))
"""


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def run(cmd, env, **kw):
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300, **kw)
    check(r.returncode == 0, "%s failed (%d):\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    home = tempfile.mkdtemp(prefix="quorvik-install-")
    try:
        prefix = os.path.join(home, ".local")
        share = os.path.join(prefix, "share")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=share, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_DIRS="/usr/share", XDG_CONFIG_DIRS="/etc/xdg")
        for var in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "DESTDIR"):
            env.pop(var, None)
        # As scripts/run installs it: stripped.
        run(["cmake", "--install", args.build, "--prefix", prefix, "--strip"], env)

        program = os.path.join(prefix, "bin", "quorvik-desktop")
        entry = os.path.join(share, "applications", ENTRY)
        metainfo = os.path.join(share, "metainfo", APP_ID + ".metainfo.xml")
        icons = [os.path.join(share, "icons", "hicolor", size, "apps", APP_ID + ".png")
                 for size in ("32x32", "128x128", "256x256", "512x512")]
        for path in [program, entry, metainfo] + icons:
            check(os.path.isfile(path), "not installed: " + path)
        check(os.access(program, os.X_OK), "the program is not executable")
        check(run([program, "--version"], env).startswith("Quorvik Desktop "), "the installed program does not run")
        sections = run(["readelf", "-S", "--wide", program], env)
        check(".symtab" not in sections and ".debug_info" not in sections, "the program is not stripped")

        with open(entry) as f:
            lines = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        # Quoted only where the path needs it: launchers that read Exec themselves keep quotes.
        check(lines["Exec"] == "%s %%u" % program, lines["Exec"])
        check(lines["Icon"] == APP_ID and lines["StartupWMClass"] == APP_ID, lines)
        check(SCHEME in lines["MimeType"].split(";"), lines["MimeType"])

        run(["desktop-file-validate", entry], env)
        run(["appstreamcli", "validate", "--no-net", "--explain", metainfo], env)

        # The per-user install registered the entry: in the desktop database and as the
        # default handler, as xdg-mime and as GLib see it.
        with open(os.path.join(share, "applications", "mimeinfo.cache")) as f:
            check("%s=%s;" % (SCHEME, ENTRY) in f.read(), "update-desktop-database did not list the entry")
        check(run(["xdg-mime", "query", "default", SCHEME], env).strip() == ENTRY, "xdg-mime has another handler")
        found = json.loads(run(["/usr/bin/python3", "-c", RESOLVE], env))
        check(found is not None, "GLib finds no handler for quorvik-desktop:// links")
        check(found["id"] == ENTRY and found["file"] == entry, found)
    finally:
        shutil.rmtree(home, ignore_errors=True)

    # A prefix with a blank in it is quoted, and a launcher still finds the program.
    top = tempfile.mkdtemp(prefix="quorvik-install-")
    try:
        prefix = os.path.join(top, "my programs")
        env = dict(os.environ, HOME=top)
        env.pop("DESTDIR", None)
        run(["cmake", "--install", args.build, "--prefix", prefix], env)
        program = os.path.join(prefix, "bin", "quorvik-desktop")
        entry = os.path.join(prefix, "share", "applications", ENTRY)
        with open(entry) as f:
            lines = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        check(lines["Exec"] == '"%s" %%u' % program, lines["Exec"])
        run(["desktop-file-validate", entry], env)
        found = json.loads(run(["/usr/bin/python3", "-c", READ_ENTRY, entry], env))
        check(found["argv0"] == program, found)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
