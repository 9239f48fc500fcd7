// The version report: the version text and the lookups of server_version() in the tree of
// build settings.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <string>

#include "runtime/builtin_calls.h"
#include "server/version.h"

namespace {

using builtin_calls::call;

// Runs server_version() expressions through the builtin-call helpers and compares the printed
// result, or the name of the error raised, with the expected text. The fixture adds nothing to its
// base, so the TEST_F cases differ only in the expressions they evaluate. The last test calls
// check_db_version() directly and needs no fixture.
class Version : public builtin_calls::Builtins {};

TEST_F(Version, PathsSelectValuesOfTheTree) {
    // The expected texts keep three kinds of setting apart: one that is on prints as {0}, one that
    // is off as #-1, and a plain number as itself, so an INT zero reads 0.
    builtin_calls::run_calls({
        {"an option's number", "server_version(\"options/MAX_LINE_BYTES\")", "5242880"},
        {"a setting that is on", "server_version(\"options/PLAYER_HUH\")", "{0}"},
        {"a setting that is off", "server_version(\"options/OWNERSHIP_QUOTA\")", "#-1"},
        {"an INT zero, not on", "server_version(\"options/NO_NAME_LOOKUP\")", "0"},
        {"a FLOAT", "server_version(\"options/DEFAULT_LAG_THRESHOLD\")", "5.0"},
        {"a text", "server_version(\"options/OUT_OF_BAND_QUOTE_PREFIX\")", "\"#$\\\"\""},
        {"the last option", "server_version(\"options/DEFAULT_THREAD_MODE\")", "1"},
        {"major", "server_version(\"major\")", "2"},
        {"the suffix", "server_version(\"ext\")", "\"_dev\""},
        {"features are empty", "server_version(\"features\")", "{}"},
        {"source", "server_version(\"source/commit\")", "\"N/A\""},
        {"a trailing slash stops before it", "server_version(\"major/\")", "2"},
        {"case counts", "server_version(\"Major\")", "raises E_INVARG"},
        {"a prefix is no match", "server_version(\"maj\")", "raises E_INVARG"},
        {"no descent into an INT", "server_version(\"major/x\")", "raises E_INVARG"},
        {"no descent into an empty list", "server_version(\"features/x\")", "raises E_INVARG"},
        {"an empty segment", "server_version(\"options//MAX_LINE_BYTES\")", "raises E_INVARG"},
        {"a missing option", "server_version(\"options/NOPE\")", "raises E_INVARG"},
        {"too many arguments", "server_version(\"major\", 1)", "raises E_ARGS"},
    });
}

TEST_F(Version, TheWholeTreeForAnEmptyPathOrANonString) {
    std::string whole = call("server_version(\"\")");
    EXPECT_EQ(call("server_version(1)"), whole);
    EXPECT_EQ(call("server_version({\"major\"})"), whole);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(whole.rfind("{{\"major\", 2}, {\"minor\", ", 0), 0u) << whole;
    for (const char *key : {"\"release\"", "\"ext\"", "\"string\"", "\"os\"", "\"features\", {}",
                            "\"options\", {{\"NETWORK_PROTOCOL\", \"NP_TCP\"}, {\"DEFAULT_PORT\", 7777}",
                            "\"source\", {{\"vcs\", \"git\"}, {\"vcs_version\", \"\"}, {\"commit\", "
                            "\"N/A\"}, {\"branch\", \"N/A\"}, {\"url\", \""})
        EXPECT_NE(whole.find(key), std::string::npos) << key;
    // Keys come in the tree's order.
    EXPECT_LT(whole.find("\"string\""), whole.find("\"os\""));
    // A missing key would give npos, the largest offset, and pass on the right-hand side; the loop
    // above checks that both are present.
    EXPECT_LT(whole.find("\"options\""), whole.find("\"source\""));
}

TEST_F(Version, TheTextIsTheNumbersAndTheSuffix) {
    std::string text = call("server_version()");
    EXPECT_EQ(text, call("server_version(\"string\")"));
    std::string parts = call("server_version(\"major\")") + "." + call("server_version(\"minor\")") +
                        "." + call("server_version(\"release\")");
    // Results come back as printed literals, so a string carries its own quotes and they are added
    // here around the joined numbers.
    EXPECT_EQ(text, "\"" + parts + "_dev\"");
    EXPECT_EQ(text, "\"" + std::string(server_version_string()) + "\"");
}

TEST_F(Version, TheSystemsName) {
    utsname names;
    // The name is meaningful only if uname() succeeded, so a failure ends the test here.
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(call("server_version(\"os\")"), "\"" + std::string(names.sysname) + "\"");
}

TEST(CheckDbVersion, VersionsUpTo17AreRead) {
    EXPECT_TRUE(check_db_version(0));
    EXPECT_TRUE(check_db_version(17));
    EXPECT_FALSE(check_db_version(18));
    // As a signed 32-bit number this would be -294967296, which is below 17, so a signed
    // comparison would wrongly accept it.
    EXPECT_FALSE(check_db_version(4000000000u));
}

} // namespace
