#!/usr/bin/env python3
"""Measures the beat offset of the incoming deck against the outgoing deck in a recording of transitions.

usage: beat_offset_measure.py RECORDING.raw TRANSITIONS LABEL [RATIO[,RATIO BACK]]
       beat_offset_measure.py --steady RECORDING.raw LABEL SPEED

RECORDING is raw 48 kHz stereo s16le; the outgoing and incoming tracks have their clicks in opposite channels.
Each fade shows as a run of click pairs, one in each channel within a quarter beat; the offset of a pair is the
incoming sound's onset minus the outgoing one's, each onset where its sound began (found back from where it
crossed the detection threshold). Every pair heard during a fade counts: a drum line hears each of them, not
their average. Prints one JSON line with the statistics over all pairs (median, 95th percentile and worst
|offset|), and each transition's median beside them (milliseconds).

It also follows the incoming deck of each tempo-matched fade through the ramp back to 1.0 after it: with the
ramp's start fitted to its beats (its steps are known: 20 of 100 ms), how far the beat furthest from where the
ramp's speeds put it lies (a beat moved by the ramp shows there), and its largest sample-to-sample jump after the
fade against the largest one of the outgoing deck at 1.0 before the fades of a speed 1.0 run (a click shows as a
larger jump). RATIO gives the ratio from the left track to the right one, and after a comma the one back.

With --steady, RECORDING holds one deck alone at SPEED (left channel): the standard deviation and the largest
deviation of its beat intervals from their mean.
"""
import array
import json
import os
import statistics
import sys

RATE = 48000
THRESHOLD = 650  # about -34 dBFS: the clicks of both decks stay above it for most of a fade
DEBOUNCE = int(0.15 * RATE)
# The onset of a beat found above THRESHOLD: back to where its sound rose above ONSET_SHARE of its peak (in the
# PEAK_WINDOW after the crossing) after SILENCE_GAP of quiet, at most LOOK_BACK before the crossing. The tracks
# are silent between beats (the kick lasts 180 ms, the click 2 ms), so the quiet before a beat is plain.
PEAK_WINDOW = int(0.01 * RATE)
ONSET_SHARE = 0.02
SILENCE_FLOOR = 3
SILENCE_GAP = int(0.005 * RATE)
LOOK_BACK = int(0.12 * RATE)
# A drum's start has its attack (the kick's 3 kHz click, the click itself): in its first millisecond the
# signal moves by at least ATTACK_SLOPE of its size from one sample to the next. A sound that starts without
# one is a drum whose start fell where its deck's volume was still zero (the beat a fade starts on), heard
# only once the fade's next step made its low body audible: no onset, counted apart.
ATTACK_SLOPE = 0.1
ATTACK_WINDOW = int(0.001 * RATE)
without_attack = 0
PAIR_WINDOW = 0.24  # seconds: just under half a beat (beats are 0.512 s and 0.533 s apart)
GROUP_GAP = 1.2  # seconds between fades' pairs


def sound_start(x, k):
    """Where the sound around sample k began: the first sample above a small share of its peak after at least
    SILENCE_GAP of quiet. A crossing of THRESHOLD alone comes late on a quiet beat, and later still where a
    fade's volume steps up in the middle of the drum's body (up to a fade tick, 33 ms)."""
    peak = max((abs(v) for v in x[k:k + PEAK_WINDOW]), default=0)
    level = max(SILENCE_FLOOR, peak * ONSET_SHARE)
    earliest = k
    quiet = 0
    j = k - 1
    while j >= 0 and k - j <= LOOK_BACK and quiet < SILENCE_GAP:
        if abs(x[j]) > level:
            earliest = j
            quiet = 0
        else:
            quiet += 1
        j -= 1
    return earliest


def has_attack(x, start):
    window = x[start:start + ATTACK_WINDOW]
    size = max((abs(v) for v in window), default=0)
    slope = max((abs(b - a) for a, b in zip(window, window[1:])), default=0)
    return size > 0 and slope >= ATTACK_SLOPE * size


def onsets(samples, channel, threshold=THRESHOLD):
    global without_attack
    x = samples[channel::2]
    found = []
    block = 256
    last = -DEBOUNCE
    i = 0
    n = len(x)
    while i < n:
        chunk = x[i:i + block]
        if max(chunk) > threshold or min(chunk) < -threshold:
            for j, v in enumerate(chunk):
                if v > threshold or v < -threshold:
                    k = i + j
                    if k - last >= DEBOUNCE:
                        start = sound_start(x, k)
                        if has_attack(x, start):
                            found.append(start / RATE)
                        elif threshold == THRESHOLD:
                            without_attack += 1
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


def deviations(times):
    """Each interval's deviation from the mean interval of its stretch (ms); nothing under three beats."""
    if len(times) < 3:
        return []
    intervals = [b - a for a, b in zip(times, times[1:])]
    mean = sum(intervals) / len(intervals)
    return [(i - mean) * 1000.0 for i in intervals]


# The engine's ramp back to 1.0 after a tempo-matched fade: RAMP_STEPS steps of RAMP_STEP seconds from the
# ratio, the first a step after the ramp begins.
RAMP_STEP, RAMP_STEPS = 0.1, 20


def played(t, t0, r):
    """Track seconds a deck at ratio r plays from t0, where its ramp begins, to t."""
    x = t - t0
    if x <= RAMP_STEP:
        return r * x
    total = r * RAMP_STEP
    for i in range(1, RAMP_STEPS + 1):
        v = r + i / RAMP_STEPS * (1 - r)
        begin, end = RAMP_STEP * i, (RAMP_STEP * (i + 1) if i < RAMP_STEPS else float("inf"))
        if x <= end:
            return total + v * (x - begin)
        total += v * (end - begin)
    return total


def ramp_residual(times, r):
    """Beats of one deck through its ramp: with the ramp's start fitted, how far (ms) the beat furthest from
    where the ramp's speeds put it lies. Nothing when a beat is missing from the stretch."""
    intervals = [b - a for a, b in zip(times, times[1:])]
    if len(times) < 6 or max(intervals) > 1.3 * min(intervals):
        return None

    def fit(t0):
        ys = [played(t, t0, r) for t in times]
        n = len(ys)
        mk, my = (n - 1) / 2, sum(ys) / n
        slope = sum((k - mk) * (y - my) for k, y in enumerate(ys)) / sum((k - mk) ** 2 for k in range(n))
        return [(y - my - slope * (k - mk)) for k, y in enumerate(ys)]

    def score(t0):
        return sum(e * e for e in fit(t0))

    t0 = min((times[0] + 0.002 * i for i in range(int((times[-1] - times[0]) / 0.002))), key=score)
    t0 = min((t0 + 0.0001 * i for i in range(-20, 21)), key=score)
    return max(abs(e) for e in fit(t0)) / min(1.0, r) * 1000.0


def sd(values):
    return round((sum(v * v for v in values) / len(values)) ** 0.5, 3)


def max_jump(channel, start, end):
    a, b = max(1, int(start * RATE)), min(len(channel), int(end * RATE))
    return max((abs(channel[i] - channel[i - 1]) for i in range(a, b)), default=0)


def steady(path, label, speed):
    """One deck alone at one speed: the deviation of each beat interval from their mean (ms)."""
    samples = array.array("h")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    times = onsets(samples, 0)
    values = deviations(times)
    print(json.dumps({
        "label": label,
        "speed": speed,
        "intervals": len(values),
        "sd_ms": sd(values) if values else None,
        "worst_ms": round(max(abs(v) for v in values), 3) if values else None,
    }))


def main():
    if sys.argv[1] == "--steady":
        steady(sys.argv[2], sys.argv[3], float(sys.argv[4]))
        return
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
    # The outgoing channel of each fade is the one that clicked in the second before it.
    outgoing_lefts = []
    for g in groups:
        start = g[0][0]
        left_before = sum(1 for t in left if start - 1.6 <= t < start - 0.05)
        right_before = sum(1 for t in right if start - 1.6 <= t < start - 0.05)
        outgoing_lefts.append(left_before >= right_before)
    offsets = []
    every = []
    per_fade = []
    for g, outgoing_left in zip(groups, outgoing_lefts):
        diffs = [(r - l) if outgoing_left else (l - r) for _, l, r in g]
        offsets.append(statistics.median(diffs) * 1000.0)
        every.extend(d * 1000.0 for d in diffs)
        per_fade.append([round(d * 1000.0, 2) for d in diffs])
    # One deck on its own. Channel samples for the click check, as floats of full scale.
    channels = (samples[0::2], samples[1::2])
    ramp_moves, ramp_jumps, steady_jumps = [], [], []
    # The ratios of the transitions from the left track to the right one, and back.
    ratios = [float(v) for v in sys.argv[4].split(",")] if len(sys.argv) > 4 else [1.0]
    ratio = ratios[0]
    for n, (g, outgoing_left) in enumerate(zip(groups, outgoing_lefts)):
        start, end = g[0][0], g[-1][0]
        out_times, in_times = (left, right) if outgoing_left else (right, left)
        in_channel = channels[1 if outgoing_left else 0]
        out_channel = channels[0 if outgoing_left else 1]
        # Before a fade of a speed 1.0 run the outgoing deck plays at 1.0 (in a tempo-matched run it may
        # still be ramping back).
        before = [t for t in out_times if start - 2.2 <= t < start - 0.05] if ratio == 1.0 else []
        if len(before) >= 2:
            steady_jumps.append(max_jump(out_channel, before[0] - 0.05, before[-1] + 0.45))
        if ratio == 1.0:
            continue
        following = groups[n + 1][0][0] if n + 1 < len(groups) else end + 4.0
        # The incoming deck from the end of its late-start correction, through the fade and the ramp.
        through = [t for t in in_times if start + 0.6 <= t <= following - 0.3]
        moved = ramp_residual(through, ratios[0] if outgoing_left else ratios[-1])
        if moved is not None:
            ramp_moves.append(moved)
            ramp_jumps.append(max_jump(in_channel, end + 0.05, through[-1] + 0.45))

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
        "ramp_moved_max_ms": round(max(ramp_moves), 3) if ramp_moves else None,
        "ramp_moved_median_ms": round(statistics.median(ramp_moves), 3) if ramp_moves else None,
        "ramp_jump_max": max(ramp_jumps) if ramp_jumps else None,
        "steady_jump_max": max(steady_jumps) if steady_jumps else None,
        "ramps": len(ramp_jumps),
        "without_attack": without_attack,
        **({"pairs_ms": per_fade} if os.environ.get("BEAT_OFFSET_DETAIL") else {}),
    }))


if __name__ == "__main__":
    main()
