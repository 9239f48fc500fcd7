// simplex_noise(): its argument rules through the registry, exact values at chosen points in
// each dimension, and agreement to the bit with a plain second implementation of the same
// algorithm (written below from the description, one function per dimension) over many
// points. Compiled without floating-point contraction, like the code under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "extensions/simplexnoise.h"
#include "runtime/builtin_calls.h"

namespace {

using builtin_calls::call;

namespace reference {

// Read only through perm(). The noise functions below chain lookups, adding one cell coordinate to
// the result of the previous lookup, and pass the final number to a grad function that picks a
// direction from its low bits. Changing or moving an entry changes the noise values.
constexpr int P[256] = {
    151, 160, 137, 91, 90, 15, 131, 13, 201, 95, 96, 53, 194, 233, 7, 225, 140, 36, 103, 30,
    69, 142, 8, 99, 37, 240, 21, 10, 23, 190, 6, 148, 247, 120, 234, 75, 0, 26, 197, 62, 94,
    252, 219, 203, 117, 35, 11, 32, 57, 177, 33, 88, 237, 149, 56, 87, 174, 20, 125, 136, 171,
    168, 68, 175, 74, 165, 71, 134, 139, 48, 27, 166, 77, 146, 158, 231, 83, 111, 229, 122, 60,
    211, 133, 230, 220, 105, 92, 41, 55, 46, 245, 40, 244, 102, 143, 54, 65, 25, 63, 161, 1,
    216, 80, 73, 209, 76, 132, 187, 208, 89, 18, 169, 200, 196, 135, 130, 116, 188, 159, 86,
    164, 100, 109, 198, 173, 186, 3, 64, 52, 217, 226, 250, 124, 123, 5, 202, 38, 147, 118,
    126, 255, 82, 85, 212, 207, 206, 59, 227, 47, 16, 58, 17, 182, 189, 28, 42, 223, 183, 170,
    213, 119, 248, 152, 2, 44, 154, 163, 70, 221, 153, 101, 155, 167, 43, 172, 9, 129, 22, 39,
    253, 19, 98, 108, 110, 79, 113, 224, 232, 178, 185, 112, 104, 218, 246, 97, 228, 251, 34,
    242, 193, 238, 210, 144, 12, 191, 179, 162, 241, 81, 51, 145, 235, 249, 14, 239, 107, 49,
    192, 214, 31, 181, 199, 106, 157, 184, 84, 204, 176, 115, 121, 50, 45, 127, 4, 150, 254,
    138, 236, 205, 93, 222, 114, 67, 29, 24, 72, 243, 141, 128, 195, 78, 66, 215, 61, 156, 180};

// The mask wraps negative cells too: -1 becomes 255, so cell -1 and cell 255 share a gradient. It
// also brings sums such as 255 + 1 + 255 back into the table.
int perm(int i) { return P[i & 255]; }

// For points whose cells fit 32 bits, which are all this file uses.
int fastfloor(double v) {
    // The cast truncates toward zero, so -2.7 gives -2, which is above the value and is lowered to
    // -3. An exact -3.0 stays -3.
    int i = static_cast<int>(v);
    return v < i ? i - 1 : i;
}

double grad1(int h, double x) {
    // The low three bits give a slope from 1 to 8 and the next bit its sign; higher bits are
    // ignored.
    double g = 1.0 + (h & 7);
    if (h & 8) g = -g;
    return g * x;
}

double grad2(int h, double x, double y) {
    double u = x, v = y;
    // Bit 2 swaps which coordinate is doubled, and bits 0 and 1 set the signs, which makes eight
    // directions of the form (±1, ±2) and (±2, ±1).
    if (h & 4) {
        u = y;
        v = x;
    }
    return ((h & 1) ? -u : u) + ((h & 2) ? -2.0 * v : 2.0 * v);
}

double grad3(int h, double x, double y, double z) {
    h = h & 15;
    // Two different coordinates are combined for each code: x and y below 4, x and z from 4 to 7,
    // y and z from 8 to 11. Codes 12 to 15 repeat four of those twelve directions, for example 12
    // gives x + y just as 0 does.
    double u = h < 8 ? x : y;
    double v;
    if (h < 4)
        v = y;
    else if (h == 12 || h == 14)
        v = x;
    else
        v = z;
    return ((h & 1) ? -u : u) + ((h & 2) ? -v : v);
}

double grad4(int h, double x, double y, double z, double w) {
    h = h & 31;
    // One coordinate is left out in each block of eight codes: w below 8, z from 8 to 15, y from
    // 16 to 23, x from 24 on. The three low bits then set the signs of the other three.
    double u = h < 24 ? x : y;
    double v = h < 16 ? y : z;
    double s = h < 8 ? z : w;
    return ((h & 1) ? -u : u) + ((h & 2) ? -v : v) + ((h & 4) ? -s : s);
}

double fourth_times(double t, double g) {
    // Squares first and multiplies by g last. Another grouping of the same product can round
    // differently, which the bit-for-bit comparison would report.
    t = t * t;
    return t * t * g;
}

double noise1(double x) {
    int i0 = fastfloor(x);
    double x0 = x - i0;
    double x1 = x0 - 1.0;
    // The fma rounds once where a separate product and subtraction would round twice, so it has to
    // stay for the last bit to agree. No cutoff is needed in one dimension: both distances are at
    // most 1, so neither t0 nor t1 goes below 0.
    double t0 = std::fma(-x0, x0, 1.0);
    double t1 = std::fma(-x1, x1, 1.0);
    double n0 = fourth_times(t0, grad1(perm(i0), x0));
    double n1 = fourth_times(t1, grad1(perm(i0 + 1), x1));
    // For x = 0.5, t0 and t1 are 0.75, and their fourth power is 0.31640625. The table entries 151
    // and 160 give slopes 8 and 1, so the products are 4 and -0.5, and 0.25 × 0.31640625 × 3.5 =
    // 0.27685546875, the "half" row below.
    return 0.25 * (n0 + n1);
}

double corner2(int h, double x, double y) {
    double t = std::fma(-y, y, std::fma(-x, x, 0.5));
    // Without the cutoff, a corner too far away would count again, since the fourth power of a
    // negative t is positive.
    return t < 0 ? 0.0 : fourth_times(t, grad2(h, x, y));
}

double noise2(double x, double y) {
    const double F = 0.366025403, G = 0.211324865;
    // The skew by F turns the triangular grid into squares, so that a floor finds the cell;
    // multiplying the cell sum by G undoes it, giving x0 and y0 as offsets from the cell's first
    // corner.
    double s = (x + y) * F;
    int i = fastfloor(x + s), j = fastfloor(y + s);
    double t = (i + j) * G;
    double x0 = x - (i - t), y0 = y - (j - t);
    int i1 = 0, j1 = 1;
    // The test is strict, so a tie such as (0.5, 0.5) takes the upper triangle, with the middle
    // corner at (0, 1).
    if (x0 > y0) {
        i1 = 1;
        j1 = 0;
    }
    int ii = i & 255, jj = j & 255;
    double n0 = corner2(perm(ii + perm(jj)), x0, y0);
    // The offset is subtracted before G is added, from left to right; merging the constants could
    // change the last bit.
    double n1 = corner2(perm(ii + i1 + perm(jj + j1)), x0 - i1 + G, y0 - j1 + G);
    double n2 = corner2(perm(ii + 1 + perm(jj + 1)), x0 - 1.0 + 2.0 * G, y0 - 1.0 + 2.0 * G);
    return 40.0 * (n0 + n1 + n2);
}

double corner3(int h, double x, double y, double z) {
    double t = std::fma(-z, z, std::fma(-y, y, std::fma(-x, x, 0.5)));
    return t < 0 ? 0.0 : fourth_times(t, grad3(h, x, y, z));
}

double noise3(double x, double y, double z) {
    const double F = 0.333333333, G = 0.166666667;
    double s = (x + y + z) * F;
    int i = fastfloor(x + s), j = fastfloor(y + s), k = fastfloor(z + s);
    double t = (i + j + k) * G;
    double x0 = x - (i - t), y0 = y - (j - t), z0 = z - (k - t);
    int i1, j1, k1, i2, j2, k2;
    // Picks the path from the first corner to the opposite one: a step along the largest offset,
    // then along the next. Offsets (0.3, 0.2, 0.1) give corners (1, 0, 0) and (1, 1, 0). The mix
    // of >= and < decides ties: three equal offsets end in the first branch.
    if (x0 >= y0) {
        if (y0 >= z0) {
            i1 = 1, j1 = 0, k1 = 0, i2 = 1, j2 = 1, k2 = 0;
        } else if (x0 >= z0) {
            i1 = 1, j1 = 0, k1 = 0, i2 = 1, j2 = 0, k2 = 1;
        } else {
            i1 = 0, j1 = 0, k1 = 1, i2 = 1, j2 = 0, k2 = 1;
        }
    } else {
        if (y0 < z0) {
            i1 = 0, j1 = 0, k1 = 1, i2 = 0, j2 = 1, k2 = 1;
        } else if (x0 < z0) {
            i1 = 0, j1 = 1, k1 = 0, i2 = 0, j2 = 1, k2 = 1;
        } else {
            i1 = 0, j1 = 1, k1 = 0, i2 = 1, j2 = 1, k2 = 0;
        }
    }
    int ii = i & 255, jj = j & 255, kk = k & 255;
    // The hash starts with z and works outward to x. The corner offset of each axis must be added
    // at its own level, or the corner would get the gradient of another cell.
    double n0 = corner3(perm(ii + perm(jj + perm(kk))), x0, y0, z0);
    double n1 = corner3(perm(ii + i1 + perm(jj + j1 + perm(kk + k1))), x0 - i1 + G,
                        y0 - j1 + G, z0 - k1 + G);
    double n2 = corner3(perm(ii + i2 + perm(jj + j2 + perm(kk + k2))), x0 - i2 + 2.0 * G,
                        y0 - j2 + 2.0 * G, z0 - k2 + 2.0 * G);
    double n3 = corner3(perm(ii + 1 + perm(jj + 1 + perm(kk + 1))), x0 - 1.0 + 3.0 * G,
                        y0 - 1.0 + 3.0 * G, z0 - 1.0 + 3.0 * G);
    return 72.0 * (n0 + n1 + n2 + n3);
}

double corner4(int h, double x, double y, double z, double w) {
    double t = std::fma(-w, w, std::fma(-z, z, std::fma(-y, y, std::fma(-x, x, 0.5))));
    return t < 0 ? 0.0 : fourth_times(t, grad4(h, x, y, z, w));
}

// The rank of each coordinate when x > y, x > z ... decide the order: sorting ascending
// keeps equal coordinates in their order, so the later of two equal ones ranks higher.
std::array<int, 4> ranks4(const double (&d)[4]) {
    // Offsets {0.1, 0.3, 0.3, 0.2} sort to index {0, 3, 1, 2} and so give ranks {0, 2, 3, 1}. An
    // unstable sort could swap the two equal ones and with them the corners visited.
    std::array<int, 4> index = {0, 1, 2, 3}, rank{};
    std::stable_sort(index.begin(), index.end(), [&d](int a, int b) { return d[a] < d[b]; });
    for (int pos = 0; pos < 4; pos++) rank[index[pos]] = pos;
    return rank;
}

double noise4(double x, double y, double z, double w) {
    const double F = 0.309016994, G = 0.138196601;
    double s = (x + y + z + w) * F;
    int i = fastfloor(x + s), j = fastfloor(y + s), k = fastfloor(z + s), l = fastfloor(w + s);
    double t = (i + j + k + l) * G;
    double d[4] = {x - (i - t), y - (j - t), z - (k - t), w - (l - t)};
    std::array<int, 4> rank = ranks4(d);
    int cell[4] = {i & 255, j & 255, k & 255, l & 255};
    double sum = 0;
    for (int c = 0; c <= 4; c++) {
        int o[4];
        double r[4];
        for (int m = 0; m < 4; m++) {
            // Corner c has moved one step along each of the c highest-ranked axes: none for c = 0,
            // only rank 3 for c = 1, all four for c = 4.
            o[m] = rank[m] >= 4 - c ? 1 : 0;
            // The first corner takes the offset untouched, since adding 0 * G would turn -0.0 into
            // +0.0.
            r[m] = c == 0 ? d[m] : d[m] - o[m] + c * G;
        }
        int h = perm(cell[0] + o[0] + perm(cell[1] + o[1] + perm(cell[2] + o[2] + perm(cell[3] + o[3]))));
        double n = corner4(h, r[0], r[1], r[2], r[3]);
        // Starts from the first term rather than from 0 + n, again to keep the sign of a zero, and
        // then adds the corners strictly in order.
        sum = c == 0 ? n : sum + n;
    }
    return 62.0 * sum;
}

} // namespace reference

std::string hex(double d) {
    char text[64];
    // %a prints a double exactly, so two values that differ in the last bit, or only in the sign
    // of zero, give different texts, and a failure shows the bits that differ.
    snprintf(text, sizeof text, "%a", d);
    return text;
}

class SimplexNoise : public builtin_calls::Builtins {};

TEST_F(SimplexNoise, ArgumentRules) {
    // 1e308 written out with all its digits: one such coordinate still fits a double, but the sum
    // of two does not.
    const std::string huge = "1" + std::string(308, '0') + ".0";
    // "E_TYPE" alone is an error value returned as the result, while "raises" marks a raised
    // error. Five floats get the former but five INTs the latter, so the element types are checked
    // before the length. In the row below -2^31 the floor is -3000000001, whose low 8 bits are
    // 255, hence the same value as at -0.5.
    builtin_calls::run_calls({
        {"origin", "simplex_noise({0.0})", "0.0"},
        {"integer point", "simplex_noise({-17.0})", "0.0"},
        {"half", "simplex_noise({0.5})", "0.27685546875"},
        {"minus half", "simplex_noise({-0.5})", "-0.11865234375"},
        {"cell 255 is cell -1", "simplex_noise({255.5})", "-0.11865234375"},
        // Past the 32-bit range the cell still counts by its low 8 bits: 3e9 is 256 × 11718750.
        {"cell past 32 bits", "simplex_noise({3000000000.5})", "0.27685546875"},
        {"cell below -2^31", "simplex_noise({-3000000000.5})", "-0.11865234375"},
        {"INT element", "simplex_noise({1})", "raises E_TYPE"},
        {"INT among floats", "simplex_noise({1.0, 2.0, 3})", "raises E_TYPE"},
        {"INT in too long a list", "simplex_noise({1, 2, 3, 4, 5})", "raises E_TYPE"},
        {"STR element", "simplex_noise({\"1.0\"})", "raises E_TYPE"},
        {"empty", "simplex_noise({})", "E_TYPE"},
        {"five", "simplex_noise({1.0, 2.0, 3.0, 4.0, 5.0})", "E_TYPE"},
        {"not a list", "simplex_noise(1.0)", "raises E_TYPE"},
        {"no arguments", "simplex_noise()", "raises E_ARGS"},
        // The skew of two coordinates near the largest double overflows.
        {"skew overflow", "simplex_noise({" + huge + ", " + huge + "})", "raises E_FLOAT"},
    });
}

struct exact_case {
    // The number of coordinates selects the dimension, so it has to be from 1 to 4; noise_at
    // treats other sizes as four.
    std::vector<double> point;
    const char *expected; // %a
};

double noise_at(const std::vector<double> &p) {
    switch (p.size()) {
    case 1: return snoise1(p[0]);
    case 2: return snoise2(p[0], p[1]);
    case 3: return snoise3(p[0], p[1], p[2]);
    default: return snoise4(p[0], p[1], p[2], p[3]);
    }
}

// Values of the plain implementation above, kept as literals so that a change to both
// implementations alike still shows. Ties among the relative coordinates are included (the
// points with equal coordinates), since their corners depend on >= against >.
TEST_F(SimplexNoise, ExactValuesAtChosenPoints) {
    const std::vector<exact_case> cases = {
        {{0.25}, "0x1.84794p-2"},
        {{0.75}, "0x1.b57p-8"},
        {{1.3}, "0x1.33a5f08c66f87p-4"},
        {{-3.7}, "0x1.ee10626798038p-2"},
        {{100.1}, "0x1.8bdcb94b5d00dp-5"},
        {{-255.2}, "-0x1.fef78622b39d6p-7"},
        {{256.9}, "-0x1.6306e2d964fep-6"},
        {{1000000000.3}, "0x1.9933892a66d87p-2"},
        {{0.999}, "-0x1.06249645ae68p-12"},
        {{0.5, 0.5}, "-0x1.0d987d51eaa82p-1"},
        {{0.0, 0.0}, "0x0p+0"},
        {{1.3, -2.7}, "-0x1.710210b9f85b9p-1"},
        {{-0.25, 0.75}, "0x1.21fae7c32ecaap-2"},
        {{10.5, 10.5}, "0x1.55de3c03b6425p-1"},
        {{123.456, -654.321}, "0x1.5f7783547df01p-1"},
        {{255.9, 0.1}, "-0x1.73e727cd13051p-1"},
        {{-1000000.0, 300000.7}, "0x1.183a3eac4e80ep-1"},
        {{0.1, 0.9}, "-0x1.58b861d1e7cb7p-1"},
        {{0.5, 0.5, 0.5}, "-0x1.353cd5cp-27"},
        {{0.1, 0.2, 0.3}, "0x1.29daed802e95bp-1"},
        {{0.3, 0.2, 0.1}, "0x1.1b842bdb6857fp-1"},
        {{0.2, 0.1, 0.3}, "0x1.67c5c84c64daep-1"},
        {{0.2, 0.3, 0.1}, "0x1.bb3292033903fp-2"},
        {{0.1, 0.3, 0.2}, "0x1.c98941f08301ep-2"},
        {{0.3, 0.1, 0.2}, "0x1.609a5c33c9f0ap-1"},
        {{1.25, 1.25, -1.25}, "-0x1.63b4271c89c04p-6"},
        {{-77.7, 255.5, 3.3}, "-0x1.c96c06027e104p-2"},
        {{12345.6, -6543.2, 999.9}, "0x1.63258e4ed61d2p-1"},
        {{0.5, 0.5, 0.5, 0.5}, "-0x1.7eca81f2ae2afp-3"},
        {{0.1, 0.2, 0.3, 0.4}, "0x1.c534193c223eap-3"},
        {{0.4, 0.3, 0.2, 0.1}, "0x1.c7cac3075d3c3p-4"},
        {{0.3, 0.1, 0.4, 0.2}, "0x1.2eff9ec12a7e5p-3"},
        {{0.2, 0.4, 0.1, 0.3}, "0x1.7a19dbfea65e7p-3"},
        {{1.75, -1.75, 1.75, -1.75}, "-0x1.73ffffffffff7p-3"},
        {{-77.7, 255.5, 3.3, 0.01}, "-0x1.c10a57e534662p-2"},
        {{12345.6, -6543.2, 999.9, -0.5}, "-0x1.259a831837d7cp-10"},
        {{0.25, 0.25, 0.75, 0.75}, "0x1.8978c3c47a9c4p-5"},
    };
    for (const exact_case &c : cases) {
        std::string where;
        for (double v : c.point) where += hex(v) + " ";
        // Compared as text, so agreement is exact, without tolerance. The literals rely on the
        // order of operations and the fused steps of the implementation.
        EXPECT_EQ(hex(noise_at(c.point)), c.expected) << where;
    }
}

// A small fixed generator, so that every run checks the same points.
struct points {
    uint64_t state = 0x9E3779B97F4A7C15u;
    double next(double span) {
        // Unsigned arithmetic wraps modulo 2^64 by definition, so the sequence is the same on each
        // platform.
        state = state * 6364136223846793005u + 1442695040888963407u;
        // Keeps the top 53 bits and divides by 2^53, which is exact and gives a value from 0 up to
        // but not including 1; the next line stretches it to -span up to span.
        double unit = static_cast<double>(state >> 11) / 9007199254740992.0;
        return (unit * 2 - 1) * span;
    }
};

TEST_F(SimplexNoise, AgreesWithThePlainImplementationToTheBit) {
    points gen;
    double largest = 0;
    for (int n = 0; n < 20000; n++) {
        // Wide spans cross the wrap of the cell bits; quarter steps make exact ties.
        double span = n % 2 ? 600.0 : 3.0;
        // Separate declarators are evaluated left to right, so the draws land in a, b, c, d in a
        // fixed order. All four are drawn before the ties are made, which keeps the sequence
        // independent of them.
        double a = gen.next(span), b = gen.next(span), c = gen.next(span), d = gen.next(span);
        if (n % 5 == 0) a = b = std::round(a * 4) / 4;
        // Makes y, z and w equal; where n is a multiple of 35 the line above has also set a to b,
        // and all four coordinates tie.
        if (n % 7 == 0) c = d = b;
        const double got[4] = {snoise1(a), snoise2(a, b), snoise3(a, b, c), snoise4(a, b, c, d)};
        const double want[4] = {reference::noise1(a), reference::noise2(a, b),
                                reference::noise3(a, b, c), reference::noise4(a, b, c, d)};
        for (int k = 0; k < 4; k++) {
            // ASSERT ends the test at the first difference, since one wrong step would otherwise
            // fail at thousands of points.
            ASSERT_EQ(hex(got[k]), hex(want[k]))
                << "dimension " << k + 1 << " at " << hex(a) << " " << hex(b) << " " << hex(c)
                << " " << hex(d);
            largest = std::max(largest, std::fabs(got[k]));
        }
    }
    // A loose bound on the scale factors: a wrong factor copied into both implementations would
    // pass the comparison above but could show here.
    EXPECT_LE(largest, 1.1);
}

// Coordinates far past the 32-bit cells (where the plain implementation cannot go) still give
// a finite value for every dimension: nothing there converts out of range.
TEST_F(SimplexNoise, HugeCoordinatesStayFinite) {
    // 1e300 lies far beyond 64-bit integers as well, yet sums of a few such coordinates still fit
    // a double, unlike the 1e308 pair that raises E_FLOAT. The last value is 2^52 + 1, where
    // neighbouring doubles are a whole 1 apart and no fraction is left.
    for (double v : {1e15, -1e15, 1e300, -1e300, 4503599627370497.0}) {
        EXPECT_TRUE(std::isfinite(snoise1(v))) << v;
        EXPECT_TRUE(std::isfinite(snoise2(v, -v))) << v;
        EXPECT_TRUE(std::isfinite(snoise3(v, 1.5, v))) << v;
        EXPECT_TRUE(std::isfinite(snoise4(v, v, -v, 0.25))) << v;
    }
}

} // namespace
