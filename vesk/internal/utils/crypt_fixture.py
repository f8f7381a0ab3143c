#!/usr/bin/python3
"""Prints the sealed start-file fixture of crypt_test.cpp, made with python3-cryptography.

The nonce is fixed so that the output is stable; real seals take a fresh random nonce.
"""
import base64

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEY = bytes(range(32))
NONCE = bytes.fromhex("a1a2a3a4a5a6a7a8a9aaabac")
PLAIN = (b'{"deviceInfo":{"serial":"PZ-1042","ip":"127.0.0.1","port":"50001",'
         b'"isBusy":false,"isBlocked":false,"isBanned":false},"url":"wss://127.0.0.1:8443/relay",'
         b'"iceServers":[{"host":"127.0.0.1","port":3478,"username":"u","password":"p",'
         b'"type":"turn"}],"restrictions":{"tx_enabled":true,"is_sharing":false,"sharing_mode":null}}')

print(base64.b64encode(NONCE + AESGCM(KEY).encrypt(NONCE, PLAIN, None)).decode())
