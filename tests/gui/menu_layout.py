#!/usr/bin/env python3
"""Prints the menu that a StatusNotifierItem exports over D-Bus (com.canonical.dbusmenu), one
entry a line, sub-menu entries indented by two spaces, with "[disabled]" for an entry that
cannot be chosen and "[radio on]" / "[radio off]" for a radio entry.

  menu_layout.py SERVICE ITEM_PATH

The menu's object path is the item's Menu property. Uses the session bus of the environment.
"""
import sys

import dbus


def entry_lines(item, depth, out):
    _id, props, children = item
    text = "  " * depth + str(props.get("label", ""))
    if not props.get("visible", True):
        text += " [hidden]"
    if not props.get("enabled", True):
        text += " [disabled]"
    if props.get("toggle-type", "") == "radio":
        text += " [radio on]" if props.get("toggle-state", 0) == 1 else " [radio off]"
    if props.get("type", "standard") == "separator":
        text = "  " * depth + "[separator]"
    out.append(text)
    for child in children:
        entry_lines(child, depth + 1, out)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    service, item_path = sys.argv[1:]
    bus = dbus.SessionBus()
    item = bus.get_object(service, item_path)
    menu_path = item.Get("org.kde.StatusNotifierItem", "Menu",
                         dbus_interface="org.freedesktop.DBus.Properties", timeout=10)
    menu = bus.get_object(service, menu_path)
    _revision, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                     dbus_interface="com.canonical.dbusmenu", timeout=10)
    out = []
    for child in root[2]:
        entry_lines(child, 0, out)
    print("\n".join(out))


if __name__ == "__main__":
    main()
