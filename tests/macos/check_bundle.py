#!/usr/bin/env python3
"""Checks the macOS archive that scripts/build_macos.sh makes, with the tools of this machine
(no Mac at hand): its layout, each program universal (arm64 and x86_64) with the minimum
system version set and only the system's libraries imported, the Apple silicon part signed
(macOS refuses to start an unsigned arm64 program), the icon an icns file of the sizes macOS
asks for, and the Info.plist valid and holding what macOS reads from it (identifier, version,
no Dock icon, the kestrova: URL type).

usage: tests/macos/check_bundle.py ARCHIVE VERSION
"""
import plistlib
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

APP = "Kestrova.app/Contents"
PROGRAMS = [f"{APP}/MacOS/kestrova-tray", f"{APP}/MacOS/kestrova", "kestrova"]
ARCHS = {"arm64", "x86_64"}
MINIMUM = "11.0"
# What every Mac has. libcurl is loaded at run time, not imported.
SYSTEM_LIBRARIES = {"/usr/lib/libSystem.B.dylib", "/usr/lib/libc++.1.dylib", "/usr/lib/libz.1.dylib"}
APP_ID = "example.tarnwick.Kestrova"

failures = []


def fail(text):
    failures.append(text)
    print("FAIL:", text)


def tool(*names):
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    sys.exit(f"check_bundle: none of {', '.join(names)} found")


LIPO = tool("llvm-lipo", "llvm-lipo-14")
OBJDUMP = tool("llvm-objdump", "llvm-objdump-14")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def load_commands(path, arch):
    """The load commands of one architecture as (command name, {field: value}) pairs."""
    commands = []
    for line in run(OBJDUMP, "--macho", "--private-headers", f"--arch={arch}", path).splitlines():
        words = line.split(None, 1)
        if len(words) != 2:
            continue
        if words[0] == "cmd":
            commands.append((words[1].strip(), {}))
        elif commands:
            commands[-1][1].setdefault(words[0], words[1].strip())
    return commands


def check_program(path, name):
    archs = set(run(LIPO, "-archs", path).split())
    if archs != ARCHS:
        fail(f"{name}: architectures {sorted(archs)}, expected {sorted(ARCHS)}")
        return
    for arch in sorted(archs):
        commands = load_commands(path, arch)
        names = [command for command, _ in commands]
        versions = [fields for command, fields in commands if command == "LC_BUILD_VERSION"]
        if not versions or versions[0].get("platform") != "macos" or versions[0].get("minos") != MINIMUM:
            fail(f"{name} ({arch}): LC_BUILD_VERSION {versions}, expected platform macos, minos {MINIMUM}")
        if arch == "arm64" and "LC_CODE_SIGNATURE" not in names:
            fail(f"{name} ({arch}): no code signature")
        used = set()
        for line in run(OBJDUMP, "--macho", "--dylibs-used", f"--arch={arch}", path).splitlines()[1:]:
            if line.startswith("\t"):
                used.add(line.split(" (compatibility")[0].strip())
        if "/usr/lib/libSystem.B.dylib" not in used or not used <= SYSTEM_LIBRARIES:
            fail(f"{name} ({arch}): imports {sorted(used)}; allowed {sorted(SYSTEM_LIBRARIES)}")


def check_plist(contents, version):
    try:
        with open(contents / "Info.plist", "rb") as f:
            info = plistlib.load(f)
    except (OSError, plistlib.InvalidFileException) as e:
        fail(f"Info.plist: {e}")
        return
    expected = {
        "CFBundleIdentifier": APP_ID,
        "CFBundlePackageType": "APPL",
        "CFBundleExecutable": "kestrova-tray",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "LSMinimumSystemVersion": MINIMUM,
        "LSUIElement": True,
        "CFBundleIconFile": "Kestrova",
    }
    for key, value in expected.items():
        if info.get(key) != value:
            fail(f"Info.plist: {key} is {info.get(key)!r}, expected {value!r}")
    schemes = [s for t in info.get("CFBundleURLTypes", []) for s in t.get("CFBundleURLSchemes", [])]
    if "kestrova" not in schemes:
        fail(f"Info.plist: no URL type for kestrova (schemes {schemes})")
    if not (contents / "MacOS" / str(info.get("CFBundleExecutable"))).is_file():
        fail("Info.plist: CFBundleExecutable names no program in Contents/MacOS")


def check_icon(path):
    try:
        data = path.read_bytes()
    except OSError as e:
        fail(f"icon: {e}")
        return
    # An icns file: "icns" and its length, then elements of a type, a length and a PNG image
    # of the type's size.
    if data[:4] != b"icns" or int.from_bytes(data[4:8], "big") != len(data):
        fail("icon: not an icns file")
        return
    sizes = {"icp4": 16, "icp5": 32, "ic11": 32, "icp6": 64, "ic12": 64, "ic07": 128,
             "ic08": 256, "ic13": 256, "ic09": 512, "ic14": 512, "ic10": 1024}
    found, offset = set(), 8
    while offset + 8 <= len(data):
        kind = data[offset:offset + 4].decode("latin-1")
        length = int.from_bytes(data[offset + 4:offset + 8], "big")
        image = data[offset + 8:offset + length]
        if length < 8 or kind not in sizes or image[:8] != b"\x89PNG\r\n\x1a\n":
            fail(f"icon: element {kind!r} at {offset} is not a PNG image of a known type")
            return
        width, height = int.from_bytes(image[16:20], "big"), int.from_bytes(image[20:24], "big")
        if (width, height) != (sizes[kind], sizes[kind]):
            fail(f"icon: {kind} is {width}x{height}, expected {sizes[kind]}x{sizes[kind]}")
        found.add(kind)
        offset += length
    if offset != len(data) or found != set(sizes):
        fail(f"icon: elements {sorted(found)}, expected {sorted(sizes)}")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    archive, version = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as temp, zipfile.ZipFile(archive) as zipped:
        root = Path(temp)
        for entry in zipped.infolist():
            zipped.extract(entry, root)
            mode = entry.external_attr >> 16
            if entry.filename in PROGRAMS and not mode & stat.S_IXUSR:
                fail(f"{entry.filename}: not executable in the archive")
        for name in PROGRAMS:
            if (root / name).is_file():
                check_program(str(root / name), name)
            else:
                fail(f"{name}: missing")
        check_plist(root / APP, version)
        check_icon(root / APP / "Resources" / "Kestrova.icns")
    if failures:
        sys.exit(f"check_bundle: {len(failures)} failure(s) in {archive}")
    print(f"check_bundle: {archive} is in order")


if __name__ == "__main__":
    main()
