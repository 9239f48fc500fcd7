// parse_json() and generate_json(): our own JSON reader (RFC 8259 plus comments) and writer,
// the mapping between JSON and Vesk values, and the embedded-types mode. Holds no state
// between calls.
#include "extensions/json.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "interpreter/extension_hooks.h"
#include "interpreter/hooks.h"
#include "runtime/list.h"
#include "runtime/numbers.h"
#include "runtime/map.h"
#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

namespace {

// ---- what both directions share ------------------------------------------------------------

struct type_suffix {
    std::string_view text;
    var_type type;
};

// In the order in which a string's end is tested; case matters.
constexpr type_suffix type_suffixes[] = {
    {"|obj", TYPE_OBJ}, {"|int", TYPE_INT}, {"|float", TYPE_FLOAT},
    {"|err", TYPE_ERR}, {"|str", TYPE_STR},
};

const type_suffix *suffix_ending(std::string_view s) {
    for (const type_suffix &t : type_suffixes)
        if (s.ends_with(t.text)) return &t;
    return nullptr;
}

std::string_view suffix_of_type(var_type type) {
    for (const type_suffix &t : type_suffixes)
        if (t.type == type) return t.text;
    return {};
}

// Numbers are read the same whatever locale the process runs in.
double c_strtod(const char *text) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(text, nullptr, c_locale);
}


// ---- the writer ----------------------------------------------------------------------------

// The most arrays and objects nested in one another that the writer writes.
constexpr size_t GENERATE_MAX_DEPTH = 127;

constexpr bool plain_in_string(unsigned char c) {
    return c >= 0x20 && c != '"' && c != '\\' && c != '~';
}

// The escapes of "~0X" whose JSON escape has a letter of its own.
struct named_control {
    char digit; // upper case
    const char *escape;
};
constexpr named_control named_controls[] = {
    {'8', "\\b"},
    {'C', "\\f"},
    {'A', "\\n"},
    {'D', "\\r"},
};

class json_writer {
  public:
    json_writer(json_mode mode, Stream *s) : mode_(mode), s_(s) {}

    json_status write(Var v) {
        if (!value(v)) return json_status::INVALID;
        while (!open_.empty())
            if (!step()) return json_status::INVALID;
        return json_status::OK;
    }

  private:
    struct open_collection {
        Var c;
        Num written;
        rbtrav trav; // maps: the next entry
    };

    json_mode mode_;
    Stream *s_;
    std::vector<open_collection> open_;

    // Writes a scalar or opens a collection; false for what JSON cannot carry.
    bool value(Var v) {
        char buffer[EXACT_FLOAT_TEXT_SIZE];
        switch (v.type) {
        case TYPE_INT:
            stream_printf(s_, "%" PRId64, v.v.num);
            return true;
        case TYPE_FLOAT:
            if (!std::isfinite(v.v.fnum)) return false;
            stream_add_string(s_, exact_float_text(v.v.fnum, buffer));
            return true;
        case TYPE_BOOL:
            stream_add_string(s_, v.v.truth ? "true" : "false");
            return true;
        case TYPE_LIST:
        case TYPE_MAP:
            return open(v);
        default:
            return as_string(v);
        }
    }

    bool open(Var c) {
        if (open_.size() == GENERATE_MAX_DEPTH) return false;
        open_collection f{c, 0, {}};
        if (c.type == TYPE_MAP) rbtrav_start(&f.trav, c.v.tree);
        stream_add_char(s_, c.type == TYPE_LIST ? '[' : '{');
        open_.push_back(f);
        return true;
    }

    // Writes the innermost collection's next item, or closes it.
    bool step() {
        open_collection &f = open_.back();
        bool first = f.written++ == 0;
        if (f.c.type == TYPE_LIST) {
            if (f.written > list_length(f.c)) return close(']');
            if (!first) stream_add_char(s_, ',');
            return value(f.c.v.list[f.written]);
        }
        rbnode *entry = f.trav.it;
        if (!entry) return close('}');
        rbtrav_next(&f.trav);
        if (!first) stream_add_char(s_, ',');
        if (!as_string(entry->key)) return false;
        stream_add_char(s_, ':');
        return value(entry->value);
    }

    bool close(char bracket) {
        stream_add_char(s_, bracket);
        open_.pop_back();
        return true;
    }

    // A STR, or the literal form of an INT, OBJ, ERR or FLOAT, as a JSON string with its type
    // suffix in embedded-types mode; false for any other value.
    bool as_string(Var v) {
        char buffer[EXACT_FLOAT_TEXT_SIZE];
        std::string_view text;
        switch (v.type) {
        case TYPE_STR:
            text = {v.v.str, static_cast<size_t>(memo_strlen(v.v.str))};
            break;
        case TYPE_INT:
            snprintf(buffer, sizeof buffer, "%" PRId64, v.v.num);
            text = buffer;
            break;
        case TYPE_OBJ:
            snprintf(buffer, sizeof buffer, "#%" PRId64, v.v.obj);
            text = buffer;
            break;
        case TYPE_ERR:
            text = error_name(v.v.err);
            break;
        case TYPE_FLOAT:
            if (!std::isfinite(v.v.fnum)) return false;
            text = exact_float_text(v.v.fnum, buffer);
            break;
        default:
            return false;
        }
        add_string(text, suffix_for(v, text));
        return true;
    }

    std::string_view suffix_for(Var v, std::string_view text) const {
        if (mode_ != json_mode::EMBEDDED_TYPES) return {};
        if (v.type == TYPE_STR) return suffix_ending(text) ? suffix_of_type(TYPE_STR) : "";
        return suffix_of_type(v.type);
    }

    void add_string(std::string_view text, std::string_view suffix) {
        stream_add_char(s_, '"');
        for (size_t i = 0; i < text.size();) {
            size_t run = i;
            while (run < text.size() && plain_in_string(text[run]))
                run++;
            stream_add_bytes(s_, text.data() + i, run - i);
            i = run < text.size() ? run + add_escape(text, run) : run;
        }
        stream_add_bytes(s_, suffix.data(), suffix.size());
        stream_add_char(s_, '"');
    }

    // Writes the escape of the byte at text[i]; returns how many bytes it stood for. A raw
    // control byte other than TAB is escaped too, so that the text is always JSON.
    size_t add_escape(std::string_view text, size_t i) {
        unsigned char c = text[i];
        if (c == '~') return add_tilde(text, i);
        if (c == '\t') {
            stream_add_string(s_, "\\t");
        } else if (c == '"' || c == '\\') {
            stream_add_char(s_, '\\');
            stream_add_char(s_, static_cast<char>(c));
        } else {
            stream_printf(s_, "\\u%04X", c);
        }
        return 1;
    }

    // "~" and two characters, the first "0" or "1" and the second a hex digit, is the
    // binary-string form of a control byte and becomes that byte's JSON escape; any other
    // "~" is an ordinary character (so the text stays JSON).
    size_t add_tilde(std::string_view text, size_t i) {
        if (i + 2 >= text.size() || (text[i + 1] != '0' && text[i + 1] != '1') ||
            !ascii_isxdigit(text[i + 2])) {
            stream_add_char(s_, '~');
            return 1;
        }
        if (text[i + 1] == '0') {
            for (const named_control &n : named_controls) {
                if (n.digit != ascii_toupper(text[i + 2])) continue;
                stream_add_string(s_, n.escape);
                return 3;
            }
        }
        stream_add_string(s_, "\\u00");
        stream_add_bytes(s_, text.data() + i + 1, 2);
        return 3;
    }
};

// ---- the reader ----------------------------------------------------------------------------

constexpr int DEFAULT_MAX_PARSE_DEPTH = 1000;

// The value_bytes that a collection adds for itself and a map for each entry.
constexpr int64_t COLLECTION_BYTES = 32;
constexpr int64_t MAP_ENTRY_BYTES = 24;

enum class expect { VALUE, VALUE_OR_CLOSE, KEY, KEY_OR_CLOSE, COLON, COMMA_OR_CLOSE, END };

struct simple_escape {
    char escape;
    const char *text;
};
// A control character comes back in binary-string form, except TAB, which stays a byte.
constexpr simple_escape simple_escapes[] = {
    {'"', "\""},  {'\\', "\\"}, {'/', "/"},   {'t', "\t"},
    {'b', "~08"}, {'f', "~0C"}, {'n', "~0A"}, {'r', "~0D"},
};

// Well-formed UTF-8 (RFC 3629): per lead byte, the sequence's length and the range of its
// second byte (the others are 0x80-0xBF). Overlong forms, surrogates and code points past
// U+10FFFF have no row.
struct utf8_lead {
    unsigned char first, last;
    int length;
    unsigned char second_lo, second_hi;
};
constexpr utf8_lead utf8_leads[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

constexpr bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
constexpr bool is_high_surrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool is_low_surrogate(uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

int hex_value(unsigned char c) {
    if (ascii_isdigit(c)) return c - '0';
    return ascii_isxdigit(c) ? (c | 32) - 'a' + 10 : -1;
}

// The code point's UTF-8 bytes; returns their count.
int utf8_encode(uint32_t cp, unsigned char (&out)[4]) {
    if (cp <= 0x7F) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    int n = cp <= 0x7FF ? 2 : (cp <= 0xFFFF ? 3 : 4);
    constexpr unsigned char lead_marks[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (int i = n - 1; i > 0; i--, cp >>= 6)
        out[i] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    out[0] = static_cast<unsigned char>(lead_marks[n] | cp);
    return n;
}

struct open_collection {
    bool object;
    size_t first; // where its items begin among those held
};

class json_reader {
  public:
    json_reader(const char *text, size_t len, json_mode mode)
        : p_(reinterpret_cast<const unsigned char *>(text)), end_(p_ + len), mode_(mode),
          max_depth_(server_int_option("json_max_parse_depth", DEFAULT_MAX_PARSE_DEPTH)),
          string_limit_(static_cast<size_t>(server_int_option_cached(SVO_MAX_STRING_CONCAT))) {}

    ~json_reader() {
        for (Var v : held_)
            free_var(v);
        free_var(result_);
    }

    json_reader(const json_reader &) = delete;
    json_reader &operator=(const json_reader &) = delete;

    json_status read(Var *result) {
        for (;;) {
            if (!skip_blanks()) return json_status::INVALID;
            if (p_ == end_) break;
            json_status st = token();
            if (st != json_status::OK) return st;
        }
        if (next_ != expect::END) return json_status::INVALID;
        *result = result_;
        result_ = zero;
        return json_status::OK;
    }

  private:
    const unsigned char *p_;
    const unsigned char *end_;
    json_mode mode_;
    int max_depth_;
    size_t string_limit_;
    int64_t bytes_limit_ = 0; // of the outermost collection's type
    int64_t bytes_ = 0;       // the value_bytes of what the open collections hold
    std::vector<open_collection> open_;
    std::vector<Var> held_; // the items of the open collections, innermost last; an object's
                            // keys and values in turn
    std::string text_;      // the string being decoded
    Var result_ = zero;
    expect next_ = expect::VALUE;

    // ---- structure ----

    json_status token() {
        unsigned char c = *p_;
        switch (next_) {
        case expect::VALUE_OR_CLOSE:
            if (c == ']') return close();
            [[fallthrough]];
        case expect::VALUE:
            return value(c);
        case expect::KEY_OR_CLOSE:
            if (c == '}') return close();
            [[fallthrough]];
        case expect::KEY:
            return c == '"' ? key() : json_status::INVALID;
        case expect::COLON:
            if (c != ':') return json_status::INVALID;
            p_++;
            next_ = expect::VALUE;
            return json_status::OK;
        case expect::COMMA_OR_CLOSE:
            return after_item(c);
        case expect::END:
            break;
        }
        return json_status::INVALID;
    }

    json_status after_item(unsigned char c) {
        bool object = open_.back().object;
        if (c == (object ? '}' : ']')) return close();
        if (c != ',') return json_status::INVALID;
        p_++;
        next_ = object ? expect::KEY : expect::VALUE;
        return json_status::OK;
    }

    json_status value(unsigned char c) {
        switch (c) {
        case '[':
        case '{':
            return open(c == '{');
        case '"': {
            Var v;
            json_status st = string_value(&v);
            return st == json_status::OK ? deliver(v, value_bytes(v)) : st;
        }
        case 't':
            return word("true", bool_var(true));
        case 'f':
            return word("false", bool_var(false));
        case 'n':
            return word("null", str_dup_var("null"));
        default:
            return c == '-' || ascii_isdigit(c) ? number() : json_status::INVALID;
        }
    }

    json_status word(std::string_view w, Var v) {
        if (static_cast<size_t>(end_ - p_) < w.size() || memcmp(p_, w.data(), w.size()) != 0) {
            free_var(v);
            return json_status::INVALID;
        }
        p_ += w.size();
        return deliver(v, value_bytes(v));
    }

    json_status key() {
        Var k;
        json_status st = string_value(&k);
        if (st != json_status::OK) return st;
        next_ = expect::COLON;
        return hold(k, value_bytes(k));
    }

    json_status open(bool object) {
        if (open_.size() >= static_cast<size_t>(std::max(max_depth_, 0)))
            return json_status::INVALID;
        p_++;
        if (open_.empty())
            bytes_limit_ = server_int_option_cached(object ? SVO_MAX_MAP_VALUE_BYTES
                                                           : SVO_MAX_LIST_VALUE_BYTES);
        open_.push_back({object, held_.size()});
        next_ = object ? expect::KEY_OR_CLOSE : expect::VALUE_OR_CLOSE;
        return add_bytes(COLLECTION_BYTES);
    }

    json_status close() {
        p_++;
        open_collection done = open_.back();
        open_.pop_back();
        std::span<const Var> items(held_.begin() + static_cast<ptrdiff_t>(done.first), held_.end());
        Var c = done.object ? map_of_pairs(items)
                            : list_of_values(std::vector<Var>(items.begin(), items.end()));
        held_.resize(done.first);
        return deliver(c, 0);
    }

    // The map of the pairs (consumed); of equal keys (case ignored) the first stays, and the
    // bytes of the others are no longer counted.
    Var map_of_pairs(std::span<const Var> items) {
        Var m = new_map();
        for (size_t i = 0; i + 1 < items.size(); i += 2) {
            Var k = items[i], v = items[i + 1];
            if (maplookup(m, k, nullptr, 0)) {
                bytes_ -= value_bytes(k) + value_bytes(v) + MAP_ENTRY_BYTES;
                free_var(k);
                free_var(v);
            } else {
                m = mapinsert(m, k, v);
            }
        }
        return m;
    }

    // Takes a complete value: the result, or the next item of the innermost collection.
    // `bytes` is what it adds to the total (a collection counted itself when it opened).
    json_status deliver(Var v, int64_t bytes) {
        if (open_.empty()) {
            result_ = v;
            next_ = expect::END;
            return json_status::OK;
        }
        next_ = expect::COMMA_OR_CLOSE;
        return hold(v, bytes + (open_.back().object ? MAP_ENTRY_BYTES : 0));
    }

    json_status hold(Var v, int64_t bytes) {
        held_.push_back(v);
        return add_bytes(bytes);
    }

    json_status add_bytes(int64_t bytes) {
        bytes_ += bytes;
        return bytes_ > bytes_limit_ ? json_status::TOO_BIG : json_status::OK;
    }

    // ---- blanks and comments ----

    // Skips blanks and comments; false for an unclosed comment or a "/" that opens none.
    bool skip_blanks() {
        for (;;) {
            while (p_ < end_ && is_blank(*p_))
                p_++;
            if (p_ == end_ || *p_ != '/') return true;
            if (!skip_comment()) return false;
        }
    }

    // "// ..." to the end of the line, or "/* ... */".
    bool skip_comment() {
        if (end_ - p_ < 2) return false;
        if (p_[1] == '/') {
            p_ += 2;
            while (p_ < end_ && *p_ != '\n' && *p_ != '\r')
                p_++;
            return true;
        }
        if (p_[1] != '*') return false;
        std::string_view rest(reinterpret_cast<const char *>(p_ + 2), end_ - p_ - 2);
        size_t close = rest.find("*/");
        if (close == std::string_view::npos) return false;
        p_ += 2 + close + 2;
        return true;
    }

    // ---- numbers ----

    // At least one digit; notes whether any of them is not 0.
    bool digits(bool *nonzero) {
        const unsigned char *start = p_;
        for (; p_ < end_ && ascii_isdigit(*p_); p_++)
            *nonzero |= *p_ != '0';
        return p_ > start;
    }

    bool at(char c) const { return p_ < end_ && *p_ == c; }

    // An integer is an INT when it fits (the most negative one does not); everything else a
    // FLOAT, refused when it is out of range: infinite, or a non-zero number read as zero.
    json_status number() {
        const unsigned char *start = p_;
        bool nonzero = false, ignored = false, integral = true;
        if (at('-')) p_++;
        if (at('0'))
            p_++;
        else if (!digits(&nonzero))
            return json_status::INVALID;
        if (at('.')) {
            p_++;
            integral = false;
            if (!digits(&nonzero)) return json_status::INVALID;
        }
        if (at('e') || at('E')) {
            p_++;
            integral = false;
            if (at('+') || at('-')) p_++;
            if (!digits(&ignored)) return json_status::INVALID;
        }
        const char *first = reinterpret_cast<const char *>(start);
        const char *last = reinterpret_cast<const char *>(p_);
        long long n;
        if (integral && std::from_chars(first, last, n).ec == std::errc() && n != LLONG_MIN)
            return deliver(int_var(n), value_bytes(int_var(n)));
        double d = c_strtod(std::string(first, last).c_str());
        if (std::isinf(d) || (d == 0 && nonzero)) return json_status::INVALID;
        return deliver(float_var(d), value_bytes(float_var(d)));
    }

    // ---- strings ----

    // The string at p_ as a value: in embedded-types mode one with a type suffix becomes
    // that type.
    json_status string_value(Var *out) {
        json_status st = read_string();
        if (st != json_status::OK) return st;
        const type_suffix *t = mode_ == json_mode::EMBEDDED_TYPES ? suffix_ending(text_) : nullptr;
        if (t) text_.resize(text_.size() - t->text.size());
        const char *body = text_.c_str();
        switch (t ? t->type : TYPE_STR) {
        case TYPE_INT:
            *out = int_var(strtoll(body, nullptr, 10));
            break;
        case TYPE_OBJ:
            *out = obj_var(strtoll(body + (*body == '#'), nullptr, 10));
            break;
        case TYPE_FLOAT: {
            double d = c_strtod(body);
            if (!std::isfinite(d)) return json_status::INVALID;
            *out = float_var(d);
            break;
        }
        case TYPE_ERR: {
            int e = parse_error(body);
            *out = err_var(e < 0 ? E_NONE : static_cast<error>(e));
            break;
        }
        default:
            *out = str_var(str_dup_n(text_.data(), text_.size()));
        }
        return json_status::OK;
    }

    // Decodes the string whose opening quote is at p_ into text_: INVALID when it is not
    // closed or holds a raw control byte, a bad escape or ill-formed UTF-8; TOO_BIG past
    // the string limit.
    json_status read_string() {
        text_.clear();
        p_++;
        for (;;) {
            if (text_.size() > string_limit_) return json_status::TOO_BIG;
            const unsigned char *run = p_;
            while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\')
                p_++;
            text_.append(run, p_);
            if (p_ == end_) return json_status::INVALID;
            if (*p_ == '"') break;
            bool ok = *p_ == '\\' ? escape() : *p_ >= 0x80 && utf8_sequence();
            if (!ok) return json_status::INVALID;
        }
        p_++;
        return text_.size() > string_limit_ ? json_status::TOO_BIG : json_status::OK;
    }

    bool escape() {
        if (++p_ == end_) return false;
        unsigned char c = *p_++;
        if (c == 'u') return unicode_escape();
        for (const simple_escape &e : simple_escapes) {
            if (e.escape != c) continue;
            text_ += e.text;
            return true;
        }
        return false;
    }

    // Four hex digits at p_ (advanced past them); false when they are not there.
    bool hex4(uint32_t *unit) {
        if (end_ - p_ < 4) return false;
        uint32_t u = 0;
        for (int i = 0; i < 4; i++) {
            int h = hex_value(p_[i]);
            if (h < 0) return false;
            u = u << 4 | static_cast<uint32_t>(h);
        }
        p_ += 4;
        *unit = u;
        return true;
    }

    // A surrogate pair is one code point; a surrogate without its partner becomes "?" and
    // the escape after it is read on its own.
    bool unicode_escape() {
        uint32_t unit;
        if (!hex4(&unit)) return false;
        if (is_high_surrogate(unit) && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const unsigned char *back = p_;
            p_ += 2;
            uint32_t low;
            if (hex4(&low) && is_low_surrogate(low)) {
                add_code_point(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                return true;
            }
            p_ = back;
        }
        if (is_high_surrogate(unit) || is_low_surrogate(unit))
            text_ += '?';
        else
            add_code_point(unit);
        return true;
    }

    // The code point's UTF-8 bytes in binary-string form ("~" and two upper-case digits).
    void add_code_point(uint32_t cp) {
        static constexpr char hex[] = "0123456789ABCDEF";
        unsigned char bytes[4];
        int n = utf8_encode(cp, bytes);
        for (int i = 0; i < n; i++) {
            text_ += '~';
            text_ += hex[bytes[i] >> 4];
            text_ += hex[bytes[i] & 0xF];
        }
    }

    // Copies the well-formed UTF-8 sequence at p_; false when it is not one.
    bool utf8_sequence() {
        for (const utf8_lead &lead : utf8_leads) {
            if (*p_ < lead.first || *p_ > lead.last) continue;
            if (end_ - p_ < lead.length || p_[1] < lead.second_lo || p_[1] > lead.second_hi)
                return false;
            for (int i = 2; i < lead.length; i++)
                if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
            text_.append(p_, p_ + lead.length);
            p_ += lead.length;
            return true;
        }
        return false;
    }
};

// ---- the built-ins -------------------------------------------------------------------------

struct mode_name {
    const char *name;
    json_mode mode;
};
constexpr mode_name mode_names[] = {
    {"common-subset", json_mode::COMMON_SUBSET},
    {"embedded-types", json_mode::EMBEDDED_TYPES},
};

// The mode named by argument 2 (any case; common-subset when absent); false for no mode.
bool mode_argument(const bf_args &args, json_mode *mode) {
    *mode = json_mode::COMMON_SUBSET;
    if (!args.has(2)) return true;
    for (const mode_name &m : mode_names) {
        if (ascii_strcasecmp(args.str(2), m.name) != 0) continue;
        *mode = m.mode;
        return true;
    }
    return false;
}

package bf_parse_json(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    json_mode mode;
    if (!mode_argument(args, &mode)) return make_error_pack(E_INVARG);
    Var result = zero;
    switch (json_parse(args.str(1), static_cast<size_t>(args.str_length(1)), mode, &result)) {
    case json_status::OK:
        return make_var_pack(result);
    case json_status::TOO_BIG:
        return make_space_pack();
    case json_status::INVALID:
        break;
    }
    return make_error_pack(E_INVARG);
}

package bf_generate_json(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    json_mode mode;
    if (!mode_argument(args, &mode)) return make_error_pack(E_INVARG);
    Stream *s = new_stream(100);
    package p;
    try {
        stream_exceptions_guard guard;
        if (json_generate(args[1], mode, s) == json_status::OK)
            p = make_var_pack(str_var(str_dup_n(s->buffer, static_cast<size_t>(stream_length(s)))));
        else
            p = make_error_pack(E_INVARG);
    } catch (const stream_too_big &) {
        p = make_space_pack();
    }
    free_stream(s);
    return p;
}

constexpr bf_spec json_builtins[] = {
    {"parse_json", 1, 2, bf_parse_json, {TYPE_STR, TYPE_STR}},
    {"generate_json", 1, 2, bf_generate_json, {TYPE_ANY, TYPE_STR}},
};

} // namespace

json_status json_parse(const char *text, size_t len, json_mode mode, Var *result) {
    return json_reader(text, len, mode).read(result);
}

json_status json_generate(Var v, json_mode mode, Stream *s) {
    return json_writer(mode, s).write(v);
}

void register_yajl() {
    register_builtins(json_builtins);
}
