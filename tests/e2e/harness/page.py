"""Reads the page the way assistive technology does: through its accessibility tree on the
accessibility bus.

With GTK 4.8 the window's own tree cannot carry the web content (the bridge for an out-of-process
tree came with GTK 4.14), so the web process's tree is found on the bus by its root's object path
and read with the plain AT-SPI interfaces."""

import re
from dataclasses import dataclass, field

from gi.repository import Gio, GLib

ACCESSIBLE = "org.a11y.atspi.Accessible"
WEB_ROOTS = "/org/a11y/webkit/accessible"

# AT-SPI state numbers.
STATE_ENABLED = 8
STATE_FOCUSED = 12
STATE_SHOWING = 25


@dataclass
class Node:
    role: str
    name: str
    text: str
    x: int
    y: int
    width: int
    height: int
    states: set = field(default_factory=set)

    @property
    def label(self):
        """What a person reads on it: its text, or its name when it has no text."""
        return (self.text or self.name).strip()

    @property
    def enabled(self):
        return STATE_ENABLED in self.states

    @property
    def focused(self):
        return STATE_FOCUSED in self.states

    @property
    def centre(self):
        return self.x + self.width // 2, self.y + self.height // 2

    def __str__(self):
        return f"{self.role or 'node'} {self.label!r} at {self.x},{self.y} {self.width}x{self.height}"


def _states(words):
    return {bit + 32 * i for i, word in enumerate(words) for bit in range(32) if word >> bit & 1}


class Page:
    """The accessible tree of the web content shown on one session bus's desktop."""

    def __init__(self, session_bus_address):
        session = Gio.DBusConnection.new_for_address_sync(
            session_bus_address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        address = self._call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                             "GetAddress", None, "(s)")[0]
        session.close_sync(None)
        self._bus = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def close(self):
        self._bus.close_sync(None)

    @staticmethod
    def _call(bus, name, path, interface, method, args, reply):
        return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply),
                             Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def _get(self, name, path, interface, prop):
        return self._call(self._bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (interface, prop)), "(v)")[0]

    def _roots(self):
        names = self._call(self._bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListNames", None, "(as)")[0]
        for name in names:
            if not name.startswith(":"):
                continue
            try:
                xml = self._call(self._bus, name, WEB_ROOTS, "org.freedesktop.DBus.Introspectable",
                                 "Introspect", None, "(s)")[0]
            except GLib.Error:
                continue
            for node in re.findall(r'<node name="([^"]+)"', xml):
                yield name, f"{WEB_ROOTS}/{node}"

    def _node(self, name, path):
        call = lambda iface, method, args, reply: self._call(self._bus, name, path, iface, method,
                                                             args, reply)
        interfaces = call(ACCESSIBLE, "GetInterfaces", None, "(as)")[0]
        text = ""
        if "org.a11y.atspi.Text" in interfaces:
            count = self._get(name, path, "org.a11y.atspi.Text", "CharacterCount")
            text = call("org.a11y.atspi.Text", "GetText", GLib.Variant("(ii)", (0, count)),
                        "(s)")[0]
        x = y = width = height = 0
        if "org.a11y.atspi.Component" in interfaces:
            x, y, width, height = call("org.a11y.atspi.Component", "GetExtents",
                                       GLib.Variant("(u)", (0,)), "((iiii))")[0]
        return Node(role=call(ACCESSIBLE, "GetRoleName", None, "(s)")[0],
                    name=self._get(name, path, ACCESSIBLE, "Name"),
                    # The object replacement character stands for an embedded child.
                    text=text.replace("\ufffc", ""),
                    x=x, y=y, width=width, height=height,
                    states=_states(call(ACCESSIBLE, "GetState", None, "(au)")[0]))

    def _walk(self, name, path, into):
        node = self._node(name, path)
        if STATE_SHOWING in node.states:
            into.append(node)
        children = self._call(self._bus, name, path, ACCESSIBLE, "GetChildren", None,
                              "(a(so))")[0]
        for child_name, child_path in children:
            self._walk(child_name, child_path, into)

    def nodes(self):
        """Every node shown on the page now, in document order; none while nothing is shown."""
        found = []
        for name, path in self._roots():
            try:
                self._walk(name, path, found)
            except GLib.Error:
                # A tree that changed under the walk: the next read sees it settled.
                return []
        return found
