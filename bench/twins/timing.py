"""Seconds per call of f, over as many calls as take a tenth of a second at least."""
import time


def per_call(f):
    runs = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(runs):
            f()
        t = time.perf_counter() - t0
        if t >= 0.1:
            return t / runs
        runs *= 2
