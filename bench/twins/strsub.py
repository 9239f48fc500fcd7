"""Replaces the needle, found every 4096 characters of N, by "V"."""
import os, sys
sys.dont_write_bytecode = True  # leave no cache beside the twins
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_text import random_text
from timing import per_call
n = int(sys.argv[1])
needle = "Vantorel"
t = random_text(n)
parts, frm, at = [], 0, 4096
while at + len(needle) <= n:
    parts.append(t[frm:at] + needle)
    frm = at + len(needle)
    at += 4096
parts.append(t[frm:])
s = "".join(parts)
assert len(s) == n
print(per_call(lambda: s.replace(needle, "V")))
