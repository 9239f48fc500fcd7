# Inserts N integer keys into a new dict.
import sys, time
n = int(sys.argv[1])
t0 = time.perf_counter()
d = {}
for i in range(n):
    d[i * 7919 % n] = i
print(time.perf_counter() - t0)
