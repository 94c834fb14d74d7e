#!/usr/bin/env python3
"""Writes the seed inputs of pem_fuzz into fuzz/corpus/pem/."""
import base64
import pathlib

corpus = pathlib.Path(__file__).parent / "corpus" / "pem"
corpus.mkdir(parents=True, exist_ok=True)


def section(label: str, body: bytes, width: int = 64, newline: str = "\n") -> str:
    text = base64.b64encode(body).decode()
    lines = [text[i : i + width] for i in range(0, len(text), width)]
    return newline.join([f"-----BEGIN {label}-----", *lines, f"-----END {label}-----", ""])


seeds = {
    "certificate": section("CERTIFICATE", bytes(range(100))),
    "chain_and_key": "text before\n"
    + section("PRIVATE KEY", b"\x30\x03\x02\x01\x00")
    + section("CERTIFICATE", b"\x30\x82\x01\x00" * 8)
    + section("CERTIFICATE", b"abc"),
    "crlf": section("EC PRIVATE KEY", b"\x01\x02\x03\x04\x05", width=4, newline="\r\n"),
    "no_end": "-----BEGIN CERTIFICATE-----\nYWJj\n",
    "wrong_end": section("RSA PRIVATE KEY", b"ab").replace("END RSA", "END EC"),
    "bad_base64": "-----BEGIN A-----\nY=Jj\n-----END A-----\n",
}
for name, text in seeds.items():
    (corpus / name).write_bytes(text.encode())
