#!/usr/bin/env python3
"""Builds the golden packages of model_package_test.cpp from the format description alone,
with Python's own SHA-256 and the `cryptography` package's ChaCha20-Poly1305, so the C++ writer
is checked against an independent encoder. Prints the values the test embeds."""

import hashlib
import json
import struct

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

KEY = bytes(range(32))
PREFIX = bytes(range(0xA0, 0xA8))
CREATED_AT = "2024-05-01T10:00:00.120+00:00"
CHUNK = 1 << 20


def package(plain: bytes, model_id: str, version: str) -> bytes:
    digest = hashlib.sha256(plain).hexdigest()
    header = json.dumps(
        {
            "model_id": model_id,
            "version": version,
            "plaintext_size": len(plain),
            "plaintext_sha256": digest,
            "chunk_size": CHUNK,
            "created_at": CREATED_AT,
        },
        separators=(",", ":"),
        ensure_ascii=False,
    ).encode()
    out = bytearray(b"TVRX0001" + struct.pack("<HI", 1, len(header)) + PREFIX + header)
    chunks = [plain[i : i + CHUNK] for i in range(0, len(plain), CHUNK)] or [b""]
    aead = ChaCha20Poly1305(KEY)
    for index, chunk in enumerate(chunks):
        final = 1 if index == len(chunks) - 1 else 0
        nonce = PREFIX + struct.pack("<I", index)
        aad = b"TVRX0001" + struct.pack("<QB", index, final) + digest.encode()
        sealed = aead.encrypt(nonce, chunk, aad)
        out += struct.pack("<IB", len(sealed), final) + sealed
    return bytes(out)


def pattern(size: int) -> bytes:
    return bytes((i * 31 + 7) & 0xFF for i in range(size))


small = package(b"tavrix golden model bytes\n", "dovra-tavrix-core", "1.0.0")
print("small package hex:", small.hex())
large = package(pattern(2 * CHUNK + 3), "dovra-tavrix-nano", "1.0.0")
print("large package size:", len(large))
print("large package sha256:", hashlib.sha256(large).hexdigest())
