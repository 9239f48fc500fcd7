// Numbers: arithmetic, ordering and the readings of values and texts as numbers. INT results
// are computed in unsigned arithmetic so that wrapping is defined, and no FLOAT leaves here
// unless it is finite.
#include "runtime/numbers.h"

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "runtime/log.h"

// ---- arithmetic ---------------------------------------------------------------------------

namespace {

constexpr Num INT_MIN_VALUE = INT64_MIN;

Var float_result(double d) { return std::isfinite(d) ? float_var(d) : err_var(E_FLOAT); }

// Both operands must carry the same tag; that test comes before any other.
template <typename IntOp, typename FloatOp>
Var arithmetic(Var a, Var b, IntOp on_ints, FloatOp on_floats) {
    if (a.type != b.type) return err_var(E_TYPE);
    if (a.type == TYPE_INT) return on_ints(a.v.num, b.v.num);
    if (a.type == TYPE_FLOAT) return on_floats(a.v.fnum, b.v.fnum);
    return err_var(E_TYPE);
}

uint64_t bits(Num n) { return static_cast<uint64_t>(n); }
// Conversion of an out-of-range unsigned value to signed is modular since C++20.
Var wrapped(uint64_t u) { return int_var(static_cast<Num>(u)); }

Var int_divide(Num a, Num b) {
    if (b == 0) return err_var(E_DIV);
    // The one quotient that does not fit wraps to itself; the machine division would trap.
    if (b == -1) return wrapped(0 - bits(a));
    return int_var(a / b);
}

Var int_modulus(Num a, Num b) {
    if (b == 0) return err_var(E_DIV);
    if (b == -1) return int_var(0); // INT_MIN % -1 would trap
    Num r = a % b;
    // r and b have opposite signs here, so the sum cannot overflow.
    if (r != 0 && (r < 0) != (b < 0)) r += b;
    return int_var(r);
}

Var float_divide(double a, double b) {
    if (b == 0.0) return err_var(E_DIV);
    return float_result(a / b);
}

// fmod's remainder carries the dividend's sign; moving it to the divisor's side only when the
// signs differ keeps the exact remainder whenever it already has the right sign.
Var float_modulus(double a, double b) {
    if (b == 0.0) return err_var(E_DIV);
    double r = std::fmod(a, b);
    if (r == 0.0) return float_var(std::copysign(0.0, b));
    if ((r < 0) == (b < 0)) return float_var(r);
    return float_result(std::fmod(r + b, b));
}

Var int_power(Num base, Num exponent) {
    if (exponent < 0) {
        if (base == 0) return err_var(E_DIV);
        if (base == 1) return int_var(1);
        if (base == -1) return int_var((exponent & 1) ? -1 : 1);
        return int_var(0);
    }
    uint64_t result = 1, a = bits(base), b = bits(exponent);
    for (; b != 0; b >>= 1) {
        if (b & 1) result *= a;
        a *= a;
    }
    return wrapped(result);
}

Var float_power(double base, double exponent) {
    errno = 0;
    std::feclearexcept(FE_ALL_EXCEPT);
    double r = std::pow(base, exponent);
    if (errno != 0 || std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW))
        return err_var(E_FLOAT);
    return float_result(r);
}

} // namespace

Var do_add(Var a, Var b) {
    return arithmetic(a, b, [](Num x, Num y) { return wrapped(bits(x) + bits(y)); },
                      [](double x, double y) { return float_result(x + y); });
}

Var do_subtract(Var a, Var b) {
    return arithmetic(a, b, [](Num x, Num y) { return wrapped(bits(x) - bits(y)); },
                      [](double x, double y) { return float_result(x - y); });
}

Var do_multiply(Var a, Var b) {
    return arithmetic(a, b, [](Num x, Num y) { return wrapped(bits(x) * bits(y)); },
                      [](double x, double y) { return float_result(x * y); });
}

Var do_divide(Var a, Var b) { return arithmetic(a, b, int_divide, float_divide); }

Var do_modulus(Var a, Var b) { return arithmetic(a, b, int_modulus, float_modulus); }

Var do_power(Var a, Var b) {
    if (a.type == TYPE_INT)
        return b.type == TYPE_INT ? int_power(a.v.num, b.v.num) : err_var(E_TYPE);
    if (a.type != TYPE_FLOAT) return err_var(E_TYPE);
    if (b.type == TYPE_INT) return float_power(a.v.fnum, static_cast<double>(b.v.num));
    if (b.type == TYPE_FLOAT) return float_power(a.v.fnum, b.v.fnum);
    return err_var(E_TYPE);
}

int compare_integers(Num a, Num b) { return a < b ? -1 : (a > b ? 1 : 0); }

Var compare_numbers(Var a, Var b) {
    if (a.type != b.type) return err_var(E_TYPE);
    if (a.type == TYPE_INT) return int_var(compare_integers(a.v.num, b.v.num));
    if (a.type == TYPE_FLOAT)
        return int_var(a.v.fnum < b.v.fnum ? -1 : (a.v.fnum > b.v.fnum ? 1 : 0));
    return err_var(E_TYPE);
}

// ---- conversions --------------------------------------------------------------------------

namespace {

// Truncation toward zero; a FLOAT whose integer part lies outside the INT range (and a
// non-finite one) reads as the most negative INT. The range is tested before converting.
Num truncated(double d) {
    if (d >= -0x1p63 && d < 0x1p63) return static_cast<Num>(d);
    return INT_MIN_VALUE;
}

bool only_spaces(const char *p) {
    while (*p == ' ') p++;
    return *p == '\0';
}

// A decimal integer (saturating at the INT range); with parse_floats, a reading that stops
// at a fraction or an exponent is redone as a floating-point number and truncated. True when
// a number was read and nothing but spaces follows it.
bool read_integer_text(const char *text, Num *out, bool parse_floats) {
    char *end;
    long long n = std::strtoll(text, &end, 10);
    bool nothing_read = end == text;
    if (parse_floats && (nothing_read || *end == '.' || *end == 'e' || *end == 'E')) {
        double d = std::strtod(text, &end);
        if (end == text) return false;
        n = truncated(d);
    } else if (nothing_read) {
        return false;
    }
    if (!only_spaces(end)) return false;
    *out = n;
    return true;
}

// toobj()'s reading: leading spaces and one '#' before the number.
Num object_number_text(const char *text) {
    while (*text == ' ') text++;
    if (*text == '#') text++;
    Num n;
    return read_integer_text(text, &n, false) ? n : 0;
}

} // namespace

error become_integer(Var v, Num *out, int parse_floats) {
    switch (v.type) {
    case TYPE_INT: *out = v.v.num; return E_NONE;
    case TYPE_OBJ: *out = v.v.obj; return E_NONE;
    case TYPE_ERR: *out = v.v.err; return E_NONE;
    case TYPE_BOOL: *out = v.v.truth ? 1 : 0; return E_NONE;
    case TYPE_FLOAT:
        if (!std::isfinite(v.v.fnum)) return E_FLOAT;
        *out = truncated(v.v.fnum);
        return E_NONE;
    case TYPE_STR:
        if (!parse_floats) *out = object_number_text(v.v.str);
        else if (!read_integer_text(v.v.str, out, true)) *out = 0;
        return E_NONE;
    case TYPE_LIST: case TYPE_MAP: case TYPE_ANON: case TYPE_WAIF:
        return E_TYPE;
    default:
        errlog("BECOME_INTEGER: Impossible var type: %d\n", static_cast<int>(v.type));
        return E_TYPE;
    }
}

int parse_number(const char *text, Num *out, int parse_floats) {
    return read_integer_text(text, out, parse_floats != 0);
}

int parse_float(const char *text, double *out) {
    while (*text == ' ') text++;
    bool negative = *text == '-';
    if (negative) text++;
    char *end;
    double d = std::strtod(text, &end);
    if (end == text || !only_spaces(end)) return 0;
    *out = negative ? -d : d;
    return 1;
}
