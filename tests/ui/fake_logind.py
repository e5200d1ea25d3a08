#!/usr/bin/python3
"""A stand-in for logind's sleep interface on a private D-Bus bus, for the sleep tests.

Serves org.freedesktop.login1.Manager.Inhibit (a pipe's write end is the lock; the lock is
released when every copy of it is closed) and, for the test, a control interface that emits
PrepareForSleep and reports the locks handed out and those still held.
Usage: fake_logind.py <bus address> <ready file>
"""
import os
import select
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"
CONTROL = "test.FakeLogind"


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")
        self.locks = []  # (read end, what, who, why, mode)

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        r, w = os.pipe()
        self.locks.append((r, str(what), str(who), str(why), str(mode)))
        fd = dbus.types.UnixFd(w)  # keeps its own copy
        os.close(w)
        return fd

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.method(CONTROL, in_signature="b", out_signature="")
    def Sleep(self, start):
        self.PrepareForSleep(start)

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def Taken(self):
        return len(self.locks)

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Held(self):
        held = []
        for r, what, who, why, mode in self.locks:
            readable, _, _ = select.select([r], [], [], 0)
            if not readable:  # no end of file: a writer still holds it
                held.append("|".join((what, who, why, mode)))
        return held


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    manager = Manager(bus)
    with open(sys.argv[2], "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del name, manager


if __name__ == "__main__":
    main()
