#!/usr/bin/python3
"""THD+N of a recorded tone at the sound output, for the user page's sound test.

    thdn.py OUTPUT RATE PLAYED PLAYED_RATE AT [FROM:TO ...]

OUTPUT holds what the sound server's output got, PLAYED what the page played during part of
that time; both mono little-endian 32-bit floats, at RATE and PLAYED_RATE Hz. AT is where, by
the clocks, PLAYED begins in OUTPUT (seconds). Each FROM:TO is a span of PLAYED's samples where
the player said its sound broke off (it ran dry, or skipped ahead where FROM = TO).

Prints one JSON object about the stretch of OUTPUT that PLAYED became, found where PLAYED,
brought to RATE, matches OUTPUT best within a quarter of a second of AT (a steady tone matches
itself a period later too): how well it matches (the normalised correlation, 1 for the
same sound), the tone's frequency (Hz, from the peak of the stretch's spectrum, refined), THD+N
in dB (everything but the tone against the tone) over the 100 ms windows that no break touches,
the worst such window's, the seconds measured, and THD+N of PLAYED itself by the same measure;
and the peak sample and how many samples lie above full scale (1.0), both over the whole of
OUTPUT. The tone is fitted in each window with its own amplitude and phase at the one frequency,
so a slow level change of the receiver's gain control is not counted as distortion, while a
click or a buzz is.
"""
import json
import sys
from fractions import Fraction

import numpy as np
from scipy import signal


def tone_hz(x, rate):
    w = np.blackman(len(x))
    mag = np.abs(np.fft.rfft((x - x.mean()) * w))
    k = int(np.argmax(mag[1:-1])) + 1
    # The peak between bins, from the parabola through the log magnitudes around it.
    a, b, c = np.log(mag[k - 1:k + 2] + 1e-30)
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / len(x)


def windows(x, rate, breaks):
    """The starts of the 100 ms windows that no break touches, and their length."""
    n = int(rate / 10)
    starts = [i for i in range(0, len(x) - n + 1, n)
              if not any(lo <= i + n and hi >= i - 1 for lo, hi in breaks)]
    return starts, n


def fit(x, rate, hz, starts, n):
    """The rest's and the tone's energy in each window."""
    noise, tone = [], []
    for i in starts:
        t = np.arange(i, i + n) / rate
        basis = np.column_stack([np.sin(2 * np.pi * hz * t), np.cos(2 * np.pi * hz * t), np.ones(n)])
        seg = x[i:i + n]
        coef, *_ = np.linalg.lstsq(basis, seg, rcond=None)
        fitted = basis[:, :2] @ coef[:2]
        rest = seg - basis @ coef
        noise.append(float(rest @ rest))
        tone.append(float(fitted @ fitted))
    return np.array(noise), np.array(tone)


def db(noise, tone):
    return float(10 * np.log10((np.sum(noise) + 1e-30) / (np.sum(tone) + 1e-30)))


def refine(x, rate, hz, starts, n):
    """The frequency near hz that leaves the least outside the tone, as a notch tuned to it
    would find it: a skip's jump of phase moves the whole recording's spectral peak a little,
    which each window's fit would count as distortion."""
    lo, hi = hz - 0.5, hz + 0.5
    g = (np.sqrt(5) - 1) / 2
    a, b = hi - g * (hi - lo), lo + g * (hi - lo)
    fa, fb = fit(x, rate, a, starts, n)[0].sum(), fit(x, rate, b, starts, n)[0].sum()
    for _ in range(30):
        if fa < fb:
            hi, b, fb = b, a, fa
            a = hi - g * (hi - lo)
            fa = fit(x, rate, a, starts, n)[0].sum()
        else:
            lo, a, fa = a, b, fb
            b = lo + g * (hi - lo)
            fb = fit(x, rate, b, starts, n)[0].sum()
    return (lo + hi) / 2


def measure(x, rate, breaks):
    """The tone's frequency, THD+N, the worst window's and the seconds measured."""
    starts, n = windows(x, rate, breaks)
    hz = refine(x, rate, tone_hz(x, rate), starts, n) if starts else 0.0
    noise, tone = fit(x, rate, hz, starts, n)
    ratio = (noise + 1e-30) / (tone + 1e-30)
    worst = float(10 * np.log10(ratio.max())) if len(ratio) else 0.0
    return hz, db(noise, tone), worst, len(starts) * n / rate


def locate(out, played, near, spread):
    """Where in out, within spread of near, played lies (both at one rate), and how well it
    matches there: the normalised correlation, which a louder stretch does not raise."""
    if len(played) == 0 or len(played) > len(out):
        return 0, 0.0
    c = signal.correlate(out, played, mode="valid", method="fft")
    energy = np.concatenate(([0.0], np.cumsum(out * out)))
    seen = np.sqrt(np.maximum(energy[len(played):] - energy[:-len(played)], 0.0))
    r = c / (np.linalg.norm(played) * seen + 1e-30)
    lo = min(max(0, near - spread), len(r) - 1)
    hi = max(lo + 1, min(len(r), near + spread + 1))
    at = lo + int(np.argmax(r[lo:hi]))
    return at, float(r[at])


def main():
    out = np.fromfile(sys.argv[1], dtype="<f4").astype(np.float64)
    rate = float(sys.argv[2])
    played = np.fromfile(sys.argv[3], dtype="<f4").astype(np.float64)
    played_rate = float(sys.argv[4])
    near = int(float(sys.argv[5]) * rate)
    breaks = [tuple(int(v) for v in arg.split(":")) for arg in sys.argv[6:]]
    scale = Fraction(int(rate), int(played_rate))
    heard = signal.resample_poly(played, scale.numerator, scale.denominator) if scale != 1 else played
    at, match = locate(out, heard, near, int(rate / 4))
    stretch = out[at:at + len(heard)]
    # A break's place in the stretch, widened by what the conversion's filter spreads it over.
    margin = int(rate * 0.002)
    moved = [(int(lo * scale) - margin, int(hi * scale) + margin) for lo, hi in breaks]
    hz, thdn, worst, seconds = measure(stretch, rate, moved)
    print(json.dumps({
        "samples": int(len(stretch)),
        "offsetSeconds": at / rate,
        "clockOffsetSeconds": near / rate,
        "match": match,
        "measuredSeconds": seconds,
        "freqHz": hz,
        "thdnDb": thdn,
        "worstWindowDb": worst,
        "playedThdnDb": measure(played, played_rate, breaks)[1],
        "peak": float(np.max(np.abs(out))) if len(out) else 0.0,
        "overFullScale": int(np.sum(np.abs(out) > 1.0)),
    }))


if __name__ == "__main__":
    main()
