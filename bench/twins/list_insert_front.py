# Inserts N integers at the front of a new list.
import sys, time
n = int(sys.argv[1])
t0 = time.perf_counter()
l = []
for i in range(n):
    l.insert(0, i)
print(time.perf_counter() - t0)
