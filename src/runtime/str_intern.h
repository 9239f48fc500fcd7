// String interning while the database loads: identical strings read from the file share
// one block. Owns the intern table and its counters.
#pragma once

#include <cstdint>

void str_intern_open(int table_size);
// While interning is open, a reference to the shared copy of s; otherwise a plain str_dup.
char *str_intern(const char *s);
void str_intern_close();
// The case-insensitive hash also used by the property and verb tables.
unsigned str_hash(const char *s);

struct str_intern_stats {
    int64_t entries;
    int64_t buckets;
    int64_t allocations_saved;
    int64_t bytes_saved;
    bool open;
};
str_intern_stats str_intern_statistics();
