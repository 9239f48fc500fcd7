// Server options read from a world's objects: which options object an object reads through,
// inherited options, and the typed readers' answers for missing and mistyped values; the
// saved-connections section of the database file in both its forms; PROXY lines.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "database/db_io.h"
#include "database/hooks.h"
#include "database/property_world.h"
#include "server/fake_connections.h"
#include "server/server.h"
#include "server/stand_ins.h"
#include "support/log_capture.h"

namespace {

// #0 reads through #1, whose parent #2 defines "inherited"; #3 has its own options object #4,
// #5 names an object that does not exist, #6 has no options property at all.
class Options : public World {
  protected:
    void SetUp() override {
        // Seven objects are made in order, so that they get the numbers #0 to #6 used below.
        for (int i = 0; i <= 6; i++) make();
        ASSERT_TRUE(db_change_parents(O(1), O(2), none));
        own(0, "server_options", O(1));
        own(2, "inherited", int_var(7));
        own(1, "own", str_dup_var("zero's"));
        own(3, "server_options", O(4));
        own(4, "listener_own", int_var(4));
        // #99 is never made, so this property holds a valid object value that leads nowhere.
        own(5, "server_options", O(99));
    }
    // Defines the property on n with the value (consumed).
    static void own(Objid n, const char *name, Var value) {
        EXPECT_TRUE(db_add_propdef(O(n), name, value, 90, PROPFLAG_READ)) << name;
        // The value is released here, so callers can pass a freshly made one inline and need not
        // free it.
        free_var(value);
    }
    // Text values come back as quoted literals, so a plain missing cannot be confused with an
    // option whose value is the text "missing".
    static std::string read(Objid oid, const char *name) {
        Var v = none;
        return get_server_option(oid, name, &v) ? literal(v) : "missing";
    }
};

// The options object is chosen first and the option is looked up only there, inherited properties
// included. Objects #6 and #99 have no options property to follow and so use #0's; #5 has one, and
// its dead reference still counts as a choice.
TEST_F(Options, EachObjectReadsThroughItsOwnOptionsObjectOrZeros) {
    struct row {
        Objid oid;
        const char *name, *expected;
    } rows[] = {
        {0, "own", "\"zero's\""},
        {0, "inherited", "7"},
        {0, "absent", "missing"},
        {0, "name", "missing"}, // a built-in field of the options object is no option
        {3, "listener_own", "4"},
        {3, "own", "missing"}, // no fall-back to #0 for one missing option
        {5, "own", "missing"}, // an options object that does not exist hides them all
        {6, "own", "\"zero's\""},
        {99, "own", "\"zero's\""},
    };
    for (const row &r : rows) EXPECT_EQ(read(r.oid, r.name), r.expected) << "#" << r.oid << " " << r.name;
}

TEST_F(Options, TypedReadersTakeOnlyTheirTypeAndTheLow32BitsOfAnInteger) {
    // A flag reads the truth of a value of another type too: the text "yes" gives 1. A stored 0
    // wins over a default of 1, which applies only when the option is absent.
    own(1, "flag", str_dup_var("yes"));
    own(1, "falsy", int_var(0));
    // This is 33 one-bits. The integer reader keeps the low 32, all ones, which as a signed number
    // is -1.
    own(1, "wide", int_var(0x1FFFFFFFFLL));
    own(1, "ratio", float_var(0.5));
    own(1, "word", str_dup_var("text"));
    EXPECT_EQ(server_flag_option("flag", 0), 1);
    EXPECT_EQ(server_flag_option("falsy", 1), 0);
    EXPECT_EQ(server_flag_option("absent", 1), 1);
    EXPECT_EQ(server_int_option("wide", 3), -1);
    EXPECT_EQ(server_int_option("inherited", 3), 7);
    // Numbers are not converted between types: 0.5 read as an integer and 7 read as a float both
    // give the default.
    EXPECT_EQ(server_int_option("ratio", 3), 3);
    EXPECT_EQ(server_float_option("ratio", 2.0), 0.5);
    EXPECT_EQ(server_float_option("inherited", 2.0), 2.0);
    EXPECT_STREQ(server_string_option("word", "d"), "text");
    // The text reader has three outcomes: the text, the default when the option is absent, and a
    // null pointer when it holds another type. Callers must expect the null even though they
    // passed a default.
    EXPECT_EQ(server_string_option("inherited", "d"), nullptr); // present but not text
    EXPECT_STREQ(server_string_option("absent", "d"), "d");
}

TEST_F(Options, ZerosOptionsValueThatIsNoObjectLeavesEveryDefault) {
    // The value only looks like an object: it is text, so no options object is found and even
    // options that #1 defines read as missing.
    db_set_property_value(prop(O(0), "server_options"), str_dup_var("#1"));
    EXPECT_EQ(read(0, "own"), "missing");
    EXPECT_EQ(server_int_option("inherited", 3), 3);
    EXPECT_STREQ(server_string_option("own", "d"), "d");
}

// What reading the text as the saved-connections section gives: "ok" and the pairs read, or
// the log line of the failure.
std::string read_connections(const std::string &text) {
    // tmpfile() gives a file that disappears when closed. rewind() is needed after writing, both
    // to return to the start and to allow reading on the same stream.
    FILE *file = tmpfile();
    fwrite(text.data(), 1, text.size(), file);
    rewind(file);
    dbpriv_set_dbio_input(file);
    int ok = 0;
    std::string log = log_of([&ok] { ok = read_active_connections(); });
    // The database reader's input is global, so it is cleared before the file is closed and never
    // refers to a closed stream.
    dbpriv_set_dbio_input(nullptr);
    fclose(file);
    Var pairs = take_checkpointed_connections();
    // The failure's line without the log's time stamp.
    std::string result = ok ? "ok " + literal(pairs) : log.substr(log.find("*** ") + 4);
    // The caller owns the pairs taken, so they are freed on success and on failure, after their
    // text has been copied into the result.
    free_var(pairs);
    if (ok) {
        // A successful read must be silent, so an unexpected log line fails the row even when its
        // pairs are right.
        EXPECT_EQ(log, "") << text;
    }
    return result;
}

// An empty file counts as a section with no connections. The form without listeners gives each
// connection #0 as its listener. 99999 is refused as a count before any pair is read, and a number
// too large for 64 bits fails its pair instead of being cut to fit.
TEST(Saved_Connections, BothFormsAndEachWayALineCanBeWrong) {
    struct row {
        const char *text, *expected;
    } rows[] = {
        {"", "ok {}"},
        {"2 active connections with listeners\n-5 3\n9223372036854775807 -1\n",
         "ok {{#-5, #3}, {#9223372036854775807, #-1}}"},
        {"2 active connections\n-4\n7\n", "ok {{#-4, #0}, {#7, #0}}"},
        {"0 active connections\n", "ok {}"},
        {"x active connections\n", "READ_ACTIVE_CONNECTIONS: Bad active connections count.\n"},
        {"-1 active connections\n", "READ_ACTIVE_CONNECTIONS: Bad active connections count.\n"},
        {"99999 active connections\n1\n", "READ_ACTIVE_CONNECTIONS: Bad active connections count.\n"},
        {"1 active connections and more\n1 2\n", "READ_ACTIVE_CONNECTIONS: Bad listeners tag.\n"},
        {"1 active connections!\n1\n", "READ_ACTIVE_CONNECTIONS: Bad EOL.\n"},
        {"1 active connections with listeners\n1\n", "READ_ACTIVE_CONNECTIONS: Bad conn/listener pair.\n"},
        {"1 active connections with listeners\n1 99999999999999999999\n",
         "READ_ACTIVE_CONNECTIONS: Bad conn/listener pair.\n"},
        {"2 active connections\n1\nx\n", "READ_ACTIVE_CONNECTIONS: Bad conn/listener pair.\n"},
    };
    for (const row &r : rows) EXPECT_EQ(read_connections(r.text), r.expected) << r.text;
}

TEST(Saved_Connections, AFailedLoadDropsThePairsRead) {
    FILE *file = tmpfile();
    fputs("1 active connections\n3\n", file);
    rewind(file);
    dbpriv_set_dbio_input(file);
    // The section itself reads well and leaves one pair waiting. The discard below plays the part
    // of a load that fails later, after which nothing may be left to take.
    EXPECT_EQ(read_active_connections(), 1);
    dbpriv_set_dbio_input(nullptr);
    fclose(file);
    discard_loaded_server_sections();
    Var pairs = take_checkpointed_connections();
    EXPECT_EQ(literal(pairs), "{}");
    free_var(pairs);
}

// #0 reads through #1 for the listener #0; the listener #2 has its own options object #3.
struct Messages : World {
    // Members are destroyed in reverse order, so the log outlives the connections and still
    // captures anything they write while going away.
    Log_Capture log;
    Fake_Connections fakes;
    void SetUp() override {
        for (int i = 0; i <= 3; i++) make();
        own(0, "server_options", O(1));
        own(2, "server_options", O(3));
        // The name is needed for the object_name() test below; the message tests use #2 only as a
        // listener.
        dbpriv_set_object_name(dbpriv_find_object(2), str_dup("Door"));
    }
    static void own(Objid n, const char *name, Var value) {
        EXPECT_TRUE(db_add_propdef(O(n), name, value, 90, PROPFLAG_READ)) << name;
        free_var(value);
    }
    // What the connection receives when the option is sent through the listener: `length`
    // bytes, and then anything more that was queued.
    static std::string sent(Objid listener, const char *option, size_t length) {
        Socket_Pair pair;
        send_message(listener, pair.network, option, {"first", "second"});
        std::string got = read_with_passes(pair.ours, length);
        // One more pass sends whatever is still queued. MSG_DONTWAIT then makes recv() return at
        // once when nothing came, so an option that should send nothing is checked without
        // hanging.
        network_process_io(0);
        char extra[256];
        ssize_t n = recv(pair.ours, extra, sizeof extra, MSG_DONTWAIT);
        if (n > 0) got.append(extra, n);
        return got;
    }
};

TEST_F(Messages, TextListOtherTypeOrTheDefaults) {
    own(1, "text", str_dup_var("one line"));
    // List elements are numbered from 1. The integer in the middle is skipped when the list is
    // sent, so the expected text has lines a and b with no gap.
    Var lines = new_list(3);
    lines.v.list[1] = str_dup_var("a");
    lines.v.list[2] = int_var(5);
    lines.v.list[3] = str_dup_var("b");
    own(1, "lines", lines);
    own(1, "number", int_var(5));
    own(3, "own", str_dup_var("door's"));
    struct row {
        Objid listener;
        // An option that is present but neither text nor a list sends nothing at all; the default
        // lines are only for an absent option.
        const char *option, *expected;
    } rows[] = {
        {0, "text", "one line\r\n"},  {0, "lines", "a\r\nb\r\n"}, {0, "number", ""},
        {0, "absent", "first\r\nsecond\r\n"}, {2, "own", "door's\r\n"},
        {2, "text", "first\r\nsecond\r\n"}, // the listener's own options hide #0's
    };
    // The length of the expected text tells sent() how many bytes to wait for; anything beyond
    // that is added and makes the comparison fail.
    for (const row &r : rows) EXPECT_EQ(sent(r.listener, r.option, strlen(r.expected)), r.expected) << r.option;
}

TEST_F(Messages, ObjectNamesShowTheNumber) {
    EXPECT_STREQ(object_name(2), "Door (#2)");
    // Numbers without an object behind them, negative or too high, give just the number with no
    // name.
    EXPECT_STREQ(object_name(-1), "#-1");
    EXPECT_STREQ(object_name(99), "#99");
}

struct Proxy : ::testing::Test {
    Log_Capture log;
    Fake_Connections fakes;
    // With name lookup switched off, a rewritten connection keeps the numeric address from the
    // line, so the test needs no resolver. The option is shared state, so the destructor clears
    // it.
    Proxy() { set_server_option_stand_in("no_name_lookup", int_var(1)); }
    ~Proxy() override { clear_server_options_stand_in(); }
};

TEST_F(Proxy, TheProtocolWordMustMatchBothNumericAddressesAndThePortsAreNumbers) {
    struct row {
        const char *line;
        int result;
        // A row has either the address expected after success or the log line expected after
        // failure; the other pointer is null.
        const char *ip, *failure;
    } rows[] = {
        {"PROXY TCP4 10.1.2.3 127.0.0.1 5555 7777", 0, "10.1.2.3", nullptr},
        {"PROXY  TCP6 2001:db8::7 ::1 5555 65535", 0, "2001:db8::7", nullptr},
        {"PROXY TCP4 10.1.2.3 127.0.0.1 5555", 1, nullptr, "PROXY: Proxy command parsing failed!"},
        {"PROXY TCP6 10.1.2.3 127.0.0.1 5555 7777", 1, nullptr, "PROXY: Proxy command parsing failed!"},
        {"PROXY TCP4 2001:db8::7 ::1 5555 7777", 1, nullptr, "PROXY: Proxy command parsing failed!"},
        {"PROXY UDP4 10.1.2.3 127.0.0.1 5555 7777", 1, nullptr, "PROXY: Proxy command parsing failed!"},
        {"PROXY TCP4 example.org 127.0.0.1 5555 7777", 1, nullptr, "PROXY: Proxy command parsing failed!"},
        {"PROXY TCP4 10.1.2.3 example.org 5555 7777", 1, nullptr, "PROXY: Proxy command parsing failed!"},
        {"PROXY TCP4 10.1.2.3 ::1 5555 7777", 1, nullptr, "PROXY: Proxy command parsing failed!"},
        {"PROXY TCP4 10.1.2.3 127.0.0.1 ssh 7777", 1, nullptr, "PROXY: Proxy command parsing failed!"},
        {"PROXY TCP4 10.1.2.3 127.0.0.1 5555 65536", 1, nullptr, "PROXY: Proxy rewrite failed."},
        {"PROXY TCP4 10.1.2.3 127.0.0.1 5555 http", 1, nullptr, "PROXY: Proxy rewrite failed."},
    };
    // Failures come in two stages. A wrong word, address or source port, or a missing field, fails
    // the parsing; a destination port that is no number or exceeds 65535 gets through that and
    // fails the rewrite.
    for (const row &r : rows) {
        Socket_Pair pair;
        // The log gathers lines over all rows and the failure texts repeat, so the count before
        // the call is kept and must grow by exactly one.
        int failures = r.failure ? log.count(r.failure) : 0;
        ASSERT_EQ(proxy_rewrite_connection(pair.network, r.line), r.result) << r.line;
        if (r.result == 0) {
            EXPECT_EQ(network_ip_address(pair.network), r.ip) << r.line;
            EXPECT_EQ(log.count(std::string("to `") + r.ip), 1) << r.line;
        } else {
            EXPECT_EQ(log.count(r.failure), failures + 1) << r.line;
            // Each row has its own socket pair, so the unknown address proves that a failed line
            // left the connection as it was.
            EXPECT_EQ(network_ip_address(pair.network), ">>unknown address<<") << r.line;
        }
    }
}

TEST_F(Proxy, OnlyTheStartOfALongLineIsLogged) {
    Socket_Pair pair;
    // The long tail follows a complete line and does not stop it from being accepted.
    std::string line = "PROXY TCP4 10.1.2.3 127.0.0.1 5555 7777 " + std::string(5000, 'x');
    EXPECT_EQ(proxy_rewrite_connection(pair.network, line.c_str()), 0);
    // A run of 150 x's is in the log and a run of 300 is not, so the cut falls between the two.
    // The exact length is left open.
    EXPECT_EQ(log.count(std::string(150, 'x')), 1);
    EXPECT_EQ(log.count(std::string(300, 'x')), 0);
}

} // namespace
