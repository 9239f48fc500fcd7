// Natural order of strings: runs of digits compare as numbers, white space is skipped and
// case is folded, so "a2" comes before "a10". Used by sort() with its natural argument.
#pragma once

// Negative, 0 or positive as a orders before, with or after b.
int strnatcmp(const char *a, const char *b);
