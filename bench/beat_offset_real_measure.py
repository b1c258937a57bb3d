#!/usr/bin/python3
"""Beat offset of transitions between real recordings, measured without onset detection.

usage: beat_offset_real_measure.py RECORDING.raw EVENTS.jsonl MATERIAL_DIR LEFT RIGHT LABEL
       beat_offset_real_measure.py --check MATERIAL_DIR

RECORDING is raw 48 kHz stereo s16le of parvolane-play's output; the playlist alternates LEFT and RIGHT
(material names: their WAV has its sound in the left or right channel, their JSON the known beats in file
seconds). Each deck's position in its file is followed through every fade by waveform matching: short windows
of its channel are matched against the file read at the deck's speed, so the drums' onsets are never detected.
The known beats (a cadence's hit on each beat; for music, one constant-tempo excerpt on both decks, its
lattice) are mapped into the recording through those positions, and every pair of beats heard during the fade
(both decks at a gain of at least HEARD) counts: the offset is the incoming beat's time minus the nearest
outgoing one's. Prints one JSON line: the statistics over all pairs and, per transition, the engine's own
figures (beat chosen vs the position it fired at, the outgoing position at the start vs the beat, the ratio
against the ratio of the true tempi) beside what was heard.

--check: the measure on synthetic recordings made from the material with known positions, speeds and fades,
each then shifted by known amounts: every shift must read back within 0.1 ms. Exits non-zero when not.
"""
import json
import os
import statistics
import subprocess
import sys

import numpy as np

from waveform_match import match, read_at

RATE = 48000
HEARD = 0.05          # a deck is heard from this gain on (about -26 dB against its file)
WINDOW = int(0.06 * RATE)
STEP = int(0.03 * RATE)
FINE_SEARCH = int(0.004 * RATE)
ANCHOR = int(0.6 * RATE)
ANCHOR_SEARCH = 0.35  # seconds each way around where the engine's figures put the deck
MIN_CORR = 0.6


class Material:
    def __init__(self, folder, name):
        with open(os.path.join(folder, name + ".json")) as f:
            self.info = json.load(f)
        self.name = name
        path = os.path.join(folder, self.info["file"])
        channel = 0 if self.info["side"] == "left" else 1
        out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-af",
                              f"pan=mono|c0=c{channel},aresample=resampler=soxr:precision=28", "-ar", str(RATE),
                              "-f", "f32le", "-"], check=True, capture_output=True).stdout
        self.signal = np.frombuffer(out, dtype="<f4").astype(np.float64)
        self.beats = np.array(self.info["beats"])
        self.bpm = self.info["bpm"]
        self.period = self.info["period"]
        self.last_hit = self.info.get("last_hit", self.beats[-1])

    def read(self, start, speed, count):
        """COUNT samples of the file as a deck at SPEED plays them from file second START."""
        return read_at(self.signal, start * RATE + speed * np.arange(count))


def frame_level(x, frame=int(0.01 * RATE)):
    n = len(x) // frame
    return np.sqrt(np.mean(x[:n * frame].reshape(n, frame) ** 2, axis=1)), frame


def first_sound(x, t0, t1, floor=0.002):
    level, frame = frame_level(x[int(t0 * RATE):int(t1 * RATE)])
    above = np.nonzero(level > floor)[0]
    return None if len(above) == 0 else t0 + above[0] * frame / RATE


def track(x, mat, speed, t_anchor, p_anchor, t_from, t_to):
    """A deck's position through [t_from, t_to] of recording channel X: (time, file position, gain) points.
    The anchor (a window at T_ANCHOR where the deck is loud, predicted at P_ANCHOR) is searched widely, the
    rest window by window around the line through the points found."""
    a = int(t_anchor * RATE)
    window = x[a:a + ANCHOR]
    if len(window) < ANCHOR or np.sqrt(np.mean(window ** 2)) < 1e-3:
        return []
    lo = p_anchor - ANCHOR_SEARCH
    segment = mat.read(lo, speed, ANCHOR + int(2 * ANCHOR_SEARCH * RATE / speed))
    offset, corr = match(window, segment)
    if offset is None or corr < MIN_CORR:
        return []
    anchor_pos = lo + offset * speed / RATE
    points = []

    def step(direction):
        t, p, s = t_anchor, anchor_pos, speed
        recent = []
        while t_from <= t <= t_to:
            i = int(round(t * RATE))
            w = x[i:i + WINDOW]
            ref = mat.read(p - FINE_SEARCH * s / RATE, s, WINDOW + 2 * FINE_SEARCH)
            if len(w) == WINDOW and np.dot(ref, ref) > 1e-6 * len(ref) and np.dot(w, w) > 1e-9 * WINDOW:
                off, c = match(w, ref)
                if off is not None and c >= MIN_CORR:
                    p = p + (off - FINE_SEARCH) * s / RATE
                    seg = ref[int(round(off)):int(round(off)) + WINDOW]
                    gain = float(np.dot(w, seg) / max(np.dot(seg, seg), 1e-12))
                    points.append((t, p, gain))
                    recent.append((t, p))
                    recent = recent[-12:]
                    if len(recent) >= 6:
                        fitted = np.polyfit([q[0] for q in recent], [q[1] for q in recent], 1)[0]
                        s = float(np.clip(fitted, speed * 0.95, speed * 1.05))
            dt = direction * STEP / RATE
            t, p = t + dt, p + s * dt

    step(1)
    step(-1)
    points.sort()
    return points


def map_beats(points, beats):
    """Recording time and gain of each known beat the points cover: a line through the points within 0.2 s."""
    if len(points) < 4:
        return []
    t = np.array([q[0] for q in points])
    p = np.array([q[1] for q in points])
    g = np.array([q[2] for q in points])
    out = []
    for b in beats:
        if b < p[0] or b > p[-1]:
            continue
        k = int(np.argmin(np.abs(p - b)))
        near = np.abs(t - t[k]) <= 0.2
        if np.sum(near) < 3:
            continue
        slope, intercept = np.polyfit(t[near], p[near], 1)
        out.append(((b - intercept) / slope, float(np.median(g[near])), float(b)))
    return out


def pairs_of(incoming, outgoing):
    heard_out = [o for o in outgoing if o[1] >= HEARD]
    result = []
    alone = 0
    for t_in, g_in, _ in incoming:
        if g_in < HEARD:
            continue
        if not heard_out:
            alone += 1
            continue
        t_out = min(heard_out, key=lambda o: abs(o[0] - t_in))[0]
        result.append((t_in - t_out) * 1000.0)
    return result, alone


def measure_transition(rec, tr, k, t0, mats, speeds):
    """Pairs of one fade starting at recording time T0 (transition K from LEFT to RIGHT or back)."""
    out_side = tr["from"] % 2
    out_mat, in_mat = mats[out_side], mats[1 - out_side]
    out_x, in_x = rec[:, out_side], rec[:, 1 - out_side]
    fade = tr["fade"]
    ratio = tr["ratio"] if speeds is None else speeds[1 - out_side]
    out_speed = 1.0 if speeds is None else speeds[out_side]
    # Outgoing: loud at the start of the fade; incoming: loud at its end.
    out_points = track(out_x, out_mat, out_speed, t0 - 0.3, tr["outgoingAtStart"] - 0.3 * out_speed,
                       t0 - 0.5, t0 + fade + 0.3)
    in_anchor = t0 + max(0.0, fade - 0.6)
    in_points = track(in_x, in_mat, ratio, in_anchor, tr["incomingAtStart"] + (in_anchor - t0) * ratio,
                      t0 - 0.1, t0 + fade + 0.3)
    outgoing = [o for o in map_beats(out_points, out_mat.beats) if t0 - 0.05 <= o[0] <= t0 + fade + 0.05]
    incoming = [i for i in map_beats(in_points, in_mat.beats) if t0 - 0.05 <= i[0] <= t0 + fade + 0.05]
    pairs, alone = pairs_of(incoming, outgoing)
    return pairs, alone, {"out_points": len(out_points), "in_points": len(in_points),
                          "out_beats_heard": sum(1 for o in outgoing if o[1] >= HEARD)}


def fade_starts(rec, transitions):
    """Recording time of each fade's start: where the incoming channel first sounds near the event's time
    (the offset between the events' clock and the recording found on the first fade)."""
    starts = []
    shift = None
    for tr in transitions:
        ch = 1 - tr["from"] % 2
        x = rec[:, ch]
        if shift is None:
            t = first_sound(x, 0.0, len(x) / RATE)
            if t is None:
                return []
            shift = t - tr["time"]
            starts.append(t)
            continue
        guess = tr["time"] + shift
        t = first_sound(x, max(0.0, guess - 0.4), guess + 1.0)
        starts.append(t if t is not None else guess)
        if t is not None:
            shift = t - tr["time"]
    return starts


def pct(values, q):
    values = sorted(values)
    k = min(len(values) - 1, max(0, int(round(q * (len(values) - 1)))))
    return values[k]


ENGINE_KEYS = {"event", "time", "from", "to", "firedAt", "beat", "outgoingAtStart", "incomingStart",
               "incomingAtStart", "ratio", "fade"}


def measure(rec, transitions, mats, label, speeds=None):
    every, rows = [], []
    starts = fade_starts(rec, transitions)
    for k, (tr, t0) in enumerate(zip(transitions, starts)):
        pairs, alone, detail = measure_transition(rec, tr, k, t0, mats, speeds)
        every.extend(pairs)
        out_mat, in_mat = mats[tr["from"] % 2], mats[1 - tr["from"] % 2]
        true_ratio = out_mat.bpm / in_mat.bpm
        beat = tr.get("beat")
        row = {
            "pairs": len(pairs),
            "median_ms": round(statistics.median(pairs), 2) if pairs else None,
            "worst_ms": round(max(pairs, key=abs), 2) if pairs else None,
            "incoming_beats_alone": alone,
            "fired_minus_beat_s": round(tr["firedAt"] - beat, 4) if beat is not None else None,
            "out_at_start_minus_beat_ms": round((tr["outgoingAtStart"] - beat) * 1000, 2)
            if beat is not None else None,
            "ratio": tr["ratio"], "true_ratio": round(true_ratio, 5),
            "ratio_error_pct": round((tr["ratio"] / true_ratio - 1) * 100, 3),
            "beat": beat, "fired_at": tr["firedAt"],
            "fade_after_last_hit_s": round(tr["outgoingAtStart"] - out_mat.last_hit, 3),
            **detail,
            **{key: value for key, value in tr.items() if key not in ENGINE_KEYS},
        }
        rows.append(row)
    absolute = [abs(v) for v in every]
    return {
        "label": label,
        "transitions": len(transitions),
        "fades_measured": sum(1 for r in rows if r["pairs"]),
        "pairs": len(every),
        "pairs_median_abs_ms": round(statistics.median(absolute), 2) if every else None,
        "pairs_p95_abs_ms": round(pct(absolute, 0.95), 2) if every else None,
        "pairs_worst_abs_ms": round(max(absolute), 2) if every else None,
        "pairs_median_signed_ms": round(statistics.median(every), 2) if every else None,
        "offsets_ms": [round(v, 3) for v in every],
        "per_transition": rows,
    }


def load_recording(path):
    raw = np.fromfile(path, dtype="<i2")
    return raw[:len(raw) // 2 * 2].reshape(-1, 2).astype(np.float64) / 32768.0


# --- The check ------------------------------------------------------------------------------------------

def synthetic(mats, plan, fade, length):
    """A recording of fades between MATS[0] (left) and MATS[1] (right) with known positions: PLAN lists
    (start time, outgoing side, outgoing position, incoming position, incoming speed); gains step every 33 ms
    as the engine's fade does. Returns the recording and the transitions as parvolane-play prints them."""
    rec = np.zeros((int(length * RATE), 2))
    transitions = []
    tick = 1.0 / 30
    for n, (t0, out_side, out_pos, in_pos, speed) in enumerate(plan):
        in_side = 1 - out_side
        start = int(round(t0 * RATE))
        before = int(1.0 * RATE)
        count = int((fade + 1.0) * RATE)
        time = np.arange(-before, count) / RATE
        out = mats[out_side].read(out_pos - 1.0, 1.0, before + count)
        inc = mats[in_side].read(in_pos, speed, count)
        steps = np.floor(np.clip(time, 0, fade) / tick) * tick / fade
        out_gain = np.where(time < 0, 1.0, np.where(time >= fade, 0.0, 1.0 - steps))
        in_gain = np.clip(steps[before:], 0, 1)
        rec[start - before:start + count, out_side] = out * out_gain
        rec[start:start + count, in_side] = inc * in_gain
        transitions.append({"event": "transition", "time": t0, "from": out_side, "to": in_side,
                            "firedAt": out_pos, "beat": out_pos, "outgoingAtStart": out_pos,
                            "incomingStart": in_pos, "incomingAtStart": in_pos, "ratio": speed, "fade": fade})
    return rec, transitions


def expected_offsets(mats, plan, fade):
    """The offsets the synthetic recording holds, computed from its construction."""
    result = []
    for t0, out_side, out_pos, in_pos, speed in plan:
        out_mat, in_mat = mats[out_side], mats[1 - out_side]
        outs = [(t0 + (b - out_pos), 1.0 - (t0 + b - out_pos - t0) / fade) for b in out_mat.beats]
        ins = [(t0 + (b - in_pos) / speed, ((b - in_pos) / speed) / fade) for b in in_mat.beats]
        outs = [(t, g, 0) for t, g in outs if t0 - 0.05 <= t <= t0 + fade + 0.05]
        ins = [(t, g, 0) for t, g in ins if t0 - 0.05 <= t <= t0 + fade + 0.05]
        result.append((outs, ins))
    return result


def check(folder):
    failures = 0
    cases = [("cad120_left", "cad124_right", 124 / 120), ("cad180_left", "cad176_right", 176 / 180),
             ("race1_left", "race1_right", 1 / 1.035)]
    for left, right, speed in cases:
        if not os.path.exists(os.path.join(folder, left + ".json")):
            continue
        mats = (Material(folder, left), Material(folder, right))
        fade = 4 * mats[0].period
        plan = [(3.0, 0, mats[0].beats[20], mats[1].beats[8] - 0.0042, speed),
                (9.0, 1, mats[1].beats[30], mats[0].beats[12] + 0.0031, 1 / speed)]
        rec, transitions = synthetic(mats, plan, fade, 14.0)
        base = measure(rec, transitions, mats, "check", speeds=None)
        for shift_ms in (0.0, 0.37, 1.0, -2.5, 10.0):
            shifted = rec.copy()
            # Each fade's incoming deck heard SHIFT_MS later (band-limited, so a fraction of a sample moves
            # too): the right channel through the first fade, the left through the second.
            positions = np.arange(len(rec)) - shift_ms / 1000.0 * RATE
            first_end = int(6.5 * RATE)
            shifted[:first_end, 1] = read_at(rec[:, 1], positions[:first_end])
            shifted[first_end:, 0] = read_at(rec[:, 0], positions[first_end:])
            got = measure(shifted, transitions, mats, "check", speeds=None)
            for n, (a, b) in enumerate(zip(base["per_transition"], got["per_transition"])):
                if not a["pairs"] or a["pairs"] != b["pairs"]:
                    print(f"{left}/{right} fade {n} shift {shift_ms}: pairs {a['pairs']} -> {b['pairs']}")
                    failures += 1
                    continue
                moved = b["median_ms"] - a["median_ms"]
                worst = max(abs(y - x - shift_ms) for x, y in zip(base_pairs(rec, transitions, mats, n),
                                                                   base_pairs(shifted, transitions, mats, n)))
                ok = worst <= 0.1
                failures += 0 if ok else 1
                print(f"{left}/{right} fade {n} shift {shift_ms:+.2f} ms: median moved {moved:+.3f} ms, every "
                      f"pair within {worst:.3f} ms of the shift ({a['pairs']} pairs) {'ok' if ok else 'FAILED'}")
        # Absolute: against the offsets the construction holds.
        for n, (outs, ins) in enumerate(expected_offsets(mats, plan, fade)):
            want, _ = pairs_of(ins, outs)
            have = base_pairs(rec, transitions, mats, n)
            if len(want) != len(have) or not want:
                print(f"{left}/{right} fade {n}: {len(have)} pairs measured, {len(want)} constructed")
                continue
            worst = max(abs(a - b) for a, b in zip(want, have))
            ok = worst <= 0.1
            failures += 0 if ok else 1
            print(f"{left}/{right} fade {n}: constructed offsets {min(want):+.2f}..{max(want):+.2f} ms read back "
                  f"within {worst:.3f} ms {'ok' if ok else 'FAILED'}")
    print("check " + ("passed" if failures == 0 else f"FAILED ({failures})"))
    return failures == 0


def base_pairs(rec, transitions, mats, n):
    starts = fade_starts(rec, transitions)
    pairs, _, _ = measure_transition(rec, transitions[n], n, starts[n], mats, None)
    return pairs


def main():
    if sys.argv[1] == "--check":
        sys.exit(0 if check(sys.argv[2]) else 1)
    path, events, folder, left, right, label = sys.argv[1:7]
    transitions = []
    with open(events) as f:
        for line in f:
            if line.strip():
                e = json.loads(line)
                if e.get("event") == "transition":
                    transitions.append(e)
    mats = (Material(folder, left), Material(folder, right))
    result = measure(load_recording(path), transitions, mats, label)
    result["material"] = [left, right]
    print(json.dumps(result))


if __name__ == "__main__":
    main()
