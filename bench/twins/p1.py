# P1: the sum of squares modulo 1000003 over a range loop. Prints the result, then the
# seconds of the loop.
import sys
import time


def p1(n):
    s = 0
    for i in range(1, n + 1):
        s = (s + i * i) % 1000003
    return s


n = int(sys.argv[1])
t0 = time.perf_counter()
s = p1(n)
t = time.perf_counter() - t0
print(s)
print(t)
