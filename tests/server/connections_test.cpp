// The life of a connection through the real connection layer, over socketpairs (and loopback
// TCP where the peer's address matters): login with its messages and hooks, redirects,
// switches, boots, disconnects and time-outs with the hooks' order; hooks that change the
// connection list during the sweep; PROXY lines; the listener records; and the two sections
// of the database file that the connection layer writes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "database/db_objects.h"
#include "database/db_io.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "interpreter/functions.h"
#include "interpreter/world.h"
#include "runtime/list.h"
#include "runtime/package.h"
#include "runtime/utils.h"
#include "server/fake_connections.h"
#include "server/network.h"
#include "server/server.h"
#include "server/stand_ins.h"
#include "server/tasks.h"
#include "support/memory_files.h"
#include "support/values.h"

namespace {

using Lines = std::vector<std::string>;

// Kept outside the fixture because a built-in function is called through a plain pointer and has
// no fixture to reach. Most tests empty it after the login, so that comparing the whole list also
// catches a hook that ran twice, in the wrong order or not at all.
Lines hooks; // what hook() was given, in order

package bf_hook(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    hooks.push_back(args.str(1));
    return no_var_pack();
}

// test_switch(old, new): what switch_player() does to the connection records.
package bf_test_switch(Var arglist, unsigned char, void *, Objid) {
    // Lets verb code switch a player in the middle of a hook, which is how a test closes a record
    // while the sweep is still standing on it.
    bf_args args(arglist);
    player_connected_silent(args.obj(1), args.obj(2));
    return no_var_pack();
}

// SetUp() registers these before building the world, so that verb code compiled later can name
// them; a call to an unknown built-in is a parse error.
constexpr bf_spec test_builtins[] = {
    {"hook", 1, 1, bf_hook, {TYPE_STR}},
    {"test_switch", 2, 2, bf_test_switch, {TYPE_OBJ, TYPE_OBJ}},
};

// listen_on() gives the same code to each of these verbs. The code prints its own verb name, so
// one text can tell the hooks apart.
constexpr const char *HOOK_VERBS[] = {"user_connected", "user_disconnected", "user_client_disconnected",
                                      "user_reconnected", "user_created"};

// Each hook notes "#listener:verb args player #p".
constexpr char HOOK_CODE[] = "hook(tostr(this, \":\", verb, \" \", toliteral(args), \" player \", player));\n";

// Logs in "connect <object>"; notes every line as "#listener:login argstr".
constexpr char LOGIN_CODE[] = "hook(tostr(this, \":login \", toliteral(argstr)));\n"
                              "if (length(args) == 2 && args[1] == \"connect\")\n"
                              "  return toobj(args[2]);\n"
                              "endif\n"
                              "return 0;\n";

// Each test works on a newly built world. The usual course is listen_on(), a Socket_Pair on that
// listener, a login line through say(), clearing hooks, the act under test, and then comparing
// hooks, the log and received(). Tests with a table call TearDown() and SetUp() again for each
// row, so the two must undo each other completely: whatever is added to one needs its counterpart
// in the other.
class Connections : public ::testing::Test {
  protected:
    std::unique_ptr<Log_Capture> log; // while the world stands, which keeps a log of its own
    // Owned by the fixture and freed in TearDown(). A test that frees its listener itself must not
    // put it here, or it would be freed twice.
    std::vector<slistener *> listeners;

    void SetUp() override {
        unregister_bi_functions();
        register_bi_functions();
        register_builtins(test_builtins);
        world::build();
        log = std::make_unique<Log_Capture>();
        set_server_option_stand_in("no_name_lookup", int_var(1));
        hooks.clear();
    }
    // Users go before what they use: connections before the listeners they came through, and
    // queued tasks and the log capture before the world. The steps are roughly SetUp() backwards.
    void TearDown() override {
        forget_connections();
        for (slistener *l : listeners) free_slistener(l);
        listeners.clear();
        network_shutdown();
        clear_task_queues();
        clear_server_options_stand_in();
        // Made after world::build(), so it ends before world::tear_down(): the two captures are
        // nested and must be undone from the inside out.
        log.reset();
        world::tear_down();
        unregister_bi_functions();
    }

    // An empty string from add_verb() means success. Any other text is shown with the header, and
    // the test goes on.
    static void add(Objid obj, const std::string &header, const std::string &code) {
        EXPECT_EQ(world::add_verb(obj, header, code), "") << header;
    }
    // The wizard's verb name on obj gets the code instead.
    static void replace(Objid obj, const char *name, const std::string &code) {
        db_verb_handle h = db_find_defined_verb(obj_var(obj), name, 0);
        // ASSERT_TRUE returns from this helper and not from the test, so after a missing verb the
        // test continues with the failure recorded.
        ASSERT_TRUE(h) << name;
        // Deleted before the new one is added, so that one definition of the name is left on the
        // object and no call can reach the old code.
        db_delete_verb(h);
        add(obj, std::string(name) + " rxd #1", code);
    }
    // A listener on obj, whose login and hook verbs note what they are given.
    slistener *listen_on(Objid obj, bool print_messages = true) {
        // The verbs are added on every call, so each call within one world needs a different
        // object, as in the test with two listeners.
        add(obj, "do_login_command rxd #1", LOGIN_CODE);
        for (const char *verb : HOOK_VERBS) add(obj, std::string(verb) + " rxd #1", HOOK_CODE);
        error e = E_NONE;
        // This makes the record alone. Socket pairs are handed to it directly; tests that need
        // real TCP call start_listener() themselves.
        slistener *l = new_slistener(obj, int_var(free_loopback_port()), print_messages, &e, false);
        EXPECT_NE(l, nullptr) << error_name(e);
        listeners.push_back(l);
        return l;
    }

    // Network passes and tasks until a few rounds in a row find no task to run (bounded).
    static void settle() {
        // One idle round proves little, since a task may have left output or input for the next
        // network pass. Three in a row are required, and a round with a task due sets the count
        // back to 0: busy, idle, idle, busy, idle, idle, idle ends after the seventh round.
        for (int round = 0, quiet = 0; round < 200; round++) {
            network_process_io(0);
            // Asked between the network pass, which may have queued a task, and the run, which
            // would use it up. In any other place a busy round could count as quiet.
            quiet = next_task_start() == 0 ? 0 : quiet + 1;
            run_ready_tasks();
            if (quiet == 3) return;
        }
        ADD_FAILURE() << "the server did not settle";
    }
    static void say(const Socket_Pair &c, const std::string &line) {
        std::string bytes = line + "\r\n";
        // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a SIGPIPE
        // that would end the whole test program.
        ASSERT_EQ(send(c.ours, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        settle();
    }
    // What reached the client so far.
    static std::string received(const Socket_Pair &c) {
        // Output queued by earlier calls such as notify() has to pass through the network layer
        // before the client's end can read it.
        settle();
        std::string got;
        char buffer[4096];
        // Stops at -1, when nothing more is waiting, or at 0, the end of the stream. The bytes are
        // consumed, so a second call returns just what has arrived since the first.
        for (ssize_t n; (n = recv(c.ours, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) got.append(buffer, n);
        return got;
    }
    // A client logged in as player on l; what the login sent it is read and dropped.
    std::unique_ptr<Socket_Pair> logged_in(slistener *l, Objid player) {
        auto c = std::make_unique<Socket_Pair>(l);
        // Lets the login verb deal with the empty line that opens a connection before the real
        // login line is sent.
        settle();
        say(*c, "connect #" + std::to_string(player));
        // Emptied here so that a later received() shows the effect of the test's own act. The
        // login's entries in hooks stay, and callers clear them.
        received(*c);
        return c;
    }
    // The list has its newest record at the head. It is null when no connection is left, so
    // callers use it while one is known to be open.
    static shandle *newest() { return all_connections(); }
};

TEST_F(Connections, ALoginSeesAnEmptyLineBeforeTheClientsLines) {
    slistener *l = listen_on(world::SYSTEM);
    Socket_Pair c(l);
    // Until login a connection goes by a negative number below #-1. Hooks and log lines print that
    // number in place of a player's.
    EXPECT_LT(newest()->player, -1); // not logged in

    settle();
    EXPECT_EQ(hooks, (Lines{"#0:login \"\""}));
    say(c, "hello there");
    EXPECT_EQ(hooks, (Lines{"#0:login \"\"", "#0:login \"hello there\""}));
    EXPECT_EQ(log->count("ACCEPT: #" + std::to_string(newest()->player) + " on "), 1);
    EXPECT_EQ(is_player_connected(world::WIZARD), 0);
}

TEST_F(Connections, ALoginSendsItsMessageAndRunsItsHook) {
    struct row {
        const char *id;
        bool print_messages;
        const char *login;   // the code of do_login_command, or null for the noting one
        const char *message; // what the client receives
        const char *hook, *log;
    } rows[] = {
        {"existing player", true, nullptr, "*** Connected ***\r\n", "#0:user_connected {#1} player #1",
         "CONNECTED: Wizard (#1) on "},
        {"no messages", false, nullptr, "", "#0:user_connected {#1} player #1", "CONNECTED: Wizard (#1) on "},
        {"created player", true, "if (args)\n  p = create(#-1);\n  set_player_flag(p, 1);\n  return p;\nendif\n", "*** Created ***\r\n",
         "#0:user_created {#10} player #10", "CREATED:  (#10) on "},
    };
    for (const row &r : rows) {
        // A fresh world for each row also keeps object numbers fixed: the last row expects its new
        // player to be #10, which objects left by an earlier row would shift.
        TearDown();
        SetUp();
        slistener *l = listen_on(world::SYSTEM, r.print_messages);
        if (r.login) {
            // Has to follow listen_on(), which defines the verb being replaced. The new code's "if
            // (args)" skips the opening empty line, which would otherwise create a player of its
            // own.
            replace(world::SYSTEM, "do_login_command", r.login);
        }
        Socket_Pair c(l);
        say(c, "connect #1");
        EXPECT_EQ(received(c), r.message) << r.id;
        ASSERT_FALSE(hooks.empty()) << r.id;
        // The last entry is compared because the noting login verb has already added its own
        // lines, while the replaced one adds none.
        EXPECT_EQ(hooks.back(), r.hook) << r.id;
        EXPECT_EQ(log->count(r.log), 1) << r.id;
        Objid player = newest()->player;
        EXPECT_EQ(is_player_connected(player), 1) << r.id;
        notify(player, "hello");
        EXPECT_EQ(received(c), "hello\r\n") << r.id;
    }
}

TEST_F(Connections, ASecondLoginRedirectsTheOlderConnection) {
    struct row {
        const char *id;
        bool same_listener;
        Lines hooks;
    } rows[] = {
        {"one listener", true, {"#0:login \"connect #1\"", "#0:user_reconnected {#1} player #1"}},
        {"two listeners", false,
         {"#8:login \"connect #1\"", "#0:user_client_disconnected {#1} player #1", "#8:user_connected {#1} player #1"}},
    };
    for (const row &r : rows) {
        TearDown();
        SetUp();
        slistener *first = listen_on(world::SYSTEM);
        // With one listener the player gets a single reconnect hook. With two, the old listener's
        // object hears a client disconnect and then the new one, #8, hears a connect.
        slistener *second = r.same_listener ? first : listen_on(world::OTHER_ROOT);
        auto older = logged_in(first, world::WIZARD);
        Socket_Pair newer(second);
        settle();
        hooks.clear();
        say(newer, "connect #1");
        EXPECT_EQ(hooks, r.hooks) << r.id;
        EXPECT_EQ(received(*older), "*** Redirecting connection to new port ***\r\n") << r.id;
        EXPECT_TRUE(sees_end_of_file(older->ours)) << r.id;
        EXPECT_EQ(received(newer), "*** Redirecting old connection to this port ***\r\n") << r.id;
        EXPECT_EQ(log->count("REDIRECTED: Wizard (#1), was "), 1) << r.id;
        // Both sockets belonged to #1 a moment ago; this shows that the player's number now leads
        // to the newer one.
        notify(world::WIZARD, "only the new one");
        EXPECT_EQ(received(newer), "only the new one\r\n") << r.id;
    }
}

TEST_F(Connections, ThePeerClosingRunsItsHookAndDropsTheRecord) {
    slistener *l = listen_on(world::SYSTEM);
    auto c = logged_in(l, world::WIZARD);
    hooks.clear();
    close(c->ours);
    // The number is forgotten because the system may give it to another descriptor, which a second
    // close would then hit.
    c->ours = -1;
    // No sweep is needed here: the network pass itself notices the closed peer and has the record
    // dropped.
    settle();
    EXPECT_EQ(hooks, (Lines{"#0:user_client_disconnected {#1} player #1"}));
    EXPECT_EQ(log->count("CLIENT DISCONNECTED: Wizard (#1) on "), 1);
    EXPECT_EQ(is_player_connected(world::WIZARD), 0);
    EXPECT_EQ(all_connections(), nullptr);
}

TEST_F(Connections, ABootHidesTheConnectionAtOnceAndTheSweepClosesIt) {
    slistener *l = listen_on(world::SYSTEM);
    auto c = logged_in(l, world::WIZARD);
    hooks.clear();
    boot_player(world::WIZARD);
    EXPECT_EQ(is_player_connected(world::WIZARD), 0);
    nhandle *h;
    EXPECT_EQ(find_network_handle(world::WIZARD, &h), -1);
    notify(world::WIZARD, "not sent");
    // received() runs network passes and tasks, so this also shows that those alone neither close
    // a booted connection nor send its farewell.
    EXPECT_EQ(received(*c), "");
    sweep_connections(time(nullptr));
    EXPECT_EQ(hooks, (Lines{"#0:user_disconnected {#1} player #1"}));
    EXPECT_EQ(received(*c), "*** Disconnected ***\r\n");
    EXPECT_TRUE(sees_end_of_file(c->ours));
    EXPECT_EQ(log->count("DISCONNECTED: Wizard (#1) on "), 1);
    EXPECT_EQ(all_connections(), nullptr);
}

TEST_F(Connections, ASwitchIsLoggedAtOnceAndItsHooksRunInTheSweep) {
    slistener *l = listen_on(world::SYSTEM);
    auto c = logged_in(l, world::WIZARD);
    hooks.clear();
    player_connected_silent(world::WIZARD, world::PROGRAMMER);
    EXPECT_EQ(log->count("SWITCHED: Wizard (#1) is now Programmer (#2) on "), 1);
    EXPECT_TRUE(hooks.empty());
    sweep_connections(time(nullptr));
    // One sweep is enough for both hooks. The second must add nothing, which shows that a switch
    // is announced once.
    sweep_connections(time(nullptr));
    EXPECT_EQ(hooks, (Lines{"#0:user_disconnected {#1} player #1", "#0:user_connected {#2} player #2"}));
    notify(world::PROGRAMMER, "now #2");
    EXPECT_EQ(received(*c), "now #2\r\n");

    Socket_Pair unlogged(l);
    settle();
    // The first connection is #2 by now, so #1 is free and no redirect gets mixed in. Since the
    // old number was not a player's, the switch is logged as a connect; switched_from still holds
    // that number.
    player_connected_silent(newest()->player, world::WIZARD);
    EXPECT_EQ(log->count("CONNECTED: #" + std::to_string(newest()->switched_from) + " is now Wizard (#1) on "), 1);
}

// A hook run by the sweep switches a player onto another connection: the record the sweep
// stands on is closed under it, and the walk goes on to the next one.
TEST_F(Connections, AHookThatClosesTheRecordUnderTheSweepLeavesTheWalkSound) {
    slistener *l = listen_on(world::SYSTEM);
    // The test on args[1] keeps the switch from repeating when the same verb runs for #1 during
    // the same sweep.
    replace(world::SYSTEM, "user_disconnected",
            std::string("if (args[1] == #2)\n  test_switch(#1, #2);\nendif\n") + HOOK_CODE);
    auto older = logged_in(l, world::WIZARD);
    // The order of the logins matters. The list is newest first, so the sweep meets #2 first; its
    // hook moves #1's connection to #2 and closes the record being visited. The walk must still
    // reach the older record, whose two hooks for the switch come next.
    auto newer = logged_in(l, world::PROGRAMMER);
    hooks.clear();
    boot_player(world::PROGRAMMER);
    sweep_connections(time(nullptr));
    EXPECT_EQ(hooks, (Lines{"#0:user_disconnected {#2} player #2", "#0:user_disconnected {#1} player #1",
                            "#0:user_connected {#2} player #2"}));
    EXPECT_TRUE(sees_end_of_file(newer->ours));
    // The booted record was closed by the switch inside its own hook, so the sweep must not finish
    // the boot and log it a second time.
    EXPECT_EQ(log->count("DISCONNECTED: "), 0);
    notify(world::PROGRAMMER, "on the older one");
    EXPECT_EQ(received(*older), "on the older one\r\n");
}

TEST_F(Connections, UnloggedInboundConnectionsTimeOutByTheListenersOption) {
    struct row {
        const char *id;
        Var option; // NONE: missing
        int seconds_idle;
        bool closed;
    } rows[] = {
        {"missing, within", none, 300, false},
        {"missing, past", none, 301, true},
        {"ten, past", int_var(10), 11, true},
        {"zero is no limit", int_var(0), 1000000, false},
        {"negative is no limit", int_var(-5), 1000000, false},
        {"text is no limit", str_dup_var("10"), 1000000, false},
    };
    for (row &r : rows) {
        TearDown();
        SetUp();
        // A row without a value leaves the option unset, and the limit is then 300 seconds. The
        // limit itself is still allowed: 300 stays open and 301 closes, just as 11 closes with a
        // limit of 10.
        if (r.option.type != TYPE_NONE) set_server_option_stand_in("connect_timeout", r.option);
        slistener *l = listen_on(world::SYSTEM);
        Socket_Pair c(l);
        settle();
        hooks.clear();
        // Saved now because the sweep may remove the record, and the number is needed for the hook
        // and the log line.
        Objid id = newest()->player;
        // The sweep takes the current time as an argument, so idle time is counted from the
        // record's own last input and the test never has to wait.
        sweep_connections(newest()->last_input_time + r.seconds_idle);
        EXPECT_EQ(all_connections() == nullptr, r.closed) << r.id;
        if (!r.closed) continue;
        std::string idtext = "#" + std::to_string(id);
        EXPECT_EQ(hooks, (Lines{"#0:user_disconnected {" + idtext + "} player " + idtext})) << r.id;
        EXPECT_EQ(received(c), "*** Timed-out waiting for login. ***\r\n") << r.id;
        EXPECT_EQ(log->count("TIMEOUT: " + idtext + " on "), 1) << r.id;
    }
}

TEST_F(Connections, OutboundAndLoggedInConnectionsNeverTimeOut) {
    slistener *l = listen_on(world::SYSTEM);
    auto logged = logged_in(l, world::WIZARD);
    // The event is wrapped to pass true as its last argument, which marks the connection as
    // outbound. The real events are put back right after the socket pair is made, so that later
    // connections are ordinary again.
    connection_layer.new_connection = [](slistener *listener, nhandle *h, bool) {
        return real_connection_events.new_connection(listener, h, true);
    };
    Socket_Pair outbound(nullptr);
    connection_layer = real_connection_events;
    EXPECT_EQ(log->count("CONNECT: #" + std::to_string(newest()->player) + " to "), 1);
    sweep_connections(time(nullptr) + 1000000);
    int open = 0;
    // Closed records are left out of the count, since one may still be on the list.
    for (shandle *h = all_connections(); h; h = h->next) open += h->closed ? 0 : 1;
    EXPECT_EQ(open, 2);
}

TEST_F(Connections, ARecycledPlayerIsClosedWithoutAHook) {
    slistener *l = listen_on(world::SYSTEM);
    // A player made for this test, so that destroying it leaves the world's own objects alone.
    Objid player = db_create_object(0);
    db_set_object_flag(player, OBJFLAG_USER);
    auto c = logged_in(l, player);
    hooks.clear();
    db_destroy_object(player);
    sweep_connections(time(nullptr));
    EXPECT_TRUE(hooks.empty());
    EXPECT_EQ(received(*c), "*** Recycled ***\r\n");
    EXPECT_EQ(log->count("RECYCLED: #" + std::to_string(player) + " on "), 1);
    EXPECT_EQ(all_connections(), nullptr);
}

TEST_F(Connections, EveryConnectionHearsTheShutdown) {
    slistener *l = listen_on(world::SYSTEM);
    auto logged = logged_in(l, world::WIZARD);
    Socket_Pair unlogged(l);
    settle();
    send_shutdown_message("tests are over");
    EXPECT_EQ(received(*logged), "*** Shutting down: tests are over ***\r\n");
    EXPECT_EQ(received(unlogged), "*** Shutting down: tests are over ***\r\n");
}

TEST_F(Connections, InEmergencyModeLinesForPlayersGoToStandardOutput) {
    in_emergency_mode = true;
    testing::internal::CaptureStdout();
    notify(5, "a line");
    std::string out = testing::internal::GetCapturedStdout();
    // Reset before the check, because the flag is global and would otherwise carry over into later
    // tests.
    in_emergency_mode = false;
    EXPECT_EQ(out, "#5 <- a line\n");
}

TEST_F(Connections, ARefusedConnectionHearsTheServerIsFull) {
    slistener *l = listen_on(world::SYSTEM);
    Socket_Pair c(nullptr);
    // Called directly on a handle that was given no listener, so the refusal is tested without
    // filling the server up.
    real_connection_events.refuse(l, c.network);
    EXPECT_EQ(received(c), "*** Sorry, but the server cannot accept any more connections right now.\r\n"
                           "*** Please try again later.\r\n");
    EXPECT_EQ(log->count("SERVER FULL: refusing connection on " + l->name + " from "), 1);
}

TEST_F(Connections, ListenerRecords) {
    error e = E_NONE;
    Var text = str_dup_var("7777");
    EXPECT_EQ(new_slistener(world::SYSTEM, text, 1, &e, false), nullptr);
    // A refused description still belongs to the caller, who has to free it.
    free_var(text);
    EXPECT_EQ(e, E_TYPE);
    EXPECT_EQ(all_listeners(), nullptr);
    // The record is listed as soon as it is made; the LISTEN line comes with start_listener(). It
    // is freed below by the test and so stays out of the fixture's list.
    slistener *l = new_slistener(world::ROOM, int_var(free_loopback_port()), 1, &e, false);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(all_listeners(), l);
    EXPECT_EQ(start_listener(l), 1);
    EXPECT_EQ(log->count("LISTEN: #3 now listening on " + l->name + " [" + l->ip + "], port " +
                        std::to_string(l->port)), 1);
    int fd = connect_to("127.0.0.1", l->port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(pass_until([] { return all_connections() != nullptr; }));
    EXPECT_EQ(all_connections()->listener, world::ROOM);
    close(fd);
    free_slistener(l);
    EXPECT_EQ(log->count("UNLISTEN: #3 no longer listening on "), 1);
    EXPECT_EQ(all_listeners(), nullptr);
}

// A PROXY line from the local host is taken only as the client's first line, and only while
// "proxy_rewrite" is on.
TEST_F(Connections, OnlyTheFirstLineFromTheLocalHostMayAnnounceAProxy) {
    const std::string proxy = "PROXY TCP4 10.1.2.3 127.0.0.1 5555 7777";
    struct row {
        const char *id;
        bool rewrite;
        Lines lines;
        // With the rewrite on, an accepted PROXY line reaches the login as an empty line and
        // changes the address to 10.1.2.3. After "hello" the same text is an ordinary login line,
        // and the address stays 127.0.0.1.
        Lines logins; // the local host's empty line goes to do_blank_command, which is missing
        const char *ip;
    } rows[] = {
        {"first line", true, {proxy}, {"#0:login \"\""}, "10.1.2.3"},
        {"second line", true, {"hello", proxy}, {"#0:login \"hello\"", "#0:login \"" + proxy + "\""}, "127.0.0.1"},
        {"rewrite off", false, {proxy}, {"#0:login \"\"", "#0:login \"" + proxy + "\""}, "127.0.0.1"},
    };
    for (const row &r : rows) {
        TearDown();
        SetUp();
        if (!r.rewrite) set_server_option_stand_in("proxy_rewrite", int_var(0));
        slistener *l = listen_on(world::SYSTEM);
        // Real loopback TCP is needed because the rule depends on the peer's address, and a socket
        // pair has none to show.
        ASSERT_EQ(start_listener(l), 1);
        int fd = connect_to("127.0.0.1", l->port);
        ASSERT_GE(fd, 0) << r.id;
        EXPECT_TRUE(pass_until([] { return all_connections() != nullptr; })) << r.id;
        settle();
        std::string bytes;
        // The lines go out in one send, so the server may find several waiting at once and must
        // still treat the first one alone as special.
        for (const std::string &line : r.lines) bytes += line + "\r\n";
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        size_t expected = r.logins.size();
        EXPECT_TRUE(pass_until([expected] {
            // The login verbs run as tasks, and hooks grows as they run, so the condition has to
            // run them itself while it waits.
            run_ready_tasks();
            return hooks.size() >= expected;
        })) << r.id;
        EXPECT_EQ(hooks, r.logins) << r.id;
        EXPECT_EQ(network_ip_address(all_connections()->nhandle), r.ip) << r.id;
        close(fd);
    }
}

TEST_F(Connections, APeerElsewhereCannotAnnounceAProxy) {
    slistener *l = listen_on(world::SYSTEM);
    Socket_Pair c(l);
    settle();
    say(c, "PROXY TCP4 10.1.2.3 127.0.0.1 5555 7777");
    EXPECT_EQ(hooks, (Lines{"#0:login \"\"", "#0:login \"PROXY TCP4 10.1.2.3 127.0.0.1 5555 7777\""}));
    EXPECT_EQ(network_ip_address(c.network), ">>unknown address<<");
}

TEST_F(Connections, TheSavedConnectionsAreEveryRecordNewestFirst) {
    // The two listeners are on different objects so that each saved line can be told apart: the
    // connection's number, then its listener's object, here 8 for the unlogged one and 0 for the
    // wizard's.
    slistener *door = listen_on(world::OTHER_ROOT);
    slistener *system = listen_on(world::SYSTEM);
    auto logged = logged_in(system, world::WIZARD);
    Socket_Pair unlogged(door);
    settle();
    boot_player(world::WIZARD); // marked for boot, and still listed
    Memory_Output out;
    write_active_connections();
    EXPECT_EQ(out.contents(), "2 active connections with listeners\n" + std::to_string(newest()->player) +
                                  " 8\n1 0\n");
}

TEST_F(Connections, PendingValuesAreWrittenNewestFirstAndReadBackInFileOrder) {
    // Plain integers serve here, since the test is about order and count. Queued as 1 then 2, they
    // are written as 2, 1, and reading keeps that order.
    queue_anonymous_object(int_var(1));
    queue_anonymous_object(int_var(2));
    std::string text;
    {
        Memory_Output out;
        write_values_pending_finalization();
        text = out.contents();
    }
    EXPECT_EQ(text.substr(0, text.find('\n')), "2 values pending finalization");
    {
        Memory_Input in(text);
        EXPECT_EQ(read_values_pending_finalization(), 1);
    }
    Var read = take_pending_list();
    EXPECT_EQ(literal(read), "{2, 1}");
    free_var(read);
    // Writing does not empty the queue, so both values are still here, newest first. Taking them
    // does empty it, as the last check shows.
    std::vector<Var> queued = take_values_pending_finalization();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(literal(queued[0]), "2");
    EXPECT_TRUE(take_values_pending_finalization().empty());
}

TEST_F(Connections, IntegerLimitsGoToTheSystemObjectsProperties) {
    // Both start at 0, so the limits found afterwards can only come from the call under test.
    EXPECT_EQ(world::set_property("#0.maxint", int_var(0)), "");
    EXPECT_EQ(world::set_property("#0.minint", int_var(0)), "");
    set_system_object_integer_limits();
    // The expected minimum is one above the lowest 64-bit value, -9223372036854775808, which makes
    // the two limits the same distance from zero.
    for (const auto &[name, expected] :
         {std::pair{"maxint", "9223372036854775807"}, std::pair{"minint", "-9223372036854775807"}}) {
        Var v = none;
        ASSERT_TRUE(db_find_property(obj_var(world::SYSTEM), name, &v).ptr) << name;
        EXPECT_EQ(literal(v), expected) << name;
    }
}

} // namespace
