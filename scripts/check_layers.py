#!/usr/bin/env python3
"""Checks that every #include of the project's own headers points down the layers.

Each folder of kestrova/ (and programs/, local_server/, tools/) is a room; a room may
include its own headers and those of the rooms it stands on, never one above it or beside it
that it does not name.
Prints each include that breaks the rule and exits 1 when there is one.
"""
import pathlib
import re
import sys

# A room and the rooms it may use, directly (what those use is not thereby allowed).
BELOW = {
    "platform": [],
    "text": [],
    "i18n": ["platform", "text"],
    "core/base": ["platform", "text"],
    "core/state": ["core/base", "i18n", "platform", "text"],
    "core/transfer": ["core/state", "core/base", "i18n", "platform", "text"],
    "core/probe": ["core/transfer", "core/state", "core/base", "i18n", "platform", "text"],
    "core/participation": ["core/probe", "core/transfer", "core/state", "core/base", "i18n",
                           "platform", "text"],
    "core/history": ["core/state", "core/base", "i18n", "platform", "text"],
    "core/location": ["core/state", "core/base", "i18n", "platform", "text"],
    "core/support": ["core/state", "core/base", "i18n", "platform", "text"],
    "core/pages": ["core/history", "core/support", "core/state", "core/base", "i18n", "platform",
                   "text"],
}
CORE_ROOMS = [r for r in BELOW if r.startswith("core/")]
BELOW["core"] = CORE_ROOMS + ["i18n", "platform", "text"]  # the Client, the front
BELOW["tray"] = ["core"] + BELOW["core"]
# The facility modules are loaded at run time and link nothing of the project.
BELOW["tray/qt"] = ["tray/facility", "platform/thread_annotations"]
BELOW["tray/win32"] = ["tray/facility", "platform/thread_annotations", "platform/windows_handle",
                       "platform/windows_text"]
BELOW["cli"] = ["tray"] + BELOW["tray"]
BELOW["programs"] = ["cli"] + BELOW["cli"]
BELOW["local_server"] = ["core/state", "core/base", "platform", "text"]
BELOW["tools/docgen"] = ["cli", "i18n", "text"]
BELOW["tools/icon_png"] = ["tray"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"kestrova/([^"]+)"')


def room_of_file(relative: str) -> str:
    """The room a file of the tree belongs to: its folder below kestrova/, or its top folder."""
    parts = relative.split("/")
    if parts[0] == "kestrova":
        parts = parts[1:]
    folder = "/".join(parts[:-1])
    for room in sorted(BELOW, key=len, reverse=True):
        if folder == room or folder.startswith(room + "/"):
            return room
    return folder


def allowed(room: str, target: str) -> bool:
    if target == "build_settings.hpp":  # the generated settings of the build serve everyone
        return True
    target_room = room_of_file("kestrova/" + target)
    if target.endswith("_internal.hpp"):  # a unit's own declarations, for it and its checks
        return target_room == room
    if target_room == room:
        return True
    names = BELOW.get(room)
    if names is None:
        return False
    stem = target.rsplit(".", 1)[0]
    return target_room in names or stem in names


def main() -> int:
    top = pathlib.Path(__file__).resolve().parent.parent
    broken = []
    for folder in ("kestrova", "programs", "local_server", "tools"):
        for path in sorted((top / folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h"):
                continue
            relative = path.relative_to(top).as_posix()
            room = room_of_file(relative)
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                match = INCLUDE.match(line)
                if match and not allowed(room, match.group(1)):
                    broken.append(f"{relative}:{number}: {room} may not include kestrova/{match.group(1)}")
    for line in broken:
        print(line)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
