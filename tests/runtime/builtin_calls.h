// Built-in calls written as text, for tables of cases: "listappend({1, 2}, 3)" is read into
// a name and an argument list of literal values and run through the registry, and the answer
// comes back as the literal of its value, "raises E_X" or "aborts".
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/functions.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

namespace builtin_calls {

// Reads literal values: integers, floats (with a point), "strings" with backslash escapes,
// #objects, error names, true and false, {lists} and [key -> value] maps.
class literal_reader {
  public:
    explicit literal_reader(std::string text) : s(std::move(text)) {}

    Var value() {
        skip_space();
        char c = peek();
        if (c == '{') return list_until('}');
        if (c == '[') return map_value();
        if (c == '"') return string_value();
        if (c == '#') {
            pos++;
            return obj_var(number_value().v.num);
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number_value();
        std::string word;
        while (pos < s.size() && (ascii_isalnum(s[pos]) || s[pos] == '_'))
            word += s[pos++];
        if (word == "true" || word == "false") return bool_var(word == "true");
        int e = parse_error(word.c_str());
        if (e < 0) ADD_FAILURE() << "cannot read a value at " << pos << " of " << s;
        return err_var(static_cast<error>(e < 0 ? 0 : e));
    }

    // Values separated by commas up to the closing character, which is consumed.
    std::vector<Var> values_until(char close) {
        std::vector<Var> items;
        skip_space();
        if (peek() == close) {
            pos++;
            return items;
        }
        for (;;) {
            items.push_back(value());
            skip_space();
            char c = s[pos++];
            if (c == close) return items;
            if (c != ',') ADD_FAILURE() << "expected , or " << close << " in " << s;
            if (pos >= s.size()) return items;
        }
    }

    // A call: name(arguments).
    std::string name_and_open() {
        size_t open = s.find('(');
        std::string name = s.substr(0, open);
        pos = open + 1;
        return name;
    }

  private:
    std::string s;
    size_t pos = 0;

    char peek() const { return pos < s.size() ? s[pos] : '\0'; }
    void skip_space() {
        while (pos < s.size() && s[pos] == ' ') pos++;
    }

    Var list_until(char close) {
        pos++;
        std::vector<Var> items = values_until(close);
        return list_of_values(items);
    }

    Var map_value() {
        pos++;
        Var m = new_map();
        skip_space();
        if (peek() == ']') {
            pos++;
            return m;
        }
        for (;;) {
            Var key = value();
            skip_space();
            if (s.compare(pos, 2, "->") != 0) ADD_FAILURE() << "expected -> in " << s;
            pos += 2;
            m = mapinsert(m, key, value());
            skip_space();
            char c = s[pos++];
            if (c == ']') return m;
            if (c != ',') ADD_FAILURE() << "expected , or ] in " << s;
            if (pos >= s.size()) return m;
        }
    }

    Var string_value() {
        std::string text;
        for (pos++; pos < s.size() && s[pos] != '"'; pos++) {
            if (s[pos] == '\\') pos++;
            text += s[pos];
        }
        pos++;
        return str_var(str_dup_n(text.data(), text.size()));
    }

    Var number_value() {
        size_t start = pos;
        if (s[pos] == '-') pos++;
        bool is_float = false;
        while (pos < s.size() && (ascii_isdigit(s[pos]) || s[pos] == '.'))
            is_float |= s[pos++] == '.';
        std::string digits = s.substr(start, pos - start);
        if (is_float) return float_var(std::strtod(digits.c_str(), nullptr));
        return int_var(std::strtoll(digits.c_str(), nullptr, 10));
    }
};

inline Var read_value(const std::string &text) { return literal_reader(text).value(); }

inline std::string literal(Var v) {
    Stream *st = new_stream(64);
    unparse_value(st, v);
    std::string text = stream_contents(st);
    free_stream(st);
    return text;
}

// The answer of a package as text; the package's storage is released. With `details` a
// raised error carries its message and value: raises E_X "message" value.
inline std::string answer(package p, bool details = false) {
    switch (p.kind) {
    case package::PACK_VALUE: {
        std::string text = literal(p.u.ret);
        free_var(p.u.ret);
        return text;
    }
    case package::PACK_RAISE: {
        std::string text = std::string("raises ") + error_name(p.u.raise.code.v.err);
        if (details) text += " " + literal(str_var(p.u.raise.msg)) + " " + literal(p.u.raise.value);
        free_str(p.u.raise.msg);
        free_var(p.u.raise.value);
        return text;
    }
    case package::PACK_ABORT:
        return "aborts";
    default:
        return "unexpected package";
    }
}

// Runs a call written as text through the registry (count and type checks included).
inline std::string call(const std::string &text, Objid progr = 2, bool details = false) {
    literal_reader reader(text);
    std::string name = reader.name_and_open();
    unsigned n = number_func_by_name(name.c_str());
    if (n == static_cast<unsigned>(-1)) {
        ADD_FAILURE() << "no built-in " << name;
        return "no built-in " + name;
    }
    std::vector<Var> args = reader.values_until(')');
    return answer(call_bi_func(n, list_of_values(args), 1, progr, nullptr), details);
}

struct call_case {
    const char *id;
    std::string call;
    std::string expected;
};

inline void run_calls(const std::vector<call_case> &cases) {
    for (const call_case &c : cases) EXPECT_EQ(call(c.call), c.expected) << c.id << ": " << c.call;
}

// Every test starts from a fully registered table and leaves none behind.
class Builtins : public ::testing::Test {
  protected:
    void SetUp() override {
        unregister_bi_functions();
        register_bi_functions();
    }
    void TearDown() override { unregister_bi_functions(); }
};

} // namespace builtin_calls
