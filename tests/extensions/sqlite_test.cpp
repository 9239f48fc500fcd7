// The SQLite built-ins: handles and their limits, permissions, paths kept beneath files/ (links
// included) and SQL kept there too, reading column texts as values, bound parameters, REGEXP
// through the shared pattern cache, size limits, and a job stopped while it runs.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "extensions/call_file.h"
#include "extensions/pcre_vesk.h"
#include "extensions/sqlite.h"

namespace {

using call_file::PROGRAMMER;
using call_file::WIZARD;

// A call that raises comes back as text too, such as "raises E_PERM ...", so refusals are compared
// in the same way as values. An error that a built-in returns as its value has no "raises" in
// front of it.
std::string wiz(const std::string &text) {
    return call_file::call(text, WIZARD);
}

// The call and its expected answer are std::string so that a case can be assembled around a handle
// number at run time; id appears only in the failure message.
struct sql_case {
    const char *id;
    std::string call;
    std::string expected;
};

// Runs the cases in order, as a wizard; later cases see what earlier ones did.
void run_in_order(const std::vector<sql_case> &cases) {
    // EXPECT lets the rest of the sequence run after a mismatch. Since the cases share one state,
    // the first failure reported is the one to look at: a failed open also shifts the handle
    // numbers after it.
    for (const sql_case &c : cases) EXPECT_EQ(wiz(c.call), c.expected) << c.id << ": " << c.call;
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat looks at the link itself, so a dangling symbolic link counts as existing, and a
    // failure of any kind reads as absent.
    return lstat(path.c_str(), &st) == 0;
}

// Each test works in a directory of its own holding files/, and ends with no connection open.
class Sqlite : public call_file::Wizard_Builtins {
  protected:
    void SetUp() override {
        Wizard_Builtins::SetUp();
        // The old directory has to be read before the change below. The tests use relative names
        // such as files/a.db, so the process's working directory decides where they land.
        home = std::filesystem::current_path();
        // mkdtemp writes the chosen name over the X's, which is why this is a writable array and
        // not a string literal.
        char made[] = "/tmp/vantorel-sqlite-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        dir = made;
        std::filesystem::current_path(dir);
        std::filesystem::create_directory("files");
    }
    // Connections are closed before their files go, and the working directory is moved back before
    // the directory it stood in is removed.
    void TearDown() override {
        sqlite_shutdown();
        pcre_shutdown();
        std::filesystem::current_path(home);
        std::filesystem::remove_all(dir);
        Wizard_Builtins::TearDown();
    }

    std::filesystem::path home, dir;
};

TEST_F(Sqlite, RegistrationLogsTheLibraryVersion) {
    // Registering again inside the capture gets the line into the log. The version compared is
    // that of the library linked at run time, not the one in the header.
    std::string log = log_of([] { register_sqlite(); });
    EXPECT_NE(log.find(std::string("REGISTER_SQLITE: Using SQLite Library v") +
                       sqlite3_libversion()),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("couldn't be set to serialized"), std::string::npos) << log;
}

TEST_F(Sqlite, EveryBuiltInIsForWizardsOnly) {
    // With handle 1 really open, the calls below that name it would be valid for a wizard, so the
    // refusal can come only from the caller's permissions.
    ASSERT_EQ(wiz("sqlite_open(\"a.db\")"), "1");
    const std::string perm = "raises E_PERM \"Permission denied\" 0";
    for (const char *c : {"sqlite_open(\"b.db\")", "sqlite_close(1)", "sqlite_handles()",
                          "sqlite_info(1)", "sqlite_query(1, \"select 1\")",
                          "sqlite_execute(1, \"select 1\", {})", "sqlite_last_insert_row_id(1)",
                          "sqlite_limit(1, 0, -1)", "sqlite_interrupt(1)"})
        EXPECT_EQ(call_file::call(c, PROGRAMMER), perm) << c;
    // Still exactly {1}: the refused close did not close the handle and the refused open added
    // none.
    EXPECT_EQ(wiz("sqlite_handles()"), "{1}");
}

TEST_F(Sqlite, HandlesAreNumberedFromOneAndStartAgainWhenAllAreClosed) {
    // Numbers are not reused while a connection remains: with 1 closed and 2 open, the next opens
    // give 3 and 4. Once 2, 3 and 4 are closed as well, counting restarts at 1. Options 264 is 256
    // + 8, so its low 8 bits are 8, which turns on sanitize_strings and leaves both parse flags
    // off.
    run_in_order({
        {"none yet", "sqlite_handles()", "{}"},
        {"first", "sqlite_open(\"a.db\")", "1"},
        {"leading slash dropped", "sqlite_open(\"/b.db\")", "2"},
        {"same file", "sqlite_open(\"a.db\")",
         "raises E_INVARG \"Database already open with handle: 1\" 1"},
        {"same file, written another way", "sqlite_open(\"//a.db\")",
         "raises E_INVARG \"Database already open with handle: 1\" 1"},
        {"table order", "sqlite_handles()", "{1, 2}"},
        {"default options", "sqlite_info(2)",
         "[\"locks\" -> 0, \"parse_objects\" -> 1, \"parse_types\" -> 1, \"path\" -> "
         "\"files/b.db\", \"sanitize_strings\" -> 0]"},
        {"close", "sqlite_close(1)", "0"},
        {"closed twice", "sqlite_close(1)", "raises E_INVARG \"Invalid database handle\" 1"},
        {"numbers go on while any is open", "sqlite_open(\"c.db\", 8)", "3"},
        {"low 8 bits of the options", "sqlite_open(\"d.db\", 264)", "4"},
        {"only sanitize_strings", "sqlite_info(4)",
         "[\"locks\" -> 0, \"parse_objects\" -> 0, \"parse_types\" -> 0, \"path\" -> "
         "\"files/d.db\", \"sanitize_strings\" -> 1]"},
        {"close 2", "sqlite_close(2)", "0"},
        {"close 3", "sqlite_close(3)", "0"},
        {"close 4", "sqlite_close(4)", "0"},
        {"empty again", "sqlite_open(\"e.db\")", "1"},
    });
    // The name given as "/b.db" landed in files/, and closing a connection leaves its file on
    // disk.
    EXPECT_TRUE(exists("files/a.db") && exists("files/b.db") && exists("files/e.db"));
}

TEST_F(Sqlite, InvalidHandles) {
    ASSERT_EQ(wiz("sqlite_open(\"a.db\")"), "1");
    ASSERT_EQ(wiz("sqlite_open(\"b.db\")"), "2");
    ASSERT_EQ(wiz("sqlite_close(1)"), "0");
    // 1 was closed below the next number, 0 and -1 never are handles, 99 is past the next.
    for (const char *h : {"1", "0", "-1", "99"}) {
        std::string handle = h;
        // The built-ins report a bad handle in three ways: some raise with the value 0, close and
        // interrupt raise with the handle itself as the value, and query and execute return
        // E_INVARG as an ordinary value, so a caller of those two has to look at the result.
        run_in_order({
            {"info", "sqlite_info(" + handle + ")", "raises E_INVARG \"Invalid argument\" 0"},
            {"row id", "sqlite_last_insert_row_id(" + handle + ")",
             "raises E_INVARG \"Invalid argument\" 0"},
            {"limit", "sqlite_limit(" + handle + ", 0, -1)",
             "raises E_INVARG \"Invalid argument\" 0"},
            {"close", "sqlite_close(" + handle + ")",
             "raises E_INVARG \"Invalid database handle\" " + handle},
            {"interrupt", "sqlite_interrupt(" + handle + ")",
             "raises E_INVARG \"Invalid database handle\" " + handle},
            {"query answers the error", "sqlite_query(" + handle + ", \"select 1\")", "E_INVARG"},
            {"execute answers the error", "sqlite_execute(" + handle + ", \"select 1\", {})",
             "E_INVARG"},
        });
    }
}

TEST_F(Sqlite, HandleLimitIsTheServerOption) {
    // The limit counts open connections, not handle numbers: after handle 1 is closed only one is
    // open, so a third file is accepted and gets number 3, above the limit of 2.
    set_option("sqlite_max_handles", int_var(2));
    run_in_order({
        {"first", "sqlite_open(\"a.db\")", "1"},
        {"second", "sqlite_open(\"b.db\")", "2"},
        {"third", "sqlite_open(\"c.db\")",
         "raises E_QUOTA \"Too many database connections open.\" 0"},
        {"checked before the path", "sqlite_open(\"../c.db\")",
         "raises E_QUOTA \"Too many database connections open.\" 0"},
        {"room again", "sqlite_close(1)", "0"},
        {"third again", "sqlite_open(\"c.db\")", "3"},
    });
    // A negative option is no limit at all: past the default of 20.
    set_option("sqlite_max_handles", int_var(-1));
    // Handles 2 and 3 are still open here, so the new ones run from 4 (i = 0) to 23 (i = 19), with
    // 22 open at the end.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(wiz("sqlite_open(\"many" + std::to_string(i) + ".db\")"), std::to_string(4 + i));
    // Everything is closed first, so that the refusal below comes from the option being 0 and not
    // from connections left over: 0 allows none, while a negative value allows any number.
    sqlite_shutdown();
    set_option("sqlite_max_handles", int_var(0));
    EXPECT_EQ(wiz("sqlite_open(\"a.db\")"),
              "raises E_QUOTA \"Too many database connections open.\" 0");
}

TEST_F(Sqlite, PathsStayBeneathFiles) {
    std::filesystem::create_directory("outside");
    // A link's target is resolved from the directory holding the link, so "../outside" inside
    // files/ is the directory made above.
    std::filesystem::create_directory_symlink("../outside", "files/out");
    // This link dangles, since outside/t.db does not exist. An open that followed it would create
    // the file there, which the check that outside is empty would catch.
    std::filesystem::create_symlink("../outside/t.db", "files/t.db");
    // A path with ".." that climbs out is refused as an argument before any open. The other bad
    // paths get as far as the open and fail there, with a different error and message.
    const std::string unopenable = "raises E_NONE \"unable to open database file\" 0";
    run_in_order({
        {"parent", "sqlite_open(\"../x.db\")", "raises E_INVARG \"Invalid argument\" 0"},
        {"dot inside", "sqlite_open(\"a/../../x.db\")", "raises E_INVARG \"Invalid argument\" 0"},
        {"files itself", "sqlite_open(\"\")", unopenable},
        {"missing directory", "sqlite_open(\"no/x.db\")", unopenable},
        {"linked directory", "sqlite_open(\"out/x.db\")", unopenable},
        {"linked file", "sqlite_open(\"t.db\")", unopenable},
        {"a failed open leaves no handle", "sqlite_handles()", "{}"},
        {"and takes no number for good", "sqlite_open(\"ok.db\")", "1"},
    });
    EXPECT_TRUE(std::filesystem::is_empty("outside"));

    // A NUL would end the path early for SQLite, opening another file.
    Var args = list_of_values({str_var(str_dup_n("a.db\0b", 6))});
    // The function is called directly, with the argument list built in C++, so that the string can
    // hold its NUL: the six bytes are "a.db", the NUL and "b". This helper's answer leaves out the
    // message and value.
    EXPECT_EQ(builtin_calls::answer(call_bi_func(number_func_by_name("sqlite_open"), args, 1,
                                                 WIZARD, nullptr)),
              "raises E_INVARG");
}

TEST_F(Sqlite, FilesMayItselfBeALink) {
    // SetUp made files/ as an empty directory, so it can be removed and replaced by a link. Links
    // below files/ are refused, but files/ itself may be one: the handle still reports files/a.db
    // while the data goes to real/.
    std::filesystem::remove("files");
    std::filesystem::create_directory("real");
    std::filesystem::create_directory_symlink("real", "files");
    EXPECT_EQ(wiz("sqlite_open(\"a.db\")"), "1");
    EXPECT_NE(wiz("sqlite_info(1)").find("\"path\" -> \"files/a.db\""), std::string::npos);
    EXPECT_TRUE(exists("real/a.db"));
}

TEST_F(Sqlite, SqlReachesNoFileOutsideFiles) {
    // sqlite_open puts files/ in front of the name it is given, but SQL names are taken from the
    // working directory, so an ATTACH has to spell files/ out. The expression and the bound name
    // are refused although both come to files/c.db: only a name written as a plain literal is
    // accepted.
    ASSERT_EQ(wiz("sqlite_open(\"a.db\")"), "1");
    const std::string refused = "\"not authorized\"";
    run_in_order({
        {"attach beneath files", "sqlite_query(1, \"attach 'files/b.db' as b\")", "{}"},
        {"attached is used", "sqlite_query(1, \"create table b.t(x); select count(*) from b.t\")",
         "{{0}}"},
        {"memory", "sqlite_query(1, \"attach ':memory:' as m\")", "{}"},
        {"temporary", "sqlite_query(1, \"attach '' as e\")", "{}"},
        {"working directory", "sqlite_query(1, \"attach 'c.db' as c\")", refused},
        {"absolute", "sqlite_query(1, \"attach '/tmp/c.db' as c\")", refused},
        {"climbing out", "sqlite_query(1, \"attach 'files/../c.db' as c\")", refused},
        {"uri", "sqlite_query(1, \"attach 'file:c.db' as c\")", refused},
        {"an expression", "sqlite_query(1, \"attach 'files/' || 'c.db' as c\")", refused},
        {"bound name", "sqlite_execute(1, \"attach ? as c\", {\"files/c.db\"})", refused},
        {"vacuum into", "sqlite_query(1, \"vacuum into 'v.db'\")", "\"authorization denied\""},
        {"vacuum into files", "sqlite_query(1, \"vacuum into 'files/v.db'\")", "{}"},
        {"temporary files", "sqlite_query(1, \"pragma temp_store_directory = '/tmp'\")", refused},
        {"other pragmas", "sqlite_query(1, \"pragma user_version = 3; pragma user_version\")",
         "{{3}}"},
    });
    // The accepted statements really made their files, and the refused ones left nothing in the
    // working directory.
    EXPECT_TRUE(exists("files/b.db") && exists("files/v.db"));
    EXPECT_FALSE(exists("c.db") || exists("v.db"));
}

TEST_F(Sqlite, SqlCannotCallIntoTheProcess) {
    ASSERT_EQ(wiz("sqlite_open(\"a.db\")"), "1");
    // The statements of one query take effect one by one: the table made before the refused update
    // survives, and the last case inserts into it and reads it back.
    run_in_order({
        {"tokenizer pointers",
         "sqlite_query(1, \"select fts3_tokenizer('mine', fts3_tokenizer('simple'))\")",
         "\"fts3tokenize disabled\""},
        {"extensions", "sqlite_query(1, \"select load_extension('x')\")", "\"not authorized\""},
        {"the schema by hand",
         "sqlite_query(1, \"create table t(a); pragma writable_schema = on; "
         "update sqlite_master set sql = 'x'\")",
         "\"table sqlite_master may not be modified\""},
        {"the table is sound", "sqlite_query(1, \"insert into t values (1); select a from t\")",
         "{{1}}"},
    });
}

// Every case runs as a query and as a statement, on a connection with the given options.
struct reading_case {
    const char *id;
    // A sum of flags: 2 reads texts as numbers, 4 reads "#7" as an object but only together with
    // 2, and 8 turns newlines into tabs. 6 gives the same settings as opening without options, and
    // 14 is all three.
    int options;
    const char *sql;
    const char *expected;
};

TEST_F(Sqlite, ColumnTextsReadAsValues) {
    const std::vector<reading_case> cases = {
        {"numbers", 6, "select 42, '4.5', 4.0, -7, '007', ' 12 '",
         "{{42, 4.5, 4.0, -7, 7, 12}}"},
        {"objects", 6, "select '#7', '#-1', '# 3', '#x', '#'", "{{#7, #-1, #3, \"#x\", \"#\"}}"},
        {"objects off", 2, "select '#7', 8", "{{\"#7\", 8}}"},
        {"objects need types", 4, "select '#7', 8", "{{\"#7\", \"8\"}}"},
        {"null and empty", 6, "select NULL, ''", "{{\"NULL\", \"\"}}"},
        {"null without types", 0, "select NULL, '', 1.5", "{{\"\", \"\", \"1.5\"}}"},
        {"no FLOAT that is not finite", 6, "select 'inf', 'nan', '1e999', 9e999",
         "{{\"inf\", \"nan\", \"1e999\", \"Inf\"}}"},
        {"no INT past the range", 6, "select '99999999999999999999', 9223372036854775807",
         "{{\"99999999999999999999\", 9223372036854775807}}"},
        {"newlines kept", 6, "select 'a' || char(10) || 'b'", "{{\"a\nb\"}}"},
        {"newlines to tabs", 8, "select 'a' || char(10) || 'b', 'c' || char(10)",
         "{{\"a\tb\", \"c\t\"}}"},
        {"with types too", 14, "select 'a' || char(10), ' 5'", "{{\"a\t\", 5}}"},
        {"no rows", 6, "select 1 where 0", "{}"},
    };
    // Nothing closes these connections, so the nth case gets handle n, and each has a database
    // file of its own. The twelve cases fit under the default limit of 20; a list longer than that
    // would need closes in the loop.
    int handle = 0;
    for (const reading_case &c : cases) {
        std::string h = std::to_string(++handle);
        std::string path = "\"r" + h + ".db\"";
        ASSERT_EQ(wiz("sqlite_open(" + path + ", " + std::to_string(c.options) + ")"), h);
        // The SQL is pasted between double quotes as it stands, so a case may not contain a double
        // quote or a backslash.
        std::string sql = "\"" + std::string(c.sql) + "\"";
        EXPECT_EQ(wiz("sqlite_query(" + h + ", " + sql + ")"), c.expected) << c.id;
        EXPECT_EQ(wiz("sqlite_execute(" + h + ", " + sql + ", {})"), c.expected) << c.id;
    }
}

TEST_F(Sqlite, QueriesRunEveryStatementAndNameColumnsOnRequest) {
    ASSERT_EQ(wiz("sqlite_open(\"a.db\")"), "1");
    // Statements without rows add nothing to the answer, so only the select shows. When a later
    // statement fails, the rows already collected are dropped and the error text is the whole
    // answer. The row id at the end is still 2, from the second insert, because neither selects
    // nor failed statements change it.
    run_in_order({
        {"several statements",
         "sqlite_query(1, \"create table t(a, b); insert into t values (1, 'x'); "
         "insert into t values (2, NULL); select a, b from t order by a\")",
         "{{1, \"x\"}, {2, \"NULL\"}}"},
        {"names", "sqlite_query(1, \"select a, b as bee from t order by a\", 1)",
         "{{{\"a\", 1}, {\"bee\", \"x\"}}, {{\"a\", 2}, {\"bee\", \"NULL\"}}}"},
        {"names only when true", "sqlite_query(1, \"select a from t order by a\", 0)",
         "{{1}, {2}}"},
        {"names on any true value", "sqlite_query(1, \"select a from t limit 1\", \"yes\")",
         "{{{\"a\", 1}}}"},
        {"syntax error", "sqlite_query(1, \"selec 1\")", "\"near \\\"selec\\\": syntax error\""},
        {"error after rows", "sqlite_query(1, \"select 1; select * from nowhere\")",
         "\"no such table: nowhere\""},
        {"row id", "sqlite_last_insert_row_id(1)", "2"},
    });
}

TEST_F(Sqlite, StatementsBindParametersAndReportFailures) {
    ASSERT_EQ(wiz("sqlite_open(\"a.db\")"), "1");
    // 4294967297 is 2^32 + 1 and would come back as 1 if cut to 32 bits. The list {1} has no SQL
    // counterpart and is bound as NULL, hence "n is null" gives 1. The second insert repeats u = 1
    // and fails, and of the pair after it only u = 2 is stored, so both the row id and the count
    // are 2; running the second statement too would make them 3.
    run_in_order({
        {"table", "sqlite_execute(1, \"create table p(i, o, f, s, n, u unique)\", {})", "{}"},
        {"bound by position",
         "sqlite_execute(1, \"insert into p values (?, ?, ?, ?, ?, ?)\", "
         "{4294967297, #12, 2.5, \"it's '); drop table p; --\", {1}, 1})",
         "{}"},
        {"every value as given",
         "sqlite_query(1, \"select i, typeof(i), o, f, s, n is null, u from p\")",
         "{{4294967297, \"integer\", #12, 2.5, \"it's '); drop table p; --\", 1, 1}}"},
        {"numbered parameters", "sqlite_execute(1, \"select ?2, ?1\", {\"a\", \"b\"})",
         "{{\"b\", \"a\"}}"},
        {"missing ones are NULL", "sqlite_execute(1, \"select ?, ?\", {3})", "{{3, \"NULL\"}}"},
        {"one too many", "sqlite_execute(1, \"select ?\", {1, 2})",
         "\"column index out of range\""},
        {"broken constraint",
         "sqlite_execute(1, \"insert into p (u) values (?)\", {1})",
         "\"UNIQUE constraint failed: p.u\""},
        {"only the first statement",
         "sqlite_execute(1, \"insert into p (u) values (2); insert into p (u) values (3)\", {})",
         "{}"},
        {"row id", "sqlite_last_insert_row_id(1)", "2"},
        {"count", "sqlite_execute(1, \"select count(*) from p\", {})", "{{2}}"},
        {"nothing to run", "sqlite_execute(1, \" -- a comment\", {})", "{}"},
        {"syntax error", "sqlite_execute(1, \"selec ?\", {1})",
         "\"near \\\"selec\\\": syntax error\""},
    });
}

TEST_F(Sqlite, RegexpUsesTheSharedPatternCache) {
    ASSERT_EQ(wiz("sqlite_open(\"a.db\")"), "1");
    // SQLite passes the right operand of REGEXP as the pattern. The numbers in the last case are
    // cache hits: "^c" is matched against two rows, 'ab' and 'cd', so it is compiled once and
    // found once, while the others were used once each. The pattern that failed to compile is not
    // kept.
    run_in_order({
        {"matches", "sqlite_query(1, \"select 'abc' regexp 'b+', 'abc' regexp '^b'\")",
         "{{1, 0}}"},
        {"case matters", "sqlite_query(1, \"select 'ABC' regexp 'b'\")", "{{0}}"},
        {"in a where clause",
         "sqlite_execute(1, \"select x from (select 'ab' x union select 'cd') where x regexp ?\", "
         "{\"^c\"})",
         "{{\"cd\"}}"},
        {"no pattern", "sqlite_query(1, \"select 'a' regexp NULL\")",
         "\"SQLite REGEXP called with invalid pattern.\""},
        {"no string", "sqlite_query(1, \"select NULL regexp 'a'\")",
         "\"SQLite REGEXP called with invalid string.\""},
        {"bad pattern", "sqlite_query(1, \"select 'a' regexp '('\")",
         "\"PCRE compile error at offset 1: missing )\""},
        {"cached with pcre_match's", "pcre_cache_stats()",
         "{{\"^b\", 0}, {\"^c\", 1}, {\"b\", 0}, {\"b+\", 0}}"},
    });
}

TEST_F(Sqlite, LimitsByNameOrNumber) {
    ASSERT_EQ(wiz("sqlite_open(\"a.db\")"), "1");
    // The call answers the value from before the change, and a negative value only reads: after
    // 100 is set, -5 answers 100 and leaves it in force. 4294967297 would become 1 if cut to an
    // int; it is held within range instead, so number 9, which is LIMIT_VARIABLE_NUMBER, still
    // reads 250000.
    run_in_order({
        {"read", "sqlite_limit(1, \"LIMIT_LENGTH\", -1)", "1000000000"},
        {"set by number", "sqlite_limit(1, 0, 100)", "1000000000"},
        {"now", "sqlite_limit(1, \"LIMIT_LENGTH\", -5)", "100"},
        {"in force", "sqlite_query(1, \"select zeroblob(200)\")",
         "\"string or blob too big\""},
        {"last category", "sqlite_limit(1, \"LIMIT_WORKER_THREADS\", -1)", "0"},
        {"past the int range", "sqlite_limit(1, \"LIMIT_VARIABLE_NUMBER\", 4294967297)",
         "250000"},
        {"held at the bound, not cut to 1", "sqlite_limit(1, 9, -1)", "250000"},
        {"names are exact", "sqlite_limit(1, \"limit_length\", -1)",
         "raises E_INVARG \"Invalid argument\" 0"},
        {"no such number", "sqlite_limit(1, 12, -1)", "raises E_INVARG \"Invalid argument\" 0"},
        {"negative number", "sqlite_limit(1, -1, -1)", "raises E_INVARG \"Invalid argument\" 0"},
        {"other types", "sqlite_limit(1, 1.0, -1)", "raises E_INVARG \"Invalid argument\" 0"},
    });
}

TEST_F(Sqlite, ResultsPastTheListLimitAreRefused) {
    ASSERT_EQ(wiz("sqlite_open(\"a.db\")"), "1");
    // A thousand rows cannot fit in 1021 bytes, so both ways of running the query give up with
    // E_QUOTA as a value. The small query afterwards shows that the connection is still usable.
    set_option("max_list_value_bytes", int_var(1021));
    const std::string rows =
        "\"with recursive c(x) as (select 1 union all select x + 1 from c limit 1000) "
        "select x from c\"";
    EXPECT_EQ(wiz("sqlite_query(1, " + rows + ")"), "E_QUOTA");
    EXPECT_EQ(wiz("sqlite_execute(1, " + rows + ", {})"), "E_QUOTA");
    EXPECT_EQ(wiz("sqlite_query(1, \"select 1, 2\")"), "{{1, 2}}");
}

TEST_F(Sqlite, ShutdownClosesEveryConnection) {
    ASSERT_EQ(wiz("sqlite_open(\"a.db\")"), "1");
    ASSERT_EQ(wiz("sqlite_open(\"b.db\")"), "2");
    sqlite_shutdown();
    EXPECT_EQ(wiz("sqlite_handles()"), "{}");
    // b.db was handle 2 before. Getting 1 now shows that the numbering restarted and that its path
    // no longer counts as already open.
    EXPECT_EQ(wiz("sqlite_open(\"b.db\")"), "1");
}

// A query that would run for minutes, started on a thread of its own as a pool worker runs
// it, is seen holding its connection and then stopped, by sqlite_interrupt() or by shutdown.
class SqliteRunningJob : public Sqlite, public ::testing::WithParamInterface<bool> {};

// Polls until done() holds, for at most ten seconds.
template <typename F> bool eventually(F done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tried before the deadline is looked at, so it is called at least once. It
    // may also act each time it is called, as the stop below does.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_P(SqliteRunningJob, IsStoppedWhileItHoldsItsConnection) {
    bool by_shutdown = GetParam();
    ASSERT_EQ(wiz("sqlite_open(\"a.db\")"), "1");
    // The worker writes answer first and sets this afterwards. The main thread polls only this
    // flag and reads answer after the join, so the string itself needs no lock.
    std::atomic<bool> finished{false};
    std::string answer;
    std::thread worker([&] {
        // The regexp runs for each row, so the worker keeps going through the pattern cache while
        // the main thread uses it too.
        answer = wiz("sqlite_query(1, \"with recursive c(x) as (select 1 union all select x + 1 "
                     "from c limit 1000000000) select count(*) from c where x regexp '^1'\")");
        finished = true;
    });
    // From here to the join the checks are EXPECT, not ASSERT: returning early would destroy a
    // thread that is still joinable, which ends the process.
    bool held = eventually([] { return wiz("sqlite_info(1)").find("\"locks\" -> 1") != std::string::npos; });
    EXPECT_TRUE(held);
    // If the job was never seen running, the close below might succeed and take away the
    // connection this test is about, so these checks are skipped and the worker is still stopped
    // and joined.
    if (held) {
        EXPECT_EQ(wiz("sqlite_close(1)"),
                  "raises E_PERM \"Handle can't be closed until all worker threads are finished\" "
                  "0");
        // The main thread matches through the same cache meanwhile.
        EXPECT_EQ(wiz("pcre_match(\"x1\", \"1\")"),
                  "{[\"0\" -> [\"match\" -> \"1\", \"position\" -> {2, 2}]]}");
    }
    // Each poll sends the request again and then reports whether the worker has finished, so one
    // missed request costs only another round.
    auto stop = [&] {
        if (by_shutdown)
            sqlite_shutdown();
        else
            wiz("sqlite_interrupt(1)");
        return finished.load();
    };
    // An interrupt before the statement starts is forgotten, so it is repeated until it lands.
    EXPECT_TRUE(eventually(stop));
    worker.join();
    // SQLite's own message for an interrupted statement, returned as a value; the worker's call
    // ends normally and raises nothing.
    EXPECT_EQ(answer, "\"interrupted\"");
    if (by_shutdown) {
        EXPECT_EQ(wiz("sqlite_handles()"), "{}");
    } else {
        // The finished job has given its connection back, so the close that was refused while it
        // ran now succeeds.
        EXPECT_NE(wiz("sqlite_info(1)").find("\"locks\" -> 0"), std::string::npos);
        EXPECT_EQ(wiz("sqlite_close(1)"), "0");
    }
}

// Bool() runs the test twice: with false it stops the job by sqlite_interrupt(), with true by
// sqlite_shutdown().
INSTANTIATE_TEST_SUITE_P(ByInterruptOrShutdown, SqliteRunningJob, ::testing::Bool());

} // namespace
