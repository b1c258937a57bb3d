#!/usr/bin/python3
"""Beat offset of transitions between real recordings, measured without onset detection.

usage: beat_offset_real_measure.py RECORDING.raw EVENTS.jsonl MATERIAL_DIR LEFT RIGHT LABEL
       beat_offset_real_measure.py --check MATERIAL_DIR [RECORDING.raw EVENTS.jsonl LEFT RIGHT]...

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

--check: the measure on synthetic recordings made from the material with known positions, speeds and fades
(the offsets they hold must read back within 0.1 ms), then these and the real recordings given with the right
channel shifted by known amounts (every pair must move by the shift within 0.1 ms). Exits non-zero when not.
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


# A deck's speed is not always the one the events name: a deck that came in tempo-matched ramps back to 1.0
# over 2 s after its fade, and the next transition can begin during that ramp. The anchor is searched at
# every speed within the engine's bounds.
ANCHOR_SPEEDS = np.round(np.arange(0.93, 1.0701, 0.005), 4)
SILENT = "the deck is silent at every anchor tried"


def anchor_at(window, mat, speed, p_anchor):
    """(file position of WINDOW's start, correlation) searched around P_ANCHOR with the file read at SPEED."""
    lo = p_anchor - ANCHOR_SEARCH
    segment = mat.read(lo, speed, ANCHOR + int(2 * ANCHOR_SEARCH * RATE / speed))
    offset, corr = match(window, segment)
    return (None, 0.0) if offset is None else (lo + offset * speed / RATE, corr)


def track(x, mat, speed, t_anchor, p_anchor, t_from, t_to):
    """A deck's position through [t_from, t_to] of recording channel X: (time, file position, gain) points,
    and why there are none. The anchor (a window at T_ANCHOR where the deck is loud, predicted at P_ANCHOR) is
    searched widely, at SPEED first and then at every speed the deck can have; the rest window by window
    around the line through the points found."""
    a = int(t_anchor * RATE)
    window = x[a:a + ANCHOR]
    if len(window) < ANCHOR:
        return [], "the recording ends before the anchor"
    if np.sqrt(np.mean(window ** 2)) < 1e-3:
        return [], SILENT
    anchor_pos, corr = anchor_at(window, mat, speed, p_anchor)
    if anchor_pos is None or corr < MIN_CORR:
        tried = [(anchor_at(window, mat, s, p_anchor), s) for s in ANCHOR_SPEEDS]
        (best_pos, best_corr), best_speed = max(tried, key=lambda q: q[0][1])
        if best_pos is None or best_corr < MIN_CORR:
            return [], f"no match at the anchor at any speed (best {best_corr:.2f} at {best_speed})"
        anchor_pos, speed = best_pos, float(best_speed)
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
    return points, None


def map_beats(points, beats, x, mat):
    """Recording time and gain of each known beat the points cover. A line through the points within 0.2 s
    predicts where the beat is heard; then a window centred there is matched against the file around the beat
    (twice, the second centred on the first answer), so each beat is read from its own sound and not from
    tracking windows placed from the fade's start."""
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
        heard = (b - intercept) / slope
        gain = float(np.median(g[near]))
        for _ in range(2):
            centred = centred_match(x, mat, slope, heard, b)
            if centred is None:
                break
            heard, gain = centred
        out.append((heard, gain, float(b)))
    return out


def centred_match(x, mat, speed, heard, b):
    """The recording time of file position B heard near HEARD at SPEED, from a window centred on it; with the
    deck's gain there. None where the window does not match."""
    start = int(round(heard * RATE)) - WINDOW // 2
    if start < 0 or start + WINDOW > len(x):
        return None
    w = x[start:start + WINDOW]
    at_start = b - (heard - start / RATE) * speed  # the file position predicted at the window's start
    ref = mat.read(at_start - FINE_SEARCH * speed / RATE, speed, WINDOW + 2 * FINE_SEARCH)
    if np.dot(ref, ref) <= 1e-6 * len(ref) or np.dot(w, w) <= 1e-9 * WINDOW:
        return None
    off, c = match(w, ref)
    if off is None or c < MIN_CORR:
        return None
    found = at_start + (off - FINE_SEARCH) * speed / RATE
    seg = ref[int(round(off)):int(round(off)) + WINDOW]
    gain = float(np.dot(w, seg) / max(np.dot(seg, seg), 1e-12))
    return start / RATE + (b - found) / speed, gain


def pairs_of(incoming, outgoing, period):
    """Offsets (ms) of the incoming beats heard against the nearest outgoing beat, when that one is heard too
    and lies within 0.6 of the outgoing period; with the incoming beat's file position. Also how many incoming
    beats were heard with no outgoing beat heard near them."""
    result = []
    alone = 0
    for t_in, g_in, b_in in incoming:
        if g_in < HEARD:
            continue
        near = min(outgoing, key=lambda o: abs(o[0] - t_in)) if outgoing else None
        if near is None or near[1] < HEARD or abs(near[0] - t_in) > 0.6 * period:
            alone += 1
            continue
        result.append(((t_in - near[0]) * 1000.0, b_in))
    return result, alone


def speed_near(points, t, span=0.4):
    """The deck's speed as the points within SPAN of T show it (None without enough of them)."""
    near = [(q[0], q[1]) for q in points if abs(q[0] - t) <= span]
    if len(near) < 6:
        return None
    return round(float(np.polyfit([q[0] for q in near], [q[1] for q in near], 1)[0]), 4)


def fade_pairs(rec, tr, t0, mats):
    """Pairs of the fade of transition TR starting at recording time T0: ((offset ms, incoming beat) list, the
    incoming beats heard alone, tracking details). Even indices of the playlist are MATS[0] (left)."""
    out_side = tr["from"] % 2
    out_mat, in_mat = mats[out_side], mats[1 - out_side]
    out_x, in_x = rec[:, out_side], rec[:, 1 - out_side]
    # Plain starts (the floor) have no fade: the incoming deck is heard four beats at full volume.
    fade, ratio = tr["fade"] or 4 * out_mat.period, tr["ratio"]
    # Outgoing (at 1.0): loud before the fade; incoming (at the ratio): loud at its end.
    # Outgoing (at 1.0 or in a ramp): anchored where it is loud just before the fade; incoming (at the ratio):
    # near the fade's end. A cadence's stop bar can leave either silent there: then earlier anchors.
    out_points, out_lost = [], None
    for back in (0.3, 0.9, 1.5):
        out_points, out_lost = track(out_x, out_mat, 1.0, t0 - back, tr["outgoingAtStart"] - back, t0 - 0.5,
                                     t0 + fade + 0.3)
        if out_points or out_lost != SILENT:
            break
    in_points, in_lost = [], None
    for back in (0.6, 1.2, 1.8):
        in_anchor = t0 + max(0.0, fade - back)
        in_points, in_lost = track(in_x, in_mat, ratio, in_anchor,
                                   tr["incomingAtStart"] + (in_anchor - t0) * ratio, t0 - 0.1, t0 + fade + 0.3)
        if in_points or in_lost != SILENT or in_anchor <= t0:
            break
    outgoing = [o for o in map_beats(out_points, out_mat.beats, out_x, out_mat)
                if t0 - 0.05 <= o[0] <= t0 + fade + 0.05]
    incoming = [i for i in map_beats(in_points, in_mat.beats, in_x, in_mat)
                if t0 - 0.05 <= i[0] <= t0 + fade + 0.05]
    pairs, alone = pairs_of(incoming, outgoing, out_mat.period)
    detail = {"out_points": len(out_points), "in_points": len(in_points),
              "out_beats_heard": sum(1 for o in outgoing if o[1] >= HEARD),
              "out_speed_at_start": speed_near(out_points, t0), "in_speed_at_start": speed_near(in_points, t0)}
    if out_lost:
        detail["out_lost"] = out_lost
    if in_lost:
        detail["in_lost"] = in_lost
    return pairs, alone, detail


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


def measure(rec, transitions, mats, label):
    every, rows = [], []
    starts = fade_starts(rec, transitions)
    for tr, t0 in zip(transitions, starts):
        found, alone, detail = fade_pairs(rec, tr, t0, mats)
        pairs = [o for o, _ in found]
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
        outs = [(t0 + (b - out_pos), 1.0 - (b - out_pos) / fade, b) for b in out_mat.beats]
        ins = [(t0 + (b - in_pos) / speed, ((b - in_pos) / speed) / fade, b) for b in in_mat.beats]
        outs = [(t, g, b) for t, g, b in outs if t0 - 0.05 <= t <= t0 + fade + 0.05]
        ins = [(t, g, b) for t, g, b in ins if t0 - 0.05 <= t <= t0 + fade + 0.05]
        result.append((outs, ins))
    return result


def check_shifts(rec, transitions, mats, name):
    """The right channel moved later by known amounts (band-limited, so fractions of a sample move too): each
    pair of a fade whose incoming deck is on the right must move by the shift, of one whose outgoing deck is,
    by minus it. Returns the number of failures and the pairs of the recording as it is."""
    failures = 0
    base = [dict(base_pairs(rec, transitions, mats, n)) for n in range(len(transitions))]
    for shift_ms in SHIFTS_MS:
        shifted = rec.copy()
        shifted[:, 1] = read_at(rec[:, 1], np.arange(len(rec)) - shift_ms / 1000.0 * RATE)
        worst, count = 0.0, 0
        for n, tr in enumerate(transitions):
            moved = dict(base_pairs(shifted, transitions, mats, n))
            want = shift_ms if tr["from"] % 2 == 0 else -shift_ms
            common = [k for k in base[n] if k in moved]
            if base[n] and not common:
                print(f"{name} fade {n} shift {shift_ms:+.2f} ms: its pairs were lost")
                failures += 1
            for k in common:
                worst = max(worst, abs(moved[k] - base[n][k] - want))
                count += 1
        ok = count > 0 and worst <= 0.1
        failures += 0 if ok else 1
        print(f"{name}: right channel {shift_ms:+.2f} ms later: {count} pairs moved by it within {worst:.3f} ms "
              f"{'ok' if ok else 'FAILED'}")
    return failures, base


SHIFTS_MS = (0.37, 1.0, -2.5, 10.0)


def steady_beat(mat, start):
    """A beat from index START on with five more after it at the period (no stop-time bar in the way)."""
    for i in range(start, len(mat.beats) - 6):
        if abs(mat.beats[i + 5] - mat.beats[i] - 5 * mat.period) < 0.03:
            return float(mat.beats[i])
    raise ValueError("no steady stretch")


def check(folder, recordings):
    """Synthetic recordings of the material (known positions, speeds, fades): absolute offsets and shifts;
    then each real RECORDINGS entry (raw, events, left, right): shifts."""
    failures = 0
    for left, right in (("cad120_left", "cad124_right"), ("cad180_left", "cad176_right"),
                        ("foxrun_left", "foxrun_right")):
        mats = (Material(folder, left), Material(folder, right))
        speed = mats[0].bpm / mats[1].bpm
        fade = 4 * mats[0].period
        plan = [(3.0, 0, steady_beat(mats[0], 20), steady_beat(mats[1], 8) - 0.0042, speed),
                (9.0, 1, steady_beat(mats[1], 30), steady_beat(mats[0], 12) + 0.0031, 1 / speed)]
        rec, transitions = synthetic(mats, plan, fade, 14.0)
        failed, base = check_shifts(rec, transitions, mats, f"synthetic {left}/{right}")
        failures += failed
        for n, (outs, ins) in enumerate(expected_offsets(mats, plan, fade)):
            want = dict((b, o) for o, b in pairs_of(ins, outs, mats[plan[n][1]].period)[0])
            common = [k for k in want if k in base[n]]
            worst = max((abs(want[k] - base[n][k]) for k in common), default=float("inf"))
            ok = len(common) >= 2 and worst <= 0.1
            failures += 0 if ok else 1
            print(f"synthetic {left}/{right} fade {n}: constructed offsets {min(want.values()):+.2f}.."
                  f"{max(want.values()):+.2f} ms read back within {worst:.3f} ms ({len(common)} pairs) "
                  f"{'ok' if ok else 'FAILED'}")
    for raw, events, left, right in recordings:
        mats = (Material(folder, left), Material(folder, right))
        failed, _ = check_shifts(load_recording(raw), read_transitions(events), mats, os.path.basename(raw))
        failures += failed
    print("check " + ("passed" if failures == 0 else f"FAILED ({failures})"))
    return failures == 0


def read_transitions(events):
    with open(events) as f:
        return [e for e in (json.loads(line) for line in f if line.strip()) if e.get("event") == "transition"]


def base_pairs(rec, transitions, mats, n):
    """(incoming beat, offset ms) of fade N."""
    found, _, _ = fade_pairs(rec, transitions[n], fade_starts(rec, transitions)[n], mats)
    return [(b, o) for o, b in found]


def main():
    if sys.argv[1] == "--check":
        rest = sys.argv[3:]
        sys.exit(0 if check(sys.argv[2], [rest[i:i + 4] for i in range(0, len(rest) - 3, 4)]) else 1)
    path, events, folder, left, right, label = sys.argv[1:7]
    mats = (Material(folder, left), Material(folder, right))
    result = measure(load_recording(path), read_transitions(events), mats, label)
    result["material"] = [left, right]
    print(json.dumps(result))


if __name__ == "__main__":
    main()
