#!/usr/bin/env python3
"""Reads the ZIP archive argv[1] as an independent reader does.

Each entry's content goes into the file argv[2]/INDEX. Printed as JSON: "bad", the first
entry whose CRC-32 does not match (testzip), and "entries": each entry's name, method, flags,
date_time, size, and whether its stored data is zlib's raw deflate of the content at zlib's
default level.
"""
import json
import sys
import zipfile
import zlib

raw = open(sys.argv[1], "rb").read()
archive = zipfile.ZipFile(sys.argv[1])
entries = []
for index, info in enumerate(archive.infolist()):
    data = archive.read(info)
    with open("%s/%d" % (sys.argv[2], index), "wb") as f:
        f.write(data)
    local = info.header_offset
    start = (local + 30 + int.from_bytes(raw[local + 26:local + 28], "little")
             + int.from_bytes(raw[local + 28:local + 30], "little"))
    packer = zlib.compressobj(-1, zlib.DEFLATED, -15, 8)
    entries.append({"name": info.filename, "method": info.compress_type,
                    "flags": info.flag_bits, "date_time": list(info.date_time),
                    "size": info.file_size,
                    "default_level": raw[start:start + info.compress_size]
                    == packer.compress(data) + packer.flush()})
print(json.dumps({"bad": archive.testzip(), "entries": entries}))
