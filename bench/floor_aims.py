#!/usr/bin/python3
"""Where the floor's plain starts aim, against the cadences' known beats: no sound, no recording.

usage: floor_aims.py PARVOLANE_PLAY MATERIAL_DIR [STARTS]

For each cadence pair of real_material.json, parvolane-play --plain-starts STARTS (default 20) runs with
--audio-output null and prints each start's aimed outgoing beat and incoming entry (file seconds). Each aim is
compared with the nearest known beat of its file (the stroke on the beat as the material placed it); the
difference of the two is how far apart in musical position the two decks were aimed, whatever the output's
latency does afterwards. Prints per pair and over all starts: median, p95 and worst of that difference, and
how many starts are more than 6 ms apart.
"""
import json
import os
import subprocess
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))


def known(material, name):
    with open(os.path.join(material, name + ".json")) as f:
        return np.array(json.load(f)["beats"])


def aims(play, material, left, right, starts):
    out = subprocess.run([play, "--audio-output", "null", "--no-tempo-match", "--plain-starts", str(starts),
                          os.path.join(material, left + ".wav"), os.path.join(material, right + ".wav")],
                         capture_output=True, text=True, timeout=30 + 12 * starts).stdout
    lb, rb = known(material, left), known(material, right)
    apart = []
    for line in out.splitlines():
        event = json.loads(line)
        if event.get("event") != "transition":
            continue
        beat, start = event["beat"], event["incomingStart"]
        off_out = beat - lb[np.abs(lb - beat).argmin()]
        off_in = start - rb[np.abs(rb - start).argmin()]
        apart.append(abs(off_in - off_out) * 1e3)
    return np.array(apart)


def line(label, a):
    if len(a) == 0:
        return f"{label}: no starts"
    return (f"{label}: {len(a)} starts, median {np.median(a):.2f} ms, p95 {np.percentile(a, 95):.1f} ms, "
            f"worst {a.max():.1f} ms, {int(np.sum(a > 6))} over 6 ms")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    play, material = sys.argv[1], sys.argv[2]
    starts = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    with open(os.path.join(here, "real_material.json")) as f:
        pairs = json.load(f)["pairs"]
    every = []
    for kind in ("cadence-speed1", "cadence-tempo"):
        for left, right in pairs[kind]:
            a = aims(play, material, left, right, starts)
            every.extend(a)
            print(line(f"{left}/{right}", a))
    print(line("all", np.array(every)))


if __name__ == "__main__":
    main()
