#!/usr/bin/python3
"""Writes a tar.gz of scripted entries, hostile ones included, for the updater's tests.

make_archive.py SPEC_JSON OUT   SPEC: [{"name", "type": "file" | "dir" | "symlink" |
"hardlink" | "chr" | "fifo", "data": text, "mode": number, "link": target}]
"""
import io
import json
import sys
import tarfile

TYPES = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "chr": tarfile.CHRTYPE, "fifo": tarfile.FIFOTYPE}

with open(sys.argv[1], encoding="utf-8") as f:
    spec = json.load(f)
with tarfile.open(sys.argv[2], "w:gz", format=tarfile.GNU_FORMAT) as tar:
    for e in spec:
        info = tarfile.TarInfo(e["name"])
        info.type = TYPES[e.get("type", "file")]
        info.mode = e.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
        info.linkname = e.get("link", "")
        data = e.get("data", "").encode("utf-8")
        if info.type == tarfile.REGTYPE:
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        else:
            tar.addfile(info)
