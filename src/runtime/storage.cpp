// Allocation by category and reference-counted strings. Owns the shared empty string.
#include "runtime/storage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "runtime/panic.h"

namespace {

// Bytes in front of the address handed out. Every header is 8 bytes so that the payload keeps
// the 8-byte alignment of malloc's blocks; word-only headers pad in front of the word.
constexpr size_t header_size(Memory_Type type) {
    switch (type) {
    case M_STRING: case M_LIST: case M_TREE:
    case M_TRAV: case M_ANON: case M_WAIF:
        return 8;
    default:
        return 0;
    }
}

constexpr uint32_t fresh_header(Memory_Type type) {
    return type == M_ANON ? (uint32_t{GC_BLACK} << REFCOUNT_COLOR_SHIFT) | 1u : 1u;
}

const char *shared_empty_string = nullptr;

thread_local uint64_t allocations = 0;

} // namespace

uint64_t allocations_by_this_thread() { return allocations; }

void *mymalloc(size_t size, Memory_Type type) {
    size_t want = size == 0 ? 1 : size;
    size_t offset = header_size(type);
    char *block = want > SIZE_MAX - offset ? nullptr : static_cast<char *>(malloc(want + offset));
    if (!block) panic_vesk("memory allocation (size %zu) failed!", want);
    allocations++;
    char *p = block + offset;
    if (offset) {
        *refcount_word(p) = fresh_header(type);
        if (type == M_STRING)
            *memo_word(p) = want - 1 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(want - 1);
        else if (type == M_LIST || type == M_TREE)
            *memo_word(p) = 0;
    }
    return p;
}

void *myrealloc(void *ptr, size_t size, Memory_Type type) {
    size_t offset = header_size(type);
    char *old = ptr ? static_cast<char *>(ptr) - offset : nullptr;
    char *block = size > SIZE_MAX - offset ? nullptr : static_cast<char *>(realloc(old, size + offset));
    if (!block) panic_vesk("memory re-allocation (size %zu) failed!", size);
    allocations++;
    return block + offset;
}

void myfree(void *ptr, Memory_Type type) {
    if (ptr) free(static_cast<char *>(ptr) - header_size(type));
}

static void make_shared_empty_string() {
    if (shared_empty_string) return;
    char *s = static_cast<char *>(mymalloc(1, M_STRING));
    s[0] = '\0';
    shared_empty_string = s;
}

// Made while the process starts, before any thread runs, so that workers only ever read it;
// a static initializer elsewhere that needs it first makes it itself.
static const bool empty_string_made = (make_shared_empty_string(), true);

const char *empty_string() {
    make_shared_empty_string();
    return str_ref(shared_empty_string);
}

char *str_dup_n(const char *s, size_t n) {
    if (n == 0) return const_cast<char *>(empty_string());
    char *r = static_cast<char *>(mymalloc(n + 1, M_STRING));
    memcpy(r, s, n);
    r[n] = '\0';
    return r;
}

char *str_dup(const char *s) {
    return s ? str_dup_n(s, strlen(s)) : const_cast<char *>(empty_string());
}

const char *str_ref(const char *s) {
    addref(s);
    return s;
}

void free_str(const char *s) {
    if (s && delref(s) == 0) myfree(const_cast<char *>(s), M_STRING);
}

char *str_append_unshared(char *s, const char *t, size_t n) {
    size_t len = static_cast<size_t>(memo_strlen(s)), want = len + n + 1;
    size_t room = malloc_usable_size(s - header_size(M_STRING)) - header_size(M_STRING);
    if (want > room) s = static_cast<char *>(myrealloc(s, std::max(want, 2 * room), M_STRING));
    memcpy(s + len, t, n);
    s[len + n] = '\0';
    *memo_word(s) = static_cast<int32_t>(len + n);
    return s;
}
