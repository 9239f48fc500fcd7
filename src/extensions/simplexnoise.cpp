// Simplex noise: the permutation and corner-order tables, the gradients, the noise in one to
// four dimensions and the simplex_noise() built-in. Compiled with -ffp-contract=off so that
// the only fused multiply-adds are the explicit ones of the fall-off, on every compiler.
#include "extensions/simplexnoise.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "runtime/list.h"
#include "runtime/package.h"

namespace {

constexpr std::array<uint8_t, 256> PERMUTATION = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,
    103, 30,  69,  142, 8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,
    0,   26,  197, 62,  94,  252, 219, 203, 117, 35,  11,  32,  57,  177, 33,  88,  237, 149,
    56,  87,  174, 20,  125, 136, 171, 168, 68,  175, 74,  165, 71,  134, 139, 48,  27,  166,
    77,  146, 158, 231, 83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,  55,  46,
    245, 40,  244, 102, 143, 54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187,
    208, 89,  18,  169, 200, 196, 135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186,
    3,   64,  52,  217, 226, 250, 124, 123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212,
    207, 206, 59,  227, 47,  16,  58,  17,  182, 189, 28,  42,  223, 183, 170, 213, 119, 248,
    152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,   129, 22,  39,  253,
    19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,
    242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107,
    49,  192, 214, 31,  181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,
    150, 254, 138, 236, 205, 93,  222, 114, 67,  29,  24,  72,  243, 141, 128, 195, 78,  66,
    215, 61,  156, 180,
};

constexpr bool is_permutation(const std::array<uint8_t, 256> &p) {
    std::array<bool, 256> seen{};
    for (uint8_t v : p) {
        if (seen[v]) return false;
        seen[v] = true;
    }
    return true;
}
static_assert(is_permutation(PERMUTATION));

// Written twice over, so that a cell's low bits plus an offset plus an inner hash (at most
// 255 + 1 + 255) index it without a wrap.
constexpr std::array<uint8_t, 512> perm = [] {
    std::array<uint8_t, 512> p{};
    for (size_t k = 0; k < 512; k++) p[k] = PERMUTATION[k & 255];
    return p;
}();

template <size_t N> using coords = std::array<double, N>;
// For each coordinate its rank among the point's coordinates, 0 the smallest.
template <size_t N> using ranks = std::array<int, N>;

// Index c of the 4-D table: 32 (x > y), 16 (x > z), 8 (y > z), 4 (x > w), 2 (y > w), 1 (z > w).
// The entry holds the ranks that the six comparisons give when they describe an ordering,
// and 0, 0, 0, 0 for the 40 combinations that describe none.
constexpr std::array<ranks<4>, 64> simplex = [] {
    std::array<ranks<4>, 64> table{};
    for (int c = 0; c < 64; c++) {
        int xy = c >> 5 & 1, xz = c >> 4 & 1, yz = c >> 3 & 1;
        int xw = c >> 2 & 1, yw = c >> 1 & 1, zw = c & 1;
        ranks<4> r = {xy + xz + xw, !xy + yz + yw, !xz + !yz + zw, !xw + !yw + !zw};
        int seen = 0;
        for (int v : r) seen |= 1 << v;
        if (seen == 0xF) table[static_cast<size_t>(c)] = r;
    }
    return table;
}();
static_assert(simplex[0] == ranks<4>{0, 1, 2, 3} && simplex[63] == ranks<4>{3, 2, 1, 0});

struct dimension {
    double F;       // skew
    double G;       // unskew
    double radius2; // a corner farther than this (squared) contributes nothing
    double scale;
};
constexpr dimension DIMENSION_2 = {0.366025403, 0.211324865, 0.5, 40.0};
constexpr dimension DIMENSION_3 = {0.333333333, 0.166666667, 0.5, 72.0};
constexpr dimension DIMENSION_4 = {0.309016994, 0.138196601, 0.5, 62.0};

// floor as truncation to an integer less one below it. The result is a double, so a
// coordinate beyond the 32-bit range has a cell too; integral results are never -0.0, as the
// integer they stand for converts to +0.0.
double cell_of(double v) {
    double t = std::trunc(v);
    if (v < t) t -= 1.0;
    return t + 0.0;
}

// The low 8 bits of a cell as two's complement has them; a non-finite cell (from a point
// whose skew overflowed, whose noise is NaN anyway) counts as 0.
int low_bits(double cell) {
    if (!std::isfinite(cell)) return 0;
    double r = std::fmod(cell, 256.0);
    return static_cast<int>(r < 0 ? r + 256.0 : r);
}

double grad1(int h, const coords<1> &d) {
    double g = 1.0 + (h & 7);
    return (h & 8 ? -g : g) * d[0];
}

double grad2(int h, const coords<2> &d) {
    double u = h & 4 ? d[1] : d[0], v = h & 4 ? d[0] : d[1];
    return (h & 1 ? -u : u) + (h & 2 ? -2.0 * v : 2.0 * v);
}

double grad3(int h, const coords<3> &d) {
    h &= 15;
    double u = h < 8 ? d[0] : d[1];
    double v = h < 4 ? d[1] : h == 12 || h == 14 ? d[0] : d[2];
    return (h & 1 ? -u : u) + (h & 2 ? -v : v);
}

double grad4(int h, const coords<4> &d) {
    h &= 31;
    double u = h < 24 ? d[0] : d[1], v = h < 16 ? d[1] : d[2], s = h < 8 ? d[2] : d[3];
    return (h & 1 ? -u : u) + (h & 2 ? -v : v) + (h & 4 ? -s : s);
}

// radius² - |d|², the squares taken off one by one with a single rounding each.
template <size_t N> double falloff(double radius2, const coords<N> &d) {
    double t = radius2;
    for (double c : d) t = std::fma(-c, c, t);
    return t;
}

template <size_t N> double contribution(double t, int h, const coords<N> &d,
                                        double (*grad)(int, const coords<N> &)) {
    if (t < 0) return 0.0;
    double t2 = t * t;
    return t2 * t2 * grad(h, d);
}

// The corner's hash: nested lookups with the last coordinate innermost.
template <size_t N> int corner_hash(const std::array<int, N> &cell, const std::array<int, N> &offset) {
    int h = perm[static_cast<size_t>(cell[N - 1] + offset[N - 1])];
    for (size_t m = N - 1; m-- > 0;) h = perm[static_cast<size_t>(cell[m] + offset[m] + h)];
    return h;
}

ranks<2> order2(const coords<2> &d) {
    int x_first = d[0] > d[1];
    return {x_first, !x_first};
}

// Ranks by the comparisons x >= y (4), y >= z (2), x >= z (1): ties rank the earlier
// coordinate higher. The two combinations no real point gives follow their first two tests.
constexpr std::array<ranks<3>, 8> ORDER3 = {{
    {0, 1, 2}, // x < y, y < z
    {0, 1, 2}, // x < y, y < z (x >= z cannot hold)
    {0, 2, 1}, // x < y, y >= z, x < z
    {1, 2, 0}, // x < y, y >= z, x >= z
    {1, 0, 2}, // x >= y, y < z, x < z
    {2, 0, 1}, // x >= y, y < z, x >= z
    {2, 1, 0}, // x >= y, y >= z (x < z cannot hold)
    {2, 1, 0}, // x >= y, y >= z, x >= z
}};

ranks<3> order3(const coords<3> &d) {
    return ORDER3[static_cast<size_t>(4 * (d[0] >= d[1]) + 2 * (d[1] >= d[2]) + (d[0] >= d[2]))];
}

ranks<4> order4(const coords<4> &d) {
    int c = 32 * (d[0] > d[1]) + 16 * (d[0] > d[2]) + 8 * (d[1] > d[2]) + 4 * (d[0] > d[3]) +
            2 * (d[1] > d[3]) + (d[2] > d[3]);
    return simplex[static_cast<size_t>(c)];
}

// The noise of an N-dimensional point: skew to its cell, then the N + 1 corners of its
// simplex, corner k having offset 1 in each coordinate of rank at least N - k.
template <size_t N>
double simplex_at(const coords<N> &p, const dimension &dim, ranks<N> (*order)(const coords<N> &),
                  double (*grad)(int, const coords<N> &)) {
    double sum_p = p[0];
    for (size_t m = 1; m < N; m++) sum_p += p[m];
    double s = sum_p * dim.F;
    coords<N> cell, d0;
    for (size_t m = 0; m < N; m++) cell[m] = cell_of(p[m] + s);
    double sum_cell = cell[0];
    for (size_t m = 1; m < N; m++) sum_cell += cell[m];
    double t = sum_cell * dim.G;
    std::array<int, N> bits;
    for (size_t m = 0; m < N; m++) {
        d0[m] = p[m] - (cell[m] - t);
        bits[m] = low_bits(cell[m]);
    }
    ranks<N> rank = order(d0);
    double sum = 0.0;
    for (int k = 0; k <= static_cast<int>(N); k++) {
        std::array<int, N> offset;
        coords<N> d;
        for (size_t m = 0; m < N; m++) {
            offset[m] = rank[m] >= static_cast<int>(N) - k;
            d[m] = k == 0 ? d0[m] : d0[m] - offset[m] + k * dim.G;
        }
        double n = contribution(falloff(dim.radius2, d), corner_hash(bits, offset), d, grad);
        sum = k == 0 ? n : sum + n;
    }
    return dim.scale * sum;
}

} // namespace

double snoise1(double x) {
    double i0 = cell_of(x);
    int i = low_bits(i0);
    double x0 = x - i0, x1 = x0 - 1.0;
    // The radius is 1 with no cut-off: |x0| and |x1| never pass it.
    double n0 = contribution<1>(falloff<1>(1.0, {x0}), perm[static_cast<size_t>(i)], {x0}, grad1);
    double n1 = contribution<1>(falloff<1>(1.0, {x1}), perm[static_cast<size_t>(i + 1)], {x1}, grad1);
    return 0.25 * (n0 + n1);
}

double snoise2(double x, double y) { return simplex_at<2>({x, y}, DIMENSION_2, order2, grad2); }

double snoise3(double x, double y, double z) {
    return simplex_at<3>({x, y, z}, DIMENSION_3, order3, grad3);
}

double snoise4(double x, double y, double z, double w) {
    return simplex_at<4>({x, y, z, w}, DIMENSION_4, order4, grad4);
}

namespace {

double noise_of(const Var *c, Num n) {
    switch (n) {
    case 1: return snoise1(c[0].v.fnum);
    case 2: return snoise2(c[0].v.fnum, c[1].v.fnum);
    case 3: return snoise3(c[0].v.fnum, c[1].v.fnum, c[2].v.fnum);
    default: return snoise4(c[0].v.fnum, c[1].v.fnum, c[2].v.fnum, c[3].v.fnum);
    }
}

package bf_simplex_noise(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var coordinates = args[1];
    Num n = list_length(coordinates);
    for (Num k = 1; k <= n; k++)
        if (coordinates.v.list[k].type != TYPE_FLOAT) return make_error_pack(E_TYPE);
    if (n < 1 || n > 4) return make_var_pack(err_var(E_TYPE));
    double noise = noise_of(coordinates.v.list + 1, n);
    // Coordinates near the largest doubles overflow the skew; FLOAT values are finite.
    return std::isfinite(noise) ? make_float_pack(noise) : make_error_pack(E_FLOAT);
}

constexpr bf_spec simplexnoise_builtins[] = {
    {"simplex_noise", 1, 1, bf_simplex_noise, {TYPE_LIST}},
};

} // namespace

void register_simplexnoise() {
    register_builtins(simplexnoise_builtins);
}
