#!/usr/bin/python3
"""A desktop notification service on a private D-Bus bus, for the tests of a desktop without a tray.

Serves org.freedesktop.Notifications.Notify and appends each notification to a file as one line:
"summary|body with newlines as \\n|urgency".
Usage: fake_notifications.py <bus address> <ready file> <notifications file>
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.log = log
        self.serial = 0

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.serial += 1
        urgency = int(hints.get("urgency", -1))
        with open(self.log, "a") as f:
            f.write("%s|%s|%d\n" % (summary, body.replace("\n", "\\n"), urgency))
        return dbus.UInt32(self.serial)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    name = dbus.service.BusName(IFACE, bus)
    service = Notifications(bus, sys.argv[3])
    with open(sys.argv[2], "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del name, service


if __name__ == "__main__":
    main()
