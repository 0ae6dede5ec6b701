#!/usr/bin/python3
# A stand-in for logind on a private bus: seat0, its sessions and users, as
# a JSON file describes them; a change of the file's active session is
# announced as logind announces it (PropertiesChanged on seat0).
#   stand_in_logind.py BUS_ADDRESS STATE_FILE READY_FILE
# STATE_FILE: {"active": "c1" or null, "sessions": {"c1": {"uid": 1000,
#   "name": "ana", "class": "user", "type": "x11", "display": ":0"}}}
import json, os, sys
from gi.repository import Gio, GLib

address, state_path, ready_path = sys.argv[1:4]
XML = """<node>
<interface name="org.freedesktop.login1.Seat"><property name="ActiveSession" type="(so)" access="read"/></interface>
<interface name="org.freedesktop.login1.Session">
 <property name="Id" type="s" access="read"/><property name="Name" type="s" access="read"/>
 <property name="User" type="(uo)" access="read"/><property name="Type" type="s" access="read"/>
 <property name="Class" type="s" access="read"/><property name="Display" type="s" access="read"/>
</interface>
<interface name="org.freedesktop.login1.User"><property name="RuntimePath" type="s" access="read"/></interface>
</node>"""
node = Gio.DBusNodeInfo.new_for_xml(XML)
state = {"active": None, "sessions": {}}
mtime = None
registered = []


def read_state():
    with open(state_path) as f:
        return json.load(f)


def session_path(sid):
    return "/org/freedesktop/login1/session/" + sid


def seat_property(conn, sender, path, iface, name):
    sid = state.get("active")
    if sid:
        return GLib.Variant("(so)", (sid, session_path(sid)))
    return GLib.Variant("(so)", ("", "/"))


def session_property(conn, sender, path, iface, name):
    sid = path.rsplit("/", 1)[1]
    s = state["sessions"].get(sid, {})
    uid = int(s.get("uid", 0))
    values = {"Id": GLib.Variant("s", sid), "Name": GLib.Variant("s", s.get("name", "")),
              "User": GLib.Variant("(uo)", (uid, "/org/freedesktop/login1/user/_%d" % uid)),
              "Type": GLib.Variant("s", s.get("type", "x11")), "Class": GLib.Variant("s", s.get("class", "user")),
              "Display": GLib.Variant("s", s.get("display", ""))}
    return values[name]


def user_property(conn, sender, path, iface, name):
    uid = int(path.rsplit("_", 1)[1])
    return GLib.Variant("s", "/run/user/%d" % uid)


def register(conn, path, iface, getter):
    registered.append(conn.register_object(path, node.lookup_interface(iface), None, getter, None))


def sync(conn):
    global state, mtime
    try:
        m = os.stat(state_path).st_mtime_ns
    except FileNotFoundError:
        return True
    if m == mtime:
        return True
    mtime = m
    before = state.get("active")
    state = read_state()
    for sid, s in state["sessions"].items():
        if ("s", sid) not in known:
            known.add(("s", sid))
            register(conn, session_path(sid), "org.freedesktop.login1.Session", session_property)
        uid = int(s.get("uid", 0))
        if ("u", uid) not in known:
            known.add(("u", uid))
            register(conn, "/org/freedesktop/login1/user/_%d" % uid, "org.freedesktop.login1.User", user_property)
    if state.get("active") != before:
        conn.emit_signal(None, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.DBus.Properties", "PropertiesChanged",
                         GLib.Variant("(sa{sv}as)", ("org.freedesktop.login1.Seat",
                                                      {"ActiveSession": seat_property(conn, None, None, None, None)}, [])))
    return True


known = set()
flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
register(conn, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat", seat_property)
sync(conn)


def owned(*_):
    with open(ready_path, "w") as f:
        f.write("ready\n")


Gio.bus_own_name_on_connection(conn, "org.freedesktop.login1", Gio.BusNameOwnerFlags.NONE, owned, None)
GLib.timeout_add(50, sync, conn)
GLib.MainLoop().run()
