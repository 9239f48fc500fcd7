# P3a: a string of N digits built as a list of parts, then joined. Prints its length, then the
# seconds of the work.
import sys
import time


def p3a(n):
    parts = []
    for i in range(1, n + 1):
        parts.append(str(i % 10))
    return len("".join(parts))


n = int(sys.argv[1])
t0 = time.perf_counter()
r = p3a(n)
t = time.perf_counter() - t0
print(r)
print(t)
