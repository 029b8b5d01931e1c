#!/usr/bin/env python3
"""Worst differences between two design dumps (feno_design_dump OUT files), per float.

    bench/design_diff.py BEFORE AFTER [--all]

Prints each float index whose values differ anywhere, with its worst absolute difference and the
block (take, mode, style) where it occurs, worst first; then the landed loudness (float 168) apart.
Floats that are NaN in both files count as equal."""
import math
import struct
import sys

COUNT = 685
STYLES = 5
KINDS = ("speech", "sung", "clipped sung")
LANDED = 168


def blocks(path):
    data = open(path, "rb").read()
    size = 4 * COUNT
    return [struct.unpack("<%df" % COUNT, data[i:i + size]) for i in range(0, len(data) - size + 1, size)]


def where(b):
    kind, mode, style = b // (2 * STYLES), (b // STYLES) % 2, b % STYLES
    return "%s, %s, style %d" % (KINDS[kind] if kind < len(KINDS) else kind, "light" if mode else "full", style)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    a, b = blocks(sys.argv[1]), blocks(sys.argv[2])
    if len(a) != len(b):
        print("files hold %d and %d blocks" % (len(a), len(b)))
        return 1
    worst = {}
    for k, (x, y) in enumerate(zip(a, b)):
        for i in range(COUNT):
            u, v = x[i], y[i]
            if u == v or (math.isnan(u) and math.isnan(v)):
                continue
            d = abs(u - v) if not (math.isnan(u) or math.isnan(v)) else math.inf
            if i not in worst or d > worst[i][0]:
                worst[i] = (d, k, u, v)
    rows = sorted(worst.items(), key=lambda kv: -kv[1][0])
    shown = rows if "--all" in sys.argv else rows[:40]
    for i, (d, k, u, v) in shown:
        print("float %3d: worst %.4g (%.6g -> %.6g) at %s" % (i, d, u, v, where(k)))
    if len(shown) < len(rows):
        print("... %d more floats differ (--all lists them)" % (len(rows) - len(shown)))
    landed = worst.get(LANDED)
    print("landed loudness: worst %s LU" % ("%.4f" % landed[0] if landed else "0"))
    print("%d of %d floats differ somewhere" % (len(rows), COUNT))
    return 0


if __name__ == "__main__":
    sys.exit(main())
