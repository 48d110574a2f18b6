#!/usr/bin/env python3
"""Builds the window page's files and the C++ table that embeds them.

Usage: build_assets.py SRC_DIR DIST_DIR OUTPUT_CPP

Joins the scripts named in SRC_DIR/ORDER into one module scope, joins the stylesheets,
subsets Debian's Inter into the two WOFF2 files, takes the font's licence, draws the
emblem images, compresses each page file with Brotli and writes a sorted constant table.
Everything is deterministic, so an unchanged source gives byte-identical output.
"""
import io
import os
import struct
import sys
import zlib

import brotli
from fontTools import subset
from fontTools.ttLib import TTFont

INTER = "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf"
INTER_COPYRIGHT = "/usr/share/doc/fonts-inter-variable/copyright"

JS_KEY = "/assets/index-BjeaKdIu.js"
CSS_KEY = "/assets/index-BXaftyx4.css"

LATIN = ("U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,"
         "U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD")
LATIN_EXT = ("U+0100-02BA,U+02BD-02C5,U+02C7-02CC,U+02CE-02D7,U+02DD-02FF,U+0304,U+0308,U+0329,"
             "U+1D00-1DBF,U+1E00-1E9F,U+1EF2-1EFF,U+2020,U+20A0-20AB,U+20AD-20C0,U+2113,U+2C60-2C7F,"
             "U+A720-A7FF")


def unicodes(ranges):
    out = []
    for part in ranges.split(","):
        part = part.strip()[2:]
        lo, _, hi = part.partition("-")
        out.extend(range(int(lo, 16), int(hi or lo, 16) + 1))
    return out


def woff2(ranges):
    font = TTFont(INTER)
    options = subset.Options()
    options.flavor = "woff2"
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.notdef_outline = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=unicodes(ranges))
    subsetter.subset(font)
    font.flavor = "woff2"
    out = io.BytesIO()
    font.save(out, reorderTables=False)
    return out.getvalue()


# ---- the emblem ----

def emblem_coverage(x, y):
    """1 inside the three-part mark (unit square coordinates), else 0: three slanted bars."""
    for i in range(3):
        cx = 0.30 + 0.20 * i
        # each bar leans right by a fifth of its height
        offset = (0.5 - y) * 0.2
        if abs(x - (cx + offset)) <= 0.06 and 0.22 <= y <= 0.78:
            return 1.0
    return 0.0


def rounded_square(x, y, radius=0.22):
    dx = max(radius - x, 0.0, x - (1 - radius))
    dy = max(radius - y, 0.0, y - (1 - radius))
    return 1.0 if dx * dx + dy * dy <= radius * radius else 0.0


def draw(size, pixel, samples=4):
    """RGBA rows for `size`×`size`, each pixel averaged over samples² points."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    r, g, b, a = pixel((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha > 0:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                              round(alpha * 255)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def icon_pixel(x, y):
    if not rounded_square(x, y):
        return (0, 0, 0, 0.0)
    return (255, 255, 255, 1.0) if emblem_coverage(x, y) else (0, 0, 0, 1.0)


def mark_pixel(colour):
    def pixel(x, y):
        return (colour, colour, colour, emblem_coverage(x, y))
    return pixel


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)


def png(rows, size, srgb_phys=False):
    raw = b"".join(b"\x00" + r for r in rows)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    if srgb_phys:
        out += chunk(b"sRGB", b"\x00")
        out += chunk(b"pHYs", struct.pack(">IIB", 11811, 11811, 1))
    out += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    return out


# ---- the page ----

def read(path):
    with open(path, "rb") as f:
        return f.read()


def page_script(src):
    names = [line.strip() for line in read(os.path.join(src, "ORDER")).decode().splitlines()
             if line.strip() and not line.startswith("#")]
    parts = [read(os.path.join(src, name)).decode() for name in names]
    # One module scope: every file's top-level names are shared, as in one file.
    return ("\n".join(parts)).encode()


def page_styles(src):
    names = sorted(n for n in os.listdir(src) if n.endswith(".css"))
    return b"\n".join(read(os.path.join(src, n)) for n in names)


def c_literal(data):
    out = []
    for i in range(0, len(data), 64):
        out.append('"' + "".join("\\%03o" % b for b in data[i:i + 64]) + '"')
    return "\n    ".join(out) if out else '""'


def main():
    src, dist, output = sys.argv[1:4]
    files = {
        "/index.html": read(os.path.join(src, "index.html")),
        JS_KEY: page_script(src),
        CSS_KEY: page_styles(src),
        "/fonts/inter/inter-latin-wght-normal.woff2": woff2(LATIN),
        "/fonts/inter/inter-latin-ext-wght-normal.woff2": woff2(LATIN_EXT),
        "/fonts/inter/LICENSE.txt": read(INTER_COPYRIGHT),
        "/logo/vesparol_logo_black.png": png(draw(512, mark_pixel(0), samples=2), 512),
        "/logo/vesparol_logo_white.png": png(draw(512, mark_pixel(255), samples=2), 512),
    }
    window_icon = b"".join(draw(32, icon_pixel))
    assert len(window_icon) == 4096
    tray = png(draw(44, mark_pixel(255)), 44, srgb_phys=True)

    for key, data in files.items():
        path = os.path.join(dist, key.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    with open(os.path.join(dist, "tray.png"), "wb") as f:
        f.write(tray)

    lines = [
        "// Generated by helper/app/ui/build_assets.py; do not edit.",
        "#include \"app/src/assets.hpp\"",
        "",
        "namespace vesparol_helper_app::assets {",
        "",
        "namespace {",
        "",
        "using namespace std::string_view_literals;",
        "",
        "constexpr Entry kEntries[] = {",
    ]
    for key in sorted(files):
        body = brotli.compress(files[key], quality=11)
        lines.append("    {\"%s\"sv,\n    %s\"\"sv}," % (key, c_literal(body)))
    lines += [
        "};",
        "",
        "constexpr char kWindowIcon[] =\n    %s;" % c_literal(window_icon),
        "constexpr char kTrayPng[] =\n    %s;" % c_literal(tray),
        "",
        "}  // namespace",
        "",
        "std::span<const Entry> table() { return kEntries; }",
        "std::string_view window_icon() { return {kWindowIcon, sizeof kWindowIcon - 1}; }",
        "std::string_view tray_png() { return {kTrayPng, sizeof kTrayPng - 1}; }",
        "",
        "}  // namespace vesparol_helper_app::assets",
        "",
    ]
    tmp = output + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines))
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
