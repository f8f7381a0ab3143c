#!/usr/bin/python3
"""Golden data for the extractor tests, written from the wire layout with numpy and
independently of the code under test: a receive datagram of 200 little-endian 24-bit IQ pairs
after its 10-byte header, and USB chunks of 512-byte blocks (marker 55 55 55 55 01, a zero byte,
the 16-bit ADC word, 504 bytes of 24-bit or 16-bit pairs). Samples are widened as signed 32-bit
words (24-bit: b0 << 8 | b1 << 16 | b2 << 24; 16-bit: (b1 << 8 | b0) << 16) and scaled to full
scale 1.0 by 1/2147483392 (24-bit) or 1/(32767 x 65536) (16-bit), the preamp factor
10^(dB/20) and the receive gain.

    /usr/bin/python3 golden.py   # writes testdata/golden.txt and the fuzz seeds
"""
import os
import sys
import numpy as np
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "golden"))
from golden_lines import GoldenLines  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "testdata", "golden.txt")
SEEDS = os.path.join(HERE, "fuzz_corpus", "ftdi_fuzz")
C24 = 4.656613428188971e-10
C16 = 4.656754985961486e-10
assert C24 == 1 / 2147483392 and C16 == 1 / (32767 * 65536)
MARKER = bytes([0x55, 0x55, 0x55, 0x55, 0x01])
rng = np.random.default_rng(20261215)
golden = GoldenLines()
put = golden.put


def pack24(ints):
    u = np.asarray(ints, dtype=np.int64) & 0xFFFFFF
    return np.stack([u & 0xFF, (u >> 8) & 0xFF, u >> 16], axis=-1).astype(np.uint8).tobytes()


def pack16(ints):
    return np.asarray(ints, dtype="<i2").tobytes()


def widen24(raw):
    b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.uint32)
    return (b[:, 0] << 8 | b[:, 1] << 16 | b[:, 2] << 24).view(np.int32).astype(np.float64)


def widen16(raw):
    b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 2).astype(np.uint32)
    return (((b[:, 1] << 8) | b[:, 0]) << 16).view(np.int32).astype(np.float64)


def pairs(words):
    return words[0::2] + 1j * words[1::2]


def from_db(db):
    return 10.0 ** (0.05 * db)


# --- UDP datagram: header, then 200 pairs; the first two pairs are the full-scale edges.
header = bytes([0x01, 0xFF, 0x40, 0x00, 0xB0, 0x04, 0x07, 0x00, 0x02, 0x00])
ints = rng.integers(-(1 << 23), 1 << 23, size=400)
ints[:4] = [0x7FFFFF, -0x800000, 1, -1]
datagram = header + pack24(ints)
assert len(datagram) == 1210
put("udp_datagram", list(datagram))
words = widen24(datagram[10:])
for name, db, gain in [("0db_g1", 0, 1.0), ("20db_g0.5", 20, 0.5), ("m6db_g3", -6, 3.0)]:
    factor = from_db(db) * C24 * gain  # preamp x scale x receive gain, in this order
    put("udp_" + name, pairs(words * factor))


# --- USB blocks.
def blocks(count, bits, adc0):
    """count whole blocks; returns (bytes of each block, widened words of each block)."""
    raws, widened = [], []
    for k in range(count):
        adc = (adc0 + k) & 0xFFFF
        if bits == 24:
            body = pack24(rng.integers(-(1 << 23), 1 << 23, size=168))
            w = widen24(body)
        else:
            body = pack16(rng.integers(-(1 << 15), 1 << 15, size=252))
            w = widen16(body)
        raw = MARKER + bytes([0, adc & 0xFF, adc >> 8]) + body
        assert len(raw) == 512
        raws.append(raw)
        widened.append(w)
    return raws, widened


seeds = {}
for bits, scale, db, gain in [(24, C24, 0, 1.0), (16, C16, 20, 0.25)]:
    factor = gain * (from_db(db) * C16 if bits == 16 else from_db(db) * C24)
    # Sixteen whole blocks: one 8192-byte transfer.
    raws, widened = blocks(16, bits, 0x0100)
    whole = b"".join(raws)
    put("ftdi%d_whole" % bits, list(whole))
    put("ftdi%d_whole_iq" % bits, pairs(np.concatenate(widened) * factor))
    seeds["whole%d" % bits] = (bits, whole)
    # A whole block, one a byte short (its last pair lost), a whole one, a 300-byte tail.
    raws, widened = blocks(4, bits, 0x2000)
    short = raws[0] + raws[1][:511] + raws[2] + raws[3][:300]
    words_short = np.concatenate([widened[0], widened[1][:-2], widened[2]])
    put("ftdi%d_short" % bits, list(short))
    put("ftdi%d_short_iq" % bits, pairs(words_short * factor))
    seeds["short%d" % bits] = (bits, short)
    # Eight whole blocks and each block's samples, for the tests that cut and damage the stream.
    raws, widened = blocks(8, bits, 0x0200)
    put("ftdi%d_stream" % bits, list(b"".join(raws)))
    put("ftdi%d_stream_iq" % bits, pairs(np.concatenate(widened) * factor))

golden.write(OUT)

# Fuzz seeds: a flags byte (bit 0 16-bit samples, bit 1 blanker and notches on), a 16-bit
# little-endian offset at which the chunk is cut into two reads, then the chunk.
os.makedirs(SEEDS, exist_ok=True)
for name, (bits, chunk) in seeds.items():
    for flags, cut in [(0, len(chunk)), (2, 1300)]:
        flags |= 1 if bits == 16 else 0
        data = bytes([flags, cut & 0xFF, cut >> 8]) + chunk
        with open(os.path.join(SEEDS, "%s_%d.bin" % (name, flags)), "wb") as f:
            f.write(data)
with open(os.path.join(SEEDS, "no_marker.bin"), "wb") as f:
    f.write(bytes([0, 0, 0]) + bytes(range(256)) * 4)
