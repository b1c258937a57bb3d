#!/usr/bin/python3
"""Measures a recording of parvolane-play with the click apart (PARVOLANE_CLICK_APART: the track in the left
channel, the click in the right) and prints one JSON line of figures.

usage: click_offset_measure.py RECORDING.wav EVENTS.jsonl HEARD_PERIOD COUNT_IN [MATERIAL.json TEMPO]

- click: each click's onset in the right channel against the drum's onset in the left within 60 ms of it
  (the first sample above a tenth of the window's peak after a millisecond below it, the rule the engine's
  onset locator uses);
- count-in: the count-in's clicks are the first COUNT_IN onsets of the left channel; the track's first drum
  onset after them against the line through them, one period on;
- loop: the click right after each loop jump (located by the jump's time from the events, the recording's
  start aligned on the track's first sound) against the click before it plus the heard span between the loop
  end's beat and the beat before it (the material's known beats, else one period); and the
  longest stretch of digital silence (|x| <= 2 LSB) in the left channel within 50 ms of each jump.
"""
import json
import sys

import numpy as np


def load(path):
    import wave
    with wave.open(path) as w:
        rate = w.getframerate()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, w.getnchannels())
    return rate, data[:, 0].astype(np.float64) / 32768, data[:, 1].astype(np.float64) / 32768


def onset(x, lo, hi, rate):
    lo, hi = max(0, lo), min(len(x), hi)
    if hi - lo < 10:
        return None
    w = np.abs(x[lo:hi])
    peak_at = int(np.argmax(w))
    peak = w[peak_at]
    if peak < 0.01:
        return None
    quiet = w < 0.1 * peak
    span = max(1, rate // 1000)
    run = 0
    for i in range(peak_at, -1, -1):
        if quiet[i]:
            run += 1
            if run >= span:
                k = i + run
                while k < peak_at and quiet[k]:
                    k += 1
                return lo + k
        else:
            run = 0
    return None


def onsets(x, rate, gap):
    """Onsets of separate sounds: rises above a tenth of the loudest after `gap` seconds below it."""
    env = np.abs(x)
    level = 0.1 * env.max()
    loud = np.flatnonzero(env > level)
    if len(loud) == 0:
        return []
    starts = [loud[0]] + [b for a, b in zip(loud, loud[1:]) if b - a > gap * rate]
    out = []
    for s in starts:
        o = onset(x, s - int(0.03 * rate), s + int(0.03 * rate), rate)
        out.append(o if o is not None else s)
    return out


def stats(values):
    a = np.abs(np.array(values))
    if len(a) == 0:
        return {"n": 0}
    return {"n": int(len(a)), "median_ms": round(float(np.median(a)) * 1000, 3),
            "p95_ms": round(float(np.percentile(a, 95)) * 1000, 3), "max_ms": round(float(a.max()) * 1000, 3),
            "mean_signed_ms": round(float(np.mean(values)) * 1000, 3)}


def main():
    rec, events_path, period, count_in = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    known = json.load(open(sys.argv[5]))["beats"] if len(sys.argv) > 6 else None
    tempo = float(sys.argv[6]) if len(sys.argv) > 6 else 1.0
    rate, left, right = load(rec)
    events = [json.loads(l) for l in open(events_path) if l.startswith("{")]
    result = {}

    clicks = onsets(right, rate, 0.5 * period) if right.max() > 0.01 else []
    offsets = []
    for c in clicks:
        d = onset(left, c - int(0.06 * rate), c + int(0.06 * rate), rate)
        if d is not None:
            offsets.append((c - d) / rate)
    result["click_vs_drum"] = stats(offsets)

    first_sound = None
    if count_in:
        heard = onsets(left, rate, 0.5 * period)
        if len(heard) > count_in:
            ticks = np.array(heard[:count_in], dtype=float) / rate
            k = np.arange(count_in)
            slope, intercept = np.polyfit(k, ticks, 1)
            expected = intercept + count_in * slope
            drum = heard[count_in] / rate
            result["count_in"] = {"period_s": round(float(slope), 5),
                                  "first_beat_vs_expected_ms": round((drum - expected) * 1000, 3)}
            first_sound = drum
    jumps = [e for e in events if e.get("event") == "transition" and e.get("loop")]
    starts = [e for e in events if e.get("event") == "countIn" and e.get("remaining") == 0]
    if jumps and clicks:
        # The recording's clock: the track's start (the end of the count-in, or the first sound) in both.
        t0 = starts[0]["time"] if starts else None
        s0 = first_sound if first_sound is not None else (clicks[0] / rate)
        if t0 is None:
            t0 = min(e["time"] for e in events if e.get("event") == "playing")
        click_t = np.array(clicks, dtype=float) / rate
        jump_err, gaps = [], []
        for j in jumps:
            at = j["startTime"] - t0 + s0
            after = np.flatnonzero(click_t > at - 0.1 * period)
            if len(after) == 0 or after[0] == 0:
                continue
            i = after[0]
            span = period
            if known and j.get("beat") is not None:
                before = [b for b in known if b < j["beat"] - 0.1 * period * tempo]
                if before:
                    end = min(known, key=lambda b: abs(b - j["beat"]))
                    span = (end - before[-1]) / tempo
            jump_err.append(click_t[i] - click_t[i - 1] - span)
            lo, hi = int((click_t[i] - 0.05) * rate), int((click_t[i] + 0.05) * rate)
            silent = np.abs(left[lo:hi]) <= 2 / 32768
            longest = run = 0
            for s in silent:
                run = run + 1 if s else 0
                longest = max(longest, run)
            gaps.append(longest / rate)
        result["loop_jump"] = stats(jump_err)
        result["loop_longest_silence_ms"] = round(max(gaps) * 1000, 3) if gaps else None
    print(json.dumps(result))


main()
