// Numbers: the arithmetic and ordering of INT and FLOAT values, the readings of values and
// texts as numbers, the number, math, time and random built-ins, and the random generators
// they draw on. Owns the Mersenne twister `rng` and the Sosemanuk contexts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/sosemanuk.h"
#include "runtime/structures.h"

// Each takes its operands by value and returns the result, or an ERR (E_TYPE, E_DIV or
// E_FLOAT) for the interpreter to raise. INT arithmetic wraps modulo 2^64.
Var do_add(Var a, Var b);
Var do_subtract(Var a, Var b);
Var do_multiply(Var a, Var b);
Var do_divide(Var a, Var b);
// The remainder of floored division: it has the divisor's sign.
Var do_modulus(Var a, Var b);
Var do_power(Var a, Var b);
// INT -1, 0 or 1, or ERR E_TYPE when the two are not numbers of one type.
Var compare_numbers(Var a, Var b);
int compare_integers(Num a, Num b);

// v as an integer: E_NONE with *out set, E_TYPE for collections and objects that are not
// numbered, E_FLOAT for a non-finite FLOAT. Texts follow toint() with parse_floats and
// toobj() without; a text that is not a number reads as 0.
error become_integer(Var v, Num *out, int parse_floats);
// 1 with *out set when the whole text (up to trailing spaces) is a number, else 0.
int parse_number(const char *text, Num *out, int parse_floats);
// As parse_number for a double; "inf" and "nan" are accepted, the caller judges them.
int parse_float(const char *text, double *out);

// The size of a buffer for exact_float_text.
constexpr size_t EXACT_FLOAT_TEXT_SIZE = 40;
// A finite float as text that reads back as the same double: 15 significant digits when they
// do, else the fewest that do (17 always do), and ".0" when it would read as an integer.
// Written into buffer, which it returns; independent of the process locale.
const char *exact_float_text(double d, char (&buffer)[EXACT_FLOAT_TEXT_SIZE]);

// ---- number, math, time and random built-ins -----------------------------------------

// Keyed once at start-up; random_bytes() continues the keystream.
extern sosemanuk_key_context key_context;
extern sosemanuk_run_context run_context;

// Start-up keying: the SHA-256 digest of the seed bytes keys the Sosemanuk generator (with
// no IV), and its first 8 keystream bytes, read as a little-endian signed 64-bit number,
// seed srand48.
void key_random_keystream(const unsigned char *seed, size_t length);

// Reseeds the Mersenne twister from the operating system's random device.
void reseed_rng();
// The same from the random device named by token ("default" for reseed_rng); a device
// that cannot be used gives way to the kernel's random source.
void reseed_rng_from(const char *token);

// Seeds the Mersenne twister and registers the number area's built-ins.
void register_numbers();
