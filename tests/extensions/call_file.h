// Tables of built-in calls kept as data files under tests/extensions/data/. Each line is
// "call => expected", where expected is a literal value, "raises E_X "message" value" or
// "aborts"; a line that begins "wizard: " makes the call as a wizard. Blank lines and lines
// that begin "#" are skipped.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "database/stand_ins.h"
#include "runtime/builtin_calls.h"
#include "server/stand_ins.h"
#include "support/log_capture.h"

namespace call_file {

constexpr Objid PROGRAMMER = 2;
constexpr Objid WIZARD = 3;

// Runs a call written as text through the registry; a raised error shows its message and value.
inline std::string call(const std::string &text, Objid progr) {
    return builtin_calls::call(text, progr, true);
}

// A registered table whose server options are back at their defaults after each test.
class Builtins_With_Options : public builtin_calls::Builtins {
  protected:
    void TearDown() override {
        clear_server_options_stand_in();
        load_server_options();
        Builtins::TearDown();
    }

    // Sets an option of the stand-in and reloads the cache of size limits.
    static void set_option(const char *name, Var value) {
        set_server_option_stand_in(name, value);
        load_server_options();
    }
};

// The same, with WIZARD a wizard while the test runs.
class Wizard_Builtins : public Builtins_With_Options {
  protected:
    void SetUp() override {
        Builtins_With_Options::SetUp();
        set_wizard_stand_in(WIZARD, true);
    }
    void TearDown() override {
        set_wizard_stand_in(WIZARD, false);
        Builtins_With_Options::TearDown();
    }
};

// text between double quotes, as a string literal of text without quotes or backslashes.
inline std::string in_quotes(const std::string &text) {
    return "\"" + text + "\"";
}

// unit written `times` times over.
inline std::string repeat(const std::string &unit, int times) {
    std::string s;
    for (int i = 0; i < times; i++)
        s += unit;
    return s;
}

inline std::string data_path(const std::string &name) {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/data/" + name;
}

struct line_case {
    int line;
    bool wizard;
    std::string call;
    std::string expected;
};

inline std::vector<line_case> read_cases(const std::string &name) {
    std::ifstream in(data_path(name));
    EXPECT_TRUE(in.good()) << "cannot read " << data_path(name);
    std::vector<line_case> cases;
    const std::string arrow = " => ", wizard = "wizard: ";
    std::string text;
    for (int line = 1; std::getline(in, text); line++) {
        if (text.empty() || text[0] == '#') continue;
        bool as_wizard = text.compare(0, wizard.size(), wizard) == 0;
        if (as_wizard) text.erase(0, wizard.size());
        size_t at = text.find(arrow);
        if (at == std::string::npos) {
            ADD_FAILURE() << name << ":" << line << ": no \" => \"";
            continue;
        }
        cases.push_back({line, as_wizard, text.substr(0, at), text.substr(at + arrow.size())});
    }
    EXPECT_FALSE(cases.empty()) << name;
    return cases;
}

// Runs every case of the file, naming the line of each that fails.
inline void run_file(const std::string &name) {
    set_wizard_stand_in(WIZARD, true);
    for (const line_case &c : read_cases(name))
        EXPECT_EQ(call(c.call, c.wizard ? WIZARD : PROGRAMMER), c.expected)
            << name << ":" << c.line << ": " << c.call;
    set_wizard_stand_in(WIZARD, false);
}

} // namespace call_file
