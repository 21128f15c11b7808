#!/usr/bin/env python3
"""Builds the embedded o200k_base vocabulary: a binary blob holding a prebuilt
hash table from token bytes to rank, so the counter needs no start-up work,
and a C++ source that links the blob in with `.incbin`.

    gen_vocab_blob.py VOCAB.tiktoken OUT.bin OUT.cpp

The vocabulary file's SHA-256 is checked first; any mismatch or malformed
line fails the build. Only the standard library is used.

Blob layout (little-endian; every section starts on a 64-byte boundary):
  header   magic "ZXBPE\\0\\4\\0", then u32 fields: token count, token-slot
           log2, merge count, token-byte total, the byte offsets of the seven
           sections, and the blob's total size
  tokens   u32 per rank: offset of its bytes << 8 | length
  slots    16 bytes per hash slot, for the token bytes -> rank table:
           u64 the token's first 8 bytes (little-endian, zero-padded),
           u32 offset of its bytes, u32 rank << 8 | length (0xFFFFFFFF: empty);
           linear probing from byte_hash & (slots - 1)
  firsts   u32 per rank, plus one: where that rank's merge group starts
  merges   the tokens that are the concatenation of two tokens, grouped by
           the left token's rank; u64 entries right << 32 | rank of the
           concatenation. A group of up to LINEAR_GROUP entries is a plain
           list; a larger one is a hash table of a power-of-two size with
           empty entries all ones, probed linearly from
           ((right * K_GROUP) mod 2^32) * size >> 32. Keeping a left token's
           merges together keeps lookups of a frequent token in cache.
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
MAGIC = b"ZXBPE\0\4\0"
TOKEN_SLOT_BITS = 19
RANK_BITS = 18
LINEAR_GROUP = 8
K_GROUP = 0x9E3779B1
EMPTY64 = (1 << 64) - 1
EMPTY32 = 0xFFFFFFFF

MASK = (1 << 64) - 1
K_LEN = 0x9E3779B97F4A7C15
K_MIX = 0xBF58476D1CE4E5B9
K_FIN = 0x94D049BB133111EB


def byte_hash(b):
    h = (len(b) * K_LEN) & MASK
    for i in range(0, len(b), 8):
        h = ((h ^ int.from_bytes(b[i:i + 8], "little")) * K_MIX) & MASK
        h ^= h >> 31
    h ^= h >> 29
    h = (h * K_FIN) & MASK
    return h ^ (h >> 32)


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


def group_table(entries):
    if len(entries) <= LINEAR_GROUP:
        return [right << 32 | rank for right, rank in entries]
    size = 1
    while size < len(entries) * 3 // 2:
        size *= 2
    table = [EMPTY64] * size
    for right, rank in entries:
        i = ((right * K_GROUP) & 0xFFFFFFFF) * size >> 32
        while table[i] != EMPTY64:
            i = (i + 1) % size
        table[i] = right << 32 | rank
    return table


def merge_groups(tokens):
    rank_of = {t: r for r, t in enumerate(tokens)}
    groups = [[] for _ in tokens]
    for rank, t in enumerate(tokens):
        for cut in range(1, len(t)):
            left, right = rank_of.get(t[:cut]), rank_of.get(t[cut:])
            if left is not None and right is not None:
                groups[left].append((right, rank))
    firsts, merges = [0], []
    for group in groups:
        merges.extend(group_table(group))
        firsts.append(len(merges))
    return firsts, merges, rank_of


def build_blob(tokens):
    offsets, position = [], 0
    for t in tokens:
        offsets.append(position << 8 | len(t))
        position += len(t)
    firsts, merges, rank_of = merge_groups(tokens)
    pairs = [EMPTY32] * 65536
    for rank, t in enumerate(tokens):
        if len(t) == 2:
            pairs[t[0] << 8 | t[1]] = rank
    sections = [
        struct.pack(f"<{len(tokens)}I", *offsets),
        token_slots(tokens, offsets),
        struct.pack(f"<{len(firsts)}I", *firsts),
        struct.pack(f"<{len(merges)}Q", *merges),
        struct.pack("<65536I", *pairs),
        struct.pack("<256I", *(rank_of[bytes([b])] for b in range(256))),
        b"".join(tokens),
    ]
    starts, at = [], 64
    for section in sections:
        starts.append(at)
        at = align(at + len(section))
    blob = bytearray(at)
    header = MAGIC + struct.pack("<12I", len(tokens), TOKEN_SLOT_BITS, len(merges), position, *starts, at)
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
