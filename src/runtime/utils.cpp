// Value-wide operations. Release, equality and size walk nested lists and maps with
// explicit work lists: a programmer can build a value nested a million deep, and none of
// these may recurse once per level. Owns zero, nothing, clear and none.
#include "runtime/utils.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/garbage.h"
#include "database/quota.h"
#include "database/waif.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/streams.h"
#include "server/server.h"

Var zero = int_var(0);
Var nothing = obj_var(NOTHING);
Var clear = [] { Var v; v.v.num = 0; v.type = TYPE_CLEAR; return v; }();
Var none = none_var();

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
    Num n = list_length(v);
    for (Num i = n; i >= 1; i--)
        if (v.v.list[i].is_complex()) release_pending.push_back(v.v.list[i]);
    free_unless_buffered(v.v.list, M_LIST);
}

void release_map(Var v) {
    if (delref(v.v.ptr) > 0) {
        gc_possible_root(v);
        return;
    }
    std::vector<rbnode *> nodes;
    if (v.v.tree->root) nodes.push_back(v.v.tree->root);
    while (!nodes.empty()) {
        rbnode *n = nodes.back();
        nodes.pop_back();
        for (rbnode *child : n->link)
            if (child) nodes.push_back(child);
        if (n->key.is_complex()) release_pending.push_back(n->key);
        if (n->value.is_complex()) release_pending.push_back(n->value);
        myfree(n, M_NODE);
    }
    v.v.tree->root = nullptr;
    v.v.tree->size = 0;
    free_unless_buffered(v.v.tree, M_TREE);
}

void release_anon(Var v) {
    Object *o = v.v.anon;
    if (delref(o) > 0) {
        gc_possible_root(v);
        return;
    }
    if (db_object_has_flag(o, OBJFLAG_RECYCLED)) {
        free_unless_buffered(o, M_ANON);
    } else if (db_object_has_flag(o, OBJFLAG_INVALID)) {
        incr_quota(o->owner);
        db_destroy_anonymous_object(o);
        free_unless_buffered(o, M_ANON);
    } else {
        queue_anonymous_object(v);
    }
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
        if (delref(v.v.ptr) == 0) destroyed_waifs.emplace(v.v.waif, false);
        break;
    default:
        break;
    }
}

} // namespace

void complex_free_var(Var v) {
    if (!v.v.ptr) return;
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
    if (v.type == TYPE_LIST) myfree(v.v.list, M_LIST);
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

} // namespace

int equality(Var a, Var b, int case_matters) {
    pair_result first = compare_pair(a, b, case_matters);
    if (first != pair_result::EXPAND) return first == pair_result::EQUAL;
    std::vector<var_pair> work;
    push_element_pairs(work, a, b);
    while (!work.empty()) {
        var_pair p = work.back();
        work.pop_back();
        switch (compare_pair(p.a, p.b, case_matters)) {
        case pair_result::UNEQUAL:
            return 0;
        case pair_result::EXPAND:
            push_element_pairs(work, p.a, p.b);
            break;
        case pair_result::EQUAL:
            break;
        }
    }
    return 1;
}

template <typename T> static int three_way(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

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

static bool size_unknown(Var v) { return v.is_collection() && *memo_word(v.v.ptr) == 0; }

// value_bytes of a value whose collections (if any) already have their sizes memoised.
static int64_t known_bytes(Var v) {
    switch (v.type) {
    case TYPE_FLOAT: return 24;
    case TYPE_STR: return int64_t{memo_strlen(v.v.str)} + 17;
    case TYPE_LIST: case TYPE_MAP: return int64_t{*memo_word(v.v.ptr)} + 16;
    case TYPE_WAIF: return int64_t{waif_bytes(v.v.waif)} + 16;
    default: return 16;
    }
}

namespace {

// One collection whose size is being summed: a list walks its slots, a map its nodes.
struct size_frame {
    Var c;
    Num next;                    // lists: the next slot
    std::vector<rbnode *> nodes; // maps: nodes still to add
    int64_t sum;
};

size_frame open_frame(Var c) {
    size_frame f{c, 1, {}, 16};
    if (c.type == TYPE_MAP && c.v.tree->root) f.nodes.push_back(c.v.tree->root);
    return f;
}

// Adds what the frame can; returns a nested collection that must be sized first, or NONE
// when the frame is complete.
Var advance_frame(size_frame &f) {
    if (f.c.type == TYPE_LIST) {
        for (; f.next <= list_length(f.c); f.next++) {
            Var e = f.c.v.list[f.next];
            if (size_unknown(e)) return e;
            f.sum += known_bytes(e);
        }
        return none;
    }
    while (!f.nodes.empty()) {
        rbnode *n = f.nodes.back();
        if (size_unknown(n->value)) return n->value;
        f.sum += known_bytes(n->key) + known_bytes(n->value) + 24;
        f.nodes.pop_back();
        for (rbnode *child : n->link)
            if (child) f.nodes.push_back(child);
    }
    return none;
}

} // namespace

int collection_bytes(Var c) {
    if (!size_unknown(c)) return *memo_word(c.v.ptr);
    std::vector<size_frame> frames;
    frames.push_back(open_frame(c));
    while (!frames.empty()) {
        Var nested = advance_frame(frames.back());
        if (nested.type != TYPE_NONE) {
            frames.push_back(open_frame(nested));
            continue;
        }
        *memo_word(frames.back().c.v.ptr) = saturate_int(frames.back().sum);
        frames.pop_back();
    }
    return *memo_word(c.v.ptr);
}

int value_bytes(Var v) {
    if (size_unknown(v)) collection_bytes(v);
    return saturate_int(known_bytes(v));
}

// ---- references for programmers ------------------------------------------------------------

Var anonymizing_var_ref(Var v, Objid progr) {
    if (v.type != TYPE_ANON) return var_ref(v);
    if (v.v.anon && valid(progr) && (is_wizard(progr) || v.v.anon->owner == progr))
        return complex_var_ref(v);
    Var hidden;
    hidden.type = TYPE_ANON;
    hidden.v.anon = nullptr;
    return hidden;
}

Objid get_system_object(const char *name) {
    if (!valid(SYSTEM_OBJECT)) return NOTHING;
    Var value;
    db_prop_handle h = db_find_property(obj_var(SYSTEM_OBJECT), name, &value);
    if (!h.ptr) return NOTHING;
    if (value.type == TYPE_OBJ) return value.v.obj;
    if (h.built_in) free_var(value);
    return NOTHING;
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

// Stand-in until value printing exists.
void stream_add_raw_bytes_to_binary(Stream *s, const char *bytes, int len) {
    for (int i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (ascii_isprint(c) && c != '~')
            stream_add_char(s, static_cast<char>(c));
        else
            stream_printf(s, "~%02X", c);
    }
}
