// The subjects the string benchmarks and their Lua and Python twins search: the same
// pseudo-random text in every language, so that the ratios compare like with like.
#pragma once

#include <cstdint>
#include <string>

namespace bench_text {

// Letters of both cases and spaces, as text has them; never an "x" or an "X", so that the
// pattern benchmarks' ".*x" finds nothing.
inline constexpr char alphabet[] = "abcdefghijklmnopqrstuvwyzABCDEFGHIJKLMNOPQRSTUVWYZ ";
inline constexpr uint32_t alphabet_size = sizeof alphabet - 1;

// n characters from a linear congruential generator; the twins compute the same sequence.
inline std::string random_text(int64_t n) {
    std::string s(static_cast<size_t>(n), ' ');
    uint32_t x = 12345;
    for (char &c : s) {
        x = (x * 1103515245u + 12345u) & 0x7fffffffu;
        c = alphabet[(x >> 16) % alphabet_size];
    }
    return s;
}

} // namespace bench_text
