// The starter world (db/starter.db): it loads with every verb compiled cleanly, its start-up
// script stores a password only as a hash, its login verb lets the wizard in with that
// password alone, and its command hook gives wizards, and only them, a line of Vesk.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/db_file.h"
#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "database/garbage.h"
#include "language/parser.h"
#include "language/source_text.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "server/server.h"
#include "server/tasks.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/values.h"

namespace {

const auto *registry = ::testing::AddGlobalTestEnvironment(new builtin_registry);

constexpr Objid SYSTEM = 0, WIZARD = 1, ROOM = 2;

std::string starter_path() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../../db/starter.db";
}

Var strings(const std::vector<std::string> &items) {
    Var list = new_list(0);
    for (const std::string &s : items) list = listappend(list, str_dup_var(s.c_str()));
    return list;
}

std::string joined(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &w : words) line += (line.empty() ? "" : " ") + w;
    return line;
}

// The effective value of a property as its literal, or "none".
std::string prop(Objid oid, const char *name) {
    Var v;
    db_prop_handle h = db_find_property(obj_var(oid), name, &v);
    if (!h.ptr) return "none";
    std::string s = literal(v);
    if (h.built_in) free_var(v);
    return s;
}

// Each test loads the starter database afresh; the store is emptied again afterwards.
class Starter : public ::testing::Test {
  protected:
    std::string dir, load_log;

    void SetUp() override {
        char pattern[] = "/tmp/vantorel-starter-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::string in = starter_path(), out = dir + "/out.db";
        std::vector<char *> args = {in.data(), out.data()};
        int argc = 2;
        char **argv = args.data();
        ASSERT_EQ(db_initialize(&argc, &argv), 1);
        Log_To_File capture;
        ASSERT_EQ(db_load(), 1);
        load_log = capture.text();
        free_var(take_pending_list());
        free_var(take_checkpointed_connections());
    }

    void TearDown() override {
        dbpriv_clear_store();
        Log_To_File quiet;
        gc_collect();
        rmdir(dir.c_str());
    }

    // Runs #0:verb as the server would, with player; *result gets its value's literal.
    outcome run(const char *verb, Objid player, Var args, const std::string &argstr, std::string *result) {
        Var value = none;
        Log_To_File quiet;
        outcome o = run_server_task(player, obj_var(SYSTEM), verb, args, argstr.c_str(), &value);
        *result = literal(value);
        free_var(value);
        return o;
    }

    // The value of #0:do_login_command for a line of words from an unlogged connection.
    std::string login(const std::vector<std::string> &words) {
        std::string result;
        EXPECT_EQ(run("do_login_command", -2, strings(words), joined(words), &result), OUTCOME_FINISHED)
            << joined(words);
        return result;
    }

    std::string start_script(const std::vector<std::string> &lines) {
        std::string result;
        EXPECT_EQ(run("do_start_script", NOTHING, strings(lines), "", &result), OUTCOME_FINISHED);
        return result;
    }
};

// A verb without a program would do nothing when its hook runs, and a warning (an unknown
// built-in, say) would turn a call into a failure at run time.
TEST_F(Starter, EveryVerbHasAProgramThatCompiledCleanly) {
    EXPECT_EQ(load_log.find("PARSER:"), std::string::npos) << load_log;
    for (Objid oid = 0; oid <= db_last_used_objid(); oid++) {
        int count = db_count_verbs(obj_var(oid));
        for (int i = 1; i <= count; i++) {
            db_verb_handle h = db_find_indexed_verb(obj_var(oid), i);
            EXPECT_NE(db_verb_program(h), null_program()) << "#" << oid << ":" << db_verb_names(h);
        }
    }
    EXPECT_GT(db_count_verbs(obj_var(SYSTEM)), 0);
}

TEST_F(Starter, TheStartScriptStoresOnlyAHash) {
    EXPECT_EQ(prop(WIZARD, "password"), "\"\"") << "no password before the first start";
    EXPECT_EQ(login({"connect", "Wizard", ""}), "0") << "an empty stored password lets no one in";
    EXPECT_EQ(start_script({"password Wizard correct horse"}), "{1}");
    std::string stored = prop(WIZARD, "password");
    EXPECT_EQ(stored.rfind("\"$argon2id$", 0), 0u) << stored;
    EXPECT_EQ(stored.find("correct"), std::string::npos) << stored;
    std::string first = stored;
    start_script({"password Wizard correct horse"});
    EXPECT_NE(prop(WIZARD, "password"), first) << "each hash has its own salt";
}

TEST_F(Starter, LoggingIn) {
    start_script({"password Wizard correct horse"});
    struct Case {
        std::vector<std::string> words;
        const char *result;
    } cases[] = {
        {{"connect", "Wizard", "correct horse"}, "#1"},
        {{"CONNECT", "wizard", "correct horse"}, "#1"},
        {{"connect", "Wizard", "correct"}, "0"},
        {{"connect", "Wizard", "Correct horse"}, "0"},
        {{"connect", "Nobody", "correct horse"}, "0"},
        {{"connect", "The First Room", "correct horse"}, "0"},
        {{"connect", "Wizard"}, "0"},
        {{"connect", "Wizard", "correct horse", "extra"}, "0"},
        {{}, "0"},
        {{"look"}, "0"},
    };
    for (const Case &c : cases) EXPECT_EQ(login(c.words), c.result) << joined(c.words);
}

// Each line's outcome, in order: a password for no player, or with no password after the
// name, is refused; other lines run as Vesk.
TEST_F(Starter, StartScriptLines) {
    EXPECT_EQ(start_script({"password Nobody x", "password Wizard", "return 6 * 7;", "return (;"}),
              "{E_INVARG, E_INVARG, {1, 42}, {0, {\"Line 1:  syntax error\"}}}");
    EXPECT_EQ(prop(WIZARD, "password"), "\"\"");
    EXPECT_EQ(start_script({}), "{}");
}

// Only a verb running with a wizard's permissions may set a password.
TEST_F(Starter, SettingAPasswordNeedsAWizardCaller) {
    std::string result;
    EXPECT_EQ(run("set_password", NOTHING, list_of({obj_var(WIZARD), str_dup_var("x")}), "", &result),
              OUTCOME_ABORTED);
    EXPECT_EQ(prop(WIZARD, "password"), "\"\"");
}

// A wizard's ";" line runs as an expression or as statements; everyone else's lines, and
// every other line, go on to the parser.
TEST_F(Starter, WizardsEvaluateVesk) {
    struct Case {
        bool wizard;
        const char *line;
        const char *handled;
        const char *room_name;
    } cases[] = {
        {true, ";#2.name = \"Hall\"", "1", "\"Hall\""},
        {true, "; x = 3; #2.name = tostr(x * 2); return x;", "1", "\"6\""},
        {true, ";(", "1", "\"The First Room\""},
        {true, "look", "0", "\"The First Room\""},
        {false, ";#2.name = \"Hall\"", "0", "\"The First Room\""},
    };
    for (const Case &c : cases) {
        dbpriv_set_object_name(dbpriv_find_object(ROOM), str_dup("The First Room"));
        if (c.wizard)
            db_set_object_flag(WIZARD, OBJFLAG_WIZARD);
        else
            db_clear_object_flag(WIZARD, OBJFLAG_WIZARD);
        std::string result;
        Var words = strings({c.line});
        EXPECT_EQ(run("do_command", WIZARD, words, c.line, &result), OUTCOME_FINISHED) << c.line;
        EXPECT_EQ(result, c.handled) << c.line;
        EXPECT_EQ(prop(ROOM, "name"), c.room_name) << c.line;
    }
}

} // namespace
