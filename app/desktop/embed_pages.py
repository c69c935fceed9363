#!/usr/bin/env python3
"""Writes the page bundle: every page file, Brotli-compressed, as C++ arrays.

  embed_pages.py BROTLI UI_DIR OUT.cpp

Node tests beside the pages and the folder's build file are not pages and stay out.
"""
import os
import subprocess
import sys


def is_page_file(rel):
    name = os.path.basename(rel)
    return name != "CMakeLists.txt" and ".test." not in name


def page_files(ui_dir):
    found = []
    for top, dirs, files in os.walk(ui_dir):
        dirs.sort()
        for name in sorted(files):
            rel = os.path.relpath(os.path.join(top, name), ui_dir).replace(os.sep, "/")
            if is_page_file(rel):
                found.append(rel)
    return found


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    brotli, ui_dir, out = sys.argv[1:4]
    lines = ['#include "page_bundle.h"', "", "namespace quorvel {", "", "namespace {"]
    entries = []
    for index, rel in enumerate(page_files(ui_dir)):
        path = os.path.join(ui_dir, rel)
        size = os.path.getsize(path)
        packed = subprocess.run([brotli, "--best", "--stdout", path], check=True, capture_output=True).stdout
        body = ",".join(str(b) for b in packed)
        lines.append(f"constexpr unsigned char page_{index}[] = {{{body}}};")
        entries.append(f"    {{{c_string(rel)}, {{page_{index}, sizeof page_{index}}}, {size}}},")
    lines += ["", "constexpr BundleEntry entries[] = {"] + entries + ["};", "", "}  // namespace", "",
              "std::span<const BundleEntry> bundle_entries() { return entries; }", "", "}  // namespace quorvel", ""]
    text = "\n".join(lines)
    if not entries:
        sys.exit("embed_pages: no page files in " + ui_dir)
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
