#!/usr/bin/env python3
"""Independent reader and writer of sealed recordings, over python3-cryptography's AES-GCM.

  container_interop.py open <container> <key-hex>          prints the plain bytes (hex) and name
  container_interop.py seal <plain> <container> <key-hex>  writes a container of <plain>
"""
import base64
import json
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"BCLOCAL1\n"


def open_container(path, key):
    data = open(path, "rb").read()
    assert data[:9] == MAGIC, "magic"
    (n,) = struct.unpack("<I", data[9:13])
    assert 1 <= n <= 65536, "header length"
    header = json.loads(data[13:13 + n].decode("utf-8"))
    text = header["NonceBase64Url"]
    nonce = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    plain = AESGCM(key).decrypt(nonce, data[13 + n:], data[:13 + n])
    print(plain.hex())
    print(header["OriginalFileName"])
    print(header["ContentType"])
    print(header["CreatedUtc"])


def seal(plain_path, out_path, key):
    plain = open(plain_path, "rb").read()
    nonce = os.urandom(12)
    header = {
        "Version": 1,
        "Algorithm": "AES-256-GCM",
        "OriginalFileName": os.path.basename(plain_path),
        "ContentType": "audio/mp4",
        "CreatedUtc": "2024-12-24T18:30:00.125+01:00",
        "NonceBase64Url": base64.urlsafe_b64encode(nonce).decode().rstrip("="),
    }
    body = json.dumps(header, indent=1).encode()
    aad = MAGIC + struct.pack("<I", len(body)) + body
    with open(out_path, "wb") as out:
        out.write(aad + AESGCM(key).encrypt(nonce, plain, aad))


if __name__ == "__main__":
    if sys.argv[1] == "open":
        open_container(sys.argv[2], bytes.fromhex(sys.argv[3]))
    else:
        seal(sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4]))
