// The Sosemanuk stream cipher: the Serpent24 key schedule and IV set-up, the shift register
// over GF(2^32) with its finite-state machine, and the Serpent1 output filter.
// Stateless; the tables below are computed at compile time.
#include "runtime/sosemanuk.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t BLOCK_BYTES = 80; // one generator step of 20 words

// Serpent's S-boxes, applied bitsliced: bit b of words x[0..3] forms one 4-bit input,
// x[0] giving its lowest bit.
constexpr unsigned char serpent_sbox[8][16] = {
    {3, 8, 15, 1, 10, 6, 5, 11, 14, 13, 4, 2, 7, 0, 9, 12},
    {15, 12, 2, 7, 9, 0, 5, 10, 1, 11, 14, 8, 6, 13, 3, 4},
    {8, 6, 7, 9, 3, 12, 10, 15, 13, 1, 14, 4, 0, 11, 5, 2},
    {0, 15, 11, 8, 12, 9, 6, 3, 13, 1, 2, 4, 10, 7, 5, 14},
    {1, 15, 8, 3, 12, 0, 11, 6, 2, 5, 4, 10, 9, 14, 7, 13},
    {15, 5, 2, 11, 4, 10, 9, 12, 0, 3, 14, 8, 13, 6, 7, 1},
    {7, 2, 12, 5, 8, 4, 6, 11, 14, 9, 1, 15, 13, 3, 10, 0},
    {1, 13, 15, 0, 14, 8, 2, 11, 7, 4, 12, 10, 9, 3, 5, 6},
};

void apply_sbox(int which, uint32_t x[4]) {
    uint32_t y[4] = {0, 0, 0, 0};
    for (int b = 0; b < 32; ++b) {
        unsigned in = 0;
        for (int w = 0; w < 4; ++w) in |= ((x[w] >> b) & 1u) << w;
        unsigned out = serpent_sbox[which][in];
        for (int w = 0; w < 4; ++w) y[w] |= static_cast<uint32_t>((out >> w) & 1u) << b;
    }
    std::copy(y, y + 4, x);
}

void serpent_linear(uint32_t x[4]) {
    x[0] = std::rotl(x[0], 13);
    x[2] = std::rotl(x[2], 3);
    x[1] ^= x[0] ^ x[2];
    x[3] ^= x[2] ^ (x[0] << 3);
    x[1] = std::rotl(x[1], 1);
    x[3] = std::rotl(x[3], 7);
    x[0] ^= x[1] ^ x[3];
    x[2] ^= x[3] ^ (x[1] << 7);
    x[0] = std::rotl(x[0], 5);
    x[2] = std::rotl(x[2], 22);
}

uint32_t load_le32(const unsigned char *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void store_le32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// GF(2^8) modulo x^8 + x^7 + x^5 + x^3 + 1, with beta = x.
constexpr unsigned gf256_mul(unsigned a, unsigned b) {
    unsigned r = 0;
    for (int i = 0; i < 8; ++i) {
        if ((b >> i) & 1u) r ^= a;
        a <<= 1;
        if (a & 0x100u) a ^= 0x1A9u;
    }
    return r;
}

constexpr unsigned beta_pow(int n) {
    unsigned r = 1;
    for (int i = 0; i < n; ++i) r = gf256_mul(r, 2);
    return r;
}

// Multiplication by alpha and by its inverse in GF(2^32), alpha being a root of
// X^4 + beta^23 X^3 + beta^245 X^2 + beta^48 X + beta^239: the byte that shifts out
// selects the word to add.
struct alpha_tables {
    uint32_t mul[256];
    uint32_t div[256];
};

// The word c * (f[0], f[1], f[2], f[3]), f[0] in the top byte.
constexpr uint32_t byte_times(unsigned c, const unsigned (&factors)[4]) {
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) r |= uint32_t{gf256_mul(c, factors[i])} << (24 - 8 * i);
    return r;
}

// The powers of beta are raised once, not per entry: recomputing them for each of the 512
// entries costs more evaluation steps than clang allows a constant expression.
constexpr alpha_tables make_alpha_tables() {
    alpha_tables t{};
    const unsigned mul_factors[4] = {beta_pow(23), beta_pow(245), beta_pow(48), beta_pow(239)};
    const unsigned div_factors[4] = {beta_pow(16), beta_pow(39), beta_pow(6), beta_pow(64)};
    for (unsigned c = 0; c < 256; ++c) {
        t.mul[c] = byte_times(c, mul_factors);
        t.div[c] = byte_times(c, div_factors);
    }
    return t;
}

constexpr alpha_tables alpha = make_alpha_tables();
static_assert(alpha.mul[1] == 0xE19FCF13u && alpha.div[1] == 0x180F40CDu);

uint32_t mul_alpha(uint32_t x) { return (x << 8) ^ alpha.mul[x >> 24]; }
uint32_t div_alpha(uint32_t x) { return (x >> 8) ^ alpha.div[x & 0xFF]; }

// Twenty steps of the register and the machine; each four outputs of the machine go
// through Serpent1 (S-box 2) and are masked with the four register words they left.
// Twenty steps turn the ring of ten words full circle, so s[0] is again the oldest.
void generate_block(sosemanuk_run_context *rc, unsigned char *out) {
    uint32_t *s = rc->s;
    uint32_t f[4];
    uint32_t dropped[4];
    for (int step = 0; step < 20; ++step) {
        auto at = [s, step](int k) -> uint32_t & { return s[(step + k) % 10]; };
        uint32_t mux = at(1) ^ ((rc->r1 & 1u) ? at(8) : 0u);
        uint32_t old_r1 = rc->r1;
        rc->r1 = rc->r2 + mux;
        rc->r2 = std::rotl(old_r1 * 0x54655307u, 7);
        f[step % 4] = (at(9) + rc->r1) ^ rc->r2;
        dropped[step % 4] = at(0);
        at(0) = at(9) ^ div_alpha(at(3)) ^ mul_alpha(at(0));
        if (step % 4 == 3) {
            apply_sbox(2, f);
            for (int w = 0; w < 4; ++w) store_le32(out + 4 * (step - 3 + w), f[w] ^ dropped[w]);
        }
    }
}

} // namespace

void sosemanuk_schedule(sosemanuk_key_context *kc, const unsigned char *key, size_t length) {
    if (length < 1 || length > 32) {
        fprintf(stderr, "invalid key size: %lu\n", static_cast<unsigned long>(length));
        exit(1);
    }
    unsigned char padded[32] = {};
    memcpy(padded, key, length);
    if (length < 32) padded[length] = 0x01;
    // w[0..7] is the key; w[8 + i] is prekey word i.
    uint32_t w[108];
    for (int i = 0; i < 8; ++i) w[i] = load_le32(padded + 4 * i);
    for (uint32_t i = 0; i < 100; ++i)
        w[i + 8] = std::rotl(w[i] ^ w[i + 3] ^ w[i + 5] ^ w[i + 7] ^ 0x9E3779B9u ^ i, 11);
    for (int j = 0; j < 25; ++j) {
        uint32_t *k = kc->sk + 4 * j;
        std::copy(w + 8 + 4 * j, w + 12 + 4 * j, k);
        apply_sbox((35 - j) % 8, k);
    }
}

// Serpent24 encrypts the IV; the outputs of rounds 12, 18 and 24 fill the register and
// the machine.
void sosemanuk_init(sosemanuk_run_context *rc, const sosemanuk_key_context *kc,
                    const unsigned char *iv, size_t length) {
    unsigned char padded[16] = {};
    if (length > 0) memcpy(padded, iv, std::min<size_t>(length, sizeof padded));
    uint32_t x[4];
    for (int i = 0; i < 4; ++i) x[i] = load_le32(padded + 4 * i);
    for (int round = 0; round < 24; ++round) {
        for (int i = 0; i < 4; ++i) x[i] ^= kc->sk[4 * round + i];
        apply_sbox(round % 8, x);
        serpent_linear(x);
        if (round == 11) {
            rc->s[6] = x[3];
            rc->s[7] = x[2];
            rc->s[8] = x[1];
            rc->s[9] = x[0];
        } else if (round == 17) {
            rc->r1 = x[0];
            rc->s[4] = x[1];
            rc->r2 = x[2];
            rc->s[5] = x[3];
        }
    }
    for (int i = 0; i < 4; ++i) rc->s[3 - i] = x[i] ^ kc->sk[96 + i];
    rc->ptr = BLOCK_BYTES;
}

void sosemanuk_prng(sosemanuk_run_context *rc, unsigned char *out, size_t n) {
    size_t take = std::min(BLOCK_BYTES - rc->ptr, n);
    if (take > 0) {
        memcpy(out, rc->buf + rc->ptr, take);
        rc->ptr += take;
        out += take;
        n -= take;
    }
    for (; n >= BLOCK_BYTES; n -= BLOCK_BYTES, out += BLOCK_BYTES) generate_block(rc, out);
    if (n > 0) {
        generate_block(rc, rc->buf);
        memcpy(out, rc->buf, n);
        rc->ptr = n;
    }
}
