// Value-wide operations: references, release, copying, equality, order, truth, size;
// the error and type names; ASCII character classes; the string helpers and string built-ins.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "runtime/storage.h"
#include "runtime/structures.h"


Var complex_var_ref(Var v);
void complex_free_var(Var v);
Var complex_var_dup(Var v);

// A new reference: counted here for every block but an anonymous object's, whose colour
// changes too.
inline Var var_ref(Var v) {
    if (!v.is_complex()) return v;
    if (v.type == TYPE_ANON) return complex_var_ref(v);
    if (v.v.ptr) addref(v.v.ptr);
    return v;
}
inline void free_var(Var v) {
    if (v.is_complex()) complex_free_var(v);
}
inline Var var_dup(Var v) { return v.is_complex() ? complex_var_dup(v) : v; }
// Drops a reference that others still hold, as the operands of most instructions and the
// arguments of most built-ins are: a scalar needs nothing, and a string, list or map counted
// 2 or more (not saturated) whose colour the collector passes over only loses its count.
// False, with nothing done, for any other value.
inline bool dropped_shared(Var v) {
    if (!v.is_complex()) return true;
    bool string = v.type == TYPE_STR;
    if ((!string && !v.is_collection()) || !v.v.ptr) return false;
    uint32_t *word = refcount_word(v.v.ptr);
    // 2 or more and not saturated, in one unsigned comparison.
    if ((*word & REFCOUNT_MASK) - 2 >= REFCOUNT_MASK - 2) return false;
    if (!string && !gc_passes_over(v.v.ptr)) return false;
    --*word;
    return true;
}
// free_var with dropped_shared's case inline.
inline void release_operand(Var v) {
    if (!dropped_shared(v)) free_var(v);
}

int var_refcount(Var v);
// Frees the block of a LIST, MAP or ANON without touching what it holds (the collector's use).
void aux_free(Var v);

// -1, 0 or 1 as a is below, equal to or above b.
template <typename T> constexpr int three_way(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Intrusive lists whose records hold `next` and `prev`, the address of the link that points
// at them (the list head or the previous record's `next`), so that a record unlinks itself.
template <typename T> void link_at_head(T *&head, T *r) {
    r->next = head;
    r->prev = &head;
    if (head) head->prev = &r->next;
    head = r;
}

template <typename T> void unlink_record(T *r) {
    *r->prev = r->next;
    if (r->next) r->next->prev = r->prev;
    r->next = nullptr;
    r->prev = nullptr;
}

int equality(Var a, Var b, int case_matters);
int compare(Var a, Var b, int case_matters);
int is_true(Var v);
// The bytes of a value that is no waif and whose collections (if any) already have their
// sizes memoised.
inline int64_t known_value_bytes(Var v) {
    switch (v.type) {
    case TYPE_FLOAT: return 24;
    case TYPE_STR: return int64_t{memo_strlen(v.v.str)} + 17;
    case TYPE_LIST: case TYPE_MAP: return int64_t{*memo_word(v.v.ptr)} + 16;
    default: return 16;
    }
}
// A collection whose size is not memoised yet.
inline bool size_unknown(Var v) { return v.is_collection() && *memo_word(v.v.ptr) == 0; }
// value_bytes of a value that needs a walk: a waif, or a collection without a memoised size.
int walked_value_bytes(Var v);
// The bytes a value takes, saturated at INT32_MAX. Counted inline for all but waifs and
// collections of unknown size: size limits are checked on every step that builds a value.
inline int value_bytes(Var v) {
    if (v.type == TYPE_WAIF || size_unknown(v)) return walked_value_bytes(v);
    int64_t n = known_value_bytes(v);
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}
// The memoised byte size of a LIST or MAP (without the 16 of its Var), computed child-first
// without recursion; what list_sizeof and map_sizeof answer.
int collection_bytes(Var c);

// Error codes and type names.
const char *unparse_error(error e);
const char *error_name(error e);
int parse_error(const char *name);
const char *parse_type(var_type t);

// ASCII ("C" locale) character classes and case folding, independent of the process locale.
constexpr unsigned char ascii_tolower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
constexpr unsigned char ascii_toupper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
constexpr bool ascii_isdigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_isalpha(unsigned char c) { return (c | 32) >= 'a' && (c | 32) <= 'z'; }
constexpr bool ascii_isalnum(unsigned char c) { return ascii_isalpha(c) || ascii_isdigit(c); }
constexpr bool ascii_isspace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool ascii_isxdigit(unsigned char c) {
    return ascii_isdigit(c) || ((c | 32) >= 'a' && (c | 32) <= 'f');
}
// Printable in the POSIX sense: the graphic characters 0x21-0x7E.
constexpr bool ascii_isgraph(unsigned char c) { return c >= 0x21 && c <= 0x7E; }
constexpr bool ascii_isprint(unsigned char c) { return c >= 0x20 && c <= 0x7E; }
int ascii_strcasecmp(const char *a, const char *b);
int ascii_strncasecmp(const char *a, const char *b, size_t n);

// ---- string helpers and string built-ins ---------------------------------------------------

struct Stream;

// The printf-style text, for messages built outside a Stream.
std::string str_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// 1-based position of the first (strrindex: last) occurrence of the wlen bytes of what in the
// slen bytes of s, 0 if none; an empty what is found at the first (last) start.
int strindex(const char *s, int slen, const char *what, int wlen, int case_matters);
int strrindex(const char *s, int slen, const char *what, int wlen, int case_matters);
// Appends source with every occurrence of what (not empty) replaced by with, left to right.
void stream_add_strsub(Stream *s, const char *source, const char *what, const char *with,
                       int case_matters);
// source with the bytes of from translated to those of to (deleted past the end of to); the
// result lives in a buffer of strtr's own, valid until the next call.
char *strtr(const char *source, int slen, const char *from, int flen, const char *to, int tlen,
            int case_matters);
// Positions are 1-based and already checked by the caller.
// Consumes s; characters from..to, the empty string when to < from.
Var substr(Var s, int from, int to);
// Borrows s; character i as a new string.
Var strget(Var s, int i);
// Consumes s and with; s[1..from-1] + with + s[to+1..].
Var strrangeset(Var s, int from, int to, Var with);
// 1 if word matches one of the space-separated verb names in names, "*" marking where a
// name may be abbreviated.
int verbcasecmp(const char *names, const char *word);

// The string built-ins, which the list area registers.
struct bf_spec;
std::span<const bf_spec> string_builtins();
