# Binds a new value to every key of an N-entry dict.
import sys, time
n = int(sys.argv[1])
d = {}
for i in range(n):
    d[i * 7919 % n] = i
t0 = time.perf_counter()
for i in range(n):
    d[i * 7919 % n] = -i
print(time.perf_counter() - t0)
