"""A GTK window with three buttons, a text field, a text area and two level
bars ("Loudness" at 80 of 100, "Share" at 0.5 of 1) on an accessibility bus
of its own.

Run inside dbus-run-session with DISPLAY set. Prints, one a line:
  bus ADDRESS                  the session bus the accessibility bus hangs off
  ready XID                    the window is shown
  clicked NAME                 for every press of a button
  text TEXT                    the field's text, whenever it changes
  letter JSON                  the text area's text as a JSON string, whenever
                               it changes (it takes tabs and line breaks)
  button NAME X Y W H          each button's rectangle on the root window,
                               for each line "where" read on standard input
The accessibility bus launcher is started without DISPLAY, before GTK, so
the bus is found only through the session bus, never through the root
window.
"""
import json
import os
import subprocess
import sys
import time

import gi

from gi.repository import Gio, GLib  # noqa: E402

NAMES = ["Alpha", "Beta", "Gamma"]


def say(*words):
    print(*words, flush=True)


def start_bus():
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    for _ in range(200):
        try:
            reply = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                      GLib.VariantType("(s)"), Gio.DBusCallFlags.NO_AUTO_START, 1000, None)
            if reply.unpack()[0]:
                return
        except GLib.Error:
            pass
        time.sleep(0.05)
    raise SystemExit("the accessibility bus did not start")


def main():
    title, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    say("bus", os.environ["DBUS_SESSION_BUS_ADDRESS"])
    start_bus()
    # Only now: GTK asks for the bus when it starts, and an asked-for bus
    # would be started with DISPLAY.
    gi.require_version("Gtk", "3.0")
    gi.require_version("GdkX11", "3.0")
    from gi.repository import Gtk, GdkX11  # noqa: F401
    win = Gtk.Window(title=title)
    win.move(x, y)
    win.set_default_size(360, 300)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=12, margin=20)
    buttons = []
    for name in NAMES:
        b = Gtk.Button(label=name)
        b.connect("clicked", lambda _b, n=name: say("clicked", n))
        box.pack_start(b, True, True, 0)
        buttons.append(b)
    entry = Gtk.Entry()
    entry.get_accessible().set_name("Note")
    entry.connect("changed", lambda e: say("text", e.get_text()))
    box.pack_start(entry, True, True, 0)
    letter = Gtk.TextView()
    letter.get_accessible().set_name("Letter")
    letter.set_size_request(-1, 60)
    letter.get_buffer().connect(
        "changed", lambda b: say("letter", json.dumps(b.get_text(b.get_start_iter(), b.get_end_iter(), True))))
    box.pack_start(letter, True, True, 0)
    # Two levels whose values a client reads as numbers: a whole one and a
    # fraction.
    for name, value, top in (("Loudness", 80.0, 100.0), ("Share", 0.5, 1.0)):
        level = Gtk.LevelBar(min_value=0.0, max_value=top, value=value)
        level.get_accessible().set_name(name)
        box.pack_start(level, True, True, 0)
    win.add(box)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()

    def where(_fd, _cond):
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        gdk = win.get_window()
        ox, oy = gdk.get_origin()[1:]
        for name, b in zip(NAMES, buttons):
            bx, by = b.translate_coordinates(win, 0, 0)
            a = b.get_allocation()
            say("button", name, ox + bx, oy + by, a.width, a.height)
        return True

    GLib.timeout_add(300, lambda: say("ready", win.get_window().get_xid()) or False)
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, where)
    Gtk.main()


main()
