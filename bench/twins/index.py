"""Finds the needle at the end of N characters of text."""
import os, sys
sys.dont_write_bytecode = True  # leave no cache beside the twins
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_text import random_text
from timing import per_call
n = int(sys.argv[1])
needle = "Vantorel"
s = random_text(n - len(needle)) + needle
print(per_call(lambda: s.find(needle)))
