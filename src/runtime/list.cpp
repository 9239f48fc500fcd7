// Lists: slot 0 holds the length, slots 1..n the elements, in a block with room for a few
// more; copy-on-write editing, in place when unshared, that keeps the memoised byte size
// current; the literal and string forms of values; the binary-string conversions; the list,
// set and value built-ins with sort() and all_members() as background jobs. Owns emptylist.
#include "runtime/list.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/pattern.h"
#include "runtime/strnatcmp.h"
#include "runtime/utils.h"
#include "runtime/panic.h"

// Constant-initialized: a static initializer elsewhere that makes it first must not see it
// reset afterwards.
constinit Var emptylist = [] {
    Var v{};
    v.v.list = nullptr;
    v.type = TYPE_LIST;
    return v;
}();

// A block holding n elements has room for slot_capacity(n): n rounded up to even for short
// lists, else n rounded up to the next of eight steps per doubling. An unshared list edited in
// place is then reallocated only when its length crosses a step, and a block wastes under an
// eighth; a built-in's argument list, a singleton grown by one, needs no reallocation.
static Num slot_capacity(Num n) {
    if (n <= 16) return (n + 1) & ~Num{1};
    Num step = Num{1} << (std::bit_width(static_cast<uint64_t>(n - 1)) - 4);
    return (n + step - 1) / step * step;
}

static size_t block_bytes(Num n) {
    return sizeof(Var) * (static_cast<size_t>(slot_capacity(n)) + 1);
}

static Var make_list_block(Num n) {
    static_assert(sizeof(Var) * (SMALL_LIST_SLOTS + 1) + LIST_HEADER ==
                  kept_block_bytes[SMALL_LIST_BIN]);
    Var v;
    v.type = TYPE_LIST;
    v.v.list = slot_capacity(n) == SMALL_LIST_SLOTS ? take_small_list_block() : nullptr;
    if (!v.v.list) v.v.list = static_cast<Var *>(mymalloc(block_bytes(n), M_LIST));
    v.v.list[0] = int_var(n);
    return v;
}

// Immortal, with its size (16: nothing but the record) known from the start, so that no thread
// writes its header.
static void make_emptylist() {
    if (emptylist.v.list) return;
    Var list = make_list_block(0);
    make_immortal(list.v.list);
    *memo_word(list.v.list) = 16;
    emptylist = list;
}

// Made while the process starts, before any thread runs, so that workers only ever read it;
// a static initializer elsewhere that needs it first makes it itself.
static const bool emptylist_made = (make_emptylist(), true);

// A list of length n to be filled by the caller, or emptylist.
static Var list_of_length(Num n) {
    if (n > 0) return make_list_block(n);
    make_emptylist();
    return var_ref(emptylist);
}

Var new_list(int n) { return list_of_length(n); }

void free_unkept_list_block(Var list) {
    myfree_sized(list.v.list, M_LIST, block_bytes(list_length(list)));
}

void destroy_list(Var list) {
    for (Num i = 1; i <= list_length(list); i++) free_var(list.v.list[i]);
}

Var list_dup(Var list) {
    Num n = list_length(list);
    if (n == 0) return new_list(0);
    Var r = make_list_block(n);
    for (Num i = 1; i <= n; i++) r.v.list[i] = var_ref(list.v.list[i]);
    *memo_word(r.v.list) = *memo_word(list.v.list); // same elements, same size
    gc_set_color(r.v.list, gc_get_color(list.v.list));
    return r;
}

int list_sizeof(Var *list) { return collection_bytes(*list); }

int listequal(Var a, Var b, int case_matters) { return equality(a, b, case_matters); }

// ---- the memoised size of changed collections ---------------------------------------------

void size_memo_update(void *block, int64_t added, int64_t removed) {
    int32_t *memo = memo_word(block);
    if (*memo == 0) return;
    // A saturated size is only a lower bound: nothing can be taken from it exactly.
    if (removed < 0 || (removed > 0 && *memo == INT32_MAX)) {
        *memo = 0;
        return;
    }
    int64_t n = int64_t{*memo} + added - removed;
    *memo = n >= INT32_MAX ? INT32_MAX : (n > 0 ? static_cast<int32_t>(n) : 0);
}

int64_t size_memo_leaving_bytes(Var v) {
    if (v.type == TYPE_NONE) return -1;
    int bytes = value_bytes(v);
    return bytes == INT32_MAX ? -1 : bytes;
}

// Adjusts a known memo for the element arriving and the one leaving (either may be null).
static void adjust_size(void *block, const Var *arriving, const Var *leaving) {
    if (!size_memo_known(block)) return;
    size_memo_update(block, arriving ? value_bytes(*arriving) : 0,
                     leaving ? size_memo_leaving_bytes(*leaving) : 0);
}

// Gives `to`, built from `from`, the size `from` had, adjusted the same way.
static void carry_size(Var from, Var to, const Var *arriving, const Var *leaving) {
    *memo_word(to.v.list) = *memo_word(from.v.list);
    adjust_size(to.v.list, arriving, leaving);
}

// ---- editing --------------------------------------------------------------------------------

static Var changed(Var list) {
    gc_set_color(list.v.list, GC_YELLOW);
    return list;
}

// Whether the list can be given length n in place: the caller alone holds it, and its block
// either has room for n as it is or may be reallocated. A block that the collector's root
// buffer holds must never move.
static bool fits_in_place(Var list, Num n) {
    if (list.v.list == emptylist.v.list || refcount_of(list.v.list) != 1) return false;
    return slot_capacity(n) == slot_capacity(list_length(list)) || !gc_is_buffered(list.v.list);
}

// Gives a block that fits_in_place the room for n elements, and the length n.
static void resize_in_place(Var &list, Num n) {
    if (slot_capacity(n) != slot_capacity(list_length(list)))
        list.v.list = static_cast<Var *>(myrealloc(list.v.list, block_bytes(n), M_LIST));
    list.v.list[0].v.num = n;
}

// The longest list whose unknown size an insertion works out on the spot.
constexpr Num SHORT_LIST_LENGTH = 8;

// The value_bytes of an element that needs no walk, unsaturated; -1 for one that would (a
// waif, a collection of unknown size) and for NONE.
static int64_t bytes_without_walk(Var e) {
    switch (e.type) {
    case TYPE_NONE: case TYPE_WAIF:
        return -1;
    case TYPE_LIST: case TYPE_MAP: {
        int32_t memo = *memo_word(e.v.ptr);
        return memo ? int64_t{memo} + 16 : -1;
    }
    default:
        return known_value_bytes(e);
    }
}

// A short list whose size is unknown learns it when every element's size is known, so that
// the size check after each argument of a call is pushed needs no walk. A slot holding NONE
// (a value moved out to be changed) leaves it unknown.
static void learn_short_size(Var list) {
    if (size_memo_known(list.v.list) || list_length(list) > SHORT_LIST_LENGTH) return;
    // Unsaturated sums saturate alike: an element past INT32_MAX takes the sum past it.
    int64_t sum = 16;
    for (Num i = 1; i <= list_length(list); i++) {
        int64_t bytes = bytes_without_walk(list.v.list[i]);
        if (bytes < 0) return;
        sum += bytes;
    }
    *memo_word(list.v.list) = sum >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

// value goes before position pos (1..length + 1).
static Var insert_at(Var list, Var value, Num pos) {
    Num n = list_length(list);
    if (fits_in_place(list, n + 1)) {
        adjust_size(list.v.list, &value, nullptr);
        resize_in_place(list, n + 1);
        Var *slots = list.v.list;
        if (pos <= n)
            memmove(slots + pos + 1, slots + pos, sizeof(Var) * static_cast<size_t>(n + 1 - pos));
        slots[pos] = value;
        learn_short_size(list);
        return changed(list);
    }
    Var r = make_list_block(n + 1);
    for (Num i = 1; i < pos; i++) r.v.list[i] = var_ref(list.v.list[i]);
    r.v.list[pos] = value;
    for (Num i = pos; i <= n; i++) r.v.list[i + 1] = var_ref(list.v.list[i]);
    carry_size(list, r, &value, nullptr);
    learn_short_size(r);
    free_var(list);
    return changed(r);
}

// An unshared list whose block already has the room, the usual case of an argument list
// grown by one, takes the value in its next slot; anything else is insert_at's.
Var listappend(Var list, Var value) {
    Num n = list_length(list);
    if (list.v.list == emptylist.v.list || refcount_of(list.v.list) != 1 ||
        slot_capacity(n + 1) != slot_capacity(n))
        return insert_at(list, value, n + 1);
    adjust_size(list.v.list, &value, nullptr);
    list.v.list[n + 1] = value;
    list.v.list[0].v.num = n + 1;
    learn_short_size(list);
    return changed(list);
}

Var listinsert(Var list, Var value, int pos) {
    Num n = list_length(list);
    Num at = pos < 1 ? 1 : (pos > n ? n + 1 : pos);
    return insert_at(list, value, at);
}

Var listset(Var list, Var value, int i) {
    if (refcount_of(list.v.list) > 1) {
        Var copy = list_dup(list);
        free_var(list);
        list = copy;
    }
    Var old = list.v.list[i];
    adjust_size(list.v.list, &value, &old);
    list.v.list[i] = value;
    free_var(old);
    return changed(list);
}

// The element leaves the list before it is released, so that nothing its release sets off
// can meet the list half changed.
Var listdelete(Var list, int i) {
    Num n = list_length(list);
    if (n == 1) {
        free_var(list);
        return new_list(0);
    }
    if (fits_in_place(list, n - 1)) {
        Var *slots = list.v.list;
        Var gone = slots[i];
        adjust_size(slots, nullptr, &gone);
        memmove(slots + i, slots + i + 1, sizeof(Var) * static_cast<size_t>(n - i));
        resize_in_place(list, n - 1);
        free_var(gone);
        return changed(list);
    }
    Var r = make_list_block(n - 1);
    for (Num from = 1, to = 1; from <= n; from++)
        if (from != i) r.v.list[to++] = var_ref(list.v.list[from]);
    carry_size(list, r, nullptr, &list.v.list[i]);
    free_var(list);
    return changed(r);
}

Var listconcat(Var a, Var b) {
    Num na = list_length(a), nb = list_length(b);
    Var r = list_of_length(na + nb);
    if (na + nb > 0) {
        for (Num i = 1; i <= na; i++) r.v.list[i] = var_ref(a.v.list[i]);
        for (Num i = 1; i <= nb; i++) r.v.list[na + i] = var_ref(b.v.list[i]);
        if (size_memo_known(a.v.list) && size_memo_known(b.v.list)) {
            *memo_word(r.v.list) = *memo_word(a.v.list);
            size_memo_update(r.v.list, int64_t{*memo_word(b.v.list)} - 16, 0);
        }
        changed(r);
    }
    free_var(a);
    free_var(b);
    return r;
}

namespace {

// Elements from..to of a source list (an empty range when to < from).
struct list_range {
    Var source;
    Num from, to;
};

} // namespace

// A new list of the ranges' elements in turn.
static Var join_ranges(std::initializer_list<list_range> ranges) {
    Num n = 0;
    for (const list_range &p : ranges) n += p.to >= p.from ? p.to - p.from + 1 : 0;
    Var r = list_of_length(n);
    Num at = 1;
    for (const list_range &p : ranges)
        for (Num i = p.from; i <= p.to; i++) r.v.list[at++] = var_ref(p.source.v.list[i]);
    return n > 0 ? changed(r) : r;
}

Var listrangeset(Var list, int from, int to, Var replacement) {
    Num n = list_length(list);
    Num head_end = from < 1 ? 0 : (from - 1 > n ? n : from - 1);
    Num tail_start = to < 0 ? 1 : Num{to} + 1;
    Var r = join_ranges({{list, 1, head_end},
                         {replacement, 1, list_length(replacement)},
                         {list, tail_start, n}});
    free_var(list);
    free_var(replacement);
    return r;
}

Var sublist(Var list, int from, int to) {
    Var r = join_ranges({{list, from, to}});
    free_var(list);
    return r;
}

int listforeach(Var list, listfunc fn, void *data) {
    for (Num i = 1; i <= list_length(list); i++)
        if (int r = fn(list.v.list[i], data, i == 1)) return r;
    return 0;
}

Var setadd(Var list, Var value) {
    if (ismember(value, list, 0)) {
        free_var(value);
        return list;
    }
    return listappend(list, value);
}

Var setremove(Var list, Var value) {
    int i = ismember(value, list, 0);
    free_var(value);
    return i ? listdelete(list, i) : list;
}

int ismember(Var value, Var collection, int case_matters) {
    if (collection.type == TYPE_LIST) {
        for (Num i = 1; i <= list_length(collection); i++)
            if (equality(collection.v.list[i], value, case_matters)) return static_cast<int>(i);
    } else if (collection.type == TYPE_MAP) {
        rbtrav t;
        int pos = 1;
        for (rbtrav_start(&t, collection.v.tree); t.it; rbtrav_next(&t), pos++)
            if (equality(t.it->value, value, case_matters)) return pos;
    }
    return 0;
}

// ---- literal and string forms -----------------------------------------------------------------

namespace {

constexpr int FLOAT_PRECISION = 15;


// One collection being printed: a list walks its slots, a map its entries in key order.
struct print_frame {
    Var c;
    size_t next;                 // items printed so far
    std::vector<rbnode *> nodes; // a map's entries
};

} // namespace

// "%.15g" as printf writes it in the C locale (22 characters at most); a number without a
// point or an exponent ("3", "inf") gets ".0".
static void stream_add_float(Stream *s, double d) {
    char buffer[40];
    char *end = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general,
                              FLOAT_PRECISION).ptr;
    size_t n = static_cast<size_t>(end - buffer);
    stream_add_bytes(s, buffer, n);
    if (!memchr(buffer, '.', n) && !memchr(buffer, 'e', n)) stream_add_bytes(s, ".0", 2);
}

static void stream_add_quoted(Stream *s, const char *str) {
    stream_add_char(s, '"');
    for (const char *run = str;;) {
        size_t n = strcspn(run, "\"\\");
        stream_add_bytes(s, run, n);
        if (run[n] == '\0') break;
        stream_add_char(s, '\\');
        stream_add_char(s, run[n]);
        run += n + 1;
    }
    stream_add_char(s, '"');
}

// The forms that literal and string form share; false for the types where they differ.
static bool stream_add_common(Stream *s, Var v) {
    switch (v.type) {
    case TYPE_INT:
        stream_add_int(s, v.v.num);
        return true;
    case TYPE_OBJ:
        stream_add_char(s, '#');
        stream_add_int(s, v.v.obj);
        return true;
    case TYPE_FLOAT:
        stream_add_float(s, v.v.fnum);
        return true;
    case TYPE_BOOL:
        stream_add_string(s, v.v.truth ? "true" : "false");
        return true;
    case TYPE_ANON:
        stream_add_string(s, "*anonymous*");
        return true;
    default:
        return false;
    }
}

// The literal form of anything but a list or map.
static void unparse_scalar(Stream *s, Var v) {
    if (stream_add_common(s, v)) return;
    switch (v.type) {
    case TYPE_ERR:
        stream_add_string(s, error_name(v.v.err));
        break;
    case TYPE_STR:
        stream_add_quoted(s, v.v.str);
        break;
    case TYPE_WAIF:
        stream_printf(s, "[[class = #%" PRId64 ", owner = #%" PRId64 "]]", waif_class_of(v.v.waif),
                      waif_owner_of(v.v.waif));
        break;
    default:
        errlog("UNPARSE_VALUE: Unknown Var type = %d\n", v.type);
        stream_add_string(s, ">>Unknown value<<");
        break;
    }
}

static void open_collection(std::vector<print_frame> &stack, Stream *s, Var c) {
    print_frame f{c, 0, {}};
    if (c.type == TYPE_MAP) {
        rbtrav t;
        for (rbtrav_start(&t, c.v.tree); t.it; rbtrav_next(&t)) f.nodes.push_back(t.it);
    }
    stream_add_char(s, c.type == TYPE_MAP ? '[' : '{');
    stack.push_back(std::move(f));
}

// Prints the separator before the frame's next item (and a map entry's key and arrow) and
// gives the value to print; false when the collection is complete.
static bool next_item(print_frame &f, Stream *s, Var *item) {
    bool is_map = f.c.type == TYPE_MAP;
    size_t count = is_map ? f.nodes.size() : static_cast<size_t>(list_length(f.c));
    if (f.next == count) return false;
    if (f.next > 0) stream_add_string(s, ", ");
    if (is_map) {
        rbnode *n = f.nodes[f.next];
        unparse_scalar(s, n->key); // keys are never lists or maps
        stream_add_string(s, " -> ");
        *item = n->value;
    } else {
        *item = f.c.v.list[f.next + 1];
    }
    f.next++;
    return true;
}

void unparse_value(Stream *s, Var v) {
    if (!v.is_collection()) {
        unparse_scalar(s, v);
        return;
    }
    std::vector<print_frame> stack;
    open_collection(stack, s, v);
    while (!stack.empty()) {
        Var item;
        if (!next_item(stack.back(), s, &item)) {
            stream_add_char(s, stack.back().c.type == TYPE_MAP ? ']' : '}');
            stack.pop_back();
        } else if (item.is_collection()) {
            open_collection(stack, s, item);
        } else {
            unparse_scalar(s, item);
        }
    }
}

static void stream_add_tostr(Stream *s, Var v) {
    if (stream_add_common(s, v)) return;
    switch (v.type) {
    case TYPE_STR:
        stream_add_string(s, v.v.str);
        break;
    case TYPE_ERR:
        stream_add_string(s, unparse_error(v.v.err));
        break;
    case TYPE_LIST:
        stream_add_string(s, "{list}");
        break;
    case TYPE_MAP:
        stream_add_string(s, "[map]");
        break;
    case TYPE_WAIF:
        stream_add_string(s, "[[waif]]");
        break;
    default:
        panic_vesk("STREAM_ADD_TOSTR: Unknown Var type");
    }
}

const char *value2str(Var v) {
    if (v.type == TYPE_STR) return str_ref(v.v.str);
    thread_local local_stream buffer;
    Stream *s = buffer.take();
    stream_add_tostr(s, v);
    return str_dup(stream_contents(s));
}

// ---- binary strings ---------------------------------------------------------------------------

static bool binary_plain(unsigned char c) { return ascii_isprint(c) && c != '~'; }

// Appends len bytes: runs of bytes that `keep` accepts as they are, each other byte through
// `other`.
template <typename Other>
static void add_filtered(Stream *s, const char *bytes, int len, bool (*keep)(unsigned char),
                         Other other) {
    int run = 0;
    for (int i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (keep(c)) continue;
        stream_add_bytes(s, bytes + run, static_cast<size_t>(i - run));
        other(c);
        run = i + 1;
    }
    stream_add_bytes(s, bytes + run, static_cast<size_t>(len - run));
}

void stream_add_raw_bytes_to_binary(Stream *s, const char *bytes, int len) {
    static constexpr char hex[] = "0123456789ABCDEF";
    add_filtered(s, bytes, len, binary_plain, [s](unsigned char c) {
        const char code[3] = {'~', hex[c >> 4], hex[c & 15]};
        stream_add_bytes(s, code, sizeof code);
    });
}

const char *raw_bytes_to_binary(const char *bytes, int len) {
    thread_local local_stream buffer;
    Stream *s = buffer.take();
    stream_add_raw_bytes_to_binary(s, bytes, len);
    return stream_contents(s);
}

static int hex_value(unsigned char c) {
    return ascii_isdigit(c) ? c - '0' : ascii_tolower(c) - 'a' + 10;
}

const char *binary_to_raw_bytes(const char *binary, int *len) {
    thread_local local_stream buffer;
    Stream *s = buffer.take();
    const char *p = binary;
    for (const char *tilde; (tilde = strchr(p, '~'));) {
        stream_add_bytes(s, p, static_cast<size_t>(tilde - p));
        unsigned char hi = tilde[1], lo = hi ? tilde[2] : 0;
        if (!ascii_isxdigit(hi) || !ascii_isxdigit(lo)) return nullptr;
        stream_add_char(s, static_cast<char>(hex_value(hi) * 16 + hex_value(lo)));
        p = tilde + 3;
    }
    stream_add_string(s, p);
    *len = stream_length(s);
    return stream_contents(s);
}

const char *raw_bytes_to_clean(const char *bytes, int len) {
    thread_local local_stream buffer;
    Stream *s = buffer.take();
    auto keep = [](unsigned char c) { return ascii_isprint(c); };
    add_filtered(s, bytes, len, keep, [](unsigned char) {});
    return stream_contents(s);
}

const char *clean_to_raw_bytes(const char *s, int *len) {
    *len = static_cast<int>(strlen(s));
    return s;
}

// ---- built-ins --------------------------------------------------------------------------------

// A built list that may hold other blocks is left yellow, so that the collector visits it.
static Var built(Var list) {
    if (list_length(list) > 0) gc_set_color(list.v.list, GC_YELLOW);
    return list;
}

Var list_of_values(const std::vector<Var> &values) {
    Var r = new_list(static_cast<int>(values.size()));
    std::copy(values.begin(), values.end(), r.v.list + 1);
    return built(r);
}

package checked_list_pack(Var list) {
    if (value_bytes(list) > server_int_option_cached(SVO_MAX_LIST_VALUE_BYTES)) {
        free_var(list);
        return make_space_pack();
    }
    return make_var_pack(list);
}

namespace {

// The INT values that stand for a byte.
struct byte_rule {
    Num lo, hi;
    bool line_feed;
};

constexpr byte_rule encode_rule = {0, 255, true};
constexpr byte_rule chr_rules[2] = {{32, 254, false}, {0, 255, false}}; // others, wizards

bool rule_allows(const byte_rule &rule, Num byte) {
    return byte >= rule.lo && byte <= rule.hi && (rule.line_feed || byte != '\n');
}

typedef void (*byte_adder)(Stream *, const char *, int);

void add_raw(Stream *s, const char *bytes, int len) {
    stream_add_bytes(s, bytes, static_cast<size_t>(len));
}

// A list being walked, and where its output began.
struct byte_frame {
    Var list;
    Num next;
    int start;
};

// Appends through `add` the bytes the arguments stand for: a STR its characters, an INT one
// byte the rule allows, a LIST its elements in turn at any depth. False when a value stands
// for no byte. A list met again appends a copy of what it appended the first time, so that
// a value built by doubling (a = {a, a}, 60 times over) costs its output, not one walk per
// path.
bool collect_bytes(Var arglist, const byte_rule &rule, Stream *s, byte_adder add) {
    std::unordered_map<const Var *, std::pair<int, int>> output_of;
    std::vector<byte_frame> stack{{arglist, 1, 0}};
    while (!stack.empty()) {
        byte_frame &f = stack.back();
        if (f.next > list_length(f.list)) {
            output_of[f.list.v.list] = {f.start, stream_length(s)};
            stack.pop_back();
            continue;
        }
        Var v = f.list.v.list[f.next++];
        if (v.type == TYPE_STR) {
            add(s, v.v.str, memo_strlen(v.v.str));
        } else if (v.type == TYPE_INT && rule_allows(rule, v.v.num)) {
            const char byte = static_cast<char>(v.v.num);
            add(s, &byte, 1);
        } else if (v.type != TYPE_LIST) {
            return false;
        } else if (auto seen = output_of.find(v.v.list); seen != output_of.end()) {
            // Copied out first: growing the stream may move its buffer.
            auto [from, to] = seen->second;
            std::string again(s->buffer + from, static_cast<size_t>(to - from));
            stream_add_bytes(s, again.data(), again.size());
        } else {
            stack.push_back({v, 1, stream_length(s)});
        }
    }
    return true;
}

// Builds a string result in a fresh stream with the size guard on. `build` answers false for
// E_INVARG; a result past the string limit answers with the space package. The string ends
// before a NUL byte (only chr() collects one).
template <typename Build> package text_pack(Build build) {
    Stream *s = new_stream(100);
    package p;
    try {
        stream_exceptions_guard guard;
        p = build(s) ? make_var_pack(str_dup_var(stream_contents(s))) : make_error_pack(E_INVARG);
    } catch (const stream_too_big &) {
        p = make_space_pack();
    }
    free_stream(s);
    return p;
}

bool text_byte(unsigned char c) { return ascii_isprint(c) || c == '\t'; }

Var bytes_as_ints(const char *bytes, int len) {
    Var r = new_list(len);
    for (int i = 0; i < len; i++) r.v.list[i + 1] = int_var(static_cast<unsigned char>(bytes[i]));
    return r;
}

// Each maximal run of text bytes as one STR, every other byte as an INT.
Var bytes_as_runs(const char *bytes, int len) {
    Var r = new_list(0);
    for (int i = 0; i < len;) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (!text_byte(c)) {
            r = listappend(r, int_var(c));
            i++;
            continue;
        }
        int start = i;
        while (i < len && text_byte(static_cast<unsigned char>(bytes[i]))) i++;
        r = listappend(r, str_var(str_dup_n(bytes + start, static_cast<size_t>(i - start))));
    }
    return r;
}

} // namespace

bool chr_byte_allowed(Num byte, bool wizard) { return rule_allows(chr_rules[wizard], byte); }

static package bf_toliteral(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return text_pack([&args](Stream *s) {
        unparse_value(s, args[1]);
        return true;
    });
}

static package bf_tostr(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    // One INT, the common case in loops, is short enough to need neither a stream nor a guard.
    if (args.count() == 1 && args[1].type == TYPE_INT) {
        char digits[24];
        char *end = std::to_chars(digits, digits + sizeof digits, args[1].v.num).ptr;
        return make_var_pack(str_var(str_dup_n(digits, static_cast<size_t>(end - digits))));
    }
    return text_pack([&args](Stream *s) {
        for (int i = 1; i <= args.count(); i++) stream_add_tostr(s, args[i]);
        return true;
    });
}

static package bf_encode_binary(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return text_pack([&args](Stream *s) {
        return collect_bytes(args.list(), encode_rule, s, stream_add_raw_bytes_to_binary);
    });
}

static package bf_chr(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    const byte_rule &rule = chr_rules[is_wizard(progr) != 0];
    return text_pack([&args, &rule](Stream *s) {
        return collect_bytes(args.list(), rule, s, add_raw);
    });
}

static package bf_decode_binary(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    int len;
    const char *bytes = binary_to_raw_bytes(args.str(1), &len);
    if (!bytes) return make_error_pack(E_INVARG);
    return checked_list_pack(args.flag(2) ? bytes_as_ints(bytes, len) : bytes_as_runs(bytes, len));
}

// ---- list, set and value built-ins ------------------------------------------------------------

namespace {

void release_values(const std::vector<Var> &values) {
    for (Var v : values) free_var(v);
}

// Inserts the value argument into the list argument before position pos (1..length + 1).
package insert_answer(bf_args &args, Num pos) {
    Var value = args.ref(2);
    return checked_list_pack(listinsert(args.take(1), value, static_cast<int>(pos)));
}

// Whether argument i of listdelete() or listset() names an element of the list argument.
bool names_element(const bf_args &args, int i) {
    Num index = args.num(i);
    return index >= 1 && index <= list_length(args[1]);
}

} // namespace

static package bf_length(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var v = args[1];
    switch (v.type) {
    case TYPE_STR: return make_int_pack(memo_strlen(v.v.str));
    case TYPE_LIST: return make_int_pack(list_length(v));
    case TYPE_MAP: return make_int_pack(static_cast<Num>(maplength(v)));
    default: return make_error_pack(E_TYPE);
    }
}

static package bf_value_bytes(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_int_pack(value_bytes(args[1]));
}

static package bf_equal(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_int_pack(equality(args[1], args[2], 1));
}

static package bf_reverse(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var v = args[1];
    Var r;
    if (v.type == TYPE_STR) {
        size_t len = static_cast<size_t>(memo_strlen(v.v.str));
        if (len < 2) {
            r = var_ref(v);
        } else {
            char *s = str_dup_n(v.v.str, len);
            std::reverse(s, s + len);
            r = str_var(s);
        }
    } else if (v.type == TYPE_LIST) {
        Num n = list_length(v);
        r = new_list(static_cast<int>(n));
        for (Num i = 1; i <= n; i++) r.v.list[i] = var_ref(v.v.list[n + 1 - i]);
        built(r);
    } else {
        return make_error_pack(E_INVARG);
    }
    return make_var_pack(r);
}

// Positions are worked out at the INT's full width: index + 1 must not overflow.
static package bf_listappend(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Num n = list_length(args[1]);
    Num pos = n + 1;
    if (args.has(3)) {
        Num index = args.num(3);
        pos = index < 0 ? 1 : (index >= n ? n + 1 : index + 1);
    }
    return insert_answer(args, pos);
}

static package bf_listinsert(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Num n = list_length(args[1]);
    Num pos = 1;
    if (args.has(3)) {
        Num index = args.num(3);
        pos = index < 1 ? 1 : (index > n ? n + 1 : index);
    }
    return insert_answer(args, pos);
}

static package bf_listdelete(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (!names_element(args, 2)) return make_error_pack(E_RANGE);
    return checked_list_pack(listdelete(args.take(1), static_cast<int>(args.num(2))));
}

static package bf_listset(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (!names_element(args, 3)) return make_error_pack(E_RANGE);
    Var value = args.ref(2);
    return checked_list_pack(listset(args.take(1), value, static_cast<int>(args.num(3))));
}

static package bf_setadd(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var value = args.ref(2);
    return checked_list_pack(setadd(args.take(1), value));
}

static package bf_setremove(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var value = args.ref(2);
    return checked_list_pack(setremove(args.take(1), value));
}

// ---- slice ----

namespace {

// E_NONE when slice() can take the index: a position, a key, or a non-empty list of
// positions, checked in order.
error slice_index_error(Var index) {
    switch (index.type) {
    case TYPE_INT:
        return index.v.num < 1 ? E_RANGE : E_NONE;
    case TYPE_STR:
        return E_NONE;
    case TYPE_LIST:
        if (list_length(index) == 0) return E_RANGE;
        for (Num i = 1; i <= list_length(index); i++) {
            Var at = index.v.list[i];
            if (at.type != TYPE_INT) return E_INVARG;
            if (at.v.num < 1) return E_RANGE;
        }
        return E_NONE;
    default:
        return E_INVARG;
    }
}

// Element `at` (at least 1) of a LIST, or character `at` of a STR as a string.
error item_at(Var e, Num at, Var *item) {
    Num len = e.type == TYPE_STR ? memo_strlen(e.v.str) : list_length(e);
    if (at > len) return E_RANGE;
    *item = e.type == TYPE_STR ? strget(e, static_cast<int>(at)) : var_ref(e.v.list[at]);
    return E_NONE;
}

// The item of a LIST or STR at one position, or the list of its items at several.
error indexed_items(Var e, Var index, Var *item) {
    if (index.type == TYPE_STR) return E_INVARG;
    if (index.type == TYPE_INT) return item_at(e, index.v.num, item);
    std::vector<Var> items;
    for (Num i = 1; i <= list_length(index); i++) {
        Var p;
        if (error err = item_at(e, index.v.list[i].v.num, &p)) {
            release_values(items);
            return err;
        }
        items.push_back(p);
    }
    *item = list_of_values(items);
    return E_NONE;
}

// Appends the item of one element: a map gives the value of a key (case ignored), the
// fallback when the key is absent, or nothing without a fallback.
error slice_element(Var e, Var index, const Var *fallback, std::vector<Var> &items) {
    Var item;
    switch (e.type) {
    case TYPE_LIST: case TYPE_STR:
        if (error err = indexed_items(e, index, &item)) return err;
        break;
    case TYPE_MAP:
        if (index.type != TYPE_STR) return E_INVARG;
        if (!maplookup(e, index, &item, 0)) {
            if (!fallback) return E_NONE;
            item = *fallback;
        }
        item = var_ref(item);
        break;
    default:
        return E_INVARG;
    }
    items.push_back(item);
    return E_NONE;
}

} // namespace

static package bf_slice(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var list = args[1];
    Var index = args.has(2) ? args[2] : int_var(1);
    Var default_value = args.has(3) ? args[3] : none;
    const Var *fallback = args.has(3) ? &default_value : nullptr;
    error e = slice_index_error(index);
    std::vector<Var> items;
    for (Num i = 1; e == E_NONE && i <= list_length(list); i++)
        e = slice_element(list.v.list[i], index, fallback, items);
    if (e != E_NONE) {
        release_values(items);
        return make_error_pack(e);
    }
    return make_var_pack(list_of_values(items));
}

// ---- sort and all_members ----

namespace {

bool sortable_type(var_type t) {
    return t != TYPE_LIST && t != TYPE_MAP && t != TYPE_ANON && t != TYPE_WAIF;
}

// Merges the sorted runs [left, mid) and [mid, end) into out, taking the right run's next
// item only when it orders strictly before the left run's: the merge is stable, and it takes
// each item exactly once whatever the comparison answers.
template <typename T, typename Before>
void merge_runs(const T *left, const T *mid, const T *end, T *out, Before before) {
    const T *i = left, *j = mid;
    while (i < mid && j < end) {
        bool right = before(*j, *i);
        *out++ = right ? *j : *i;
        j += right;
        i += !right;
    }
    out = std::copy(i, mid, out);
    std::copy(j, end, out);
}

// Stable bottom-up merge sort of n items in place: runs of width 1, 2, 4, ... merged in
// pairs. The order of the merges is fixed, so that even a comparison that is no order (NaN
// against anything) always gives the same answer.
template <typename T, typename Before> void merge_sort(T *items, size_t n, Before before) {
    if (n < 2) return;
    auto buffer = std::make_unique_for_overwrite<T[]>(n);
    T *from = items, *to = buffer.get();
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            merge_runs(from + lo, from + mid, from + hi, to + lo, before);
        }
        std::swap(from, to);
    }
    if (from != items) std::copy(from, from + n, items);
}

// What sort() orders: the element itself, or the element with its key.
struct keyed_element {
    Var key;
    Var element;
};

Var sort_key(Var v) { return v; }
Var sort_key(const keyed_element &k) { return k.key; }

// Sorts the items by the values of one type, with that type's comparison: compare()'s with
// case ignored, or the natural order of strings if asked. The types other than INT, OBJ,
// ERR, FLOAT and STR (BOOL) have no order: their items count as equal, which is logged once.
template <typename T> void sort_by_type(T *items, size_t n, var_type type, bool natural) {
    auto by = [items, n](auto before_value) {
        merge_sort(items, n, [before_value](const T &a, const T &b) {
            return before_value(sort_key(a), sort_key(b));
        });
    };
    switch (type) {
    case TYPE_INT: case TYPE_OBJ:
        return by([](Var a, Var b) { return a.v.num < b.v.num; });
    case TYPE_ERR:
        return by([](Var a, Var b) { return a.v.err < b.v.err; });
    case TYPE_FLOAT: // false against NaN either way, as compare() never answers -1 for it
        return by([](Var a, Var b) { return a.v.fnum < b.v.fnum; });
    case TYPE_STR:
        if (natural) return by([](Var a, Var b) { return strnatcmp(a.v.str, b.v.str) < 0; });
        return by([](Var a, Var b) { return ascii_strcasecmp(a.v.str, b.v.str) < 0; });
    default:
        if (n > 1) errlog("Unknown type in sort compare: %d\n", type);
        return;
    }
}

// E_NONE when the values can be sorted: all of the first one's type, and that type ordered.
error sort_values_error(Var values) {
    var_type t = values.v.list[1].type;
    if (!sortable_type(t)) return E_TYPE;
    for (Num i = 2; i <= list_length(values); i++)
        if (values.v.list[i].type != t) return E_TYPE;
    return E_NONE;
}

// Moves a job-owned value out of the job's list, so that no reference count changes.
Var move_out(Var job, int i) {
    Var v = job.v.list[i];
    job.v.list[i] = zero;
    return v;
}

char *job_title(const char *format, Num n) {
    char title[64];
    snprintf(title, sizeof title, format, n);
    return str_dup(title);
}

} // namespace

void sort_job(Var job, Var *result) {
    Var elements = job.v.list[1], keys = job.v.list[2];
    Var values = list_length(keys) > 0 ? keys : elements;
    Num n = list_length(values);
    if (n == 0) {
        *result = move_out(job, 1);
        return;
    }
    if (n != list_length(elements)) {
        *result = err_var(E_INVARG);
        return;
    }
    if (error e = sort_values_error(values)) {
        *result = err_var(e);
        return;
    }
    bool natural = job.v.list[3].v.num != 0, reverse = job.v.list[4].v.num != 0;
    Var *slots = elements.v.list + 1;
    size_t count = static_cast<size_t>(n);
    var_type type = values.v.list[1].type;
    if (list_length(keys) == 0) {
        sort_by_type(slots, count, type, natural);
        if (reverse) std::reverse(slots, slots + count);
    } else {
        // The keys list is the caller's: it is read, never changed.
        std::vector<keyed_element> items(count);
        for (size_t k = 0; k < count; k++) items[k] = {keys.v.list[k + 1], slots[k]};
        sort_by_type(items.data(), count, type, natural);
        if (reverse) std::reverse(items.begin(), items.end());
        for (size_t k = 0; k < count; k++) slots[k] = items[k].element;
    }
    *result = built(move_out(job, 1));
}

void all_members_job(Var job, Var *result) {
    Var value = job.v.list[1], list = job.v.list[2];
    std::vector<Var> positions;
    for (Num i = 1; i <= list_length(list); i++)
        if (equality(list.v.list[i], value, 0)) positions.push_back(int_var(i));
    if (positions.empty()) {
        *result = move_out(job, 3);
        return;
    }
    Var r = new_list(static_cast<int>(positions.size()));
    std::copy(positions.begin(), positions.end(), r.v.list + 1);
    *result = r;
}

// The job lists of sort() and all_members(), holding their own references to what the jobs
// read, and their titles. The arguments are released here, before the hand-off.
static Var sort_job_of(Var arglist, char **title) {
    bf_args args(arglist);
    Var job = new_list(4);
    // The job hands back the elements themselves; their references are taken here.
    job.v.list[1] = list_dup(args[1]);
    job.v.list[2] = args.has(2) ? args.ref(2) : new_list(0);
    job.v.list[3] = int_var(args.flag(3));
    job.v.list[4] = int_var(args.flag(4));
    *title = job_title("sorting %" PRId64 " element list", list_length(args[1]));
    return job;
}

static Var all_members_job_of(Var arglist, char **title) {
    bf_args args(arglist);
    Var job = new_list(3);
    job.v.list[1] = args.ref(1);
    job.v.list[2] = args.ref(2);
    job.v.list[3] = new_list(0);
    *title = job_title("all_members in %" PRId64 " element list", list_length(args[2]));
    return job;
}

static package bf_sort(Var arglist, unsigned char, void *, Objid) {
    char *title;
    Var job = sort_job_of(arglist, &title);
    return background_thread(sort_job, job, title);
}

static package bf_all_members(Var arglist, unsigned char, void *, Objid) {
    char *title;
    Var job = all_members_job_of(arglist, &title);
    return background_thread(all_members_job, job, title);
}

constexpr bf_spec list_builtins[] = {
    {"value_bytes", 1, 1, bf_value_bytes, {TYPE_ANY}},
    {"decode_binary", 1, 2, bf_decode_binary, {TYPE_STR, TYPE_ANY}},
    {"encode_binary", 0, -1, bf_encode_binary},
    {"chr", 0, -1, bf_chr},
    {"length", 1, 1, bf_length, {TYPE_ANY}},
    {"setadd", 2, 2, bf_setadd, {TYPE_LIST, TYPE_ANY}},
    {"setremove", 2, 2, bf_setremove, {TYPE_LIST, TYPE_ANY}},
    {"listappend", 2, 3, bf_listappend, {TYPE_LIST, TYPE_ANY, TYPE_INT}},
    {"listinsert", 2, 3, bf_listinsert, {TYPE_LIST, TYPE_ANY, TYPE_INT}},
    {"listdelete", 2, 2, bf_listdelete, {TYPE_LIST, TYPE_INT}},
    {"listset", 3, 3, bf_listset, {TYPE_LIST, TYPE_ANY, TYPE_INT}},
    {"equal", 2, 2, bf_equal, {TYPE_ANY, TYPE_ANY}},
    {"reverse", 1, 1, bf_reverse, {TYPE_ANY}},
    {"slice", 1, 3, bf_slice, {TYPE_LIST, TYPE_ANY, TYPE_ANY}},
    {"sort", 1, 4, bf_sort, {TYPE_LIST, TYPE_LIST, TYPE_INT, TYPE_INT}},
    {"all_members", 2, 2, bf_all_members, {TYPE_ANY, TYPE_LIST}},
    {"tostr", 0, -1, bf_tostr},
    {"toliteral", 1, 1, bf_toliteral, {TYPE_ANY}},
};

// The list area also registers the string and pattern built-ins, handled in utils.cpp and
// pattern.cpp, interleaved in the registry's order.
void register_list() {
    register_builtins_in_order("value_bytes", "remove_ansi",
                               {list_builtins, string_builtins(), pattern_builtins()});
}
