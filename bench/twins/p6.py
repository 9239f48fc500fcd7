# P6: N words (i % 1000 as text) counted in a map, then the counts summed. Prints the sum once
# the 1000 keys are checked, then the seconds of the work.
import sys
import time


def p6(n):
    m = {}
    for i in range(1, n + 1):
        k = str(i % 1000)
        if k in m:
            m[k] = m[k] + 1
        else:
            m[k] = 1
    assert len(m) == 1000
    s = 0
    for v in m.values():
        s = s + v
    return s


n = int(sys.argv[1])
t0 = time.perf_counter()
r = p6(n)
t = time.perf_counter() - t0
print(r)
print(t)
