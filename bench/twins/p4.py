# P4: a list of 1..N built by appending, each element doubled in place, then summed. Prints
# the sum, then the seconds of the work.
import sys
import time


def p4(n):
    l = []
    for i in range(1, n + 1):
        l.append(i)
    for i in range(n):
        l[i] = l[i] * 2
    s = 0
    for x in l:
        s = s + x
    return s


n = int(sys.argv[1])
t0 = time.perf_counter()
r = p4(n)
t = time.perf_counter() - t0
print(r)
print(t)
