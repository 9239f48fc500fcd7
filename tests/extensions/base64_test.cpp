// The base64 built-ins: the call table of data/base64_calls.txt, and results measured
// against the string limit by their real size.
#include <gtest/gtest.h>

#include <string>

#include "extensions/call_file.h"
#include "server/stand_ins.h"

namespace {

using call_file::in_quotes;
using call_file::repeat;

class Base64 : public call_file::Builtins_With_Options {
  protected:
    // The smallest string limit there is: 1021 characters.
    static void smallest_string_limit(bool catchable) {
        set_option("max_string_concat", int_var(1021));
        set_option("max_concat_catchable", int_var(catchable));
    }
};

TEST_F(Base64, CallTable) {
    call_file::run_file("base64_calls.txt");
}

// 765 bytes encode to 1020 characters, 767 to 1024: a count of whole groups alone would
// let the second pass.
TEST_F(Base64, EncodingPassingTheLimitAnswersTheSpacePackage) {
    smallest_string_limit(true);
    std::string fits = call_file::call("encode_base64(" + in_quotes(std::string(765, 'a')) + ")",
                                       call_file::PROGRAMMER);
    EXPECT_EQ(fits, in_quotes(repeat("YWFh", 255)));
    EXPECT_EQ(call_file::call("encode_base64(" + in_quotes(std::string(767, 'a')) + ")",
                              call_file::PROGRAMMER),
              "raises E_QUOTA \"Resource limit exceeded\" 0");
    smallest_string_limit(false);
    EXPECT_EQ(call_file::call("encode_base64(" + in_quotes(std::string(767, 'a')) + ")",
                              call_file::PROGRAMMER),
              "aborts");
}

// 1000 characters decode to 750 bytes: within the limit as a count, but every byte of 0xFF
// takes three characters of the binary string.
TEST_F(Base64, DecodingMeasuresTheBinaryString) {
    smallest_string_limit(true);
    std::string printable = repeat("YWFh", 250), unprintable = repeat("////", 250);
    EXPECT_EQ(call_file::call("decode_base64(" + in_quotes(printable) + ")", call_file::PROGRAMMER),
              in_quotes(std::string(750, 'a')));
    EXPECT_EQ(
        call_file::call("decode_base64(" + in_quotes(unprintable) + ")", call_file::PROGRAMMER),
        "raises E_QUOTA \"Resource limit exceeded\" 0");
    smallest_string_limit(false);
    EXPECT_EQ(
        call_file::call("decode_base64(" + in_quotes(unprintable) + ")", call_file::PROGRAMMER),
        "aborts");
}

// Every byte value survives a round trip in both forms.
TEST_F(Base64, EveryByteRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; b++) {
        char code[4];
        snprintf(code, sizeof code, "~%02X", b);
        all += code;
    }
    for (const char *url_safe : {"0", "1"}) {
        std::string encoded =
            call_file::call("encode_base64(" + in_quotes(all) + ", " + url_safe + ")", 2);
        std::string decoded =
            call_file::call("decode_base64(" + encoded + ", " + url_safe + ")", 2);
        EXPECT_EQ(call_file::call("decode_binary(" + decoded + ", 1)", 2),
                  call_file::call("decode_binary(" + in_quotes(all) + ", 1)", 2))
            << "url_safe " << url_safe;
    }
}

} // namespace
