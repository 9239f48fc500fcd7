// Numbers: the arithmetic and ordering of INT and FLOAT values, the readings of values and
// texts as numbers, the number, math, time and random built-ins, and the random generators
// they draw on. Owns the Mersenne twister `rng` and the Sosemanuk contexts.
#include "runtime/numbers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <nettle/sha2.h>
#include <random>
#include <span>
#include <sys/random.h>

#include "runtime/hooks.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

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

const char *exact_float_text(double d, char (&buffer)[EXACT_FLOAT_TEXT_SIZE]) {
    for (int digits = 15; digits <= 17; digits++) {
        std::to_chars_result r =
            std::to_chars(buffer, buffer + EXACT_FLOAT_TEXT_SIZE - 3, d,
                          std::chars_format::general, digits);
        *r.ptr = '\0';
        double back = 0;
        std::from_chars(buffer, r.ptr, back);
        if (memcmp(&back, &d, sizeof d) == 0) break;
    }
    if (!strpbrk(buffer, ".e")) strcat(buffer, ".0");
    return buffer;
}

// ---- number, math, time and random built-ins -----------------------------------------

static std::mt19937 rng;
sosemanuk_key_context key_context;
sosemanuk_run_context run_context = {{}, 0, 0, {}, sizeof run_context.buf};

constexpr size_t RNG_SEED_WORDS = 624;
constexpr Num MAX_RANDOM_BYTES = 10000;
constexpr Num MAX_FLOATSTR_PRECISION = 21;
constexpr double DEGREES_PER_RADIAN = 57.2957795130823; // the literal, not 180/pi rounded
constexpr double RAND_SCALE = 2147483647.0;
constexpr const char INVALID_COUNT_MSG[] = "Invalid count";

namespace {

// FLOAT results are finite: anything else is E_FLOAT.
package finite_float_pack(double d) {
    return std::isfinite(d) ? make_float_pack(d) : make_error_pack(E_FLOAT);
}

bool number_as_double(Var v, double *out) {
    if (v.type == TYPE_INT) *out = static_cast<double>(v.v.num);
    else if (v.type == TYPE_FLOAT) *out = v.v.fnum;
    else return false;
    return true;
}

// A finite double truncated toward zero, when its integral part is an INT.
bool float_to_int(double d, Num *out) {
    if (!std::isfinite(d)) return false;
    double t = std::trunc(d);
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return false;
    *out = static_cast<Num>(t);
    return true;
}

// Two numbers of one type: -1, 0 or 1 (0.0 and -0.0 are equal).
int number_order(Var a, Var b) {
    if (a.type == TYPE_INT) return (a.v.num > b.v.num) - (a.v.num < b.v.num);
    return (a.v.fnum > b.v.fnum) - (a.v.fnum < b.v.fnum);
}

// The first argument that no later one beats strictly: order -1 for min, 1 for max.
package extreme(const bf_args &args, int wanted) {
    Var best = args[1];
    for (int i = 2; i <= args.count(); i++) {
        Var x = args[i];
        if (x.type != best.type) return make_error_pack(E_TYPE);
        if (number_order(x, best) == wanted) best = x;
    }
    return make_var_pack(var_ref(best));
}

// ---- math ----

// The one-argument math built-ins, in registration order.
enum math_id {
    MATH_SQRT, MATH_CBRT, MATH_SIN, MATH_COS, MATH_TAN, MATH_ASIN, MATH_ACOS, MATH_SINH,
    MATH_COSH, MATH_TANH, MATH_ACOSH, MATH_ATANH, MATH_ASINH, MATH_EXP, MATH_LOG, MATH_LOG10,
    MATH_CEIL, MATH_FLOOR, MATH_TRUNC, MATH_COUNT
};

// The library reports domain errors as EDOM and poles, overflows and underflows as ERANGE.
// The functions whose reports_errors is false report nothing on a finite argument, and
// what they say of an infinite one (sin(inf) is EDOM) must not count: only the result's
// finiteness does.
struct math_function {
    double (*fn)(double);
    bool reports_errors;
};

constexpr math_function math_functions[MATH_COUNT] = {
    {[](double x) { return std::sqrt(x); }, true},
    {[](double x) { return std::cbrt(x); }, false},
    {[](double x) { return std::sin(x); }, false},
    {[](double x) { return std::cos(x); }, false},
    {[](double x) { return std::tan(x); }, false},
    {[](double x) { return std::asin(x); }, true},
    {[](double x) { return std::acos(x); }, true},
    {[](double x) { return std::sinh(x); }, true},
    {[](double x) { return std::cosh(x); }, true},
    {[](double x) { return std::tanh(x); }, false},
    {[](double x) { return std::acosh(x); }, true},
    {[](double x) { return std::atanh(x); }, true},
    {[](double x) { return std::asinh(x); }, false},
    {[](double x) { return std::exp(x); }, true},
    {[](double x) { return std::log(x); }, true},
    {[](double x) { return std::log10(x); }, true},
    {[](double x) { return std::ceil(x); }, false},
    {[](double x) { return std::floor(x); }, false},
    {[](double x) { return std::trunc(x); }, false},
};

// The caller cleared errno before computing r.
package math_outcome(double r, bool reports_errors) {
    if (reports_errors && errno == EDOM) return make_error_pack(E_INVARG);
    if (reports_errors && errno != 0) return make_error_pack(E_FLOAT);
    return finite_float_pack(r);
}

package checked_atan2(double y, double x) {
    errno = 0;
    double r = std::atan2(y, x);
    return math_outcome(r, true);
}

// ---- geometry ----

// Only a's length counts: b's elements past it are ignored, and b must reach that far.
package distance_between(Var a, Var b) {
    Num n = list_length(a);
    if (list_length(b) < n) return make_error_pack(E_RANGE);
    double sum = 0.0;
    for (Num i = 1; i <= n; i++) {
        double p, q;
        if (!number_as_double(a.v.list[i], &p) || !number_as_double(b.v.list[i], &q))
            return make_error_pack(E_TYPE);
        double d = q - p;
        sum = std::fma(d, d, sum);
    }
    return finite_float_pack(std::sqrt(sum));
}

package heading_between(Var a, Var b) {
    if (list_length(a) < 3 || list_length(b) < 3) return make_error_pack(E_RANGE);
    double d[3];
    for (int i = 0; i < 3; i++) {
        Var p = a.v.list[i + 1], q = b.v.list[i + 1];
        if (p.type != TYPE_FLOAT || q.type != TYPE_FLOAT) return make_error_pack(E_TYPE);
        d[i] = q.v.fnum - p.v.fnum;
    }
    double heading = std::atan2(d[1], d[0]) * DEGREES_PER_RADIAN;
    if (heading < 0) heading += 360;
    double pitch = std::atan2(d[2], std::sqrt(d[0] * d[0] + d[1] * d[1])) * DEGREES_PER_RADIAN;
    Num h, p;
    if (!float_to_int(heading, &h) || !float_to_int(pitch, &p)) return make_error_pack(E_FLOAT);
    Var r = new_list(2);
    r.v.list[1] = int_var(h);
    r.v.list[2] = int_var(p);
    return make_var_pack(r);
}

// ---- random ----

// Fills words from the named random device; false (after a RANDOM log line) when the
// device cannot be opened or read.
bool read_random_device(const char *token, std::span<uint32_t> words) {
    try {
        std::random_device device(token);
        for (uint32_t &w : words) w = device();
        return true;
    } catch (const std::exception &e) {
        errlog("RANDOM: random device \"%s\" failed (%s); seeding from the kernel\n", token,
               e.what());
        return false;
    }
}

// Fills words from the kernel's random source; should even that fail, the seed keeps
// what arrived (the rest stays zero) rather than stopping the server.
void read_kernel_random(std::span<uint32_t> words) {
    auto *bytes = reinterpret_cast<unsigned char *>(words.data());
    size_t want = words.size_bytes(), got = 0;
    while (got < want) {
        ssize_t n = getrandom(bytes + got, want - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR) break;
    }
    if (got < want) errlog("RANDOM: kernel random source failed: %s\n", strerror(errno));
}

} // namespace

void reseed_rng_from(const char *token) {
    std::array<uint32_t, RNG_SEED_WORDS> words{};
    if (!read_random_device(token, words)) read_kernel_random(words);
    std::seed_seq seq(words.begin(), words.end());
    rng.seed(seq);
}

void reseed_rng() { reseed_rng_from("default"); }

void key_random_keystream(const unsigned char *seed, size_t length) {
    sha256_ctx hash;
    unsigned char key[SHA256_DIGEST_SIZE];
    sha256_init(&hash);
    sha256_update(&hash, length, seed);
    sha256_digest(&hash, sizeof key, key);
    sosemanuk_schedule(&key_context, key, sizeof key);
    sosemanuk_init(&run_context, &key_context, nullptr, 0);
    unsigned char first[8];
    sosemanuk_prng(&run_context, first, sizeof first);
    uint64_t n = 0;
    for (int i = 7; i >= 0; i--) n = n << 8 | first[i];
    srand48(static_cast<long>(static_cast<int64_t>(n)));
}

// ---- handlers ----

static package bf_toint(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Num n;
    error e = become_integer(args[1], &n, 1);
    return e == E_NONE ? make_int_pack(n) : make_error_pack(e);
}

static package bf_tofloat(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var v = args[1];
    double d;
    switch (v.type) {
    case TYPE_INT: return make_float_pack(static_cast<double>(v.v.num));
    case TYPE_OBJ: return make_float_pack(static_cast<double>(v.v.obj));
    case TYPE_ERR: return make_float_pack(static_cast<double>(v.v.err));
    case TYPE_FLOAT: return make_float_pack(v.v.fnum);
    case TYPE_STR:
        return parse_float(v.v.str, &d) && std::isfinite(d) ? make_float_pack(d)
                                                             : make_error_pack(E_INVARG);
    default: return make_error_pack(E_TYPE);
    }
}

static package bf_min(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return extreme(args, -1);
}

static package bf_max(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return extreme(args, 1);
}

static package bf_abs(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (args[1].type == TYPE_FLOAT) return make_float_pack(std::fabs(args.fnum(1)));
    // Negated in unsigned arithmetic: the most negative INT is its own absolute value.
    Num x = args.num(1);
    return make_int_pack(x < 0 ? static_cast<Num>(0 - static_cast<uint64_t>(x)) : x);
}

static package bf_random(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    int n = args.count();
    Num lo = n == 2 ? args.num(1) : 1;
    Num hi = n >= 1 ? args.num(n) : INT64_MAX;
    if (hi <= 0 || hi < lo) return make_error_pack(E_INVARG);
    std::uniform_int_distribution<Num> dist(lo, hi);
    return make_int_pack(dist(rng));
}

static package bf_reseed_random(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    reseed_rng();
    return no_var_pack();
}

// Never seeded here, so rand() gives the same sequence after every start.
static package bf_frandom(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    bool two = args.count() == 2;
    double lo = two ? args.fnum(1) : 0.0;
    double hi = args.fnum(two ? 2 : 1);
    return finite_float_pack(std::fma(hi - lo, rand() / RAND_SCALE, lo));
}

static package bf_round(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_float_pack(std::round(args.fnum(1)));
}

static package bf_random_bytes(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Num count = args.num(1);
    if (count < 0 || count > MAX_RANDOM_BYTES)
        return make_raise_pack(E_INVARG, INVALID_COUNT_MSG, int_var(count));
    unsigned char bytes[MAX_RANDOM_BYTES];
    sosemanuk_prng(&run_context, bytes, static_cast<size_t>(count));
    std::unique_ptr<Stream, decltype(&free_stream)> s(new_stream(static_cast<int>(count) + 1),
                                                      free_stream);
    try {
        stream_exceptions_guard guard;
        stream_add_raw_bytes_to_binary(s.get(), reinterpret_cast<const char *>(bytes),
                                       static_cast<int>(count));
    } catch (const stream_too_big &) {
        return make_space_pack();
    }
    return make_var_pack(str_var(str_dup_n(stream_contents(s.get()), stream_length(s.get()))));
}

static package bf_time(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_int_pack(static_cast<Num>(time(nullptr)));
}

static package bf_ctime(Var arglist, unsigned char, void *, Objid) {
    static_assert(sizeof(time_t) == sizeof(Num), "every INT is a time_t");
    bf_args args(arglist);
    time_t t = args.has(1) ? static_cast<time_t>(args.num(1)) : time(nullptr);
    struct tm broken;
    char buffer[128];
    if (!localtime_r(&t, &broken) ||
        strftime(buffer, sizeof buffer, "%a %b %d %H:%M:%S %Y %Z", &broken) == 0)
        return make_error_pack(E_INVARG);
    if (buffer[8] == '0') buffer[8] = ' '; // the day of the month, space-padded
    return make_var_pack(str_dup_var(buffer));
}

// No argument: the real-time clock; 2: the raw monotonic clock; any other INT: the
// monotonic clock.
static package bf_ftime(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    clockid_t clock = CLOCK_REALTIME;
    if (args.has(1)) clock = args.num(1) == 2 ? CLOCK_MONOTONIC_RAW : CLOCK_MONOTONIC;
    struct timespec ts;
    clock_gettime(clock, &ts);
    return make_float_pack(ts.tv_nsec / 1e9 + static_cast<double>(ts.tv_sec));
}

static package bf_floatstr(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    double x = args.fnum(1);
    Num precision = args.num(2);
    if (precision < 0) return make_error_pack(E_INVARG);
    int digits = static_cast<int>(std::min(precision, MAX_FLOATSTR_PRECISION));
    char buffer[500]; // the largest double with 21 decimals needs 332
    snprintf(buffer, sizeof buffer, args.flag(3) ? "%.*e" : "%.*f", digits, x);
    return make_var_pack(str_dup_var(buffer));
}

template <math_id F> static package bf_math(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    errno = 0;
    double r = math_functions[F].fn(args.fnum(1));
    return math_outcome(r, math_functions[F].reports_errors);
}

static package bf_atan(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (args.has(2)) return checked_atan2(args.fnum(1), args.fnum(2));
    errno = 0;
    double r = std::atan(args.fnum(1));
    return math_outcome(r, true);
}

static package bf_atan2(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return checked_atan2(args.fnum(1), args.fnum(2));
}

static package bf_distance(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return distance_between(args[1], args[2]);
}

static package bf_relative_heading(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return heading_between(args[1], args[2]);
}

constexpr bf_spec numbers_builtins[] = {
    {"toint", 1, 1, bf_toint, {TYPE_ANY}},
    {"tofloat", 1, 1, bf_tofloat, {TYPE_ANY}},
    {"min", 1, -1, bf_min, {TYPE_NUMERIC}},
    {"max", 1, -1, bf_max, {TYPE_NUMERIC}},
    {"abs", 1, 1, bf_abs, {TYPE_NUMERIC}},
    {"random", 0, 2, bf_random, {TYPE_INT, TYPE_INT}},
    {"reseed_random", 0, 0, bf_reseed_random},
    {"frandom", 1, 2, bf_frandom, {TYPE_FLOAT, TYPE_FLOAT}},
    {"round", 1, 1, bf_round, {TYPE_FLOAT}},
    {"random_bytes", 1, 1, bf_random_bytes, {TYPE_INT}},
    {"time", 0, 0, bf_time},
    {"ctime", 0, 1, bf_ctime, {TYPE_INT}},
    {"ftime", 0, 1, bf_ftime, {TYPE_INT}},
    {"floatstr", 2, 3, bf_floatstr, {TYPE_FLOAT, TYPE_INT, TYPE_ANY}},
    {"sqrt", 1, 1, bf_math<MATH_SQRT>, {TYPE_FLOAT}},
    {"cbrt", 1, 1, bf_math<MATH_CBRT>, {TYPE_FLOAT}},
    {"sin", 1, 1, bf_math<MATH_SIN>, {TYPE_FLOAT}},
    {"cos", 1, 1, bf_math<MATH_COS>, {TYPE_FLOAT}},
    {"tan", 1, 1, bf_math<MATH_TAN>, {TYPE_FLOAT}},
    {"asin", 1, 1, bf_math<MATH_ASIN>, {TYPE_FLOAT}},
    {"acos", 1, 1, bf_math<MATH_ACOS>, {TYPE_FLOAT}},
    {"atan", 1, 2, bf_atan, {TYPE_FLOAT, TYPE_FLOAT}},
    {"sinh", 1, 1, bf_math<MATH_SINH>, {TYPE_FLOAT}},
    {"cosh", 1, 1, bf_math<MATH_COSH>, {TYPE_FLOAT}},
    {"tanh", 1, 1, bf_math<MATH_TANH>, {TYPE_FLOAT}},
    {"acosh", 1, 1, bf_math<MATH_ACOSH>, {TYPE_FLOAT}},
    {"atanh", 1, 1, bf_math<MATH_ATANH>, {TYPE_FLOAT}},
    {"asinh", 1, 1, bf_math<MATH_ASINH>, {TYPE_FLOAT}},
    {"atan2", 2, 2, bf_atan2, {TYPE_FLOAT, TYPE_FLOAT}},
    {"exp", 1, 1, bf_math<MATH_EXP>, {TYPE_FLOAT}},
    {"log", 1, 1, bf_math<MATH_LOG>, {TYPE_FLOAT}},
    {"log10", 1, 1, bf_math<MATH_LOG10>, {TYPE_FLOAT}},
    {"ceil", 1, 1, bf_math<MATH_CEIL>, {TYPE_FLOAT}},
    {"floor", 1, 1, bf_math<MATH_FLOOR>, {TYPE_FLOAT}},
    {"trunc", 1, 1, bf_math<MATH_TRUNC>, {TYPE_FLOAT}},
    {"distance", 2, 2, bf_distance, {TYPE_LIST, TYPE_LIST}},
    {"relative_heading", 2, 2, bf_relative_heading, {TYPE_LIST, TYPE_LIST}},
};

void register_numbers() {
    reseed_rng();
    register_builtins(numbers_builtins);
}
