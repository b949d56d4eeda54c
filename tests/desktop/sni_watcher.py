#!/usr/bin/python3
"""A stand-in for a desktop's tray host, and the host's side of an item's menu.

The process tests run Debian's real host and use only the D-Bus reads below
(state, layout, item); the stand-in (watch) serves the tray's idle benchmark.

sni_watcher.py watch LOG      owns org.kde.StatusNotifierWatcher, says a host is
                              registered and records every item that registers
sni_watcher.py layout NAME    prints the menu of the item on bus name NAME as JSON:
                              [{"id", "type", "label", "enabled", "shortcut"}, ...]
sni_watcher.py item NAME      prints the item's Title, IconName and IconThemePath as JSON
sni_watcher.py click NAME LABEL  sends the menu item of that label a "clicked" event, as a host
                              does when the user picks it
sni_watcher.py state          prints what the bus's watcher (this stand-in or a real one) holds:
                              {"host": IsStatusNotifierHostRegistered, "items": [bus names]}

DBUS_SESSION_BUS_ADDRESS names the bus. LOG gets one JSON line per event:
{"event": "ready"} once the name is owned, then {"event": "item", "sender":
<unique bus name>, "service": <the argument>} per RegisterStatusNotifierItem.
"""
import json
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

items = []


def log(**fields):
    with open(sys.argv[2], "a", encoding="utf-8") as f:
        f.write(json.dumps(fields) + "\n")


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        items.append(service if service.startswith(":") or not service.startswith("/") else sender + service)
        log(event="item", sender=sender, service=service)
        conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (items[-1],)))
    invocation.return_value(None)


def on_get(conn, sender, path, iface, name):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[name]


def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)


ITEM_PATH = "/org/ayatana/NotificationItem/velmar_desktop"


def call(conn, name, path, iface, method, args):
    return conn.call_sync(name, path, iface, method, args, None, Gio.DBusCallFlags.NONE, 5000, None).unpack()


def menu_path(conn, name):
    return call(conn, name, ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")))[0]


def layout(conn, name):
    _, (_, _, children) = call(conn, name, menu_path(conn, name), "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])))
    out = []
    for child_id, props, _ in children:
        out.append({"id": child_id, "type": props.get("type", "standard"), "label": props.get("label", ""),
                    "enabled": props.get("enabled", True), "visible": props.get("visible", True),
                    "shortcut": props.get("shortcut", [])})
    return out


if sys.argv[1] == "watch":
    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, on_bus,
                     lambda conn, name: log(event="ready"), lambda conn, name: sys.exit(1))
    GLib.MainLoop().run()
else:
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    if sys.argv[1] == "layout":
        print(json.dumps(layout(bus, sys.argv[2]), ensure_ascii=False))
    elif sys.argv[1] == "item":
        props = call(bus, sys.argv[2], ITEM_PATH, "org.freedesktop.DBus.Properties", "GetAll",
                     GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)))[0]
        print(json.dumps({k: props.get(k) for k in ("Title", "IconName", "IconThemePath")}, ensure_ascii=False))
    elif sys.argv[1] == "state":
        props = call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                     "GetAll", GLib.Variant("(s)", ("org.kde.StatusNotifierWatcher",)))[0]
        # An entry is a bus name, or a bus name and the item's path.
        names = [entry.split("/", 1)[0] for entry in props.get("RegisteredStatusNotifierItems", [])]
        print(json.dumps({"host": props.get("IsStatusNotifierHostRegistered", False), "items": names}))
    elif sys.argv[1] == "click":
        wanted = [m["id"] for m in layout(bus, sys.argv[2]) if m["label"] == sys.argv[3]]
        call(bus, sys.argv[2], menu_path(bus, sys.argv[2]), "com.canonical.dbusmenu", "Event",
             GLib.Variant("(isvu)", (wanted[0], "clicked", GLib.Variant("s", ""), 0)))
