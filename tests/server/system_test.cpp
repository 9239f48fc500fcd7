// getenv(): the environment as binary strings, for wizards only.
#include <gtest/gtest.h>

#include <cstdlib>

#include "database/stand_ins.h"
#include "runtime/builtin_calls.h"

namespace {

constexpr Objid WIZARD = 1;

class Getenv : public builtin_calls::Builtins {
  protected:
    void SetUp() override {
        builtin_calls::Builtins::SetUp();
        set_wizard_stand_in(WIZARD, true);
        // The last argument 1 overwrites a value inherited from the surrounding environment, so
        // the expected strings hold whatever was set before the test.
        setenv("VANTOREL_TEST_PLAIN", "plain text", 1);
        setenv("VANTOREL_TEST_BYTES", "a\tb~c", 1);
        setenv("VANTOREL_TEST_EMPTY", "", 1);
        unsetenv("VANTOREL_TEST_UNSET");
    }
    void TearDown() override {
        set_wizard_stand_in(WIZARD, false);
        builtin_calls::Builtins::TearDown();
    }
};

TEST_F(Getenv, ValuesAreBinaryStrings) {
    // In a binary string the tab, byte 9, comes back as ~09 and the tilde itself as ~7E. A
    // variable set to nothing gives an empty string, an unset one the number 0.
    struct { const char *call; const char *expected; } cases[] = {
        {"getenv(\"VANTOREL_TEST_PLAIN\")", "\"plain text\""},
        {"getenv(\"VANTOREL_TEST_BYTES\")", "\"a~09b~7Ec\""},
        {"getenv(\"VANTOREL_TEST_EMPTY\")", "\"\""},
        {"getenv(\"VANTOREL_TEST_UNSET\")", "0"},
        {"getenv(1)", "raises E_TYPE"},
    };
    for (auto &c : cases) EXPECT_EQ(builtin_calls::call(c.call, WIZARD), c.expected) << c.call;
}

TEST_F(Getenv, OnlyForWizards) {
    // SetUp() marks object 1 as a wizard and not object 2, so this caller is refused.
    EXPECT_EQ(builtin_calls::call("getenv(\"VANTOREL_TEST_PLAIN\")", 2), "raises E_PERM");
}

} // namespace
