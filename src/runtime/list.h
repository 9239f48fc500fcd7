// Lists: a refcounted array of Var whose slot 0 holds the length, edited copy-on-write; the
// literal and string forms of values; the binary-string conversions; and the built-ins of
// values, lists and sets (register_list). Owns emptylist.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/structures.h"

extern Var emptylist;

inline Num list_length(Var list) { return list.v.list[0].v.num; }

// Unless a comment says that it borrows, an operation consumes the list and value references
// passed to it and returns a list that belongs to the caller. Positions are trusted: callers
// check bounds. A list held only by the caller is changed in place; a shared one is copied.

// A list of length n whose slots 1..n the caller fills; n <= 0 gives emptylist. Every list
// block comes from here or from the operations below, which size blocks by their length.
Var new_list(int n);

// Lists of one or two elements, the argument lists of most calls, have blocks of the largest
// kept size (their two slots, the length and the header): they are taken and given back
// without the allocator's size classes.
constexpr Num SMALL_LIST_SLOTS = 2;
constexpr int SMALL_LIST_BIN = kept_block_sizes - 1;
constexpr size_t LIST_HEADER = 8; // the memo and the refcount word
// The slots of a kept block for a small list, its header fresh and its length the caller's to
// set; null when none is kept.
inline Var *take_small_list_block() {
    void *kept = take_kept_block(SMALL_LIST_BIN);
    if (!kept) return nullptr;
    Var *slots = reinterpret_cast<Var *>(static_cast<char *>(kept) + LIST_HEADER);
    *refcount_word(slots) = 1; // green, unbuffered, as mymalloc leaves a block
    *memo_word(slots) = 0;
    return slots;
}
// new_list(1) holding v, whose reference passes to the list.
inline Var singleton_list(Var v) {
    Var list;
    list.type = TYPE_LIST;
    list.v.list = take_small_list_block();
    if (!list.v.list) list = new_list(1);
    list.v.list[0] = int_var(1);
    list.v.list[1] = v;
    return list;
}
// Releases every element; the caller frees the block.
void destroy_list(Var list);
// free_list_block for a block that the kept blocks do not take.
void free_unkept_list_block(Var list);
// Frees the block of a list (not emptylist) whose elements are gone or hold no references; it
// still holds its length. A small list's block (lengths 1 and 2) goes back to the kept blocks
// inline.
inline void free_list_block(Var list) {
    Num n = list_length(list);
    void *block = reinterpret_cast<char *>(list.v.list) - LIST_HEADER;
    if (n >= 1 && n <= SMALL_LIST_SLOTS && keep_kept_block(block, SMALL_LIST_BIN)) return;
    free_unkept_list_block(list);
}
// Borrows; the memoised byte size (16 plus each element's value_bytes).
int list_sizeof(Var *list);
// Borrows; a new list holding new references to the same elements, with the source's colour.
Var list_dup(Var list);
// Borrows; 1 if the same block, or the same length and pairwise equal.
int listequal(Var a, Var b, int case_matters);

Var listappend(Var list, Var value);
// value goes before position pos; pos <= 0 counts as 1, pos > length as length + 1.
Var listinsert(Var list, Var value, int pos);
Var listset(Var list, Var value, int i);
Var listdelete(Var list, int i);
Var listconcat(Var a, Var b);
// Elements 1..from-1, the replacement's elements, then elements to+1..length.
Var listrangeset(Var list, int from, int to, Var replacement);
// Elements from..to; emptylist when to < from.
Var sublist(Var list, int from, int to);

typedef int (*listfunc)(Var value, void *data, int first);
// Borrows; calls fn on each element in order until one returns non-zero, and returns that.
int listforeach(Var list, listfunc fn, void *data);

// The list with value appended unless an element equal to it (case ignored) is present.
Var setadd(Var list, Var value);
// The list without the first element equal to value (case ignored); value is consumed.
Var setremove(Var list, Var value);
// Borrows; the index of the first equal element of a LIST, or the position in key order of
// the first entry of a MAP whose value is equal; 0 when none or for any other type.
int ismember(Var value, Var collection, int case_matters);

// A list or map changed in place keeps a known memoised size current instead of clearing it:
// the new size is the old plus the bytes added minus the bytes removed. An unknown memo (0)
// stays unknown. `removed` of -1 means "not exactly known" and clears the memo.
inline bool size_memo_known(const void *block) { return *memo_word(block) != 0; }
void size_memo_update(void *block, int64_t added, int64_t removed);
// The bytes an element takes out of its collection's memo when it leaves, or -1 when they are
// not exactly known: the figure saturated, or the slot holds NONE because a caller moved its
// value out to change it in place (such callers leave NONE in the slot, and the memo is then
// cleared when the value is stored back).
int64_t size_memo_leaving_bytes(Var v);

// Appends the literal form of v (strings quoted, errors by name, collections with contents).
void unparse_value(Stream *s, Var v);
// A new string holding the string form of v; for a STR, the same string with one more reference.
const char *value2str(Var v);

// The conversions below answer in a buffer of their own (one per thread), valid until the
// thread's next call of the same conversion; callers copy the result (str_dup) to keep it.
// Binary form: printable bytes and spaces other than "~" as themselves, every other byte as
// "~XX" with upper-case hex digits.
const char *raw_bytes_to_binary(const char *bytes, int len);
void stream_add_raw_bytes_to_binary(Stream *s, const char *bytes, int len);
// The bytes a binary string stands for and their count; null when the string is malformed.
const char *binary_to_raw_bytes(const char *binary, int *len);
// The printable bytes and spaces of len bytes; every other byte is dropped.
const char *raw_bytes_to_clean(const char *bytes, int len);
// s itself, with its length: the clean filter's inverse is the identity.
const char *clean_to_raw_bytes(const char *s, int *len);

// Whether chr() may produce the byte for a programmer: 0-255 for wizards, 32-254 for others,
// and never a line feed for anybody, since the database file stores strings as raw lines.
bool chr_byte_allowed(Num byte, bool wizard);

// A new list of the values, whose references pass to it; left yellow (visited by the
// collector) when not empty.
Var list_of_values(const std::vector<Var> &values);
// The answer with a list result (consumed): the space package when its value_bytes passes
// the cached max_list_value_bytes.
package checked_list_pack(Var list);

// The work of sort() and all_members() as background jobs, on job lists that their built-ins
// prepare on the main thread. On a worker they only read what the main thread can also see,
// and hand back values that the job list holds (moving them out of it) or that they make.
// sort: job {elements, keys, natural, reverse}; elements is the job's own copy of the list,
// keys a LIST (empty: sort by the elements), natural and reverse INT 1 or 0. The result is
// elements in sorted order, or ERR E_INVARG (keys of another length) or E_TYPE (values of
// mixed or unordered types).
void sort_job(Var job, Var *result);
// all_members: job {value, list, empty list}; the result is the list of the positions of the
// elements equal to value with case ignored, or the job's empty list when there are none.
void all_members_job(Var job, Var *result);

// Registers the list area's built-ins: values, lists and strings.
void register_list();
