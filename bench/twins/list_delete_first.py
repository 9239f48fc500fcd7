# Removes the first element of an N-element list N times.
import sys, time
n = int(sys.argv[1])
l = list(range(n))
t0 = time.perf_counter()
for _ in range(n):
    l.pop(0)
print(time.perf_counter() - t0)
