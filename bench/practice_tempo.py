#!/usr/bin/env python3
"""Practice tempo through libmpv, as the decks play it (audio-pitch-correction=yes, af=rubberband, short window).

Renders a click every 0.5 s (120 BPM) through libmpv's pcm output at 100 % (no filter, the decks' setting at
1.0) and at 70 % (rubberband), in this process, and prints per run: the heard beat period against the expected
one, the pitch of a 1 kHz tone (kept or not), and the CPU time per second of heard audio. The ratios compare
runs made side by side in the same process. Needs ffmpeg and libmpv.

Usage: bench/practice_tempo.py [seconds of source, default 60]
Environment: PRACTICE_FILTER (an af string in place of the decks' filter; with "{tempo}" in it the tempo is set in
the filter and mpv plays at speed 1.0 without pitch correction, as a lavfi filter needs, e.g.
"lavfi=[atempo={tempo}]"), PRACTICE_SPEEDS (comma-separated, default "0.7").
"""
import array
import ctypes
import os
import resource
import statistics
import subprocess
import sys
import tempfile

mpv = ctypes.CDLL("libmpv.so.2")
mpv.mpv_create.restype = ctypes.c_void_p
mpv.mpv_set_option_string.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
mpv.mpv_initialize.argtypes = [ctypes.c_void_p]
mpv.mpv_command.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p)]
mpv.mpv_wait_event.argtypes = [ctypes.c_void_p, ctypes.c_double]
mpv.mpv_wait_event.restype = ctypes.POINTER(ctypes.c_int)  # event_id is the first field
mpv.mpv_terminate_destroy.argtypes = [ctypes.c_void_p]
END_FILE, SHUTDOWN = 7, 1
# The time-stretch filter the decks use; another can be tried by name (PRACTICE_FILTER=scaletempo2).
FILTER = os.environ.get("PRACTICE_FILTER", "rubberband=window=short:pitch=speed:channels=together")
SPEEDS = [float(s) for s in os.environ.get("PRACTICE_SPEEDS", "0.7").split(",")]


def render(source, out, speed, kept):
    h = mpv.mpv_create()
    options = {"ao": "pcm", "ao-pcm-file": out, "vid": "no", "config": "no", "speed": str(speed),
               "audio-pitch-correction": "yes" if kept else "no", "af": FILTER if kept else ""}
    if kept and "{tempo}" in FILTER:
        options.update({"speed": "1.0", "audio-pitch-correction": "no", "af": FILTER.replace("{tempo}", str(speed))})
    for k, v in options.items():
        mpv.mpv_set_option_string(h, k.encode(), v.encode())
    mpv.mpv_initialize(h)
    args = (ctypes.c_char_p * 3)(b"loadfile", source.encode(), None)
    before = resource.getrusage(resource.RUSAGE_SELF)
    mpv.mpv_command(h, args)
    while mpv.mpv_wait_event(h, 30).contents.value not in (END_FILE, SHUTDOWN):
        pass
    after = resource.getrusage(resource.RUSAGE_SELF)
    mpv.mpv_terminate_destroy(h)
    return (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)


def samples(path, rate=48000):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-ac", "1", "-ar", str(rate), "-f", "s16le", "-"],
                         check=True, capture_output=True).stdout
    return array.array("h", raw), rate


def onsets(a, rate, threshold=8000, gap=0.2):
    found, last = [], -1e9
    for i, v in enumerate(a):
        if abs(v) >= threshold and (i - last) / rate > gap:
            found.append(i / rate)
            last = i
        elif abs(v) >= threshold:
            last = i
    return found


def pitch(a, rate):
    b = a[len(a) // 4:]
    crossings = sum(1 for i in range(1, len(b)) if b[i - 1] < 0 <= b[i])
    return crossings / (len(b) / rate)


def ripple(a, rate, block=0.025):
    """A steady tone's loudness swing, 25 ms blocks (two periods of 80 Hz), as (max - min) / mean of their RMS:
    a stretcher whose segments meet out of phase makes a held tone throb."""
    n = int(block * rate)
    b = a[len(a) // 4:len(a) - len(a) // 8]
    levels = [(sum(v * v for v in b[i:i + n]) / n) ** 0.5 for i in range(0, len(b) - n, n)]
    return (max(levels) - min(levels)) / (sum(levels) / len(levels))


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    folder = tempfile.mkdtemp(prefix="practice_tempo_")
    clicks = os.path.join(folder, "clicks.wav")
    tone = os.path.join(folder, "tone.wav")
    # A 5 ms 2 kHz burst every 0.5 s over silence; a steady 1 kHz tone for the pitch.
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"aevalsrc='if(lt(mod(t,0.5),0.005),0.9*sin(2*PI*2000*t),0)':s=48000:d={seconds}", clicks],
                   check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"sine=frequency=1000:duration=10",
                    "-ar", "48000", tone], check=True)
    low = os.path.join(folder, "low.wav")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"sine=frequency=80:duration=10",
                    "-ar", "48000", low], check=True)
    rows = []
    for speed, kept in [(1.0, False)] + [(s, True) for s in SPEEDS] + [(1.0, True)]:
        out = os.path.join(folder, f"out_{speed}_{kept}.wav")
        cpu = render(clicks, out, speed, kept)
        a, rate = samples(out)
        heard = len(a) / rate
        times = onsets(a, rate)
        periods = [b - x for x, b in zip(times, times[1:])]
        expected = 0.5 / speed
        period = statistics.median(periods)
        # The steady grid the clicks sit on (least squares through their times) and each click's distance from it:
        # what a drummer hears as wobble.
        n = len(times)
        mx, my = (n - 1) / 2, sum(times) / n
        slope = sum((i - mx) * (t - my) for i, t in enumerate(times)) / sum((i - mx) ** 2 for i in range(n))
        off = sorted(abs(t - (my + slope * (i - mx))) for i, t in enumerate(times))
        wobble = (off[n // 2], off[min(n - 1, int(0.95 * n))], off[-1])
        tone_out = os.path.join(folder, f"tone_{speed}_{kept}.wav")
        render(tone, tone_out, speed, kept)
        t, trate = samples(tone_out)
        low_out = os.path.join(folder, f"low_{speed}_{kept}.wav")
        render(low, low_out, speed, kept)
        lo, lrate = samples(low_out)
        rows.append((speed, kept, period, expected, max(abs(p - expected) for p in periods), cpu / heard,
                     pitch(t, trate), slope, wobble, (ripple(t, trate), pitch(lo, lrate), ripple(lo, lrate))))
    anchor = rows[0][5]
    print(f"filter: {FILTER}")
    print("speed  filter  median period  expected   error %  fitted error %  largest |dev| ms  "
          "off the fitted grid ms (median/p95/max)  CPU s per heard s  ratio  tone Hz  ripple  80 Hz heard at  ripple")
    for speed, kept, period, expected, worst, cpu, hz, slope, wobble, (hz_ripple, low_hz, low_ripple) in rows:
        print(f"{speed:5.2f}  {'kept' if kept else 'none':6s}  {period * 1000:10.3f} ms  {expected * 1000:7.3f} ms"
              f"  {100 * (period - expected) / expected:+7.3f}  {100 * (slope - expected) / expected:+11.4f}"
              f"  {worst * 1000:12.3f}      {wobble[0] * 1000:6.3f} / {wobble[1] * 1000:6.3f} / {wobble[2] * 1000:6.3f}"
              f"              {cpu:10.4f}  {cpu / anchor:6.2f}  {hz:7.1f}  {hz_ripple:6.3f}  {low_hz:7.1f}"
              f"  {low_ripple:6.3f}")


if __name__ == "__main__":
    main()
