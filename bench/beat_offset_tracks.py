#!/usr/bin/env python3
"""Writes a test track for the beat offset measurement: stereo 16-bit WAV, sound in one channel only.

usage: beat_offset_tracks.py OUT.wav left|right HOPS_PER_BEAT SECONDS [click|kick] [RATE] [TUNING]

click: a 2 ms burst at 2 kHz on every beat, at 48 kHz; the beat period is a whole number of 512-sample hops and
the first click sits on a hop boundary, so the analysis grid lies on the clicks and adds no error of its own.
kick: a synthesised kick drum (a sine falling from 150 to 45 Hz with a click on its attack) on every beat, at
RATE (44100 or 48000); HOPS_PER_BEAT may be fractional, so that the beat period is not a whole number of hops
and the analysis grid lies up to half a hop from the drum. TUNING (default 1.0) scales the kick's pitch, so the
two decks play different drums.
"""
import math
import struct
import sys
import wave

HOP = 512


def click(rate):
    return [0.8 * math.cos(2 * math.pi * 2000 * i / rate) * (1 - i / 96) for i in range(96)]


def kick(rate, tuning):
    length = int(0.18 * rate)
    out = []
    phase = 0.0
    for i in range(length):
        t = i / rate
        freq = tuning * (45 + 105 * math.exp(-t / 0.03))
        phase += 2 * math.pi * freq / rate
        body = math.sin(phase) * math.exp(-t / 0.06)
        attack = math.sin(2 * math.pi * 3000 * t) * math.exp(-t / 0.002) * 0.5
        out.append(0.8 * (body + attack) / 1.2)
    return out


def main():
    out, side, hops, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
    kind = sys.argv[5] if len(sys.argv) > 5 else "click"
    rate = int(sys.argv[6]) if len(sys.argv) > 6 else 48000
    tuning = float(sys.argv[7]) if len(sys.argv) > 7 else 1.0
    channel = 0 if side == "left" else 1
    frames = int(seconds * rate)
    period = hops * HOP
    burst = click(rate) if kind == "click" else kick(rate, tuning)
    samples = [int(v * 32767) for v in burst]
    data = bytearray(frames * 4)
    beat = 8 * HOP
    while round(beat) + len(samples) < frames:
        start = round(beat)
        for i, value in enumerate(samples):
            struct.pack_into("<h", data, (start + i) * 4 + 2 * channel, value)
        beat += period
    with wave.open(out, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(data))


if __name__ == "__main__":
    main()
