#!/usr/bin/python3
"""The program as a desktop user reaches it, end to end under Xvfb on a session bus of
its own (tests/e2e/CMakeLists.txt runs it in xvfb-run and dbus-run-session):

"tray": with a StatusNotifier host (the test's own, tray_host.py) the window starts
hidden; the menu the host reads over com.canonical.dbusmenu has its four items enabled,
and clicking them opens and focuses the window, syncs, pauses and resumes, and quits
with exit code 0; a middle click opens the window.

"no-host": without a host (no watcher at all, or a watcher that no host registered with)
the window opens at start, closing hides it and a second launch shows it again; a copy
on the same data folder that cannot reach the running one over the bus is refused, in a
dialog read through the accessibility tree; and
SIGTERM runs the same orderly stop as Quit.
"""

import argparse
import contextlib
import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile

from desktop_e2e import (APP_ID, WAIT_LIMIT_S, Program, check, close_window, dialog_id, is_viewable, visible_texts,
                         wait_until, window_id)
from tray_host import TrayHost

MENU_TEXTS = ["Open Quorvik Desktop", "Sync All Folders", None, "Pause All Watchers", None, "Quit"]


def has_input_focus(win):
    """Whether the X input focus is on `win` or inside it."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    try:
        focus, revert = ctypes.c_ulong(), ctypes.c_int()
        x.XGetInputFocus(dpy, ctypes.byref(focus), ctypes.byref(revert))
        w = focus.value
        while w > 1:  # 0 is None, 1 is PointerRoot
            if w == win:
                return True
            root, parent, children, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p(), ctypes.c_uint()
            if not x.XQueryTree(dpy, w, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                                ctypes.byref(n)):
                return False
            if children:
                x.XFree(children)
            if w == root.value:
                return False
            w = parent.value
        return False
    finally:
        x.XCloseDisplay(dpy)


def wm_class(win):
    out = subprocess.run(["xprop", "-id", str(win), "WM_CLASS"], capture_output=True, text=True).stdout
    return re.findall(r'"([^"]*)"', out)


def texts(menu):
    return [None if props.get("type") == "separator" else props.get("label") for _, props in menu]


def entry(menu, text):
    return next(i for i, props in menu if props.get("label") == text)


def accessibility_bus():
    """The address of the session's accessibility bus, started on demand."""
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                          "--method", "org.a11y.Bus.GetAddress"], check=True, capture_output=True, text=True,
                         timeout=WAIT_LIMIT_S).stdout
    return re.search(r"'([^']*)'", out).group(1)


def wait_log(app, line, count=1):
    wait_until("%r in the log" % line, lambda: app.log_text().count(line) >= count)


@contextlib.contextmanager
def program_on_temp_home(path):
    home = tempfile.mkdtemp(prefix="quorvik-tray-")
    app = Program(path, home)
    try:
        yield app
    except Exception:
        print(app.log_text()[-8000:])
        raise
    finally:
        app.stop()
        shutil.rmtree(home, ignore_errors=True)


def run_tray(path):
    host = TrayHost()
    with program_on_temp_home(path) as app:
        app.start()
        item = host.wait_item()
        wait_log(app, "Quorvik Desktop initialized successfully")
        check("No tray host" not in app.log_text(), "the program saw no tray host")
        check(window_id() is None or not is_viewable(), "the window is shown at start although a tray is there")

        menu = host.menu(item)
        check(texts(menu) == MENU_TEXTS, "menu as the host reads it: %r" % texts(menu))
        for _, props in menu:
            if props.get("type") != "separator":
                check(props.get("enabled", True) and props.get("visible", True), "a disabled menu item: %r" % props)

        # Open shows the window and gives it the focus; its WM_CLASS names the desktop entry.
        host.click(item, entry(menu, "Open Quorvik Desktop"))
        wait_until("the window to be shown", is_viewable)
        win = window_id()
        wait_until("the window to take the focus", lambda: has_input_focus(win))
        check(wm_class(win) == [APP_ID, APP_ID], "WM_CLASS %r" % wm_class(win))

        # Closed, it hides; the middle click (the host's SecondaryActivate) opens it again.
        close_window(win)
        wait_until("the window to be hidden", lambda: not is_viewable())
        host.middle_click(item)
        wait_until("the window to be shown by the middle click", is_viewable)

        host.click(item, entry(menu, "Sync All Folders"))
        wait_log(app, "Tray sync complete: 0 processed, 0 errors")

        # Pause, then resume; the item keeps its text.
        host.click(item, entry(menu, "Pause All Watchers"))
        wait_log(app, "Tray: Pausing all watchers")
        wait_log(app, "All watchers stopped")
        menu = host.menu(item)
        check(texts(menu) == MENU_TEXTS, "the menu changed after a pause: %r" % texts(menu))
        host.click(item, entry(menu, "Pause All Watchers"))
        wait_log(app, "Tray: Resuming all watchers")
        wait_log(app, "Resumed 0 watchers")

        host.click(item, entry(menu, "Quit"))
        code = app.proc.wait(timeout=WAIT_LIMIT_S)
        check(code == 0, "Quit ended with exit code %r" % code)
        check(app.log_text().count("All watchers stopped") == 2, "Quit did not stop the watchers")
    host.close()


def run_no_host(path):
    # A watcher that no host registered with shows nothing: the window opens at start.
    host = TrayHost(host_registered=False)
    with program_on_temp_home(path) as app:
        app.start()
        wait_until("the window to be shown at start", is_viewable)
        check("No tray host in this session: showing the window" in app.log_text(), "no line about the tray")
        host.wait_item()  # it still registered, should a host come
        app.proc.send_signal(signal.SIGTERM)
        check(app.proc.wait(timeout=WAIT_LIMIT_S) == 0, "SIGTERM did not end with 0")
    host.close()

    # No watcher at all.
    with program_on_temp_home(path) as app:
        app.start()
        wait_until("the window to be shown at start", is_viewable)
        # Closing hides; starting the program again shows the running agent's window.
        close_window(window_id())
        wait_until("the window to be hidden", lambda: not is_viewable())
        check(app.launch_again() == 0, "the second launch failed")
        wait_until("the window to be shown again", is_viewable)

        # A copy on the same data folder that cannot reach this one over the session bus
        # is refused with a clear message, in a dialog as well, and starts nothing. The
        # accessibility bus is named to it directly, the session bus being out of reach.
        alone = dict(app.env, DBUS_SESSION_BUS_ADDRESS="unix:path=%s" % os.path.join(app.data_dir, "no-bus"),
                     AT_SPI_BUS_ADDRESS=accessibility_bus(), GTK_A11Y="atspi", NO_AT_BRIDGE="0")
        other = subprocess.Popen([app.path], env=alone, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        message = ("Quorvik Desktop is already running with the data folder %s, and this copy cannot reach it; "
                   "this copy exits." % app.data_dir)
        try:
            wait_until("the second copy's dialog", lambda: dialog_id() is not None)
            wait_until("the message in the dialog", lambda: message in visible_texts())
            close_window(dialog_id())
            out, err = other.communicate(timeout=WAIT_LIMIT_S)
        finally:
            if other.poll() is None:
                other.kill()
                other.wait()
        check(other.returncode == 1, "the second copy ended with %r" % other.returncode)
        check(message in err, err)
        check("initialized successfully" not in out, "the second copy started the agent")

        # SIGTERM stops in order, as Quit does: the watchers are stopped and the stop ends.
        app.proc.send_signal(signal.SIGTERM)
        code = app.proc.wait(timeout=WAIT_LIMIT_S)
        check(code == 0, "SIGTERM ended with %r" % code)
        log = app.log_text()
        stop = log.find("Stop signal received")
        check(stop >= 0, "no line for the signal")
        check(log.find("All watchers stopped", stop) > 0 and log.find("Orderly stop finished", stop) > 0,
              "SIGTERM skipped the orderly stop:\n" + log[stop:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["tray", "no-host"])
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    (run_tray if args.mode == "tray" else run_no_host)(args.program)
    print("ok")


if __name__ == "__main__":
    main()
