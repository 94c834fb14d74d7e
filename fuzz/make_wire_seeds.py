#!/usr/bin/env python3
"""Writes the seed corpora of the transport's fuzz targets: frame, mux, hello, address,
handshake and mux_round_trip.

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
    # One frame larger than the 64 KiB after which a reader compacts.
    write("frame", "large", bytes([0x3F]) + data(3, record("actors", bytes(70000))))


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


def hello_payload(cluster="quorl", codecs=("zstd", "lz4", "zlib")):
    return (b"\x97" + msgpack_str(cluster) + msgpack_str("10.0.0.2:7000") + msgpack_bin(INCARNATION)
            + bytes([0x90 | len(codecs)]) + b"".join(msgpack_str(codec) for codec in codecs)
            + msgpack_uint(262144) + msgpack_uint(4194304) + msgpack_uint(262144))


def hello_seeds():
    # The first byte: the kind (0 hello, 1 hello-ack, 2 hello-reject, 3 hello-duplicate).
    hello = hello_payload()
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


def handshake_seeds():
    # The first byte: acceptor (1) or dialler (0); 2: only zlib, 4: no codec;
    # bits 3 to 6: the pieces the rest arrives in are 2**n bytes.
    acceptor, only_zlib, whole = 0x01, 0x02, 0x78
    records = record("actors", b"\x92\xa6Routed\x80") + record("replies", b"\x90")
    hello = data(1, record("hello", hello_payload()))
    write("handshake", "hello_then_zstd", bytes([acceptor | whole]) + hello
          + data(3, zstd_raw(records), compressed=True) + data(5, record("replication", bytes(40))))
    write("handshake", "ping_hello_in_parts", bytes([acceptor]) + PING + window_update(1, 10) + hello
          + PING + CLOSE)
    write("handshake", "hello_zlib", bytes([acceptor | only_zlib | whole]) + hello
          + data(3, zlib.compress(records * 8, 1), compressed=True))
    write("handshake", "other_cluster", bytes([acceptor | whole])
          + data(1, record("hello", hello_payload("other"))))
    write("handshake", "envelope_first", bytes([acceptor | whole]) + data(3, records))
    ack = b"\x93" + msgpack_str("10.0.0.2:7000") + msgpack_bin(INCARNATION) + msgpack_str("lz4")
    write("handshake", "ack_then_lz4", bytes([whole]) + data(1, record("hello-ack", ack))
          + data(3, lz4_stored(records), compressed=True) + PING)
    write("handshake", "reject", bytes([whole])
          + data(1, record("hello-reject", b"\x91" + msgpack_str("connection to itself"))))
    write("handshake", "duplicate", bytes([0x18]) + data(1, record("hello-duplicate", b"\x90")))


def round_trip_seeds():
    # The first byte: the codec (0 zstd, 1 lz4, 2 zlib, 3 none); 4: small
    # frames and windows, scaled by the bits above. Then envelopes: a byte
    # for the name (and 0x80 for stream 1), two for the length, the payload.
    def envelope(head, payload):
        return bytes([head]) + struct.pack(">H", len(payload)) + payload

    text = b"the same words again and again " * 100
    envelopes = (envelope(0, text) + envelope(1, bytes(range(256)) * 4) + envelope(0x84, b"hello")
                 + envelope(3, b"") + envelope(2, text[:100]))
    for codec, name in enumerate(("zstd", "lz4", "zlib", "none")):
        write("mux_round_trip", name, bytes([codec]) + envelopes)
        write("mux_round_trip", name + "_small_windows", bytes([codec | 0x04 | 0x18]) + envelopes)


def main():
    frame_seeds()
    mux_seeds()
    hello_seeds()
    address_seeds()
    handshake_seeds()
    round_trip_seeds()


if __name__ == "__main__":
    main()
