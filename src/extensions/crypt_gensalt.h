// The salt rules behind crypt() and salt(): how crypt() screens a salt and who may choose a
// strength, which generator a salt() prefix selects, and the generators that turn random
// bytes into salt text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The traditional, MD5 and SHA-2 salt alphabet (index 0 is '.'), the bcrypt one, and the
// ordering of crypt()'s own two-character salt.
inline constexpr char CRYPT_ALPHABET[] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr char BCRYPT_ALPHABET[] =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr char AUTOMATIC_SALT_ALPHABET[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";

// Where crypt() sends a key with a salt: its own two-character salt, the system's crypt,
// bcrypt, or a refusal.
enum class crypt_route { AUTOMATIC, SYSTEM, BCRYPT, INVALID_SALT, TOO_STRONG };
struct crypt_screening {
    crypt_route route;
    long strength; // the rounds or cost refused by TOO_STRONG; 0 when the salt names none
};
// The screening of crypt()'s salt (null when none was given) for a wizard or anyone else.
crypt_screening screen_crypt_salt(const char *salt, bool wizard);
// crypt()'s own salt from two random bytes.
std::string automatic_crypt_salt(unsigned char first, unsigned char second);

enum class salt_generator { TRADITIONAL, MD5, SHA2, BCRYPT };
struct salt_choice {
    salt_generator generator;
    long strength; // the SHA-2 rounds or the bcrypt cost; 0 for the default
};
// The generator a salt() prefix selects; empty when the prefix is unusable.
std::optional<salt_choice> choose_salt_generator(const char *prefix);
// The salt setting made from the random bytes; empty when they are too few or the prefix
// cannot be generated.
std::optional<std::string> generate_salt(const salt_choice &choice, const char *prefix,
                                         std::string_view bytes);
