#!/usr/bin/python3
"""Where the planner places the entries of transitions between the real material, against its known beats: no
sound, no players.

usage: entry_aims.py BUILD_DIR MATERIAL_DIR

Analyses each file of real_material.json's pairs with BUILD_DIR/tools/parvolane-analyze, then for both
directions of every pair runs BUILD_DIR/bench/entry_aims (every beat of the outgoing file's reading from 8 s to
6 s before its end: the planner's entry, both aims on their grid's line). Each aim is compared with the nearest
known beat of its file; the difference of the two, in heard time and within half a beat, is how far apart the
decks would meet before the onset refinement (a few ms at most) moves them. Prints per direction and per row
kind: median and p95 in ms, and how many entries are more than 20 ms apart (a wrong part of the beat). Pairs
whose grid is not reliable (crossfaded without a beat) have none.
"""
import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, material = sys.argv[1], sys.argv[2]
    with open(os.path.join(here, "real_material.json")) as f:
        pairs = json.load(f)["pairs"]
    grids = tempfile.mkdtemp()

    def grid(name):
        path = os.path.join(grids, name + ".json")
        if not os.path.exists(path):
            with open(path, "w") as out:
                subprocess.run([os.path.join(build, "tools", "parvolane-analyze"),
                                os.path.join(material, name + ".wav")], stdout=out, check=True)
        return path

    def info(name):
        with open(os.path.join(material, name + ".json")) as f:
            known = json.load(f)
        with wave.open(os.path.join(material, name + ".wav")) as w:
            seconds = w.getnframes() / w.getframerate()
        return np.array(known["beats"]), known["period"], seconds

    every = {}
    for kind in ("music-speed1", "music-tempo", "cadence-speed1", "cadence-tempo"):
        for left, right in pairs[kind]:
            for a, b in ((left, right), (right, left)):
                beats_a, period_a, seconds_a = info(a)
                beats_b, _, seconds_b = info(b)
                out = subprocess.run([os.path.join(build, "bench", "entry_aims"), grid(a), grid(b),
                                      str(seconds_a), str(seconds_b), "1" if "tempo" in kind else "0"],
                                     capture_output=True, text=True, check=True).stdout
                apart = []
                for line in out.splitlines():
                    _, _, ratio, aim_out, aim_in = map(float, line.split())
                    off_out = aim_out - beats_a[np.abs(beats_a - aim_out).argmin()]
                    off_in = aim_in - beats_b[np.abs(beats_b - aim_in).argmin()]
                    d = off_out - off_in / ratio
                    apart.append(abs((d + period_a / 2) % period_a - period_a / 2) * 1e3)
                apart = np.array(apart)
                every.setdefault(kind, []).extend(apart)
                if len(apart):
                    print(f"{kind} {a} -> {b}: {len(apart)} entries, median {np.median(apart):.1f} ms, "
                          f"p95 {np.percentile(apart, 95):.1f} ms, {int(np.sum(apart > 20))} over 20 ms")
                else:
                    print(f"{kind} {a} -> {b}: no beat (grid not reliable)")
    for kind, values in every.items():
        v = np.array(values)
        print(f"all {kind}: {len(v)} entries, median {np.median(v):.1f} ms, p95 {np.percentile(v, 95):.1f} ms, "
              f"{int(np.sum(v > 20))} over 20 ms")


if __name__ == "__main__":
    main()
