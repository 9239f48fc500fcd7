// Natural order of strings: digit runs as numbers or, after a zero, digit by digit; white
// space skipped; case folded to upper case.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "runtime/strnatcmp.h"
#include "runtime/utils.h"

namespace {

// Checks the order strnatcmp() gives: a table tried in both directions, then random pairs compared
// with stepwise(), a plain version of the same rules, and finally very long digit runs. sign()
// reduces results to -1, 0 or 1, so the first two tests ignore magnitude. stepwise() rescans a run
// from each of its digits, which takes quadratic time, so the long runs have fixed answers
// instead.
int sign(int n) { return n < 0 ? -1 : (n > 0 ? 1 : 0); }

struct order_case {
    const char *id;
    const char *a, *b;
    int expected; // sign
};

TEST(Strnatcmp, Table) {
    // "_" (95) sorts after "a" because folding goes to upper case, where A is 65; folded to lower
    // case, a would be 97 and come later.
    const order_case cases[] = {
        {"number-runs", "a2", "a10", -1},
        {"longer-run-greater", "100", "99", 1},
        {"equal-length-first-difference", "a19b", "a21a", -1},
        {"leading-zero-aligned", "x01", "x1", -1},
        {"aligned-first-difference", "010", "09", -1},
        {"aligned-shorter-run-smaller", "a0", "a00", -1},
        {"aligned-longer-run", "1.010", "1.01", 1},
        {"zero-against-seven", "007", "7", -1},
        {"not-decimals", "1.5", "1.10", -1},
        {"space-before-digits", "a 1", "a1", 0},
        {"space-after-run", "1 a", "1a", 0},
        {"leading-space", "  leading", "leading", 0},
        {"space-inside-words", "pic 7", "pic7", 0},
        {"case-folded", "A1", "a1", 0},
        {"folded-to-upper", "_", "a", 1},
        {"upper-against-lower", "B", "a", 1},
        {"letters", "abc", "abd", -1},
        {"after-equal-runs", "12a", "12b", -1},
        {"run-against-letter", "2abc", "10", -1},
        {"digit-against-letter", "1", "a", -1},
        {"prefix-smaller", "ab", "abc", -1},
        {"empty-equal", "", "", 0},
        {"empty-smaller", "", "a", -1},
        {"only-space-is-empty", "   ", "", 0},
        {"high-bytes-unsigned", "\xe9", "z", 1},
        {"mixed", "x2-g8", "x2-y7", -1},
        {"versions", "1.2.10", "1.2.9", 1},
    };
    for (const order_case &c : cases) {
        EXPECT_EQ(sign(strnatcmp(c.a, c.b)), c.expected) << c.id;
        EXPECT_EQ(sign(strnatcmp(c.b, c.a)), -c.expected) << c.id << " (swapped)";
    }
}

// The order as its steps read: a digit run is only looked ahead at, and after equal runs the
// walk goes on one character at a time, so later digits form runs of their own.
int stepwise(const char *sa, const char *sb) {
    // Unsigned bytes put \xe9 at 233, above the letters; a signed char would make it negative.
    auto *a = reinterpret_cast<const unsigned char *>(sa);
    auto *b = reinterpret_cast<const unsigned char *>(sb);
    for (;;) {
        while (ascii_isspace(*a)) a++;
        while (ascii_isspace(*b)) b++;
        if (ascii_isdigit(*a) && ascii_isdigit(*b)) {
            // A zero at the start of either run compares digits by place: "010" comes before "09"
            // because 1 is less than 9.
            bool aligned = *a == '0' || *b == '0';
            int bias = 0;
            for (const unsigned char *p = a, *q = b;; p++, q++) {
                bool dp = ascii_isdigit(*p), dq = ascii_isdigit(*q);
                if (!dp && !dq) break;
                if (!dp) return -1;
                if (!dq) return 1;
                if (*p != *q) {
                    if (aligned) return *p < *q ? -1 : 1;
                    // The first difference decides only if both runs end together: for 19 and 21
                    // it is -1, and the later 9 against 1 is ignored.
                    if (bias == 0) bias = *p < *q ? -1 : 1;
                }
            }
            if (bias != 0) return bias;
        }
        // If just one string has ended, its zero byte sorts below whatever the other holds, so a
        // prefix comes first.
        if (!*a && !*b) return 0;
        unsigned char ca = ascii_toupper(*a), cb = ascii_toupper(*b);
        if (ca != cb) return ca < cb ? -1 : 1;
        a++;
        b++;
    }
}

TEST(Strnatcmp, AgreesWithTheStepwiseOrder) {
    std::mt19937 random(11);
    // The doubled 0 makes leading zeros more frequent; sizeof minus one leaves out the terminator.
    const char alphabet[] = "0019 aAb.";
    for (int round = 0; round < 20000; round++) {
        std::string a, b;
        for (size_t n = random() % 8; n > 0; n--) a += alphabet[random() % (sizeof alphabet - 1)];
        for (size_t n = random() % 8; n > 0; n--) b += alphabet[random() % (sizeof alphabet - 1)];
        ASSERT_EQ(sign(strnatcmp(a.c_str(), b.c_str())), sign(stepwise(a.c_str(), b.c_str())))
            << '"' << a << "\" / \"" << b << '"';
    }
}

TEST(Strnatcmp, LongRuns) {
    std::string run(100000, '7');
    EXPECT_EQ(strnatcmp((run + "a").c_str(), (run + "b").c_str()), -1);
    // Both runs have 100001 digits, too many for any integer type, so the first digits decide: 7
    // against 9.
    EXPECT_EQ(strnatcmp((run + "8").c_str(), ("9" + run).c_str()), -1);
    EXPECT_EQ(strnatcmp(("0" + run).c_str(), ("0" + run).c_str()), 0);
}

} // namespace
