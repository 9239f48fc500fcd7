// Reading HTTP messages from input lines: which line ends a read, the map a read gives (or
// INT 0), what it leaves of its line, the parser's errors, and the state left for the next
// read. Forked and suspended tasks: the per-user limit, resuming, and the task section of the
// database file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/db_file.h"
#include "database/db_io.h"
#include "database/db_objects.h"
#include "database/hooks.h"
#include "database/waif.h"
#include "interpreter/functions.h"
#include "interpreter/task_hooks.h"
#include "interpreter/vesk_cases.h"
#include "interpreter/world.h"
#include "language/source_text.h"
#include "runtime/list.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "server/fixtures/task_fixture.h"
#include "server/stand_ins.h"
#include "server/tasks.h"
#include "support/log_capture.h"
#include "support/memory_files.h"
#include "support/values.h"

namespace {

// TEXT lines arrive without their line end, and the read puts CR LF back before parsing. RAW lines
// are binary strings that carry their own ends, so one may stop in the middle of a header, and ~XX
// in them stands for a byte.
constexpr http_line_kind TEXT = http_line_kind::END_REMOVED;
constexpr http_line_kind RAW = http_line_kind::ENDS_KEPT;

struct read_case {
    const char *id;
    http_parser_type type;
    http_line_kind kind;
    std::vector<std::string> lines; // the read ends with the last one, not before
    std::string result;             // its literal
    std::vector<std::string> rest = {}; // what the last line left after the message
};

// Any value still held here would be carried into the next read, so each of the six must be back
// to none.
bool all_none(const http_parsing_state *st) {
    for (Var v : {st->uri, st->headers, st->header_field, st->header_value, st->body, st->result})
        if (v.type != TYPE_NONE) return false;
    return true;
}

// Feeds the lines to a fresh read; checks that only the last one ends it and that the state
// is reset afterwards; answers the result's literal ("still waiting" when no line ended it).
std::string read_lines(http_parsing_state *st, const read_case &c) {
    start_http_parsing(st, c.type, nullptr);
    // The first line that ends the read also ends the loop. If that is not the last one, the count
    // check reports it and the remaining lines are not fed.
    for (size_t i = 0; i < c.lines.size(); i++) {
        http_step_outcome out = http_parse_line(st, c.lines[i].c_str(), c.kind);
        if (!out.finished) continue;
        std::string text = literal(out.result);
        // The result belongs to the caller once the read is finished, so it is freed as soon as
        // its literal is taken.
        free_var(out.result);
        EXPECT_EQ(i + 1, c.lines.size()) << c.id << ": ended early, with " << text;
        EXPECT_EQ(out.rest, c.rest) << c.id;
        EXPECT_EQ(st->status, HTTP_STATE_RESET) << c.id;
        EXPECT_TRUE(all_none(st)) << c.id;
        return text;
    }
    // Not reported here: the comparison in check_reads() fails on this text, as no case expects
    // it.
    return "still waiting";
}

void check_reads(const std::vector<read_case> &cases) {
    // One state serves the whole table, so a case that leaves something behind also spoils the
    // cases after it.
    http_parsing_state *st = new_http_parsing_state();
    for (const read_case &c : cases)
        EXPECT_EQ(read_lines(st, c), c.result) << c.id;
    free_http_parsing_state(st);
}

// Results are binary strings, whichever kind of line was read. The text "/~41" is four plain
// characters, and its tilde comes back as ~7E, giving "/~7E41". In a raw line ~C3 is one byte and
// comes back as ~C3. A header repeated in another case replaces both the earlier value and its
// spelling.
TEST(HttpRead, Messages) {
    // Restored line ends count towards the body length: "hello" and "world" fill 5 + 2 + 5 = 12
    // bytes, and the end of "world" is not needed. With length 4, "abc" is completed by the CR
    // alone, and the LF left over is not handed back, since the input never held it. A rest of
    // 5000 bytes comes back as pieces of 4096 and 904. An upgrade with a Content-Length ends after
    // its body, not at the blank line.
    check_reads({
        {"a request in three lines", HTTP_REQUEST, TEXT,
         {"GET /index.html HTTP/1.1", "Host: example.org", ""},
         R"(["headers" -> ["Host" -> "example.org"], "method" -> "GET", "uri" -> "/index.html"])"},
        {"a response", HTTP_RESPONSE, TEXT,
         {"HTTP/1.1 404 Not Found", "Content-Length: 0", ""},
         R"(["headers" -> ["Content-Length" -> "0"], "status" -> 404])"},
        {"a repeated header keeps the last value", HTTP_REQUEST, TEXT,
         {"GET / HTTP/1.1", "X-Tag: one", "Host: h", "x-tag: two", ""},
         R"(["headers" -> ["Host" -> "h", "x-tag" -> "two"], "method" -> "GET", "uri" -> "/"])"},
        {"an empty value does not join the next name", HTTP_REQUEST, TEXT,
         {"GET / HTTP/1.1", "X-Empty:", "Host: h", ""},
         R"(["headers" -> ["Host" -> "h", "X-Empty" -> ""], "method" -> "GET", "uri" -> "/"])"},
        {"a body", HTTP_REQUEST, TEXT,
         {"POST /form HTTP/1.1", "Content-Length: 5", "", "hello"},
         R"(["body" -> "hello", "headers" -> ["Content-Length" -> "5"], "method" -> "POST", "uri" -> "/form"])"},
        {"a body over lines keeps its line ends", HTTP_REQUEST, TEXT,
         {"PUT /f HTTP/1.1", "Content-Length: 12", "", "hello", "world"},
         R"(["body" -> "hello~0D~0Aworld", "headers" -> ["Content-Length" -> "12"], "method" -> "PUT", "uri" -> "/f"])"},
        {"a chunked body", HTTP_RESPONSE, TEXT,
         {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", "", "5", "hello", "0", ""},
         R"(["body" -> "hello", "headers" -> ["Transfer-Encoding" -> "chunked"], "status" -> 200])"},
        {"bytes after a whole message do not replace it, and are left", HTTP_REQUEST, TEXT,
         {"POST / HTTP/1.1", "Content-Length: 3", "", "abcGET /next HTTP/1.1"},
         R"(["body" -> "abc", "headers" -> ["Content-Length" -> "3"], "method" -> "POST", "uri" -> "/"])",
         {"GET /next HTTP/1.1"}},
        {"a body that ends in the restored line end leaves nothing", HTTP_REQUEST, TEXT,
         {"POST / HTTP/1.1", "Content-Length: 4", "", "abc"},
         R"(["body" -> "abc~0D", "headers" -> ["Content-Length" -> "4"], "method" -> "POST", "uri" -> "/"])"},
        {"a text line is taken as it is, tilde and all", HTTP_REQUEST, TEXT,
         {"GET /~41 HTTP/1.1", "X-Name: caf~C3", ""},
         R"(["headers" -> ["X-Name" -> "caf~7EC3"], "method" -> "GET", "uri" -> "/~7E41"])"},
        {"bytes outside ASCII, and the tilde, survive a raw read", HTTP_REQUEST, RAW,
         {"GET / HTTP/1.1~0D~0AX-Name: caf~C3~A9 ~7E~09x~0D~0A~0D~0A"},
         R"(["headers" -> ["X-Name" -> "caf~C3~A9 ~7E~09x"], "method" -> "GET", "uri" -> "/"])"},
        {"a raw read leaves the bytes after the message in binary form", HTTP_RESPONSE, RAW,
         {"HTTP/1.1 204 No Content~0D~0A~0D~0AHTTP/1.1 2~FF"},
         R"(["headers" -> [], "status" -> 204])", {"HTTP/1.1 2~FF"}},
        {"an upgrade leaves the new protocol's bytes", HTTP_REQUEST, RAW,
         {"GET /ws HTTP/1.1~0D~0AUpgrade: websocket~0D~0AConnection: Upgrade~0D~0A~0D~0A~81~05hello"},
         R"(["headers" -> ["Connection" -> "Upgrade", "Upgrade" -> "websocket"], "method" -> "GET", "upgrade" -> 1, "uri" -> "/ws"])",
         {"~81~05hello"}},
        {"a long rest comes back in pieces, in order", HTTP_REQUEST, RAW,
         {"GET / HTTP/1.1~0D~0A~0D~0A" + std::string(4096, 'a') + std::string(904, 'b')},
         R"(["headers" -> [], "method" -> "GET", "uri" -> "/"])",
         {std::string(4096, 'a'), std::string(904, 'b')}},
        {"an upgrade", HTTP_REQUEST, TEXT,
         {"GET /chat HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade", ""},
         R"(["headers" -> ["Connection" -> "Upgrade", "Upgrade" -> "websocket"], "method" -> "GET", "upgrade" -> 1, "uri" -> "/chat"])"},
        {"an upgrade waits for its body", HTTP_REQUEST, TEXT,
         {"POST /up HTTP/1.1", "Upgrade: x", "Connection: upgrade", "Content-Length: 2", "", "hi"},
         R"(["body" -> "hi", "headers" -> ["Connection" -> "upgrade", "Content-Length" -> "2", "Upgrade" -> "x"], "method" -> "POST", "upgrade" -> 1, "uri" -> "/up"])"},
        {"raw reads keep their own line ends", HTTP_REQUEST, RAW,
         {"GET /r HTTP/1.1~0D~0AHo", "st: a~0D~0A", "~0D~0A"},
         R"(["headers" -> ["Host" -> "a"], "method" -> "GET", "uri" -> "/r"])"},
        {"an empty raw read is no end of input", HTTP_RESPONSE, RAW,
         {"HTTP/1.1 200 OK~0D~0A", "", "Content-Length: 0~0D~0A~0D~0A"},
         R"(["headers" -> ["Content-Length" -> "0"], "status" -> 200])"},
    });
}

// A failing line ends the read at once, and the answer holds the error alone, without the URI or
// headers collected before it. Where the line cannot even be decoded the answer is the number 0:
// "~zz" has no hex digits after its tilde, and "~4" has one instead of two.
TEST(HttpRead, Failures) {
    check_reads({
        {"garbage for a request line", HTTP_REQUEST, TEXT, {"garbage"},
         R"(["error" -> {"HPE_INVALID_METHOD", "invalid HTTP method"}])"},
        {"a request to a response parser", HTTP_RESPONSE, TEXT, {"GET / HTTP/1.1"},
         R"(["error" -> {"HPE_INVALID_CONSTANT", "invalid constant string"}])"},
        {"an error after the message began", HTTP_REQUEST, TEXT,
         {"GET /a HTTP/1.1", "Bad Header"},
         R"(["error" -> {"HPE_INVALID_HEADER_TOKEN", "invalid character in header"}])"},
        {"an undecodable first line", HTTP_REQUEST, RAW, {"GET /~zz HTTP/1.1~0D~0A"}, "0"},
        {"an undecodable line drops the partial message", HTTP_REQUEST, RAW,
         {"GET / HTTP/1.1~0D~0A", "Host: h~0D~0A", "X: ~4"}, "0"},
    });
}

// The string limit bounds each text a read collects (in its binary form): past it the read
// ends with its own error instead of growing without end.
TEST(HttpRead, CollectedTextsStayWithinTheStringLimit) {
    // The limit is global, so it is put back at the end for the tests that follow.
    size_t saved = stream_alloc_maximum;
    stream_alloc_maximum = 25; // texts of 24 bytes
    // Lengths are those of the binary form. The body at the limit has 20 bytes but 10 + 6 + 8 = 24
    // characters, as its CR LF is written ~0D~0A. Nine control bytes take 9 * 3 = 27 characters
    // and fail, though their Content-Length is just 9. The run of digits in the other cases is 25
    // long, one too many even by itself.
    check_reads({
        {"a body at the limit", HTTP_REQUEST, TEXT,
         {"POST / HTTP/1.1", "Content-Length: 20", "", "0123456789", "01234567"},
         R"(["body" -> "0123456789~0D~0A01234567", "headers" -> ["Content-Length" -> "20"], "method" -> "POST", "uri" -> "/"])"},
        {"a body past it", HTTP_REQUEST, TEXT,
         {"POST / HTTP/1.1", "Content-Length: 25", "", "0123456789012345678901234"},
         R"(["error" -> {"TOO_LARGE", "message part longer than the string limit"}])"},
        {"a body past it in binary form", HTTP_REQUEST, RAW,
         {"POST / HTTP/1.1~0D~0AContent-Length: 9~0D~0A~0D~0A~01~02~03~04~05~06~07~08~09"},
         R"(["error" -> {"TOO_LARGE", "message part longer than the string limit"}])"},
        {"a URI past it", HTTP_REQUEST, TEXT, {"GET /0123456789012345678901234 HTTP/1.1"},
         R"(["error" -> {"TOO_LARGE", "message part longer than the string limit"}])"},
        {"a header name past it", HTTP_REQUEST, TEXT,
         {"GET / HTTP/1.1", "X-0123456789012345678901234: v"},
         R"(["error" -> {"TOO_LARGE", "message part longer than the string limit"}])"},
        {"a header value past it", HTTP_REQUEST, TEXT,
         {"GET / HTTP/1.1", "X: 0123456789012345678901234"},
         R"(["error" -> {"TOO_LARGE", "message part longer than the string limit"}])"},
    });
    stream_alloc_maximum = saved;
}

// A read abandoned half way (its task was killed) leaves nothing in the next one.
TEST(HttpRead, StartingDropsWhatAnEarlierReadLeft) {
    http_parsing_state *st = new_http_parsing_state();
    start_http_parsing(st, HTTP_REQUEST, nullptr);
    // No blank line follows, so the read stops with a URI and a header already collected. The
    // second read must show neither: its headers are an empty map.
    for (const char *line : {"GET /old HTTP/1.1", "X-Old: 1"})
        EXPECT_FALSE(http_parse_line(st, line, TEXT).finished);
    EXPECT_EQ(read_lines(st, {"fresh", HTTP_REQUEST, TEXT, {"GET /new HTTP/1.1", ""}, ""}),
              R"(["headers" -> [], "method" -> "GET", "uri" -> "/new"])");
    free_http_parsing_state(st);
}

} // namespace

// ---- forked and suspended tasks ----

namespace {

Var kept = none; // what keep() was given, a LIST while a test runs
double wait_seconds; // the time of the next wait_for()

package bf_keep(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    // The list may move when it grows, so the answer of listappend() has to be stored back.
    kept = listappend(kept, args.ref(1));
    return no_var_pack();
}

// Runs after the built-in has returned its suspend pack, when the vm can be handed to the queue. A
// null time means that no clock will wake the task.
error suspend_forever(vmstruct *vm, void *) { return enqueue_suspended_task(vm, nullptr); }
// The time is passed by address, and by then the built-in's own variables are gone. That is why it
// stands in a variable of the namespace.
error suspend_for(vmstruct *vm, void *) { return enqueue_suspended_task(vm, &wait_seconds); }

package bf_wait_forever(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_suspend_pack(suspend_forever, nullptr);
}

package bf_wait_for(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    // Stored before the pack is returned, because suspend_for() reads it afterwards. Each
    // suspension overwrites the time of the one before.
    wait_seconds = args[1].v.fnum;
    return make_suspend_pack(suspend_for, nullptr);
}

constexpr bf_spec section_builtins[] = {
    {"keep", 1, 1, bf_keep, {TYPE_ANY}},
    {"wait_forever", 0, 0, bf_wait_forever},
    {"wait_for", 1, 1, bf_wait_for, {TYPE_FLOAT}},
};

// The task section as a checkpoint writes it.
std::string written_section() {
    // Taken before the writing, as the last step needs it to undo the numbers that anonymous
    // objects got for the file.
    Objid last = db_last_used_objid();
    Memory_Output out;
    waif_before_saving();
    write_task_queue();
    waif_after_saving();
    dbpriv_unnumber_anonymous(last);
    return out.contents();
}

// ok is what read_task_queue() answered, 1 for a section it accepted and 0 for one it refused. log
// holds the messages written meanwhile, where a refusal gives its reason.
struct Section_Read {
    int ok;
    std::string log;
};

// Reads text at version as a load does, its end included.
Section_Read read_section(std::string text, uint32_t version = CURRENT_DB_VERSION) {
    // The version is a global that the reader consults, so it is changed for this one read and
    // restored at the end.
    uint32_t saved = dbio_input_version;
    dbio_input_version = version;
    // The stream reads straight from the string's own buffer. text is therefore a copy owned by
    // this function and must live until fclose().
    FILE *file = fmemopen(text.data(), text.size(), "r");
    dbpriv_set_dbio_input(file);
    Section_Read r{0, ""};
    waif_before_loading();
    r.log = log_of([&] { r.ok = read_task_queue(); });
    waif_after_loading();
    // The reader's input is unset before the stream is closed, so it does not point to a closed
    // file.
    dbpriv_set_dbio_input(nullptr);
    fclose(file);
    dbpriv_after_load();
    free_reordered_rt_env_values();
    dbio_input_version = saved;
    return r;
}

// The one externally kept task, offered with the status a background job gives.
vmstruct *external_vm = nullptr;

// Unlike a holder that supports kills, it keeps the pointer whatever the closure answers. The
// tests free external_vm themselves and set it to null, after which nothing is offered.
task_enum_action offer_external(task_closure closure, void *data) {
    return external_vm ? closure(external_vm, "waiting on thread 3", data) : TEA_CONTINUE;
}

// The tests queue tasks with run(), turn the queue into text with written_section(), empty it and
// load the text with read_section(). What was loaded is checked by taking the waiting tasks out,
// by writing the section again or by running the tasks and looking at kept.
class Task_Section : public ::testing::Test {
  protected:
    void SetUp() override {
        unregister_bi_functions();
        register_bi_functions();
        vesk_cases::register_test_builtins();
        register_builtins(section_builtins);
        world::build();
        kept = new_list(0);
        // The verb answers {"got", value} when its suspension returns and {"raised", code} when it
        // raises, so the kept value tells in which way a task was resumed.
        EXPECT_EQ(world::add_verb(world::ROOT, "wait",
                                  "try\n  return {\"got\", wait_forever()};\nexcept e (ANY)\n"
                                  "  return {\"raised\", e[1]};\nendtry\n"),
                  "");
    }
    void TearDown() override {
        // The queues go first, while the world their tasks run in still exists. The external task
        // is in no queue, so it is freed separately, and its pointer is cleared because
        // offer_external() may be called again.
        clear_task_queues();
        if (external_vm) free_vm(external_vm, true);
        external_vm = nullptr;
        clear_server_options_stand_in();
        free_var(kept);
        kept = none;
        world::tear_down();
        unregister_bi_functions();
    }

    // Runs source as a server task of the programmer for the wizard on #5, with an id.
    static outcome run(const std::string &source) {
        return task_fixture::run_source(source, world::PROGRAMMER);
    }

    // Suspends a task that keeps what #5:wait() answers, and takes it out of the queue.
    static vmstruct *waiting_in_verb() {
        // keep() is outside the call, so nothing is kept until the task has been resumed and the
        // verb has returned.
        EXPECT_EQ(run("keep(#5:wait());"), OUTCOME_SUSPENDED);
        std::vector<task *> waiting = take_waiting_tasks();
        EXPECT_EQ(waiting.size(), 1u);
        // Null when nothing was waiting. The failed size check above does not stop the function,
        // so a caller may get this null.
        vmstruct *vm = waiting.empty() ? nullptr : waiting[0]->vm;
        // The false leaves the vm alone and frees just the task record around it. From here on the
        // caller owns the vm and must queue it, park it or free it.
        for (task *t : waiting) free_task(t, false);
        return vm;
    }

    // Runs what is due until nothing is, at most limit steps.
    static void run_due_tasks(int limit = 10) {
        // A next start of 0 means that a task is due now. Each step may make another task due,
        // hence the loop, and the limit stops it if a task keeps queueing itself.
        for (int i = 0; i < limit && next_task_start() == 0; i++) run_ready_tasks();
    }
};

// One fork of each kind and suspensions with and without a time.
void queue_forks_and_suspensions(outcome (*run)(const std::string &)) {
    // Each body names every variable of its program: the file keeps only those of the body.
    EXPECT_EQ(run("x = 5;\nfork (30)\n  keep(x);\nendfork"), OUTCOME_FINISHED);
    // The named fork also puts its task id into t, so the written variables include a number that
    // must survive the file.
    EXPECT_EQ(run("x = 5;\nfork t (60.6)\n  keep({x, t});\nendfork\nkeep(t);"),
              OUTCOME_FINISHED);
    // The variable y is used after the suspension, so its value has to be saved along with the vm.
    EXPECT_EQ(run("y = \"s\";\nwait_for(100.6);\nkeep(y);"), OUTCOME_SUSPENDED);
    EXPECT_EQ(run("keep(#5:wait());"), OUTCOME_SUSPENDED);
}

TEST_F(Task_Section, ForkedAndSuspendedTasksGoThroughTheFileUnchanged) {
    queue_forks_and_suspensions(run);
    const std::string first = written_section();
    EXPECT_NE(first.find("2 queued tasks\n"), std::string::npos) << first;
    EXPECT_NE(first.find("2 suspended tasks\n"), std::string::npos) << first;
    // The unbounded start in 64 bits: read back as a 32-bit number it would wake at once.
    EXPECT_NE(first.find("\n9223372036854775807 "), std::string::npos) << first;
    // Without this the old tasks would still be queued and would be written a second time beside
    // the loaded ones.
    clear_task_queues();
    Section_Read r = read_section(first);
    ASSERT_EQ(r.ok, 1) << r.log;
    // Comparing the texts covers ids, variables, programs and stacks at once. The checks below
    // then look at the kinds and the start times.
    EXPECT_EQ(written_section(), first);
    std::vector<task *> read = take_waiting_tasks();
    ASSERT_EQ(read.size(), 4u);
    // Starts are absolute times, so they are compared as distances from now, with two seconds
    // allowed for rounding and for the time the test takes.
    task_start now = task_start_after(0);
    // Earliest first: the forks at 30 and 60.6 seconds, the timed suspension, the unbounded.
    EXPECT_EQ(read[0]->kind, TASK_FORKED);
    EXPECT_EQ(read[1]->kind, TASK_FORKED);
    EXPECT_NEAR(static_cast<double>(read[0]->forked.start.seconds - now.seconds), 30, 2);
    // 60.6 seconds after a start at most 0.4 past a second is written as the second after.
    EXPECT_NEAR(static_cast<double>(read[1]->forked.start.seconds - now.seconds), 61, 2);
    EXPECT_EQ(read[2]->kind, TASK_SUSPENDED);
    // The 100.6 seconds are rounded up to a whole second as well, which gives 101.
    EXPECT_NEAR(static_cast<double>(read[2]->start.seconds - now.seconds), 101, 2);
    EXPECT_EQ(read[3]->start.seconds, FAR_FUTURE.seconds);
    // Taking the tasks out of the queue made the test their owner, and the true frees their
    // contents with them.
    for (task *t : read) free_task(t, true);
}

TEST_F(Task_Section, ALoadedForkRunsItsBodyWithItsVariables) {
    EXPECT_EQ(run("x = 5;\nfork t (0)\n  keep({x, t});\nendfork"), OUTCOME_FINISHED);
    std::string text = written_section();
    clear_task_queues();
    ASSERT_EQ(read_section(text).ok, 1);
    std::vector<task *> read = take_waiting_tasks();
    ASSERT_EQ(read.size(), 1u);
    int32_t id = read[0]->forked.id;
    read[0]->forked.start = {0, 0}; // written rounded, perhaps to the next second
    // Queued again after the change of start, as the queue is ordered by time. A start of 0 makes
    // the task due in the next step.
    enqueue_waiting(read[0]);
    run_due_tasks();
    // The body must see x as it was at the fork, and t as the id under which the loaded task is
    // known.
    EXPECT_EQ(literal(kept), "{{5, " + std::to_string(id) + "}}");
}

TEST_F(Task_Section, ReadersAndExternalTasksAreInterruptedAfterARestart) {
    register_task_queue(offer_external);
    external_vm = waiting_in_verb();
    // waiting_in_verb() expects to find one waiting task, which works repeatedly because each call
    // takes its own task out of the queue.
    vmstruct *readers[] = {waiting_in_verb(), waiting_in_verb()};
    tqueue *idle = find_tqueue(20, true), *active = find_tqueue(21, true);
    for (tqueue *q : {idle, active}) {
        // The comparison is used as an index: false, or 0, picks the first vm for the idle queue,
        // and true, or 1, the second for the active one.
        q->reading_vm = readers[q == active];
        q->flags |= TQ_READING;
    }
    // A reader whose queue has pending input is saved as well.
    append_input_task(active, str_dup_var("a line"), TASK_INBAND, false);
    activate_tqueue(active);
    const std::string first = written_section();
    // The two readers and the external task make three. None of them counts as suspended, since
    // the scheduler does not hold them.
    EXPECT_NE(first.find("0 suspended tasks\n3 interrupted tasks\n"), std::string::npos) << first;
    EXPECT_NE(first.find(std::to_string(external_vm->task_id) + " waiting on thread 3\n"),
              std::string::npos);
    // A reader has no status of its own, so the file gives it this fixed text, where the external
    // task has the words of its holder.
    for (tqueue *q : {idle, active})
        EXPECT_NE(first.find(std::to_string(q->reading_vm->task_id) + " interrupted reading task\n"),
                  std::string::npos);
    clear_task_queues();
    // clear_task_queues() does not reach the external task. If it were still offered, the second
    // section would again list an interrupted one.
    free_vm(external_vm, true);
    external_vm = nullptr;

    ASSERT_EQ(read_section(first).ok, 1);
    // Now suspended tasks due at once, which a further restart keeps as they are.
    const std::string second = written_section();
    EXPECT_NE(second.find("3 suspended tasks\n"), std::string::npos) << second;
    EXPECT_NE(second.find("0 interrupted tasks\n"), std::string::npos) << second;
    clear_task_queues();
    ASSERT_EQ(read_section(second).ok, 1);
    EXPECT_EQ(written_section(), second);
    run_due_tasks();
    // Each of the three resumes inside wait_forever() with E_INTRPT, which the verb catches. Two
    // trips through the file have not changed that.
    EXPECT_EQ(literal(kept),
              "{{\"raised\", E_INTRPT}, {\"raised\", E_INTRPT}, {\"raised\", E_INTRPT}}");
}

TEST_F(Task_Section, OlderSectionsRead) {
    // Older files stop earlier, so an end of input is accepted between the parts of the section,
    // and a missing part counts as empty. Clock records are three numbers on a line; the two here
    // must be passed over exactly, or the task count after them would not be found.
    struct {
        const char *id;
        uint32_t version;
        std::string text;
        size_t tasks;
    } cases[] = {
        {"version 9 has no interrupted tasks", 9, "0 clocks\n0 queued tasks\n0 suspended tasks\n",
         0},
        {"the file may end after the queued tasks", CURRENT_DB_VERSION, "0 clocks\n0 queued tasks\n",
         0},
        {"or after the suspended tasks", CURRENT_DB_VERSION,
         "0 clocks\n0 queued tasks\n0 suspended tasks\n", 0},
        {"clock records are read and dropped", CURRENT_DB_VERSION,
         "2 clocks\n1 2 3\n4 5 6\n0 queued tasks\n", 0},
    };
    for (auto &c : cases) {
        Section_Read r = read_section(c.text, c.version);
        EXPECT_EQ(r.ok, 1) << c.id << ": " << r.log;
        std::vector<task *> read = take_waiting_tasks();
        EXPECT_EQ(read.size(), c.tasks) << c.id;
        for (task *t : read) free_task(t, true);
    }
}

TEST_F(Task_Section, SuspendedTasksOfOlderFilesAndLaterYearsRead) {
    vmstruct *vm = waiting_in_verb();
    std::string vm_text;
    {
        // The block ends the capture once the text of the vm is taken, before a section is read.
        Memory_Output out;
        write_vm(vm);
        vm_text = out.contents();
    }
    free_vm(vm, true);
    // What follows the id decides how the header is read. After a line end there is no value, and
    // the task resumes with 0. After a space the value comes next, here its type 2 and then the
    // string. The start 4102444800 is above 2147483647, the largest signed 32-bit number, so it
    // shows that the start is read in 64 bits.
    struct {
        const char *id;
        std::string header;
        int64_t start;
        const char *resumed_with;
    } cases[] = {
        {"a header without a value", "4102444800 77\n", 4102444800, "{{\"got\", 0}}"},
        {"a 32-bit start", "2000000000 77 ", 2000000000, nullptr},
        {"a start after 2038", "4102444800 77 ", 4102444800, nullptr},
    };
    for (auto &c : cases) {
        std::string value = c.resumed_with ? "" : "2\nv\n"; // the string "v"
        // The pieces join without separators: the header's trailing space puts the value's type on
        // the same line, as in "2000000000 77 2".
        Section_Read r = read_section("0 clocks\n0 queued tasks\n1 suspended tasks\n" + c.header +
                                      value + vm_text + "0 interrupted tasks\n");
        ASSERT_EQ(r.ok, 1) << c.id << ": " << r.log;
        std::vector<task *> read = take_waiting_tasks();
        ASSERT_EQ(read.size(), 1u) << c.id;
        EXPECT_EQ(read[0]->start.seconds, c.start) << c.id;
        // The id comes from the header, and the loaded vm has to carry it.
        EXPECT_EQ(read[0]->vm->task_id, 77) << c.id;
        if (c.resumed_with) {
            // The start read from the file lies far ahead, so it is replaced to let the task run
            // now.
            read[0]->start = {0, 0};
            enqueue_waiting(read[0]);
            run_due_tasks();
            EXPECT_EQ(literal(kept), c.resumed_with) << c.id;
        } else {
            EXPECT_EQ(literal(read[0]->value), "\"v\"") << c.id;
            free_task(read[0], true);
        }
    }
}

// How a damaged case edits the good text at the first `from`.
enum edit_kind {
    REPLACE,    // from becomes to
    LINE_AFTER, // the line after from becomes to
    REST_AFTER, // all after from becomes to
};

std::string edited(std::string text, edit_kind kind, const std::string &from,
                   const std::string &to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // The text comes back undamaged, so the read that follows is accepted and the case fails there
    // as well.
    if (at == std::string::npos) return text;
    if (kind == REPLACE) return text.replace(at, from.size(), to);
    size_t after = at + from.size();
    if (kind == REST_AFTER) return text.substr(0, after) + to;
    // from has to end with its line end for LINE_AFTER, or the remainder of its own line is
    // replaced. The line end of the replaced line stays. If there is none, the count is larger
    // than what is left, and replace() stops at the end of the text.
    size_t end = text.find('\n', after);
    return text.replace(after, end - after, to);
}

TEST_F(Task_Section, DamagedSectionsAreRefusedWithTheirMessage) {
    register_task_queue(offer_external);
    // Taken out before the other tasks are queued, because the helper empties the waiting queue
    // and expects a single task in it.
    external_vm = waiting_in_verb();
    EXPECT_EQ(run("fork (30)\n  keep(1);\nendfork"), OUTCOME_FINISHED);
    EXPECT_EQ(run("fork (31)\n  keep(2);\nendfork"), OUTCOME_FINISHED);
    EXPECT_EQ(run("keep(#5:wait());"), OUTCOME_SUSPENDED);
    // One good text serves all cases: two forks, a suspended task and an interrupted one, so each
    // part of the section has something to damage.
    const std::string good = written_section();
    clear_task_queues();
    free_vm(external_vm, true);
    external_vm = nullptr;
    const std::string queued = "2 queued tasks\n", suspended = "1 suspended tasks\n",
                      interrupted = "1 interrupted tasks\n",
                      context = "5 -7 -8 1 -9 2 5 -10 1\n";
    // The count in a message is the number of records still to be read, the failing one included.
    // With two forks, damage in the first says 2 and in the second 1; of two clocks, the second
    // says 1. The count 99999999 is refused as a count, before any task is read under it.
    struct {
        const char *id;
        edit_kind kind;
        std::string from, to, message;
    } cases[] = {
        {"a clock count that is no number", REPLACE, "0 clocks", "no clocks",
         "READ_TASK_QUEUE: Bad clock count."},
        {"a clock record short of a number", REPLACE, "0 clocks\n", "2 clocks\n1 2 3\n4 5\n",
         "READ_TASK_QUEUE: Bad clock; count = 1"},
        {"a task count with the wrong words", REPLACE, queued, "2 queued task\n",
         "READ_TASK_QUEUE: Bad task count."},
        {"a negative task count", REPLACE, queued, "-2 queued tasks\n",
         "READ_TASK_QUEUE: Bad task count."},
        {"a task count past the file", REPLACE, queued, "99999999 queued tasks\n",
         "READ_TASK_QUEUE: Bad task count."},
        {"a task header with a word", LINE_AFTER, queued, "0 2 zero 5",
         "READ_TASK_QUEUE: Bad numbers, count = 2."},
        {"a task header with a fifth number", LINE_AFTER, queued, "0 2 1 5 6",
         "READ_TASK_QUEUE: Bad numbers, count = 2."},
        {"a task id of 0", LINE_AFTER, queued, "0 2 1 0", "READ_TASK_QUEUE: Bad numbers, count = 2."},
        {"a negative first line", LINE_AFTER, queued, "0 -2 1 5",
         "READ_TASK_QUEUE: Bad numbers, count = 2."},
        {"a damaged activation", REPLACE, context, "5 -7 -8 1 -9 2 5 -10 yes\n",
         "READ_TASK_QUEUE: Bad activation, count = 2."},
        {"a variable count that is no number", REPLACE, "24 variables", "x variables",
         "READ_TASK_QUEUE: Bad env, count = 2."},
        {"a body that does not compile", REPLACE, "keep(1);", "keep(1;",
         "READ_TASK_QUEUE: Bad program, count = 2."},
        {"the second body", REPLACE, "keep(2);", "keep(2;",
         "READ_TASK_QUEUE: Bad program, count = 1."},
        {"a suspended count with a word", REPLACE, suspended, "one suspended tasks\n",
         "READ_TASK_QUEUE: Bad suspended task count."},
        {"a suspended header with a word", LINE_AFTER, suspended, "soon 5 0",
         "READ_TASK_QUEUE: Bad suspended task header, count = 1"},
        {"a start past 64 bits", LINE_AFTER, suspended, "99999999999999999999 5 0",
         "READ_TASK_QUEUE: Bad suspended task header, count = 1"},
        {"a suspended task id of 0", LINE_AFTER, suspended, "1 0 0",
         "READ_TASK_QUEUE: Bad suspended task header, count = 1"},
        {"a tab after the header", LINE_AFTER, suspended, "1 5\t0",
         "READ_TASK_QUEUE: Bad suspended task value, count = 1"},
        {"a damaged suspended vm", REPLACE, "language version 17", "language version x",
         "READ_TASK_QUEUE: Bad suspended task vm, count = 1"},
        {"an interrupted count with the wrong words", REPLACE, interrupted, "1 interrupted\n",
         "READ_TASK_QUEUE: Bad interrupted task count."},
        {"an interrupted header without its status", REST_AFTER, interrupted, "77\n",
         "READ_TASK_QUEUE: Bad interrupted task header, count = 1"},
        {"the file ends at the status", REST_AFTER, interrupted, "77 ",
         "READ_TASK_QUEUE: Bad interrupted task status, count = 1"},
        {"a damaged interrupted vm", REST_AFTER, interrupted, "77 waiting\nnothing\n",
         "READ_TASK_QUEUE: Bad interrupted task vm, count = 1"},
    };
    for (auto &c : cases) {
        Section_Read r = read_section(edited(good, c.kind, c.from, c.to));
        EXPECT_EQ(r.ok, 0) << c.id;
        // The added line end makes the message match up to its end, so "count = 1" is not found
        // inside a larger count.
        EXPECT_NE(r.log.find(c.message + "\n"), std::string::npos) << c.id << ": " << r.log;
        // Tasks read before the damaged place may already be queued, and they must not stay for
        // the next case.
        discard_waiting_tasks();
    }
}

TEST_F(Task_Section, TheQueuedTaskLimit) {
    // A new task is allowed while fewer than the limit are queued: with the option at 2 and one
    // queued the answer is 1, with the option at 1 it is 0. The property is cut to 32 bits first,
    // so 2^32 + 1 counts as 1, and 0xFFFFFFFF as -1, which falls to the option. With no option set
    // there is no limit.
    struct {
        const char *id;
        Var property; // NONE: -1, which leaves it to the option
        Var option;   // NONE: not set
        int queued;
        int allowed;
    } cases[] = {
        {"no limit anywhere", none, none, 5, 1},
        {"the option allows one more", none, int_var(2), 1, 1},
        {"the option reached", none, int_var(1), 1, 0},
        {"the property before the option", int_var(0), int_var(10), 0, 0},
        {"only the low 32 bits of the property", int_var((Num{1} << 32) + 1), none, 1, 0},
        {"a negative property falls to the option", int_var(-1), int_var(1), 1, 0},
        {"low bits negative fall to the option", int_var(Num{0xFFFFFFFF}), none, 3, 1},
        {"a property of another type", str_dup_var("0"), none, 3, 1},
    };
    for (auto &c : cases) {
        // Tasks and options of the case before would count towards this one, so both are cleared.
        // The property needs no clearing, as it is set anew below.
        clear_task_queues();
        clear_server_options_stand_in();
        if (c.option.type != TYPE_NONE) set_server_option_stand_in("queued_task_limit", c.option);
        EXPECT_EQ(world::set_property("#2.queued_task_limit", c.property.type == TYPE_NONE
                                                                  ? int_var(-1)
                                                                  : c.property),
                  "");
        // The limit is already in force here, and no case queues more than it permits, so each
        // fork succeeds. The 100 seconds keep the tasks queued while they are counted.
        for (int i = 0; i < c.queued; i++)
            EXPECT_EQ(run("fork (100)\nendfork"), OUTCOME_FINISHED) << c.id;
        EXPECT_EQ(check_user_task_limit(world::PROGRAMMER), c.allowed) << c.id;
    }
    // A user with no queue has queued nothing; an invalid one has no property.
    clear_task_queues();
    set_server_option_stand_in("queued_task_limit", int_var(1));
    EXPECT_EQ(check_user_task_limit(world::WIZARD), 1);
    EXPECT_EQ(check_user_task_limit(9999), 1);
}

TEST_F(Task_Section, AResumedTaskGoesOnWithTheValueOrTheError) {
    struct {
        const char *id;
        Var value;
        const char *want;
    } cases[] = {
        {"a value", str_dup_var("hello"), "{{\"got\", \"hello\"}}"},
        {"an error", err_var(E_INVARG), "{{\"raised\", E_INVARG}}"},
    };
    for (auto &c : cases) {
        free_var(kept);
        kept = new_list(0);
        // The vm is outside the queue at this point, and resume_task() puts it back with the value
        // it is to receive.
        vmstruct *vm = waiting_in_verb();
        ASSERT_NE(vm, nullptr);
        // Read now, because the vm no longer exists once the task has run to its end.
        int32_t id = vm->task_id;
        resume_task(vm, c.value);
        // Due but not yet run, the task is still found under its id. After it has finished, the
        // same search gives null.
        EXPECT_EQ(find_suspended_task(id), vm) << c.id;
        EXPECT_EQ(literal(kept), "{}") << c.id << ": not before the scheduler runs it";
        run_due_tasks();
        EXPECT_EQ(literal(kept), c.want) << c.id;
        EXPECT_EQ(find_suspended_task(id), nullptr) << c.id;
    }
}

} // namespace
