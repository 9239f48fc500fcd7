// The number, math, time and random built-ins, called through the registry so that their
// argument checks run too.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "builtin_calls.h"
#include "database/stand_ins.h"
#include "interpreter/functions.h"
#include "runtime/list.h"
#include "runtime/numbers.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Hides a constant from the compiler, so that the C library computes what the test
// expects instead of the compiler's own correctly rounded folding.
double at_run_time(double x) {
    // The volatile store and load must really happen, so the optimiser knows nothing about the
    // value returned, even after inlining. Without it std::sqrt(2.0) could be worked out at build
    // time and differ in the last bit from what the library returns when the built-in calls it.
    volatile double v = x;
    return v;
}

Var list_of(const std::vector<Var> &items) { return list_of_values(items); }

Var str(const char *s) { return str_dup_var(s); }

// Calls the built-in registered under name; args pass to the call.
package call(const char *name, const std::vector<Var> &args, Objid progr = NOTHING) {
    // An unknown name comes back as the largest unsigned value. ADD_FAILURE records that without
    // returning, as FAIL() may only be used in a function that returns void.
    unsigned n = number_func_by_name(name);
    if (n == static_cast<unsigned>(-1)) ADD_FAILURE() << "no built-in " << name;
    return call_bi_func(n, list_of(args), 1, progr, nullptr);
}

// Every test starts from a fully registered table.
class RandomBuiltins : public builtin_calls::Builtins {};
// Kept apart from RandomBytes, whose SetUp keys the stream directly; the test on this fixture has
// to key it through key_random_keystream.
class RandomKeying : public builtin_calls::Builtins {};
class NumberBuiltins : public builtin_calls::Builtins {};
class MathBuiltins : public builtin_calls::Builtins {};
class GeometryBuiltins : public builtin_calls::Builtins {};

// A package reduced to what the tests compare; the package's own storage is released.
struct outcome {
    package::kind_t kind = package::PACK_VALUE;
    // For any kind other than PACK_RAISE the code stays E_NONE and the message empty. For an abort
    // the value stays zero as well, so a test that cares about the abort reason reads it from the
    // package itself.
    error code = E_NONE;
    std::string msg;
    Var value = zero; // the value pushed, or the value raised with the error
};

// Ownership of the pushed or raised value moves into the outcome, and the caller frees it with
// free_var if its type holds storage. The package must not be used again afterwards, since its
// message has been released.
outcome settle(package p) {
    outcome o;
    o.kind = p.kind;
    if (p.kind == package::PACK_VALUE) {
        // The kind decides which member of the union is live, so each branch reads only its own.
        o.value = p.u.ret;
    } else if (p.kind == package::PACK_RAISE) {
        o.code = p.u.raise.code.v.err;
        // The text is copied into the std::string before free_str gives the original back; the
        // other order would read released storage.
        o.msg = p.u.raise.msg;
        free_str(p.u.raise.msg);
        o.value = p.u.raise.value;
    }
    return o;
}

// Either a value or an error, as a table row expects it.
using expected = std::variant<Var, error>;

// Compares without freeing; FLOATs must match bit for bit (so the sign of zero counts).
void expect_outcome(const outcome &o, const expected &want, const std::string &id) {
    // A table row's error stands for the standard form of the raise, whose message is the text
    // unparse_error gives for the code. A built-in that raises with its own message fails here,
    // which is why CountRules picks its outcome apart by hand.
    if (const error *e = std::get_if<error>(&want)) {
        // A failed ASSERT returns from this function only, so the caller still reaches its own
        // free_var calls.
        ASSERT_EQ(o.kind, package::PACK_RAISE) << id;
        EXPECT_EQ(o.code, *e) << id;
        EXPECT_EQ(o.msg, unparse_error(*e)) << id;
        return;
    }
    Var w = std::get<Var>(want);
    ASSERT_EQ(o.kind, package::PACK_VALUE) << id;
    // The type is settled before any member of the value is read: fnum means something only when
    // both sides are FLOATs.
    ASSERT_EQ(o.value.type, w.type) << id;
    if (w.type == TYPE_FLOAT) {
        EXPECT_EQ(o.value.v.fnum, w.v.fnum) << id;
        // The comparison above treats 0.0 and -0.0 as equal, so the sign needs a test of its own.
        EXPECT_EQ(std::signbit(o.value.v.fnum), std::signbit(w.v.fnum)) << id;
    } else {
        EXPECT_TRUE(equality(o.value, w, 1)) << id;
    }
}

// Frees both the result and the expected value, so want has to be a value nobody uses later.
// Tables walked once can hand their rows over; a test that still needs its values calls
// expect_outcome and does its own freeing.
void check(package p, const expected &want, const std::string &id) {
    outcome o = settle(p);
    expect_outcome(o, want, id);
    free_var(o.value);
    if (const Var *w = std::get_if<Var>(&want)) free_var(*w);
}

// Copies the text out before releasing the value. A result of another type is recorded as a
// failure and gives an empty string, so the caller can go on without touching the wrong union
// member.
std::string string_result(package p, const std::string &id) {
    outcome o = settle(p);
    EXPECT_EQ(o.kind, package::PACK_VALUE) << id;
    EXPECT_EQ(o.value.type, TYPE_STR) << id;
    std::string s = o.value.type == TYPE_STR ? o.value.v.str : "";
    free_var(o.value);
    return s;
}

// Nothing is freed here, because an integer holds no storage.
Num int_result(package p) {
    outcome o = settle(p);
    EXPECT_EQ(o.kind, package::PACK_VALUE);
    EXPECT_EQ(o.value.type, TYPE_INT);
    return o.value.v.num;
}

double float_result(package p) {
    outcome o = settle(p);
    EXPECT_EQ(o.kind, package::PACK_VALUE);
    EXPECT_EQ(o.value.type, TYPE_FLOAT);
    return o.value.v.fnum;
}

// ---- random -----------------------------------------------------------------------------

struct random_case {
    const char *id;
    std::vector<Num> args;
    // When false, the row expects E_INVARG and lo and hi are not looked at.
    bool valid;
    Num lo, hi;
};

// Repeated draws can show only that nothing falls outside the bounds; that the far parts of a
// range do turn up is left to WholeRangeIsReached.
TEST_F(RandomBuiltins, BoundsAndErrors) {
    // -MAX is MIN + 1, the lowest value whose negation still fits. The range -MAX to MAX holds
    // 2^64 - 1 values and MIN to MAX holds 2^64, a count that does not fit in 64 bits, so the last
    // row catches arithmetic that computes max - min + 1 without care.
    constexpr Num MAX = INT64_MAX, MIN = INT64_MIN;
    // One argument N means 1 to N, two mean min to max, both ends included. A maximum below 1 is
    // refused even where the range is well ordered, as with -10 to -5 or 0 to 0, while a minimum
    // of zero or less is fine as long as the maximum is positive.
    const random_case cases[] = {
        {"no arguments", {}, true, 1, MAX},
        {"max 1", {1}, true, 1, 1},
        {"max 6", {6}, true, 1, 6},
        {"equal bounds", {5, 5}, true, 5, 5},
        {"negative min", {-10, 10}, true, -10, 10},
        {"zero min", {0, 3}, true, 0, 3},
        {"wider than 2^32", {-MAX, MAX}, true, -MAX, MAX},
        {"whole range", {MIN, MAX}, true, MIN, MAX},
        {"max 0", {0}, false, 0, 0},
        {"max negative", {-3}, false, 0, 0},
        {"both negative", {-10, -5}, false, 0, 0},
        {"max below min", {10, 5}, false, 0, 0},
        {"zero bounds", {0, 0}, false, 0, 0},
        {"most negative max", {MIN}, false, 0, 0},
    };
    for (const random_case &c : cases) {
        std::vector<Var> args;
        for (Num n : c.args) args.push_back(int_var(n));
        // A refused row runs once, since its outcome does not depend on the generator. The same
        // args serve all 200 draws: each call builds a new list from them, and integers need no
        // extra reference.
        for (int draw = 0; draw < (c.valid ? 200 : 1); draw++) {
            outcome o = settle(call("random", args));
            if (!c.valid) {
                expect_outcome(o, E_INVARG, c.id);
                continue;
            }
            ASSERT_EQ(o.kind, package::PACK_VALUE) << c.id;
            ASSERT_EQ(o.value.type, TYPE_INT) << c.id;
            EXPECT_GE(o.value.v.num, c.lo) << c.id;
            EXPECT_LE(o.value.v.num, c.hi) << c.id;
        }
    }
}

// Draws until pred holds, at most 1000 times.
template <typename Pred> bool some_draw(const std::vector<Var> &args, Pred pred) {
    // The limit keeps a broken generator from looping for ever, yet leaves chance failures out of
    // the question. The rarest case asked for is one value out of 21: a uniform generator misses
    // it 1000 times running with probability (20/21)^1000, about 6e-22.
    for (int i = 0; i < 1000; i++)
        if (pred(int_result(call("random", args)))) return true;
    return false;
}

TEST_F(RandomBuiltins, WholeRangeIsReached) {
    // The negative half and the exact upper bound are asked for separately: a generator that lost
    // the sign of the minimum or stopped one short of the maximum would still pass the bounds
    // test.
    EXPECT_TRUE(some_draw({int_var(-10), int_var(10)}, [](Num n) { return n < 0; }));
    EXPECT_TRUE(some_draw({int_var(-10), int_var(10)}, [](Num n) { return n == 10; }));
    // A range wider than 2^32 values draws beyond what one 32-bit output can give.
    EXPECT_TRUE(some_draw({int_var(-INT64_MAX), int_var(INT64_MAX)},
                          [](Num n) { return n > (Num{1} << 40); }));
    // Together with the check above, this shows that large values of both signs occur, so the high
    // half of the result is filled too.
    EXPECT_TRUE(some_draw({int_var(-INT64_MAX), int_var(INT64_MAX)},
                          [](Num n) { return n < -(Num{1} << 40); }));
}

TEST_F(RandomBuiltins, ReseedRandomNeedsAWizard) {
    check(call("reseed_random", {}, 5), E_PERM, "programmer");
    check(call("reseed_random", {}, NOTHING), E_PERM, "nobody");
    // Object 7 counts as a wizard for the next call alone; the flag is cleared at the end so that
    // it cannot leak into another test.
    set_wizard_stand_in(7, true);
    check(call("reseed_random", {}, 7), int_var(0), "wizard");
    set_wizard_stand_in(7, false);
}

// Eight draws from 1 to INT64_MAX serve as a fingerprint of the generator's state; two differently
// seeded runs agree on all of them with negligible probability.
std::vector<Num> draws() {
    std::vector<Num> v;
    for (int i = 0; i < 8; i++) v.push_back(int_result(call("random", {})));
    return v;
}

TEST_F(RandomBuiltins, UnusableRandomDeviceFallsBackToTheKernel) {
    // Capturing covers both reseeds, as the failure to use the device is reported on stderr and
    // the log is checked below.
    testing::internal::CaptureStderr();
    reseed_rng_from("no-such-device");
    std::vector<Num> first = draws();
    // The same unusable name is given again on purpose. If the fallback were a constant seed, the
    // second run of draws would repeat the first.
    reseed_rng_from("no-such-device");
    std::vector<Num> second = draws();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("RANDOM: "), std::string::npos) << log;
    EXPECT_NE(first, second) << "the kernel's random source seeded the twister";
    // Seeds once more through the ordinary entry point, so the generator is not left in the state
    // this test forced on it.
    reseed_rng();
}

TEST_F(RandomBuiltins, FrandomBounds) {
    // A single argument is paired with 0 whatever its sign, so 2.0 gives 0 to 2 and -3.0 gives -3
    // to 0. Two arguments may come in either order: 5.0, 1.0 draws from 1 to 5. Both ends count as
    // inside, which lets the empty range yield its one value.
    struct {
        const char *id;
        std::vector<double> args;
        double lo, hi;
    } const cases[] = {
        {"one bound", {2.0}, 0.0, 2.0},
        {"two bounds", {1.0, 5.0}, 1.0, 5.0},
        {"bounds reversed", {5.0, 1.0}, 1.0, 5.0},
        {"negative", {-3.0}, -3.0, 0.0},
        {"empty range", {-1.5, -1.5}, -1.5, -1.5},
    };
    for (const auto &c : cases) {
        std::vector<Var> args;
        for (double d : c.args) args.push_back(float_var(d));
        for (int i = 0; i < 200; i++) {
            double r = float_result(call("frandom", args));
            EXPECT_GE(r, c.lo) << c.id;
            EXPECT_LE(r, c.hi) << c.id;
        }
    }
    // The span overflows: the result would not be finite.
    check(call("frandom", {float_var(-1.7e308), float_var(1.7e308)}), E_FLOAT, "overflowing span");
}

// Decodes a binary string; empty on malformed input.
std::vector<unsigned char> decode_binary_string(const std::string &s) {
    // A tilde and two hex digits stand for one byte, and any other character stands for itself:
    // "a~0Ab" decodes to the three bytes 61, 0A and 62.
    std::vector<unsigned char> out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '~') {
            out.push_back(static_cast<unsigned char>(s[i]));
            continue;
        }
        // Both digits must lie inside the string. "~41" has size 3 and passes with i at 0, while
        // "~4" has size 2 and is malformed.
        if (i + 2 >= s.size()) return {};
        out.push_back(static_cast<unsigned char>(std::stoul(s.substr(i + 1, 2), nullptr, 16)));
        // Skips the two digits; the loop's own step then moves past the tilde.
        i += 2;
    }
    return out;
}

class RandomBytes : public builtin_calls::Builtins {
  protected:
    // Keyed as the first published vector, whose keystream begins FE81D2162C9A100D.
    void SetUp() override {
        // The base set-up goes first, so that the keying below is the last thing done to the
        // stream before the test body runs.
        Builtins::SetUp();
        const unsigned char key[] = {0xA7, 0xC0, 0x83, 0xFE, 0xB7};
        const unsigned char iv[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
        // The schedule has to come before the init, which mixes the IV into the expanded key to
        // produce the running state. Both contexts are the ones random_bytes draws from, so each
        // test on this fixture starts at byte 0 of a known keystream.
        sosemanuk_schedule(&key_context, key, sizeof key);
        sosemanuk_init(&run_context, &key_context, iv, sizeof iv);
    }
    // Decoding first makes sizes comparable with count: the string itself is longer, by two
    // characters for each escaped byte.
    std::vector<unsigned char> bytes(Num count) {
        return decode_binary_string(string_result(call("random_bytes", {int_var(count)}), "bytes"));
    }
};

TEST_F(RandomBytes, CountRules) {
    // -1 and 10001 lie just outside the limits. The wide values guard against narrowing before the
    // check: the low 32 bits of 2^40 and of INT64_MIN are all zero, so a count cut to 32 bits
    // would pass as a valid 0.
    for (Num count : {Num{-1}, Num{10001}, Num{1} << 40, INT64_MAX, INT64_MIN}) {
        outcome o = settle(call("random_bytes", {int_var(count)}));
        ASSERT_EQ(o.kind, package::PACK_RAISE) << count;
        EXPECT_EQ(o.code, E_INVARG) << count;
        EXPECT_EQ(o.msg, "Invalid count") << count;
        EXPECT_EQ(o.value.type, TYPE_INT) << count;
        // The raised value is the refused count itself, unshortened, so the calling program can
        // see what it passed.
        EXPECT_EQ(o.value.v.num, count);
    }
    // Both limits themselves are allowed: zero gives an empty string and 10000 the full number of
    // bytes.
    EXPECT_EQ(string_result(call("random_bytes", {int_var(0)}), "zero"), "");
    EXPECT_EQ(bytes(10000).size(), 10000u);
}

TEST_F(RandomBytes, ContinuesOneKeystream) {
    // Three bytes and then five must join into the first eight of the stream. A call that
    // restarted the keystream would begin with FE again, and one that discarded the unused rest of
    // a block would skip ahead; either breaks the comparison.
    std::vector<unsigned char> got = bytes(3);
    std::vector<unsigned char> more = bytes(5);
    got.insert(got.end(), more.begin(), more.end());
    const std::vector<unsigned char> keystream = {0xFE, 0x81, 0xD2, 0x16, 0x2C, 0x9A, 0x10, 0x0D};
    EXPECT_EQ(got, keystream);
}

TEST_F(RandomBytes, EncodedAsBinaryString) {
    std::string s = string_result(call("random_bytes", {int_var(1000)}), "1000");
    // The cast matters because plain char may be signed, which would turn bytes above 127 into
    // negative arguments.
    for (char c : s) EXPECT_TRUE(ascii_isprint(static_cast<unsigned char>(c))) << int(c);
    EXPECT_EQ(decode_binary_string(s).size(), 1000u);
}

TEST_F(RandomBytes, OversizedResultGetsTheSpacePackage) {
    size_t saved = stream_alloc_maximum;
    // Each of the 100 bytes needs at least one character, so the encoded result cannot fit in 64
    // and the limit is reached whatever the keystream holds.
    stream_alloc_maximum = 64;
    // This option chooses how the same overflow surfaces: 1 gives an error the calling program can
    // catch, 0 gives an abort of the task.
    _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE] = 1;
    check(call("random_bytes", {int_var(100)}), E_QUOTA, "catchable");
    _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE] = 0;
    package p = call("random_bytes", {int_var(100)});
    EXPECT_EQ(p.kind, package::PACK_ABORT);
    EXPECT_EQ(p.u.reason, ABORT_SECONDS);
    // The limit is shared by all streams in the process, so it is put back before anything else
    // runs.
    stream_alloc_maximum = saved;
    // The nesting depth has to be back at zero after both failures; an error path that left
    // without undoing its own step would show up here.
    EXPECT_EQ(stream_exceptions_depth(), 0);
}

TEST_F(RandomKeying, DigestKeysTheStreamAndItsFirstBytesSeedSrand48) {
    const unsigned char seed[32] = {};
    // The path under test goes from seed to SHA-256 digest, from digest to keystream, and from the
    // first eight keystream bytes to srand48. The rest of this test rebuilds that path by hand and
    // compares.
    key_random_keystream(seed, sizeof seed);
    std::vector<long> drawn;
    // These are collected before the test calls srand48 itself, since lrand48 has a single state
    // for the whole process.
    for (int i = 0; i < 3; i++) drawn.push_back(lrand48());
    std::string continued = string_result(call("random_bytes", {int_var(4)}), "after keying");

    // SHA-256 of 32 zero bytes.
    const unsigned char digest[32] = {
        0x66, 0x68, 0x7a, 0xad, 0xf8, 0x62, 0xbd, 0x77, 0x6c, 0x8f, 0xc1, 0x8b, 0x8e, 0x9f, 0x8e, 0x20,
        0x08, 0x97, 0x14, 0x85, 0x6e, 0xe2, 0x33, 0xb3, 0x90, 0x2a, 0x59, 0x1d, 0x0d, 0x5f, 0x29, 0x25};
    sosemanuk_key_context kc;
    sosemanuk_run_context rc;
    sosemanuk_schedule(&kc, digest, sizeof digest);
    // A null IV of length 0 selects the cipher's form without one, and the keystream depends on
    // that, so it must match what the keying function does.
    sosemanuk_init(&rc, &kc, nullptr, 0);
    // Eight bytes for the seed and four for the random_bytes call made above.
    unsigned char stream[12];
    sosemanuk_prng(&rc, stream, sizeof stream);
    int64_t n = 0;
    memcpy(&n, stream, 8); // little-endian host
    // srand48 takes only the low 32 bits of its argument, so matching draws confirm just the first
    // four bytes.
    srand48(static_cast<long>(n));
    for (long d : drawn) EXPECT_EQ(d, lrand48());
    // The stream must continue at byte 8, which shows that the keying used up exactly eight bytes
    // and that they are not handed out again.
    EXPECT_EQ(decode_binary_string(continued), std::vector<unsigned char>(stream + 8, stream + 12));
}

// ---- numbers ----------------------------------------------------------------------------

TEST_F(NumberBuiltins, MinAndMax) {
    // Ties keep the earliest argument, visible only through the sign of zero: max(-0.0, 0.0) stays
    // -0.0. All arguments must share one type, and that is checked even for one that could not
    // win, such as the 5.0 after 1 and 2 in a min.
    struct {
        const char *id;
        const char *f;
        std::vector<Var> args;
        expected want;
    } const cases[] = {
        {"min of three", "min", {int_var(3), int_var(1), int_var(2)}, int_var(1)},
        {"max of three", "max", {int_var(3), int_var(1), int_var(2)}, int_var(3)},
        {"max alone", "max", {float_var(2.5)}, float_var(2.5)},
        {"min extremes", "min", {int_var(INT64_MAX), int_var(INT64_MIN)}, int_var(INT64_MIN)},
        {"max extremes", "max", {int_var(INT64_MIN), int_var(INT64_MAX)}, int_var(INT64_MAX)},
        {"min floats", "min", {float_var(1.5), float_var(-2.0), float_var(0.0)}, float_var(-2.0)},
        {"max 0.0 first", "max", {float_var(0.0), float_var(-0.0)}, float_var(0.0)},
        {"max -0.0 first", "max", {float_var(-0.0), float_var(0.0)}, float_var(-0.0)},
        {"min 0.0 first", "min", {float_var(0.0), float_var(-0.0)}, float_var(0.0)},
        {"min -0.0 first", "min", {float_var(-0.0), float_var(0.0)}, float_var(-0.0)},
        {"min mixed", "min", {int_var(3), float_var(1.0)}, E_TYPE},
        {"max mixed", "max", {float_var(1.0), int_var(2)}, E_TYPE},
        {"mixed late, not better", "min", {int_var(1), int_var(2), float_var(5.0)}, E_TYPE},
        {"other type", "max", {int_var(1), str("2")}, E_TYPE},
    };
    for (const auto &c : cases) {
        std::vector<Var> args;
        // The call consumes its arguments while the table still owns its values, so each gets an
        // extra reference here and the table's own is released at the end of the row.
        for (Var v : c.args) args.push_back(var_ref(v));
        outcome o = settle(call(c.f, args));
        // The expected values in this table are numbers or errors, which hold no storage, so
        // unlike in Floatstr they need no freeing.
        expect_outcome(o, c.want, c.id);
        free_var(o.value);
        for (Var v : c.args) free_var(v);
    }
}

TEST_F(NumberBuiltins, Abs) {
    check(call("abs", {int_var(-5)}), int_var(5), "-5");
    check(call("abs", {int_var(7)}), int_var(7), "7");
    // The positive counterpart, 2^63, is one more than INT64_MAX, so the input comes back
    // unchanged.
    check(call("abs", {int_var(INT64_MIN)}), int_var(INT64_MIN), "most negative wraps");
    // A version written as x < 0 ? -x : x would fail here, because -0.0 is not less than zero and
    // would keep its sign.
    check(call("abs", {float_var(-0.0)}), float_var(0.0), "-0.0");
    check(call("abs", {float_var(-2.5)}), float_var(2.5), "-2.5");
}

TEST_F(NumberBuiltins, Round) {
    // Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3, and a result of zero keeps the
    // sign of its input. The value 0.49999999999999994 rules out floor(x + 0.5): that sum rounds
    // up to 1.0 before the floor is taken.
    const struct {
        double in, out;
    } cases[] = {
        {2.5, 3.0},   {-2.5, -3.0}, {0.5, 1.0},       {-0.5, -1.0},
        {2.4, 2.0},   {-0.4, -0.0}, {0.49999999999999994, 0.0},
        {1e300, 1e300}, {-0.0, -0.0}, {3.7, 4.0},
    };
    for (const auto &c : cases)
        check(call("round", {float_var(c.in)}), float_var(c.out), std::to_string(c.in));
}

TEST_F(NumberBuiltins, Floatstr) {
    // At most 21 decimals are written, however many are asked for. The huge request, 4294967299,
    // is 2^32 + 3, so a precision narrowed to 32 bits before the clamp would print three decimals.
    // With no decimals 2.5 becomes "2", as printf-style conversion resolves an exact tie to the
    // even digit, unlike round.
    const std::string zeros21(21, '0');
    struct {
        const char *id;
        std::vector<Var> args;
        expected want;
    } const cases[] = {
        {"two places", {float_var(3.14159), int_var(2)}, str("3.14")},
        {"scientific", {float_var(1234.0), int_var(2), int_var(1)}, str("1.23e+03")},
        {"scientific false", {float_var(1234.0), int_var(2), int_var(0)}, str("1234.00")},
        {"scientific by string", {float_var(123.456), int_var(1), str("yes")}, str("1.2e+02")},
        {"empty string is false", {float_var(0.5), int_var(1), str("")}, str("0.5")},
        {"no places", {float_var(2.5), int_var(0)}, str("2")},
        {"negative zero", {float_var(-0.0), int_var(1)}, str("-0.0")},
        {"clamped", {float_var(1.0), int_var(30)}, str(("1." + zeros21).c_str())},
        {"clamped huge", {float_var(1.0), int_var(4294967299)}, str(("1." + zeros21).c_str())},
        {"negative precision", {float_var(1.0), int_var(-1)}, E_INVARG},
    };
    for (const auto &c : cases) {
        std::vector<Var> args;
        for (Var v : c.args) args.push_back(var_ref(v));
        outcome o = settle(call("floatstr", args));
        expect_outcome(o, c.want, c.id);
        free_var(o.value);
        for (Var v : c.args) free_var(v);
        // Expected strings are allocated when the table is built, and nothing before this point
        // has released them.
        if (const Var *w = std::get_if<Var>(&c.want)) free_var(*w);
    }
    // The largest double in full: 309 digits, the point and 21 decimals fit the buffer.
    std::string largest = string_result(
        call("floatstr", {float_var(std::numeric_limits<double>::max()), int_var(21)}), "largest");
    EXPECT_EQ(largest.size(), 331u);
    // Seventeen significant digits are enough to identify a double; the 309 integer digits end at
    // index 308, so the decimal point sits at index 309.
    EXPECT_EQ(largest.substr(0, 17), "17976931348623157");
    EXPECT_EQ(largest.substr(309), "." + zeros21);
}

TEST_F(NumberBuiltins, ToIntAndToFloat) {
    // Text may have blanks around the number, objects and errors convert through their numeric
    // value, and floats are cut toward zero, so -1.9 gives -1 and not -2. Lists are refused by
    // type.
    check(call("toint", {str("12 ")}), int_var(12), "toint text");
    check(call("toint", {obj_var(17)}), int_var(17), "toint object");
    check(call("toint", {err_var(E_PERM)}), int_var(3), "toint error");
    check(call("toint", {bool_var(true)}), int_var(1), "toint bool");
    check(call("toint", {float_var(-1.9)}), int_var(-1), "toint float");
    check(call("toint", {new_list(0)}), E_TYPE, "toint list");

    check(call("tofloat", {str("  -2.5 ")}), float_var(-2.5), "tofloat text");
    check(call("tofloat", {int_var(-3)}), float_var(-3.0), "tofloat int");
    check(call("tofloat", {obj_var(4)}), float_var(4.0), "tofloat object");
    check(call("tofloat", {err_var(E_DIV)}), float_var(2.0), "tofloat error");
    check(call("tofloat", {float_var(-0.0)}), float_var(-0.0), "tofloat float");
    // The text has to be one complete, finite number. The C parser would accept "inf" and "nan",
    // turn "1e999" into infinity and stop quietly before the x in "1.5x", so each of these needs a
    // check beyond the parse itself.
    for (const char *text : {"abc", "inf", "nan", "1e999", "1.5x", ""})
        check(call("tofloat", {str(text)}), E_INVARG, std::string("tofloat ") + text);
    // Booleans are accepted by toint but not by tofloat.
    check(call("tofloat", {bool_var(true)}), E_TYPE, "tofloat bool");
    check(call("tofloat", {new_list(0)}), E_TYPE, "tofloat list");
}

// ---- math -------------------------------------------------------------------------------

TEST_F(MathBuiltins, AgainstTheCLibrary) {
    // Two errors are kept apart: E_INVARG when a finite argument or a negative infinity lies
    // outside the function's domain, E_FLOAT when the mathematics has a pole or the result leaves
    // the range of a double. Underflow counts too: exp(-1000) would be 0, yet it raises. With two
    // arguments atan behaves as atan2, taking y first.
    struct {
        const char *id;
        const char *name;
        std::vector<double> args;
        // Exact literals appear only where the result is exact, such as the cube root of -8.
        // Elsewhere the row asks the same library at run time, as the last bit can vary between
        // libraries.
        expected want;
    } const cases[] = {
        // finite results are the library's own
        {"sqrt 4", "sqrt", {4.0}, float_var(2.0)},
        {"sqrt 2", "sqrt", {2.0}, float_var(std::sqrt(at_run_time(2.0)))},
        {"sqrt -0", "sqrt", {-0.0}, float_var(-0.0)},
        {"cbrt -8", "cbrt", {-8.0}, float_var(-2.0)},
        {"cbrt 2", "cbrt", {2.0}, float_var(std::cbrt(at_run_time(2.0)))},
        {"sin 1", "sin", {1.0}, float_var(std::sin(at_run_time(1.0)))},
        {"cos 1", "cos", {1.0}, float_var(std::cos(at_run_time(1.0)))},
        {"tan 1", "tan", {1.0}, float_var(std::tan(at_run_time(1.0)))},
        {"asin -1", "asin", {-1.0}, float_var(std::asin(at_run_time(-1.0)))},
        {"acos 1", "acos", {1.0}, float_var(0.0)},
        {"atan 1", "atan", {1.0}, float_var(std::atan(at_run_time(1.0)))},
        {"atan y x", "atan", {1.0, -1.0}, float_var(std::atan2(at_run_time(1.0), at_run_time(-1.0)))},
        {"atan2", "atan2", {1.0, -1.0}, float_var(std::atan2(at_run_time(1.0), at_run_time(-1.0)))},
        {"atan2 origin", "atan2", {0.0, 0.0}, float_var(0.0)},
        {"atan2 -0 -1", "atan2", {-0.0, -1.0}, float_var(std::atan2(at_run_time(-0.0), at_run_time(-1.0)))},
        {"sinh 1", "sinh", {1.0}, float_var(std::sinh(at_run_time(1.0)))},
        {"cosh 1", "cosh", {1.0}, float_var(std::cosh(at_run_time(1.0)))},
        {"tanh 0.5", "tanh", {0.5}, float_var(std::tanh(at_run_time(0.5)))},
        {"acosh 1", "acosh", {1.0}, float_var(0.0)},
        {"atanh 0.5", "atanh", {0.5}, float_var(std::atanh(at_run_time(0.5)))},
        {"asinh 1", "asinh", {1.0}, float_var(std::asinh(at_run_time(1.0)))},
        {"exp 1", "exp", {1.0}, float_var(std::exp(at_run_time(1.0)))},
        {"log 1", "log", {1.0}, float_var(0.0)},
        {"log 10", "log", {10.0}, float_var(std::log(at_run_time(10.0)))},
        {"log10 1000", "log10", {1000.0}, float_var(3.0)},
        {"ceil 1.5", "ceil", {1.5}, float_var(2.0)},
        {"ceil -0.5", "ceil", {-0.5}, float_var(-0.0)},
        {"floor -1.5", "floor", {-1.5}, float_var(-2.0)},
        {"trunc -1.7", "trunc", {-1.7}, float_var(-1.0)},
        {"floor 1e300", "floor", {1e300}, float_var(1e300)},
        // domain errors
        {"sqrt -1", "sqrt", {-1.0}, E_INVARG},
        {"sqrt -inf", "sqrt", {-inf}, E_INVARG},
        {"asin 2", "asin", {2.0}, E_INVARG},
        {"acos 2", "acos", {2.0}, E_INVARG},
        {"acos -1.5", "acos", {-1.5}, E_INVARG},
        {"acosh 0.5", "acosh", {0.5}, E_INVARG},
        {"atanh 2", "atanh", {2.0}, E_INVARG},
        {"log -1", "log", {-1.0}, E_INVARG},
        {"log10 -1", "log10", {-1.0}, E_INVARG},
        // poles, overflows, underflows and results that are not finite
        {"log 0", "log", {0.0}, E_FLOAT},
        {"log10 0", "log10", {0.0}, E_FLOAT},
        {"atanh 1", "atanh", {1.0}, E_FLOAT},
        {"atanh -1", "atanh", {-1.0}, E_FLOAT},
        {"exp 710", "exp", {710.0}, E_FLOAT},
        {"exp -1000", "exp", {-1000.0}, E_FLOAT},
        {"cosh 1000", "cosh", {1000.0}, E_FLOAT},
        {"sinh 1000", "sinh", {1000.0}, E_FLOAT},
        {"sqrt inf", "sqrt", {inf}, E_FLOAT},
        {"log inf", "log", {inf}, E_FLOAT},
        {"asinh inf", "asinh", {inf}, E_FLOAT},
        {"trunc inf", "trunc", {inf}, E_FLOAT},
        // for an infinite argument only the result's finiteness counts
        {"sin inf", "sin", {inf}, E_FLOAT},
        {"cos -inf", "cos", {-inf}, E_FLOAT},
        {"tan inf", "tan", {inf}, E_FLOAT},
        {"tanh inf", "tanh", {inf}, float_var(1.0)},
        {"tanh -inf", "tanh", {-inf}, float_var(-1.0)},
        {"atan inf", "atan", {inf}, float_var(std::atan(at_run_time(inf)))},
    };
    for (const auto &c : cases) {
        std::vector<Var> args;
        for (double d : c.args) args.push_back(float_var(d));
        // Whatever an earlier call left in the library's error indicator must not count.
        for (int leftover : {0, EDOM, ERANGE}) {
            // Set afresh right before each call, since the calls and checks in between may change
            // it. Library functions do not clear errno on success, so with EDOM left over,
            // sqrt(4.0) would be reported as a domain error if the built-in did not reset it
            // first.
            errno = leftover;
            outcome o = settle(call(c.name, args));
            expect_outcome(o, c.want, std::string(c.id) + ", errno left " + std::to_string(leftover));
        }
    }
}

// ---- geometry ---------------------------------------------------------------------------

Var numbers(const std::vector<double> &xs, bool as_int = false) {
    std::vector<Var> v;
    for (double x : xs) v.push_back(as_int ? int_var(static_cast<Num>(x)) : float_var(x));
    return list_of(v);
}

TEST_F(GeometryBuiltins, Distance) {
    // The first list sets the number of dimensions. Extra elements of the second are not even
    // type-checked, so the "x" row still gives 3.0, whereas a shorter second list is a range
    // error. INT and FLOAT coordinates may be mixed. In the overflow row the difference alone is
    // 2e308, beyond the largest double.
    struct {
        const char *id;
        Var a, b;
        expected want;
    } const cases[] = {
        {"3-4-5", list_of({int_var(0), int_var(0)}), list_of({float_var(3.0), int_var(4)}), float_var(5.0)},
        {"three dimensions", numbers({1, 2, 3}), numbers({4, 6, 3}, true), float_var(5.0)},
        {"same point", numbers({1.5}), numbers({1.5}), float_var(0.0)},
        {"both empty", new_list(0), new_list(0), float_var(0.0)},
        {"first empty", new_list(0), list_of({int_var(1)}), float_var(0.0)},
        {"second longer, rest ignored", numbers({0}), list_of({float_var(3.0), str("x")}),
         float_var(3.0)},
        {"second shorter", numbers({1, 2}), numbers({1}), E_RANGE},
        {"second empty", numbers({1}), new_list(0), E_RANGE},
        {"text element", list_of({int_var(1), str("x")}), list_of({int_var(1), int_var(2)}), E_TYPE},
        {"text in second", numbers({1, 2}), list_of({int_var(1), obj_var(2)}), E_TYPE},
        {"overflow", numbers({-1e308, 0}), numbers({1e308, 0}), E_FLOAT},
    };
    // Each row's lists pass into the call and check releases the expected value, so the table can
    // be walked only once.
    for (const auto &c : cases) check(call("distance", {c.a, c.b}), c.want, c.id);
}

TEST_F(GeometryBuiltins, RelativeHeading) {
    // The expected form is a pair of INTs in whole degrees, the horizontal angle first and the
    // vertical one second.
    auto pair = [](Num h, Num p) { return list_of({int_var(h), int_var(p)}); };
    // Angles run from the first point to the second and lose their fraction. South is about -90,
    // wrapped by 360 to 270; north comes out a hair under 90 and so reads 89. For the offset (1,
    // -1, -5) the horizontal angle is -45, giving 315, and the vertical one about -74.2, giving
    // -74. Unlike distance, this takes only FLOATs and needs three of them; infinity minus
    // infinity is not a number, hence E_FLOAT.
    struct {
        const char *id;
        Var a, b;
        expected want;
    } const cases[] = {
        {"south", numbers({0, 0, 0}), numbers({0, -1, 0}), pair(270, 0)},
        {"north just below 90", numbers({0, 0, 0}), numbers({0, 1, 0}), pair(89, 0)},
        {"up just below 45", numbers({0, 0, 0}), numbers({1, 0, 1}), pair(0, 44)},
        {"west just below 180", numbers({1, 1, 1}), numbers({0, 1, 1}), pair(179, 0)},
        {"down", numbers({0, 0, 0}), numbers({1, -1, -5}), pair(315, -74)},
        {"extra elements ignored", list_of({float_var(0), float_var(0), float_var(0), str("x")}),
         numbers({0, -1, 0}), pair(270, 0)},
        {"int element", numbers({0, 0, 0}), numbers({0, 1, 0}, true), E_TYPE},
        {"first too short", numbers({0, 0}), numbers({0, 1, 0}), E_RANGE},
        {"second too short", numbers({0, 0, 0}), numbers({0, 1}), E_RANGE},
        {"empty", new_list(0), new_list(0), E_RANGE},
        {"not finite", numbers({inf, 0, 0}), numbers({inf, 0, 0}), E_FLOAT},
    };
    for (const auto &c : cases) check(call("relative_heading", {c.a, c.b}), c.want, c.id);
}

// ---- time -------------------------------------------------------------------------------

class TimeBuiltins : public builtin_calls::Builtins {
  protected:
    // Fixes the zone, so that the expected texts do not depend on where the tests run.
    void SetUp() override {
        Builtins::SetUp();
        set_zone("UTC");
    }
    void TearDown() override {
        // The zone belongs to the whole process, so a test that changed it must not leave it
        // behind for others.
        set_zone("UTC");
        Builtins::TearDown();
    }
    static void set_zone(const char *tz) {
        setenv("TZ", tz, 1);
        // Changing the environment is not enough: localtime_r is not required to look at TZ again,
        // so the library's zone data is refreshed here.
        tzset();
    }
};

TEST_F(TimeBuiltins, CtimeInUtc) {
    // Single-digit days are padded with a space, which keeps the width constant, and -1 is an
    // ordinary time rather than an error marker. The two extremes fail because their year does not
    // fit the int field of a struct tm.
    struct {
        const char *id;
        Num t;
        expected want;
    } const cases[] = {
        {"epoch", 0, str("Thu Jan  1 00:00:00 1970 UTC")},
        {"before the epoch", -1, str("Wed Dec 31 23:59:59 1969 UTC")},
        {"day 11", 10 * 86400, str("Sun Jan 11 00:00:00 1970 UTC")},
        {"day 20", 19 * 86400, str("Tue Jan 20 00:00:00 1970 UTC")},
        {"1e9", 1000000000, str("Sun Sep  9 01:46:40 2001 UTC")},
        {"1234567890", 1234567890, str("Fri Feb 13 23:31:30 2009 UTC")},
        {"most positive", INT64_MAX, E_INVARG},
        {"most negative", INT64_MIN, E_INVARG},
    };
    for (const auto &c : cases) check(call("ctime", {int_var(c.t)}), c.want, c.id);
}

TEST_F(TimeBuiltins, CtimeUsesTheServersZone) {
    // POSIX zone strings count hours west of Greenwich as positive, so -3 means three hours ahead
    // of UTC and the epoch reads 03:00.
    set_zone("XYZ-3");
    check(call("ctime", {int_var(0)}), str("Thu Jan  1 03:00:00 1970 XYZ"), "three hours east");
}

TEST_F(TimeBuiltins, CtimeDefaultsToNow) {
    // The clock may tick between the readings, so the text is compared with that of each second
    // from before to after instead of with a single one.
    time_t before = time(nullptr);
    std::string now = string_result(call("ctime", {}), "now");
    time_t after = time(nullptr);
    bool matched = false;
    for (time_t t = before; t <= after; t++)
        matched = matched || now == string_result(call("ctime", {int_var(t)}), "then");
    EXPECT_TRUE(matched) << now;
}

TEST_F(TimeBuiltins, TimeAndFtimeReadTheirClocks) {
    time_t before = time(nullptr);
    Num t = int_result(call("time", {}));
    // Both built-ins are read between the two time calls, so one pair of bounds serves for both.
    double real = float_result(call("ftime", {}));
    time_t after = time(nullptr);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_GE(real, static_cast<double>(before));
    // after is a whole second that may already be almost over, so a reading with a fraction can
    // exceed it by anything less than one.
    EXPECT_LT(real, static_cast<double>(after) + 1.0);

    // Argument 2 selects the raw monotonic clock, while the other values tried, a negative one
    // among them, give the plain monotonic clock.
    struct {
        Num arg;
        clockid_t clock;
    } const clocks[] = {{0, CLOCK_MONOTONIC}, {1, CLOCK_MONOTONIC}, {-7, CLOCK_MONOTONIC},
                        {2, CLOCK_MONOTONIC_RAW}};
    for (const auto &c : clocks) {
        timespec a, b;
        // The same clock is read on both sides of the call, so a built-in that used another clock
        // would normally land outside the interval.
        clock_gettime(c.clock, &a);
        double f = float_result(call("ftime", {int_var(c.arg)}));
        clock_gettime(c.clock, &b);
        // The small margin absorbs rounding when seconds and nanoseconds are joined into one
        // double, which the built-in may do in another order.
        EXPECT_GE(f, a.tv_sec + a.tv_nsec / 1e9 - 1e-6) << c.arg;
        EXPECT_LE(f, b.tv_sec + b.tv_nsec / 1e9 + 1e-6) << c.arg;
        double later = float_result(call("ftime", {int_var(c.arg)}));
        // Neither clock runs backwards, so a later reading may equal the earlier one but not fall
        // below it.
        EXPECT_GE(later, f) << c.arg;
    }
}

} // namespace
