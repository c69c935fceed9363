"""Writes a gzip-compressed tar update package for the update tests.

Usage: make_package.py OUT.tar.gz, with a JSON list of entries on standard input:
  {"name": "bin/quorvel", "type": "file", "data": "...", "mode": 493}
  {"name": "share", "type": "dir"}
  {"name": "lib/a.so", "type": "symlink", "target": "a.so.1"}
  {"name": "bin/b", "type": "hardlink", "target": "bin/quorvel"}
  {"name": "pipe", "type": "fifo"}
Names and targets are written as given, so packages that try to leave their folder can be made.
"""

import io
import json
import sys
import tarfile

TYPES = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE}


def main():
    entries = json.load(sys.stdin)
    with tarfile.open(sys.argv[1], "w:gz", format=tarfile.GNU_FORMAT) as tar:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.type = TYPES[e.get("type", "file")]
            info.mode = e.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
            info.linkname = e.get("target", "")
            data = e.get("data", "").encode()
            info.size = len(data) if info.type == tarfile.REGTYPE else 0
            tar.addfile(info, io.BytesIO(data) if info.size else None)


if __name__ == "__main__":
    main()
