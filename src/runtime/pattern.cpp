// The pattern language of match() and rmatch() and the built-ins that use it. Owns the cache
// of compiled patterns (20 entries in most-recently-used order) and the translation buffer.
#include "runtime/pattern.h"

#include <cstring>
#include <string_view>

#include "runtime/list.h"
#include "runtime/regexpr.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "runtime/panic.h"

// ---- Translation and compiled patterns ----

// After "%", these characters keep their engine meaning (they are backslashed); any other
// character after "%" stands for itself.
static constexpr std::string_view ENGINE_ESCAPES = ".*+?[^$|()123456789bB<>wW";

static Stream *translation;

// Appends the engine form of the pattern to out; false when the pattern is invalid (a "%"
// at its end, or a set that is not closed).
static bool translate_pattern(const char *p, Stream *out) {
    while (char c = *p++) {
        if (c == '%') {
            c = *p++;
            if (!c) return false;
            if (ENGINE_ESCAPES.find(c) != std::string_view::npos) stream_add_char(out, '\\');
            stream_add_char(out, c);
        } else if (c == '\\') {
            stream_add_string(out, "\\\\");
        } else if (c == '[') {
            // A set is copied unchanged: "[", an optional "^", a leading "]" as a member,
            // then everything up to and including the next "]".
            const char *first = p;
            if (*p == '^') p++;
            if (*p == ']') p++;
            const char *close = strchr(p, ']');
            if (!close) return false;
            stream_add_char(out, '[');
            stream_add_bytes(out, first, static_cast<size_t>(close + 1 - first));
            p = close + 1;
        } else {
            stream_add_char(out, c);
        }
    }
    return true;
}

Pattern new_pattern(const char *pattern, int case_matters) {
    // The translation at most doubles the text, and stream lengths are 32-bit.
    if (strlen(pattern) > INT32_MAX / 2 - 1) return nullptr;
    if (!translation) translation = new_stream(100);
    reset_stream(translation);
    if (!translate_pattern(pattern, translation)) return nullptr;
    auto *p = static_cast<Pattern>(mymalloc(sizeof(re_pattern), M_PATTERN));
    memset(p, 0, sizeof *p);
    p->translate = case_matters ? nullptr : casefold.data();
    re_set_syntax(RE_CONTEXT_INDEPENDENT_OPS);
    if (re_compile_pattern(stream_contents(translation), stream_length(translation), p)) {
        free_pattern(p);
        return nullptr;
    }
    return p;
}

match_outcome match_pattern(Pattern p, const char *subject, Match_Indices *out, int reverse) {
    int len = static_cast<int>(strlen(subject)); // string lengths are 32-bit
    re_match_registers regs;
    int pos = re_search(p, subject, len, reverse ? len : 0, reverse ? -len : len, &regs);
    if (pos == -2) return MATCH_ABORTED;
    if (pos < 0) return MATCH_FAILED;
    for (int i = 0; i < 10; i++) out->pairs[i] = {regs.start[i] + 1, regs.end[i]};
    return MATCH_SUCCEEDED;
}

void free_pattern(Pattern p) {
    if (!p) return;
    re_free_buffers(p);
    myfree(p, M_PATTERN);
}

// ---- The pattern cache ----

struct pat_cache_entry {
    const char *string; // null: the entry holds no usable pattern
    int case_matters;
    Pattern pattern;
    pat_cache_entry *next;
};

static constexpr int PATTERN_CACHE_SIZE = 20;
static pat_cache_entry cache_entries[PATTERN_CACHE_SIZE];

static pat_cache_entry *link_cache_entries() {
    for (int i = 0; i + 1 < PATTERN_CACHE_SIZE; i++) cache_entries[i].next = &cache_entries[i + 1];
    return &cache_entries[0];
}
static pat_cache_entry *cache_head = link_cache_entries();

static bool entry_holds(const pat_cache_entry *e, const char *pattern, int case_matters) {
    return e->string && e->case_matters == case_matters && !strcmp(e->string, pattern);
}

// The compiled pattern, or null when it is invalid. A miss recompiles into the least recently
// used entry; an invalid pattern leaves that entry without a string, so it is never found.
static Pattern get_pattern(const char *string, int case_matters) {
    pat_cache_entry **link = &cache_head;
    pat_cache_entry *entry = cache_head;
    while (!entry_holds(entry, string, case_matters)) {
        if (!entry->next) {
            if (entry->string) free_str(entry->string);
            free_pattern(entry->pattern);
            entry->pattern = new_pattern(string, case_matters);
            entry->string = entry->pattern ? str_dup(string) : nullptr;
            entry->case_matters = case_matters;
            break;
        }
        link = &entry->next;
        entry = entry->next;
    }
    *link = entry->next;
    entry->next = cache_head;
    cache_head = entry;
    return entry->pattern;
}

int pattern_cache_position(const char *pattern, int case_matters) {
    int i = 0;
    for (pat_cache_entry *e = cache_head; e; e = e->next, i++)
        if (entry_holds(e, pattern, case_matters)) return i;
    return -1;
}

// ---- match(), rmatch() ----

static constexpr const char *UNFORTUNATE_MATCH =
    "do_match:  match_pattern returned unfortunate value.\n";

static Var int_pair(Num start, Num end) {
    Var pair = new_list(2);
    pair.v.list[1] = int_var(start);
    pair.v.list[2] = int_var(end);
    return pair;
}

// {start, end, {nine group pairs}, subject}; the subject is borrowed.
static Var match_result(const Match_Indices &m, Var subject) {
    Var groups = new_list(9);
    for (int i = 1; i <= 9; i++) groups.v.list[i] = int_pair(m.pairs[i].start, m.pairs[i].end);
    Var r = new_list(4);
    r.v.list[1] = int_var(m.pairs[0].start);
    r.v.list[2] = int_var(m.pairs[0].end);
    r.v.list[3] = groups;
    r.v.list[4] = var_ref(subject);
    return r;
}

static package do_match(const bf_args &args, int reverse) {
    Var subject = args[1];
    Pattern p = get_pattern(args.str(2), args.flag(3));
    if (!p) return make_error_pack(E_INVARG);
    Match_Indices m;
    switch (match_pattern(p, subject.v.str, &m, reverse)) {
    case MATCH_SUCCEEDED:
        return make_var_pack(match_result(m, subject));
    case MATCH_FAILED:
        return make_var_pack(new_list(0));
    case MATCH_ABORTED:
        return make_error_pack(E_QUOTA);
    default:
        panic_vesk("%s", UNFORTUNATE_MATCH);
    }
}

static package bf_match(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return do_match(args, 0);
}

static package bf_rmatch(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return do_match(args, 1);
}

// ---- substitute() ----

static bool is_int_pair(Var v) {
    return v.type == TYPE_LIST && list_length(v) == 2 && v.v.list[1].type == TYPE_INT &&
           v.v.list[2].type == TYPE_INT;
}

// {0, -1}, or a span of 1-based positions inside a subject of length len (possibly empty).
static bool valid_span(Num start, Num end, Num len) {
    return (start == 0 && end == -1) || (start >= 1 && end >= start - 1 && end <= len);
}

// A match result as match() makes it: {INT, INT, nine {INT, INT}, STR} with sound spans.
static bool valid_match_result(Var subs) {
    if (list_length(subs) != 4) return false;
    const Var *s = subs.v.list;
    if (s[1].type != TYPE_INT || s[2].type != TYPE_INT || s[3].type != TYPE_LIST ||
        list_length(s[3]) != 9 || s[4].type != TYPE_STR)
        return false;
    Num len = memo_strlen(s[4].v.str);
    if (!valid_span(s[1].v.num, s[2].v.num, len)) return false;
    for (int i = 1; i <= 9; i++) {
        Var pair = s[3].v.list[i];
        if (!is_int_pair(pair) || !valid_span(pair.v.list[1].v.num, pair.v.list[2].v.num, len))
            return false;
    }
    return true;
}

static void add_span(Stream *out, const char *subject, Num start, Num end) {
    if (start >= 1 && end >= start)
        stream_add_bytes(out, subject + start - 1, static_cast<size_t>(end - start + 1));
}

// Copies the template into out; false at a "%" that is not followed by "%" or a digit.
static bool expand_template(const char *tmpl, const Var *subs, Stream *out) {
    const char *subject = subs[4].v.str;
    while (const char *mark = strchr(tmpl, '%')) {
        stream_add_bytes(out, tmpl, static_cast<size_t>(mark - tmpl));
        char c = mark[1];
        if (c == '%') {
            stream_add_char(out, '%');
        } else if (c == '0') {
            add_span(out, subject, subs[1].v.num, subs[2].v.num);
        } else if (ascii_isdigit(static_cast<unsigned char>(c))) {
            Var pair = subs[3].v.list[c - '0'];
            add_span(out, subject, pair.v.list[1].v.num, pair.v.list[2].v.num);
        } else {
            return false;
        }
        tmpl = mark + 2;
    }
    stream_add_string(out, tmpl);
    return true;
}

static package bf_substitute(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    const char *tmpl = args.str(1);
    Var subs = args[2];
    if (!valid_match_result(subs)) return make_error_pack(E_INVARG);
    Stream *s = new_stream(args.str_length(1));
    package result;
    try {
        stream_exceptions_guard guard;
        result = expand_template(tmpl, subs.v.list, s)
                     ? make_var_pack(str_var(str_dup_n(stream_contents(s),
                                                       static_cast<size_t>(stream_length(s)))))
                     : make_error_pack(E_INVARG);
    } catch (const stream_too_big &) {
        result = make_space_pack();
    }
    free_stream(s);
    return result;
}

constexpr bf_spec pattern_builtins_table[] = {
    {"match", 2, 3, bf_match, {TYPE_STR, TYPE_STR, TYPE_ANY}},
    {"rmatch", 2, 3, bf_rmatch, {TYPE_STR, TYPE_STR, TYPE_ANY}},
    {"substitute", 2, 2, bf_substitute, {TYPE_STR, TYPE_LIST}},
};

std::span<const bf_spec> pattern_builtins() { return pattern_builtins_table; }
