// Number, math, time and random built-ins, and the state of the random generators they
// draw on: the Mersenne twister and the Sosemanuk keystream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interpreter/functions.h"
#include "runtime/sosemanuk.h"
#include "runtime/structures.h"

// ---- conversions (from the arithmetic section) ---------------------------------------

// E_NONE with *out set, E_TYPE or E_FLOAT; the rules of toint() when parse_floats is set.
error become_integer(Var v, Num *out, int parse_floats);
// 1 with *out set when the whole text (blanks around it allowed) is a number, else 0.
int parse_float(const char *text, double *out);

// ---- number, math, time and random built-ins -----------------------------------------

// One built-in's registration: its handler and the type codes the registry checks
// (maxargs of them, or minargs when maxargs is -1).
struct numbers_builtin {
    const char *name;
    int32_t minargs;
    int32_t maxargs;
    bf_handler func;
    var_type types[3];
};

constexpr int NUMBERS_BUILTIN_COUNT = 37;
// In registration order, which fixes the built-ins' numbers.
extern const numbers_builtin numbers_builtins[NUMBERS_BUILTIN_COUNT];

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

// The one-argument math built-ins (sqrt ... trunc) share one handler template; they are
// reached through numbers_builtins.
package bf_toint(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_tofloat(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_min(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_max(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_abs(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_random(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_reseed_random(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_frandom(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_round(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_random_bytes(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_time(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_ctime(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_ftime(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_floatstr(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_atan(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_atan2(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_distance(Var arglist, unsigned char next, void *vdata, Objid progr);
package bf_relative_heading(Var arglist, unsigned char next, void *vdata, Objid progr);
