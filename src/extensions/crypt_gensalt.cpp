// The salt rules behind crypt() and salt(): how crypt() screens a salt and who may choose a
// strength, which generator a salt() prefix selects, and the generators that turn random
// bytes into salt text.
#include "extensions/crypt_gensalt.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long MIN_ROUNDS = 1000;
constexpr long MAX_ROUNDS = 999999999;
constexpr long MIN_COST = 4;
constexpr long MAX_COST = 31;
constexpr long DEFAULT_COST = 5;
constexpr char ROUNDS_TAG[] = "rounds=";
constexpr size_t ROUNDS_TAG_LENGTH = sizeof ROUNDS_TAG - 1;

bool is_one_of(char c, const char *set) {
    return c != '\0' && strchr(set, c) != nullptr;
}

bool begins(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

bool is_sha_prefix(const char *s) {
    return begins(s, "$5$") || begins(s, "$6$");
}

// "$2", one of the variants, "$".
bool is_bcrypt_prefix(const char *s, const char *variants) {
    return s[0] == '$' && s[1] == '2' && is_one_of(s[2], variants) && s[3] == '$';
}

// The decimal number that strtol reads at start, when it ends at `end` and lies in lo..hi.
std::optional<long> number_ending_at(const char *start, const char *end, long lo, long hi) {
    char *stop;
    errno = 0;
    long n = strtol(start, &stop, 10);
    if (stop == start || errno == ERANGE || stop != end || n < lo || n > hi) return std::nullopt;
    return n;
}

// The rounds of a "$5$" or "$6$" setting: 0 when it names none, empty when "rounds=" is not
// followed by a count in range and a "$". Whatever follows that "$" is the setting's own
// business, so a complete hash serves as its own salt.
std::optional<long> sha_rounds(const char *setting) {
    const char *tag = setting + 3;
    if (strncmp(tag, ROUNDS_TAG, ROUNDS_TAG_LENGTH) != 0) return 0;
    const char *digits = tag + ROUNDS_TAG_LENGTH;
    return number_ending_at(digits, strchr(digits, '$'), MIN_ROUNDS, MAX_ROUNDS);
}

// The cost of a "$2?$" setting: 0 when it names none, empty when malformed. The cost ends at
// the last "$", which in a complete hash is the one after the cost.
std::optional<long> bcrypt_cost(const char *setting) {
    if (!strchr(setting + 4, '$')) return 0;
    if (strlen(setting) < 7) return std::nullopt;
    return number_ending_at(setting + 4, strrchr(setting, '$'), MIN_COST, MAX_COST);
}

// ---- crypt()'s screening ----

crypt_screening screen_md5_or_sha(const char *salt, bool wizard) {
    if (begins(salt, "$1$")) return {crypt_route::SYSTEM, 0};
    if (!is_sha_prefix(salt)) return {crypt_route::INVALID_SALT, 0};
    std::optional<long> rounds = sha_rounds(salt);
    if (!rounds) return {crypt_route::INVALID_SALT, 0};
    if (*rounds != 0 && !wizard) return {crypt_route::TOO_STRONG, *rounds};
    return {crypt_route::SYSTEM, 0};
}

crypt_screening screen_bcrypt(const char *salt, bool wizard) {
    std::optional<long> cost = bcrypt_cost(salt);
    if (!cost) return {crypt_route::INVALID_SALT, 0};
    if (*cost != DEFAULT_COST && !wizard) return {crypt_route::TOO_STRONG, *cost};
    return {crypt_route::BCRYPT, 0};
}

} // namespace

crypt_screening screen_crypt_salt(const char *salt, bool wizard) {
    size_t length = salt ? strlen(salt) : 0;
    if (length < 2) return {crypt_route::AUTOMATIC, 0};
    if (length == 2) return {crypt_route::SYSTEM, 0};
    // Only "$" settings: a DES hash such as "a1..." must verify again.
    if (salt[0] == '$' && is_one_of(salt[1], "156")) return screen_md5_or_sha(salt, wizard);
    if (length >= 4 && is_bcrypt_prefix(salt, "abxy")) return screen_bcrypt(salt, wizard);
    // Every other scheme of the library ("$y$", "$7$", "_" and the rest) carries a cost of
    // its own choosing, which could hold the main thread for hours.
    if (!wizard && (salt[0] == '$' || salt[0] == '_')) return {crypt_route::TOO_STRONG, 0};
    return {crypt_route::SYSTEM, 0};
}

std::string automatic_crypt_salt(unsigned char first, unsigned char second) {
    return {AUTOMATIC_SALT_ALPHABET[first % 64], AUTOMATIC_SALT_ALPHABET[second % 64]};
}

// ---- salt()'s generators ----

namespace {

std::optional<salt_choice> md5_or_sha_generator(const char *prefix) {
    if (begins(prefix, "$1$")) return salt_choice{salt_generator::MD5, 0};
    if (!is_sha_prefix(prefix)) return std::nullopt;
    std::optional<long> rounds = sha_rounds(prefix);
    if (!rounds) return std::nullopt;
    return salt_choice{salt_generator::SHA2, *rounds};
}

std::optional<salt_choice> bcrypt_generator(const char *prefix) {
    std::optional<long> cost = bcrypt_cost(prefix);
    if (!cost) return std::nullopt;
    return salt_choice{salt_generator::BCRYPT, *cost};
}

bool in_crypt_alphabet(char c) {
    return is_one_of(c, CRYPT_ALPHABET);
}

unsigned byte_at(std::string_view bytes, size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

// Four characters from three bytes, least significant six bits first.
void add_group(std::string &out, std::string_view bytes, size_t from) {
    uint32_t v =
        byte_at(bytes, from) | byte_at(bytes, from + 1) << 8 | byte_at(bytes, from + 2) << 16;
    for (int k = 0; k < 4; k++, v >>= 6)
        out += CRYPT_ALPHABET[v & 63];
}

// The bytes as one big-endian bit string, six bits a character, the last one padded with
// zero bits.
std::string bcrypt_base64(std::string_view bytes) {
    std::string out;
    uint32_t pending = 0;
    int bits = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        pending = (pending << 8 | byte_at(bytes, i)) & 0xFFFF;
        for (bits += 8; bits >= 6; bits -= 6)
            out += BCRYPT_ALPHABET[(pending >> (bits - 6)) & 63];
    }
    if (bits > 0) out += BCRYPT_ALPHABET[(pending << (6 - bits)) & 63];
    return out;
}

std::optional<std::string> traditional_salt(const salt_choice &, const char *,
                                            std::string_view bytes) {
    return std::string{CRYPT_ALPHABET[byte_at(bytes, 0) % 64],
                       CRYPT_ALPHABET[byte_at(bytes, 1) % 64]};
}

std::optional<std::string> md5_salt(const salt_choice &, const char *, std::string_view bytes) {
    std::string out = "$1$";
    add_group(out, bytes, 0);
    if (bytes.size() >= 6) add_group(out, bytes, 3);
    return out;
}

std::optional<std::string> sha2_salt(const salt_choice &choice, const char *prefix,
                                     std::string_view bytes) {
    std::string out(prefix, 3);
    if (choice.strength != 0)
        out +=
            ROUNDS_TAG + std::to_string(std::clamp(choice.strength, MIN_ROUNDS, MAX_ROUNDS)) + "$";
    for (size_t from = 0; from + 3 <= std::min<size_t>(bytes.size(), 12); from += 3)
        add_group(out, bytes, from);
    return out;
}

constexpr size_t BCRYPT_SALT_BYTES = 16;

std::optional<std::string> bcrypt_salt(const salt_choice &choice, const char *prefix,
                                       std::string_view bytes) {
    if (!is_one_of(prefix[2], "aby")) return std::nullopt;
    long cost = choice.strength != 0 ? choice.strength : DEFAULT_COST;
    std::string cost_digits = std::to_string(cost);
    if (cost < 10) cost_digits.insert(0, 1, '0');
    std::string out = std::string("$2") + prefix[2] + "$" + cost_digits + "$";
    return out + bcrypt_base64(bytes.substr(0, BCRYPT_SALT_BYTES));
}

struct generator_entry {
    salt_generator generator;
    size_t bytes_needed;
    std::optional<std::string> (*make)(const salt_choice &, const char *, std::string_view);
};
constexpr generator_entry generators[] = {
    {salt_generator::TRADITIONAL, 2, traditional_salt},
    {salt_generator::MD5, 3, md5_salt},
    {salt_generator::SHA2, 3, sha2_salt},
    {salt_generator::BCRYPT, BCRYPT_SALT_BYTES, bcrypt_salt},
};

} // namespace

std::optional<salt_choice> choose_salt_generator(const char *prefix) {
    size_t length = strlen(prefix);
    if (length == 0) return salt_choice{salt_generator::TRADITIONAL, 0};
    if (length == 1) return std::nullopt;
    if (length >= 3 && is_one_of(prefix[1], "156")) return md5_or_sha_generator(prefix);
    if (length >= 4 && is_bcrypt_prefix(prefix, "axy")) return bcrypt_generator(prefix);
    if (in_crypt_alphabet(prefix[0]) && in_crypt_alphabet(prefix[1]))
        return salt_choice{salt_generator::TRADITIONAL, 0};
    return std::nullopt;
}

std::optional<std::string> generate_salt(const salt_choice &choice, const char *prefix,
                                         std::string_view bytes) {
    for (const generator_entry &g : generators)
        if (g.generator == choice.generator)
            return bytes.size() < g.bytes_needed ? std::nullopt : g.make(choice, prefix, bytes);
    return std::nullopt;
}
