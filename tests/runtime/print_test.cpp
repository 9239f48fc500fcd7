// Literal and string forms of values, binary strings, and the built-ins toliteral, tostr,
// encode_binary, decode_binary and chr.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "builtin_calls.h"
#include "database/waif.h"
#include "interpreter/functions.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "support/values.h"

namespace {

constexpr Objid PROGRAMMER = 2; // not a wizard

// Makes a string value that the caller owns: it is either handed to list_of, which passes
// ownership to the list, or released with free_var.
Var s(const char *text) { return str_dup_var(text); }

// The outcome of a built-in: the literal of its value, or the name of the error it raised,
// or "abort".
std::string outcome(package p) {
    // Consumes the package. The value's literal is built before free_var drops it, and a raise
    // gives up both its message and its value, so a caller must not touch the package afterwards.
    switch (p.kind) {
    case package::PACK_VALUE: {
        std::string text = literal(p.u.ret);
        free_var(p.u.ret);
        return text;
    }
    case package::PACK_RAISE:
        free_str(p.u.raise.msg);
        free_var(p.u.raise.value);
        return error_name(p.u.raise.code.v.err);
    case package::PACK_ABORT:
        // The reason is kept for ABORT_SECONDS alone, because that is how a result that is too
        // long ends when it may not be caught as an error.
        return p.u.reason == ABORT_SECONDS ? "abort seconds" : "abort";
    default:
        return "unexpected package";
    }
}

// Sets a server-option cache slot and stream_alloc_maximum for one test.
struct limits_guard {
    // The whole option cache is copied, not one slot, so a test may change several options and the
    // destructor still restores them all, even when an ASSERT leaves the test early.
    Num saved[SERVER_OPTION_CACHE_SIZE];
    size_t saved_max = stream_alloc_maximum;
    limits_guard() { memcpy(saved, _server_int_option_cache, sizeof saved); }
    ~limits_guard() {
        memcpy(_server_int_option_cache, saved, sizeof saved);
        stream_alloc_maximum = saved_max;
    }
};

// The three fixtures add nothing to their base; they exist so that the tests are grouped under
// separate suite names.
class LiteralBuiltins : public builtin_calls::Builtins {};
class BinaryBuiltins : public builtin_calls::Builtins {};
class Chr : public builtin_calls::Builtins {};

// The outcome of the built-in called through the registry, which checks the arguments first.
std::string outcome_of(const char *name, Var args) {
    // The call takes over args, which is why the tables of cases below never free their argument
    // lists. It runs as PROGRAMMER, so the rules for non-wizards apply.
    return outcome(call_bi_func(number_func_by_name(name), args, 1, PROGRAMMER, nullptr));
}

// The pointer is null, so a test that prints this value also shows that the text does not depend
// on the object behind it.
Var hidden_anon() {
    Var v;
    v.type = TYPE_ANON;
    v.v.anon = nullptr;
    return v;
}

TEST(Unparse, ScalarsOfEveryType) {
    // These two strings are held outside the table so that they can be freed after the loop; the
    // other cases own no memory.
    Var quoted = s("say \"hi\" \\o/"), empty = s("");
    struct { const char *id; Var v; const char *expected; } cases[] = {
        {"int", int_var(-7), "-7"},
        {"int-min", int_var(INT64_MIN), "-9223372036854775808"},
        {"obj", obj_var(-1), "#-1"},
        {"err", err_var(E_PERM), "E_PERM"},
        {"err-unknown", err_var(static_cast<error>(42)), "E_?"},
        {"true", bool_var(true), "true"},
        {"false", bool_var(false), "false"},
        {"str-escapes", quoted, "\"say \\\"hi\\\" \\\\o/\""},
        {"str-empty", empty, "\"\""},
        {"anon", hidden_anon(), "*anonymous*"},
    };
    for (const auto &c : cases) EXPECT_EQ(literal(c.v), c.expected) << c.id;
    for (Var v : {quoted, empty}) free_var(v);
}

TEST(Unparse, FloatsFifteenDigitsAndAPoint) {
    // Fifteen significant digits decide the form. 123456789012345.0 has exactly fifteen, so it
    // stays plain and gains ".0"; 1234567890123456.0 has sixteen, so it is rounded and switches to
    // an exponent, 1.23456789012346e+15.
    struct { double d; const char *expected; } cases[] = {
        {3.0, "3.0"},          {1e20, "1e+20"},
        {0.1, "0.1"},          {1.5, "1.5"},
        {-0.0, "-0.0"},        {100.0, "100.0"},
        {1.0 / 3, "0.333333333333333"},
        {123456789012345.0, "123456789012345.0"},
        {1234567890123456.0, "1.23456789012346e+15"},
        {2.5e-7, "2.5e-07"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(literal(float_var(c.d)), c.expected) << c.expected;
        const char *text = value2str(float_var(c.d));
        EXPECT_STREQ(text, c.expected);
        free_str(text);
    }
}

// The form printf gives, as the printer wrote it before it formatted floats itself.
std::string printf_form(double d) {
    // The longest result is a sign, fifteen digits, a point and an exponent such as e-308, about
    // 22 characters, so 40 bytes never truncate.
    char buffer[40];
    snprintf(buffer, sizeof buffer, "%.*g", 15, d);
    std::string text = buffer;
    // Text with neither a point nor an exponent would read back as an integer, so "100" becomes
    // "100.0" while "1e+20" is left alone. Infinity and NaN have neither character, so the
    // expected forms are "inf.0" and "nan.0".
    if (!strpbrk(buffer, ".e")) text += ".0";
    return text;
}

// The doubles where the form changes: around the switch to an exponent (1e15, 1e-4), around
// rounding to fifteen digits, the ends of the range, subnormals, infinities and NaNs; then a
// walk over neighbours of powers of ten, and random bit patterns.
std::vector<double> doubles_to_print() {
    std::vector<double> numbers = {
        0.0, -0.0, 1.0, -1.0, 0.5, 0.1, 0.2, 0.3, 1.0 / 3, 2.0 / 3, 10.0, 100.0,
        999999999999999.0, 999999999999999.4, 999999999999999.5, 1e15, 1e15 + 1, 1e16,
        123456789012345.6, 0.0001, 0.00009999999999999999, 0.00001, 1e-5, 9.99999999999999e-5,
        0.000123456789012345678, 1.000000000000005, 1.0000000000000049, 2.5e-7, 1e20, 1e21,
        1e22, 1e100, 1e-100, 1e300, 1e-300, 5e-324, -5e-324, 2.2250738585072009e-308,
        2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308, 9007199254740992.0,
        9007199254740993.0, 9223372036854775807.0, 4294967296.0, 0.125, 0.0625, 1.5, 2.5, 3.5,
        0.15, 0.25, 0.35, 1e-4 * 3, 299792458.0, 6.02214076e23, 1.602176634e-19, 3.14159265358979,
        3.141592653589793, 2.718281828459045, INFINITY, -INFINITY, NAN, -NAN,
        std::nextafter(1e15, 0.0), std::nextafter(1e15, 1e16), std::nextafter(1e-4, 0.0),
        std::nextafter(1e-4, 1.0), std::nextafter(0.0, 1.0), std::nextafter(DBL_MAX, 0.0),
    };
    // Starting at -320 takes in subnormal powers, and at 308 the products with 5 and 9.5 overflow
    // to infinity. The neighbours on both sides of each power catch a wrong choice of exponent by
    // one.
    for (int e = -320; e <= 308; e++) {
        double p = std::pow(10.0, e);
        for (double d : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), p * 5, p * 9.5,
                         p * 1.2345678901234567, -p})
            numbers.push_back(d);
    }
    // The fixed seed gives the same numbers on every run, so a failure can be repeated.
    std::mt19937_64 random(99);
    for (int i = 0; i < 200000; i++) {
        // Using random bits as a double spreads the samples over all exponents, which a uniform
        // range of values would not do.
        uint64_t bits = random();
        double d;
        memcpy(&d, &bits, sizeof d);
        numbers.push_back(d);
    }
    return numbers;
}

TEST(Unparse, FloatsPrintAsPrintfWouldPrintThem) {
    // One stream serves every number, so it must be reset before each print or the texts would run
    // together. This local hides the helper s() inside the test.
    Stream *s = new_stream(100);
    for (double d : doubles_to_print()) {
        reset_stream(s);
        unparse_value(s, float_var(d));
        // ASSERT stops at the first difference instead of reporting up to 200,000 of them, and
        // hexfloat shows the exact double where decimal digits could be ambiguous.
        ASSERT_EQ(stream_contents(s), printf_form(d)) << "bits of " << std::hexfloat << d;
    }
    free_stream(s);
}

TEST(Unparse, CollectionsWaifsAndUnknownTypes) {
    Var m = mapinsert(new_map(), int_var(1), bool_var(true));
    // The list takes over m, so the clean-up at the end frees l and leaves m out.
    Var l = list_of({int_var(1), obj_var(2), s("x"), err_var(E_PERM), float_var(2.0), m});
    EXPECT_EQ(literal(l), "{1, #2, \"x\", E_PERM, 2.0, [1 -> true]}");
    Var em = new_map(), el = new_list(0);
    EXPECT_EQ(literal(em), "[]");
    EXPECT_EQ(literal(el), "{}");
    // "k" is inserted before 0, yet 0 is expected first: the literal follows the map's key order,
    // not the order of insertion.
    Var nested = mapinsert(mapinsert(new_map(), s("k"), list_of({new_map(), new_list(0)})), int_var(0), zero);
    EXPECT_EQ(literal(nested), "[0 -> 0, \"k\" -> {[], {}}]");

    // Only the class and the owner are filled in, which is all the literal shows. The block is
    // given back with myfree, since free_var would treat it as a complete waif.
    Waif *w = static_cast<Waif *>(mymalloc(sizeof(Waif), M_WAIF));
    w->waif_class = 5;
    w->owner = 7;
    Var waif;
    waif.type = TYPE_WAIF;
    waif.v.waif = w;
    EXPECT_EQ(literal(waif), "[[class = #5, owner = #7]]");
    const char *text = value2str(waif);
    EXPECT_STREQ(text, "[[waif]]");
    free_str(text);
    myfree(w, M_WAIF);

    // The capture must begin before the literal is taken, because printing an unknown type writes
    // a log line to stderr and still returns placeholder text.
    testing::internal::CaptureStderr();
    EXPECT_EQ(literal(clear), ">>Unknown value<<");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("UNPARSE_VALUE: Unknown Var type = 5\n"),
              std::string::npos);
    for (Var v : {l, em, el, nested}) free_var(v);
}

TEST(Unparse, NestedAMillionDeepWithoutRecursion) {
    constexpr int depth = 1000000;
    Var l = new_list(0);
    for (int i = 0; i < depth; i++) l = list_of({l});
    std::string text = literal(l);
    // The innermost list is empty and has its own braces, hence depth + 1: wrapping {} twice gives
    // {{{}}}. Freeing the list afterwards puts free_var through the same depth.
    EXPECT_EQ(text, std::string(depth + 1, '{') + std::string(depth + 1, '}'));
    free_var(l);

    Var m = new_map();
    // Keys of one digit keep every level the same width. The last map added has key 99999 % 10 = 9
    // and encloses the one with key 8, so the text starts "[9 -> [8 -> ".
    for (int i = 0; i < 100000; i++) m = mapinsert(new_map(), int_var(i % 10), m);
    text = literal(m);
    EXPECT_EQ(text.substr(0, 12), "[9 -> [8 -> ");
    // Each level adds the six characters of "[9 -> " and a closing bracket, seven in all; the
    // empty map in the middle adds the last two.
    EXPECT_EQ(text.size(), 100000u * 7 + 2);
    free_var(m);
}

TEST(StringForm, EveryType) {
    Var str = s("as is \"quoted\""), l = list_of({int_var(1)}), m = new_map();
    struct { const char *id; Var v; const char *expected; } cases[] = {
        {"str", str, "as is \"quoted\""},
        {"int", int_var(42), "42"},
        {"obj", obj_var(3), "#3"},
        {"err", err_var(E_TYPE), "Type mismatch"},
        {"err-unknown", err_var(static_cast<error>(-1)), "Unknown Error"},
        {"float", float_var(2.0), "2.0"},
        {"bool", bool_var(false), "false"},
        {"list", l, "{list}"},
        {"map", m, "[map]"},
        {"anon", hidden_anon(), "*anonymous*"},
    };
    for (const auto &c : cases) {
        const char *text = value2str(c.v);
        EXPECT_STREQ(text, c.expected) << c.id;
        free_str(text);
    }
    const char *same = value2str(str);
    EXPECT_EQ(same, str.v.str) << "a string is its own string form";
    // No copy is made: one reference belongs to str and the other to the returned pointer, so
    // free_str on that pointer only drops the count back to one.
    EXPECT_EQ(var_refcount(str), 2);
    free_str(same);
    // Unlike literal, which prints a placeholder for this type, value2str ends the process.
    // EXPECT_DEATH runs the call in a child process, so the test itself goes on.
    EXPECT_DEATH(value2str(clear), "STREAM_ADD_TOSTR: Unknown Var type");
    for (Var v : {str, l, m}) free_var(v);
}

TEST_F(LiteralBuiltins, ToliteralAndTostr) {
    // outcome prints the result as a literal, so every expected text is escaped once more than the
    // built-in's own result. That is why toliteral's quotes and backslashes appear doubly escaped
    // here while tostr's appear escaped once.
    struct { const char *id; const char *name; Var args; const char *expected; } cases[] = {
        {"toliteral-str", "toliteral", list_of({s("a\"b\\c")}), "\"\\\"a\\\\\\\"b\\\\\\\\c\\\"\""},
        {"toliteral-list", "toliteral", list_of({list_of({int_var(1), s("x")})}), "\"{1, \\\"x\\\"}\""},
        {"tostr-str", "tostr", list_of({s("a\"b\\c")}), "\"a\\\"b\\\\c\""},
        {"tostr-mixed", "tostr", list_of({int_var(1), s(" "), err_var(E_PERM), s(" "), float_var(1.5)}),
         "\"1 Permission denied 1.5\""},
        {"tostr-list", "tostr", list_of({list_of({int_var(1)})}), "\"{list}\""},
        {"tostr-none", "tostr", new_list(0), "\"\""},
    };
    for (const auto &c : cases) EXPECT_EQ(outcome_of(c.name, c.args), c.expected) << c.id;
}

TEST_F(LiteralBuiltins, TooLongAnswersTheSpacePackage) {
    limits_guard guard;
    stream_alloc_maximum = 1022; // the smallest the option allows
    std::string long_text(1500, 'x');
    // With this option set to 1, a text that outgrows the stream limit raises E_QUOTA; with 0 the
    // same overflow aborts the task as if it had run out of seconds.
    _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE] = 1;
    EXPECT_EQ(outcome_of("tostr", list_of({s(long_text.c_str())})), "E_QUOTA");
    EXPECT_EQ(outcome_of("encode_binary", list_of({s(long_text.c_str())})), "E_QUOTA");
    _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE] = 0;
    EXPECT_EQ(outcome_of("toliteral", list_of({s(long_text.c_str())})), "abort seconds");
    // Each failed call must leave the stream exception scope it entered. The short tostr that
    // follows checks that normal calls still work after the failures.
    EXPECT_EQ(stream_exceptions_depth(), 0);
    EXPECT_EQ(outcome_of("tostr", list_of({s("short")})), "\"short\"");
}

TEST(BinaryStrings, Encoding) {
    // The raw side is a std::string with its length, because a C string would end at the NUL in
    // "a\0b".
    struct { const char *id; std::string raw; const char *expected; } cases[] = {
        {"plain", "abc XYZ 09", "abc XYZ 09"},
        {"tilde", "a~b", "a~7Eb"},
        {"line-feed", "\n", "~0A"},
        {"tab", "\t", "~09"},
        {"delete", "\x7f", "~7F"},
        {"high", "\xff\x80", "~FF~80"},
        {"nul", std::string("a\0b", 3), "a~00b"},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(raw_bytes_to_binary(c.raw.data(), static_cast<int>(c.raw.size())), c.expected) << c.id;
        Stream *st = new_stream(1);
        // The leading '>' shows that the stream version appends to what is already there, and the
        // starting size of 1 leaves next to no room for the rest.
        stream_add_char(st, '>');
        stream_add_raw_bytes_to_binary(st, c.raw.data(), static_cast<int>(c.raw.size()));
        EXPECT_EQ(std::string(stream_contents(st)), std::string(">") + c.expected) << c.id;
        free_stream(st);
    }
}

TEST(BinaryStrings, DecodingAndMalformedInput) {
    // A tilde must be followed by two hex digits of either case. In "x~~41" the second tilde
    // stands where a digit is due, so the whole string is refused rather than partly decoded.
    struct { const char *id; const char *binary; bool ok; std::string raw; } cases[] = {
        {"hex", "~41~42", true, "AB"},
        {"lower-case-hex", "~4a~ff", true, "J\xff"},
        {"plain", "plain text", true, "plain text"},
        {"nul", "a~00b", true, std::string("a\0b", 3)},
        {"empty", "", true, ""},
        {"short-at-end", "abc~4", false, ""},
        {"tilde-at-end", "abc~", false, ""},
        {"not-hex", "~zz", false, ""},
        {"half-hex", "~4g", false, ""},
        {"double-tilde", "x~~41", false, ""},
    };
    for (const auto &c : cases) {
        int len = -1;
        const char *raw = binary_to_raw_bytes(c.binary, &len);
        ASSERT_EQ(raw != nullptr, c.ok) << c.id;
        if (c.ok) {
            EXPECT_EQ(std::string(raw, static_cast<size_t>(len)), c.raw) << c.id;
        }
    }
    std::string all;
    for (int b = 0; b < 256; b++) all += static_cast<char>(b);
    // The encoded text is copied into a std::string before decoding, so the round trip does not
    // lean on the converter's own buffer.
    std::string encoded = raw_bytes_to_binary(all.data(), 256);
    int len;
    const char *back = binary_to_raw_bytes(encoded.c_str(), &len);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back, static_cast<size_t>(len)), all);
}

TEST(BinaryStrings, CleanForm) {
    // The literal has eleven characters; a length of 12 also takes in its terminating NUL, which
    // must be dropped along with the tab, line feed, carriage return and the bytes 1 and 255.
    std::string raw("a\tb\nc\x01 d\xff~\r", 12);
    EXPECT_STREQ(raw_bytes_to_clean(raw.data(), static_cast<int>(raw.size())), "abc d~");
    const char *text = "unchanged";
    int len;
    // This compares pointers, not text: the clean form needs no decoding, so the input itself
    // comes back with its length.
    EXPECT_EQ(clean_to_raw_bytes(text, &len), text);
    EXPECT_EQ(len, 9);
}

TEST(BinaryStrings, EachThreadHasItsOwnBuffer) {
    // Each thread counts into its own integer, which is read only after join, so the counters need
    // no lock. With a shared buffer the 'a' and 'b' fills would mix and raise a count.
    auto convert = [](char fill, int *mismatches) {
        std::string raw(200, fill);
        raw[7] = '\n';
        std::string want = std::string(7, fill) + "~0A" + std::string(192, fill);
        for (int i = 0; i < 3000; i++) {
            if (raw_bytes_to_binary(raw.data(), static_cast<int>(raw.size())) != want) ++*mismatches;
            int len;
            const char *back = binary_to_raw_bytes(want.c_str(), &len);
            if (!back || std::string(back, static_cast<size_t>(len)) != raw) ++*mismatches;
        }
    };
    int mismatches_a = 0, mismatches_b = 0;
    std::thread a(convert, 'a', &mismatches_a), b(convert, 'b', &mismatches_b);
    a.join();
    b.join();
    EXPECT_EQ(mismatches_a, 0);
    EXPECT_EQ(mismatches_b, 0);
}

TEST_F(BinaryBuiltins, EncodeAndDecode) {
    // 65 is 'A', so however deep the nesting, the encoded result is a single letter.
    Var deep = list_of({int_var(65)});
    for (int i = 0; i < 100000; i++) deep = list_of({deep});
    // By default decoding gathers printable bytes, and the tab, into strings and gives other bytes
    // as integers; a true second argument makes every byte an integer. So "a~7Eb~0A~FFz" becomes
    // {"a~b", 10, 255, "z"} or six numbers.
    struct { const char *id; const char *name; Var args; const char *expected; } cases[] = {
        {"encode", "encode_binary", list_of({s("a~b"), int_var(10), list_of({int_var(255), s("z")})}),
         "\"a~7Eb~0A~FFz\""},
        {"encode-none", "encode_binary", new_list(0), "\"\""},
        {"encode-deep", "encode_binary", list_of({deep}), "\"A\""},
        {"encode-256", "encode_binary", list_of({int_var(256)}), "E_INVARG"},
        {"encode-negative", "encode_binary", list_of({int_var(-1)}), "E_INVARG"},
        {"encode-float", "encode_binary", list_of({float_var(1.0)}), "E_INVARG"},
        {"encode-nested-bad", "encode_binary", list_of({list_of({int_var(1), list_of({obj_var(1)})})}), "E_INVARG"},
        {"decode", "decode_binary", list_of({s("a~7Eb~0A~FFz")}), "{\"a~b\", 10, 255, \"z\"}"},
        {"decode-not-fully", "decode_binary", list_of({s("a~7Eb~0A~FFz"), int_var(0)}), "{\"a~b\", 10, 255, \"z\"}"},
        {"decode-fully", "decode_binary", list_of({s("a~7Eb~0A~FFz"), int_var(1)}), "{97, 126, 98, 10, 255, 122}"},
        {"decode-hex", "decode_binary", list_of({s("~41~42")}), "{\"AB\"}"},
        {"decode-tab-in-text", "decode_binary", list_of({s("a~09b")}), "{\"a\tb\"}"},
        {"decode-empty", "decode_binary", list_of({s("")}), "{}"},
        {"decode-short", "decode_binary", list_of({s("abc~4")}), "E_INVARG"},
        {"decode-not-hex", "decode_binary", list_of({s("~zz")}), "E_INVARG"},
    };
    for (const auto &c : cases) EXPECT_EQ(outcome_of(c.name, c.args), c.expected) << c.id;
}

// {a, a} nested `levels` deep over leaf: 2^levels paths through levels + 1 blocks.
Var doubled(Var leaf, int levels) {
    // Both slots refer to the same block, and var_ref supplies the second reference that the new
    // list will own.
    for (int i = 0; i < levels; i++) leaf = list_of({leaf, var_ref(leaf)});
    return leaf;
}

TEST_F(BinaryBuiltins, ListsMetAgainCostTheirOutput) {
    // With 64 levels there are 2^64 paths, so a walk that entered every empty list again would
    // never finish. Lists that do produce output must still be repeated: 2 levels give four
    // copies, 3 levels give eight. The last case shows that skipping empty lists does not hide a
    // bad byte.
    struct { const char *id; const char *name; Var args; const char *expected; } cases[] = {
        {"encode-empty-leaves", "encode_binary", list_of({s("A"), doubled(new_list(0), 64), s("B")}), "\"AB\""},
        {"chr-empty-leaves", "chr", list_of({int_var(65), doubled(new_list(0), 64), int_var(66)}), "\"AB\""},
        {"encode-copies-encoded", "encode_binary", list_of({doubled(list_of({int_var(10), s("~")}), 2)}),
         "\"~0A~7E~0A~7E~0A~7E~0A~7E\""},
        {"chr-copies", "chr", list_of({doubled(list_of({int_var(65)}), 3), int_var(66)}), "\"AAAAAAAAB\""},
        {"bad-byte-still-found", "chr", list_of({doubled(new_list(0), 64), doubled(list_of({int_var(7)}), 64)}), "E_INVARG"},
    };
    for (const auto &c : cases) EXPECT_EQ(outcome_of(c.name, c.args), c.expected) << c.id;
}

TEST_F(BinaryBuiltins, DecodeRespectsTheListLimit) {
    limits_guard guard;
    // The second call returns {"abc"} under the same limit, so it is the extra element that goes
    // over it, not the string alone.
    _server_int_option_cache[SVO_MAX_LIST_VALUE_BYTES] = 60; // {"abc", 10} takes 68
    _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE] = 1;
    EXPECT_EQ(outcome_of("decode_binary", list_of({s("abc~0A")})), "E_QUOTA");
    EXPECT_EQ(outcome_of("decode_binary", list_of({s("abc")})), "{\"abc\"}");
}

TEST_F(Chr, ProgrammersGetPrintableBytesOnly) {
    struct { const char *id; Var args; const char *expected; } cases[] = {
        {"letters", list_of({int_var(65), int_var(66)}), "\"AB\""},
        {"nested-and-strings", list_of({list_of({int_var(72), list_of({int_var(105)})}), s("!")}), "\"Hi!\""},
        {"range-ends", list_of({int_var(32), int_var(126)}), "\" ~\""},
        {"bell", list_of({int_var(7)}), "E_INVARG"},
        {"line-feed", list_of({int_var(10)}), "E_INVARG"},
        {"below-space", list_of({int_var(31)}), "E_INVARG"},
        {"255", list_of({int_var(255)}), "E_INVARG"},
        {"256", list_of({int_var(256)}), "E_INVARG"},
        {"float", list_of({float_var(1.0)}), "E_INVARG"},
        {"none", new_list(0), "\"\""},
    };
    for (const auto &c : cases) EXPECT_EQ(outcome_of("chr", c.args), c.expected) << c.id;
    package high = call_bi_func(number_func_by_name("chr"), list_of({int_var(254)}), 1, PROGRAMMER,
                                nullptr);
    // The kind is checked before u.ret is read, because a raise keeps other data there. The byte
    // is then compared directly instead of through its literal.
    ASSERT_EQ(high.kind, package::PACK_VALUE);
    EXPECT_STREQ(high.u.ret.v.str, "\xfe");
    free_var(high.u.ret);
}

TEST_F(Chr, WizardsGetEveryByteButTheLineFeed) {
    // The check is called directly because outcome_of always runs as a non-wizard. Wizards may use
    // 0 to 255 except 10; for others 31 and 255 are refused while 32 and 254 pass.
    struct { Num byte; bool wizard, allowed; } cases[] = {
        {0, true, true},     {7, true, true},      {10, true, false},   {31, true, true},
        {255, true, true},   {256, true, false},   {-1, true, false},   {10, false, false},
        {31, false, false},  {32, false, true},    {254, false, true},  {255, false, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(chr_byte_allowed(c.byte, c.wizard), c.allowed) << c.byte << (c.wizard ? " wizard" : "");
}

} // namespace
