// The salt rules: crypt()'s screening and strength rule and salt()'s generators as call
// tables (data/crypt_calls.txt, data/salt_calls.txt), and every character of the three
// alphabets through the generators.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "extensions/call_file.h"
#include "extensions/crypt_gensalt.h"

namespace {

class SaltRules : public builtin_calls::Builtins {};

TEST_F(SaltRules, CryptCallTable) {
    call_file::run_file("crypt_calls.txt");
}

TEST_F(SaltRules, SaltCallTable) {
    call_file::run_file("salt_calls.txt");
}

// The alphabets as they are published, index 0 first.
const std::string CRYPT = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const std::string BCRYPT = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::string AUTOMATIC = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";

std::string generated(salt_generator g, const char *prefix, const std::string &bytes) {
    return generate_salt({g, 0}, prefix, bytes).value_or("(failed)");
}

// Three bytes whose four six-bit fields all hold v, for the MD5 and SHA-2 groups (least
// significant field first) and for bcrypt (most significant first): the same bytes.
std::string repeated_field(unsigned v) {
    uint32_t bits = v << 18 | v << 12 | v << 6 | v;
    return {static_cast<char>(bits & 0xFF), static_cast<char>(bits >> 8 & 0xFF),
            static_cast<char>(bits >> 16)};
}

std::string big_endian(const std::string &little) {
    return {little[2], little[1], little[0]};
}

TEST(SaltAlphabets, TraditionalTakesEachByteModulo64) {
    for (unsigned b = 0; b < 256; b++) {
        std::string bytes = {static_cast<char>(b), static_cast<char>(255 - b)};
        std::string expected = {CRYPT[b % 64], CRYPT[(255 - b) % 64]};
        EXPECT_EQ(generated(salt_generator::TRADITIONAL, "", bytes), expected) << b;
    }
}

TEST(SaltAlphabets, Md5AndSha2GroupsUseTheCryptAlphabet) {
    for (unsigned v = 0; v < 64; v++) {
        std::string group(4, CRYPT[v]);
        std::string bytes = repeated_field(v);
        EXPECT_EQ(generated(salt_generator::MD5, "$1$", bytes), "$1$" + group) << v;
        EXPECT_EQ(generated(salt_generator::SHA2, "$6$", bytes + bytes), "$6$" + group + group)
            << v;
    }
}

TEST(SaltAlphabets, BcryptUsesItsOwnAlphabetMostSignificantFirst) {
    for (unsigned v = 0; v < 64; v++) {
        std::string bytes;
        for (int k = 0; k < 5; k++)
            bytes += big_endian(repeated_field(v));
        bytes += static_cast<char>(v << 2);
        std::string expected = "$2b$05$" + std::string(21, BCRYPT[v]) + BCRYPT[0];
        EXPECT_EQ(generated(salt_generator::BCRYPT, "$2b$", bytes), expected) << v;
    }
}

TEST(SaltAlphabets, CryptsOwnSaltUsesItsOwnOrdering) {
    for (unsigned b = 0; b < 256; b++) {
        std::string expected = {AUTOMATIC[b % 64], AUTOMATIC[(b * 7 + 3) % 256 % 64]};
        EXPECT_EQ(automatic_crypt_salt(static_cast<unsigned char>(b),
                                       static_cast<unsigned char>((b * 7 + 3) % 256)),
                  expected)
            << b;
    }
}

} // namespace
