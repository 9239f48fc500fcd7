// spellcheck(): words spelled right and wrong against the installed American English
// dictionary, the registration line, and a speller that cannot be made (no word lists), which
// is tried once per process and so is run in a child of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "runtime/builtin_calls.h"
#include "support/log_capture.h"

namespace {

using builtin_calls::call;

class Spellcheck : public builtin_calls::Builtins {};

TEST_F(Spellcheck, Answers) {
    builtin_calls::run_calls({
        {"right", "spellcheck(\"hello\")", "1"},
        {"capitalised", "spellcheck(\"Hello\")", "1"},
        {"apostrophe", "spellcheck(\"don't\")", "1"},
        {"nothing like a word", "spellcheck(\"" + std::string(1000, 'q') + "\")", "{}"},
        {"not a string", "spellcheck(1)", "raises E_TYPE"},
        {"no argument", "spellcheck()", "raises E_ARGS"},
        {"two arguments", "spellcheck(\"a\", \"b\")", "raises E_ARGS"},
    });
}

TEST_F(Spellcheck, MisspeltWordGetsSuggestionsInAspellsOrder) {
    std::string answer = call("spellcheck(\"helo\")");
    ASSERT_EQ(answer.rfind("{\"hello\", ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"help\""), std::string::npos) << answer;
}

TEST_F(Spellcheck, RegistrationLogsTheVersions) {
    std::string log = log_of([] {
        unregister_bi_functions();
        register_bi_functions();
    });
    EXPECT_NE(log.find("REGISTER_SPELLCHECK: v1.0 (Aspell Library v0."), std::string::npos) << log;
}

// In the child: Aspell finds no word lists, so each call logs the failure and raises E_INVARG,
// the first and the later ones alike. Exits 0 when all of that held.
[[noreturn]] void check_without_word_lists() {
    setenv("ASPELL_CONF", "data-dir /nonexistent;dict-dir /nonexistent", 1);
    const std::string line = "SPELLCHECK: Failed to initialize aspell: No word lists can be found";
    std::string first, second;
    std::string log = log_of([&] {
        first = call("spellcheck(\"hello\")");
        second = call("spellcheck(\"helo\")");
    });
    size_t at = log.find(line);
    bool logged_twice = at != std::string::npos && log.find(line, at + 1) != std::string::npos;
    // _exit: the child's leak check would only see the registry it inherited.
    _exit(first == "raises E_INVARG" && second == "raises E_INVARG" && logged_twice ? 0 : 1);
}

TEST_F(Spellcheck, NoWordListsRaisesOnEveryCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_without_word_lists(), ::testing::ExitedWithCode(0), "");
}

} // namespace
