// Numbers: the arithmetic and ordering of INT and FLOAT values, and the readings of values
// and texts as numbers.
#pragma once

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
