#!/usr/bin/python3
"""Makes the real-recording material of the beat offset bench from its manifest (real_material.json).

usage: real_material.py MANIFEST OUTDIR
       real_material.py --survey FILE...   (tempo and steadiness of candidate music, for choosing excerpts)

Cadences: recorded drum-kit samples (a Debian package's kit) placed with human timing (seeded jitter of a few
ms, accents on the kit's velocity layers, flams, rolls, tom fills, stop-time bars that leave gaps in the
grid, a crash ringing out after the last hit). Music: excerpts of real tracks cut with ffmpeg; the right
deck's copy may be played faster or slower by a known factor (plain resampling, as the decks play).

Every file is stereo with its sound in one channel only (left or right, as its deck in the bench), and has a
JSON file beside it: its rate, tempo, the known beats (file seconds: a cadence's hit on each beat it plays, a
music excerpt's constant-tempo lattice) and for cadences every hit. The material is made anew into OUTDIR; the
packages it reads are installed with apt-get when missing (as root), or named.
"""
import json
import os
import subprocess
import sys

import numpy as np

from waveform_match import match

KIT_RATE = 44100


def ensure_packages(packages):
    missing = [p for p in packages if subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True).stdout != "install ok installed"]
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit("real_material.py: install these Debian packages first: " + " ".join(missing))
    subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", *missing], check=True,
                   stdout=subprocess.DEVNULL, env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})


def decode(path, rate, start=None, seconds=None):
    """Mono float64 samples of PATH at RATE (soxr resampling), optionally an excerpt."""
    cmd = ["ffmpeg", "-v", "error", "-nostdin"]
    if start is not None:
        cmd += ["-ss", str(start)]
    if seconds is not None:
        cmd += ["-t", str(seconds)]
    cmd += ["-i", path, "-ac", "1", "-af", "aresample=resampler=soxr:precision=28", "-ar", str(rate),
            "-f", "f32le", "-"]
    out = subprocess.run(cmd, check=True, capture_output=True).stdout
    return np.frombuffer(out, dtype="<f4").astype(np.float64)


def change_speed(x, rate, factor):
    """X played FACTOR times faster, resampled back to RATE (what a deck at that speed does). The factor is
    rounded so that RATE * factor is a whole rate; returns the samples and the factor used."""
    source_rate = int(round(rate * factor))
    cmd = ["ffmpeg", "-v", "error", "-nostdin", "-f", "f32le", "-ar", str(source_rate), "-ac", "1", "-i", "-",
           "-af", "aresample=resampler=soxr:precision=28", "-ar", str(rate), "-f", "f32le", "-"]
    out = subprocess.run(cmd, check=True, input=x.astype("<f4").tobytes(), capture_output=True).stdout
    return np.frombuffer(out, dtype="<f4").astype(np.float64), source_rate / rate


def write_wav(path, x, rate, side):
    """16-bit stereo WAV with X in one channel."""
    peak = np.max(np.abs(x)) if len(x) else 1.0
    x = x * (0.89 / peak) if peak > 0.89 else x
    pcm = np.round(np.clip(x, -1, 1) * 32767).astype("<i2")
    stereo = np.zeros((len(pcm), 2), dtype="<i2")
    stereo[:, 0 if side == "left" else 1] = pcm
    import wave
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(stereo.tobytes())


# --- Cadences -------------------------------------------------------------------------------------------

class Kit:
    def __init__(self, folder, rate):
        self.folder, self.rate, self.cache = folder, rate, {}

    def sample(self, name):
        if name not in self.cache:
            self.cache[name] = decode(os.path.join(self.folder, name + ".wav"), self.rate)
        return self.cache[name]


LAYERS = ["Softest", "Soft", "Med", "Hard", "Hardest"]


def layer(velocity):
    return LAYERS[min(4, max(0, int(velocity * 5)))]


def cadence_hits(entry, rng):
    """The cadence as (grid time in beats, instrument, velocity, kind) before the human timing. kind is 'beat'
    for the stroke that carries a beat, 'grace' for a flam's grace note, 'other' for the rest."""
    bars = entry["bars"]
    hits = []

    def hit(t, inst, vel, kind="other"):
        hits.append((t, inst, vel, kind))

    for bar in range(bars):
        b0 = 4 * bar
        phrase_start, phrase_end = bar % 4 == 0, bar % 4 == 3
        stop_time = entry.get("stop_every") and bar % entry["stop_every"] == entry["stop_every"] - 1
        if phrase_start:
            hit(b0, "Crash", 0.9)
        if stop_time:
            # A stop-time bar: one accented hit, then three beats of silence (a gap in the grid).
            hit(b0, "Kick", 0.95, "beat")
            hit(b0, "SnareRimshot", 0.95)
            continue
        for beat in range(4):
            t = b0 + beat
            accent = beat in (0, 2) if entry["style"] == "rock" else beat == 0
            if entry["style"] == "rock":
                # Bass on 1 and 3, snare on 2 and 4, closed hat on every eighth.
                if beat in (0, 2):
                    hit(t, "Kick", 0.85 if accent else 0.6, "beat")
                else:
                    hit(t, "Snare", 0.8, "beat")
                hit(t, "HatClosed", 0.5)
                hit(t + 0.5, "HatClosed", 0.3)
                if rng.random() < 0.3:
                    hit(t + 0.75, "Kick", 0.4)
            else:
                # Marching cadence: bass on every beat, snare sixteenths with accents, flams on accents.
                hit(t, "Kick", 0.9 if accent else 0.65, "beat")
                for s in range(4):
                    v = 0.85 if s == 0 else (0.35 if s % 2 else 0.5)
                    if s == 0 and rng.random() < 0.4:
                        hit(t - 0.06 * entry["bpm"] / 120, "Snare", 0.2, "grace")  # flam: grace note just before
                    hit(t + s / 4, "Snare", v)
        if phrase_end and not stop_time:
            # Fill over the last two beats: a roll (32nds, crescendo) or toms.
            hits[:] = [h for h in hits if not (b0 + 2 <= h[0] < b0 + 4 and h[1] in ("Snare", "HatClosed"))]
            if rng.random() < 0.5:
                for k in range(16):
                    hit(b0 + 2 + k / 8, "Snare", 0.3 + 0.6 * k / 15)
            else:
                for k, inst in enumerate(["Tom1", "Tom1", "Tom2", "Tom2", "TomFloor", "TomFloor", "TomFloor",
                                          "Kick"]):
                    hit(b0 + 2 + k / 4, inst, 0.8)
    end = 4 * bars
    hit(end, "Kick", 1.0, "beat")
    hit(end, "Crash", 1.0)
    hit(end, "Snare", 0.95)
    return hits


def make_cadence(entry, kit_folder, out_dir):
    rate, bpm = entry["rate"], entry["bpm"]
    rng = np.random.default_rng(entry["seed"])
    kit = Kit(kit_folder, rate)
    period = 60.0 / bpm
    lead = entry.get("lead", 1.0)
    events = []
    for t, inst, vel, kind in cadence_hits(entry, rng):
        jitter = float(np.clip(rng.normal(0, entry["jitter_ms"] / 1000.0), -2.5 * entry["jitter_ms"] / 1000,
                               2.5 * entry["jitter_ms"] / 1000))
        sample_index = int(round((lead + t * period + jitter) * rate))
        velocity = float(np.clip(vel + rng.normal(0, 0.05), 0.05, 1.0))
        events.append((sample_index, inst, velocity, kind, t))
    length = max(i for i, *_ in events) + int(entry.get("ring_out", 3.0) * rate)
    x = np.zeros(length)
    for index, inst, velocity, _, _ in events:
        s = kit.sample(f"{inst}-{layer(velocity)}" if inst != "HandClap" else inst)
        n = min(len(s), length - index)
        x[index:index + n] += s[:n] * (0.4 + 0.6 * velocity)
    # A stroke on a beat: the first one there that is not a grace note.
    beats = {}
    for index, inst, _, kind, t in sorted(events):
        if kind == "beat" and round(t) not in beats:
            beats[round(t)] = index / rate
    name = entry["name"]
    path = os.path.join(out_dir, name + ".wav")
    write_wav(path, x, rate, entry["side"])
    info = {"file": name + ".wav", "kind": "cadence", "rate": rate, "bpm": bpm, "period": period,
            "beats": [beats[k] for k in sorted(beats)],
            "hits": [[round(i / rate, 6), inst, round(v, 3)] for i, inst, v, _, _ in sorted(events)],
            "last_hit": max(events)[0] / rate, "side": entry["side"]}
    with open(os.path.join(out_dir, name + ".json"), "w") as f:
        json.dump(info, f)
    return info


# --- Music ----------------------------------------------------------------------------------------------

def onset_envelope(x, rate, hop=512):
    n = len(x) // hop
    frames = x[:n * hop].reshape(n, hop)
    energy = np.log1p(1000 * np.sum(frames * frames, axis=1))
    flux = np.maximum(0, np.diff(energy, prepend=energy[0]))
    return flux - np.mean(flux), hop / rate


def rough_period(x, rate, low=90, high=180):
    env, dt = onset_envelope(x, rate)
    ac = np.correlate(env, env, "full")[len(env) - 1:]
    lags = np.arange(len(ac)) * dt
    ok = (lags >= 60.0 / high) & (lags <= 60.0 / low)
    k = np.argmax(np.where(ok, ac, -np.inf))
    return lags[k]


def drum_envelope(x, rate):
    """The rise of a high-passed envelope in 1 ms frames: the drums' attacks, little of the melody."""
    frame = rate // 1000
    y = np.diff(x)
    n = len(y) // frame
    env = np.sqrt(np.mean(y[:n * frame].reshape(n, frame) ** 2, axis=1))
    return np.maximum(0, np.diff(np.log(env + 1e-4), prepend=0))


def exact_period(x, rate, rough):
    """The period of a constant-tempo excerpt to well under a microsecond: where 4 s of the drums' envelope
    early in the excerpt recur 1, 2, 3... bars later (each lag searched around the line through the ones
    before it), a line through (bars, lag) with the points more than 1 ms off it dropped. Returns the period
    (s), the largest residual of the points kept (ms), the smallest correlation and the points dropped."""
    env = drum_envelope(x, rate)
    window, a = 4000, 500
    points = []
    for bars in range(1, 1000):
        if len(points) >= 2:
            slope, intercept = np.polyfit([p[0] for p in points], [p[1] for p in points], 1)
            guess, search = slope * bars + intercept, 8
        else:
            guess, search = bars * 4 * rough * 1000, 40
        g = int(round(guess))
        if a + g + search + window > len(env):
            break
        offset, corr = match(env[a:a + window], env[a + g - search:a + g + search + window])
        points.append((bars, g - search + offset, corr))
    ns = np.array([p[0] for p in points], dtype=float)
    lags = np.array([p[1] for p in points])
    keep = np.ones(len(ns), dtype=bool)
    for _ in range(3):
        slope, intercept = np.polyfit(ns[keep], lags[keep], 1)
        residual = lags - (slope * ns + intercept)
        keep = np.abs(residual) <= 1.0
    return (slope / 4 / 1000, float(np.max(np.abs(residual[keep]))),
            float(min(p[2] for p in points)), int(np.sum(~keep)))


def beat_phase(x, rate, period):
    """The lattice's phase: where the onset envelope folded on the period is strongest (seconds)."""
    env, dt = onset_envelope(x, rate, 128)
    t = np.arange(len(env)) * dt
    bins = 200
    folded = np.bincount(((t % period) / period * bins).astype(int) % bins, weights=np.maximum(env, 0),
                         minlength=bins)
    return (np.argmax(folded) + 0.5) / bins * period


def make_music(entry, out_dir, analysis_rate=48000):
    """One excerpt as a left file at 1.0, a right copy at 1.0 and a right copy at SPEED, each at its own rate."""
    source = entry["path"]
    x = decode(source, analysis_rate, entry["start"], entry["seconds"])
    rough = 60.0 / entry["bpm"] if entry.get("bpm") else rough_period(x, analysis_rate)
    period, residual_ms, corr, dropped = exact_period(x, analysis_rate, rough)
    fitted = period
    if entry.get("exact_bpm"):
        # A tempo known exactly (a tracker module's whole tempo, a track made at a round tempo): the fit must
        # agree with it, and the lattice uses it.
        if abs(60.0 / period / entry["exact_bpm"] - 1) > 2e-4:
            sys.exit(f'{entry["name"]}: fitted {60 / period:.4f} BPM, not {entry["exact_bpm"]}')
        period = 60.0 / entry["exact_bpm"]
    phase = beat_phase(x, analysis_rate, period)
    infos = []
    for suffix, side, rate, speed in (("left", "left", entry["left_rate"], 1.0),
                                      ("right1", "right", entry["right_rate"], 1.0),
                                      ("right", "right", entry["right_rate"], entry["speed"])):
        y = decode(source, rate, entry["start"], entry["seconds"])
        used = 1.0
        if speed != 1.0:
            y, used = change_speed(y, rate, speed)
        name = f'{entry["name"]}_{suffix}'
        write_wav(os.path.join(out_dir, name + ".wav"), y, rate, side)
        duration = len(y) / rate
        # The lattice in this file's seconds: beats of the excerpt at 1.0, faster by the speed.
        beats = [(phase + k * period) / used for k in range(int((duration * used - phase) / period) + 1)]
        info = {"file": name + ".wav", "kind": "music", "rate": rate, "bpm": 60.0 / period * used,
                "period": period / used, "speed": used, "beats": beats, "source": source,
                "excerpt": [entry["start"], entry["seconds"]], "period_residual_ms": residual_ms,
                "period_min_corr": corr, "period_points_dropped": dropped,
                "fitted_bpm": 60.0 / fitted,
                "side": side}
        with open(os.path.join(out_dir, name + ".json"), "w") as f:
            json.dump(info, f)
        infos.append(info)
    return infos


def survey(paths):
    for p in paths:
        x = decode(p, 48000, 5, 40)
        rough = rough_period(x, 48000)
        try:
            period, residual, corr, dropped = exact_period(x, 48000, rough)
            print(f"{p}: {60 / period:.4f} BPM, residual {residual:.3f} ms, {dropped} dropped, min corr "
                  f"{corr:.2f}")
        except Exception as e:  # a candidate too short or without a clear beat
            print(f"{p}: rough {60 / rough:.1f} BPM ({e})")


def main():
    if sys.argv[1] == "--survey":
        survey(sys.argv[2:])
        return
    manifest_path, out_dir = sys.argv[1], sys.argv[2]
    with open(manifest_path) as f:
        manifest = json.load(f)
    ensure_packages(manifest["packages"])
    os.makedirs(out_dir, exist_ok=True)
    kit = manifest["kit"]["folder"]
    summary = []
    for entry in manifest["cadences"]:
        info = make_cadence(entry, kit, out_dir)
        summary.append(f'{info["file"]}: cadence {info["bpm"]} BPM at {info["rate"]} Hz, {len(info["beats"])} '
                       f'beats, {len(info["hits"])} hits, last hit {info["last_hit"]:.3f} s')
    for entry in manifest["music"]:
        for info in make_music(entry, out_dir):
            summary.append(f'{info["file"]}: music {info["bpm"]:.3f} BPM at {info["rate"]} Hz (speed '
                           f'{info["speed"]:.5f}), period residual {info["period_residual_ms"]:.3f} ms, '
                           f'correlation {info["period_min_corr"]:.2f}')
    print("\n".join(summary))


if __name__ == "__main__":
    main()
