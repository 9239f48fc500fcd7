// The Argon2id built-ins on libargon2: argon2() hashes a password into the encoded text form
// and argon2_verify() checks a password against one, for wizards only and within bounds on
// their cost.
#include "extensions/argon2.h"

#include <argon2.h>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "server/background.h"

namespace {

constexpr uint32_t DEFAULT_ITERATIONS = 3;
constexpr uint32_t DEFAULT_MEMORY = 4096;
constexpr uint32_t DEFAULT_PARALLELISM = 1;
constexpr size_t HASH_BYTES = 32;

// Both run on the main thread, so the cost a call may ask for is bounded: at most this much
// memory (KiB), this many lanes, and passes (iterations) times memory at most the work
// bound, about half a second of one core. The defaults (3 passes over 4 MiB) are far inside.
constexpr uint32_t MAX_MEMORY_KIB = 65536;
constexpr uint32_t MAX_LANES = 8;
constexpr uint64_t MAX_WORK = 4 * uint64_t{MAX_MEMORY_KIB};

struct argon2_cost {
    uint32_t iterations;
    uint32_t memory; // KiB
    uint32_t parallelism;
};

// The libargon2 refusal that a cost beyond the bounds borrows, or ARGON2_OK.
int bound_refusal(const argon2_cost &c) {
    if (c.memory > MAX_MEMORY_KIB) return ARGON2_MEMORY_TOO_MUCH;
    if (c.parallelism > MAX_LANES) return ARGON2_LANES_TOO_MANY;
    if (uint64_t{c.iterations} * c.memory > MAX_WORK) return ARGON2_TIME_TOO_LARGE;
    return ARGON2_OK;
}

// Argument i's low 32 bits, or the default when it is absent.
uint32_t cost_argument(const bf_args &args, int i, uint32_t defallt) {
    return args.has(i) ? static_cast<uint32_t>(static_cast<uint64_t>(args.num(i))) : defallt;
}

package failure_pack(error code, const char *msg) {
    Var map;
    make_error_map(code, msg, &map);
    return make_var_pack(map);
}

package bf_argon2(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    argon2_cost cost = {cost_argument(args, 3, DEFAULT_ITERATIONS),
                        cost_argument(args, 4, DEFAULT_MEMORY),
                        cost_argument(args, 5, DEFAULT_PARALLELISM)};
    if (int refusal = bound_refusal(cost))
        return failure_pack(E_INVIND, argon2_error_message(refusal));
    size_t password_length = static_cast<size_t>(args.str_length(1));
    size_t salt_length = static_cast<size_t>(args.str_length(2));
    size_t encoded_size =
        argon2_encodedlen(cost.iterations, cost.memory, cost.parallelism,
                          static_cast<uint32_t>(salt_length), HASH_BYTES, Argon2_id) +
        1;
    std::string encoded(encoded_size, '\0');
    unsigned char hash[HASH_BYTES];
    int rc = argon2_hash(cost.iterations, cost.memory, cost.parallelism, args.str(1),
                         password_length, args.str(2), salt_length, hash, HASH_BYTES,
                         encoded.data(), encoded_size, Argon2_id, ARGON2_VERSION_NUMBER);
    if (rc != ARGON2_OK) return failure_pack(E_INVIND, argon2_error_message(rc));
    // The salt comes back in base64, a third longer than itself.
    if (strlen(encoded.c_str()) >= stream_alloc_maximum) return make_space_pack();
    return make_var_pack(str_dup_var(encoded.c_str()));
}

// ---- reading the cost of an encoded hash ----

// A cursor over an encoded hash, which reads it as libargon2's decoder does.
struct encoded_reader {
    const char *p;
    bool literal(const char *text) {
        size_t n = strlen(text);
        if (strncmp(p, text, n) != 0) return false;
        p += n;
        return true;
    }
    // Decimal digits that fit 32 bits.
    std::optional<uint32_t> number() {
        uint64_t n = 0;
        const char *start = p;
        for (; *p >= '0' && *p <= '9'; p++) {
            n = n * 10 + static_cast<uint64_t>(*p - '0');
            if (n > UINT32_MAX) return std::nullopt;
        }
        if (p == start) return std::nullopt;
        return static_cast<uint32_t>(n);
    }
};

// The cost that an Argon2id encoded hash asks for, or empty when it is not one.
std::optional<argon2_cost> encoded_cost(const char *encoded) {
    encoded_reader r{encoded};
    if (!r.literal("$argon2id")) return std::nullopt;
    if (r.literal("$v=") && !r.number()) return std::nullopt;
    if (!r.literal("$m=")) return std::nullopt;
    std::optional<uint32_t> memory = r.number();
    if (!memory || !r.literal(",t=")) return std::nullopt;
    std::optional<uint32_t> iterations = r.number();
    if (!iterations || !r.literal(",p=")) return std::nullopt;
    std::optional<uint32_t> parallelism = r.number();
    if (!parallelism) return std::nullopt;
    return argon2_cost{*iterations, *memory, *parallelism};
}

package bf_argon2_verify(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    const char *encoded = args.str(1);
    // A stored hash is as untrusted as an argument: its cost is bounded the same way.
    std::optional<argon2_cost> cost = encoded_cost(encoded);
    if (!cost || bound_refusal(*cost) != ARGON2_OK) return make_int_pack(0);
    int rc = argon2id_verify(encoded, args.str(2), static_cast<size_t>(args.str_length(2)));
    return make_int_pack(rc == ARGON2_OK);
}

constexpr bf_spec argon2_builtins[] = {
    {"argon2", 2, 5, bf_argon2, {TYPE_STR, TYPE_STR, TYPE_INT, TYPE_INT, TYPE_INT}},
    {"argon2_verify", 2, 2, bf_argon2_verify, {TYPE_STR, TYPE_STR}},
};

} // namespace

void register_argon2() {
    oklog("REGISTER_ARGON2: Using Argon2 version %i\n", static_cast<int>(ARGON2_VERSION_NUMBER));
    register_builtins(argon2_builtins);
}
