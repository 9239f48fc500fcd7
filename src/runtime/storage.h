// Allocation by category, the header in front of every reference-counted block, and
// reference-counted strings. Owns the shared empty string.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sanitizer/asan_interface.h>

#include "runtime/structures.h"

// Only the header categories' numbers are fixed (strings 5, lists 7, trees 38, iterators 40,
// anonymous objects 41, waifs 42); the others merely name what a block holds.
enum Memory_Type : int32_t {
    M_AST_POOL, M_AST, M_PROGRAM, M_PVAL, M_NETWORK,
    M_STRING,                                   // 5
    M_VERBDEF,
    M_LIST,                                     // 7
    M_PREP, M_PROPDEF, M_OBJECT_TABLE, M_OBJECT, M_FLOAT, M_BI_FUNC_DATA,
    M_STREAM,                                   // 14
    M_NAMES, M_ENV, M_TASK, M_PATTERN, M_BYTECODES, M_FORK_VECTORS, M_LIT_LIST, M_PROTOTYPE,
    M_CODE_GEN, M_DISASSEMBLE, M_DECOMPILE, M_RT_STACK, M_RT_ENV, M_VM, M_REF_ENTRY,
    M_REF_TABLE, M_VC_ENTRY, M_VC_TABLE, M_STRING_PTRS, M_CLEANUP,
    M_INTERN_POINTER,                           // 35
    M_INTERN_ENTRY,                             // 36
    M_INTERN_HUNK,                              // 37
    M_TREE,                                     // 38
    M_NODE,                                     // 39
    M_TRAV,                                     // 40
    M_ANON,                                     // 41
    M_WAIF,                                     // 42
    M_WAIF_XTRA, M_THREAD, M_EXTENSION,
    Sizeof_Memory_Type                          // 46
};
static_assert(Sizeof_Memory_Type == 46);

// The refcount_header word: bits 0-27 count, bit 28 buffered, bits 29-31 colour.
enum gc_color : uint32_t {
    GC_GREEN, GC_YELLOW, GC_BLACK, GC_GRAY, GC_WHITE, GC_PURPLE, GC_PINK
};

constexpr uint32_t REFCOUNT_MASK = 0x0FFFFFFF;
constexpr uint32_t REFCOUNT_BUFFERED = 1u << 28;
constexpr int REFCOUNT_COLOR_SHIFT = 29;

// The blocks this thread has had from mymalloc and myrealloc so far: a test counts what a
// path allocates by the difference.
uint64_t allocations_by_this_thread();

// Whether this thread keeps blocks it frees for reuse: only the main thread does, since a
// worker's kept blocks would be lost when it ends.
extern constinit thread_local bool keeps_blocks;

// The kept small blocks by size, header included: the usable sizes of the allocator's three
// smallest chunks (glibc's 32, 48 and 64 bytes). mymalloc serves small requests from them and
// myfree keeps blocks there; the address checker sees a kept block as poisoned.
constexpr size_t kept_block_bytes[] = {24, 40, 56};
constexpr int kept_block_sizes = 3;
constexpr int blocks_kept_per_size = 64;
struct kept_block_bin {
    int count;
    void *blocks[blocks_kept_per_size];
};
extern constinit thread_local kept_block_bin kept_blocks[kept_block_sizes];

// For a caller whose blocks are all of size class b's very size: a kept block, or null. The
// caller fills the header; a block that is not a kept one comes from mymalloc.
inline void *take_kept_block(int b) {
    kept_block_bin &bin = kept_blocks[b];
    if (bin.count == 0) return nullptr;
    void *block = bin.blocks[--bin.count];
    ASAN_UNPOISON_MEMORY_REGION(block, kept_block_bytes[b]);
    return block;
}
// Keeps a block (its start, before any header) of size class b's very size for reuse: false
// when there is no room, and the caller frees it.
inline bool keep_kept_block(void *block, int b) {
    kept_block_bin &bin = kept_blocks[b];
    if (!keeps_blocks || bin.count == blocks_kept_per_size) return false;
    ASAN_POISON_MEMORY_REGION(block, kept_block_bytes[b]);
    bin.blocks[bin.count++] = block;
    return true;
}

// Allocates max(size, 1) bytes after the category's header; allocation failure is fatal.
void *mymalloc(size_t size, Memory_Type type);
void *myrealloc(void *ptr, size_t size, Memory_Type type);
void myfree(void *ptr, Memory_Type type);
// myfree for a block whose size, as last asked of mymalloc or myrealloc, the caller knows:
// a small block goes back to its bin without asking the allocator its size.
void myfree_sized(void *ptr, Memory_Type type, size_t size);

// The header word that sits immediately before a reference-counted block.
inline uint32_t *refcount_word(const void *p) {
    return reinterpret_cast<uint32_t *>(const_cast<char *>(static_cast<const char *>(p)) - 4);
}
// The int32 in front of the word: a string's memoised length, a list's or map's byte size.
inline int32_t *memo_word(const void *p) {
    return reinterpret_cast<int32_t *>(const_cast<char *>(static_cast<const char *>(p)) - 8);
}

// The shared empty string, list and map are immortal: their header word is written once, when
// they are made (the highest count, green), and never again, since workers take and drop them
// beside the main thread. Their holders are counted aside, atomically.
void make_immortal(const void *p);
// For a block whose count field is at the maximum: the holders of an immortal block (at least
// 2, at most the maximum), else the maximum.
uint32_t saturated_refcount(const void *p);
// Counts a reference taken (+1) or dropped (-1) on a block whose count field is at the
// maximum; only an immortal block's holders change.
void saturated_refcount_change(const void *p, int delta);

inline uint32_t refcount_of(const void *p) {
    uint32_t n = *refcount_word(p) & REFCOUNT_MASK;
    return n != REFCOUNT_MASK ? n : saturated_refcount(p);
}
inline gc_color gc_get_color(const void *p) {
    return static_cast<gc_color>(*refcount_word(p) >> REFCOUNT_COLOR_SHIFT);
}
inline void gc_set_color(const void *p, gc_color c) {
    uint32_t *w = refcount_word(p);
    *w = (*w & ~(7u << REFCOUNT_COLOR_SHIFT)) | (static_cast<uint32_t>(c) << REFCOUNT_COLOR_SHIFT);
}
// Whether the collector's gc_possible_root passes over the block: green, yellow and purple
// ones are never made candidate roots, so a release that leaves one held need not call it.
inline bool gc_passes_over(const void *p) {
    gc_color c = gc_get_color(p);
    return c == GC_GREEN || c == GC_YELLOW || c == GC_PURPLE;
}
inline bool gc_is_buffered(const void *p) { return (*refcount_word(p) & REFCOUNT_BUFFERED) != 0; }
inline void gc_set_buffered(const void *p, bool on) {
    uint32_t *w = refcount_word(p);
    *w = on ? (*w | REFCOUNT_BUFFERED) : (*w & ~REFCOUNT_BUFFERED);
}

// The count saturates: a block that once reached the maximum is never counted down or freed,
// since its true number of holders is no longer known. Immortal blocks start there.
inline bool refcount_saturated(const void *p) {
    return (*refcount_word(p) & REFCOUNT_MASK) == REFCOUNT_MASK;
}
inline void addref(const void *p) {
    uint32_t *w = refcount_word(p);
    if ((*w & REFCOUNT_MASK) != REFCOUNT_MASK) ++*w;
    else saturated_refcount_change(p, 1);
}
// Drops one reference; returns the count left (the maximum for a saturated block).
inline uint32_t delref(const void *p) {
    uint32_t *w = refcount_word(p);
    if ((*w & REFCOUNT_MASK) == REFCOUNT_MASK) {
        saturated_refcount_change(p, -1);
        return REFCOUNT_MASK;
    }
    if ((*w & REFCOUNT_MASK) != 0) --*w;
    return *w & REFCOUNT_MASK;
}
// For tests and the collector: sets the count field, keeping colour and buffered bit.
inline void refcount_set(const void *p, uint32_t n) {
    uint32_t *w = refcount_word(p);
    *w = (*w & ~REFCOUNT_MASK) | (n & REFCOUNT_MASK);
}

// Reference-counted strings: [int32 length][header word][characters][NUL].
char *str_dup(const char *s);
// A new string of n bytes copied from s (which need not be NUL-terminated).
char *str_dup_n(const char *s, size_t n);
const char *str_ref(const char *s);
inline int32_t memo_strlen(const char *s) { return *memo_word(s); }
// s, a string whose only reference the caller holds, with n bytes of t appended. The block
// grows geometrically and may move; its spare room is invisible, the memo holding the length.
// The length must stay below INT32_MAX.
char *str_append_unshared(char *s, const char *t, size_t n);
// The shared empty string (one more reference).
const char *empty_string();
// Frees a string block whose last reference has gone.
void free_string_block(const char *s);
// Drops one reference to a string block and frees it at zero. Inline: most drops leave the
// string to other holders.
inline void free_str(const char *s) {
    if (s && delref(s) == 0) free_string_block(s);
}

inline Var str_var(const char *s) { Var r; r.v.str = s; r.type = TYPE_STR; return r; }
// A STR value holding a new copy of s.
inline Var str_dup_var(const char *s) { return str_var(str_dup(s)); }
