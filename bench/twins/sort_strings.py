# Sorts N random mixed-case strings of 6 to 15 letters without case (key=str.lower).
import random, string, sys, time
n = int(sys.argv[1])
random.seed(2)
letters = string.ascii_letters
l = ["".join(random.choices(letters, k=random.randint(6, 15))) for _ in range(n)]
t0 = time.perf_counter()
l.sort(key=str.lower)
print(time.perf_counter() - t0)
