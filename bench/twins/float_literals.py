# The literal text of N floats of every magnitude: "%.15g", with ".0" added to whole numbers.
import random, sys, time
n = int(sys.argv[1])
random.seed(3)
numbers = []
for i in range(n):
    if i % 3 == 0:
        d = float(random.randrange(100000))
    elif i % 3 == 1:
        d = random.randrange(1000) / 8.0
    else:
        d = random.uniform(1.0, 10.0) * 10.0 ** random.randint(-30, 30)
    numbers.append(-d if random.getrandbits(1) else d)
t0 = time.perf_counter()
parts = []
for d in numbers:
    s = "%.15g" % d
    if "." not in s and "e" not in s:
        s += ".0"
    parts.append(s)
text = "{" + ", ".join(parts) + "}"
print(time.perf_counter() - t0)
