#!/usr/bin/python3
"""Measures a recording of parvolane-play with the click apart (PARVOLANE_CLICK_APART: the track in the left
channel, the click in the right) and prints one JSON line of figures.

usage: click_offset_measure.py RECORDING.wav EVENTS.jsonl HEARD_PERIOD COUNT_IN [MATERIAL.json TEMPO]

- click: each click's onset in the right channel against the drum's onset in the left within 60 ms of it
  (the first sample above a tenth of the window's peak after a millisecond below it, the rule the engine's
  onset locator uses);
- count-in (played without the click, so that it sounds alike in both channels while the track is only in
  the left): the count-in's clicks are the first COUNT_IN onsets of the right channel; the first drum onset of
  the left channel less the right after them against the line through the clicks, one period on;
- loop (without a count-in, from the track's start): the incoming deck's first click heard after each loop jump
  (the first at least 0.1 s into the fade; at the jump itself the outgoing deck's loop-end click sounds) against
  the click before the jump plus the heard span from that click's beat to the loop end's beat (to where the
  outgoing deck was, for a jump started late and moved on by its phase), plus how far that click lies past the
  loop's start (where the incoming deck started); beats read on the loop's first pass, the jumps located by their
  positions and the recording aligned on the track's first sound (the material's first hit); and the longest stretch of digital silence (|x| <= 2 LSB) in the left channel within
  50 ms of the jump and of that click. Per jump: when it is heard, how late it started, how far the
  incoming deck was moved on, the error and the silence.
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
    material = json.load(open(sys.argv[5])) if len(sys.argv) > 6 else None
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

    if count_in:
        # The count-in sounds alike in both channels and the track (without its click) only in the left:
        # the count-in's clicks are the right channel's onsets, the track is the left less the right.
        ticks = onsets(right, rate, 0.5 * period)[:count_in]
        track = left - right
        if len(ticks) == count_in and np.abs(track).max() > 0.01:
            ticks = np.array(ticks, dtype=float) / rate
            k = np.arange(count_in)
            slope, intercept = np.polyfit(k, ticks, 1)
            expected = intercept + count_in * slope
            # The first drum after the last click: the track starts at most a period before it.
            lo = int((ticks[-1] + 0.5 * slope) * rate)
            heard = [o for o in onsets(track[lo:], rate, 0.5 * period)]
            if heard:
                drum = (lo + heard[0]) / rate
                result["count_in"] = {"period_s": round(float(slope), 5),
                                      "first_beat_vs_expected_ms": round((drum - expected) * 1000, 3)}
        else:
            result["count_in"] = {"error": "%d of %d count-in clicks found" % (len(ticks), count_in)}
    jumps = [e for e in events if e.get("event") == "transition" and e.get("loop")]
    if jumps and clicks and material and not count_in:
        # The recording against the track: its first sound is the material's first hit, heard from the track's
        # start at the practice tempo. Only the clicks before the first jump are read through this.
        r0 = onsets(left, rate, 0.5 * period)[0] / rate
        h0 = material["hits"][0][0]
        click_t = np.array(clicks, dtype=float) / rate
        first_pass = (click_t - r0) * tempo + h0
        jump_err, gaps, details = [], [], []
        at, landed_at = None, None
        for j in jumps:
            # Where the jump is heard (the outgoing deck at outgoingAtStart), in track time from the first sound
            # (the first pass) and from the last jump's landing on: good to a few ms, enough to find the clicks
            # around it.
            if at is None:
                at = r0 + (j["outgoingAtStart"] - h0) / tempo
            else:
                at += (j["outgoingAtStart"] - landed_at) / tempo
            landed_at = j["incomingAtStart"]
            # A jump started on its beat (within the starter's tolerance) continues the loop end's beat with the
            # loop's start; one started late continues where the outgoing deck was with where the incoming
            # started.
            out_at, in_at = ((j["outgoingAtStart"], j["incomingAtStart"]) if j.get("caughtUp") or j["beat"] is None
                             else (j["beat"], j["incomingStart"]))
            # The last click well before the jump is a beat of the loop's first pass, heard before the outgoing
            # deck reached out_at. Expected after the jump: that click carried on to out_at, then on to the first
            # click of the loop at least a tenth of a second past in_at, where the incoming deck is heard (it
            # fades in from silence; at the jump itself the click heard is the outgoing deck's loop end). The
            # click heard there is the recorded one nearest to it.
            before = np.flatnonzero(click_t < at - 0.1 * period)
            if len(before) == 0:
                continue
            prev = click_t[before[-1]]
            c_prev = first_pass[np.argmin(np.abs(first_pass - (j["outgoingAtStart"] - (at - prev) * tempo)))]
            landed = first_pass[first_pass >= in_at + 0.1]
            if len(landed) == 0:
                continue
            expected = prev + (out_at - c_prev) / tempo + (landed[0] - in_at) / tempo
            i = int(np.argmin(np.abs(click_t - expected)))
            if abs(click_t[i] - expected) > 0.5 * period:
                details.append({"heard_s": round(float(at), 3), "error": "no click within half a period"})
                continue
            jump_err.append(click_t[i] - expected)
            # The sound within 50 ms of the jump and of the first click after it: a gap there is heard.
            longest = 0
            for centre in (at, click_t[i]):
                silent = np.abs(left[int((centre - 0.05) * rate):int((centre + 0.05) * rate)]) <= 2 / 32768
                run = 0
                for s in silent:
                    run = run + 1 if s else 0
                    longest = max(longest, run)
            gaps.append(longest / rate)
            details.append({"heard_s": round(float(at), 3), "late_ms": round(j["startVsBeat"] * 1000 / tempo, 3),
                            "moved_on_ms": round((j["incomingAtStart"] - j["incomingStart"]) * 1000, 3),
                            "error_ms": round(float(click_t[i] - expected) * 1000, 3),
                            "silence_ms": round(longest / rate * 1000, 3)})
        result["loop_jump"] = stats(jump_err)
        result["loop_jumps_caught_up"] = sum(1 for j in jumps if j.get("caughtUp"))
        result["loop_longest_silence_ms"] = round(max(gaps) * 1000, 3) if gaps else None
        result["loop_jumps"] = details
    print(json.dumps(result))


main()
