// The Argon2id built-ins: the call table of data/argon2_calls.txt, RFC 9106's test
// vector through libargon2 and a reference vector through argon2(), the size limit, the
// registration line and the log kept free of secrets.
#include <gtest/gtest.h>

#include <argon2.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "extensions/call_file.h"
#include "server/stand_ins.h"

namespace {

using call_file::WIZARD;

class Argon2 : public call_file::Wizard_Builtins {};

std::string hex_of(const unsigned char *bytes, size_t n) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

std::string binary_of_hex(const std::string &hex) {
    std::string text;
    for (size_t i = 0; i < hex.size(); i += 2) {
        text += '~';
        for (char c : hex.substr(i, 2))
            text += static_cast<char>(toupper(c));
    }
    return text;
}

TEST_F(Argon2, CallTable) {
    call_file::run_file("argon2_calls.txt");
}

// RFC 9106, section 5.3: the library linked is Argon2id as the RFC defines it (the built-ins
// have no secret or associated data to pass, so this vector is checked through the library).
TEST_F(Argon2, RfcVectorThroughTheLibrary) {
    unsigned char password[32], salt[16], secret[8], ad[12], tag[32];
    memset(password, 0x01, sizeof password);
    memset(salt, 0x02, sizeof salt);
    memset(secret, 0x03, sizeof secret);
    memset(ad, 0x04, sizeof ad);
    argon2_context ctx{};
    ctx.out = tag;
    ctx.outlen = sizeof tag;
    ctx.pwd = password;
    ctx.pwdlen = sizeof password;
    ctx.salt = salt;
    ctx.saltlen = sizeof salt;
    ctx.secret = secret;
    ctx.secretlen = sizeof secret;
    ctx.ad = ad;
    ctx.adlen = sizeof ad;
    ctx.t_cost = 3;
    ctx.m_cost = 32;
    ctx.lanes = 4;
    ctx.threads = 4;
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    EXPECT_EQ(hex_of(tag, sizeof tag),
              "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// The reference implementation's Argon2id vector: "password", "somesalt", 2 passes over
// 64 MiB, one lane. Its tag, in the encoded form's unpadded base64, is the published one.
TEST_F(Argon2, ReferenceVectorThroughTheBuiltIn) {
    const std::string encoded = "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$"
                                "CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";
    EXPECT_EQ(call_file::call("argon2(\"password\", \"somesalt\", 2, 65536, 1)", WIZARD),
              "\"" + encoded + "\"");
    std::string tag = call_file::call(
        "decode_base64(\"" + encoded.substr(encoded.rfind('$') + 1) + "=\")", WIZARD);
    std::string published = "\"" +
                            binary_of_hex("09316115d5cf24ed5a15a31a3ba326e5"
                                          "cf32edc24702987c02b6566f61913cf7") +
                            "\"";
    EXPECT_EQ(call_file::call("decode_binary(" + tag + ", 1)", WIZARD),
              call_file::call("decode_binary(" + published + ", 1)", WIZARD));
}

TEST_F(Argon2, DefaultsRoundTripThroughVerify) {
    std::string encoded = call_file::call("argon2(\"hunter2\", \"0123456789abcdef\")", WIZARD);
    ASSERT_EQ(encoded.rfind("\"$argon2id$v=19$m=4096,t=3,p=1$MDEyMzQ1Njc4OWFiY2RlZg$", 0), 0u)
        << encoded;
    EXPECT_EQ(call_file::call("argon2_verify(" + encoded + ", \"hunter2\")", WIZARD), "1");
    EXPECT_EQ(call_file::call("argon2_verify(" + encoded + ", \"hunter3\")", WIZARD), "0");
    EXPECT_EQ(call_file::call("argon2_verify(" + encoded + ", \"hunter2\")", 2),
              "raises E_PERM \"Permission denied\" 0");
}

// A salt as long as the limit allows comes back a third longer.
TEST_F(Argon2, EncodedTextPassingTheLimitAnswersTheSpacePackage) {
    set_option("max_string_concat", int_var(1021));
    set_option("max_concat_catchable", int_var(1));
    std::string salt(900, 's');
    EXPECT_EQ(call_file::call("argon2(\"pw\", \"" + salt + "\", 1, 64)", WIZARD),
              "raises E_QUOTA \"Resource limit exceeded\" 0");
    EXPECT_EQ(
        call_file::call("argon2(\"pw\", \"" + salt.substr(0, 600) + "\", 1, 64)", WIZARD).size(),
        2 + strlen("$argon2id$v=19$m=64,t=1,p=1$") + 800 + 1 + 43);
}

TEST_F(Argon2, RegistrationLogsTheVersion) {
    std::string log = log_of([] {
        unregister_bi_functions();
        register_bi_functions();
    });
    EXPECT_NE(log.find("REGISTER_ARGON2: Using Argon2 version 19\n"), std::string::npos) << log;
}

TEST_F(Argon2, NoSecretReachesTheLog) {
    std::string log = log_of([] {
        for (Objid progr : {Objid{2}, WIZARD}) {
            call_file::call("argon2(\"pw-SECRET\", \"salt-SECRET\", 0)", progr);
            call_file::call("argon2(\"pw-SECRET\", \"SECRET\")", progr);
            call_file::call("argon2(\"pw-SECRET\", \"salt-SECRET\", 1, 99999999)", progr);
            call_file::call("argon2_verify(\"$argon2id$SECRET\", \"pw-SECRET\")", progr);
        }
    });
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

} // namespace
