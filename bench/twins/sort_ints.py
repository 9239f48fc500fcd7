# Sorts N random integers (list.sort).
import random, sys, time
n = int(sys.argv[1])
random.seed(1)
l = [random.getrandbits(63) for _ in range(n)]
t0 = time.perf_counter()
l.sort()
print(time.perf_counter() - t0)
