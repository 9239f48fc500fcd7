// The network layer over socketpairs and loopback sockets: input lines with their telnet and
// binary rules and the line-length limit, the output queue and its overflow notice, closing
// and references, registered descriptors, names, and accepting and refusing when the process
// runs out of descriptors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "fake_connections.h"
#include "runtime/list.h"
#include "runtime/utils.h"
#include "server/stand_ins.h"

namespace {

using lines = std::vector<received_line>;

received_line text(const std::string &s) {
    return {s, false};
}
// The second field marks an out-of-band line, the form in which telnet sequences are handed over.
received_line oob(const std::string &s) {
    return {s, true};
}

// Base of the network tests. A test holds one end of a Socket_Pair as ours and gives the other to
// the network as an nhandle. It sends bytes or queues output, runs passes with network_process_io,
// directly or through a helper, and compares what the fake connection for that handle recorded.
// The write budget and the server options outlive a single call, so the destructor puts them back.
struct Network_Test : ::testing::Test {
    Log_Capture log;
    Fake_Connections fakes;
    Network_Test() { set_server_option_stand_in("no_name_lookup", int_var(1)); }
    ~Network_Test() override {
        // Lifts the limit that an output test may have left at 0.
        network_set_write_budget(-1);
        clear_server_options_stand_in();
    }
};

// Writes each chunk and runs the pass that reads it, so that each chunk is one read.
void feed(Socket_Pair &pair, const std::vector<std::string> &chunks) {
    // The pass after each send keeps two chunks from merging into one read. A failed ASSERT leaves
    // just this function, not the calling test, and it requires a void return type.
    for (const std::string &chunk : chunks) {
        ASSERT_EQ(send(pair.ours, chunk.data(), chunk.size(), 0),
                  static_cast<ssize_t>(chunk.size()));
        ASSERT_EQ(network_process_io(1000000), 1);
    }
}

// The borders between chunks are the borders between reads, so a case can cut a line or a telnet
// sequence at a chosen byte.
struct input_case {
    const char *id;
    std::vector<std::string> chunks;
    lines expected;
};

// Telnet command bytes. They are strings so that + joins them with literals, and they stand before
// input_cases because objects in one source file are initialized in order of definition.
const std::string IAC = "\xff", WILL = "\xfb", DO = "\xfd", SB = "\xfa", SE = "\xf0";

// A CR ends a line and swallows an LF right after it, even in the next read: "\r\r\n\n" is a line,
// a line, a swallowed LF, and a third line. Telnet sequences of one read are gathered into one
// out-of-band line, each byte as ~ and two hex digits, delivered after that read's text lines.
// Text without a line end, like the b of "a\n\rb", is not delivered. Literals are split as in
// "\x7f" "c" because a hex escape would take the c as another digit.
const input_case input_cases[] = {
    {"crlf in one read", {"a\r\nb\n"}, {text("a"), text("b")}},
    {"crlf split between reads", {"a\r", "\nb\n"}, {text("a"), text("b")}},
    {"bare cr and lf each end a line", {"\r\r\n\n"}, {text(""), text(""), text("")}},
    {"lf then cr", {"a\n\rb"}, {text("a"), text("")}},
    {"nul and controls dropped", {std::string("a\0b\x01\x1b\x80\xfe\r", 8)}, {text("ab")}},
    {"tab and space kept", {"a\tb c\r"}, {text("a\tb c")}},
    {"backspace", {"ab\bc\r"}, {text("ac")}},
    {"backspace on an empty line", {"\b\x7fx\r"}, {text("x")}},
    {"delete past the start",
     {"ab\x7f\x7f\x7f"
      "c\r"},
     {text("c")}},
    {"telnet triple", {IAC + WILL + "\x01hi\r"}, {text("hi"), oob("~FF~FB~01")}},
    {"triple split after iac", {IAC, WILL + "\x01hi\r"}, {text("hi"), oob("~FF~FB~01")}},
    {"triple split before option", {"x" + IAC + WILL, "\x01\r"}, {text("x"), oob("~FF~FB~01")}},
    {"two sequences, one out-of-band line",
     {IAC + WILL + "\x01" + IAC + DO + "\x03"},
     {oob("~FF~FB~01~FF~FD~03")}},
    {"out-of-band after the read's lines",
     {"x\r" + IAC + WILL + "\x01y\r"},
     {text("x"), text("y"), oob("~FF~FB~01")}},
    {"subnegotiation",
     {IAC + SB + "\x18" + std::string(1, '\0') + "xterm" + IAC + SE + "ok\r"},
     {text("ok"), oob("~FF~FA~18~00xterm~FF~F0")}},
    {"subnegotiation across three reads",
     {"a" + IAC + SB + "\x18", std::string(1, '\0') + "xt\r", "erm" + IAC + SE + "b\r"},
     {text("ab"), oob("~FF~FA~18~00xt~0Derm~FF~F0")}},
    {"iac se alone", {IAC + SE + "a\r"}, {text("a"), oob("~FF")}},
    {"iac iac is a data byte, dropped", {"a" + IAC + IAC + "b\r"}, {text("ab")}},
    {"iac iac then will is data", {IAC + IAC + WILL + "\x01x\r"}, {text("x")}},
    {"two-byte command dropped",
     {IAC +
      "\xf1"
      "ab" +
      SE + "c\r"},
     {text("abc")}},
    {"iac before a plain byte", {IAC, "a\r"}, {text("a")}},
    {"iac before cr", {"a" + IAC + "\r"}, {text("a")}},
    {"cr, sequence, lf: the lf ends a line",
     {"a\r" + IAC + WILL + "\x01\n"},
     {text("a"), text(""), oob("~FF~FB~01")}},
};

TEST_F(Network_Test, InputLines) {
    for (const input_case &c : input_cases) {
        // A new pair for each case, so that unfinished text or half a telnet sequence cannot reach
        // the next one.
        Socket_Pair pair;
        feed(pair, c.chunks);
        fake_connection *f = fakes.of(pair.network);
        // Stops before f is used if the handle has no recorded connection.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->lines, c.expected) << c.id;
        EXPECT_FALSE(f->closed_by_network) << c.id;
        network_close(pair.network);
    }
}

TEST_F(Network_Test, BinaryModeHandsOverEachReadWhole) {
    Socket_Pair pair;
    // Without a line end these four bytes stay pending when the mode changes.
    feed(pair, {"a\tb~"});
    network_set_connection_binary(pair.network, true);
    // In binary mode CR, LF and IAC lose their meaning: each read becomes one line, with control
    // bytes, bytes above 7E and the ~ itself written as ~ and two hex digits.
    feed(pair, {std::string("\0\x7e\xc8", 3), "\r\n" + IAC + WILL});
    fake_connection *f = fakes.of(pair.network);
    // What text mode left unfinished comes first, encoded like the rest.
    EXPECT_EQ(f->lines, (lines{text("a~09b~7E~00~7E~C8"), text("~0D~0A~FF~FB")}));
    network_set_connection_binary(pair.network, false);
    // Leaves a telnet sequence just begun; after the switch its IAC comes out as ~FF ahead of the
    // z.
    feed(pair, {IAC});
    network_set_connection_binary(pair.network, true);
    feed(pair, {"z"});
    EXPECT_EQ(f->lines.back(), text("~FFz"));
}

// The test writes the line while the passes read it, 1024 bytes at most a read.
TEST_F(Network_Test, LongestLineIsDelivered) {
    Socket_Pair pair;
    // One thread is both sender and receiver, so passes run between the writes; a plain blocking
    // send of this much could fill the socket buffer and wait forever.
    ASSERT_TRUE(write_with_passes(pair.ours, std::string(MAX_LINE_BYTES - 1, 'x') + "\r"));
    fake_connection *f = fakes.of(pair.network);
    ASSERT_TRUE(pass_until([&] { return !f->lines.empty(); }));
    // The limit is 5242880 bytes, so 5242879 and the CR that ends them still make a line.
    EXPECT_EQ(f->lines[0].text.size(), static_cast<size_t>(MAX_LINE_BYTES - 1));
    EXPECT_FALSE(f->closed_by_network);
    EXPECT_EQ(log.count("MAX_LINE_BYTES"), 0);
}

TEST_F(Network_Test, OneByteMoreDisconnects) {
    Socket_Pair pair;
    fake_connection *f = fakes.of(pair.network);
    // The result is ignored because the network may close the connection before the last bytes are
    // written.
    write_with_passes(pair.ours, std::string(MAX_LINE_BYTES, 'x') + "\r");
    ASSERT_TRUE(pass_until([&] { return f->closed_by_network; }));
    // The line that is too long is thrown away, not delivered cut short.
    EXPECT_TRUE(f->lines.empty());
    EXPECT_TRUE(sees_end_of_file(pair.ours));
    EXPECT_EQ(log.count("Connection `>>unknown address<<` closed for exceeding MAX_LINE_BYTES! "
                        "(5242880 /5242880)"),
              1);
}

// ---- output ----

std::string notice(unsigned count) {
    // Builds the exact text expected from the network, with "line has" for 1 and "lines have" for
    // other counts. Its length also tells drain how many bytes to wait for.
    char text[200];
    snprintf(text, sizeof text,
             "\r\n>> Network buffer overflow: %u line%s of output to you %s been lost <<\r\n",
             count, count == 1 ? "" : "s", count == 1 ? "has" : "have");
    return text;
}

// Everything queued, once the sockets take bytes again.
std::string drain(Socket_Pair &pair, size_t expected_length) {
    // -1 lifts the budget, so the passes made while reading can empty the queue.
    network_set_write_budget(-1);
    return read_with_passes(pair.ours, expected_length);
}

TEST_F(Network_Test, LineToEmptyQueueIsQueuedWholeThenDroppedForTheNext) {
    Socket_Pair pair;
    // With a budget of 0 nothing reaches the socket, so the queue lengths below are exact.
    network_set_write_budget(0);
    // The third argument allows older output to be dropped, the fourth adds CR LF. An empty queue
    // takes a line of any size: 200000 + 2 = 200002 bytes, far above MAX_QUEUED_OUTPUT.
    EXPECT_EQ(network_send_line(pair.network, std::string(200000, 'a').c_str(), true, true), 1);
    EXPECT_EQ(network_buffered_output_length(pair.network), 200002);
    EXPECT_EQ(network_send_line(pair.network, "x", true, true), 1);
    // The big line went as a whole to make room, leaving "x" and CR LF. The notice owed for it is
    // not counted in the length.
    EXPECT_EQ(network_buffered_output_length(pair.network), 3);
    std::string expected = notice(1) + "x\r\n";
    EXPECT_EQ(drain(pair, expected.size()), expected);
}

TEST_F(Network_Test, FullQueueRefusesOrDropsOldestBlocks) {
    Socket_Pair pair;
    network_set_write_budget(0);
    std::vector<std::string> blocks;
    for (char c = 'a'; c < 'a' + 16; c++) {
        // 4094 letters and CR LF make 4096 bytes, so 16 such blocks fill the queue exactly.
        blocks.push_back(std::string(4094, c));
        ASSERT_EQ(network_send_line(pair.network, blocks.back().c_str(), false, true), 1);
    }
    EXPECT_EQ(network_buffered_output_length(pair.network), MAX_QUEUED_OUTPUT);
    // Without leave to drop older output the line is refused and the queue stays as it was.
    EXPECT_EQ(network_send_line(pair.network, "x", false, true), 0);
    EXPECT_EQ(network_buffered_output_length(pair.network), MAX_QUEUED_OUTPUT);
    EXPECT_EQ(network_send_line(pair.network, "x", true, true), 1);
    EXPECT_EQ(network_buffered_output_length(pair.network), MAX_QUEUED_OUTPUT - 4096 + 3);
    std::string big(8190, 'z');
    EXPECT_EQ(network_send_line(pair.network, big.c_str(), true, true), 1);
    std::string expected = notice(3);
    for (size_t i = 3; i < blocks.size(); i++)
        expected += blocks[i] + "\r\n";
    expected += "x\r\n" + big + "\r\n";
    EXPECT_EQ(drain(pair, expected.size()), expected);
}

TEST_F(Network_Test, PartlyWrittenNoticeIsFinishedBeforeTheNextOne) {
    Socket_Pair pair;
    network_set_write_budget(0);
    // With its CR LF this line fills the queue exactly, so "second" pushes it out. "third" then
    // fits beside "second" without a loss.
    network_send_line(pair.network, std::string(MAX_QUEUED_OUTPUT - 2, 'a').c_str(), true, true);
    network_send_line(pair.network, "second", true, true);
    network_send_line(pair.network, "third", true, true);
    // 30 bytes are fewer than the notice has, so the pass stops in the middle of it.
    network_set_write_budget(30);
    ASSERT_EQ(network_process_io(1000000), 1);
    network_set_write_budget(0);
    // Both small lines go for this one, while the first notice is still half written.
    std::string big(MAX_QUEUED_OUTPUT - 4, 'b');
    // The line takes all but 2 bytes of the queue, so neither of the short lines can stay: their 8
    // and 7 bytes are both too many. The lost count starts again after the first notice, hence
    // notice(2) and not notice(3).
    network_send_line(pair.network, big.c_str(), true, true);
    std::string expected = notice(1) + notice(2) + big + "\r\n";
    EXPECT_EQ(drain(pair, expected.size()), expected);
}

TEST_F(Network_Test, BytesAndLinesWithoutEnd) {
    Socket_Pair pair;
    network_send_line(pair.network, "abc", true, false);
    // The length is passed along, so the zero byte is sent like the others, and no line end is
    // added.
    network_send_bytes(pair.network, "\0\r\n", 3, true);
    EXPECT_EQ(read_with_passes(pair.ours, 6), std::string("abc\0\r\n", 6));
}

TEST_F(Network_Test, ClientEchoOption) {
    Socket_Pair pair;
    Var value;
    // Option names match without regard to case, and a new connection starts with the option at 1.
    ASSERT_TRUE(network_connection_option(pair.network, "CLIENT-ECHO", &value));
    EXPECT_EQ(value.v.num, 1);
    EXPECT_TRUE(network_set_connection_option(pair.network, "client-echo", zero));
    // Turning client echo off sends IAC WILL ECHO: the server claims the echoing, so the client
    // stops its own. Turning it on sends IAC WONT ECHO.
    EXPECT_EQ(read_with_passes(pair.ours, 3), "\xff\xfb\x01");
    // Any nonzero value would count as on: the 7 set here is read back as 1 below.
    EXPECT_TRUE(network_set_connection_option(pair.network, "Client-Echo", int_var(7)));
    EXPECT_EQ(read_with_passes(pair.ours, 3), "\xff\xfc\x01");
    // Names this layer does not know give false for both setting and reading.
    EXPECT_FALSE(network_set_connection_option(pair.network, "binary", zero));
    EXPECT_FALSE(network_connection_option(pair.network, "binary", &value));
    Var options = network_connection_options(pair.network, new_list(0));
    ASSERT_EQ(list_length(options), 1);
    // List elements count from 1. This one still belongs to options, so freeing the list frees it
    // as well.
    Var pair_value = options.v.list[1];
    EXPECT_STREQ(pair_value.v.list[1].v.str, "client-echo");
    EXPECT_EQ(pair_value.v.list[2].v.num, 1);
    free_var(options);
}

// ---- closing and references ----

TEST_F(Network_Test, PeerCloseReachesTheServerOnce) {
    Socket_Pair pair;
    fake_connection *f = fakes.of(pair.network);
    // Closing just the sending half gives the network an end of file, while this side can still
    // read and so see the network close in turn.
    shutdown(pair.ours, SHUT_WR);
    ASSERT_TRUE(pass_until([&] { return f->closed_by_network; }));
    EXPECT_TRUE(sees_end_of_file(pair.ours));
}

TEST_F(Network_Test, CloseWritesTheQueueOnceAndStopsAtOnce) {
    Socket_Pair pair;
    fake_connection *f = fakes.of(pair.network);
    network_send_line(pair.network, "bye", true, true);
    // Sent before the close but not read by any pass, so it must not turn up as a line.
    send(pair.ours, "late\r", 5, 0);
    network_close(pair.network);
    EXPECT_EQ(read_with_passes(pair.ours, 5), "bye\r\n");
    EXPECT_TRUE(sees_end_of_file(pair.ours));
    EXPECT_TRUE(f->lines.empty());
    // closed_by_network stands for a close the network reports to the server; one the server asked
    // for is not reported back.
    EXPECT_FALSE(f->closed_by_network);
}

TEST_F(Network_Test, ClosedRecordHeldByALookupKeepsItsNamesUntilReleased) {
    Socket_Pair pair;
    nhandle *h = pair.network;
    fake_connection *f = fakes.of(h);
    // Stands in for a name lookup that is still running: the record now has two references, the
    // server's and this one.
    increment_nhandle_refcount(h);
    network_close(h);
    network_close(h); // the server's reference is gone already: nothing happens
    // The socket closes with the server's reference, although the record lives on.
    EXPECT_TRUE(sees_end_of_file(pair.ours));
    EXPECT_EQ(network_process_io(0), 0);
    EXPECT_EQ(nhandle_refcount(h), 1);
    // The name is read under the lock because a lookup may be changing it from another thread.
    lock_connection_name_mutex(h);
    EXPECT_STREQ(network_connection_name(h), ">>unknown address<<");
    unlock_connection_name_mutex(h);
    // A closed record takes no output, and says so with 0.
    EXPECT_EQ(network_send_line(h, "x", true, true), 0);
    EXPECT_TRUE(f->lines.empty());
    // A release from a worker only counts down; the next pass frees the record.
    std::thread([h] { decrement_nhandle_refcount(h); }).join();
    // The last reference is gone, so this pass may free the record; h must not be used after it.
    network_process_io(0);
}

TEST_F(Network_Test, FailedPassClosesAtOnceEvenWhileALookupHoldsTheRecord) {
    Socket_Pair pair;
    nhandle *h = pair.network;
    fake_connection *f = fakes.of(h);
    increment_nhandle_refcount(h);
    close(pair.ours);
    // The descriptor is closed already, so the pair must not keep its number.
    pair.ours = -1;
    ASSERT_TRUE(pass_until([&] { return f->closed_by_network; }));
    EXPECT_EQ(network_process_io(0), 0); // no longer watched
    // Gives back the lookup's reference, the last one, after which the next pass can free the
    // record.
    decrement_nhandle_refcount(h);
    network_process_io(0);
}

TEST_F(Network_Test, ServerClosingDuringALineStopsTheRead) {
    Socket_Pair pair;
    fake_connection *f = fakes.of(pair.network);
    // Closes the connection from within the delivery of its first line, while the same read still
    // has a second line and a telnet sequence to handle. Both must be dropped.
    fakes.after_line = [](fake_connection &c) { network_close(c.network); };
    feed(pair, {"a\rb\r" + IAC + WILL + "\x01"});
    EXPECT_EQ(f->lines, lines{text("a")});
    EXPECT_TRUE(sees_end_of_file(pair.ours));
}

TEST_F(Network_Test, LastReferenceDroppedByCountClosesAtTheNextPass) {
    Socket_Pair pair;
    fake_connection *f = fakes.of(pair.network);
    // Takes away the server's reference without network_close. The count alone closes nothing;
    // that is left to a pass, which treats it as the server's wish and reports no close.
    decrement_nhandle_refcount(pair.network);
    EXPECT_TRUE(sees_end_of_file(pair.ours));
    EXPECT_FALSE(f->closed_by_network);
}

TEST_F(Network_Test, ShutdownClosesHeldRecordsWithoutFreeingThem) {
    Socket_Pair pair;
    nhandle *h = pair.network;
    increment_nhandle_refcount(h);
    // Output still queued at shutdown has to be written before the socket closes.
    network_send_line(h, "last", true, true);
    network_shutdown();
    EXPECT_EQ(read_with_passes(pair.ours, 6), "last\r\n");
    EXPECT_TRUE(sees_end_of_file(pair.ours));
    // The reference taken above keeps the record and its names readable after the shutdown.
    lock_connection_name_mutex(h);
    EXPECT_STREQ(network_connection_name(h), ">>unknown address<<");
    unlock_connection_name_mutex(h);
    decrement_nhandle_refcount(h);
    network_process_io(0);
}

TEST_F(Network_Test, PausedInputIsNotRead) {
    Socket_Pair pair;
    fake_connection *f = fakes.of(pair.network);
    network_suspend_input(pair.network);
    send(pair.ours, "a\r", 2, 0);
    // Two bytes are waiting, yet the pass finds nothing to do: a paused connection is not watched
    // for input.
    EXPECT_EQ(network_process_io(50000), 0);
    // The bytes stayed in the socket meanwhile, so the line arrives without being sent again.
    network_resume_input(pair.network);
    ASSERT_TRUE(pass_until([&] { return !f->lines.empty(); }));
    EXPECT_EQ(f->lines, lines{text("a")});
}

// ---- what a pass watches ----

TEST_F(Network_Test, ReadyRecordsAreServedNewestFirst) {
    Socket_Pair older, newer;
    std::vector<nhandle *> order;
    fakes.after_line = [&](fake_connection &c) { order.push_back(c.network); };
    // Both lines are sent before a pass runs, the older connection's first, so the order served
    // follows the age of the records and not the arrival of the bytes.
    send(older.ours, "a\r", 2, 0);
    send(newer.ours, "b\r", 2, 0);
    ASSERT_TRUE(pass_until([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<nhandle *>{newer.network, older.network}));
}

// A pass that kept watching a record for room to write after its queue emptied, or a closed
// record's descriptor, would find it ready at once, and the main loop would spin.
TEST_F(Network_Test, EmptiedQueueAndClosedRecordAreNoLongerWatched) {
    Socket_Pair pair;
    ASSERT_EQ(network_send_line(pair.network, "hi", true, true), 1);
    // Reading the reply lets the passes empty the queue; the next pass then has to wait out its
    // time and return 0.
    EXPECT_EQ(read_with_passes(pair.ours, 4), "hi\r\n");
    EXPECT_EQ(network_process_io(20000), 0);

    // Unread input at the closed end would make its descriptor ready if it were still watched.
    send(pair.ours, "pending\r", 8, 0);
    network_close(pair.network);
    EXPECT_EQ(network_process_io(20000), 0);
}

// ---- registered descriptors ----

struct pipe_ends {
    int read_end, write_end;
    pipe_ends() {
        int fds[2];
        // A constructor cannot use ASSERT, so a failure leaves -1 in both ends; closing -1 merely
        // fails.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
        read_end = fds[0];
        write_end = fds[1];
    }
    ~pipe_ends() {
        close(read_end);
        close(write_end);
    }
};

// The callback is a plain function without captures, so what it records and what it shall change
// are kept at file scope.
std::vector<std::pair<int, void *>> calls;
std::vector<int> to_unregister;
int to_register = -1;

void record_call(int fd, void *data) {
    calls.emplace_back(fd, data);
    // Changes the set of registered descriptors while a pass is calling back, as a real callback
    // may.
    for (int other : to_unregister)
        network_unregister_fd(other);
    if (to_register >= 0) network_register_fd(to_register, record_call, nullptr, nullptr);
    // Reset so that a later callback of the same pass does not register the descriptor again.
    to_register = -1;
}

struct Registered_Test : Network_Test {
    Registered_Test() {
        // Drops what an earlier test left in the shared vectors.
        calls.clear();
        to_unregister.clear();
    }
};

TEST_F(Registered_Test, ReadableAndWritableCallbacks) {
    pipe_ends p;
    int data;
    // Only the address of data matters, as a mark that must come back unchanged; its value is not
    // read.
    network_register_fd(p.read_end, record_call, nullptr, &data);
    EXPECT_EQ(network_process_io(10000), 0);
    ASSERT_EQ(write(p.write_end, "x", 1), 1);
    EXPECT_EQ(network_process_io(1000000), 1);
    // Comparing the whole vector also shows that the callback ran once and no more.
    EXPECT_EQ(calls, (std::vector<std::pair<int, void *>>{{p.read_end, &data}}));
    network_unregister_fd(p.read_end);
    // An empty pipe has room, so the write end is ready at once.
    network_register_fd(p.write_end, nullptr, record_call, nullptr);
    EXPECT_EQ(network_process_io(1000000), 1);
    EXPECT_EQ(calls.back().first, p.write_end);
    network_unregister_fd(p.write_end);
}

TEST_F(Registered_Test, TableGrowsAndCallbacksMayChangeIt) {
    std::vector<std::unique_ptr<pipe_ends>> pipes;
    for (int i = 0; i < 7; i++) {
        pipes.push_back(std::make_unique<pipe_ends>());
        network_register_fd(pipes.back()->read_end, record_call, nullptr, nullptr);
        // record_call does not read these bytes, so the same descriptors are ready again in the
        // second pass.
        ASSERT_EQ(write(pipes.back()->write_end, "x", 1), 1);
    }
    network_process_io(1000000);
    EXPECT_EQ(calls.size(), 7u);
    // The first callback unregisters the second descriptor and registers one that is ready too;
    // neither is served in this pass.
    calls.clear();
    pipe_ends late;
    ASSERT_EQ(write(late.write_end, "x", 1), 1);
    // Works because descriptors are served in the order registered: the callback for the first
    // runs before the second has had its turn.
    to_unregister = {pipes[1]->read_end};
    to_register = late.read_end;
    network_process_io(1000000);
    to_unregister.clear();
    // Seven were registered and ready; without the one just unregistered six remain, and the new
    // one waits for a later pass.
    EXPECT_EQ(calls.size(), 6u);
    for (auto &[fd, data] : calls) {
        EXPECT_NE(fd, pipes[1]->read_end);
        EXPECT_NE(fd, late.read_end);
    }
    // Unregisters before the pipes close. The second descriptor is already out, so repeating the
    // call for it must do no harm.
    for (auto &p : pipes)
        network_unregister_fd(p->read_end);
    network_unregister_fd(late.read_end);
}

TEST_F(Registered_Test, UnregisteredDescriptorIsNoLongerWatched) {
    pipe_ends p;
    network_register_fd(p.read_end, record_call, nullptr, nullptr);
    // One pass with the descriptor registered puts it under watch, so the later steps test its
    // removal and not just its absence.
    EXPECT_EQ(network_process_io(10000), 0);
    ASSERT_EQ(write(p.write_end, "x", 1), 1);
    network_unregister_fd(p.read_end);
    // The unread byte would end this wait early if the descriptor were still watched.
    EXPECT_EQ(network_process_io(20000), 0);
    EXPECT_TRUE(calls.empty());
}

// ---- names ----

struct rewrite_case {
    const char *host, *service;
    int result;
    const char *ip;
    uint16_t source_port;
};

TEST_F(Network_Test, ProxyRewriteTakesNumericAddressesOnly) {
    const rewrite_case cases[] = {
        {"127.0.0.5", "4321", 0, "127.0.0.5", 4321}, {"::1", "65535", 0, "::1", 65535},
        {"localhost", "80", -1, nullptr, 0},         {"127.0.0.5", "65536", -1, nullptr, 0},
        {"127.0.0.5", "80x", -1, nullptr, 0},
    };
    for (const rewrite_case &c : cases) {
        Socket_Pair pair;
        int failures = log.count("getaddrinfo failed while rewriting connection_name: ");
        ASSERT_EQ(rewrite_connection_name(pair.network, "", "", c.host, c.service), c.result)
            << c.host << " " << c.service;
        if (c.result == 0) {
            EXPECT_EQ(network_ip_address(pair.network), c.ip);
            lock_connection_name_mutex(pair.network);
            EXPECT_STREQ(network_connection_name(pair.network), c.ip);
            unlock_connection_name_mutex(pair.network);
            EXPECT_EQ(network_source_port(pair.network), c.source_port);
        } else {
            EXPECT_EQ(log.count("getaddrinfo failed while rewriting connection_name: "),
                      failures + 1);
            EXPECT_EQ(network_ip_address(pair.network), ">>unknown address<<");
        }
        network_close(pair.network);
    }
}

TEST_F(Network_Test, NameLookupRewriteChangesTheRecordItIsHandedUntilItCloses) {
    Socket_Pair pair;
    EXPECT_EQ(network_name_lookup_rewrite(pair.network, 7, "found.name"), 0);
    EXPECT_EQ(log.count("NAME_LOOKUP: connection_name for #7 changed from `>>unknown address<<` to "
                        "`found.name`"),
              1);
    lock_connection_name_mutex(pair.network);
    EXPECT_STREQ(network_connection_name(pair.network), "found.name");
    unlock_connection_name_mutex(pair.network);
    // Closed while a lookup holds it: the name stays.
    increment_nhandle_refcount(pair.network);
    network_close(pair.network);
    EXPECT_EQ(network_name_lookup_rewrite(pair.network, 7, "too.late"), -1);
    lock_connection_name_mutex(pair.network);
    EXPECT_STREQ(network_connection_name(pair.network), "found.name");
    unlock_connection_name_mutex(pair.network);
    decrement_nhandle_refcount(pair.network);
}

TEST_F(Network_Test, LookupOfAnAddressThatDoesNotResolveGivesTheCurrentName) {
    Socket_Pair pair;
    std::string name;
    EXPECT_EQ(lookup_network_connection_name(pair.network, &name), -1);
    EXPECT_EQ(name, ">>unknown address<<");
}

// ---- listeners and accepting ----

struct Loopback_Test : Network_Test {
    uint16_t port = free_loopback_port();
    nlistener *listener = nullptr;
    std::string name, ip;
    uint16_t bound_port = 0;

    void SetUp() override {
        std::string port_text = std::to_string(port);
        const char *words[] = {"-4", "127.0.0.1", port_text.c_str()};
        Var desc;
        ASSERT_EQ(network_initialize(3, const_cast<char **>(words), &desc), 1);
        ASSERT_EQ(network_make_listener(nullptr, desc, &listener, &name, &ip, &bound_port, false),
                  E_NONE);
        ASSERT_TRUE(network_listen(listener));
    }
};

TEST_F(Loopback_Test, AcceptedConnectionCarriesBothSides) {
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(name, "127.0.0.1");
    EXPECT_EQ(bound_port, port);
    int client = connect_to("127.0.0.1", port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(pass_until([&] { return fakes.connections.size() == 1; }));
    fake_connection *f = fakes.connections[0].get();
    EXPECT_FALSE(f->outbound);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(client, reinterpret_cast<sockaddr *>(&local), &length);
    int client_port = ntohs(local.sin_port);
    std::string peer = "127.0.0.1 [127.0.0.1], port " + std::to_string(client_port);
    EXPECT_EQ(full_network_connection_name(f->network, false),
              "127.0.0.1 [127.0.0.1], port " + std::to_string(port) + " from " + peer);
    EXPECT_EQ(full_network_connection_name(f->network, true),
              "port " + std::to_string(port) + " from " + peer);
    EXPECT_STREQ(network_protocol(f->network), "IPv4");
    EXPECT_TRUE(network_is_localhost(f->network));
    EXPECT_EQ(network_source_port(f->network), port);
    EXPECT_EQ(network_port(f->network), client_port);
    std::string found;
    EXPECT_EQ(lookup_network_connection_name(f->network, &found), 0);
    EXPECT_FALSE(found.empty());
    ASSERT_EQ(send(client, "hello\r\n", 7, 0), 7);
    ASSERT_TRUE(pass_until([&] { return !f->lines.empty(); }));
    EXPECT_EQ(f->lines, lines{text("hello")});
    close(client);
    EXPECT_TRUE(pass_until([&] { return f->closed_by_network; }));
}

TEST_F(Loopback_Test, OutboundConnection) {
    Var request = list_of_values({str_dup_var("127.0.0.1"), int_var(port)});
    ASSERT_EQ(network_open_connection(request, nullptr, false), E_NONE);
    ASSERT_EQ(fakes.connections.size(), 1u);
    fake_connection *out = fakes.connections[0].get();
    EXPECT_TRUE(out->outbound);
    EXPECT_EQ(network_source_port(out->network), 0);
    EXPECT_EQ(network_port(out->network), port);
    ASSERT_TRUE(pass_until([&] { return fakes.connections.size() == 2; }));
    fake_connection *in = fakes.connections[1].get();
    network_send_line(out->network, "over", true, true);
    ASSERT_TRUE(pass_until([&] { return !in->lines.empty(); }));
    EXPECT_EQ(in->lines, lines{text("over")});
    free_var(request);
}

TEST_F(Loopback_Test, OutboundRefusedAndMalformed) {
    network_close_listener(listener);
    struct request_case {
        Var request;
        error expected;
    };
    const request_case cases[] = {
        {list_of_values({str_dup_var("127.0.0.1"), int_var(port)}), E_INVARG}, // nothing listens
        {list_of_values({str_dup_var("127.0.0.1")}), E_ARGS},
        {list_of_values({str_dup_var("127.0.0.1"), str_dup_var("80")}), E_TYPE},
        {list_of_values({int_var(1), int_var(80)}), E_TYPE},
        {list_of_values({str_dup_var("127.0.0.1"), int_var(65536)}), E_INVARG},
        {list_of_values({str_dup_var("127.0.0.1"), int_var(-1)}), E_INVARG},
    };
    for (const request_case &c : cases) {
        EXPECT_EQ(network_open_connection(c.request, nullptr, false), c.expected);
        free_var(c.request);
    }
    EXPECT_EQ(log.count("open_network_connection error: Connection refused"), 1);
    EXPECT_TRUE(fakes.connections.empty());
}

TEST_F(Loopback_Test, OutboundOff) {
    const char *words[] = {"-O"};
    Var desc;
    ASSERT_EQ(network_initialize(1, const_cast<char **>(words), &desc), 1);
    Var request = list_of_values({str_dup_var("127.0.0.1"), int_var(port)});
    EXPECT_EQ(network_open_connection(request, nullptr, false), E_PERM);
    free_var(request);
}

// A peer whose backlog is full drops the handshake, so the connect can only time out.
TEST_F(Loopback_Test, OutboundConnectTimesOut) {
    set_server_option_stand_in("outbound_connect_timeout", int_var(1));
    int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(full, 0), 0);
    getsockname(full, reinterpret_cast<sockaddr *>(&a), &length);
    std::vector<int> waiting;
    for (int i = 0; i < 3; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        waiting.push_back(s);
    }
    Var request = list_of_values({str_dup_var("127.0.0.1"), int_var(ntohs(a.sin_port))});
    EXPECT_EQ(network_open_connection(request, nullptr, false), E_INVARG);
    EXPECT_EQ(log.count("open_network_connection error: Connection timed out"), 1);
    free_var(request);
    for (int s : waiting)
        close(s);
    close(full);
}

// ---- out of descriptors ----

// In a child process, since it lowers the descriptor limit: the last free descriptor takes a
// connection; the next ones are refused through the reserve descriptor; when even that cannot
// be taken again, the listener rests for a second with one log line per failure, and nothing
// panics. The reserve descriptor is made the highest one, so that a limit just below it leaves
// every watched descriptor within the limit (poll refuses more entries than the limit).
int check_failures = 0;
void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "failed: %s\n", what);
    check_failures++;
}

void set_descriptor_limit(rlim_t limit) {
    rlimit r;
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = limit;
    setrlimit(RLIMIT_NOFILE, &r);
}

int open_dummy() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool got_refusal(int client) {
    return read_with_passes(client, 10) == "*** full\r\n" && sees_end_of_file(client);
}

// network_initialize above 16 placeholders: the reserve descriptor's number.
int initialize_with_high_pocket(const char **words) {
    std::vector<int> placeholders;
    for (int i = 0; i < 16; i++)
        placeholders.push_back(open_dummy());
    Var desc;
    check(network_initialize(3, const_cast<char **>(words), &desc) == 1, "initialize");
    int after = open_dummy();
    close(after);
    for (int fd : placeholders)
        close(fd);
    return after - 1;
}

// Fills every free descriptor below `pocket` but the lowest, which it answers.
int fill_below(int pocket) {
    int lowest = open_dummy();
    for (int i = 0, fd = lowest; i < 64 && fd < pocket - 1; i++)
        fd = open_dummy();
    close(lowest);
    return lowest;
}

void refuse_when_out_of_descriptors() {
    Log_Capture log;
    Fake_Connections fakes;
    set_server_option_stand_in("no_name_lookup", int_var(1));
    uint16_t port = free_loopback_port();
    std::string port_text = std::to_string(port);
    const char *words[] = {"-4", "127.0.0.1", port_text.c_str()};
    int pocket = initialize_with_high_pocket(words);
    nlistener *listener;
    std::string name, ip;
    uint16_t bound;
    Var desc = int_var(port);
    check(network_make_listener(nullptr, desc, &listener, &name, &ip, &bound, false) == E_NONE,
          "listener");
    check(network_listen(listener), "listen");
    int clients[4];
    for (int &c : clients)
        c = connect_to("127.0.0.1", port);
    check(fill_below(pocket) < pocket, "room below the pocket");
    set_descriptor_limit(pocket + 1);

    check(pass_until([&] { return fakes.connections.size() == 1; }), "the first is accepted");
    check(pass_until([&] { return fakes.refusals == 1; }) && got_refusal(clients[1]),
          "the second is refused");
    fakes.during_refusal = [pocket] { set_descriptor_limit(pocket); };
    check(pass_until([&] { return fakes.refusals == 2; }) && got_refusal(clients[2]),
          "the third is refused");
    const char *empty = "Can't accept connection even by emptying pockets!";
    check(pass_until([&] { return log.count(empty) == 1; }), "no pocket for the fourth");
    check(network_process_io(200000) == 0 && network_process_io(200000) == 0, "the listener rests");
    set_descriptor_limit(pocket + 10);
    check(pass_until([&] { return fakes.connections.size() == 2; }),
          "the fourth is accepted later");
    check(log.count("Can't get a pocket descriptor: Too many open files") == 1, "one pocket line");
    check(log.count(empty) == 1, "one accept line");
    check(log.count("Waiting for network I/O") == 0, "every wait works");
    check(fakes.refusals == 2, "two refusals");
    for (int c : clients)
        close(c);
    if (check_failures) fprintf(stderr, "%s", log.text().c_str());
    _exit(check_failures);
}

TEST(Network_Descriptors, AcceptAndRefuseUnderASmallDescriptorLimit) {
    EXPECT_EXIT(refuse_when_out_of_descriptors(), ::testing::ExitedWithCode(0), "");
}

} // namespace
