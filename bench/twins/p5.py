# P5: verb calls, as method calls: fib(25) by the doubly recursive method of an object,
# N times over. Prints the sum, then the seconds of the loop.
import sys
import time


class Thing:
    def fib(self, n):
        if n < 2:
            return n
        return self.fib(n - 1) + self.fib(n - 2)


n = int(sys.argv[1])
thing = Thing()
t0 = time.perf_counter()
s = 0
for i in range(n):
    s = s + thing.fib(25)
t = time.perf_counter() - t0
print(s)
print(t)
