#!/usr/bin/python3
"""Golden data for the window, decimator, interpolator and polyphase tests, from numpy/scipy.

Run with Debian's python3 (it sees python3-numpy and python3-scipy):
    /usr/bin/python3 golden.py   # writes testdata/golden.txt
The window and filter shapes come from scipy's own window functions where one matches
(Hann, Hamming, Blackman, Blackman-Harris, Nuttall (scipy's 'nuttall' is Blackman-Nuttall),
Gaussian of odd length); the filtering runs through scipy.signal.lfilter and upfirdn.
"""
import math
import os
import sys
import numpy as np
from scipy.signal import windows, lfilter, upfirdn
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "golden"))
from golden_lines import GoldenLines  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata", "golden.txt")
golden = GoldenLines()
put = golden.put


def comp(g):
    return 10.0 ** (g / 20)


def formula_window(t, n):
    """The shapes that scipy has no function for, from their definitions."""
    j = np.arange(n, dtype=float)
    m = n - 1.0
    a = float((n - 1) // 2)
    theta = 2 * np.pi * j / m
    if t == 1:
        return np.sin(np.pi * j / m) / comp(-3.93)
    if t == 2:
        x = 2 * j / m - 1
        with np.errstate(invalid="ignore"):
            v = np.where(x == 0, 1.0, np.sin(x) / np.where(x == 0, 1, x))
        return v / comp(-1.5)
    if t == 8:
        c = [0.355768, 0.487396, 0.144232, 0.012604]
        return (c[0] - c[1] * np.cos(theta) + c[2] * np.cos(2 * theta) - c[3] * np.cos(3 * theta)) / comp(-9)
    if t == 10:
        c = [1, 1.93, 1.29, 0.388, 0.032]
        v = c[0] - c[1] * np.cos(theta) + c[2] * np.cos(2 * theta) - c[3] * np.cos(3 * theta) + c[4] * np.cos(4 * theta)
        return v / comp(1)
    sigma, g = {11: (0.3, -14), 12: (0.5, -9.48), 13: (1.2, -5.96)}[t]
    return np.exp(-0.5 * ((j - a) / (sigma * a)) ** 2) / comp(g)


def window(t, n):
    if t == 0:
        return np.ones(n)
    if t == 4:
        return windows.hann(n, sym=True) / comp(-6)
    if t == 5:
        return windows.hamming(n, sym=True) / comp(-5.37)
    if t == 6:
        return windows.blackman(n, sym=True) / comp(-7.54)
    if t == 7:
        return windows.blackmanharris(n, sym=True) / comp(-8.91)
    if t == 9:
        return windows.nuttall(n, sym=True) / comp(-8.8)
    if t in (11, 12, 13) and n % 2 == 1:
        sigma, g = {11: (0.3, -14), 12: (0.5, -9.48), 13: (1.2, -5.96)}[t]
        return windows.gaussian(n, std=sigma * (n - 1) / 2, sym=True) / comp(g)
    return formula_window(t, n)


for t in [0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13]:
    for n in [5, 8, 201]:
        put("window_%d_%d" % (t, n), window(t, n))
put("window_9_4096", window(9, 4096))


def rate_lowpass(f):
    n = 64 * f + 1
    c = 32 * f
    fc = 0.48 / f
    d = np.arange(n) - c
    with np.errstate(invalid="ignore", divide="ignore"):
        h = np.where(d == 0, 2 * fc, np.sin(2 * np.pi * fc * d) / (np.pi * np.where(d == 0, 1, d)))
    h = h * window(9, n)
    return h / h.sum()


rng = np.random.default_rng(20261215)
x = rng.standard_normal(1000) + 1j * rng.standard_normal(1000)
put("input", x)
for f in [2, 3, 6]:
    h = rate_lowpass(f)
    put("rate_lowpass_%d" % f, h)
    put("decimated_%d" % f, lfilter(h, 1, x)[::f])
    put("interpolated_%d" % f, upfirdn(h * f, x[:300], up=f)[: 300 * f])


def fir_design(l):
    n = max(30 * l, 1)
    e = n // 2
    fc = 0.49 / l
    d = np.arange(n) - e
    with np.errstate(invalid="ignore", divide="ignore"):
        h = np.where(d == 0, 2 * fc, np.sin(2 * np.pi * fc * d) / (np.pi * np.where(d == 0, 1, d)))
    h = h * window(9, n)
    return h / h.sum()


for src, dst in [(8000, 48000), (48000, 8000), (44100, 48000), (48000, 44100), (24000, 48000), (39062.5, 48000)]:
    g = math.gcd(round(10 * src), round(10 * dst))
    l, m = round(10 * dst / g), round(10 * src / g)
    h = fir_design(l)
    tag = "%g_%g" % (src, dst)
    if l <= 6:
        put("polyphase_coeff_" + tag, h)
    xs = x[:300]
    y = upfirdn(h * l, xs, up=l, down=m)
    count = (xs.size * l + m - 1) // m  # outputs whose upsampled index falls inside the input
    put("polyphase_" + tag, y[:count])

os.makedirs(os.path.dirname(OUT), exist_ok=True)
golden.write(OUT)
