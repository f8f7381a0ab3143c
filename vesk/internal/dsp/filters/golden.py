#!/usr/bin/python3
"""Golden data for the FastFIR tests: the windowed-sinc band-pass designed with numpy and
scipy's Blackman-Nuttall window ('nuttall'), scaled to a response peak of 1, and the filtered
stream computed by direct convolution (scipy.signal.lfilter).

    /usr/bin/python3 golden.py   # writes testdata/golden.txt
"""
import os
import sys
import numpy as np
from scipy.signal import windows, lfilter
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "golden"))
from golden_lines import GoldenLines  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata", "golden.txt")
golden = GoldenLines()
put = golden.put


def next_pow2(n):
    p = 1
    while p < n:
        p *= 2
    return p


def bandpass(l, t, low, high):
    """The effective impulse response: taps / (N x peak of the 1/N-scaled response)."""
    c = np.arange(t) - (t - 1) / 2
    d = (high - low) / 2
    with np.errstate(invalid="ignore", divide="ignore"):
        p = np.where(np.abs(c) <= 1e-12, 4 * d, 2 * np.sin(2 * np.pi * c * d) / (np.pi * np.where(c == 0, 1, c)))
    taps = p * np.exp(1j * np.pi * (low + high) * c)
    taps = taps * windows.nuttall(t, sym=True) / 10 ** (-8.8 / 20)
    n = next_pow2(l + t - 1)
    peak = np.max(np.abs(np.fft.fft(taps, n) / n))
    return taps / (n * peak)


rng = np.random.default_rng(2103)
x = rng.standard_normal(2400) + 1j * rng.standard_normal(2400)
put("input", x)
configs = [
    ("wide", 200, 750, -3000 / 48000, 3000 / 48000),
    ("usb", 200, 255, 200 / 48000, 3000 / 48000),
    ("narrow", 200, 4095, 300 / 48000, 1000 / 48000),
    ("decim", 800, 255, -0.125, 0.125),
]
for name, l, t, low, high in configs:
    h = bandpass(l, t, low, high)
    put("config_" + name, [l, t, low, high])
    put("output_" + name, lfilter(h, 1, x))

# A band change after the 6th block: the blocks before keep ringing with the old taps.
h_old = bandpass(200, 750, -3000 / 48000, 3000 / 48000)
h_new = bandpass(200, 750, 200 / 48000, 2700 / 48000)
k = 1200
y = lfilter(h_old, 1, np.concatenate([x[:k], np.zeros(x.size - k)])) + \
    lfilter(h_new, 1, np.concatenate([np.zeros(k), x[k:]]))
put("output_retune", y)

os.makedirs(os.path.dirname(OUT), exist_ok=True)
golden.write(OUT)
