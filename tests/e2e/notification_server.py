"""A desktop notification server of the tests' own, as a desktop runs one: it owns
org.freedesktop.Notifications on the session bus and keeps every notification it is
asked to show and every one it is asked to close."""

import time

from session_bus_server import WAIT_LIMIT_S, SessionBusServer

from gi.repository import GLib  # noqa: E402 (after the version that module asks for)

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"

SERVER_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg name="app_name" type="s" direction="in"/><arg name="replaces_id" type="u" direction="in"/>
    <arg name="app_icon" type="s" direction="in"/><arg name="summary" type="s" direction="in"/>
    <arg name="body" type="s" direction="in"/><arg name="actions" type="as" direction="in"/>
    <arg name="hints" type="a{sv}" direction="in"/><arg name="expire_timeout" type="i" direction="in"/>
    <arg name="id" type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>
"""


class NotificationServer(SessionBusServer):
    """The server on its own thread. `shown` holds one dict per Notify call: app_name,
    replaces_id, summary, body, actions, hints (unpacked) and the id it was given."""

    def __init__(self):
        self.shown = []
        self.closed = []
        super().__init__(NAME, PATH, SERVER_XML, "notification server")

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test-notifications", "quorvik-tests", "1", "1.2")))
        elif method == "Notify":
            app_name, replaces_id, _icon, summary, body, actions, hints, _timeout = params.unpack()
            with self.cond:
                nid = replaces_id or len(self.shown) + 1
                self.shown.append({"app_name": app_name, "replaces_id": replaces_id, "summary": summary,
                                   "body": body, "actions": actions, "hints": hints, "id": nid})
                self.cond.notify_all()
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            with self.cond:
                self.closed.append(params.unpack()[0])
                self.cond.notify_all()
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def wait_shown(self, count=1):
        deadline = time.monotonic() + WAIT_LIMIT_S
        with self.cond:
            while len(self.shown) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("the notification server was shown %r" % self.shown)
                self.cond.wait(left)
            return list(self.shown)
