// String interning for the database loader. Owns the bucket array, the entry blocks and the
// saved counters; main-thread state.
#include "runtime/str_intern.h"

#include <cstring>

#include "runtime/log.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

namespace {

struct intern_entry {
    const char *s;
    unsigned hash;
    intern_entry *next;
};

constexpr int ENTRIES_PER_BLOCK = 100000;
constexpr int DEFAULT_BUCKETS = 10007;

struct intern_block {
    intern_block *next;
    int used;
    intern_entry entries[ENTRIES_PER_BLOCK];
};

intern_entry **buckets = nullptr;
int64_t bucket_count = 0;
int64_t entry_count = 0;
int64_t allocations_saved = 0;
int64_t bytes_saved = 0;
intern_block *blocks = nullptr;

intern_entry *new_entry() {
    if (!blocks || blocks->used == ENTRIES_PER_BLOCK) {
        auto *b = static_cast<intern_block *>(mymalloc(sizeof(intern_block), M_INTERN_HUNK));
        b->next = blocks;
        b->used = 0;
        blocks = b;
    }
    return &blocks->entries[blocks->used++];
}

intern_entry **new_buckets(int64_t n) {
    auto **b = static_cast<intern_entry **>(mymalloc(sizeof(intern_entry *) * n, M_INTERN_POINTER));
    for (int64_t i = 0; i < n; i++) b[i] = nullptr;
    return b;
}

void grow_table() {
    int64_t new_count = bucket_count * 2;
    intern_entry **fresh = new_buckets(new_count);
    int64_t moved = 0;
    for (int64_t i = 0; i < bucket_count; i++) {
        for (intern_entry *e = buckets[i], *next; e; e = next) {
            next = e->next;
            intern_entry **head = &fresh[e->hash % new_count];
            e->next = *head;
            *head = e;
            moved++;
        }
    }
    if (moved != entry_count)
        errlog("counted %d entries in intern hash table, but intern_table_count says %d!\n",
               (int)moved, (int)entry_count);
    myfree(buckets, M_INTERN_POINTER);
    buckets = fresh;
    bucket_count = new_count;
}

// str_hash's mixing without its case folding: the table compares exactly. Strings that differ
// only at the end (as a file's often do) land in nearby buckets, which keeps a large table's
// misses down; a hash that scatters them costs more in cache misses than it saves in steps.
unsigned exact_hash(const char *s, size_t n) {
    unsigned h = 0;
    for (size_t i = 0; i < n; i++)
        h = (h >> 28) + (h << 3) + static_cast<unsigned>(static_cast<signed char>(s[i]));
    return h;
}

} // namespace

unsigned str_hash(const char *s) {
    unsigned h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        // The folded byte is added as a signed char, so bytes above 127 subtract.
        int c = static_cast<signed char>(ascii_tolower(*p));
        h = (h >> 28) + (h << 3) + static_cast<unsigned>(c);
    }
    return h;
}

void str_intern_open(int table_size) {
    if (buckets) str_intern_close();
    bucket_count = table_size > 0 ? table_size : DEFAULT_BUCKETS;
    buckets = new_buckets(bucket_count);
    entry_count = allocations_saved = bytes_saved = 0;
}

char *str_intern(const char *s) {
    size_t n = s ? strlen(s) : 0;
    if (!buckets || n == 0) return str_dup(s);
    unsigned h = exact_hash(s, n);
    for (intern_entry *e = buckets[h % bucket_count]; e; e = e->next) {
        if (e->hash == h && static_cast<size_t>(memo_strlen(e->s)) == n && memcmp(e->s, s, n) == 0) {
            allocations_saved++;
            bytes_saved += static_cast<int64_t>(n);
            return const_cast<char *>(str_ref(e->s));
        }
    }
    if (entry_count > bucket_count) grow_table();
    intern_entry *e = new_entry();
    e->s = str_ref(str_dup_n(s, n));
    e->hash = h;
    intern_entry **head = &buckets[h % bucket_count];
    e->next = *head;
    *head = e;
    entry_count++;
    return const_cast<char *>(e->s);
}

void str_intern_close() {
    if (!buckets) return;
    for (int64_t i = 0; i < bucket_count; i++)
        for (intern_entry *e = buckets[i]; e; e = e->next) free_str(e->s);
    myfree(buckets, M_INTERN_POINTER);
    buckets = nullptr;
    while (blocks) {
        intern_block *next = blocks->next;
        myfree(blocks, M_INTERN_HUNK);
        blocks = next;
    }
    oklog("INTERN: %d allocations saved, %d bytes\n", (int)allocations_saved, (int)bytes_saved);
    oklog("INTERN: at end, %d entries in a %d bucket hash table.\n", (int)entry_count, (int)bucket_count);
}

str_intern_stats str_intern_statistics() {
    return {entry_count, bucket_count, allocations_saved, bytes_saved, buckets != nullptr};
}
