#!/usr/bin/env python3
"""Measures the beat offset of the incoming deck against the outgoing deck in a recording of transitions.

usage: beat_offset_measure.py RECORDING.raw TRANSITIONS LABEL

RECORDING is raw 48 kHz stereo s16le; the outgoing and incoming tracks have their clicks in opposite channels.
Each fade shows as a run of click pairs, one in each channel within a quarter beat; the offset of a pair is the
incoming click's onset minus the outgoing one's. Every pair heard during a fade counts: a drum line hears each
of them, not their average. Prints one JSON line with the statistics over all pairs (median, 95th percentile
and worst |offset|), and each transition's median beside them (milliseconds).
"""
import array
import json
import statistics
import sys

RATE = 48000
THRESHOLD = 650  # about -34 dBFS: the clicks of both decks stay above it for most of a fade
DEBOUNCE = int(0.15 * RATE)
PAIR_WINDOW = 0.24  # seconds: just under half a beat (beats are 0.512 s and 0.533 s apart)
GROUP_GAP = 1.2  # seconds between fades' pairs


def onsets(samples, channel):
    x = samples[channel::2]
    found = []
    block = 256
    last = -DEBOUNCE
    i = 0
    n = len(x)
    while i < n:
        chunk = x[i:i + block]
        if max(chunk) > THRESHOLD or min(chunk) < -THRESHOLD:
            for j, v in enumerate(chunk):
                if v > THRESHOLD or v < -THRESHOLD:
                    k = i + j
                    if k - last >= DEBOUNCE:
                        found.append(k / RATE)
                    last = k
        i += block
    return found


def nearest(sorted_times, t):
    import bisect
    k = bisect.bisect_left(sorted_times, t)
    best = None
    for c in (k - 1, k):
        if 0 <= c < len(sorted_times) and (best is None or abs(sorted_times[c] - t) < abs(best - t)):
            best = sorted_times[c]
    return best


def main():
    path, expected, label = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    samples = array.array("h")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    left, right = onsets(samples, 0), onsets(samples, 1)
    pairs = []  # (time, left onset, right onset)
    for t in left:
        r = nearest(right, t)
        if r is not None and abs(r - t) <= PAIR_WINDOW:
            pairs.append((min(t, r), t, r))
    groups = []
    for p in pairs:
        if groups and p[0] - groups[-1][-1][0] <= GROUP_GAP:
            groups[-1].append(p)
        else:
            groups.append([p])
    offsets = []
    every = []
    for g in groups:
        start = g[0][0]
        # The outgoing channel is the one that clicked in the second before the fade.
        left_before = sum(1 for t in left if start - 1.6 <= t < start - 0.05)
        right_before = sum(1 for t in right if start - 1.6 <= t < start - 0.05)
        outgoing_left = left_before >= right_before
        diffs = [(r - l) if outgoing_left else (l - r) for _, l, r in g]
        offsets.append(statistics.median(diffs) * 1000.0)
        every.extend(d * 1000.0 for d in diffs)
    absolute = sorted(abs(o) for o in offsets)
    pairs_abs = sorted(abs(o) for o in every)

    def pct(values, q):
        if not values:
            return None
        k = min(len(values) - 1, max(0, int(round(q * (len(values) - 1)))))
        return values[k]

    print(json.dumps({
        "label": label,
        "transitions": expected,
        "fades_found": len(offsets),
        "pairs": len(every),
        "pairs_median_abs_ms": round(statistics.median(pairs_abs), 2) if pairs_abs else None,
        "pairs_p95_abs_ms": round(pct(pairs_abs, 0.95), 2) if pairs_abs else None,
        "pairs_worst_abs_ms": round(pairs_abs[-1], 2) if pairs_abs else None,
        "pairs_median_signed_ms": round(statistics.median(every), 2) if every else None,
        "median_abs_ms": round(statistics.median(absolute), 2) if absolute else None,
        "p95_abs_ms": round(pct(absolute, 0.95), 2) if absolute else None,
        "median_signed_ms": round(statistics.median(offsets), 2) if offsets else None,
        "offsets_ms": [round(o, 2) for o in offsets],
    }))


if __name__ == "__main__":
    main()
