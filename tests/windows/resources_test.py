#!/usr/bin/env python3
"""The resources of Windows program files, read back with wrestool (Debian's icoutils).

usage: resources_test.py [--installer] VERSION MAKER ICON FILE...

Each FILE must carry, as Explorer, the Start menu and "Apps" read them:
- an icon group whose images are those of ICON (the .ico the Windows build draws), 16 to 256
  pixels, each image's own header telling the size its directory entry names;
- a version resource: the fixed file and product version VERSION.0 and, in every string
  table, ProductName "Kestrova", CompanyName MAKER, FileVersion and ProductVersion VERSION and
  a FileDescription;
- an application manifest: Windows 10 and 11 among the supported systems, the common
  controls of version 6, no elevation (asInvoker), and DPI awareness: per monitor for the
  programs (which run the tray), at least the system's for the installer (--installer).
"""

import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
SIZES = {16, 20, 24, 32, 40, 48, 64, 256}

failures = []


def check(condition, what, detail=""):
    if condition:
        print(f"ok   {what}")
    else:
        print(f"FAIL {what}\n     {detail}")
        failures.append(what)
    return condition


def wrestool(*args):
    return subprocess.run(["wrestool", *args], capture_output=True, check=True).stdout


def icon_images(data):
    """The images of an .ico file by edge length: {size: bytes}."""
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    if kind != 1:
        raise ValueError(f"no icon file (type {kind})")
    images = {}
    for i in range(count):
        width, height, _, _, _, bits, length, offset = struct.unpack_from("<BBBBHHII", data,
                                                                            6 + 16 * i)
        size = width or 256
        image = data[offset:offset + length]
        if image.startswith(b"\x89PNG\r\n\x1a\n"):
            real = struct.unpack_from(">II", image, 16)
        else:
            w, h2 = struct.unpack_from("<ii", image, 4)  # bitmap: height of colour and mask
            real = (w, h2 // 2)
        if real != (size, height or 256):
            raise ValueError(f"the {size}-pixel entry holds a {real[0]}x{real[1]} image")
        if bits != 32:
            raise ValueError(f"the {size}-pixel image has {bits} bits a pixel")
        images[size] = image
    return images


def version_node(data, at=0):
    """One node of a version resource: (key, value bytes, is_text, children, end)."""
    length, value_length, is_text = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if is_text else value_length
    value = data[pos:pos + value_size]
    pos = (pos + value_size + 3) & ~3
    children = []
    while pos < end:
        child = version_node(data, pos)
        children.append(child)
        pos = (child[4] + 3) & ~3
    return key, value, is_text, children, end


def check_version(name, data, version, maker):
    key, fixed, _, children, _ = version_node(data)
    check(key == "VS_VERSION_INFO", f"{name}: a version resource", key)
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    parts = [int(p) for p in version.split(".")] + [0]
    wanted = ((parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3])
    check(signature == 0xFEEF04BD and (file_ms, file_ls) == wanted
          and (product_ms, product_ls) == wanted,
          f"{name}: file and product version {version}.0",
          f"{file_ms >> 16}.{file_ms & 0xffff}.{file_ls >> 16}.{file_ls & 0xffff}")
    tables = [table for child in children if child[0] == "StringFileInfo" for table in child[3]]
    check(tables, f"{name}: version texts", [c[0] for c in children])
    for table in tables:
        texts = {key: value.decode("utf-16-le").rstrip("\0") for key, value, _, _, _ in table[3]}
        wanted_texts = {"ProductName": "Kestrova", "CompanyName": maker,
                        "FileVersion": version, "ProductVersion": version}
        check(all(texts.get(k) == v for k, v in wanted_texts.items())
              and texts.get("FileDescription"),
              f"{name}: version texts of language {table[0]}", texts)


def tag(element):
    return element.tag.rsplit("}", 1)[-1]  # without its namespace


def check_manifest(name, text, installer):
    everything = list(ElementTree.fromstring(text).iter())
    check(any(tag(e) == "supportedOS" and e.get("Id") == WINDOWS_10 for e in everything),
          f"{name}: made for Windows 10 and 11")
    check(any(tag(e) == "assemblyIdentity" and e.get("name") == "Microsoft.Windows.Common-Controls"
              and e.get("version", "").startswith("6.") for e in everything),
          f"{name}: common controls of version 6")
    check(any(tag(e) == "requestedExecutionLevel" and e.get("level") == "asInvoker"
              for e in everything), f"{name}: runs without elevation")
    aware = {tag(e): (e.text or "").strip() for e in everything
             if tag(e) in ("dpiAware", "dpiAwareness")}
    if installer:
        check(aware.get("dpiAware", "").lower().startswith("true"), f"{name}: DPI aware", aware)
    else:
        check("PerMonitorV2" in aware.get("dpiAwareness", "")
              and aware.get("dpiAware", "").lower() == "true/pm",
              f"{name}: DPI aware per monitor", aware)


def main(args):
    installer = args[:1] == ["--installer"]
    if installer:
        args = args[1:]
    if len(args) < 4:
        sys.exit(__doc__)
    version, maker, icon_file = args[:3]
    drawn = icon_images(open(icon_file, "rb").read())
    check(set(drawn) == SIZES, f"{icon_file}: the sizes {sorted(SIZES)}", sorted(drawn))
    for path in args[3:]:
        name = path.rsplit("/", 1)[-1]
        try:
            group = icon_images(wrestool("-x", "-t14", path))
            check(group == drawn, f"{name}: the Kestrova icon of every size",
                  f"sizes {sorted(group)}, the same images: "
                  f"{[s for s in group if group[s] == drawn.get(s)]}")
        except (subprocess.CalledProcessError, ValueError, struct.error) as e:
            check(False, f"{name}: an icon", e)
        try:
            check_version(name, wrestool("-x", "--raw", "-t16", path), version, maker)
        except (subprocess.CalledProcessError, ValueError, struct.error) as e:
            check(False, f"{name}: a version resource", e)
        try:
            check_manifest(name, wrestool("-x", "--raw", "-t24", path), installer)
        except (subprocess.CalledProcessError, ElementTree.ParseError) as e:
            check(False, f"{name}: a manifest", e)
    if failures:
        print(f"resources_test: {len(failures)} failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
