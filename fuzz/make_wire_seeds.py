#!/usr/bin/env python3
"""Writes the seed corpora of the transport's fuzz targets: frame, mux, hello and address.

Run from anywhere; the seeds go to fuzz/corpus/<target>/. The compressed seeds
are built by hand (a zstd frame of raw blocks, an LZ4 frame of stored blocks)
or with the standard library's zlib, so that nothing but Python is needed.
"""
import pathlib
import struct
import zlib

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"


def frame(kind, stream=0, payload=b"", flags=0, length=None):
    size = len(payload) if length is None else length
    return struct.pack(">BBHII", 2, kind, flags, stream, size) + payload


def data(stream, payload, compressed=False):
    return frame(0, stream, payload, 0x0010 if compressed else 0)


def window_update(stream, increment):
    return frame(1, stream, length=increment)


PING, CLOSE, PONG = frame(2), frame(3), frame(4)


def record(name, payload):
    name = name.encode()
    return struct.pack(">IB", 1 + len(name) + len(payload), len(name)) + name + payload


def zstd_raw(content, state_size=True):
    """One zstd frame of a single raw block."""
    magic = struct.pack("<I", 0xFD2FB528)
    if state_size:
        header = bytes([0x20, len(content)])  # single segment, 1-byte content size
    else:
        header = bytes([0x00, 0x00])  # no content size, the smallest window
    block = struct.pack("<I", (len(content) << 3) | 1)[:3]  # raw, last
    return magic + header + block + content


def xxh32(data, seed=0):
    p1, p2, p3, p4, p5 = 2654435761, 2246822519, 3266489917, 668265263, 374761393
    mask = 0xFFFFFFFF

    def rotl(x, r):
        return ((x << r) | (x >> (32 - r))) & mask

    def round_(acc, lane):
        return (rotl((acc + lane * p2) & mask, 13) * p1) & mask

    at = 0
    if len(data) >= 16:
        v = [(seed + p1 + p2) & mask, (seed + p2) & mask, seed, (seed - p1) & mask]
        while at + 16 <= len(data):
            for i in range(4):
                v[i] = round_(v[i], struct.unpack_from("<I", data, at + 4 * i)[0])
            at += 16
        h = (rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) & mask
    else:
        h = (seed + p5) & mask
    h = (h + len(data)) & mask
    while at + 4 <= len(data):
        h = (rotl((h + struct.unpack_from("<I", data, at)[0] * p3) & mask, 17) * p4) & mask
        at += 4
    while at < len(data):
        h = (rotl((h + data[at] * p5) & mask, 11) * p1) & mask
        at += 1
    h ^= h >> 15
    h = (h * p2) & mask
    h ^= h >> 13
    h = (h * p3) & mask
    h ^= h >> 16
    return h


def lz4_stored(content):
    """One LZ4 frame of a single stored (uncompressed) block."""
    descriptor = bytes([0x60, 0x40])  # version 1, independent blocks; 64 KiB blocks
    checksum = (xxh32(descriptor) >> 8) & 0xFF
    block = struct.pack("<I", 0x80000000 | len(content)) + content
    return struct.pack("<I", 0x184D2204) + descriptor + bytes([checksum]) + block + bytes(4)


def msgpack_str(text):
    raw = text.encode()
    return bytes([0xA0 | len(raw)]) + raw if len(raw) < 32 else bytes([0xD9, len(raw)]) + raw


def msgpack_bin(raw):
    return bytes([0xC4, len(raw)]) + raw


def msgpack_uint(value):
    return bytes([value]) if value < 128 else b"\xce" + struct.pack(">I", value)


INCARNATION = bytes(range(16))


def write(target, name, content):
    directory = CORPUS / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(content)


def frame_seeds():
    # The first byte: piece size, frame limit and decoding mode.
    whole, small_pieces = 0x7F, 0x22
    stream = data(3, record("actors", b"\x92\xa6Routed\x80")) + window_update(5, 4096) + PING + PONG
    write("frame", "mixed", bytes([whole]) + stream + CLOSE)
    write("frame", "mixed_in_chunks", bytes([small_pieces]) + stream)
    write("frame", "close_with_payload", bytes([whole]) + frame(3, 7, b"bye"))
    write("frame", "compressed_data", bytes([0x3F]) + data(5, b"\x01\x02\x03", compressed=True))
    write("frame", "over_the_limit", bytes([0x1F]) + frame(0, 3, length=65))


def mux_seeds():
    # The first byte: codec (0 zstd, 1 lz4, 2 zlib, 3 none), small limits, held credit.
    records = record("actors", b"\x92\xa6Routed\x80") + record("replies", b"\x90")
    hello = record("hello", b"\x90")
    replication = record("replication", bytes(40))
    write("mux", "plain", bytes([3]) + data(3, records) + data(1, hello) + data(5, replication) + PING)
    write("mux", "split_record", bytes([3 | 0x08]) + data(3, records[:7]) + data(3, records[7:]))
    write("mux", "window_update", bytes([3 | 0x04]) + window_update(3, 100) + window_update(5, 1))
    write("mux", "zstd", bytes([0]) + data(3, zstd_raw(records), compressed=True))
    write("mux", "zstd_unsized", bytes([0]) + data(3, zstd_raw(records, False), compressed=True))
    write("mux", "lz4", bytes([1]) + data(5, lz4_stored(replication), compressed=True))
    write("mux", "zlib", bytes([2]) + data(3, zlib.compress(records * 8, 1), compressed=True))


def hello_seeds():
    # The first byte: the kind (0 hello, 1 hello-ack, 2 hello-reject, 3 hello-duplicate).
    hello = (b"\x97" + msgpack_str("quorl") + msgpack_str("10.0.0.2:7000") + msgpack_bin(INCARNATION)
             + b"\x93" + msgpack_str("zstd") + msgpack_str("lz4") + msgpack_str("zlib")
             + msgpack_uint(262144) + msgpack_uint(4194304) + msgpack_uint(262144))
    client_hello = (b"\x97" + msgpack_str("quorl") + b"\xc0" + msgpack_bin(INCARNATION) + b"\x90"
                    + msgpack_uint(262144) + msgpack_uint(4194304) + msgpack_uint(262144))
    write("hello", "hello", bytes([0]) + hello)
    write("hello", "hello_from_client", bytes([0]) + client_hello)
    write("hello", "hello_ack", bytes([1]) + b"\x93" + msgpack_str("10.0.0.1:7000")
          + msgpack_bin(INCARNATION) + msgpack_str("lz4"))
    write("hello", "hello_ack_plain", bytes([1]) + b"\x93\xc0" + msgpack_bin(INCARNATION) + b"\xc0")
    write("hello", "hello_reject", bytes([2]) + b"\x91" + msgpack_str('cluster "a" is not "b"'))
    write("hello", "hello_duplicate", bytes([3]) + b"\x90")


def address_seeds():
    write("address", "host_port", b"10.0.0.1:7000")
    write("address", "name", b"node-a.example:7000")
    write("address", "ipv6", b"[::1]:7000")
    write("address", "no_port", b"10.0.0.1")


if __name__ == "__main__":
    frame_seeds()
    mux_seeds()
    hello_seeds()
    address_seeds()
