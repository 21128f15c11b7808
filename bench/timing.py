"""Timing shared by the Python benchmark scripts."""

import time


def best_seconds(fn, repeat: int) -> float:
    """The best wall time of `repeat` calls of fn()."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best
