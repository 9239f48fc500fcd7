// Arithmetic, ordering and the readings of values and texts as numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/list.h"
#include "runtime/numbers.h"
#include "runtime/utils.h"

namespace {

// The ends of the INT range. Negating MAX is representable and the tables use it, but -MIN is not,
// which is why several rows expect MIN to come back from a negation.
constexpr Num MAX = INT64_MAX;
constexpr Num MIN = INT64_MIN;

Var I(Num n) { return int_var(n); }
Var F(double d) { return float_var(d); }
Var E(error e) { return err_var(e); }

// Used for failure messages alone. Seventeen significant digits tell any two doubles apart, so
// 0.1+0.2 prints as 0.30000000000000004 and not as 0.3. Types other than INT, FLOAT and ERR show
// just their tag number.
std::string describe(Var v) {
    switch (v.type) {
    case TYPE_INT: return "INT " + std::to_string(v.v.num);
    case TYPE_FLOAT: {
        char buf[64];
        snprintf(buf, sizeof buf, "FLOAT %.17g", v.v.fnum);
        return buf;
    }
    case TYPE_ERR: return std::string("ERR ") + error_name(v.v.err);
    default: return "type " + std::to_string(v.type);
    }
}

// Exact: same tag, same INT, same FLOAT bits (so -0.0 and 0.0 differ), same error.
bool same(Var a, Var b) {
    // The tag comes first, so that INT 1 and FLOAT 1.0 differ and the union member read below is
    // one that both values hold.
    if (a.type != b.type) return false;
    // The == operator takes -0.0 and 0.0 as equal, so the sign bit is compared as well. A NaN
    // would not equal even itself, so a table row cannot expect one.
    if (a.type == TYPE_FLOAT)
        return a.v.fnum == b.v.fnum && std::signbit(a.v.fnum) == std::signbit(b.v.fnum);
    if (a.type == TYPE_ERR) return a.v.err == b.v.err;
    // The expected values in the tables are INT, FLOAT or ERR, so what arrives here from them is
    // an INT.
    return a.v.num == b.v.num;
}

// One row is one call: the operator is a function pointer, so a single loop can run the whole
// table.
struct arith_case {
    const char *id;
    Var (*op)(Var, Var);
    Var a, b;
    Var expected;
};

TEST(Arithmetic, Table) {
    // INT results wrap modulo 2^64: 3037000500 squared is 9223372037000250000, and less 2^64 that
    // is -9223372036709301616. A nonzero remainder takes the divisor's sign, so -5 % MAX is -5 +
    // MAX. For -1e-20 % 1.0 that addition would round to 1.0, the divisor itself, and the row
    // expects 0.0. Mixed INT and FLOAT operands give E_TYPE even when the divisor is zero, as in
    // 1/0.0.
    const arith_case cases[] = {
        // wrapping
        {"max+1", do_add, I(MAX), I(1), I(MIN)},
        {"min-1", do_subtract, I(MIN), I(1), I(MAX)},
        {"square-wraps", do_multiply, I(3037000500), I(3037000500), I(-9223372036709301616)},
        {"min*-1", do_multiply, I(MIN), I(-1), I(MIN)},
        {"0-min", do_subtract, I(0), I(MIN), I(MIN)},
        // division
        {"7/2", do_divide, I(7), I(2), I(3)},
        {"-7/2", do_divide, I(-7), I(2), I(-3)},
        {"1/0", do_divide, I(1), I(0), E(E_DIV)},
        {"1.0/0.0", do_divide, F(1.0), F(0.0), E(E_DIV)},
        {"1.0/-0.0", do_divide, F(1.0), F(-0.0), E(E_DIV)},
        {"1/1.0", do_divide, I(1), F(1.0), E(E_TYPE)},
        {"1/0.0", do_divide, I(1), F(0.0), E(E_TYPE)},
        {"min/-1", do_divide, I(MIN), I(-1), I(MIN)},
        {"-max/-1", do_divide, I(-MAX), I(-1), I(MAX)},
        {"7.0/2.0", do_divide, F(7.0), F(2.0), F(3.5)},
        {"huge/tiny", do_divide, F(1e308), F(1e-10), E(E_FLOAT)},
        // integer remainder: the divisor's sign
        {"min%-1", do_modulus, I(MIN), I(-1), I(0)},
        {"-7%3", do_modulus, I(-7), I(3), I(2)},
        {"7%-3", do_modulus, I(7), I(-3), I(-2)},
        {"-7%-3", do_modulus, I(-7), I(-3), I(-1)},
        {"6%3", do_modulus, I(6), I(3), I(0)},
        {"-6%3", do_modulus, I(-6), I(3), I(0)},
        {"6%-3", do_modulus, I(6), I(-3), I(0)},
        {"5%max", do_modulus, I(5), I(MAX), I(5)},
        {"-5%max", do_modulus, I(-5), I(MAX), I(MAX - 5)},
        {"-5%min", do_modulus, I(-5), I(MIN), I(-5)},
        {"5%min", do_modulus, I(5), I(MIN), I(MIN + 5)},
        {"min%max", do_modulus, I(MIN), I(MAX), I(MAX - 1)},
        {"1%0", do_modulus, I(1), I(0), E(E_DIV)},
        // float remainder
        {"-5.5%2.0", do_modulus, F(-5.5), F(2.0), F(0.5)},
        {"5.5%-2.0", do_modulus, F(5.5), F(-2.0), F(-0.5)},
        {"0.1%1.0-exact", do_modulus, F(0.1), F(1.0), F(0.1)},
        {"-0.1%-1.0-exact", do_modulus, F(-0.1), F(-1.0), F(-0.1)},
        {"-0.1%1.0", do_modulus, F(-0.1), F(1.0), F(0.9)},
        {"4.0%2.0", do_modulus, F(4.0), F(2.0), F(0.0)},
        {"-4.0%2.0", do_modulus, F(-4.0), F(2.0), F(0.0)},
        {"4.0%-2.0", do_modulus, F(4.0), F(-2.0), F(-0.0)},
        {"tiny-neg%1.0", do_modulus, F(-1e-20), F(1.0), F(0.0)},
        {"1.0%0.0", do_modulus, F(1.0), F(0.0), E(E_DIV)},
        {"1.0%-0.0", do_modulus, F(1.0), F(-0.0), E(E_DIV)},
        {"1%1.0", do_modulus, I(1), F(1.0), E(E_TYPE)},
        // power
        {"2^10", do_power, I(2), I(10), I(1024)},
        {"2^64", do_power, I(2), I(64), I(0)},
        {"-2^63", do_power, I(-2), I(63), I(MIN)},
        {"3^40-wraps", do_power, I(3), I(40), I(-6289078614652622815)},
        {"0^0", do_power, I(0), I(0), I(1)},
        {"2^-1", do_power, I(2), I(-1), I(0)},
        {"0^-1", do_power, I(0), I(-1), E(E_DIV)},
        {"1^-5", do_power, I(1), I(-5), I(1)},
        {"-1^-3", do_power, I(-1), I(-3), I(-1)},
        {"-1^-2", do_power, I(-1), I(-2), I(1)},
        {"-1^min", do_power, I(-1), I(MIN), I(1)},
        {"2^0.5", do_power, I(2), F(0.5), E(E_TYPE)},
        {"2.0^3", do_power, F(2.0), I(3), F(8.0)},
        {"4.0^0.5", do_power, F(4.0), F(0.5), F(2.0)},
        {"2.0^-1", do_power, F(2.0), I(-1), F(0.5)},
        {"-8.0^0.5", do_power, F(-8.0), F(0.5), E(E_FLOAT)},
        {"10.0^400", do_power, F(10.0), I(400), E(E_FLOAT)},
        {"10.0^-400", do_power, F(10.0), I(-400), E(E_FLOAT)},
        {"0.0^-1", do_power, F(0.0), I(-1), E(E_FLOAT)},
        {"obj^2", do_power, obj_var(1), I(2), E(E_TYPE)},
        {"2.0^obj", do_power, F(2.0), obj_var(1), E(E_TYPE)},
        // float overflow
        {"1e308*10", do_multiply, F(1.0e308), F(10.0), E(E_FLOAT)},
        {"1e308+1e308", do_add, F(1.0e308), F(1.0e308), E(E_FLOAT)},
        {"-1e308-1e308", do_subtract, F(-1.0e308), F(1.0e308), E(E_FLOAT)},
        {"0.1+0.2", do_add, F(0.1), F(0.2), F(0.30000000000000004)},
        // mixed and other types
        {"1+1.0", do_add, I(1), F(1.0), E(E_TYPE)},
        {"1.0-1", do_subtract, F(1.0), I(1), E(E_TYPE)},
        {"2*1.5", do_multiply, I(2), F(1.5), E(E_TYPE)},
        {"obj+obj", do_add, obj_var(1), obj_var(2), E(E_TYPE)},
        {"err/err", do_divide, E(E_PERM), E(E_PERM), E(E_TYPE)},
    };
    // EXPECT does not stop the loop, so one run reports every failing row by its id. The results
    // are plain numbers or errors, so there is nothing to release.
    for (const arith_case &c : cases) {
        Var got = c.op(c.a, c.b);
        EXPECT_TRUE(same(got, c.expected))
            << c.id << ": got " << describe(got) << ", expected " << describe(c.expected);
    }
}

struct compare_case {
    const char *id;
    Var a, b;
    Var expected;
};

TEST(Arithmetic, CompareNumbers) {
    // An order comes back as INT -1, 0 or 1, and operands that cannot be compared come back as an
    // ERR in the same Var. The two zeros compare equal here, although same() tells them apart.
    const compare_case cases[] = {
        {"int-float", I(1), F(1.0), E(E_TYPE)},
        {"-0.0-0.0", F(-0.0), F(0.0), I(0)},
        {"1<2", I(1), I(2), I(-1)},
        {"min<max", I(MIN), I(MAX), I(-1)},
        {"max>min", I(MAX), I(MIN), I(1)},
        {"2.5>-1.0", F(2.5), F(-1.0), I(1)},
        {"equal-floats", F(0.5), F(0.5), I(0)},
        {"objects", obj_var(1), obj_var(2), E(E_TYPE)},
    };
    for (const compare_case &c : cases) {
        Var got = compare_numbers(c.a, c.b);
        EXPECT_TRUE(same(got, c.expected)) << c.id << ": got " << describe(got);
    }
    // Comparing by subtraction would fail on these two: MIN - MAX wraps to 1 and MAX - MIN wraps
    // to -1, each with the wrong sign.
    EXPECT_EQ(compare_integers(MIN, MAX), -1);
    EXPECT_EQ(compare_integers(MAX, MIN), 1);
    EXPECT_EQ(compare_integers(-5, -5), 0);
}

// There is no status field because both tests using this type expect E_NONE for every text:
// unreadable text reads as 0 and is not an error.
struct text_case {
    const char *id;
    const char *text;
    Num expected;
};

TEST(BecomeInteger, TextsWithFloats) {
    // The third argument of 1 lets a text be read as a float and cut toward zero. The two readings
    // overflow differently: twenty nines saturate to MAX, while 9.9e18, infinity and NaN all give
    // MIN. White space is not symmetrical either, since a tab is accepted in front but spoils the
    // text when it trails.
    const text_case cases[] = {
        {"blanks", " 12 ", 12},
        {"trailing-junk", "12abc", 0},
        {"exponent", "1e3", 1000},
        {"fraction", "1.9", 1},
        {"negative-fraction", "-1.9", -1},
        {"leading-point", ".5", 0},
        {"hex", "0x10", 0},
        {"twenty-nines", "99999999999999999999", MAX},
        {"twenty-nines-negative", "-99999999999999999999", MIN},
        {"empty", "", 0},
        {"plus", "+5", 5},
        {"leading-tab", "\t7", 7},
        {"trailing-tab", "7\t", 0},
        {"inf", "inf", MIN},
        {"nan", "nan", MIN},
        {"1e400", "1e400", MIN},
        {"beyond-int-range", "9.9e18", MIN},
        {"in-range-float", "-9.2e18", -9200000000000000000},
        {"exponent-junk", "1e3x", 0},
        {"bare-exponent", "1e", 0},
        {"point", "12.", 12},
        {"sign-only", "-", 0},
    };
    for (const text_case &c : cases) {
        Var s = str_dup_var(c.text);
        // No row expects this value, so a call that reports E_NONE without storing a number fails
        // the check below. Junk must actively store 0.
        Num n = -12345;
        EXPECT_EQ(become_integer(s, &n, 1), E_NONE) << c.id;
        EXPECT_EQ(n, c.expected) << c.id;
        free_var(s);
    }
}

TEST(BecomeInteger, TextsAsObjectNumbers) {
    // With a third argument of 0 the float reading is off, so 1.5 gives 0 where the other table
    // would give 1. One hash may precede the number, after blanks and before the sign; a second
    // one makes the text junk.
    const text_case cases[] = {
        {"hash", "#42", 42},
        {"hash-blanks", "  #42  ", 42},
        {"junk", "42x", 0},
        {"negative", "#-3", -3},
        {"plain", "42", 42},
        {"fraction", "1.5", 0},
        {"exponent", "1e3", 0},
        {"two-hashes", "##4", 0},
        {"empty", "", 0},
    };
    for (const text_case &c : cases) {
        Var s = str_dup_var(c.text);
        Num n = -12345;
        EXPECT_EQ(become_integer(s, &n, 0), E_NONE) << c.id;
        EXPECT_EQ(n, c.expected) << c.id;
        free_var(s);
    }
}

// The expected number counts only when status is E_NONE; in the other rows it is a filler.
struct value_case {
    const char *id;
    Var v;
    error status;
    Num expected;
};

TEST(BecomeInteger, OtherValues) {
    // Filled in by hand with a null pointer, so the row needs no real object and leaves nothing to
    // free.
    Var hidden_anon;
    hidden_anon.type = TYPE_ANON;
    hidden_anon.v.anon = nullptr;
    // 0x1.fffffffffffffp62 is the largest double below 2^63, that is 2^63 - 1024 =
    // 9223372036854774784, and it must convert exactly. 1e19 is finite but too large and gives MIN
    // with E_NONE, whereas an infinite FLOAT is refused with E_FLOAT, unlike the text "inf".
    const value_case cases[] = {
        {"int", I(-7), E_NONE, -7},
        {"obj", obj_var(12), E_NONE, 12},
        {"err", E(E_INTRPT), E_NONE, 18},
        {"true", bool_var(true), E_NONE, 1},
        {"false", bool_var(false), E_NONE, 0},
        {"float", F(-2.9), E_NONE, -2},
        {"float-too-big", F(1e19), E_NONE, MIN},
        {"float-min", F(-0x1p63), E_NONE, MIN},
        {"float-just-below-2^63", F(0x1.fffffffffffffp62), E_NONE, 9223372036854774784},
        {"float-inf", F(INFINITY), E_FLOAT, 0},
        {"list", emptylist, E_TYPE, 0},
        {"anon", hidden_anon, E_TYPE, 0},
    };
    for (const value_case &c : cases) {
        Num n = 0;
        EXPECT_EQ(become_integer(c.v, &n, 1), c.status) << c.id;
        if (c.status == E_NONE) {
            EXPECT_EQ(n, c.expected) << c.id;
        }
    }
}

struct parse_case {
    const char *id;
    const char *text;
    int parse_floats;
    int ok;
    Num expected;
};

TEST(ParseNumber, Table) {
    // Here the return value separates a real zero from junk: ".5" with floats on succeeds and
    // stores 0, while "12abc" is refused. Saturation counts as success. A hash is not accepted, in
    // contrast to become_integer with its last argument 0.
    const parse_case cases[] = {
        {"int", "12", 0, 1, 12},
        {"blanks", " 12 ", 0, 1, 12},
        {"junk", "12abc", 0, 0, 0},
        {"empty", "", 0, 0, 0},
        {"spaces", "   ", 1, 0, 0},
        {"exponent-with-floats", "1e3", 1, 1, 1000},
        {"exponent-without", "1e3", 0, 0, 0},
        {"point-with-floats", ".5", 1, 1, 0},
        {"point-without", ".5", 0, 0, 0},
        {"hash", "#5", 0, 0, 0},
        {"saturates", "-99999999999999999999", 0, 1, MIN},
    };
    for (const parse_case &c : cases) {
        Num n = -12345;
        EXPECT_EQ(parse_number(c.text, &n, c.parse_floats), c.ok) << c.id;
        // After a refusal the stored number is left unchecked, so the table makes no promise about
        // it.
        if (c.ok) {
            EXPECT_EQ(n, c.expected) << c.id;
        }
    }
}

struct float_case {
    const char *id;
    const char *text;
    int ok;
    double expected;
};

TEST(ParseFloat, Table) {
    // This reading is wider than the integer ones: hex and infinities are accepted, and "--2"
    // reads as 2.0. The junk rules still hold, so "1.5x" is refused as a whole and not read as
    // 1.5.
    const float_case cases[] = {
        {"blanks", " -2.5 ", 1, -2.5},
        {"double-minus", "--2", 1, 2.0},
        {"letters", "abc", 0, 0},
        {"hex", "0x10", 1, 16.0},
        {"inf", "inf", 1, INFINITY},
        {"minus-inf", "-inf", 1, -INFINITY},
        {"junk", "1.5x", 0, 0},
        {"empty", "", 0, 0},
        {"minus-only", "-", 0, 0},
        {"exponent", "2e-3", 1, 0.002},
    };
    for (const float_case &c : cases) {
        double d = -12345;
        EXPECT_EQ(parse_float(c.text, &d), c.ok) << c.id;
        if (c.ok) {
            // The comparison is exact, with no tolerance, and it also works for the infinities
            // because each equals itself.
            EXPECT_EQ(d, c.expected) << c.id;
        }
    }
    // NaN has its own check because it compares unequal to itself, so a table row with EXPECT_EQ
    // could not pass.
    double d = 0;
    EXPECT_EQ(parse_float("nan", &d), 1);
    EXPECT_TRUE(std::isnan(d));
}

// Wherever a text is a plain number, the readings agree with the C library's.
TEST(Conversions, AgreeWithStrtolAndStrtod) {
    // The list holds both ends of the 64-bit range, which must be read without saturating, and
    // "007", which is decimal 7 in base 10.
    const char *integers[] = {"0", "-0", "17", "-17", "+17", "  42", "9223372036854775807",
                              "-9223372036854775808", "123456789012345678", "007"};
    for (const char *text : integers) {
        Num expected = std::strtoll(text, nullptr, 10);
        Num n = 0;
        EXPECT_EQ(parse_number(text, &n, 0), 1) << text;
        EXPECT_EQ(n, expected) << text;
        Var s = str_dup_var(text);
        EXPECT_EQ(become_integer(s, &n, 1), E_NONE) << text;
        EXPECT_EQ(n, expected) << text;
        free_var(s);
    }
    // The last two texts are the smallest positive double and the largest finite one, so rounding
    // at both extremes must match strtod bit for bit.
    const char *floats[] = {"3.75", "-3.75", "1e10", "2.5E3", "-0.001", "123456.789e3", "4.9e-324",
                            "1.7976931348623157e308"};
    for (const char *text : floats) {
        double expected = std::strtod(text, nullptr);
        double d = 0;
        EXPECT_EQ(parse_float(text, &d), 1) << text;
        EXPECT_EQ(d, expected) << text;
        // Casting a double outside the INT range is undefined in C++, so the integer check is
        // limited to values that fit. That leaves out 1.7976931348623157e308 alone; -3.75, for
        // one, must give -3.
        if (std::fabs(expected) < 0x1p63) {
            Var s = str_dup_var(text);
            Num n = 0;
            EXPECT_EQ(become_integer(s, &n, 1), E_NONE) << text;
            EXPECT_EQ(n, static_cast<Num>(std::trunc(expected))) << text;
            free_var(s);
        }
    }
}

} // namespace
