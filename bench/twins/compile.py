# Compiles a module of N lines of the statement shape of bench/compile_bench.cpp.
import sys, time
n = int(sys.argv[1])
source = 'if a > 1: x = [a + 1, "s", o.p, str(b)]\n' * n
t0 = time.perf_counter()
code = compile(source, "<bench>", "exec")
print(time.perf_counter() - t0)
