# P2: Fibonacci numbers modulo 1000000007, stepped by a while loop. Prints the result, then
# the seconds of the loop.
import sys
import time


def p2(n):
    a, b, i = 0, 1, 0
    while i < n:
        t = (a + b) % 1000000007
        a = b
        b = t
        i = i + 1
    return a


n = int(sys.argv[1])
t0 = time.perf_counter()
a = p2(n)
t = time.perf_counter() - t0
print(a)
print(t)
