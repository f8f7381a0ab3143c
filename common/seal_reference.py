#!/usr/bin/python3
"""An independent AES-GCM start-file seal for tests, on python3-cryptography.

  seal_reference.py seal KEYHEX [--wrap N] [--crlf] < plain > sealed
  seal_reference.py open KEYHEX < sealed > plain

seal writes the padded standard Base64 of nonce | ciphertext | tag, optionally wrapped at N
columns and/or ending with CRLF; open accepts line breaks anywhere and exits 1 on failure.
"""
import base64
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main() -> int:
    mode, key = sys.argv[1], bytes.fromhex(sys.argv[2])
    data = sys.stdin.buffer.read()
    if mode == "seal":
        nonce = os.urandom(12)
        text = base64.b64encode(nonce + AESGCM(key).encrypt(nonce, data, None))
        if "--wrap" in sys.argv:
            n = int(sys.argv[sys.argv.index("--wrap") + 1])
            text = b"\r\n".join(text[i:i + n] for i in range(0, len(text), n))
        if "--crlf" in sys.argv:
            text += b"\r\n"
        sys.stdout.buffer.write(text)
        return 0
    raw = base64.b64decode(data.replace(b"\r", b"").replace(b"\n", b""), validate=True)
    try:
        sys.stdout.buffer.write(AESGCM(key).decrypt(raw[:12], raw[12:], None))
    except Exception as err:  # noqa: BLE001 - any failure is a refusal
        print(f"open: {type(err).__name__}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
