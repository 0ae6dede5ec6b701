#!/usr/bin/python3
"""A StatusNotifierWatcher stand-in on the session bus: takes the first item
that registers, prints its menu's labels as one JSON line, then, after the
number of seconds of the second argument, clicks the entry whose label is
the first argument and prints {"clicked": label}."""
import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""

loop = GLib.MainLoop()
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
items = []


def labels_of(layout, out):
    _id, props, children = layout
    if "label" in props:
        out.append((_id, props["label"], props.get("enabled", True)))
    for c in children:
        labels_of(c, out)


def read_item(sender, path):
    item = Gio.DBusProxy.new_sync(bus, 0, None, sender, path, "org.kde.StatusNotifierItem", None)
    menu_path = item.get_cached_property("Menu").unpack()
    title = item.get_cached_property("Title")
    menu = Gio.DBusProxy.new_sync(bus, 0, None, sender, menu_path, "com.canonical.dbusmenu", None)
    _rev, layout = menu.call_sync("GetLayout", GLib.Variant("(iias)", (0, -1, [])), 0, 5000, None).unpack()
    entries = []
    labels_of(layout, entries)
    print(json.dumps({"title": title.unpack() if title else None,
                      "labels": [[l, e] for _i, l, e in entries]}), flush=True)
    want = sys.argv[1] if len(sys.argv) > 1 else None
    delay = float(sys.argv[2]) if len(sys.argv) > 2 else 0

    def click():
        for i, label, _e in entries:
            if label == want:
                menu.call_sync("Event", GLib.Variant("(isvu)", (i, "clicked", GLib.Variant("s", ""), 0)),
                               0, 5000, None)
                print(json.dumps({"clicked": label}), flush=True)
        GLib.timeout_add(500, loop.quit)
        return False

    GLib.timeout_add(int(delay * 1000), click)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        name = params.unpack()[0]
        service, obj = (sender, name) if name.startswith("/") else (name, "/StatusNotifierItem")
        items.append(service)
        invocation.return_value(None)
        GLib.timeout_add(300, lambda: read_item(service, obj) and False)
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)


def owned(*_):
    print(json.dumps({"watching": True}), flush=True)


Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", 0, owned, None)
GLib.timeout_add_seconds(60, loop.quit)
loop.run()
