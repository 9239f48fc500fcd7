// parse_json() and generate_json() through the registry: documents of every RFC 8259 kind,
// each verdict checked against python3's json module while the table was written; the
// embedded types; round trips of every value type in both modes; the limits; the error texts.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/call_file.h"
#include "interpreter/functions.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "server/stand_ins.h"

namespace {

using namespace builtin_calls;
using namespace std::literals;

// answer() names only the error code. The message behind it is compared separately, through
// raised().
const std::string REJECTED = "raises E_INVARG";

// Passes the length along, so a NUL inside the text becomes part of the string instead of ending
// it. Cases such as "1" followed by a NUL depend on this.
Var text_var(std::string_view text) {
    return str_var(str_dup_n(text.data(), text.size()));
}

package run(const char *name, Var first, const char *mode) {
    // A null mode leaves the second argument out altogether, which is not the same as passing an
    // empty string: generate_json(1, "") is refused. The argument list takes over first, so
    // callers must not free it.
    std::vector<Var> args{first};
    if (mode) args.push_back(str_dup_var(mode));
    return call_bi_func(number_func_by_name(name), list_of_values(args), 1, 2, nullptr);
}

// The literal of the value that doc stands for, or how parse_json refused it.
std::string parsed(std::string_view doc, const char *mode = nullptr) {
    // Strings in the answer are literals with quotes and backslashes, so the JSON text "x" comes
    // back as the same three characters.
    return answer(run("parse_json", text_var(doc), mode));
}

// The JSON text of v (consumed) as it is, not as a literal; or how generate_json refused it.
std::string generated(Var v, const char *mode = nullptr) {
    package p = run("generate_json", v, mode);
    // Anything but a string value goes through answer(), so a refusal reads the same here as it
    // does from parsed().
    if (p.kind != package::PACK_VALUE || p.u.ret.type != TYPE_STR) return answer(p);
    // Copied before the value is freed, because the string's bytes go with it.
    std::string text(p.u.ret.v.str, static_cast<size_t>(memo_strlen(p.u.ret.v.str)));
    free_var(p.u.ret);
    return text;
}

class Json : public call_file::Builtins_With_Options {};

// ---- documents --------------------------------------------------------------------------

struct document_case {
    // Shown when a case fails; the loop carries on after a mismatch, so one run can report several
    // of them.
    const char *id;
    // The sv suffix keeps the length of the literal. Without it a text such as "1\x00" would end
    // at its NUL and test plain 1 instead.
    std::string_view json;
    // FLOATs in a literal have at most 15 significant digits, so 1.7976931348623157e308 is listed
    // as 1.79769313486232e+308; the last digits are not compared here.
    std::string expected; // the literal of the value, or REJECTED
    // Null when python3's json module, reading the text as UTF-8, accepts exactly when we do;
    // otherwise what python does instead.
    const char *python;
};

const document_case documents[] = {
    {"empty-array", "[]"sv, "{}", nullptr},
    {"empty-object", "{}"sv, "[]", nullptr},
    {"blanks-around", " \t\n\r[ 1 , 2 ]\r\n\t "sv, "{1, 2}", nullptr},
    {"nested", "{\"a\":{\"b\":[1,{\"c\":null}]}}"sv,
     "[\"a\" -> [\"b\" -> {1, [\"c\" -> \"null\"]}]]", nullptr},
    {"top-int", "1"sv, "1", nullptr},
    {"top-string", "\"x\""sv, "\"x\"", nullptr},
    {"top-true", "true"sv, "true", nullptr},
    {"top-false", "false"sv, "false", nullptr},
    {"top-null", "null"sv, "\"null\"", nullptr},
    {"nothing", ""sv, REJECTED, nullptr},
    {"only-blanks", " \n\t "sv, REJECTED, nullptr},
    {"open-array", "["sv, REJECTED, nullptr},
    {"close-array", "]"sv, REJECTED, nullptr},
    {"unclosed-array", "[1"sv, REJECTED, nullptr},
    {"dangling-comma", "[1,"sv, REJECTED, nullptr},
    {"trailing-comma-array", "[1,]"sv, REJECTED, nullptr},
    {"leading-comma-array", "[,1]"sv, REJECTED, nullptr},
    {"double-comma", "[1,,2]"sv, REJECTED, nullptr},
    {"missing-comma", "[1 2]"sv, REJECTED, nullptr},
    {"open-object", "{"sv, REJECTED, nullptr},
    {"close-object", "}"sv, REJECTED, nullptr},
    {"key-only", "{\"a\"}"sv, REJECTED, nullptr},
    {"key-colon-only", "{\"a\":}"sv, REJECTED, nullptr},
    {"missing-colon", "{\"a\" 1}"sv, REJECTED, nullptr},
    {"double-colon", "{\"a\"::1}"sv, REJECTED, nullptr},
    {"trailing-comma-object", "{\"a\":1,}"sv, REJECTED, nullptr},
    {"comma-only-object", "{,}"sv, REJECTED, nullptr},
    {"number-key", "{1:2}"sv, REJECTED, nullptr},
    {"bare-key", "{a:1}"sv, REJECTED, nullptr},
    {"missing-comma-object", "{\"a\":1 \"b\":2}"sv, REJECTED, nullptr},
    {"colon-in-array", "[\"a\":1]"sv, REJECTED, nullptr},
    {"comma-for-colon", "{\"a\",1}"sv, REJECTED, nullptr},
    {"extra-close-array", "[1]]"sv, REJECTED, nullptr},
    {"extra-close-object", "{\"a\":1}}"sv, REJECTED, nullptr},
    {"mismatched-array", "[}"sv, REJECTED, nullptr},
    {"mismatched-object", "{\"a\":1]"sv, REJECTED, nullptr},
    {"single-quotes", "'a'"sv, REJECTED, nullptr},
    {"trailing-garbage", "[1]x"sv, REJECTED, nullptr},
    {"two-values", "1 2"sv, REJECTED, nullptr},
    {"two-arrays", "[] []"sv, REJECTED, nullptr},
    {"garbage-after-string", "\"a\"b"sv, REJECTED, nullptr},
    {"short-true", "tru"sv, REJECTED, nullptr},
    {"long-true", "truex"sv, REJECTED, nullptr},
    {"capital-true", "True"sv, REJECTED, nullptr},
    {"capital-null", "NULL"sv, REJECTED, nullptr},
    {"short-null", "nul"sv, REJECTED, nullptr},
    {"words-run-together", "[truefalse]"sv, REJECTED, nullptr},
    {"form-feed-blank", "\x0c[1]"sv, REJECTED, nullptr},
    {"vertical-tab-blank",
     "\x0b"
     "1"sv,
     REJECTED, nullptr},
    {"no-break-space-blank", "\xc2\xa0 1"sv, REJECTED, nullptr},
    {"byte-order-mark", "\xef\xbb\xbf[1]"sv, REJECTED, nullptr},
    {"nul-after-value", "1\x00"sv, REJECTED, nullptr},
    {"high-byte-after-value", "[1]\xff"sv, REJECTED, nullptr},
    {"empty-string", "\"\""sv, "\"\"", nullptr},
    {"escaped-quote-backslash-slash", "\"\\\"\\\\\\/\""sv, "\"\\\"\\\\/\"", nullptr},
    {"escaped-tab", "\"a\\tb\""sv, "\"a\tb\"", nullptr},
    {"escaped-controls", "\"\\b\\f\\n\\r\""sv, "\"~08~0C~0A~0D\"", nullptr},
    {"u-ascii", "\"\\u0041\""sv, "\"~41\"", nullptr},
    {"u-nul", "\"\\u0000\""sv, "\"~00\"", nullptr},
    {"u-control", "\"\\u001f\""sv, "\"~1F\"", nullptr},
    {"u-del", "\"\\u007F\""sv, "\"~7F\"", nullptr},
    {"u-two-bytes", "\"\\u00e9\""sv, "\"~C3~A9\"", nullptr},
    {"u-two-bytes-low", "\"\\u0080\""sv, "\"~C2~80\"", nullptr},
    {"u-three-bytes", "\"\\u20AC\""sv, "\"~E2~82~AC\"", nullptr},
    {"u-largest-bmp", "\"\\uFFFF\""sv, "\"~EF~BF~BF\"", nullptr},
    {"u-pair", "\"\\uD834\\uDD1E\""sv, "\"~F0~9D~84~9E\"", nullptr},
    {"u-pair-lower-case", "\"\\ud834\\udd1e\""sv, "\"~F0~9D~84~9E\"", nullptr},
    {"u-pair-largest", "\"\\uDBFF\\uDFFF\""sv, "\"~F4~8F~BF~BF\"", nullptr},
    {"lone-high", "\"\\uD834\""sv, "\"?\"", nullptr},
    {"lone-high-then-char", "\"\\uD834x\""sv, "\"?x\"", nullptr},
    {"high-then-other-escape", "\"\\uD834\\u0041\""sv, "\"?~41\"", nullptr},
    {"high-then-high-pair", "\"\\uD834\\uD834\\uDD1E\""sv, "\"?~F0~9D~84~9E\"", nullptr},
    {"high-then-backslash-n", "\"\\uD834\\n\""sv, "\"?~0A\"", nullptr},
    {"lone-low", "\"\\uDD1E\""sv, "\"?\"", nullptr},
    {"low-then-high", "\"\\uDD1E\\uD834\""sv, "\"??\"", nullptr},
    {"raw-utf8-two-bytes", "\"\xc3\xa9\""sv, "\"\xc3\xa9\"", nullptr},
    {"raw-utf8-four-bytes", "\"\xf0\x9d\x84\x9e\""sv, "\"\xf0\x9d\x84\x9e\"", nullptr},
    {"raw-del", "\"\x7f\""sv, "\"\x7f\"", nullptr},
    {"tilde-kept", "\"a~0Ab\""sv, "\"a~0Ab\"", nullptr},
    {"comment-text-in-string", "\"/* x */ // y\""sv, "\"/* x */ // y\"", nullptr},
    {"unclosed-string", "\"abc"sv, REJECTED, nullptr},
    {"unclosed-after-escape", "\"\\\""sv, REJECTED, nullptr},
    {"raw-control",
     "\"a\x01"
     "b\""sv,
     REJECTED, nullptr},
    {"raw-tab", "\"\t\""sv, REJECTED, nullptr},
    {"raw-line-feed", "\"\n\""sv, REJECTED, nullptr},
    {"raw-nul", "\"\x00\""sv, REJECTED, nullptr},
    {"escape-x", "\"\\x41\""sv, REJECTED, nullptr},
    {"escape-capital-u", "\"\\U0041\""sv, REJECTED, nullptr},
    {"escape-short-u", "\"\\u12\""sv, REJECTED, nullptr},
    {"escape-bad-hex", "\"\\u12G4\""sv, REJECTED, nullptr},
    {"escape-a", "\"\\a\""sv, REJECTED, nullptr},
    {"escape-apostrophe", "\"\\'\""sv, REJECTED, nullptr},
    {"escape-zero", "\"\\0\""sv, REJECTED, nullptr},
    {"escape-at-end", "\"\\"sv, REJECTED, nullptr},
    {"high-then-bad-escape", "\"\\uD834\\u12\""sv, REJECTED, nullptr},
    {"overlong-slash", "\"\xc0\xaf\""sv, REJECTED, nullptr},
    {"overlong-c1", "\"\xc1\xbf\""sv, REJECTED, nullptr},
    {"overlong-three-bytes", "\"\xe0\x80\xaf\""sv, REJECTED, nullptr},
    {"overlong-four-bytes", "\"\xf0\x8f\xbf\xbf\""sv, REJECTED, nullptr},
    {"encoded-surrogate", "\"\xed\xa0\x80\""sv, REJECTED, nullptr},
    {"past-10ffff", "\"\xf4\x90\x80\x80\""sv, REJECTED, nullptr},
    {"lead-f5", "\"\xf5\x80\x80\x80\""sv, REJECTED, nullptr},
    {"lone-continuation", "\"\x80\""sv, REJECTED, nullptr},
    {"truncated-two-bytes", "\"\xc3\""sv, REJECTED, nullptr},
    {"truncated-three-bytes", "\"\xe2\x82\""sv, REJECTED, nullptr},
    {"bad-continuation", "\"\xc3(\""sv, REJECTED, nullptr},
    {"byte-ff", "\"\xff\""sv, REJECTED, nullptr},
    {"zero", "0"sv, "0", nullptr},
    {"minus-zero", "-0"sv, "0", nullptr},
    {"minus-zero-float", "-0.0"sv, "-0.0", nullptr},
    {"zero-float", "0.0"sv, "0.0", nullptr},
    {"negative", "-12"sv, "-12", nullptr},
    {"fraction", "1.5"sv, "1.5", nullptr},
    {"exponent", "-1.5e3"sv, "-1500.0", nullptr},
    {"capital-exponent", "1E2"sv, "100.0", nullptr},
    {"plus-exponent", "1e+2"sv, "100.0", nullptr},
    {"minus-exponent", "1e-2"sv, "0.01", nullptr},
    {"zero-exponent", "0e0"sv, "0.0", nullptr},
    {"exponent-leading-zeros", "1e00001"sv, "10.0", nullptr},
    {"int-largest", "9223372036854775807"sv, "9223372036854775807", nullptr},
    {"int-past-largest", "9223372036854775808"sv, "9.22337203685478e+18", nullptr},
    {"int-near-smallest", "-9223372036854775807"sv, "-9223372036854775807", nullptr},
    {"int-smallest", "-9223372036854775808"sv, "-9.22337203685478e+18", nullptr},
    {"float-1e308", "1e308"sv, "1e+308", nullptr},
    {"float-largest", "1.7976931348623157e308"sv, "1.79769313486232e+308", nullptr},
    {"long-mantissa", "3.14159265358979323846264338327950288419716939937510"sv, "3.14159265358979",
     nullptr},
    {"long-integer", "123456789012345678901234567890"sv, "1.23456789012346e+29", nullptr},
    {"long-zero-fraction", "0.0000000000000000000000000000000000000000000000000000000000001e61"sv,
     "1.0", nullptr},
    {"small", "1e-300"sv, "1e-300", nullptr},
    {"subnormal", "5e-324"sv, "4.94065645841247e-324", nullptr},
    {"zero-tiny-exponent", "0e-400"sv, "0.0", nullptr},
    {"leading-zero", "01"sv, REJECTED, nullptr},
    {"minus-leading-zero", "-01"sv, REJECTED, nullptr},
    {"double-zero", "00"sv, REJECTED, nullptr},
    {"point-no-fraction", "1."sv, REJECTED, nullptr},
    {"fraction-no-integer", ".5"sv, REJECTED, nullptr},
    {"minus-only", "-"sv, REJECTED, nullptr},
    {"plus-sign", "+1"sv, REJECTED, nullptr},
    {"exponent-no-digits", "1e"sv, REJECTED, nullptr},
    {"exponent-sign-no-digits", "1e+"sv, REJECTED, nullptr},
    {"point-then-exponent", "1.e5"sv, REJECTED, nullptr},
    {"minus-point", "-.5"sv, REJECTED, nullptr},
    {"hex", "0x10"sv, REJECTED, nullptr},
    {"underscore", "1_000"sv, REJECTED, nullptr},
    {"double-minus", "--1"sv, REJECTED, nullptr},
    {"two-points", "1.5.5"sv, REJECTED, nullptr},
    {"minus-space", "- 1"sv, REJECTED, nullptr},
    {"nan", "NaN"sv, REJECTED, "python accepts NaN as nan"},
    {"infinity", "Infinity"sv, REJECTED, "python accepts Infinity as inf"},
    {"minus-infinity", "-Infinity"sv, REJECTED, "python accepts -Infinity as -inf"},
    {"float-1e309", "1e309"sv, REJECTED, "python reads 1e309 as inf"},
    {"float-minus-1e309", "-1e309"sv, REJECTED, "python reads -1e309 as -inf"},
    {"float-underflow", "1e-400"sv, REJECTED, "python reads 1e-400 as 0.0"},
    {"duplicate-key-first-wins", "{\"a\":1,\"a\":2}"sv, "[\"a\" -> 1]",
     "python keeps the last duplicate"},
    {"duplicate-key-ignoring-case", "{\"a\":1,\"A\":2}"sv, "[\"a\" -> 1]",
     "python keys are case-sensitive"},
    {"duplicate-key-first-case-stays", "{\"B\":1,\"b\":2,\"a\":3}"sv, "[\"a\" -> 3, \"B\" -> 1]",
     "python keys are case-sensitive"},
    {"key-order", "{\"b\":1,\"a\":2}"sv, "[\"a\" -> 2, \"b\" -> 1]", nullptr},
    {"escaped-key", "{\"\\u0041\":1}"sv, "[\"~41\" -> 1]", nullptr},
    {"block-comment", "[1 /* c */, 2]"sv, "{1, 2}", "python allows no comments"},
    {"line-comment-before", "// c\n1"sv, "1", "python allows no comments"},
    {"line-comment-after", "1 // c"sv, "1", "python allows no comments"},
    {"comments-everywhere", "/* a */{/**/\"a\"/**/:/**/1/**/}//"sv, "[\"a\" -> 1]",
     "python allows no comments"},
    {"comment-ends-at-cr", "[1 // c\r,2]"sv, "{1, 2}", "python allows no comments"},
    {"unclosed-block-comment", "[1 /* open"sv, REJECTED, nullptr},
    {"slash-star-slash-is-open", "[1 /*/ 2]"sv, REJECTED, nullptr},
    {"comment-only", "/* c */"sv, REJECTED, nullptr},
    {"lone-slash", "[1, / 2]"sv, REJECTED, nullptr},
    {"slash-at-end", "1 /"sv, REJECTED, nullptr},
    {"line-comment-then-value", "1 // c\r2"sv, REJECTED, nullptr},
};

// An integer outside the INT range turns into a FLOAT, and so does -9223372036854775808, although
// an INT can hold it. A FLOAT that overflows (1e309) or vanishes (1e-400) is refused, but 0e-400
// is a true zero and is accepted. Keys compare without case and the first entry wins, so
// {"a":1,"A":2} keeps only "a" with 1. A line comment ends at a CR as well as at a line feed.
TEST_F(Json, DocumentsOfEveryKind) {
    // The python remark is only printed beside a failure; nothing compares it.
    for (const document_case &c : documents)
        EXPECT_EQ(parsed(c.json), c.expected)
            << c.id << (c.python ? std::string(" (python: ") + c.python + ")" : "");
}

TEST_F(Json, NumbersTooLongForTheTable) {
    // A 1 with 308 zeros is far past the INT range but still below the largest double, about
    // 1.8e308.
    EXPECT_EQ(parsed("1" + std::string(308, '0')), "1e+308");
    // python keeps such integers exactly, and reads the vanishing fraction as 0.0.
    EXPECT_EQ(parsed("1" + std::string(400, '0')), REJECTED);
    // The value is 1e-401, not zero but too small for a double, so it is refused in the same way
    // as 1e-400.
    EXPECT_EQ(parsed("0." + std::string(400, '0') + "1"), REJECTED);
    // However long the fraction, its digits are all zero, so nothing is lost and the answer is a
    // plain 0.0.
    EXPECT_EQ(parsed("0." + std::string(5000, '0')), "0.0");
}

// The examples that the built-ins are known by.
TEST_F(Json, Examples) {
    // Each entry is an id, a call and the literal of its answer. Generated text therefore appears
    // inside a string literal: its outer quotes belong to the literal, and the quotes of the JSON
    // itself are escaped. In the first example the key 2 comes out before "a" although it was
    // written second, because a map lists its keys in sorted order.
    run_calls({
        {"int-key-sorts-first", R"(generate_json(["a" -> 1, 2 -> {1.0, #3, E_PERM}]))",
         R"("{\"2\":[1.0,\"#3\",\"E_PERM\"],\"a\":1}")"},
        {"int-key-sorts-first-embedded",
         R"(generate_json(["a" -> 1, 2 -> {1.0, #3, E_PERM}], "embedded-types"))",
         R"("{\"2|int\":[1.0,\"#3|obj\",\"E_PERM|err\"],\"a\":1}")"},
        {"suffix-of-a-string", R"(generate_json("x|int", "embedded-types"))", R"("\"x|int|str\"")"},
        {"suffix-read-back", R"(parse_json("\"x|int|str\"", "embedded-types"))", R"("x|int")"},
        {"exponent", "generate_json(100000000000000000000.0)", R"("1e+20")"},
        {"point-zero", "generate_json(3.0)", R"("3.0")"},
        {"bool-key", "generate_json([true -> 1])", REJECTED},
        {"binary-string", R"(generate_json("a~0Ab~1Bc"))", R"("\"a\\nb\\u001Bc\"")"},
        {"case-ignored-keys", R"(parse_json("{\"a\": 1, \"A\": 2}"))", R"(["a" -> 1])"},
        {"int-and-float", "parse_json(\"[9223372036854775807, 9223372036854775808]\")",
         "{9223372036854775807, 9.22337203685478e+18}"},
        {"too-large", R"(parse_json("1e400"))", REJECTED},
        {"u-escape", R"(parse_json("\"\\u00e9\""))", R"("~C3~A9")"},
        {"newline-escape", R"(parse_json("\"\\n\""))", R"("~0A")"},
        {"null", R"(parse_json("null"))", R"("null")"},
        {"empty", R"(parse_json(""))", REJECTED},
        {"incomplete", R"(parse_json("[1,"))", REJECTED},
        {"comment", R"(parse_json("[1, /* two */ 2]"))", "{1, 2}"},
        {"obj", R"(parse_json("\"#5|obj\"", "embedded-types"))", "#5"},
        {"unknown-error-name", R"(parse_json("\"E_FOO|err\"", "EMBEDDED-TYPES"))", "E_NONE"},
        {"mode-any-case", R"(generate_json("#1|obj", "Embedded-Types"))", R"("\"#1|obj|str\"")"},
        {"common-mode-named", R"(parse_json("\"#5|obj\"", "COMMON-SUBSET"))", R"("#5|obj")"},
        {"unknown-mode-parse", R"(parse_json("1", "embedded"))", REJECTED},
        {"unknown-mode-generate", R"(generate_json(1, ""))", REJECTED},
    });
}

// A string's type suffix, tested in the order |obj, |int, |float, |err, |str with case
// mattering, carries its Vesk type in embedded-types mode, in values and keys alike.
TEST_F(Json, EmbeddedTypes) {
    // Only the last suffix is taken off, once: "x|obj|str" gives the string x|obj, and "x|str|int"
    // reads "x|str" as an INT and gets 0. INTs read the leading digits, so 12abc gives 12, and
    // stop at the largest value when there are too many. A FLOAT that is infinite or not a number
    // is refused, as a value and as a key.
    struct suffix_case {
        const char *id;
        // Holds the whole document, including the quotes of the JSON string.
        std::string_view json;
        // Map literals list the keys in sorted order, not in that of the text. Keys are compared
        // after their suffix is read, so "1|int" and "01|int" are the same key and the first
        // stays, while the string "1" is another.
        std::string expected;
    } cases[] = {
        {"int", R"("-12|int")", "-12"},
        {"int-prefix", R"("12abc|int")", "12"},
        {"int-empty", R"("|int")", "0"},
        {"int-saturates", R"("99999999999999999999|int")", "9223372036854775807"},
        {"obj-hash", R"("#5|obj")", "#5"},
        {"obj-bare", R"("5|obj")", "#5"},
        {"obj-negative", R"("#-1|obj")", "#-1"},
        {"float", R"("1.5|float")", "1.5"},
        {"float-integral", R"("2|float")", "2.0"},
        {"float-empty", R"("|float")", "0.0"},
        {"float-too-large", R"("1e999|float")", REJECTED},
        {"float-nan", R"("nan|float")", REJECTED},
        {"float-inf", R"("-inf|float")", REJECTED},
        {"err", R"("E_PERM|err")", "E_PERM"},
        {"err-any-case", R"("e_perm|err")", "E_PERM"},
        {"err-unknown", R"("E_FOO|err")", "E_NONE"},
        {"str", R"("x|str")", R"("x")"},
        {"str-of-suffixed", R"("x|obj|str")", R"("x|obj")"},
        {"last-suffix-only", R"("x|str|int")", "0"},
        {"suffix-case-matters", R"("5|INT")", R"("5|INT")"},
        {"too-short-for-float", R"("float")", R"("float")"},
        {"escaped-bar-is-no-suffix", R"("5\u007cint")", R"("5~7Cint")"},
        {"keys", R"({"1|int":"a","#2|obj":"b","1.5|float":"c","E_PERM|err":"d","s|str":"e"})",
         R"([1 -> "a", #2 -> "b", E_PERM -> "d", 1.5 -> "c", "s" -> "e"])"},
        {"int-and-float-keys-differ", R"({"1|int":"a","1|float":"b"})",
         R"([1 -> "a", 1.0 -> "b"])"},
        {"duplicate-typed-keys", R"({"1|int":"a","1":"b","01|int":"c"})",
         R"([1 -> "a", "1" -> "b"])"},
        {"nan-key", R"({"nan|float":1})", REJECTED},
    };
    for (const suffix_case &c : cases)
        EXPECT_EQ(parsed(c.json, "embedded-types"), c.expected) << c.id;
    // Without a mode, the suffixes are ordinary text and stay in the strings.
    EXPECT_EQ(parsed(R"(["5|int", "#5|obj"])"), R"({"5|int", "#5|obj"})");
}

// ---- round trips ------------------------------------------------------------------------

Var hidden(var_type type) {
    // Makes a value of a type that no literal in these tests can write. Only the type means
    // anything: the pointer is null, so generate_json has to refuse the value by its type alone.
    Var v;
    v.type = type;
    v.v.ptr = nullptr;
    return v;
}

struct round_trip_case {
    const char *id;
    // The case owns this value. The test lends it out for both modes and frees it after the
    // second.
    Var value;
    // Per mode: the JSON text (or the refusal), then the literal of the value read back from
    // it, or null when that value equals the original exactly.
    const char *common_json;
    // This mode does not record types, so #12 and E_PERM come back as the strings "#12" and
    // "E_PERM". The same happens to keys: a map with the keys 1, #2 and 1.5 returns with string
    // keys, in the order of strings.
    const char *common_back;
    const char *embedded_json;
    // Even with suffixes two kinds of values change: the smallest INT becomes a FLOAT, and
    // binary-string escapes in lower case return in upper case.
    const char *embedded_back;
};

// Borrows v; "the same" when json reads back in mode as a value equal to v (case and type
// included), else the literal of what it reads back as.
std::string read_back(Var v, const std::string &json, const char *mode) {
    package p = run("parse_json", text_var(json), mode);
    // A refusal is returned as its own text, so it can never pass for "the same".
    if (p.kind != package::PACK_VALUE) return answer(p);
    // The third argument makes case matter. Without it "~0a" and "~0A" would be equal, and the
    // lower-case row below would wrongly read as unchanged.
    bool same = equality(p.u.ret, v, 1) && p.u.ret.type == v.type;
    std::string text = answer(p);
    return same ? "the same" : text;
}

// FLOATs are written with 15 digits where those read back exactly, and with 17 otherwise: 5e-324
// gives 4.94065645841247e-324, but 0.1 + 0.2 needs 0.30000000000000004.
TEST_F(Json, RoundTripsOfEveryType) {
    const round_trip_case cases[] = {
        {"int", int_var(42), "42", nullptr, "42", nullptr},
        {"int-negative", int_var(-7), "-7", nullptr, "-7", nullptr},
        {"int-largest", int_var(INT64_MAX), "9223372036854775807", nullptr, "9223372036854775807",
         nullptr},
        // The smallest INT is read back as a FLOAT of the same value.
        {"int-smallest", int_var(INT64_MIN), "-9223372036854775808", "-9.22337203685478e+18",
         "-9223372036854775808", "-9.22337203685478e+18"},
        {"float", float_var(1.5), "1.5", nullptr, "1.5", nullptr},
        {"float-integral", float_var(3.0), "3.0", nullptr, "3.0", nullptr},
        {"float-exponent", float_var(1e20), "1e+20", nullptr, "1e+20", nullptr},
        {"float-minus-zero", float_var(-0.0), "-0.0", nullptr, "-0.0", nullptr},
        {"float-17-digits", float_var(0.1 + 0.2), "0.30000000000000004", nullptr,
         "0.30000000000000004", nullptr},
        {"float-largest", float_var(DBL_MAX), "1.7976931348623157e+308", nullptr,
         "1.7976931348623157e+308", nullptr},
        {"float-subnormal", float_var(5e-324), "4.94065645841247e-324", nullptr,
         "4.94065645841247e-324", nullptr},
        {"float-nan", float_var(std::nan("")), REJECTED.c_str(), nullptr, REJECTED.c_str(),
         nullptr},
        {"float-infinite", float_var(-HUGE_VAL), REJECTED.c_str(), nullptr, REJECTED.c_str(),
         nullptr},
        {"bool", bool_var(true), "true", nullptr, "true", nullptr},
        {"bool-false", bool_var(false), "false", nullptr, "false", nullptr},
        {"str", str_dup_var("plain"), R"("plain")", nullptr, R"("plain")", nullptr},
        {"str-empty", str_dup_var(""), R"("")", nullptr, R"("")", nullptr},
        {"str-null", str_dup_var("null"), R"("null")", nullptr, R"("null")", nullptr},
        {"str-escaped", str_dup_var("a\"b\\c\td/e"), R"("a\"b\\c\td/e")", nullptr,
         R"("a\"b\\c\td/e")", nullptr},
        {"str-binary", str_dup_var("a~0Ab~1Bc~08~0C~0D~00~09~7F"),
         R"("a\nb\u001Bc\b\f\r\u0000\u0009~7F")", nullptr, R"("a\nb\u001Bc\b\f\r\u0000\u0009~7F")",
         nullptr},
        // Equal ignoring case only: the escape comes back in upper case.
        {"str-binary-lower-case", str_dup_var("~0a~1b"), R"("\n\u001b")", R"("~0A~1B")",
         R"("\n\u001b")", R"("~0A~1B")"},
        {"str-tilde-not-an-escape", str_dup_var("~1g~2A~0~"), R"("~1g~2A~0~")", nullptr,
         R"("~1g~2A~0~")", nullptr},
        // Raw control bytes are escaped, and come back in binary-string form.
        {"str-raw-controls",
         str_dup_var("a\x01"
                     "b\nc\x1f"),
         R"("a\u0001b\u000Ac\u001F")", R"("a~01b~0Ac~1F")", R"("a\u0001b\u000Ac\u001F")",
         R"("a~01b~0Ac~1F")"},
        {"str-utf8", str_dup_var("caf\xc3\xa9"), "\"caf\xc3\xa9\"", nullptr, "\"caf\xc3\xa9\"",
         nullptr},
        {"str-suffixed", str_dup_var("x|int"), R"("x|int")", nullptr, R"("x|int|str")", nullptr},
        {"str-suffixed-str", str_dup_var("x|str"), R"("x|str")", nullptr, R"("x|str|str")",
         nullptr},
        {"obj", obj_var(12), R"("#12")", R"("#12")", R"("#12|obj")", nullptr},
        {"obj-nothing", obj_var(-1), R"("#-1")", R"("#-1")", R"("#-1|obj")", nullptr},
        {"err", err_var(E_PERM), R"("E_PERM")", R"("E_PERM")", R"("E_PERM|err")", nullptr},
        {"list", read_value(R"({1, "a", {2.5, {}}, []})"), R"([1,"a",[2.5,[]],{}])", nullptr,
         R"([1,"a",[2.5,[]],{}])", nullptr},
        {"list-empty", new_list(0), "[]", nullptr, "[]", nullptr},
        {"map-empty", new_map(), "{}", nullptr, "{}", nullptr},
        {"map-of-every-key-type",
         mapinsert(read_value(R"([1 -> "i", #2 -> "o", E_PERM -> "e", "s" -> {}])"), float_var(1.5),
                   str_dup_var("f")),
         R"({"1":"i","#2":"o","E_PERM":"e","1.5":"f","s":[]})",
         R"(["#2" -> "o", "1" -> "i", "1.5" -> "f", "E_PERM" -> "e", "s" -> {}])",
         R"({"1|int":"i","#2|obj":"o","E_PERM|err":"e","1.5|float":"f","s":[]})", nullptr},
        {"map-float-key-17-digits", mapinsert(new_map(), float_var(0.1 + 0.2), int_var(1)),
         R"({"0.30000000000000004":1})", R"(["0.30000000000000004" -> 1])",
         R"({"0.30000000000000004|float":1})", nullptr},
        {"map-suffixed-key", read_value(R"(["k|err" -> 1])"), R"({"k|err":1})", nullptr,
         R"({"k|err|str":1})", nullptr},
        {"map-nested", read_value(R"(["a" -> ["b" -> {1, ["c" -> #3]}]])"),
         R"({"a":{"b":[1,{"c":"#3"}]}})", R"(["a" -> ["b" -> {1, ["c" -> "#3"]}]])",
         R"({"a":{"b":[1,{"c":"#3|obj"}]}})", nullptr},
        {"map-bool-key", read_value("[true -> 1]"), REJECTED.c_str(), nullptr, REJECTED.c_str(),
         nullptr},
        {"map-nan-key", mapinsert(new_map(), float_var(std::nan("")), int_var(1)), REJECTED.c_str(),
         nullptr, REJECTED.c_str(), nullptr},
        {"anon", hidden(TYPE_ANON), REJECTED.c_str(), nullptr, REJECTED.c_str(), nullptr},
        {"waif", hidden(TYPE_WAIF), REJECTED.c_str(), nullptr, REJECTED.c_str(), nullptr},
        {"clear", clear, REJECTED.c_str(), nullptr, REJECTED.c_str(), nullptr},
        {"none", none, REJECTED.c_str(), nullptr, REJECTED.c_str(), nullptr},
        {"in-a-list", list_of_values({int_var(1), clear}), REJECTED.c_str(), nullptr,
         REJECTED.c_str(), nullptr},
    };
    for (const round_trip_case &c : cases) {
        // The three arrays run in parallel: index m selects a mode, the text expected in it and
        // the value expected back.
        const char *modes[] = {"common-subset", "embedded-types"};
        const char *jsons[] = {c.common_json, c.embedded_json};
        const char *backs[] = {c.common_back, c.embedded_back};
        for (int m = 0; m < 2; m++) {
            // generated() consumes its argument, so it gets a reference of its own; the value is
            // still needed for the comparison below and for the other mode.
            std::string json = generated(var_ref(c.value), modes[m]);
            EXPECT_EQ(json, jsons[m]) << c.id << " in " << modes[m];
            // A refused value has no text to read back.
            if (json == REJECTED) continue;
            // Reads back the text that was really generated, not the expected one, so the two
            // built-ins are tested against each other.
            EXPECT_EQ(read_back(c.value, json, modes[m]), backs[m] ? backs[m] : "the same")
                << c.id << " in " << modes[m];
        }
        // Gives up the case's own reference, the last one left by the loop.
        free_var(c.value);
    }
}

// Every raw control byte but TAB is escaped, so that the text is JSON and reads back.
TEST_F(Json, RawControlBytesAreEscaped) {
    // Starts at 1 because raw is a C string, in which a 0 would be the end. NUL has a check of its
    // own after the loop.
    for (int byte = 1; byte < 0x20; byte++) {
        char raw[] = {static_cast<char>(byte), '\0'};
        char escape[16];
        snprintf(escape, sizeof escape, "\"\\u%04X\"", byte);
        std::string json = generated(str_dup_var(raw));
        EXPECT_EQ(json, byte == '\t' ? "\"\\t\"" : escape) << byte;
        EXPECT_NE(parsed(json), REJECTED) << byte;
    }
    EXPECT_EQ(generated(text_var("a\0b"sv)), R"("a\u0000b")");
}

// ---- limits -----------------------------------------------------------------------------

std::string nested(int depth, std::string_view inside = "") {
    // nested(3, "1") is [[[1]]]. The same text serves as input for the reader and as the expected
    // output of the generator.
    return std::string(static_cast<size_t>(depth), '[') + std::string(inside) +
           std::string(static_cast<size_t>(depth), ']');
}

// The number of lists nested inside one another from v down, walking first elements.
int list_depth(Var v) {
    // A loop and not a recursion, because it is used on a value a million levels deep. An empty
    // list counts as a level and then ends the walk, since zero is not a list: {{}} has depth 2.
    int depth = 0;
    for (; v.type == TYPE_LIST; v = list_length(v) ? v.v.list[1] : zero)
        depth++;
    return depth;
}

TEST_F(Json, ParseDepthLimit) {
    // The default limit is 1000 levels, and exactly 1000 pass. Three characters are enough to tell
    // a value from a refusal.
    EXPECT_EQ(parsed(nested(1000, "1")).substr(0, 3), "{{{");
    EXPECT_EQ(parsed(nested(1001)), REJECTED);
    // Objects and arrays count alike: 999 arrays, an object and one more array make 1001.
    EXPECT_EQ(parsed(nested(999, "{\"a\":[]}")), REJECTED);
    set_option("json_max_parse_depth", int_var(2));
    EXPECT_EQ(parsed(R"([{"a":1}])"), R"({["a" -> 1]})");
    EXPECT_EQ(parsed(R"([{"a":[]}])"), REJECTED);
    // Only levels count, not the number of containers: there are three here, but none is deeper
    // than 2.
    EXPECT_EQ(parsed("[[], {}]"), "{{}, []}");
    // With a limit of 0 or less no array is accepted, not even an empty one, but a value outside
    // any container still is.
    for (Num limit : {0, -1}) {
        set_option("json_max_parse_depth", int_var(limit));
        EXPECT_EQ(parsed("[]"), REJECTED) << limit;
        EXPECT_EQ(parsed("\"x\""), R"("x")") << limit;
    }
}

// A document nested a million deep is refused by the depth limit, and with that limit raised
// it is read without recursion, within the size limits.
TEST_F(Json, NestedAMillionDeep) {
    constexpr int depth = 1000000;
    const std::string doc = nested(depth);
    EXPECT_EQ(parsed(doc), REJECTED);
    // Twice the depth of the document, so from here on only the size limits can refuse it.
    set_option("json_max_parse_depth", int_var(2 * depth));
    package p = run("parse_json", text_var(doc), nullptr);
    // The package is examined directly, because what matters is the depth of the value and not its
    // literal.
    ASSERT_EQ(p.kind, package::PACK_VALUE);
    EXPECT_EQ(list_depth(p.u.ret), depth);
    free_var(p.u.ret);
    // Each level holds a list: 32 bytes.
    set_option("max_list_value_bytes", int_var(32 * 1000));
    set_option("max_concat_catchable", int_var(1));
    // The literal is 1000 opening and 1000 closing braces.
    EXPECT_EQ(parsed(nested(1000)).size(), 2000u);
    EXPECT_EQ(parsed(nested(1001)), "raises E_QUOTA");
    EXPECT_EQ(parsed(doc), "raises E_QUOTA");
}

// What the reader holds counts towards max_list_value_bytes (an outermost map: towards
// max_map_value_bytes, the same cached limit) as value_bytes() counts it. A duplicate key's
// entry counts until its object closes, then no more.
TEST_F(Json, SizeLimitOfTheValue) {
    // Chosen so that a list of 62 INTs fills it exactly: 32 + 62 * 16 = 1024. One INT more makes
    // 1040.
    set_option("max_list_value_bytes", int_var(1024));
    // zeros(3) is [0,0,0], and each further 0 adds 16 bytes to the value read.
    auto zeros = [](int n) {
        std::string text = "[";
        for (int i = 0; i < n; i++)
            text += i ? ",0" : "0";
        return text + "]";
    };
    // 32 for a list, 16 for each INT.
    EXPECT_EQ(parsed(zeros(62)).substr(0, 4), "{0, ");
    // max_concat_catchable is not set yet, so passing the limit aborts; after the next line the
    // same document raises instead.
    EXPECT_EQ(parsed(zeros(63)), "aborts");
    set_option("max_concat_catchable", int_var(1));
    EXPECT_EQ(parsed(zeros(63)), "raises E_QUOTA");
    // 32 for a map, and per entry its key (17 and the length), its value and 24.
    package fits = run("parse_json", text_var(R"({"a":)" + zeros(57) + "}"), nullptr);
    ASSERT_EQ(fits.kind, package::PACK_VALUE);
    // The key "a" takes 18, the list 32 + 912 = 944, and the entry 24 more. With the map's 32 that
    // makes 1018, just under the limit; the 58th zero below brings it to 1034.
    EXPECT_EQ(value_bytes(fits.u.ret), 32 + (18 + 32 + 57 * 16 + 24));
    free_var(fits.u.ret);
    EXPECT_EQ(parsed(R"({"a":)" + zeros(58) + "}"), "raises E_QUOTA");
    // The second "a" is dropped in the end, but it has to be read first and takes 18 + 352 + 24 =
    // 394 bytes for as long as its object is open.
    const std::string duplicate = R"({"a":1,"a":)" + zeros(20) + "}";
    // Once the object is closed it counts 90: 32 for the map and 58 for the entry that stays. With
    // 32 for the outer list and 896 for the zeros the total is 1018. If the dropped 394 still
    // counted, this would fail; the 55th zero below makes 1034.
    EXPECT_EQ(parsed("[" + duplicate + "," + zeros(54) + "]").substr(0, 14), R"({["a" -> 1], {)");
    EXPECT_EQ(parsed("[" + duplicate + "," + zeros(55) + "]"), "raises E_QUOTA");
    // substr(1) drops the opening brace, which puts "b" and both "a" entries into one object. At
    // the second "a" all of them count: 32 + 538 + 58 + 394 = 1022, which fits.
    EXPECT_EQ(parsed(R"({"b":)" + zeros(29) + "," + duplicate.substr(1)).substr(0, 13),
              R"(["a" -> 1, "b)");
    // One more zero makes 1038 while the object is open. Without the duplicate it would be only
    // 644, so this refusal shows that the dropped entry is counted until then.
    EXPECT_EQ(parsed(R"({"b":)" + zeros(30) + "," + duplicate.substr(1)), "raises E_QUOTA");
    // A string alone answers only to the string limit.
    EXPECT_EQ(parsed("\"" + std::string(2000, 'x') + "\"").size(), 2002u);
}

TEST_F(Json, StringLimit) {
    set_option("max_string_concat", int_var(1100));
    set_option("max_concat_catchable", int_var(1));
    std::string limit_text(1100, 'x');
    // Exactly 1100 characters pass. The quotes around the JSON string do not count towards the
    // value.
    EXPECT_EQ(parsed("\"" + limit_text + "\""), "\"" + limit_text + "\"");
    EXPECT_EQ(parsed("\"" + limit_text + "y\""), "raises E_QUOTA");
    // Escapes can make the string longer than its text: 400 newlines are 1200 bytes.
    std::string newlines;
    // Each step adds a backslash and an n, two characters of JSON that become the three characters
    // ~0A. The document's own 800 characters stay below the limit.
    for (int i = 0; i < 400; i++)
        newlines += "\\n";
    EXPECT_EQ(parsed("[\"" + newlines + "\"]"), "raises E_QUOTA");
    // Keys are held to the limit just as values are.
    EXPECT_EQ(parsed("{\"" + limit_text + "y\":1}"), "raises E_QUOTA");
    // The generated text obeys the same limit.
    EXPECT_EQ(generated(text_var(std::string(1098, 'x'))).size(), 1100u);
    // For generated text the quotes do count: 1098 characters and two quotes are 1100, and one
    // more is too many.
    EXPECT_EQ(generated(text_var(std::string(1099, 'x'))), "raises E_QUOTA");
    // 550 ones, 549 commas and two brackets make 1101 characters, one past the limit, although no
    // single string in the list is long.
    EXPECT_EQ(generated(list_of_values(std::vector<Var>(550, int_var(1)))), "raises E_QUOTA");
}

// The generator writes at most 127 nested arrays and objects.
TEST_F(Json, GenerateDepthLimit) {
    // Each turn hands inner over to a new list around it, so the caller gives the value away and
    // owns only the outermost list.
    auto wrapped = [](int depth, Var inner) {
        for (int i = 0; i < depth; i++)
            inner = list_of_values({inner});
        return inner;
    };
    EXPECT_EQ(generated(wrapped(127, int_var(1))), nested(127, "1"));
    EXPECT_EQ(generated(wrapped(128, int_var(1))), REJECTED);
    // 125 lists, the map and the empty list in it are 127 levels, the most that is written.
    EXPECT_EQ(generated(wrapped(125, mapinsert(new_map(), int_var(1), new_list(0)))),
              std::string(125, '[') + R"({"1":[]})" + std::string(125, ']'));
    // 126 lists and two maps make 128. The innermost map counts although it is empty.
    EXPECT_EQ(generated(wrapped(126, mapinsert(new_map(), int_var(1), new_map()))), REJECTED);
    // Far past the limit the answer must still be a refusal, not a stack that runs out.
    EXPECT_EQ(generated(wrapped(100000, int_var(1))), REJECTED);
}

// ---- error texts ------------------------------------------------------------------------

// "E_X: message" for a call that raises; otherwise its answer.
std::string raised(const std::string &text) {
    // Splits the call itself, the name up to the parenthesis and then the arguments, because it
    // needs the raise package; answer() would leave only the code.
    literal_reader reader(text);
    std::string name = reader.name_and_open();
    std::vector<Var> args = reader.values_until(')');
    package p =
        call_bi_func(number_func_by_name(name.c_str()), list_of_values(args), 1, 2, nullptr);
    // Values and aborts take the usual way, which is why the uncatchable limit reads "aborts"
    // below.
    if (p.kind != package::PACK_RAISE) return answer(p);
    std::string message = std::string(error_name(p.u.raise.code.v.err)) + ": " + p.u.raise.msg;
    // A raise normally carries the INT 0. Anything else is marked in the text, so every expected
    // message here also states that the value is 0.
    if (p.u.raise.value.type != TYPE_INT || p.u.raise.value.v.num != 0)
        message += " (with a value)";
    // The message and the value belong to the package and are released once their text has been
    // copied.
    free_str(p.u.raise.msg);
    free_var(p.u.raise.value);
    return message;
}

TEST_F(Json, ErrorTexts) {
    // Arguments are written as in Vesk code. The number of arguments and their types have messages
    // of their own, while a bad document, an unknown mode and a value without a JSON form all
    // share "Invalid argument".
    struct text_case {
        const char *id;
        std::string call;
        std::string expected;
    } cases[] = {
        {"parse-no-args", "parse_json()",
         "E_ARGS: Incorrect number of arguments (expected 1-2; got 0)"},
        {"parse-three-args", R"(parse_json("1", "common-subset", 1))",
         "E_ARGS: Incorrect number of arguments (expected 1-2; got 3)"},
        {"parse-not-text", "parse_json(1)",
         "E_TYPE: Type mismatch (args[1] of parse_json() expected string; got integer)"},
        {"parse-mode-not-text", R"(parse_json("1", 2))",
         "E_TYPE: Type mismatch (args[2] of parse_json() expected string; got integer)"},
        {"parse-bad-text", R"(parse_json("[1,]"))", "E_INVARG: Invalid argument"},
        {"parse-bad-mode", R"(parse_json("1", "fancy"))", "E_INVARG: Invalid argument"},
        {"generate-no-args", "generate_json()",
         "E_ARGS: Incorrect number of arguments (expected 1-2; got 0)"},
        {"generate-mode-not-text", "generate_json(1, {})",
         "E_TYPE: Type mismatch (args[2] of generate_json() expected string; got list)"},
        {"generate-bad-value", "generate_json([true -> 1])", "E_INVARG: Invalid argument"},
        {"generate-bad-mode", R"(generate_json(1, "fancy"))", "E_INVARG: Invalid argument"},
    };
    for (const text_case &c : cases)
        EXPECT_EQ(raised(c.call), c.expected) << c.id;
    // Forty nested lists of 32 bytes are 1280, past 1021, while 40 levels are far below the depth
    // limit, so it is the size that stops this call.
    set_option("max_list_value_bytes", int_var(1021));
    EXPECT_EQ(raised("parse_json(\"" + nested(40) + "\")"), "aborts");
    set_option("max_concat_catchable", int_var(1));
    EXPECT_EQ(raised("parse_json(\"" + nested(40) + "\")"), "E_QUOTA: Resource limit exceeded");
}

} // namespace
