#!/usr/bin/env python3
"""Builds the embedded o200k_base vocabulary: a binary blob holding a prebuilt
hash table from token bytes to rank, so the counter needs no start-up work,
and a C++ source that links the blob in with `.incbin`.

    gen_vocab_blob.py VOCAB.tiktoken OUT.bin OUT.cpp

The vocabulary file's SHA-256 is checked first; any mismatch or malformed
line fails the build. Only the standard library is used.

Blob layout (little-endian; every section starts on a 64-byte boundary):
  header   magic "ZXBPE\\0\\2\\0", then u32 fields: token count, token-slot
           log2, pair-slot log2, token-byte total, the byte offsets of the six
           sections, and the blob's total size
  tokens   u32 per rank: offset of its bytes << 8 | length
  slots    16 bytes per hash slot, for the token bytes -> rank table:
           u64 the token's first 8 bytes (little-endian, zero-padded),
           u32 offset of its bytes, u32 rank << 8 | length (0xFFFFFFFF: empty);
           linear probing from byte_hash & (slots - 1)
  merges   u64 per hash slot, for the (left rank, right rank) -> rank table of
           every token that is the concatenation of two tokens:
           left << 18 | right | rank << 36 (all ones: empty); linear probing
           from (key * K_PAIR) >> (64 - log2 slots)
  pairs    u32 per two-byte string (first byte << 8 | second): its rank, or
           0xFFFFFFFF when the two bytes are not a token
  singles  u32 per byte value: the rank of that one-byte token
  bytes    the tokens' bytes, concatenated in rank order
The hash must match core/src/tokenizer/byte_hash.h bit for bit.
"""
import base64
import hashlib
import struct
import sys

EXPECTED_SHA256 = "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d"
MAGIC = b"ZXBPE\0\2\0"
TOKEN_SLOT_BITS = 19
MERGE_SLOT_BITS = 20
RANK_BITS = 18
EMPTY32 = 0xFFFFFFFF
EMPTY64 = 0xFFFFFFFFFFFFFFFF

MASK = (1 << 64) - 1
K_LEN = 0x9E3779B97F4A7C15
K_MIX = 0xBF58476D1CE4E5B9
K_FIN = 0x94D049BB133111EB
K_PAIR = 0x9E3779B97F4A7C15


def byte_hash(b):
    h = (len(b) * K_LEN) & MASK
    for i in range(0, len(b), 8):
        h = ((h ^ int.from_bytes(b[i:i + 8], "little")) * K_MIX) & MASK
        h ^= h >> 31
    h ^= h >> 29
    h = (h * K_FIN) & MASK
    return h ^ (h >> 32)


def pair_slot(key):
    return ((key * K_PAIR) & MASK) >> (64 - MERGE_SLOT_BITS)


def fail(message):
    sys.exit(f"gen_vocab_blob: {message}")


def read_vocabulary(path):
    data = open(path, "rb").read()
    digest = hashlib.sha256(data).hexdigest()
    if digest != EXPECTED_SHA256:
        fail(f"{path}: SHA-256 {digest} does not match the o200k_base vocabulary ({EXPECTED_SHA256})")
    tokens = []
    for number, line in enumerate(data.splitlines(), 1):
        fields = line.split()
        if len(fields) != 2 or int(fields[1]) != len(tokens):
            fail(f"{path}:{number}: expected '<base64> {len(tokens)}'")
        tokens.append(base64.b64decode(fields[0], validate=True))
    if len(set(tokens)) != len(tokens) or len(tokens) >= 1 << RANK_BITS:
        fail(f"{path}: duplicate tokens or too many ranks")
    if any(not 1 <= len(t) <= 255 for t in tokens) or sorted(t for t in tokens if len(t) == 1) != [
            bytes([b]) for b in range(256)]:
        fail(f"{path}: every byte must be a token and tokens must be 1 to 255 bytes long")
    return tokens


def align(n):
    return (n + 63) & ~63


def token_slots(tokens, offsets):
    count = 1 << TOKEN_SLOT_BITS
    slots = [None] * count
    for rank, t in enumerate(tokens):
        i = byte_hash(t) & (count - 1)
        while slots[i] is not None:
            i = (i + 1) & (count - 1)
        slots[i] = (int.from_bytes(t[:8], "little"), offsets[rank] >> 8, rank << 8 | len(t))
    empty = (0, 0, EMPTY32)
    return b"".join(struct.pack("<QII", *(s or empty)) for s in slots)


def merge_slots(tokens):
    rank_of = {t: r for r, t in enumerate(tokens)}
    count = 1 << MERGE_SLOT_BITS
    slots = [EMPTY64] * count
    for rank, t in enumerate(tokens):
        for cut in range(1, len(t)):
            left, right = rank_of.get(t[:cut]), rank_of.get(t[cut:])
            if left is None or right is None:
                continue
            key = left << RANK_BITS | right
            i = pair_slot(key)
            while slots[i] != EMPTY64:
                i = (i + 1) & (count - 1)
            slots[i] = key | rank << (2 * RANK_BITS)
    return struct.pack(f"<{count}Q", *slots), rank_of


def build_blob(tokens):
    offsets, position = [], 0
    for t in tokens:
        offsets.append(position << 8 | len(t))
        position += len(t)
    merges, rank_of = merge_slots(tokens)
    pairs = [EMPTY32] * 65536
    for rank, t in enumerate(tokens):
        if len(t) == 2:
            pairs[t[0] << 8 | t[1]] = rank
    sections = [
        struct.pack(f"<{len(tokens)}I", *offsets),
        token_slots(tokens, offsets),
        merges,
        struct.pack("<65536I", *pairs),
        struct.pack("<256I", *(rank_of[bytes([b])] for b in range(256))),
        b"".join(tokens),
    ]
    starts, at = [], 64
    for section in sections:
        starts.append(at)
        at = align(at + len(section))
    blob = bytearray(at)
    header = MAGIC + struct.pack("<11I", len(tokens), TOKEN_SLOT_BITS, MERGE_SLOT_BITS, position, *starts, at)
    blob[0:len(header)] = header
    for start, section in zip(starts, sections):
        blob[start:start + len(section)] = section
    return bytes(blob)


# The blob's digest goes into the source so that a compiler cache never reuses
# an object built around an older blob.
SOURCE = """// Generated by tools/gen_vocab_blob.py; do not edit.
// Blob SHA-256: {digest}
__asm__(
    ".section .rodata\\n"
    ".balign 64\\n"
    ".globl zx_o200k_blob\\n"
    ".hidden zx_o200k_blob\\n"
    ".type zx_o200k_blob, @object\\n"
    "zx_o200k_blob:\\n"
    ".incbin \\"{path}\\"\\n"
    ".size zx_o200k_blob, . - zx_o200k_blob\\n"
    ".globl zx_o200k_blob_size\\n"
    ".hidden zx_o200k_blob_size\\n"
    ".type zx_o200k_blob_size, @object\\n"
    ".balign 8\\n"
    "zx_o200k_blob_size:\\n"
    ".quad {size}\\n"
    ".size zx_o200k_blob_size, 8\\n"
    ".previous\\n");
"""


def write_if_changed(path, data):
    try:
        if open(path, "rb").read() == data:
            return
    except OSError:
        pass
    with open(path, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 4:
        fail("usage: gen_vocab_blob.py VOCAB.tiktoken OUT.bin OUT.cpp")
    vocab_path, blob_path, source_path = sys.argv[1:]
    blob = build_blob(read_vocabulary(vocab_path))
    write_if_changed(blob_path, blob)
    source = SOURCE.format(digest=hashlib.sha256(blob).hexdigest(), path=blob_path.replace("\\", "/"),
                           size=len(blob))
    write_if_changed(source_path, source.encode())


if __name__ == "__main__":
    main()
