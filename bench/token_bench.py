#!/usr/bin/env python3
"""Benchmark of the exact o200k_base counter against the reference counter
(tiktoken, built offline from data/o200k_base.tiktoken), measured side by side
in one run:

  - throughput per corpus category and on the whole corpus: MB/s of our count
    (zx_count --bench: best thread-CPU time of N runs, memos emptied before
    each) and of tiktoken's len(enc.encode(text, allowed_special="all")) (best
    thread-CPU time of N runs), and their ratio;
  - the same on real translated text (bench/translation_corpus.py: CJK and
    mixed non-Latin scripts from the installed gettext catalogues), when the
    catalogues are installed;
  - the whole `zanthorix count FILE` process per category (wall time from
    start to exit, best of N: start-up, reading the file and counting, on
    several threads for large files) against tiktoken's in-process count of
    the same text, on texts of --process-kb per category (a count of a few
    hundred kilobytes is mostly process start-up), and the start-up alone;
  - linear scaling: per-byte cost of 1 MB single pieces (letters, words run
    together, base64 without digits, spaces, repeated units) against 1 MB of
    prose;
  - cold start: a fresh process's first count, building the counter included,
    beside tiktoken's construction time;
  - resident memory of the built counter.

    .venv/bin/python bench/token_bench.py [--zx-count PATH] [--zanthorix PATH] [--scale KB]
                                          [--translated-kb KB] [--process-kb KB] [--repeat N]
"""
import argparse
import base64
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "python"))
import peers  # noqa: E402
import token_corpus  # noqa: E402
import translation_corpus  # noqa: E402

# The translated categories, beside the generated ones.
TRANSLATED = {"cjk": "cjk (translated)", "mixed scripts": "mixed scripts (translated)"}


def reference_seconds(enc, data, repeat):
    text = data.decode("utf-8", "replace")
    best, count = float("inf"), 0
    for _ in range(repeat):
        start = time.thread_time()
        count = len(enc.encode(text, allowed_special="all"))
        best = min(best, time.thread_time() - start)
    return best, count


def our_seconds(zx_count, path, repeat):
    out = subprocess.run([zx_count, "--bench", str(path), "--repeat", str(repeat)], capture_output=True, check=True,
                         text=True).stdout.split()
    return float(out[1]), int(out[0])


def process_seconds(zanthorix, path, repeat):
    """The best wall time of `repeat` whole `zanthorix count PATH` processes,
    and the count."""
    best, count = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        out = subprocess.run([zanthorix, "count", str(path)], capture_output=True, check=True, text=True).stdout
        best = min(best, time.perf_counter() - start)
        count = int(out)
    return best, count


def mbps(size, seconds):
    return size / 1e6 / seconds if seconds > 0 else float("inf")


def long_pieces(size, rng):
    letters = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(size))
    words = [w for w in token_corpus.WORDS if w.isalpha()]
    run, total = [], 0
    while total < size:
        run.append(rng.choice(words))
        total += len(run[-1])
    b64 = "".join(c for c in base64.b64encode(rng.randbytes(size)).decode() if not c.isdigit())[:size]
    return {
        "letters (random a-z)": letters.encode(),
        "letters (words run together)": "".join(run)[:size].encode(),
        "base64 without digits": b64.encode(),
        "spaces": b" " * size,
        # A unit repeated after one odd byte: chunks cut at fixed offsets
        # fall out of step with the tokens.
        "' ab' repeated": (" " + "ab" * size)[:size].encode(),
        "'=' after a space": (" " + "=" * size)[:size].encode(),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zx-count", default=str(peers.tool("zx_count")))
    parser.add_argument("--zanthorix", default=peers.cli(), help="the zanthorix command (whole-process counts)")
    parser.add_argument("--scale", type=int, default=200, help="kilobytes per corpus category")
    parser.add_argument("--translated-kb", type=int, default=1024,
                        help="kilobytes per category of translated text")
    parser.add_argument("--process-kb", type=int, default=1024,
                        help="kilobytes per generated category for the whole-process counts")
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    if not pathlib.Path(args.zx_count).exists():
        sys.exit(f"zx_count not found at {args.zx_count}; build it or pass --zx-count")

    enc = peers.o200k_reference()
    corpus = {name: b"".join(docs) for name, docs in token_corpus.documents(seed=0, scale=args.scale).items()}
    corpus["whole corpus"] = b"".join(corpus.values())
    translated = translation_corpus.categories(args.translated_kb * 1024)
    for name, data in translated.items():
        corpus[TRANSLATED[name]] = data
    missing = [TRANSLATED[name] for name in translation_corpus.GROUPS if name not in translated]
    if missing:
        print(f"skipped (gettext catalogues not installed under {translation_corpus.LOCALES}): {', '.join(missing)}")
    if not args.zanthorix or not pathlib.Path(args.zanthorix).exists():
        print("skipped: whole-process counts (the zanthorix command is not built; pass --zanthorix)")
        args.zanthorix = None
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)

        def measure(name, data, repeat=args.repeat, with_reference=True, rounds=3):
            # Best of `rounds` alternating rounds of `repeat` runs each: a busy
            # machine slows single runs, not the best one.
            path = tmp / "input.bin"
            path.write_bytes(data)
            ours = theirs = float("inf")
            for _ in range(rounds):
                seconds, our_count = our_seconds(args.zx_count, path, repeat)
                ours = min(ours, seconds)
                if with_reference:
                    seconds, their_count = reference_seconds(enc, data, repeat)
                    theirs = min(theirs, seconds)
            if not with_reference:
                return ours, None
            if our_count != their_count:
                sys.exit(f"{name}: count {our_count} differs from the reference's {their_count}")
            return ours, theirs

        def measure_process(name, data, rounds=3):
            # Alternating rounds, as above; the reference counts in-process.
            path = tmp / "process.bin"
            path.write_bytes(data)
            ours = theirs = float("inf")
            for _ in range(rounds):
                seconds, our_count = process_seconds(args.zanthorix, path, args.repeat)
                ours = min(ours, seconds)
                seconds, their_count = reference_seconds(enc, data, args.repeat)
                theirs = min(theirs, seconds)
            if our_count != their_count:
                sys.exit(f"{name}: zanthorix count {our_count} differs from the reference's {their_count}")
            return ours, theirs

        print(f"{'category':<30}{'MB':>7}{'tiktoken MB/s':>15}{'ours MB/s':>12}{'ratio':>8}")
        worst = worst_real = float("inf")
        for name, data in corpus.items():
            ours, theirs = measure(name, data)
            ratio = theirs / ours
            worst = min(worst, ratio)
            if name not in token_corpus.STRESS and name != "whole corpus":
                worst_real = min(worst_real, ratio)
            print(f"{name:<30}{len(data) / 1e6:>7.2f}{mbps(len(data), theirs):>15.1f}{mbps(len(data), ours):>12.1f}"
                  f"{ratio:>7.1f}x")
        print(f"lowest ratio: {worst:.1f}x (lowest outside the stress categories: {worst_real:.1f}x)")

        if args.zanthorix:
            empty = tmp / "empty.txt"
            empty.write_bytes(b"")
            startup, _ = process_seconds(args.zanthorix, empty, 5 * args.repeat)
            print(f"\nwhole process: `zanthorix count FILE`, best wall time of {3 * args.repeat} processes, against "
                  f"tiktoken's in-process count of the same text ({args.process_kb} KB per generated category; "
                  f"the start-up alone, an empty file: {startup * 1e3:.2f} ms)")
            print(f"{'category':<30}{'MB':>7}{'tiktoken ms':>13}{'process ms':>12}{'ratio':>8}")
            process_corpus = {name: b"".join(docs)
                              for name, docs in token_corpus.documents(seed=0, scale=args.process_kb).items()}
            for name in translated:
                process_corpus[TRANSLATED[name]] = corpus[TRANSLATED[name]]
            worst_process = float("inf")
            for name, data in process_corpus.items():
                process, theirs = measure_process(name, data)
                if name not in token_corpus.STRESS:
                    worst_process = min(worst_process, theirs / process)
                print(f"{name:<30}{len(data) / 1e6:>7.2f}{theirs * 1e3:>13.1f}{process * 1e3:>12.2f}"
                      f"{theirs / process:>7.1f}x")
            print(f"lowest whole-process ratio outside the stress categories: {worst_process:.1f}x")

        size = 1 << 20
        rng = random.Random(7)
        prose = b""
        seed = 100
        while len(prose) < size:
            prose += b"".join(token_corpus.documents(seed=seed, scale=256)["prose"])
            seed += 1
        prose_seconds, _ = measure("prose", prose[:size], with_reference=False)
        print(f"\nlinear scaling: 1 MB single pieces, per-byte cost against 1 MB of prose "
              f"({prose_seconds / size * 1e9:.1f} ns/byte)")
        for name, data in long_pieces(size, rng).items():
            seconds, _ = measure(name, data, repeat=5, with_reference=False)
            print(f"  {name:<30}{seconds / size * 1e9:>7.1f} ns/byte{seconds / prose_seconds:>7.2f}x prose")
        piece = data = b"".join(rng.choice(b"abcdefghijklmnopqrstuvwxyz").to_bytes(1, "little") for _ in range(32768))
        theirs, _ = reference_seconds(enc, piece, 1)
        ours, _ = measure("letters 32 KB", piece, repeat=3, with_reference=False)
        print(f"  (a 32 KB letters piece: tiktoken {theirs * 1e3:.1f} ms, ours {ours * 1e3:.2f} ms)")

        small = tmp / "small.txt"
        small.write_bytes(b"hello world")
        runs = []
        for _ in range(15):
            start = time.perf_counter()
            out = subprocess.run([args.zx_count, "--cold", str(small)], capture_output=True, check=True,
                                 text=True).stdout.split()
            runs.append((float(out[1]), time.perf_counter() - start))
        construct = []
        for _ in range(3):
            start = time.perf_counter()
            peers.o200k_reference()
            construct.append(time.perf_counter() - start)
        print(f"\ncold start (median of {len(runs)} fresh processes): first count incl. construction "
              f"{statistics.median(r[0] for r in runs) * 1e3:.2f} ms, whole process "
              f"{statistics.median(r[1] for r in runs) * 1e3:.2f} ms; tiktoken construction "
              f"{statistics.median(construct) * 1e3:.0f} ms")

        whole = tmp / "whole.bin"
        whole.write_bytes(corpus["whole corpus"])
        before, built, counted, _ = map(int, subprocess.run([args.zx_count, "--rss", str(whole)], capture_output=True,
                                                            check=True, text=True).stdout.split())
        text_kib = len(corpus["whole corpus"]) // 1024
        print(f"resident memory: {before / 1024:.1f} MB before building, +{(built - before) / 1024:.1f} MB built, "
              f"+{(counted - built - text_kib) / 1024:.1f} MB more after counting the whole corpus "
              f"(its {text_kib / 1024:.1f} MB text excluded): counter {(counted - before - text_kib) / 1024:.1f} MB")


if __name__ == "__main__":
    main()
