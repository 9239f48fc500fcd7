"""The pseudo-random text of bench/bench_text.h: letters of both cases and spaces, no x."""
ALPHABET = "abcdefghijklmnopqrstuvwyzABCDEFGHIJKLMNOPQRSTUVWYZ "


def random_text(n):
    out, x = [], 12345
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7fffffff
        out.append(ALPHABET[(x >> 16) % len(ALPHABET)])
    return "".join(out)
