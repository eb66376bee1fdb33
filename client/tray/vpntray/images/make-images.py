#!/usr/bin/env python3
"""Draws the tray's two images: AppIcon.png (the application icon, a white
shield with a keyhole on a blue tile) and TrayIcon.png (the status-item
image: the same shield in black on transparent, which the panel recolours).
Plain Python, no imaging library: shapes are tested per sample, 4x4 samples
a pixel for smooth edges.

    python3 make-images.py   # rewrites both files next to this script
"""
import math
import os
import struct
import zlib

SAMPLES = 4


def shield(x, y):
    """Inside the shield outline (unit square, y down)."""
    if y < 0.12 or y > 0.92:
        return False
    # Top edge dips slightly in the middle.
    top = 0.12 + 0.05 * (1 - abs(x - 0.5) / 0.32)
    if y < top:
        return False
    if y <= 0.55:
        return 0.18 <= x <= 0.82
    # Sides curve in to the bottom point.
    t = (y - 0.55) / (0.92 - 0.55)
    half = 0.32 * math.cos(t * math.pi / 2)
    return abs(x - 0.5) <= half


def keyhole(x, y):
    if (x - 0.5) ** 2 + (y - 0.42) ** 2 <= 0.085 ** 2:
        return True
    if 0.45 <= y <= 0.70:
        half = 0.035 + (y - 0.45) / 0.25 * 0.035
        return abs(x - 0.5) <= half
    return False


def rounded_tile(x, y, r=0.18):
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def coverage(size, px, py, inside):
    hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            hits += inside(x, y)
    return hits / (SAMPLES * SAMPLES)


def app_pixel(size, px, py):
    tile = coverage(size, px, py, rounded_tile)
    if tile == 0:
        return (0, 0, 0, 0)
    mark = coverage(size, px, py, lambda x, y: shield(x, y) and not keyhole(x, y))
    # Blue, lighter at the top.
    t = py / size
    blue = (int(40 - 20 * t), int(120 - 50 * t), int(230 - 60 * t))
    rgb = tuple(round(b + (255 - b) * mark) for b in blue)
    return rgb + (round(255 * tile),)


def tray_pixel(size, px, py):
    a = coverage(size, px, py, lambda x, y: shield(x, y) and not keyhole(x, y))
    return (0, 0, 0, round(255 * a))


def write_png(path, size, pixel):
    rows = b""
    for py in range(size):
        rows += b"\x00" + b"".join(bytes(pixel(size, px, py)) for px in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


here = os.path.dirname(os.path.abspath(__file__))
write_png(os.path.join(here, "AppIcon.png"), 128, app_pixel)
write_png(os.path.join(here, "TrayIcon.png"), 44, tray_pixel)
