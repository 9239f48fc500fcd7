// Value-wide operations. Release, equality and size walk nested lists and maps with
// explicit work lists: a programmer can build a value nested a million deep, and none of
// these may recurse once per level. Also the string helpers and the string built-ins.
#include "runtime/utils.h"

#include <algorithm>
#include <cstdarg>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/package.h"
#include "runtime/panic.h"
#include "runtime/streams.h"

Var complex_var_ref(Var v) {
    if (v.type == TYPE_ANON) {
        if (!v.v.anon) return v;
        addref(v.v.ptr);
        if (gc_get_color(v.v.ptr) != GC_BLACK) gc_set_color(v.v.ptr, GC_BLACK);
        return v;
    }
    if (v.is_complex() && v.v.ptr) addref(v.v.ptr);
    return v;
}

// ---- release -------------------------------------------------------------------------

namespace {

// Values waiting to lose one reference. A release that happens while another is draining
// (a destroyed anonymous object drops its own values) only adds to the list.
thread_local std::vector<Var> release_pending;
thread_local bool release_draining = false;

void free_unless_buffered(void *p, Memory_Type type) {
    gc_set_color(p, GC_BLACK);
    if (!gc_is_buffered(p)) myfree(p, type);
}

void release_list(Var v) {
    if (v.v.list == emptylist.v.list) { // never counted down
        gc_possible_root(v);
        return;
    }
    if (delref(v.v.ptr) > 0) {
        gc_possible_root(v);
        return;
    }
    destroy_list(v); // its releases only join release_pending while we drain
    gc_set_color(v.v.list, GC_BLACK);
    if (!gc_is_buffered(v.v.list)) free_list_block(v);
}

void release_map(Var v) {
    if (delref(v.v.ptr) > 0) {
        gc_possible_root(v);
        return;
    }
    destroy_map(v);
    free_unless_buffered(v.v.tree, M_TREE);
}

void release_anon(Var v) {
    Object *o = v.v.anon;
    if (delref(o) > 0) {
        gc_possible_root(v);
        return;
    }
    if (db_release_anonymous(v)) free_unless_buffered(o, M_ANON);
}

void release_one(Var v) {
    switch (v.type) {
    case TYPE_STR:
        free_str(v.v.str);
        break;
    case TYPE_LIST:
        release_list(v);
        break;
    case TYPE_MAP:
        release_map(v);
        break;
    case TYPE_ITER:
        if (delref(v.v.ptr) == 0) destroy_iter(v);
        break;
    case TYPE_ANON:
        if (v.v.anon) release_anon(v);
        break;
    case TYPE_WAIF:
        if (delref(v.v.ptr) == 0) waif_released(v.v.waif);
        break;
    default:
        break;
    }
}

// The longest unshared list whose release looks at its elements to free it at once.
constexpr Num AT_ONCE_LIST_LENGTH = 8;

// Whether the unshared list v is short and its elements hold no references, like the
// argument list of most calls.
bool flat_short_list(Var v) {
    Num n = list_length(v);
    if (n > AT_ONCE_LIST_LENGTH) return false;
    for (Num i = 1; i <= n; i++)
        if (v.v.list[i].is_complex()) return false;
    return true;
}

// Outside a drain, a release that frees nothing else or only drops a shared count is done at
// once: it is what draining a list of that one value would do.
bool released_at_once(Var v) {
    if (v.type == TYPE_STR) {
        free_str(v.v.str);
        return true;
    }
    if ((v.type != TYPE_LIST && v.type != TYPE_MAP) || v.v.ptr == emptylist.v.list) return false;
    if (refcount_of(v.v.ptr) > 1) {
        delref(v.v.ptr);
        if (!gc_passes_over(v.v.ptr)) gc_possible_root(v);
        return true;
    }
    if (v.type != TYPE_LIST || !flat_short_list(v)) return false;
    delref(v.v.list);
    gc_set_color(v.v.list, GC_BLACK);
    if (!gc_is_buffered(v.v.list)) free_list_block(v);
    return true;
}

} // namespace

// The general release, kept apart so that the calls taken at once need little of a frame.
[[gnu::noinline]] static void release_through_pending(Var v) {
    release_pending.push_back(v);
    if (release_draining) return;
    release_draining = true;
    while (!release_pending.empty()) {
        Var next = release_pending.back();
        release_pending.pop_back();
        release_one(next);
    }
    release_draining = false;
}

void complex_free_var(Var v) {
    if (!v.v.ptr) return;
    if (!release_draining && released_at_once(v)) return;
    release_through_pending(v);
}

Var complex_var_dup(Var v) {
    switch (v.type) {
    case TYPE_STR:
        return str_var(str_dup(v.v.str));
    case TYPE_LIST:
        return list_dup(v);
    case TYPE_MAP:
        return map_dup(v);
    case TYPE_WAIF:
        return dup_waif(v.v.waif);
    case TYPE_ITER:
        panic_vesk("ITER_DUP: don't do this");
    case TYPE_ANON:
        panic_vesk("cannot var_dup() anonymous objects\n");
    default:
        return v;
    }
}

int var_refcount(Var v) {
    switch (v.type) {
    case TYPE_STR: case TYPE_LIST: case TYPE_MAP: case TYPE_ITER: case TYPE_WAIF:
        return static_cast<int>(refcount_of(v.v.ptr));
    case TYPE_ANON:
        return v.v.anon ? static_cast<int>(refcount_of(v.v.ptr)) : 1;
    default:
        return 1;
    }
}

void aux_free(Var v) {
    if (v.type == TYPE_LIST) free_list_block(v);
    else if (v.type == TYPE_MAP) myfree(v.v.tree, M_TREE);
    else if (v.type == TYPE_ANON) myfree(v.v.anon, M_ANON);
}

// ---- equality and order ---------------------------------------------------------------

int ascii_strcasecmp(const char *a, const char *b) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    for (;; p++, q++) {
        int d = ascii_tolower(*p) - ascii_tolower(*q);
        if (d != 0 || *p == 0) return d;
    }
}

int ascii_strncasecmp(const char *a, const char *b, size_t n) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    for (; n > 0; n--, p++, q++) {
        int d = ascii_tolower(*p) - ascii_tolower(*q);
        if (d != 0 || *p == 0) return d;
    }
    return 0;
}

static int string_compare(const char *a, const char *b, int case_matters) {
    return case_matters ? strcmp(a, b) : ascii_strcasecmp(a, b);
}

namespace {

enum class pair_result { EQUAL, UNEQUAL, EXPAND };

// Compares one pair; collections that need their elements compared answer EXPAND.
pair_result compare_pair(Var a, Var b, int case_matters) {
    if (a.type != b.type) {
        if (a.type == TYPE_BOOL && b.type == TYPE_INT) return b.v.num == (a.v.truth ? 1 : 0) ? pair_result::EQUAL : pair_result::UNEQUAL;
        if (a.type == TYPE_INT && b.type == TYPE_BOOL) return a.v.num == (b.v.truth ? 1 : 0) ? pair_result::EQUAL : pair_result::UNEQUAL;
        return pair_result::UNEQUAL;
    }
    auto result = [](bool eq) { return eq ? pair_result::EQUAL : pair_result::UNEQUAL; };
    switch (a.type) {
    case TYPE_INT: case TYPE_OBJ: case TYPE_ANON: case TYPE_WAIF:
        return result(a.v.num == b.v.num);
    case TYPE_ERR:
        return result(a.v.err == b.v.err);
    case TYPE_FLOAT:
        return result(a.v.fnum == b.v.fnum);
    case TYPE_BOOL:
        return result(a.v.truth == b.v.truth);
    case TYPE_STR:
        if (a.v.str == b.v.str) return pair_result::EQUAL;
        if (memo_strlen(a.v.str) != memo_strlen(b.v.str)) return pair_result::UNEQUAL;
        return result(string_compare(a.v.str, b.v.str, case_matters) == 0);
    case TYPE_CLEAR: case TYPE_NONE:
        return pair_result::EQUAL;
    case TYPE_LIST:
        if (a.v.list == b.v.list) return pair_result::EQUAL;
        return list_length(a) == list_length(b) ? pair_result::EXPAND : pair_result::UNEQUAL;
    case TYPE_MAP:
        if (a.v.tree == b.v.tree) return pair_result::EQUAL;
        return maplength(a) == maplength(b) ? pair_result::EXPAND : pair_result::UNEQUAL;
    default:
        panic_vesk("EQUALITY: Unknown value type");
    }
}

// Pushes the element pairs of two collections of equal length, so that they are compared
// in order (last pushed first).
void push_element_pairs(std::vector<var_pair> &work, Var a, Var b) {
    size_t start = work.size();
    if (a.type == TYPE_LIST) {
        for (Num i = 1; i <= list_length(a); i++) work.push_back({a.v.list[i], b.v.list[i]});
    } else {
        rbtrav ta, tb;
        rbtrav_start(&ta, a.v.tree);
        rbtrav_start(&tb, b.v.tree);
        for (; ta.it && tb.it; rbtrav_next(&ta), rbtrav_next(&tb)) {
            work.push_back({ta.it->key, tb.it->key});
            work.push_back({ta.it->value, tb.it->value});
        }
    }
    std::reverse(work.begin() + start, work.end());
}

// The pairs of blocks whose elements are already on the work list or found equal. Meeting
// such a pair again adds nothing, and without it a value built by doubling (a = {a, a}, 60
// times over) would be compared once per path, 2^60 times.
struct block_pair_hash {
    size_t operator()(const std::pair<const void *, const void *> &p) const {
        return std::hash<const void *>()(p.first) * 31 + std::hash<const void *>()(p.second);
    }
};
typedef std::unordered_set<std::pair<const void *, const void *>, block_pair_hash> block_pairs;

// Pairs expanded before any is remembered: most comparisons are of small values, which then
// need no table.
constexpr size_t UNREMEMBERED_EXPANSIONS = 1000;

} // namespace

int equality(Var a, Var b, int case_matters) {
    pair_result first = compare_pair(a, b, case_matters);
    if (first != pair_result::EXPAND) return first == pair_result::EQUAL;
    std::vector<var_pair> work;
    block_pairs expanded;
    size_t expansions = 0;
    push_element_pairs(work, a, b);
    while (!work.empty()) {
        var_pair p = work.back();
        work.pop_back();
        switch (compare_pair(p.a, p.b, case_matters)) {
        case pair_result::UNEQUAL:
            return 0;
        case pair_result::EXPAND:
            if (++expansions <= UNREMEMBERED_EXPANSIONS || expanded.insert({p.a.v.ptr, p.b.v.ptr}).second)
                push_element_pairs(work, p.a, p.b);
            break;
        case pair_result::EQUAL:
            break;
        }
    }
    return 1;
}

int compare(Var a, Var b, int case_matters) {
    if (a.type != b.type) return a.type - b.type;
    switch (a.type) {
    case TYPE_INT: case TYPE_OBJ:
        return three_way(a.v.num, b.v.num);
    case TYPE_ERR:
        return three_way(a.v.err, b.v.err);
    case TYPE_FLOAT:
        if (a.v.fnum == b.v.fnum) return 0;
        return a.v.fnum - b.v.fnum < 0 ? -1 : 1;
    case TYPE_BOOL:
        return three_way(int{a.v.truth}, int{b.v.truth});
    case TYPE_STR:
        if (a.v.str == b.v.str) return 0;
        return three_way(string_compare(a.v.str, b.v.str, case_matters), 0);
    case TYPE_ANON: case TYPE_WAIF:
        if (a.v.ptr == b.v.ptr) return 0;
        return std::less<void *>()(a.v.ptr, b.v.ptr) ? -1 : 1;
    default:
        panic_vesk("COMPARE: Invalid value type");
    }
}

int is_true(Var v) {
    switch (v.type) {
    case TYPE_INT: return v.v.num != 0;
    case TYPE_FLOAT: return v.v.fnum != 0.0;
    case TYPE_STR: return v.v.str && *v.v.str != '\0';
    case TYPE_LIST: return list_length(v) > 0;
    case TYPE_MAP: return !mapempty(v);
    case TYPE_BOOL: return v.v.truth;
    default: return 0;
    }
}

// ---- sizes ------------------------------------------------------------------------------

static int saturate_int(int64_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int>(n); }

namespace {

constexpr int64_t WAIF_RECORD_BYTES = 56;

// One value whose size is being summed: a list walks its slots, a map its nodes (key, then
// value), a waif its stored values. Lists and maps memoise their sums; a waif has no memo, so
// its sum is handed to the frame below it as `carried`.
struct size_frame {
    Var c;
    Num next;                    // lists and waifs: the next slot (from 1)
    std::vector<rbnode *> nodes; // maps: nodes still to add
    bool key_done;               // maps: the top node's key is summed
    const Var *values;           // waifs: the stored values
    int32_t count;
    int64_t sum;
    int64_t carried; // a finished waif's value_bytes, for the element that opened it; -1: none
};

// The waifs met in one size walk: one met again, inside itself or elsewhere, counts as its
// bare record, so that a waif holding itself through a map has a finite size.
using waif_set = std::unordered_set<Waif *>;

size_frame open_frame(Var c) {
    size_frame f{c, 1, {}, false, nullptr, 0, 16, -1};
    if (c.type == TYPE_MAP && c.v.tree->root) f.nodes.push_back(c.v.tree->root);
    if (c.type == TYPE_WAIF) {
        f.count = waif_stored_values(c.v.waif, &f.values);
        f.sum = WAIF_RECORD_BYTES;
    }
    return f;
}

// The bytes of element e of frame f when they are known now; else false, with the value
// whose frame must be opened first in *nested.
bool element_bytes(size_frame &f, Var e, waif_set &seen, int64_t *bytes, Var *nested) {
    if (e.type == TYPE_WAIF) {
        if (f.carried >= 0) {
            *bytes = f.carried;
            f.carried = -1;
        } else if (!seen.insert(e.v.waif).second) {
            *bytes = WAIF_RECORD_BYTES + 16;
        } else {
            *nested = e;
            return false;
        }
        return true;
    }
    if (size_unknown(e)) {
        *nested = e;
        return false;
    }
    *bytes = known_value_bytes(e);
    return true;
}

// Adds what the frame can; returns a nested value that must be sized first, or NONE when the
// frame is complete.
Var advance_frame(size_frame &f, waif_set &seen) {
    int64_t bytes;
    Var nested = none;
    if (f.c.type != TYPE_MAP) {
        Num length = f.c.type == TYPE_LIST ? list_length(f.c) : f.count;
        const Var *slots = f.c.type == TYPE_LIST ? f.c.v.list + 1 : f.values;
        for (; f.next <= length; f.next++) {
            if (!element_bytes(f, slots[f.next - 1], seen, &bytes, &nested)) return nested;
            f.sum += bytes;
        }
        return none;
    }
    while (!f.nodes.empty()) {
        rbnode *n = f.nodes.back();
        if (!f.key_done) {
            if (!element_bytes(f, n->key, seen, &bytes, &nested)) return nested;
            f.sum += bytes + 24;
            f.key_done = true;
        }
        if (!element_bytes(f, n->value, seen, &bytes, &nested)) return nested;
        f.sum += bytes;
        f.key_done = false;
        f.nodes.pop_back();
        for (rbnode *child : n->link)
            if (child) f.nodes.push_back(child);
    }
    return none;
}

// Sums v (a collection of unknown size or a waif) with an explicit stack, so that no nesting
// of lists, maps and waifs recurses; returns its value_bytes.
int64_t walk_bytes(Var v) {
    waif_set seen;
    if (v.type == TYPE_WAIF) seen.insert(v.v.waif);
    std::vector<size_frame> frames;
    frames.push_back(open_frame(v));
    int64_t last = 0;
    while (!frames.empty()) {
        Var nested = advance_frame(frames.back(), seen);
        if (nested.type != TYPE_NONE) {
            frames.push_back(open_frame(nested));
            continue;
        }
        size_frame &done = frames.back();
        if (done.c.type == TYPE_WAIF) {
            last = done.sum + 16;
        } else {
            *memo_word(done.c.v.ptr) = saturate_int(done.sum);
            last = known_value_bytes(done.c);
        }
        frames.pop_back();
        if (!frames.empty() && done.c.type == TYPE_WAIF) frames.back().carried = last;
    }
    return last;
}

} // namespace

int collection_bytes(Var c) {
    if (size_unknown(c)) walk_bytes(c);
    return *memo_word(c.v.ptr);
}

int walked_value_bytes(Var v) {
    if (v.type == TYPE_WAIF || size_unknown(v)) return saturate_int(walk_bytes(v));
    return saturate_int(known_value_bytes(v));
}

// ---- error and type names -----------------------------------------------------------------

namespace {

struct error_entry {
    const char *name;
    const char *message;
};

constexpr error_entry error_table[] = {
    {"E_NONE", "No error"},
    {"E_TYPE", "Type mismatch"},
    {"E_DIV", "Division by zero"},
    {"E_PERM", "Permission denied"},
    {"E_PROPNF", "Property not found"},
    {"E_VERBNF", "Verb not found"},
    {"E_VARNF", "Variable not found"},
    {"E_INVIND", "Invalid indirection"},
    {"E_RECMOVE", "Recursive move"},
    {"E_MAXREC", "Too many verb calls"},
    {"E_RANGE", "Range error"},
    {"E_ARGS", "Incorrect number of arguments"},
    {"E_NACC", "Move refused by destination"},
    {"E_INVARG", "Invalid argument"},
    {"E_QUOTA", "Resource limit exceeded"},
    {"E_FLOAT", "Floating-point arithmetic error"},
    {"E_FILE", "File error"},
    {"E_EXEC", "Exec error"},
    {"E_INTRPT", "Interrupted"},
};
constexpr int error_count = sizeof error_table / sizeof error_table[0];

struct type_entry {
    int32_t tag;
    const char *name;
};

constexpr type_entry type_table[] = {
    {TYPE_INT, "integer"},  {TYPE_OBJ, "object"}, {TYPE_STR, "string"},
    {TYPE_ERR, "error"},    {TYPE_LIST, "list"},  {TYPE_FLOAT, "float"},
    {TYPE_MAP, "map"},      {TYPE_ANON, "anonymous object"}, {TYPE_WAIF, "waif"},
    {TYPE_BOOL, "bool"},    {TYPE_NUMERIC, "number"}, {TYPE_ANY, "any type"},
};

bool known_error(error e) { return e >= 0 && e < error_count; }

} // namespace

const char *unparse_error(error e) { return known_error(e) ? error_table[e].message : "Unknown Error"; }

const char *error_name(error e) { return known_error(e) ? error_table[e].name : "E_?"; }

int parse_error(const char *name) {
    for (int i = 0; i < error_count; i++)
        if (ascii_strcasecmp(name, error_table[i].name) == 0) return i;
    return -1;
}

const char *parse_type(var_type t) {
    for (const type_entry &e : type_table)
        if (e.tag == t) return e.name;
    return "unknown type";
}

// ---- string helpers and string built-ins ------------------------------------------------------
// Substring searches look, sixteen starts at a time, for where the needle's first and last
// bytes both are (in either case when case is ignored), and compare the rest from there.
// Should comparing come to cost more than the text passed over, the search goes on with
// Knuth-Morris-Pratt, so that a long text and a long needle always cost their sum rather than
// their product.

namespace {

// A text read forwards or from its end, with ASCII case folded or not.
struct text_reader {
    const unsigned char *p;
    int len;
    bool fold;
    bool reverse;
    unsigned char operator[](int i) const {
        unsigned char c = reverse ? p[len - 1 - i] : p[i];
        return fold ? ascii_tolower(c) : c;
    }
};

text_reader reader_of(const unsigned char *s, int len, bool fold, bool reverse) {
    return {s, len, fold, reverse};
}

// border[i]: the length of the longest proper border of the pattern's first i + 1 bytes.
struct kmp_pattern {
    text_reader what;
    std::vector<int> border;
};

kmp_pattern kmp_compile(text_reader what) {
    kmp_pattern k{what, std::vector<int>(static_cast<size_t>(what.len), 0)};
    for (int i = 1, b = 0; i < what.len; i++) {
        while (b > 0 && what[i] != what[b]) b = k.border[b - 1];
        if (what[i] == what[b]) b++;
        k.border[i] = b;
    }
    return k;
}

// The first start at or after `from`, in the text's reading direction, where the pattern (not
// empty) occurs; -1 if none.
int kmp_find(const kmp_pattern &k, const text_reader &text, int from) {
    int m = k.what.len;
    for (int i = from, q = 0; i < text.len; i++) {
        while (q > 0 && text[i] != k.what[q]) q = k.border[q - 1];
        if (text[i] == k.what[q]) q++;
        if (q == m) return i - m + 1;
    }
    return -1;
}

// Sixteen bytes at a time, in the compilers' portable vector type.
using byte_block = unsigned char __attribute__((vector_size(16)));
constexpr int BLOCK = sizeof(byte_block);

// The lanes of a comparison's result (each 0 or 0xFF) as the halves of the block in memory
// order, so that a lane's byte within its half counts from the half's low address.
struct lane_halves {
    uint64_t low, high;
    explicit lane_halves(byte_block hits) {
        memcpy(&low, &hits, 8);
        memcpy(&high, reinterpret_cast<const unsigned char *>(&hits) + 8, 8);
    }
};
// The first (last) lane set in a half that has one, counting from its low address.
int first_lane(uint64_t half) {
    return (std::endian::native == std::endian::little ? std::countr_zero(half)
                                                       : std::countl_zero(half)) /
           8;
}
int last_lane(uint64_t half) {
    return 7 - (std::endian::native == std::endian::little ? std::countl_zero(half)
                                                           : std::countr_zero(half)) /
                   8;
}

// One byte of the needle as the scan compares it: when case is ignored and it is a letter,
// in either case (setting the 0x20 bit folds a letter to lower case).
struct needle_byte {
    unsigned char byte;
    bool either_case;
    needle_byte(unsigned char c, bool fold)
        : byte(fold ? ascii_tolower(c) : c), either_case(fold && ascii_isalpha(c)) {}
    bool matches(unsigned char c) const { return (either_case ? c | 0x20 : c) == byte; }
    byte_block lanes(const unsigned char *p) const {
        byte_block block;
        memcpy(&block, p, BLOCK);
        if (either_case) block |= 0x20;
        return reinterpret_cast<byte_block>(block == byte);
    }
};

// The candidate starts below `end` of a needle of length len: where both its first and its
// last byte are, compared a block of starts at a time, so that most of the text is passed
// over without a look at each start. Each scan stops at the first candidate it meets.
class candidate_scan {
  public:
    candidate_scan(const unsigned char *s, int end, const unsigned char *w, int len, bool fold)
        : s(s), end(end), last_offset(len - 1), first(w[0], fold), last(w[len - 1], fold) {}
    // The first candidate at or after from, or end.
    int next(int from) const {
        int i = from;
        for (; i + BLOCK <= end; i += BLOCK) {
            lane_halves hits(both_at(i));
            if (hits.low) return i + first_lane(hits.low);
            if (hits.high) return i + 8 + first_lane(hits.high);
        }
        while (i < end && !is_candidate(i))
            i++;
        return i;
    }
    // The last candidate at or before from, or -1.
    int previous(int from) const {
        int i = from + 1; // one past the next start to look at
        for (; i >= BLOCK; i -= BLOCK) {
            lane_halves hits(both_at(i - BLOCK));
            if (hits.high) return i - 8 + last_lane(hits.high);
            if (hits.low) return i - BLOCK + last_lane(hits.low);
        }
        while (i > 0 && !is_candidate(i - 1))
            i--;
        return i - 1;
    }

  private:
    byte_block both_at(int i) const { return first.lanes(s + i) & last.lanes(s + i + last_offset); }
    bool is_candidate(int i) const {
        return first.matches(s[i]) && last.matches(s[i + last_offset]);
    }

    const unsigned char *s;
    int end;
    int last_offset;
    needle_byte first, last;
};

// Comparing beyond the positions passed over plus this much hands the search to KMP.
constexpr int64_t COMPARE_SLACK = 256;

// Finds the starts of what (not empty, and no longer than s) in s, in one direction: forward
// from the first start asked for, or backward.
class substring_finder {
  public:
    substring_finder(const char *s, int slen, const char *what, int wlen, int case_matters,
                     bool reverse)
        : s(reinterpret_cast<const unsigned char *>(s)),
          w(reinterpret_cast<const unsigned char *>(what)), slen(slen), wlen(wlen),
          fold(!case_matters), reverse(reverse), starts(this->s, slen - wlen + 1, w, wlen, fold) {}

    // Forward, the first start at or after from; backward, the last at or before it; -1 if
    // none. Forward calls must not go back, nor backward calls forward.
    int find(int from) {
        if (from < 0 || from > slen - wlen) return -1;
        if (origin < 0) origin = from;
        if (!kmp) {
            int answer = scan_and_compare(from);
            if (answer != GO_ON_WITH_KMP) return answer;
            kmp = kmp_compile(reader_of(w, wlen, fold, reverse));
            if (from < 0 || from > slen - wlen) return -1;
        }
        if (reverse) {
            int r = kmp_find(*kmp, reader_of(s, from + wlen, fold, true), 0);
            return r < 0 ? -1 : from - r;
        }
        return kmp_find(*kmp, reader_of(s, slen, fold, false), from);
    }

  private:
    static constexpr int GO_ON_WITH_KMP = -2;

    // The answer among the candidates from `from` on, or GO_ON_WITH_KMP (with `from` moved to
    // where KMP must go on) once comparing has cost more than the text passed over.
    int scan_and_compare(int &from) {
        const int dir = reverse ? -1 : 1;
        for (int i = from;; i += dir) {
            i = reverse ? starts.previous(i) : starts.next(i);
            if (i < 0 || i > slen - wlen) return -1;
            if (matches_at(i)) return i;
            if (compared > int64_t{i - origin} * dir + COMPARE_SLACK) {
                from = i + dir;
                return GO_ON_WITH_KMP;
            }
        }
    }
    // Whether what occurs at i, whose first byte is known to match; counts what it compares.
    bool matches_at(int i) {
        int j = 1;
        if (fold)
            while (j < wlen && ascii_tolower(s[i + j]) == ascii_tolower(w[j]))
                j++;
        else
            while (j < wlen && s[i + j] == w[j])
                j++;
        compared += j;
        return j == wlen;
    }

    const unsigned char *s, *w;
    int slen, wlen;
    bool fold, reverse;
    candidate_scan starts;
    std::optional<kmp_pattern> kmp;
    int origin = -1;
    int64_t compared = 0;
};

// Appends source with each occurrence of what (left to right, not overlapping) replaced by
// the text that next_with() answers for it.
template <typename With>
void add_replaced(Stream *out, const char *source, const char *what, int case_matters,
                  With next_with) {
    int slen = static_cast<int>(strlen(source)), wlen = static_cast<int>(strlen(what));
    int pos = 0;
    if (wlen > 0 && wlen <= slen) {
        substring_finder finder(source, slen, what, wlen, case_matters, false);
        for (int at; (at = finder.find(pos)) >= 0; pos = at + wlen) {
            stream_add_bytes(out, source + pos, static_cast<size_t>(at - pos));
            stream_add_string(out, next_with());
        }
    }
    stream_add_string(out, source + pos);
}

} // namespace

std::string str_printf(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

int strindex(const char *s, int slen, const char *what, int wlen, int case_matters) {
    if (wlen == 0) return 1;
    if (slen < wlen) return 0;
    return substring_finder(s, slen, what, wlen, case_matters, false).find(0) + 1;
}

int strrindex(const char *s, int slen, const char *what, int wlen, int case_matters) {
    if (wlen == 0) return slen + 1;
    if (slen < wlen) return 0;
    return substring_finder(s, slen, what, wlen, case_matters, true).find(slen - wlen) + 1;
}

void stream_add_strsub(Stream *s, const char *source, const char *what, const char *with,
                       int case_matters) {
    add_replaced(s, source, what, case_matters, [with] { return with; });
}

char *strtr(const char *source, int slen, const char *from, int flen, const char *to, int tlen,
            int case_matters) {
    // Every byte value has an entry, so bytes above 127 map to themselves unless named; an
    // entry of 0 deletes.
    unsigned char table[256];
    for (int c = 0; c < 256; c++) table[c] = static_cast<unsigned char>(c);
    for (int i = 0; i < flen; i++) {
        unsigned char f = static_cast<unsigned char>(from[i]);
        unsigned char t = i < tlen ? static_cast<unsigned char>(to[i]) : 0;
        if (!case_matters && ascii_isalpha(f)) {
            table[ascii_toupper(f)] = ascii_toupper(t);
            table[ascii_tolower(f)] = ascii_tolower(t);
        } else {
            table[f] = t;
        }
    }
    thread_local local_stream buffer;
    Stream *result = buffer.take();
    for (int i = 0; i < slen; i++) {
        unsigned char c = table[static_cast<unsigned char>(source[i])];
        if (c) stream_add_char(result, static_cast<char>(c));
    }
    return reset_stream(result);
}

Var substr(Var s, int from, int to) {
    Var r = str_var(to < from ? empty_string()
                              : str_dup_n(s.v.str + from - 1, static_cast<size_t>(to - from + 1)));
    free_var(s);
    return r;
}

Var strget(Var s, int i) { return str_var(str_dup_n(s.v.str + i - 1, 1)); }

Var strrangeset(Var s, int from, int to, Var with) {
    size_t len = static_cast<size_t>(memo_strlen(s.v.str));
    size_t wlen = static_cast<size_t>(memo_strlen(with.v.str));
    size_t head = from < 1 ? 0 : std::min(static_cast<size_t>(from) - 1, len);
    size_t tail_start = to < 0 ? 0 : std::min(static_cast<size_t>(to), len);
    size_t total = head + wlen + (len - tail_start);
    char *r = const_cast<char *>(empty_string());
    if (total > 0) {
        free_str(r);
        r = static_cast<char *>(mymalloc(total + 1, M_STRING));
        memcpy(r, s.v.str, head);
        memcpy(r + head, with.v.str, wlen);
        memcpy(r + head + wlen, s.v.str + tail_start, len - tail_start);
        r[total] = '\0';
    }
    free_var(s);
    free_var(with);
    return str_var(r);
}

namespace {

enum class star_seen { NONE, INNER, END };

// One verb name, the bytes [p, end), against the whole word.
bool verb_name_matches(const char *p, const char *end, const char *w) {
    star_seen star = star_seen::NONE;
    for (;; p++, w++) {
        for (; p < end && *p == '*'; p++) star = p + 1 == end ? star_seen::END : star_seen::INNER;
        bool name_over = p == end, word_over = *w == '\0';
        if (name_over) return word_over || star == star_seen::END;
        if (word_over) return star != star_seen::NONE;
        // An end star is the name's last character, so a difference here never matches.
        if (ascii_tolower(*p) != ascii_tolower(*w)) return false;
    }
}

} // namespace

int verbcasecmp(const char *names, const char *word) {
    if (names == word) return 1;
    for (const char *p = names; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        const char *end = p;
        while (*end && *end != ' ') end++;
        if (verb_name_matches(p, end, word)) return 1;
        p = end;
    }
    return 0;
}

// ---- the string built-ins ----

static package string_pack(const char *s, size_t len) {
    return make_var_pack(str_var(str_dup_n(s, len)));
}

// The optional offset argument of index() and rindex(); 0 when absent.
static Num offset_arg(const bf_args &args) { return args.has(4) ? args.num(4) : 0; }

static package bf_strcmp(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_int_pack(three_way(strcmp(args.str(1), args.str(2)), 0));
}

// The search runs over what follows the first `offset` characters, and the position counts
// from there.
static package bf_index(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Num offset = offset_arg(args);
    if (offset < 0) return make_error_pack(E_INVARG);
    int slen = args.str_length(1);
    if (offset > slen) return make_int_pack(0);
    int skip = static_cast<int>(offset);
    return make_int_pack(strindex(args.str(1) + skip, slen - skip, args.str(2),
                                  args.str_length(2), args.flag(3)));
}

// A negative offset cuts characters off the end; the position counts from the start.
static package bf_rindex(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Num offset = offset_arg(args);
    if (offset > 0) return make_error_pack(E_INVARG);
    Num searched = args.str_length(1) + offset;
    int wlen = args.str_length(2);
    if (searched < wlen) return make_int_pack(0);
    return make_int_pack(strrindex(args.str(1), static_cast<int>(searched), args.str(2), wlen,
                                   args.flag(3)));
}

static package bf_strsub(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (args.str_length(2) == 0) return make_error_pack(E_INVARG);
    Stream *s = new_stream(100);
    package p;
    try {
        stream_exceptions_guard guard;
        stream_add_strsub(s, args.str(1), args.str(2), args.str(3), args.flag(4));
        p = string_pack(s->buffer, static_cast<size_t>(stream_length(s)));
    } catch (const stream_too_big &) {
        p = make_space_pack();
    }
    free_stream(s);
    return p;
}

static package bf_strtr(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    const char *r = strtr(args.str(1), args.str_length(1), args.str(2), args.str_length(2),
                          args.str(3), args.str_length(3), args.flag(4));
    return string_pack(r, strlen(r));
}

namespace {

// Calls emit(start, length) for each field of subject cut at sep: at every separator when
// adjacent, else at runs of them with empty fields left out.
template <typename Emit>
void for_each_field(const char *subject, char sep, bool adjacent, Emit emit) {
    const char *p = subject;
    for (;;) {
        const char *end = strchr(p, sep);
        if (!end) end = p + strlen(p);
        if (adjacent || end > p) emit(p, static_cast<size_t>(end - p));
        if (*end == '\0') return;
        p = end + 1;
    }
}

} // namespace

static package bf_explode(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    const char *subject = args.str(1);
    char sep = args.has(2) && args.str(2)[0] ? args.str(2)[0] : ' ';
    bool adjacent = args.has(3) && args.num(3) != 0;
    int n = 0;
    for_each_field(subject, sep, adjacent, [&n](const char *, size_t) { n++; });
    Var r = new_list(n);
    int i = 0;
    for_each_field(subject, sep, adjacent, [&](const char *field, size_t len) {
        r.v.list[++i] = str_var(str_dup_n(field, len));
    });
    return make_var_pack(r);
}

namespace {

struct ansi_tag {
    const char *tag;
    const char *sequence; // null: one of the random colours
};

// Replaced in this order, each tag in one pass over the result of the previous one.
constexpr ansi_tag ansi_tags[] = {
    {"[red]", "\033[31m"},       {"[green]", "\033[32m"},     {"[yellow]", "\033[33m"},
    {"[blue]", "\033[34m"},      {"[purple]", "\033[35m"},    {"[cyan]", "\033[36m"},
    {"[normal]", "\033[0m"},     {"[inverse]", "\033[7m"},    {"[underline]", "\033[4m"},
    {"[bold]", "\033[1m"},       {"[bright]", "\033[1m"},     {"[unbold]", "\033[22m"},
    {"[blink]", "\033[5m"},      {"[unblink]", "\033[25m"},   {"[magenta]", "\033[35m"},
    {"[unbright]", "\033[22m"},  {"[white]", "\033[37m"},     {"[gray]", "\033[1;30m"},
    {"[grey]", "\033[1;30m"},    {"[beep]", "\a"},            {"[black]", "\033[30m"},
    {"[b:black]", "\033[40m"},   {"[b:red]", "\033[41m"},     {"[b:green]", "\033[42m"},
    {"[b:yellow]", "\033[43m"},  {"[b:blue]", "\033[44m"},    {"[b:magenta]", "\033[45m"},
    {"[b:purple]", "\033[45m"},  {"[b:cyan]", "\033[46m"},    {"[b:white]", "\033[47m"},
    {"[random]", nullptr},       {"[null]", ""},
};
static_assert(std::size(ansi_tags) == 32);

// Magenta is listed twice, so it comes up twice as often as each other colour.
constexpr const char *random_colours[] = {"\033[31m", "\033[32m", "\033[33m",
                                          "\033[34m", "\033[35m", "\033[35m"};

package replace_ansi_tags(const char *subject, bool remove) {
    Stream *text = new_stream(100), *next = new_stream(100);
    stream_add_string(text, subject);
    for (const ansi_tag &t : ansi_tags) {
        add_replaced(next, stream_contents(text), t.tag, 0, [&t, remove] {
            if (remove) return "";
            return t.sequence ? t.sequence : random_colours[lrand48() % 6];
        });
        std::swap(text, next);
        reset_stream(next);
    }
    package p = string_pack(text->buffer, static_cast<size_t>(stream_length(text)));
    free_stream(text);
    free_stream(next);
    return p;
}

} // namespace

static package bf_parse_ansi(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return replace_ansi_tags(args.str(1), false);
}

static package bf_remove_ansi(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return replace_ansi_tags(args.str(1), true);
}

constexpr bf_spec string_builtins_table[] = {
    {"explode", 1, 3, bf_explode, {TYPE_STR, TYPE_STR, TYPE_INT}},
    {"index", 2, 4, bf_index, {TYPE_STR, TYPE_STR, TYPE_ANY, TYPE_INT}},
    {"rindex", 2, 4, bf_rindex, {TYPE_STR, TYPE_STR, TYPE_ANY, TYPE_INT}},
    {"strcmp", 2, 2, bf_strcmp, {TYPE_STR, TYPE_STR}},
    {"strsub", 3, 4, bf_strsub, {TYPE_STR, TYPE_STR, TYPE_STR, TYPE_ANY}},
    {"strtr", 3, 4, bf_strtr, {TYPE_STR, TYPE_STR, TYPE_STR, TYPE_ANY}},
    {"parse_ansi", 1, 1, bf_parse_ansi, {TYPE_STR}},
    {"remove_ansi", 1, 1, bf_remove_ansi, {TYPE_STR}},
};

std::span<const bf_spec> string_builtins() { return string_builtins_table; }
