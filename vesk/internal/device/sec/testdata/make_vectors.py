#!/usr/bin/python3
"""Known-answer vectors for the secure channel, computed with hashlib.blake2b (digest_size is
BLAKE2b's own digest-length parameter) and the cryptography package's ChaCha20Poly1305, so the
C++ code is checked against an independent implementation. Writes vectors.txt beside this
script: one "name hex" pair per line, vectors separated by blank lines.

Run: /usr/bin/python3 make_vectors.py
"""
import hashlib
import os
import struct
import zlib

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def b(n, seed):
    return bytes((seed + 7 * i) & 0xFF for i in range(n))


def derive(key, product, serial, mac, chip, host, dev, dlabel, clabel):
    h = hashlib.blake2b(digest_size=64, key=key)
    h.update(dlabel + struct.pack("<HI", product, serial) + mac + chip + host + dev)
    d = h.digest()
    h2d, d2h = d[:32], d[32:]
    confirm = hashlib.blake2b(clabel, digest_size=16, key=d2h).digest()
    return h2d, d2h, confirm


def seal(direction, counter, plain, key):
    nonce = struct.pack("<II", direction, counter) + b"\0" * 4
    return struct.pack("<I", counter) + ChaCha20Poly1305(key).encrypt(nonce, plain, None)


def frame(product, cmd, address, status, payload, crc=True):
    head = struct.pack("<HHHIII", product, cmd, len(payload), address, status, 0)
    f = head + payload
    if crc:
        f = f[:14] + struct.pack("<I", zlib.crc32(f) & 0xFFFFFFFF) + f[18:]
    return f


def main():
    out = []

    def vec(**kw):
        out.append("\n".join(f"{k} {v.hex() if isinstance(v, bytes) else v}" for k, v in kw.items()))

    dlabel = b"test-derive!"  # 12 bytes
    clabel = b"test-confirm-ok!!"  # 17 bytes
    assert len(dlabel) == 12 and len(clabel) == 17
    for i, (product, serial) in enumerate([(0xFF01, 123456), (0xFF12, 0xDEADBEEF), (0xFF32, 0)]):
        key = b(32, 11 * i + 1)
        mac, chip = b(6, 40 + i), b(16, 90 + i)
        host, dev = b(16, 150 + i), b(16, 200 + i)
        h2d, d2h, confirm = derive(key, product, serial, mac, chip, host, dev, dlabel, clabel)
        vec(kind="derive", key=key, product=product, serial=serial, mac=mac, chip=chip, host=host,
            device=dev, dlabel=dlabel, clabel=clabel, h2d=h2d, d2h=d2h, confirm=confirm)

    for direction, counter, n in [(0, 1, 18), (1, 2, 0), (0, 0xFFFFFFFF, 64), (1, 77, 1180)]:
        key = b(32, counter & 0xFF)
        plain = b(n, direction * 3 + 5)
        vec(kind="seal", direction=direction, counter=counter, key=key, plain=plain,
            sealed=seal(direction, counter, plain, key))

    # A whole envelope as the host must write it: inner frame with its crc zeroed, sealed with
    # H2D under counter 1, wrapped in a frame of the secure code, address 2.
    h2d = b(32, 3)
    inner = frame(0xFF01, 10, 1, 0, b(8, 60))
    zeroed = inner[:14] + b"\0" * 4 + inner[18:]
    vec(kind="envelope", key=h2d, code=2, inner=inner,
        envelope=frame(0xFF01, 2, 2, 0, seal(0, 1, zeroed, h2d)))

    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "vectors.txt"), "w") as f:
        f.write("\n\n".join(out) + "\n")


if __name__ == "__main__":
    main()
