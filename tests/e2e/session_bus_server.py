"""What the tests' own session-bus services share: one object served from a thread of its
own, under a well-known name that the service owns before the test goes on."""

import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WAIT_LIMIT_S = 60  # a guard against hanging, never a measure of speed


class SessionBusServer:
    """Serves the interface of `xml` at `path` under `name` with the subclass's `_call`
    (and `_get`, for properties) on a main loop of its own; `cond` guards what the
    subclass records."""

    def __init__(self, name, path, xml, what):
        self.cond = threading.Condition()
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        owned = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(name, path, xml, owned), daemon=True)
        self.thread.start()
        if not owned.wait(WAIT_LIMIT_S):
            raise AssertionError("the test's %s could not own %s" % (what, name))

    def _run(self, name, path, xml, owned):
        self.context.push_thread_default()
        info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        self.bus.register_object(path, info, self._call, self._get, None)
        Gio.bus_own_name_on_connection(self.bus, name, Gio.BusNameOwnerFlags.NONE, lambda *a: owned.set(), None)
        self.loop.run()

    def _call(self, conn, sender, path, iface, method, params, invocation):
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _get(self, conn, sender, path, iface, prop):
        return None

    def close(self):
        self.loop.quit()
        self.thread.join(WAIT_LIMIT_S)
