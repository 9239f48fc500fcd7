// The statistics built-ins of the callable-verb cache: their shapes, their counts, the log
// lines and the wizard-only refusal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "runtime/builtin_calls.h"
#include "database/db_objects.h"
#include "database/db_verbs.h"
#include "database/stand_ins.h"
#include "runtime/log.h"
#include "support/log_capture.h"

namespace {

using builtin_calls::call;

constexpr Objid WIZARD = 2, MORTAL = 3;

// Each log line without its time stamp ("Mmm dd hh:mm:ss: ").
std::string unstamped(const std::string &log) {
    std::string lines;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        lines += log.substr(at + 17, end - at - 17) + "\n";
        at = end + 1;
    }
    return lines;
}

// The literal of a 17-element histogram: the given counts by chain length, 0 elsewhere.
std::string histogram(const std::map<int, long> &counts) {
    std::string text = "{";
    for (int depth = 0; depth < 17; depth++) {
        auto it = counts.find(depth);
        text += (depth ? ", " : "") + std::to_string(it == counts.end() ? 0 : it->second);
    }
    return text + "}";
}

// #2 is a wizard and #3 is not; #3 carries the verbs that the lookups find.
class CacheStats : public builtin_calls::Builtins {
  protected:
    void SetUp() override {
        Builtins::SetUp();
        set_wizard_stand_in(WIZARD, true);
        ASSERT_EQ(db_create_object(0), MORTAL);
    }
    void TearDown() override {
        db_destroy_object(MORTAL);
        set_wizard_stand_in(WIZARD, false);
        Builtins::TearDown();
    }
};

// Before the first lookup there is no table and every count is 0. (Each test runs in a
// process of its own under CTest, and this one comes first in the file.)
TEST_F(CacheStats, ShapesAndCounts) {
    EXPECT_EQ(call("verb_cache_stats()", WIZARD), "{0, 0, 0, 0, " + histogram({}) + "}");

    db_add_verb(obj_var(MORTAL), str_dup("look"), MORTAL, VERBFLAG_EXEC, ASPEC_NONE, PREPSPEC_NONE,
                ASPEC_NONE);
    EXPECT_NE(db_find_callable_verb(obj_var(MORTAL), "look"), nullptr);
    EXPECT_EQ(db_find_callable_verb(obj_var(MORTAL), "nope"), nullptr);
    EXPECT_NE(db_find_callable_verb(obj_var(MORTAL), "look"), nullptr);
    EXPECT_EQ(db_find_callable_verb(obj_var(MORTAL), "nope"), nullptr);
    std::string chains = call("verb_cache_stats()", WIZARD);
    // Two entries, in one chain or two.
    EXPECT_TRUE(chains == "{1, 1, 2, 0, " + histogram({{0, 7505}, {1, 2}}) + "}" ||
                chains == "{1, 1, 2, 0, " + histogram({{0, 7506}, {2, 1}}) + "}")
        << chains;

    db_add_verb(obj_var(MORTAL), str_dup("say"), MORTAL, VERBFLAG_EXEC, ASPEC_NONE, PREPSPEC_NONE,
                ASPEC_NONE);
    EXPECT_EQ(call("verb_cache_stats()", WIZARD), "{1, 1, 2, 1, " + histogram({{0, 7507}}) + "}");
}

// One entry, a negative one (the verb is not executable): one miss, then negative hits, which
// the summary leaves out.
TEST_F(CacheStats, LogLines) {
    db_add_verb(obj_var(MORTAL), str_dup("look"), MORTAL, VERBFLAG_READ, ASPEC_NONE, PREPSPEC_NONE,
                ASPEC_NONE);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(db_find_callable_verb(obj_var(MORTAL), "look"), nullptr);
    Var stats = db_verb_cache_stats();
    char summary[128];
    snprintf(summary, sizeof summary,
             "Verb cache stat summary: %lld hits, %lld misses, %lld generations\n",
             static_cast<long long>(stats.v.list[1].v.num),
             static_cast<long long>(stats.v.list[3].v.num),
             static_cast<long long>(stats.v.list[4].v.num));
    free_var(stats);
    FILE *file = tmpfile();
    set_log_file(file);
    std::string answer = call("log_cache_stats()", WIZARD);
    set_log_file(nullptr);
    std::string log = written_text(file);
    fclose(file);
    EXPECT_EQ(answer, "0");
    std::string expected = std::string(summary) + "Depth   Count\n";
    expected += "0       7506 \n1       1    \n";
    for (int depth = 2; depth <= 16; depth++) {
        char line[32];
        snprintf(line, sizeof line, "%-5d   %-5d\n", depth, 0);
        expected += line;
    }
    expected += "---\n";
    EXPECT_EQ(unstamped(log), expected);
}

TEST_F(CacheStats, OnlyWizards) {
    for (const char *c : {"verb_cache_stats()", "log_cache_stats()"}) {
        EXPECT_EQ(call(c, MORTAL), "raises E_PERM") << c;
        EXPECT_EQ(call(c, NOTHING), "raises E_PERM") << c;
    }
    EXPECT_EQ(call("verb_cache_stats(1)", WIZARD), "raises E_ARGS");
    EXPECT_EQ(call("log_cache_stats(1)", WIZARD), "raises E_ARGS");
}

} // namespace
