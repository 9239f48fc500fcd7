// Tasks that read from a connection, through the real read() and read_http() and the real
// scheduler: which reads the queue refuses, which line goes to the reader and which does not,
// how a hang-up wakes it, and whole HTTP messages read from text lines and binary chunks,
// with what came after a message left queued in front of the rest; then a few messages that
// a client sends over a real connection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interpreter/functions.h"
#include "interpreter/vesk_cases.h"
#include "interpreter/world.h"
#include "language/source_text.h"
#include "runtime/list.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "server/fake_connections.h"
#include "server/fixtures/task_fixture.h"
#include "server/network.h"
#include "server/server.h"
#include "server/stand_ins.h"
#include "server/tasks.h"
#include "support/values.h"

namespace {

constexpr Objid CONNECTION = -7; // not logged in; its handler is #0

// keep(value) collects what tasks see.
using task_fixture::bf_keep;
using task_fixture::kept;

constexpr bf_spec reading_builtins[] = {{"keep", 1, 1, bf_keep, {TYPE_ANY}}};

class Reading : public ::testing::Test {
  protected:
    void SetUp() override {
        unregister_bi_functions();
        register_bi_functions();
        vesk_cases::register_test_builtins();
        register_builtins(reading_builtins);
        world::build();
        kept = new_list(0);
        EXPECT_EQ(world::add_verb(world::SYSTEM, "do_out_of_band_command",
                                  "keep({\"out of band\", argstr});"),
                  "");
    }
    void TearDown() override {
        clear_task_queues();
        free_var(kept);
        kept = none;
        world::tear_down();
        unregister_bi_functions();
    }

    // Runs source as a server task of the wizard on #5.
    static outcome run(const std::string &source) {
        return task_fixture::run_source(source, world::WIZARD);
    }

    static tqueue *connect() { return new_task_queue(CONNECTION, world::SYSTEM); }

    // A line as the connection hands it over: typed text, or a binary read's raw bytes.
    static void send(tqueue *q, const std::string &line, task_kind kind = TASK_INBAND) {
        const char *text = kind == TASK_BINARY
                               ? raw_bytes_to_binary(line.data(), static_cast<int>(line.size()))
                               : line.c_str();
        append_input_task(q, str_dup_var(text), kind, false);
        activate_tqueue(q);
    }

    // Runs what may run until nothing may, at most limit steps; then one step more, as the
    // main loop takes, in which queues left with nothing go idle and are freed.
    static void run_due_tasks(int limit = 40) {
        for (int i = 0; i < limit && next_task_start() == 0; i++) run_ready_tasks();
        run_ready_tasks();
    }

    // The in-band lines still queued, in order, as a literal list.
    static std::string queued_lines(const tqueue *q) {
        Var lines = new_list(0);
        for (const task *t : q->inband_input) lines = listappend(lines, var_ref(t->line));
        std::string text = literal(lines);
        free_var(lines);
        return text;
    }
};

// A reader that waits for the connection's next line, caught so that the error shows.
std::string reader_of(int reads, const char *read) {
    return "for i in [1.." + std::to_string(reads) + "]\n  keep(`" + read + " ! ANY');\nendfor";
}

TEST_F(Reading, TheReaderGetsTheNextInBandLine) {
    tqueue *q = connect();
    EXPECT_EQ(run(reader_of(2, "read(#-7)")), OUTCOME_SUSPENDED);
    EXPECT_TRUE(q->flags & TQ_READING);
    EXPECT_FALSE(q->flags & TQ_PARSING);
    send(q, "one");
    send(q, "#$#mcp x", TASK_OOB);
    send(q, "two");
    send(q, "three");
    run_due_tasks();
    // The out-of-band line still goes to its handler verb, between the two reads.
    EXPECT_EQ(literal(kept), R"({"one", {"out of band", "#$#mcp x"}, "two"})");
    EXPECT_FALSE(q->flags & TQ_READING);
    EXPECT_EQ(q->reading_vm, nullptr);
    EXPECT_EQ(queued_lines(q), "{}") << "the line after the reads went to the command loop";
}

// Input queued before the read wakes the queue at once.
TEST_F(Reading, InputAlreadyQueuedIsRead) {
    tqueue *q = connect();
    append_input_task(q, str_dup_var("early"), TASK_INBAND, false);
    EXPECT_EQ(run(reader_of(1, "read(#-7)")), OUTCOME_SUSPENDED);
    EXPECT_NE(q->usage, -1) << "activated by the read";
    run_due_tasks();
    EXPECT_EQ(literal(kept), R"({"early"})");
}

TEST_F(Reading, ReadsTheQueueRefuses) {
    struct refusal {
        const char *id;
        void (*setup)(tqueue *q);
        const char *kept; // what a read, two HTTP reads and a non-blocking read give
    } cases[] = {
        {"a connection that has gone, with nothing queued", [](tqueue *q) { free_task_queue(q); },
         "{E_INVARG, E_INVARG, E_INVARG, E_INVARG}"},
        {"a queue that already has a reader",
         [](tqueue *) { EXPECT_EQ(run(reader_of(1, "read(#-7)")), OUTCOME_SUSPENDED); },
         "{E_INVARG, E_INVARG, E_INVARG, 0}"},
        {"a queue that already has an HTTP reader",
         [](tqueue *) {
             EXPECT_EQ(run(reader_of(1, "read_http(\"request\", #-7)")), OUTCOME_SUSPENDED);
         },
         "{E_INVARG, E_INVARG, E_INVARG, 0}"},
    };
    const char *reads = "keep(`read(#-7) ! ANY');\nkeep(`read_http(\"request\", #-7) ! ANY');\n"
                        "keep(`read_http(\"response\", #-7) ! ANY');\nkeep(`read(#-7, 1) ! ANY');";
    for (const refusal &c : cases) {
        tqueue *q = connect();
        c.setup(q);
        uint16_t flags = q->flags;
        EXPECT_EQ(run(reads), OUTCOME_FINISHED) << c.id;
        EXPECT_EQ(literal(kept), c.kept) << c.id;
        EXPECT_EQ(q->flags, flags) << c.id << ": the waiting reader is left as it was";
        free_var(kept);
        kept = new_list(0);
        clear_task_queues();
    }
    // A player without a queue cannot be read from either; none is made for the read.
    EXPECT_EQ(run(reads), OUTCOME_FINISHED);
    EXPECT_EQ(literal(kept), "{E_INVARG, E_INVARG, E_INVARG, E_INVARG}");
    EXPECT_EQ(find_tqueue(CONNECTION, false), nullptr);
}

// A connection that went away still has its queued lines read, then the reader is woken.
TEST_F(Reading, AHangUpWakesTheReaderOnceItsInputIsRead) {
    tqueue *q = connect();
    send(q, "last words");
    free_task_queue(q);
    EXPECT_EQ(run(reader_of(1, "read(#-7)")), OUTCOME_SUSPENDED);
    run_due_tasks();
    EXPECT_EQ(find_tqueue(CONNECTION, false), nullptr) << "freed once nothing is left";
    EXPECT_EQ(run(reader_of(1, "read(#-7)")), OUTCOME_FINISHED) << "nothing left to read";
    // A reader already waiting is woken at once: the main loop must not sleep first.
    q = connect();
    EXPECT_EQ(run(reader_of(1, "read(#-7)")), OUTCOME_SUSPENDED);
    free_task_queue(q);
    EXPECT_EQ(next_task_start(), 0u);
    run_due_tasks();
    EXPECT_EQ(literal(kept), R"({"last words", E_INVARG, E_INVARG})");
    EXPECT_EQ(find_tqueue(CONNECTION, false), nullptr);
}

TEST_F(Reading, ANonBlockingReadTakesAnInBandLineAtOnce) {
    tqueue *q = connect();
    send(q, "#$#mcp x", TASK_OOB);
    send(q, "typed");
    EXPECT_EQ(run(reader_of(2, "read(#-7, 1)")), OUTCOME_FINISHED);
    EXPECT_EQ(literal(kept), R"({"typed", 0})");
    EXPECT_EQ(q->oob_input.size(), 1u) << "the out-of-band line stays queued";
}

struct http_case {
    const char *id;
    const char *type;               // "request" or "response"
    int reads;                      // read_http() calls in a row
    task_kind kind;                 // typed lines, or the raw bytes of binary reads
    std::vector<std::string> input;
    bool hang_up;                   // the connection closes after its input
    std::string kept;               // what the reads gave
    std::string left = "{}";        // the lines still queued afterwards
};

const std::vector<http_case> http_cases = {
    {"a chunked request in typed lines", "request", 1, TASK_INBAND,
     {"POST /up HTTP/1.1", "Transfer-Encoding: chunked", "", "4", "Wiki", "5", "pedia", "0", ""},
     false,
     R"({["body" -> "Wikipedia", "headers" -> ["Transfer-Encoding" -> "chunked"], "method" -> "POST", "uri" -> "/up"]})"},
    {"a chunked response in one read", "response", 1, TASK_BINARY,
     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\n\r\n\r\n0\r\n\r\n"},
     false,
     R"({["body" -> "abc~0D~0A", "headers" -> ["Transfer-Encoding" -> "chunked"], "status" -> 200]})"},
    {"a repeated header keeps its last value", "request", 1, TASK_INBAND,
     {"GET / HTTP/1.1", "Accept: text/plain", "Host: h", "accept: text/html", ""}, false,
     R"({["headers" -> ["accept" -> "text/html", "Host" -> "h"], "method" -> "GET", "uri" -> "/"]})"},
    {"a typed tilde is a tilde", "request", 1, TASK_INBAND, {"GET /~41 HTTP/1.1", ""}, false,
     R"({["headers" -> [], "method" -> "GET", "uri" -> "/~7E41"]})"},
    {"an upgrade leaves the new protocol's bytes queued", "request", 1, TASK_BINARY,
     {"GET /chat HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x02hi",
      "\x81\x01!"},
     false,
     R"({["headers" -> ["Connection" -> "Upgrade", "Upgrade" -> "websocket"], "method" -> "GET", "upgrade" -> 1, "uri" -> "/chat"]})",
     R"({"~81~02hi", "~81~01!"})"},
    {"garbage ends the read with the parser's error", "request", 1, TASK_INBAND,
     {"garbage", "GET / HTTP/1.1"}, false,
     R"({["error" -> {"HPE_INVALID_METHOD", "invalid HTTP method"}]})", R"({"GET / HTTP/1.1"})"},
    {"two pipelined requests in one read", "request", 2, TASK_BINARY,
     {"GET /one HTTP/1.1\r\nHost: h\r\n\r\nPOST /two HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"},
     false,
     R"({["headers" -> ["Host" -> "h"], "method" -> "GET", "uri" -> "/one"], ["body" -> "hi", "headers" -> ["Content-Length" -> "2"], "method" -> "POST", "uri" -> "/two"]})"},
    {"the rest of a read goes before the next read", "request", 2, TASK_BINARY,
     {"GET /one HTTP/1.1\r\n\r\nGET /tw", "o HTTP/1.1\r\n\r\n"}, false,
     R"({["headers" -> [], "method" -> "GET", "uri" -> "/one"], ["headers" -> [], "method" -> "GET", "uri" -> "/two"]})"},
    {"typed pipelined requests", "request", 2, TASK_INBAND,
     {"GET /a HTTP/1.1", "", "GET /b HTTP/1.1", ""}, false,
     R"({["headers" -> [], "method" -> "GET", "uri" -> "/a"], ["headers" -> [], "method" -> "GET", "uri" -> "/b"]})"},
    {"bytes after the last message are left for the command loop", "request", 1, TASK_BINARY,
     {"GET / HTTP/1.1\r\n\r\nlook\r\n"}, false,
     R"({["headers" -> [], "method" -> "GET", "uri" -> "/"]})", R"({"look~0D~0A"})"},
    {"a long rest is queued in pieces, in order", "request", 1, TASK_BINARY,
     {"GET / HTTP/1.1\r\n\r\n" + std::string(4096, 'a') + "bb"}, false,
     R"({["headers" -> [], "method" -> "GET", "uri" -> "/"]})",
     "{\"" + std::string(4096, 'a') + "\", \"bb\"}"},
    {"a response whose body runs to the hang-up", "response", 1, TASK_BINARY,
     {"HTTP/1.0 200 OK\r\n\r\nhel", "lo"}, true,
     R"({["body" -> "hello", "headers" -> [], "status" -> 200]})"},
    {"a request cut off by the hang-up", "request", 1, TASK_INBAND, {"GET / HTTP/1.1", "Host: h"},
     true, "{E_INVARG}"},
    {"a hang-up between messages", "response", 2, TASK_BINARY,
     {"HTTP/1.1 204 No Content\r\n\r\n"}, true,
     R"({["headers" -> [], "status" -> 204], E_INVARG})"},
};

// Each case: the reads wait first, then the input comes. Input is held from the command loop,
// so that what the reads leave stays queued.
TEST_F(Reading, HttpMessagesThroughReadHttp) {
    for (const http_case &c : http_cases) {
        tqueue *q = connect();
        q->flags |= TQ_HOLD_INPUT;
        std::string read = std::string("read_http(\"") + c.type + "\", #-7)";
        EXPECT_EQ(run(reader_of(c.reads, read.c_str())), OUTCOME_SUSPENDED) << c.id;
        EXPECT_TRUE(q->flags & TQ_PARSING) << c.id;
        for (const std::string &line : c.input) send(q, line, c.kind);
        if (c.hang_up) free_task_queue(q);
        run_due_tasks();
        EXPECT_EQ(literal(kept), c.kept) << c.id;
        if (c.hang_up) {
            EXPECT_EQ(find_tqueue(CONNECTION, false), nullptr) << c.id;
        } else {
            EXPECT_EQ(queued_lines(q), c.left) << c.id;
            EXPECT_FALSE(q->flags & (TQ_READING | TQ_PARSING)) << c.id;
        }
        free_var(kept);
        kept = new_list(0);
        clear_task_queues();
    }
}

// A body past the string limit ends the read with the error entry chosen for it, and the
// parser's state is clean for the next read.
TEST_F(Reading, ABodyOverTheLimitEndsTheRead) {
    size_t saved = stream_alloc_maximum;
    stream_alloc_maximum = 65;
    tqueue *q = connect();
    EXPECT_EQ(run(reader_of(2, "read_http(\"request\", #-7)")), OUTCOME_SUSPENDED);
    send(q, "POST / HTTP/1.1\r\nContent-Length: 70\r\n\r\n" + std::string(70, 'x'), TASK_BINARY);
    send(q, "GET /after HTTP/1.1\r\n\r\n", TASK_BINARY);
    run_due_tasks();
    stream_alloc_maximum = saved;
    EXPECT_EQ(literal(kept),
              R"({["error" -> {"TOO_LARGE", "message part longer than the string limit"}], )"
              R"(["headers" -> [], "method" -> "GET", "uri" -> "/after"]})");
}

} // namespace

// ---- over a real connection ----

namespace {

// A client on a socketpair, not logged in, whose connection the wizard's tasks read.
class Reading_Connection : public Reading {
  protected:
    std::unique_ptr<Socket_Pair> client;
    shandle *connection = nullptr;

    void SetUp() override {
        Reading::SetUp();
        set_server_option_stand_in("no_name_lookup", int_var(1));
        client = std::make_unique<Socket_Pair>();
        connection = all_connections();
        ASSERT_NE(connection, nullptr);
        settle(); // the login line every new connection starts with
    }
    void TearDown() override {
        forget_connections();
        network_shutdown();
        client.reset();
        clear_server_options_stand_in();
        Reading::TearDown();
    }

    // Network passes and tasks until a few rounds in a row find no task to run (bounded).
    static void settle() {
        for (int round = 0, quiet = 0; round < 200; round++) {
            network_process_io(0);
            quiet = next_task_start() == 0 ? 0 : quiet + 1;
            run_ready_tasks();
            if (quiet == 3) return;
        }
        ADD_FAILURE() << "the server did not settle";
    }
    void binary_mode() {
        connection->binary = true;
        network_set_connection_binary(connection->nhandle, true);
    }
    // A reader of reads messages of type from the connection.
    void read_http(int reads, const char *type) {
        std::string read = std::string("read_http(\"") + type + "\", toobj(" +
                           std::to_string(connection->player) + "))";
        EXPECT_EQ(run(reader_of(reads, read.c_str())), OUTCOME_SUSPENDED);
    }
    void client_sends(const std::string &bytes) {
        ASSERT_TRUE(write_with_passes(client->ours, bytes));
        settle();
    }
};

TEST_F(Reading_Connection, TwoPipelinedRequestsInOneBinaryRead) {
    binary_mode();
    read_http(2, "request");
    client_sends("GET /one HTTP/1.1\r\nHost: h\r\n\r\nPOST /two HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(literal(kept),
              R"({["headers" -> ["Host" -> "h"], "method" -> "GET", "uri" -> "/one"], )"
              R"(["body" -> "abc", "headers" -> ["Content-Length" -> "3"], "method" -> "POST", "uri" -> "/two"]})");
}

// Typed lines lose their line ends and their unprintable bytes to the connection; the tilde
// is a tilde.
TEST_F(Reading_Connection, ARequestInTextMode) {
    read_http(1, "request");
    client_sends("GET /~41 HTTP/1.1\r\nX-Bell: a\ab\nHost: h\r\n\r\n");
    EXPECT_EQ(literal(kept),
              R"({["headers" -> ["Host" -> "h", "X-Bell" -> "ab"], "method" -> "GET", "uri" -> "/~7E41"]})");
}

TEST_F(Reading_Connection, AResponseThatEndsWithTheConnection) {
    binary_mode();
    read_http(1, "response");
    client_sends("HTTP/1.0 200 OK\r\nServer: s\r\n\r\n\x01\x02 bytes");
    EXPECT_EQ(literal(kept), "{}");
    close(client->ours);
    client->ours = -1;
    settle();
    EXPECT_EQ(literal(kept), R"({["body" -> "~01~02 bytes", "headers" -> ["Server" -> "s"], "status" -> 200]})");
}

} // namespace
