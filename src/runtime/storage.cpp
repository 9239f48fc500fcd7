// Allocation by category and reference-counted strings. Owns the shared empty string, the
// holders of the immortal blocks and the main thread's bins of small blocks kept for reuse.
#include "runtime/storage.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sanitizer/asan_interface.h>

#if defined(__SANITIZE_ADDRESS__)
#define VANTOREL_ADDRESS_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTOREL_ADDRESS_CHECKED 1
#endif
#endif

#include "runtime/panic.h"

// Set while the process starts, on the main thread.
constinit thread_local bool keeps_blocks = false;
constinit thread_local kept_block_bin kept_blocks[kept_block_sizes]{};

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

// ---- small blocks ----
// The blocks made and dropped most often (strings of a few characters, the argument list of a
// call, map nodes) are small. The main thread keeps some of each size it frees and hands them
// out again, which costs far less than the allocator's own free and malloc. A small block is
// always allocated at its bin's full size, so that any block of a bin serves any request for
// it; the address checker sees kept blocks and the unrequested tail of a block as poisoned.
// The bins are the kept blocks of storage.h.

constexpr const size_t *bin_bytes = kept_block_bytes;
constexpr int bin_count = kept_block_sizes;
const bool main_thread_keeps_blocks = (keeps_blocks = true, true);

// The first bin whose blocks hold `bytes`, or -1: the bins step by 16 bytes.
static_assert(bin_bytes[1] == bin_bytes[0] + 16 && bin_bytes[2] == bin_bytes[1] + 16);
inline int bin_for_request(size_t bytes) {
    if (bytes <= bin_bytes[0]) return 0;
    if (bytes > bin_bytes[bin_count - 1]) return -1;
    return static_cast<int>((bytes - bin_bytes[0] - 1) / 16) + 1;
}

// The bin of exactly `bytes`, or -1.
int bin_of_usable(size_t bytes) {
    for (int b = 0; b < bin_count; b++)
        if (bytes == bin_bytes[b]) return b;
    return -1;
}

inline void *allocate_block(size_t bytes) {
    int b = bin_for_request(bytes);
    if (b < 0) return malloc(bytes);
    kept_block_bin &bin = kept_blocks[b];
    void *block = bin.count > 0 ? bin.blocks[--bin.count] : malloc(bin_bytes[b]);
    if (block) {
        ASAN_UNPOISON_MEMORY_REGION(block, bytes);
        ASAN_POISON_MEMORY_REGION(static_cast<char *>(block) + bytes, bin_bytes[b] - bytes);
    }
    return block;
}

inline bool keep_block(void *block, int b) { return b >= 0 && keep_kept_block(block, b); }

void free_block(void *block) {
    if (keeps_blocks && keep_block(block, bin_of_usable(malloc_usable_size(block)))) return;
    free(block);
}

// Makes a whole block addressable again before it is resized or its spare room used.
void unpoison_block([[maybe_unused]] void *block) {
#if VANTOREL_ADDRESS_CHECKED
    ASAN_UNPOISON_MEMORY_REGION(block, malloc_usable_size(block));
#endif
}

// Makes a whole block unaddressable while it waits in a bin that may be smaller than it.
void poison_block([[maybe_unused]] void *block) {
#if VANTOREL_ADDRESS_CHECKED
    ASAN_POISON_MEMORY_REGION(block, malloc_usable_size(block));
#endif
}

thread_local uint64_t allocations = 0;

} // namespace

uint64_t allocations_by_this_thread() { return allocations; }

void *mymalloc(size_t size, Memory_Type type) {
    size_t want = size == 0 ? 1 : size;
    size_t offset = header_size(type);
    char *block = want > SIZE_MAX - offset ? nullptr : static_cast<char *>(allocate_block(want + offset));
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
    if (old) unpoison_block(old);
    char *block = size > SIZE_MAX - offset ? nullptr : static_cast<char *>(realloc(old, size + offset));
    if (!block) panic_vesk("memory re-allocation (size %zu) failed!", size);
    allocations++;
    return block + offset;
}

void myfree(void *ptr, Memory_Type type) {
    if (ptr) free_block(static_cast<char *>(ptr) - header_size(type));
}

void myfree_sized(void *ptr, Memory_Type type, size_t size) {
    if (!ptr) return;
    char *block = static_cast<char *>(ptr) - header_size(type);
    size_t bytes = size + header_size(type);
    int b = bin_for_request(bytes);
    // Only a block of a bin's very size is known to span the bin: one of another size may have
    // come from realloc, which gives no more than was asked for under the address checker.
    if (b >= 0 && bin_bytes[b] == bytes && keep_block(block, b)) return;
    free_block(block);
}

// ---- immortal blocks ----

namespace {

// The shared empty string, list and map. Entered while the process starts, before any thread
// runs, and only read afterwards; the holders are counted atomically, the system's own
// reference included.
constexpr int MOST_IMMORTALS = 3;
const void *immortals[MOST_IMMORTALS];
std::atomic<int64_t> immortal_holders[MOST_IMMORTALS];
int immortal_count = 0;

std::atomic<int64_t> *holders_of(const void *p) {
    for (int i = 0; i < immortal_count; i++)
        if (immortals[i] == p) return &immortal_holders[i];
    return nullptr;
}

} // namespace

void make_immortal(const void *p) {
    if (immortal_count == MOST_IMMORTALS) panic_vesk("too many immortal blocks");
    *refcount_word(p) = REFCOUNT_MASK | (uint32_t{GC_GREEN} << REFCOUNT_COLOR_SHIFT);
    immortals[immortal_count] = p;
    immortal_holders[immortal_count].store(1, std::memory_order_relaxed);
    immortal_count++;
}

// Whoever asks holds a reference and the system holds its own, so an immortal block answers
// at least 2 however far the count aside has drifted: frames take and drop their references to
// the shared empty string uncounted, and a value they took may be dropped elsewhere counted.
// Nothing is then ever edited in place on the strength of a single holder.
uint32_t saturated_refcount(const void *p) {
    std::atomic<int64_t> *holders = holders_of(p);
    if (!holders) return REFCOUNT_MASK;
    int64_t n = holders->load(std::memory_order_relaxed);
    return static_cast<uint32_t>(std::clamp<int64_t>(n, 2, REFCOUNT_MASK));
}

void saturated_refcount_change(const void *p, int delta) {
    if (std::atomic<int64_t> *holders = holders_of(p))
        holders->fetch_add(delta, std::memory_order_relaxed);
}

// ---- strings ----

static void make_shared_empty_string() {
    if (shared_empty_string) return;
    char *s = static_cast<char *>(mymalloc(1, M_STRING));
    s[0] = '\0';
    make_immortal(s);
    shared_empty_string = s;
}

// Made while the process starts, before any thread runs, so that workers only ever read it;
// a static initializer elsewhere that needs it first makes it itself.
static const bool empty_string_made = (make_shared_empty_string(), true);

const char *empty_string() {
    make_shared_empty_string();
    return str_ref(shared_empty_string);
}

// ---- string blocks ----
//
// A string's block holds at least the bin of its length: a new one is allocated at its bin's
// full size, and a grown one (str_append_unshared) is never given less than a bin's full size.
// The memoised length thus tells which bin a freed string's block may go back to, without
// asking the allocator; a grown block larger than that bin serves it as well.

namespace {

constexpr size_t STRING_HEADER = header_size(M_STRING);

// The bytes a string of n characters asks of its block: the header, the characters, the NUL.
constexpr size_t string_block_bytes(size_t n) { return STRING_HEADER + n + 1; }

// A kept block for a new string of n characters, with its header; null when none is kept.
char *kept_string_block(size_t n) {
    size_t bytes = string_block_bytes(n);
    int b = bin_for_request(bytes);
    if (b < 0) return nullptr;
    char *block = static_cast<char *>(take_kept_block(b));
    if (!block) return nullptr;
    ASAN_POISON_MEMORY_REGION(block + bytes, bin_bytes[b] - bytes);
    allocations++;
    char *p = block + STRING_HEADER;
    *refcount_word(p) = fresh_header(M_STRING);
    *memo_word(p) = static_cast<int32_t>(n);
    return p;
}

// memcpy of n bytes, those of a short string copied without the library call: two
// overlapping copies of the widest piece that fits.
template <typename Piece> void copy_overlapping(char *to, const char *from, size_t n) {
    Piece head, tail;
    memcpy(&head, from, sizeof head);
    memcpy(&tail, from + n - sizeof tail, sizeof tail);
    memcpy(to, &head, sizeof head);
    memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

void copy_bytes(char *to, const char *from, size_t n) {
    if (n > 16) memcpy(to, from, n);
    else if (n >= 8) copy_overlapping<uint64_t>(to, from, n);
    else if (n >= 4) copy_overlapping<uint32_t>(to, from, n);
    else if (n >= 2) copy_overlapping<uint16_t>(to, from, n);
    else if (n == 1) *to = *from;
}

} // namespace

char *str_dup_n(const char *s, size_t n) {
    if (n == 0) return const_cast<char *>(empty_string());
    char *r = kept_string_block(n);
    if (!r) r = static_cast<char *>(mymalloc(n + 1, M_STRING));
    copy_bytes(r, s, n);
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

void free_string_block(const char *s) {
    char *block = const_cast<char *>(s) - STRING_HEADER;
    int b = bin_for_request(string_block_bytes(static_cast<size_t>(memo_strlen(s))));
    if (b >= 0 && keeps_blocks) {
        poison_block(block); // all of it: a grown block may be larger than its bin
        if (keep_kept_block(block, b)) return;
        unpoison_block(block);
    }
    free(block);
}

// A block that grows is given at least its bin's full size (see string blocks above).
char *str_append_unshared(char *s, const char *t, size_t n) {
    size_t len = static_cast<size_t>(memo_strlen(s)), want = len + n + 1;
    unpoison_block(s - STRING_HEADER);
    size_t room = malloc_usable_size(s - STRING_HEADER) - STRING_HEADER;
    if (want > room) {
        size_t bytes = STRING_HEADER + std::max(want, 2 * room);
        int b = bin_for_request(bytes);
        if (b >= 0) bytes = bin_bytes[b];
        s = static_cast<char *>(myrealloc(s, bytes - STRING_HEADER, M_STRING));
    }
    memcpy(s + len, t, n);
    s[len + n] = '\0';
    *memo_word(s) = static_cast<int32_t>(len + n);
    return s;
}

// ---- the allocator's policy ----
// A server builds and drops values of the same large sizes again and again. By default the
// allocator maps each block over its largest threshold (32 MB) afresh and unmaps it when it
// is freed, so a task that builds a list of two million elements pays for every page of it
// to be faulted in and zeroed each time, while one of a million reuses the heap. Serving every
// block from the heap, and keeping up to 64 MB (the most the allocator's own adaptive rule
// keeps) free at its top, makes the cost of a value grow with its size alone.
constexpr int kept_heap_top_bytes = 64 << 20;
const bool large_blocks_from_the_heap =
    mallopt(M_MMAP_MAX, 0) == 1 && mallopt(M_TRIM_THRESHOLD, kept_heap_top_bytes) == 1;
