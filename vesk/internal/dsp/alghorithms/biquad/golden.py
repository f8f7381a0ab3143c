#!/usr/bin/python3
"""Golden data for the biquad tests: coefficients from the design formulas, outputs from
scipy.signal.lfilter, responses from scipy.signal.freqz.

    /usr/bin/python3 golden.py   # writes testdata/golden.txt
"""
import os
import sys
import numpy as np
from scipy.signal import lfilter, freqz
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "tools", "golden"))
from golden_lines import GoldenLines  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata", "golden.txt")
golden = GoldenLines()
put = golden.put


def design(t, fc, q, gain):
    Q = max(0.1, q)
    V = 10 ** (abs(gain) / 20)
    K = np.tan(np.pi * fc)
    n = 1 / (1 + K / Q + K * K)
    r2, r2v = np.sqrt(2), np.sqrt(2 * V)
    if t == 0:
        a0 = K * K * n; a = [a0, 2 * a0, a0]; b = [2 * (K * K - 1) * n, (1 - K / Q + K * K) * n]
    elif t == 1:
        a = [n, -2 * n, n]; b = [2 * (K * K - 1) * n, (1 - K / Q + K * K) * n]
    elif t == 2:
        a0 = K / Q * n; a = [a0, 0, -a0]; b = [2 * (K * K - 1) * n, (1 - K / Q + K * K) * n]
    elif t == 3:
        a0 = (1 + K * K) * n; a1 = 2 * (K * K - 1) * n; a = [a0, a1, a0]; b = [a1, (1 - K / Q + K * K) * n]
    elif t == 4:
        if gain >= 0:
            a1 = 2 * (K * K - 1) * n
            a = [(1 + V / Q * K + K * K) * n, a1, (1 - V / Q * K + K * K) * n]; b = [a1, (1 - K / Q + K * K) * n]
        else:
            m = 1 / (1 + V / Q * K + K * K); a1 = 2 * (K * K - 1) * m
            a = [(1 + K / Q + K * K) * m, a1, (1 - K / Q + K * K) * m]; b = [a1, (1 - V / Q * K + K * K) * m]
    elif t == 5:
        if gain >= 0:
            s = 1 / (1 + r2 * K + K * K)
            a = [(1 + r2v * K + V * K * K) * s, 2 * (V * K * K - 1) * s, (1 - r2v * K + V * K * K) * s]
            b = [2 * (K * K - 1) * s, (1 - r2 * K + K * K) * s]
        else:
            m = 1 / (1 + r2v * K + V * K * K)
            a = [(1 + r2 * K + K * K) * m, 2 * (K * K - 1) * m, (1 - r2 * K + K * K) * m]
            b = [2 * (V * K * K - 1) * m, (1 - r2v * K + V * K * K) * m]
    else:
        if gain >= 0:
            s = 1 / (1 + r2 * K + K * K)
            a = [(V + r2v * K + K * K) * s, 2 * (K * K - V) * s, (V - r2v * K + K * K) * s]
            b = [2 * (K * K - 1) * s, (1 - r2 * K + K * K) * s]
        else:
            m = 1 / (V + r2v * K + K * K)
            a = [(1 + r2 * K + K * K) * m, 2 * (K * K - 1) * m, (1 - r2 * K + K * K) * m]
            b = [2 * (K * K - V) * m, (V - r2v * K + K * K) * m]
    return np.array(a), np.array([1.0, b[0], b[1]])


rng = np.random.default_rng(109)
x = rng.standard_normal(600) + 1j * rng.standard_normal(600)
put("input", x)
cases = [(0, 0.05, 0.707, 0), (1, 0.1, 2, 0), (2, 0.02, 5, 0), (3, 88.5 / 48000, 10, 0),
         (4, 0.03, 1.5, 9), (4, 0.03, 1.5, -9), (5, 0.01, 1, 6), (5, 0.01, 1, -6),
         (6, 0.2, 1, 4), (6, 0.2, 1, -4), (3, 0.1, 0.05, 0)]
for i, (t, fc, q, gain) in enumerate(cases):
    a, b = design(t, fc, q, gain)
    put("case_%d" % i, [t, fc, q, gain])
    put("coeff_%d" % i, [a[0], a[1], a[2], b[1], b[2]])
    y = lfilter(a, b, x.real) + 1j * lfilter(a, b, x.imag)
    put("output_%d" % i, y)
    # |H| at fc and at a tenth of fc, for a sanity view of each shape.
    _, h = freqz(a, b, worN=[2 * np.pi * fc, 2 * np.pi * fc / 10])
    put("response_%d" % i, np.abs(h))

os.makedirs(os.path.dirname(OUT), exist_ok=True)
golden.write(OUT)
