# P3b: a string of N digits built by adding one at a time. Prints its length, then the seconds
# of the loop.
import sys
import time


def p3b(n):
    s = ""
    for i in range(1, n + 1):
        s = s + str(i % 10)
    return len(s)


n = int(sys.argv[1])
t0 = time.perf_counter()
r = p3b(n)
t = time.perf_counter() - t0
print(r)
print(t)
