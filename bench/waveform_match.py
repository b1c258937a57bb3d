"""Waveform matching for the beat offset bench: where a short window recurs in a longer signal (normalised
cross-correlation through the FFT, the peak refined to a fraction of a sample by a parabola), and a band-
limited resampler to read a file at a deck's speed."""
import numpy as np


def match(window, segment):
    """Offset (samples, fractional) in SEGMENT where WINDOW fits best, and the normalised correlation there."""
    n, m = len(window), len(segment)
    if m < n or n == 0:
        return None, 0.0
    size = 1 << int(np.ceil(np.log2(n + m)))
    c = np.fft.irfft(np.conj(np.fft.rfft(window, size)) * np.fft.rfft(segment, size), size)[:m - n + 1]
    energy = np.concatenate(([0.0], np.cumsum(segment * segment)))
    norm = np.sqrt(np.maximum(energy[n:] - energy[:-n], 1e-20) * max(np.dot(window, window), 1e-20))
    c = c / norm
    k = int(np.argmax(c))
    frac = 0.0
    if 0 < k < len(c) - 1:
        den = c[k - 1] - 2 * c[k] + c[k + 1]
        if den < 0:
            frac = 0.5 * (c[k - 1] - c[k + 1]) / den
    return k + frac, float(c[k])


HALF_TAPS = 16


def read_at(x, positions):
    """X read at fractional sample POSITIONS (windowed sinc, 32 taps; zero outside X)."""
    base = np.floor(positions).astype(np.int64)
    frac = positions - base
    out = np.zeros(len(positions))
    for k in range(-HALF_TAPS + 1, HALF_TAPS + 1):
        idx = base + k
        d = k - frac
        w = np.sinc(d) * (0.5 + 0.5 * np.cos(np.pi * d / HALF_TAPS))
        valid = (idx >= 0) & (idx < len(x))
        out[valid] += w[valid] * x[idx[valid]]
    return out
