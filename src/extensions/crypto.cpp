// The crypt area: the digest and HMAC built-ins on Nettle, and crypt() and salt() on
// libxcrypt with the salt rules of crypt_gensalt. Keys, passwords and salts never reach the
// log.
#include "extensions/crypto.h"

#include <crypt.h>
#include <cstddef>
#include <memory>
#include <nettle/hmac.h>
#include <nettle/nettle-meta.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/crypt_gensalt.h"
#include "runtime/hooks.h"
#include "runtime/list.h"
#include "runtime/numbers.h"
#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

namespace {

// ---- digests and HMACs ----

struct algorithm {
    const char *name;
    const nettle_hash *hash;
};
constexpr algorithm digest_algorithms[] = {
    {"md5", &nettle_md5},
    {"sha1", &nettle_sha1},
    {"sha224", &nettle_sha224},
    {"sha256", &nettle_sha256},
    {"sha384", &nettle_sha384},
    {"sha512", &nettle_sha512},
    {"ripemd160", &nettle_ripemd160},
};
constexpr algorithm hmac_algorithms[] = {{"sha1", &nettle_sha1}, {"sha256", &nettle_sha256}};
constexpr const char *DEFAULT_ALGORITHM = "sha256";

// The algorithm named (any case), or null.
const nettle_hash *find_algorithm(std::span<const algorithm> table, const char *name) {
    for (const algorithm &a : table)
        if (ascii_strcasecmp(a.name, name) == 0) return a.hash;
    return nullptr;
}

// Storage for one of a hash's contexts, aligned for any of its fields.
class hash_context {
  public:
    explicit hash_context(const nettle_hash *h)
        : words_((h->context_size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)) {}
    void *get() { return words_.data(); }

  private:
    std::vector<std::max_align_t> words_;
};

using bytes = std::basic_string<uint8_t>;

const uint8_t *data_of(std::string_view s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

bytes digest_of(const nettle_hash *h, std::string_view message) {
    hash_context ctx(h);
    bytes digest(h->digest_size, 0);
    h->init(ctx.get());
    h->update(ctx.get(), message.size(), data_of(message));
    h->digest(ctx.get(), h->digest_size, digest.data());
    return digest;
}

// HMAC as RFC 2104 defines it, with the hash's own block size.
bytes hmac_of(const nettle_hash *h, std::string_view key, std::string_view message) {
    hash_context outer(h), inner(h), state(h);
    bytes digest(h->digest_size, 0);
    hmac_set_key(outer.get(), inner.get(), state.get(), h, key.size(), data_of(key));
    hmac_update(state.get(), h, message.size(), data_of(message));
    hmac_digest(outer.get(), inner.get(), state.get(), h, h->digest_size, digest.data());
    return digest;
}

// Two upper-case hex digits a byte, each pair after a "~" when binary.
package digest_pack(const bytes &digest, bool binary) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : digest) {
        if (binary) text += '~';
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return make_var_pack(str_dup_var(text.c_str()));
}

// Each puts the bytes that a built-in digests from its argument into out; false when the
// argument is a malformed binary string. Called with stream exceptions on.
using message_reader = bool (*)(Var arg, std::string &out);

bool text_message(Var arg, std::string &out) {
    out.assign(arg.v.str, static_cast<size_t>(memo_strlen(arg.v.str)));
    return true;
}

bool binary_message(Var arg, std::string &out) {
    int n;
    const char *decoded = binary_to_raw_bytes(arg.v.str, &n);
    if (decoded) out.assign(decoded, static_cast<size_t>(n));
    return decoded != nullptr;
}

bool literal_message(Var arg, std::string &out) {
    std::unique_ptr<Stream, decltype(&free_stream)> s(new_stream(100), free_stream);
    unparse_value(s.get(), arg);
    out.assign(stream_contents(s.get()), static_cast<size_t>(stream_length(s.get())));
    return true;
}

const char *algorithm_name(const bf_args &args, int i) {
    return args.has(i) ? args.str(i) : DEFAULT_ALGORITHM;
}

// string_hash, binary_hash, value_hash: (message [, algorithm [, binary]]).
template <message_reader read_message> package bf_hash(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    try {
        stream_exceptions_guard guard;
        std::string message;
        if (!read_message(args[1], message)) return make_error_pack(E_INVARG);
        const nettle_hash *h = find_algorithm(digest_algorithms, algorithm_name(args, 2));
        if (!h) return make_error_pack(E_INVARG);
        return digest_pack(digest_of(h, message), args.flag(3));
    } catch (const stream_too_big &) {
        return make_space_pack();
    }
}

// string_hmac, binary_hmac, value_hmac: (message, key [, algorithm [, binary]]).
template <message_reader read_message> package bf_hmac(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    try {
        stream_exceptions_guard guard;
        std::string message, key;
        if (!read_message(args[1], message) || !binary_message(args[2], key))
            return make_error_pack(E_INVARG);
        const nettle_hash *h = find_algorithm(hmac_algorithms, algorithm_name(args, 3));
        if (!h) return make_error_pack(E_INVARG);
        return digest_pack(hmac_of(h, key, message), args.flag(4));
    } catch (const stream_too_big &) {
        return make_space_pack();
    }
}

// ---- crypt() and salt() ----

constexpr const char *INVALID_SALT_MSG = "Invalid salt";
constexpr const char *STRENGTH_MSG = "Cannot specify non-default strength";
constexpr const char *INVALID_PREFIX_MSG = "Invalid prefix";
constexpr const char *INVALID_BINARY_MSG = "Invalid binary input";

// The library's scratch space is large; each call gets its own, zeroed as it requires.
std::unique_ptr<crypt_data> fresh_crypt_data() {
    return std::make_unique<crypt_data>();
}

// The system's crypt, whose refusals come back as its failure texts ("*0"), never as a
// setting that could match a stored hash.
package system_crypt_pack(const char *key, const char *setting) {
    std::unique_ptr<crypt_data> data = fresh_crypt_data();
    const char *hashed = crypt_r(key, setting, data.get());
    return make_var_pack(str_dup_var(hashed ? hashed : ""));
}

package bcrypt_pack(const char *key, const char *setting) {
    std::unique_ptr<crypt_data> data = fresh_crypt_data();
    const char *hashed = crypt_rn(key, setting, data.get(), sizeof *data);
    return hashed ? make_var_pack(str_dup_var(hashed)) : make_error_pack(E_INVARG);
}

// Two characters drawn from the keyed keystream that random_bytes() continues.
std::string drawn_crypt_salt() {
    unsigned char pick[2];
    sosemanuk_prng(&run_context, pick, sizeof pick);
    return automatic_crypt_salt(pick[0], pick[1]);
}

package bf_crypt(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    const char *key = args.str(1);
    const char *salt = args.has(2) ? args.str(2) : nullptr;
    crypt_screening screening = screen_crypt_salt(salt, is_wizard(progr));
    switch (screening.route) {
    case crypt_route::AUTOMATIC:
        return system_crypt_pack(key, drawn_crypt_salt().c_str());
    case crypt_route::SYSTEM:
        return system_crypt_pack(key, salt);
    case crypt_route::BCRYPT:
        return bcrypt_pack(key, salt);
    case crypt_route::INVALID_SALT:
        return make_raise_pack(E_INVARG, INVALID_SALT_MSG, args.ref(2));
    case crypt_route::TOO_STRONG:
        break;
    }
    return make_raise_pack(E_PERM, STRENGTH_MSG, int_var(screening.strength));
}

package bf_salt(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    const char *prefix = args.str(1);
    std::optional<salt_choice> choice = choose_salt_generator(prefix);
    if (!choice) return make_raise_pack(E_INVARG, INVALID_PREFIX_MSG, args.ref(1));
    int n;
    const char *random = binary_to_raw_bytes(args.str(2), &n);
    if (!random) return make_raise_pack(E_INVARG, INVALID_BINARY_MSG, args.ref(2));
    std::optional<std::string> setting =
        generate_salt(*choice, prefix, std::string_view(random, static_cast<size_t>(n)));
    if (!setting) return make_error_pack(E_INVARG);
    return make_var_pack(str_dup_var(setting->c_str()));
}

constexpr bf_spec crypto_builtins[] = {
    {"salt", 2, 2, bf_salt, {TYPE_STR, TYPE_STR}},
    {"crypt", 1, 2, bf_crypt, {TYPE_STR, TYPE_STR}},
    {"string_hash", 1, 3, bf_hash<text_message>, {TYPE_STR, TYPE_STR, TYPE_ANY}},
    {"binary_hash", 1, 3, bf_hash<binary_message>, {TYPE_STR, TYPE_STR, TYPE_ANY}},
    {"value_hash", 1, 3, bf_hash<literal_message>, {TYPE_ANY, TYPE_STR, TYPE_ANY}},
    {"string_hmac", 2, 4, bf_hmac<text_message>, {TYPE_STR, TYPE_STR, TYPE_STR, TYPE_ANY}},
    {"binary_hmac", 2, 4, bf_hmac<binary_message>, {TYPE_STR, TYPE_STR, TYPE_STR, TYPE_ANY}},
    {"value_hmac", 2, 4, bf_hmac<literal_message>, {TYPE_ANY, TYPE_STR, TYPE_STR, TYPE_ANY}},
};

} // namespace

void register_crypto() {
    register_builtins(crypto_builtins);
}
