"""A StatusNotifier watcher and host of the tests' own, as a desktop panel runs one: it
owns org.kde.StatusNotifierWatcher on the session bus, takes the items' registrations,
reads an item's menu over com.canonical.dbusmenu and sends it clicks."""

import time

from session_bus_server import WAIT_LIMIT_S, SessionBusServer

from gi.repository import Gio, GLib  # noqa: E402 (after the version that module asks for)

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>
"""


class TrayHost(SessionBusServer):
    """The watcher on its own thread. `host_registered` False gives a watcher that no
    host has registered with: items register, but nothing shows them."""

    def __init__(self, host_registered=True):
        self.host_registered = host_registered
        self.items = []  # (bus name, object path) in registration order
        super().__init__(WATCHER, "/StatusNotifierWatcher", WATCHER_XML, "tray host")

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self.cond:
                self.items.append(item)
                self.cond.notify_all()
        invocation.return_value(None)

    def _get(self, conn, sender, path, iface, prop):
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", self.host_registered)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        with self.cond:
            return GLib.Variant("as", ["%s%s" % i for i in self.items])

    # --- what a panel does with a registered item ---------------------------------

    def wait_item(self, limit_s=WAIT_LIMIT_S):
        deadline = time.monotonic() + limit_s
        with self.cond:
            while not self.items:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no tray item registered with the host")
                self.cond.wait(left)
            return self.items[-1]

    def _item_call(self, item, iface, method, args, reply="()"):
        name, path = item
        return self.bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply),
                                  Gio.DBusCallFlags.NONE, WAIT_LIMIT_S * 1000, None).unpack()

    def menu_path(self, item):
        (value,) = self._item_call(item, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", (ITEM, "Menu")), "(v)")
        return value

    def menu(self, item):
        """The menu as a panel shows it: [(id, properties)] of the top-level entries."""
        name, _ = item
        _, layout = self.bus.call_sync(name, self.menu_path(item), MENU, "GetLayout",
                                       GLib.Variant("(iias)", (0, -1, [])), GLib.VariantType("(u(ia{sv}av))"),
                                       Gio.DBusCallFlags.NONE, WAIT_LIMIT_S * 1000, None).unpack()
        _, _, children = layout
        return [(child[0], child[1]) for child in children]

    def click(self, item, entry_id):
        name, _ = item
        self.bus.call_sync(name, self.menu_path(item), MENU, "Event",
                           GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), 0)),
                           None, Gio.DBusCallFlags.NONE, WAIT_LIMIT_S * 1000, None)

    def middle_click(self, item):
        self._item_call(item, ITEM, "SecondaryActivate", GLib.Variant("(ii)", (0, 0)))
