#!/usr/bin/env python3
"""Builds the embedded o200k_base vocabulary: a binary blob of prebuilt tables
(token bytes -> rank, and the merges of every pair of tokens), so the counter
needs no start-up work, and a C++ source that links the blob in with `.incbin`.

    gen_vocab_blob.py VOCAB.tiktoken OUT.bin OUT.cpp

The vocabulary file's SHA-256 is checked first; any mismatch or malformed
line fails the build. Only the standard library is used.

Blob layout (little-endian; every section starts on a 64-byte boundary):
  header   128 bytes: magic "ZXBPE\\0\\17\\0", then u32 fields: token count,
           token-slot log2, merge-entry count, token-byte total, longest
           token's length, char-block count, the byte offsets of the
           sixteen sections below in order, and the blob's total size
  tokens   u32 per rank: offset of its bytes << 8 | length
  tags     u8 per hash slot: 0 when the slot is empty, else 0x80 | hash >> 57;
           a lookup of bytes that are no token mostly stops here
  slots    16 bytes per hash slot, for the token bytes -> rank table:
           u64 the token's first 8 bytes (little-endian, zero-padded),
           u32 offset of its bytes, u32 rank << 8 | length (0xFFFFFFFF: empty);
           linear probing from byte_hash & (slots - 1)
  groups   u32 per rank: where its merge group is, as offset << 5 | size code
  merges   the merge groups. The group of token L holds one u64 entry per
           token L R (R a token): R | rank(L R) << 18 | group(L R) << 36.
           Carrying the merged token's group saves looking it up before the
           merged token's own merges. A group of up to LINEAR_GROUP entries is
           a plain list (size code = size); a larger one is a hash table of a
           power-of-two size 2^c (size code c + 5) with empty entries all
           ones, probed linearly from ((R * K_GROUP) mod 2^32) * size >> 32,
           and followed by copies of its first WINDOW - 1 entries, so that
           WINDOW entries from any place can be read without wrapping.
  pairs    u64 per two-byte string (first byte << 8 | second): the part word
           rank | group << 32 of that token, or all ones
  singles  u64 per byte value: the part word of that one-byte token
  chars1   u16 per 256 code points (0x110000 / 256 entries): its char block
  chars2   char blocks of 256 u64: the part word of the token that is exactly
           that code point's UTF-8 encoding, or all ones; block 0 has none
  partial  65536 bits, bit (x << 8 | y): the bytes x y occur next to each
           other in some token that is not valid UTF-8
  partial_ranks
           u32 per two bytes (x << 8 | y): the lowest rank of the tokens that
           are not valid UTF-8 and hold x y next to each other (2^18 - 1 when
           none does) | where the list of x y's contexts starts in
           partial_contexts << 18 (0: the list of bytes no such token holds)
  partial_contexts
           u64 entries: for each two bytes x y that tokens not valid UTF-8
           hold next to each other, the bytes such a token has around them and
           its rank: rank | w << 32 | z << 40 | any_w << 48 | any_z << 49, w
           the byte before x and z the byte after y in the token, any_w
           (any_z) set when the token starts at x (ends at y). Each list is in
           rising rank order, leaves out entries that an earlier one of it
           covers, and ends with an entry of rank all ones that fits any
           bytes; so the first entry that fits the bytes around x y in a text
           has the lowest rank of the tokens that could hold them there.
           Entry 0 is that last entry alone.
  char_pairs
           2^CHAR_PAIR_BITS bits: bit char_pair_bit(a, b) is set for every two
           characters next to each other in a token that is valid UTF-8, a
           and b the ranks of their one-character tokens (characters that are
           no token are left out); where the bit is clear, no such token holds
           the two characters
  inner    65536 bits, bit (x << 8 | y): the bytes x y occur next to each
           other in some token; where they do not, no token spans them
  splits   u64 per rank: the token's last merge when its own bytes are
           merged, as left rank | right rank << 32; all ones for single bytes
  bytes    the tokens' bytes, concatenated in rank order
The hash must match core/src/tokenizer/byte_hash.h bit for bit.
"""
import base64
import hashlib
import struct
import sys

EXPECTED_SHA256 = "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d"
MAGIC = b"ZXBPE\0\17\0"
HEADER_BYTES = 128
TOKEN_SLOT_BITS = 19
RANK_BITS = 18
MAX_TOKEN_BYTES = 128
LINEAR_GROUP = 8
WINDOW = 8
CHAR_PAIR_BITS = 20
CHAR_PAIR_HASH = 0x9E3779B97F4A7C15
K_GROUP = 0x9E3779B1
EMPTY32 = 0xFFFFFFFF
EMPTY64 = 0xFFFFFFFFFFFFFFFF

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
    if any(not 1 <= len(t) <= MAX_TOKEN_BYTES for t in tokens) or sorted(t for t in tokens if len(t) == 1) != [
            bytes([b]) for b in range(256)]:
        fail(f"{path}: every byte must be a token and tokens must be 1 to {MAX_TOKEN_BYTES} bytes long")
    return tokens


def align(n):
    return (n + 63) & ~63


def token_slots(tokens, offsets):
    count = 1 << TOKEN_SLOT_BITS
    slots = [None] * count
    tags = bytearray(count)
    for rank, t in enumerate(tokens):
        h = byte_hash(t)
        i = h & (count - 1)
        while slots[i] is not None:
            i = (i + 1) & (count - 1)
        slots[i] = (int.from_bytes(t[:8], "little"), offsets[rank] >> 8, rank << 8 | len(t))
        tags[i] = 0x80 | h >> 57
    empty = (0, 0, EMPTY32)
    return bytes(tags), b"".join(struct.pack("<QII", *(s or empty)) for s in slots)


def size_code(size):
    if size <= LINEAR_GROUP:
        return size
    return size.bit_length() - 1 + 5


def group_table(entries):
    """entries: (right rank, merged rank); returns the group's slots, None when empty."""
    if len(entries) <= LINEAR_GROUP:
        return list(entries)
    size = 16
    while size < len(entries) * 3 // 2:
        size *= 2
    table = [None] * size
    for right, rank in entries:
        i = ((right * K_GROUP) & 0xFFFFFFFF) * size >> 32
        while table[i] is not None:
            i = (i + 1) % size
        table[i] = (right, rank)
    return table


def merge_groups(tokens):
    """Returns the group word of every rank and the merge entries."""
    rank_of = {t: r for r, t in enumerate(tokens)}
    groups = [[] for _ in tokens]
    for rank, t in enumerate(tokens):
        for cut in range(1, len(t)):
            left, right = rank_of.get(t[:cut]), rank_of.get(t[cut:])
            if left is not None and right is not None:
                groups[left].append((right, rank))
    tables, words, at = [], [], 0
    for group in groups:
        table = group_table(group)
        words.append(at << 5 | size_code(len(table)))
        if len(table) > LINEAR_GROUP:
            table = table + table[:WINDOW - 1]
        tables.append(table)
        at += len(table)
    if at >= 1 << 22:
        fail("merge groups too large for their 22-bit offsets")
    entries = []
    for table in tables:
        for slot in table:
            entries.append(EMPTY64 if slot is None else slot[0] | slot[1] << 18 | words[slot[1]] << 36)
    return words, entries, rank_of


def char_tables(tokens, part_word):
    """Two-stage table from code point to the part word of its one-character token."""
    words = {}
    for rank, t in enumerate(tokens):
        try:
            text = t.decode("utf-8")
        except UnicodeDecodeError:
            continue
        if len(text) == 1:
            words[ord(text)] = part_word(rank)
    stage1, blocks = [], [(EMPTY64,) * 256]
    index = {blocks[0]: 0}
    for high in range(0x110000 >> 8):
        block = tuple(words.get(high << 8 | low, EMPTY64) for low in range(256))
        if block not in index:
            index[block] = len(blocks)
            blocks.append(block)
        stage1.append(index[block])
    return stage1, blocks


def bigram_bits(tokens):
    bits = bytearray(65536 // 8)
    for t in tokens:
        for x, y in zip(t, t[1:]):
            bits[(x << 8 | y) >> 3] |= 1 << (y & 7)
    return bytes(bits)


def utf8_valid(t):
    try:
        t.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def partial_bigrams(tokens):
    return bigram_bits([t for t in tokens if not utf8_valid(t)])


ANY_BEFORE = 1 << 48
ANY_AFTER = 1 << 49
ANY_BYTES = EMPTY32 | ANY_BEFORE | ANY_AFTER
NO_PARTIAL_RANK = (1 << RANK_BITS) - 1


def partial_contexts(tokens):
    """The partial_ranks and partial_contexts sections."""
    places = {}  # x << 8 | y -> [(rank, byte before or None, byte after or None)]
    for rank, t in enumerate(tokens):
        if utf8_valid(t):
            continue
        for i in range(1, len(t)):
            before = t[i - 2] if i >= 2 else None
            after = t[i + 1] if i + 1 < len(t) else None
            places.setdefault(t[i - 1] << 8 | t[i], []).append((rank, before, after))
    words, entries = [NO_PARTIAL_RANK] * 65536, [ANY_BYTES]
    for pair in sorted(places):
        kept = []
        for rank, before, after in sorted(places[pair], key=lambda place: place[0]):
            # An earlier entry that fits every text this one fits covers it.
            if not any((b is None or b == before) and (a is None or a == after) for _, b, a in kept):
                kept.append((rank, before, after))
        words[pair] = kept[0][0] | len(entries) << RANK_BITS
        for rank, before, after in kept:
            entries.append(rank | (ANY_BEFORE if before is None else before << 32) |
                           (ANY_AFTER if after is None else after << 40))
        entries.append(ANY_BYTES)
    if len(entries) >= 1 << (32 - RANK_BITS):
        fail("too many contexts of partial tokens for partial_ranks")
    return struct.pack("<65536I", *words), struct.pack(f"<{len(entries)}Q", *entries)


def char_pair_bit(a, b):
    return ((a << RANK_BITS | b) * CHAR_PAIR_HASH & (1 << 64) - 1) >> (64 - CHAR_PAIR_BITS)


def char_pairs(tokens, rank_of):
    bits = bytearray((1 << CHAR_PAIR_BITS) // 8)
    for t in tokens:
        try:
            text = t.decode("utf-8")
        except UnicodeDecodeError:
            continue
        chars = [rank_of.get(c.encode("utf-8")) for c in text]
        for a, b in zip(chars, chars[1:]):
            if a is not None and b is not None:
                bit = char_pair_bit(a, b)
                bits[bit >> 3] |= 1 << (bit & 7)
    return bytes(bits)


def last_merges(tokens, rank_of):
    """The last merge of every token's own bytes, as (left rank, right rank).

    Merging a token's bytes must make its merges in rising rank order: the
    counter's quick test of whether two tokens stay apart relies on it, so a
    vocabulary without that property fails the build."""
    splits = [None] * len(tokens)
    for rank, t in enumerate(tokens):
        if len(t) == 1:
            continue
        parts, last = [t[i:i + 1] for i in range(len(t))], -1
        while len(parts) > 1:
            best, at = None, -1
            for i in range(len(parts) - 1):
                r = rank_of.get(parts[i] + parts[i + 1])
                if r is not None and (best is None or r < best):
                    best, at = r, i
            if best is None:
                break
            if best < last:
                fail(f"merging token {rank}'s bytes goes out of rank order")
            last = best
            if len(parts) == 2:
                splits[rank] = (rank_of[parts[0]], rank_of[parts[1]])
            parts[at:at + 2] = [parts[at] + parts[at + 1]]
        if parts != [t]:
            fail(f"token {rank} does not merge back to itself")
    return splits


def build_blob(tokens):
    offsets, position = [], 0
    for t in tokens:
        offsets.append(position << 8 | len(t))
        position += len(t)
    group_words, merges, rank_of = merge_groups(tokens)

    def part_word(rank):
        return rank | group_words[rank] << 32

    pairs = [EMPTY64] * 65536
    for rank, t in enumerate(tokens):
        if len(t) == 2:
            pairs[t[0] << 8 | t[1]] = part_word(rank)
    stage1, blocks = char_tables(tokens, part_word)
    tags, slots = token_slots(tokens, offsets)
    partial_words, partial_entries = partial_contexts(tokens)
    sections = [
        struct.pack(f"<{len(tokens)}I", *offsets),
        tags,
        slots,
        struct.pack(f"<{len(group_words)}I", *group_words),
        struct.pack(f"<{len(merges)}Q", *merges),
        struct.pack("<65536Q", *pairs),
        struct.pack("<256Q", *(part_word(rank_of[bytes([b])]) for b in range(256))),
        struct.pack(f"<{len(stage1)}H", *stage1),
        b"".join(struct.pack("<256Q", *block) for block in blocks),
        partial_bigrams(tokens),
        partial_words,
        partial_entries,
        char_pairs(tokens, rank_of),
        bigram_bits(tokens),
        b"".join(struct.pack("<II", *split) if split else struct.pack("<Q", EMPTY64)
                 for split in last_merges(tokens, rank_of)),
        b"".join(tokens),
    ]
    starts, at = [], HEADER_BYTES
    for section in sections:
        starts.append(at)
        at = align(at + len(section))
    blob = bytearray(at)
    header = MAGIC + struct.pack(f"<{6 + len(sections) + 1}I", len(tokens), TOKEN_SLOT_BITS, len(merges), position,
                                 max(len(t) for t in tokens), len(blocks), *starts, at)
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
