// The digest, HMAC and crypt() built-ins: published digest and HMAC vectors, the call table
// of data/crypto_calls.txt, crypt() against the system's crypt(3) for every method, its own
// salt from the keystream, the size limit, and the log kept free of secrets.
#include <gtest/gtest.h>

#include <cctype>
#include <crypt.h>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "extensions/call_file.h"
#include "runtime/numbers.h"
#include "server/stand_ins.h"

namespace {

using call_file::in_quotes;
using call_file::PROGRAMMER;
using call_file::WIZARD;

// The inherited fixture makes WIZARD a wizard before each test and puts the server options back
// after it, so a test here can lower a limit without undoing it.
class Crypto : public call_file::Wizard_Builtins {};

// The vectors are listed in lower-case hex while the built-ins answer in upper case, so expected
// values pass through here. The cast to unsigned char matters because toupper() is undefined for
// negative char values.
std::string upper(std::string s) {
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// count bytes of one value as a binary string.
std::string bytes_of(int byte, int count) {
    // Room for a tilde, two hex digits and the terminating NUL. byte must lie in 0 to 255, since a
    // third digit would be cut off: bytes_of(0x0b, 2) gives ~0B~0B.
    char code[4];
    snprintf(code, sizeof code, "~%02X", byte);
    std::string s;
    for (int i = 0; i < count; i++)
        s += code;
    return s;
}

// Calls run as a non-wizard unless a test names WIZARD, so permission rules apply by default.
// Errors come back as text with their message and value.
std::string call(const std::string &text, Objid progr = PROGRAMMER) {
    return call_file::call(text, progr);
}

TEST_F(Crypto, CallTable) {
    // run_file() clears the wizard flag of WIZARD before it returns, so a wizard call added after
    // this line would run without the privilege.
    call_file::run_file("crypto_calls.txt");
}

// ---- published vectors ----

const std::string MILLION_A(1000000, 'a');
// 56 bytes, or 448 bits: the padding byte and 8-byte length no longer fit the same 64-byte block,
// so SHA-1, SHA-224 and SHA-256 must process a second one.
const std::string ABC_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, or 896 bits, do the same for the 128-byte blocks of SHA-384 and SHA-512: 112 + 1 + 16
// is 129, one byte too many for a single block.
const std::string ABC_896 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmn"
                            "hijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
const std::string ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::string DIGITS_80 = "1234567890123456789012345678901234567890"
                              "1234567890123456789012345678901234567890";

struct digest_vector {
    const char *algorithm;
    // A reference, so that the million-byte message is shared by the rows that use it instead of
    // being copied into each.
    const std::string &message;
    const char *digest;
};

const std::string EMPTY, A = "a", ABC = "abc", MESSAGE_DIGEST = "message digest",
                         LETTERS = "abcdefghijklmnopqrstuvwxyz";

// RFC 1321 (MD5), FIPS 180 examples (SHA-1, SHA-2) and the RIPEMD-160 authors' list.
const digest_vector digest_vectors[] = {
    {"md5", EMPTY, "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", A, "0cc175b9c0f1b6a831c399e269772661"},
    {"md5", ABC, "900150983cd24fb0d6963f7d28e17f72"},
    {"md5", MESSAGE_DIGEST, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"md5", LETTERS, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"md5", ALNUM, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"md5", DIGITS_80, "57edf4a22be3c955ac49da2e2107b67a"},
    {"md5", MILLION_A, "7707d6ae4e027c70eea2a935c2296f21"},
    {"sha1", EMPTY, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha1", ABC, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1", ABC_448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha1", MILLION_A, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"sha224", EMPTY, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {"sha224", ABC, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"sha224", ABC_448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {"sha224", MILLION_A, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
    {"sha256", EMPTY, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256", ABC, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", ABC_448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha256", MILLION_A, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"sha384", EMPTY,
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b"
     "95b"},
    {"sha384", ABC,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c82"
     "5a7"},
    {"sha384", ABC_896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746"
     "039"},
    {"sha384", MILLION_A,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8"
     "985"},
    {"sha512", EMPTY,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"sha512", ABC,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"sha512", ABC_896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {"sha512", MILLION_A,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    {"ripemd160", EMPTY, "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {"ripemd160", A, "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
    {"ripemd160", ABC, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {"ripemd160", MESSAGE_DIGEST, "5d0689ef49d2fae572b881b123a85ffa21595f36"},
    {"ripemd160", LETTERS, "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
    {"ripemd160", ABC_448, "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
    {"ripemd160", ALNUM, "b0e20b6e3116640286ed3a87a5713079b21f5189"},
    {"ripemd160", DIGITS_80, "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
    {"ripemd160", MILLION_A, "52783243c1697bdbe16d37f97f68f08325dc1528"},
};

TEST_F(Crypto, PublishedDigests) {
    for (const digest_vector &v : digest_vectors) {
        // The messages hold no quote, backslash or tilde, so wrapping them in quotes is enough to
        // make a literal of the same bytes.
        std::string args = in_quotes(v.message) + ", " + in_quotes(v.algorithm);
        // The failure text shows only the first 20 characters of the message, which keeps the
        // million-byte case from flooding the output.
        EXPECT_EQ(call("string_hash(" + args + ")"), in_quotes(upper(v.digest)))
            << v.algorithm << " of " << v.message.substr(0, 20);
    }
}

struct hmac_vector {
    const char *id;
    const char *algorithm;
    // Bytes that cannot be typed are written as ~XX, as bytes_of() makes them. Plain text such as
    // "Jefe" stands for itself.
    std::string key;  // a binary string
    std::string data; // a binary string
    const char *mac;  // a prefix of the result when the case truncates
};

// The 25-byte key 0x01, 0x02 and so on up to 0x19 that case 4 of both RFCs uses.
std::string counting_key() {
    std::string key;
    for (int b = 1; b <= 25; b++)
        key += bytes_of(b, 1);
    return key;
}

// RFC 2202 (HMAC-SHA-1) and RFC 4231 (HMAC-SHA-256), every case.
const hmac_vector hmac_vectors[] = {
    {"2202-1", "sha1", bytes_of(0x0b, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"2202-2", "sha1", "Jefe", "what do ya want for nothing?",
     "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"2202-3", "sha1", bytes_of(0xaa, 20), bytes_of(0xdd, 50),
     "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {"2202-4", "sha1", counting_key(), bytes_of(0xcd, 50),
     "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {"2202-5", "sha1", bytes_of(0x0c, 20), "Test With Truncation",
     "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {"2202-6", "sha1", bytes_of(0xaa, 80), "Test Using Larger Than Block-Size Key - Hash Key First",
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {"2202-7", "sha1", bytes_of(0xaa, 80),
     "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    {"4231-1", "sha256", bytes_of(0x0b, 20), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"4231-2", "sha256", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"4231-3", "sha256", bytes_of(0xaa, 20), bytes_of(0xdd, 50),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"4231-4", "sha256", counting_key(), bytes_of(0xcd, 50),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"4231-5", "sha256", bytes_of(0x0c, 20), "Test With Truncation",
     "a3b6167473100ee06e0c796c2955552b"},
    {"4231-6", "sha256", bytes_of(0xaa, 131),
     "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"4231-7", "sha256", bytes_of(0xaa, 131),
     "This is a test using a larger than block-size key and a larger than block-size data. The "
     "key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

TEST_F(Crypto, PublishedHmacs) {
    for (const hmac_vector &v : hmac_vectors) {
        // The built-in takes the data before the key, the reverse of the order in the table rows.
        std::string args =
            in_quotes(v.data) + ", " + in_quotes(v.key) + ", " + in_quotes(v.algorithm);
        std::string mac = call("binary_hmac(" + args + ")");
        // Compares the opening quote and as many digits as the vector lists. Case 4231-5 gives 32
        // digits, so 33 characters are compared and the rest of that SHA-256 result is ignored.
        EXPECT_EQ(mac.substr(0, strlen(v.mac) + 1), "\"" + upper(v.mac)) << v.id;
    }
}

// ---- crypt() ----

const char *const KEY = "Correct horse";

// The reference answer for a crypt() call. crypt_data is too large to put comfortably on the
// stack, and make_unique zeroes it, which crypt_r() needs before its first use. A null result
// becomes an empty string, so callers can compare without a null check.
std::string system_crypt(const char *key, const std::string &setting) {
    auto data = std::make_unique<crypt_data>();
    const char *hashed = crypt_r(key, setting.c_str(), data.get());
    return hashed ? hashed : "";
}

// Hashes the fixed KEY, so the result depends only on the salt and on who is calling.
std::string crypt_call(const std::string &salt, Objid progr) {
    return call("crypt(" + in_quotes(KEY) + ", " + in_quotes(salt) + ")", progr);
}

struct method_case {
    const char *method;
    std::string salt;
    bool wizard_only; // names a strength
};

// A count of 0 asks the library for its default cost, and null random bytes make it draw its own.
// The setting therefore differs from run to run, so the expected hash has to be computed from it
// and cannot be written down as a constant. The result is empty if the library cannot make one.
std::string yescrypt_setting() {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    return crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) ? setting : "";
}

// One setting a method; a complete hash made by crypt() itself must serve as its own salt.
TEST_F(Crypto, CryptMatchesTheSystemCryptForEveryMethod) {
    // The last field follows the strength rule: bcrypt at cost 5 is open to programmers while cost
    // 4 is not, and an explicit rounds= needs a wizard even though plain $5$ and $6$ settings do
    // not.
    const std::vector<method_case> methods = {
        {"DES", "ab", false},
        {"DES with a digit second", "a1", false},
        {"DES from a longer setting", "x5yz", false},
        {"MD5", "$1$saltsalt", false},
        {"SHA-256", "$5$saltstring", false},
        {"SHA-512", "$6$saltstring", false},
        {"SHA-256 with rounds", "$5$rounds=1000$saltstring", true},
        {"SHA-512 with rounds", "$6$rounds=1000$saltstring", true},
        {"bcrypt 2a", "$2a$05$abcdefghijklmnopqrstuu", false},
        {"bcrypt 2b", "$2b$05$abcdefghijklmnopqrstuu", false},
        {"bcrypt 2x", "$2x$05$abcdefghijklmnopqrstuu", false},
        {"bcrypt 2y", "$2y$05$abcdefghijklmnopqrstuu", false},
        {"bcrypt cost 4", "$2y$04$abcdefghijklmnopqrstuu", true},
        {"extended DES", "_J9..abcd", true},
        {"yescrypt", yescrypt_setting(), true},
    };
    for (const method_case &m : methods) {
        std::string expected = system_crypt(KEY, m.salt);
        // libxcrypt reports a setting it cannot use with a string that begins with an asterisk.
        // The assertion stops the whole test there, so that a method the system lacks is reported
        // as such and not as a mismatch in the built-in.
        ASSERT_NE(expected.substr(0, 1), "*") << m.method << " is not available";
        EXPECT_EQ(crypt_call(m.salt, WIZARD), in_quotes(expected)) << m.method;
        // Feeds the finished hash back as the salt, which is how a stored password is checked: the
        // setting at its front must be picked out and the same hash come back.
        EXPECT_EQ(crypt_call(expected, WIZARD), in_quotes(expected)) << m.method << " again";
        // 14 characters cover "raises E_PERM " with its trailing space, so the error code is
        // checked but not the wording of the message. For the open methods a programmer must also
        // be able to verify against a complete hash.
        if (m.wizard_only)
            EXPECT_EQ(crypt_call(m.salt, PROGRAMMER).substr(0, 14), "raises E_PERM ") << m.method;
        else
            EXPECT_EQ(crypt_call(expected, PROGRAMMER), in_quotes(expected)) << m.method;
    }
}

// The automatic salt is two draws from the keystream that random_bytes() continues.
TEST_F(Crypto, AutomaticSaltComesFromTheKeystream) {
    // A fixed seed makes the keystream repeatable. sizeof counts the terminating NUL as part of
    // the seed.
    const unsigned char seed[] = "a fixed seed for the test";
    key_random_keystream(seed, sizeof seed);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";
    // No salt, a one-character salt and an empty one: each is too short for the two characters DES
    // needs, and each must lead to an automatic salt.
    for (const char *form : {"crypt(\"Correct horse\")", "crypt(\"Correct horse\", \"x\")",
                             "crypt(\"Correct horse\", \"\")"}) {
        // Draws from a copy of the generator state, so the live stream stays where it was and
        // crypt() then draws the same two bytes. The copy has to be taken afresh in each round,
        // because the call at the end of the previous round moved the live stream on.
        sosemanuk_run_context ahead = run_context;
        unsigned char pick[2];
        sosemanuk_prng(&ahead, pick, sizeof pick);
        // The letters come first in this alphabet, unlike the usual crypt ordering. A byte of 200
        // gives 200 % 64 = 8, the letter i. As 256 is a multiple of 64, each character is equally
        // likely.
        std::string salt = {alphabet[pick[0] % 64], alphabet[pick[1] % 64]};
        std::string hashed = system_crypt(KEY, salt);
        // A traditional DES hash is 2 salt characters and 11 of hash, so another length means the
        // salt selected a different method.
        EXPECT_EQ(hashed.size(), 13u);
        EXPECT_EQ(call(form), in_quotes(hashed)) << form;
    }
}

// ---- limits and the log ----

TEST_F(Crypto, LiteralPassingTheLimitAnswersTheSpacePackageBeforeTheName) {
    set_option("max_string_concat", int_var(1021));
    set_option("max_concat_catchable", int_var(1));
    // The string alone is longer than the limit of 1021, so the literal form of the list, which is
    // what value_hash() and value_hmac() work on, cannot fit.
    std::string long_list = "{" + in_quotes(std::string(1100, 'x')) + ", 12345}";
    const std::string quota = "raises E_QUOTA \"Resource limit exceeded\" 0";
    EXPECT_EQ(call("value_hash(" + long_list + ")"), quota);
    // Neither the unknown algorithm here nor the malformed binary key in the next call may be
    // reported first: the size error takes precedence over both.
    EXPECT_EQ(call("value_hash(" + long_list + ", \"sha3\")"), quota);
    EXPECT_EQ(call("value_hmac(" + long_list + ", \"~ZZ\", \"md5\")"), quota);
    // string_hash() works on the string itself and builds no literal, so the same 1100 characters
    // pass. 34 is the 32 hex digits of MD5 and two quotes.
    EXPECT_EQ(call("string_hash(" + in_quotes(std::string(1100, 'x')) + ", \"md5\")").size(), 34u);
    // With the catchable option off, the same overflow ends the task instead of raising an error
    // that code could handle.
    set_option("max_concat_catchable", int_var(0));
    EXPECT_EQ(call("value_hash(" + long_list + ")"), "aborts");
}

TEST_F(Crypto, NoSecretReachesTheLog) {
    // Each call is meant to fail, and each carries the marker SECRET in a password, salt, key or
    // text. A new case needs the marker in whatever argument must stay out of the log.
    const std::vector<std::string> failing = {
        "crypt(\"pw-SECRET\", \"$5$rounds=999$salt-SECRET\")",
        "crypt(\"pw-SECRET\", \"$2y$10$salt-SECRET\")",
        "crypt(\"pw-SECRET\", \"$y$salt-SECRET\")",
        "crypt(\"pw-SECRET\", \"$5xsalt-SECRET\")",
        "salt(\"$2b$salt-SECRET\", \"~00\")",
        "salt(\"$1$\", \"~ZZsalt-SECRET\")",
        "string_hmac(\"text-SECRET\", \"~ZZkey-SECRET\")",
        "binary_hmac(\"~ZZtext-SECRET\", \"key-SECRET\", \"md5\")",
    };
    // The calls run once as a programmer and once as a wizard, since a permission error can end
    // the first before later checks are reached.
    std::string log = log_of([&] {
        for (const std::string &c : failing)
            call(c);
        for (const std::string &c : failing)
            call(c, WIZARD);
        // An invalid function number is known to write a log line. Without that line, a capture
        // that recorded nothing would satisfy the search for SECRET below.
        call_bi_func(MAX_BI_FUNCTIONS, new_list(0), 1, PROGRAMMER, nullptr);
    });
    EXPECT_NE(log.find("Unknown function number"), std::string::npos) << "the log was not captured";
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

} // namespace
