# Appends N integers to a new list.
import sys, time
n = int(sys.argv[1])
t0 = time.perf_counter()
l = []
for i in range(n):
    l.append(i)
print(time.perf_counter() - t0)
