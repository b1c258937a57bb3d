#!/usr/bin/env python3
"""Writes a click track: 48 kHz stereo 16-bit WAV, clicks in one channel only, silence in the other.

usage: beat_offset_tracks.py OUT.wav left|right HOPS_PER_BEAT SECONDS

The beat period is a whole number of 512-sample hops and the first click sits on a hop boundary, so the beat
grid found by the analysis lies on the clicks and adds no error of its own.
"""
import math
import struct
import sys
import wave

RATE = 48000
HOP = 512


def main():
    out, side, hops, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    channel = 0 if side == "left" else 1
    frames = int(seconds * RATE)
    period = hops * HOP
    # A 2 ms burst at 2 kHz at full height from its first sample, decaying: a sharp onset.
    burst = [int(0.8 * 32767 * math.cos(2 * math.pi * 2000 * i / RATE) * (1 - i / 96)) for i in range(96)]
    data = bytearray(frames * 4)
    start = 8 * HOP
    while start + len(burst) < frames:
        for i, value in enumerate(burst):
            struct.pack_into("<h", data, (start + i) * 4 + 2 * channel, value)
        start += period
    with wave.open(out, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(data))


if __name__ == "__main__":
    main()
