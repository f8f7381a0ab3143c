#!/usr/bin/python3
# Writes the calibration page fixtures from the packed little-endian layouts, independently of
# the decoder under test: struct for the layout, zlib for the leading CRC-32 of the bytes after it.
import struct
import zlib
from pathlib import Path

here = Path(__file__).resolve().parent


def page(body: bytes) -> bytes:
    return struct.pack('<I', zlib.crc32(body)) + body


fw93 = b''.join([
    struct.pack('<30d', *[i + 0.5 for i in range(30)]),          # Preamp, bytes 4-243
    struct.pack('<2d', 1e6, 2.5e6),                               # Frequency, 244-259
    struct.pack('<6f', *[i * 0.25 for i in range(6)]),            # PwrMeterCoeff, 260-283
    struct.pack('<20f', *[i + 0.125 for i in range(20)]),         # PowerMeter, 284-363
    struct.pack('<20f', *[-float(i) for i in range(20)]),         # Power, 364-443
    struct.pack('<ff', 13.75, 2.5),                               # Upit 444, Ipit 448
    struct.pack('<4I', 1, 2, 3, 0xFFFFFFFF),                      # HFOffset, 452-467
])
assert len(fw93) + 4 == 468
(here / 'calibration_fw93.bin').write_bytes(page(fw93))

ddc = struct.pack('<8d', *[i * 1.5 - 3 for i in range(8)]) + struct.pack('<d', 123456.789)
assert len(ddc) + 4 == 76
(here / 'calibration_ddc30.bin').write_bytes(page(ddc))
