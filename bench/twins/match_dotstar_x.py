"""Searches N characters of text without an x for .*x, case ignored as match() does."""
import os, sys
sys.dont_write_bytecode = True  # leave no cache beside the twins
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_text import random_text
from timing import per_call
n = int(sys.argv[1])
import re
s = random_text(n)
pattern = re.compile(".*x", re.IGNORECASE)
print(per_call(lambda: pattern.search(s)))
