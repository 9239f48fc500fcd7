// The scheduler with a fake clock and entry points that only record what they were asked to
// run: which queue runs next, what running charges, when the main loop may wait, how queues
// become active, idle and freed, how input lines are taken, and task ids.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interpreter/task_hooks.h"
#include "language/eval_env.h"
#include "language/program.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/utils.h"
#include "database/db_verbs.h"
#include "database/property_world.h"
#include "database/waif.h"
#include "server/tasks.h"
#include "support/values.h"

namespace {

task_start fake_now{1000, 0};
int64_t fake_second = 1000;
// What the fake entry points were asked, in order; " | " ends a scheduling step.
std::string calls;

void record(const std::string &what) {
    if (!calls.empty() && calls.substr(calls.size() - 3) != " | ") calls += ", ";
    calls += what;
}

std::string player_text(Objid player) { return "#" + std::to_string(player); }

// A command line "costN ..." takes N seconds of the wall clock; a blank one is no command.
int fake_command(tqueue *q, const char *line) {
    if (line[strspn(line, " ")] == '\0') {
        record(player_text(q->player) + " blank");
        return 0;
    }
    record(player_text(q->player) + " " + line);
    if (strncmp(line, "cost", 4) == 0) fake_second += atoi(line + 4);
    return 1;
}

int fake_login(tqueue *q, const char *line) {
    record("login " + player_text(q->player) + " '" + line + "'");
    return 1;
}

outcome fake_forked(Program *program, Var *rt_env, activation a, int vector) {
    record("fork " + std::to_string(current_task_id) + " v" + std::to_string(vector));
    a.prog = program_ref(program);
    a.rt_env = rt_env;
    free_activation(&a, false);
    return OUTCOME_FINISHED;
}

outcome fake_resume(vmstruct *vm, Var value) {
    record("resume " + std::to_string(current_task_id) + " " + literal(value) + " local " +
           literal(current_local));
    free_vm(vm, true);
    return OUTCOME_FINISHED;
}

outcome fake_verb(Var this_value, const char *verb, Var args, db_verb_handle, Objid player,
                  const char *argstr, Var *result, bool) {
    record(literal(this_value) + ":" + verb + " " + player_text(player) + " " + literal(args) +
           " '" + argstr + "' id " + (current_task_id > 0 ? "set" : "unset"));
    free_var(args);
    if (result) *result = str_dup_var("verb ran");
    return OUTCOME_FINISHED;
}

task_start fake_time_of_day() { return fake_now; }
int64_t fake_wall_second() { return fake_second; }

// A frame of a verb of progr, with its own references, as a fork or a suspension keeps it.
activation frame_of(Objid progr) {
    activation a{};
    a.prog = new_program();
    a.rt_env = new_rt_env(a.prog->num_var_names);
    a.this_value = a.verb_location = a.temp = none;
    a.verb = str_dup("v");
    a.fullverb = str_dup("v");
    a.progr = progr;
    return a;
}

task *forked(int32_t id, Objid owner, task_start start, int vector = -1) {
    activation a = frame_of(owner);
    forked_task f{id, a.prog, a, a.rt_env, vector, start};
    return new_forked_task_record(f);
}

vmstruct *vm_of(int32_t id, Objid progr) {
    vmstruct *vm = new_vm(id, str_dup_var("saved"), 1);
    vm->activ_stack[0] = frame_of(progr);
    return vm;
}

task *suspended(int32_t id, Objid owner, task_start start, Var value = zero) {
    return new_suspended_task_record(vm_of(id, owner), start, value);
}

// Runs steps scheduling steps; what ran, step by step.
std::string run_steps(int steps) {
    for (int i = 0; i < steps; i++) {
        run_ready_tasks();
        calls += " | ";
    }
    return calls;
}

void install_fakes() {
    fake_now = {1000, 0};
    fake_second = 1000;
    calls.clear();
    scheduler = {fake_time_of_day, fake_wall_second, fake_forked, fake_resume,
                 fake_verb,        fake_login,       fake_command};
}

void remove_fakes() {
    clear_task_queues();
    scheduler = default_scheduler_services;
}

class Scheduler : public ::testing::Test {
  protected:
    void SetUp() override { install_fakes(); }
    void TearDown() override { remove_fakes(); }

    // A connected queue of player with the lines queued and the queue woken, as the input
    // loop does for lines that may run.
    static tqueue *connected(Objid player, std::initializer_list<const char *> lines = {}) {
        tqueue *q = new_task_queue(player, SYSTEM_OBJECT);
        for (const char *line : lines) append_input_task(q, str_dup_var(line), TASK_INBAND, false);
        if (lines.size()) activate_tqueue(q);
        return q;
    }
    static std::string usages() {
        std::string out;
        for (const tqueue *q : active_tqueues_in_order())
            out += player_text(q->player) + "=" + std::to_string(q->usage) + " ";
        for (const tqueue *q : idle_tqueues_in_order()) out += player_text(q->player) + "=idle ";
        return out;
    }
};

// One task per step; least used first; round robin among equals; nothing left, nothing runs.
TEST_F(Scheduler, OrderAndUsage) {
    struct row {
        const char *id;
        std::vector<std::vector<const char *>> lines; // of players #1, #2, #3
        int steps;
        std::string ran;
        std::string usage_after;
    } rows[] = {
        {"round robin", {{"a1", "a2"}, {"b1", "b2"}}, 5,
         "#1 a1 | #2 b1 | #1 a2 | #2 b2 |  | ", "#2=idle #1=idle "},
        {"a costly command sends its queue behind the others until they have used as much",
         {{"cost3", "a2", "a3"}, {"b1", "b2"}, {"c1"}}, 6,
         "#1 cost3 | #2 b1 | #3 c1 | #2 b2 | #1 a2 | #1 a3 | ", "#1=3 "},
        {"blank lines do not end a step", {{"", "  ", "a1", "a2"}}, 2,
         "#1 blank, #1 blank, #1 a1 | #1 a2 | ", "#1=0 "},
        {"a queue of only blank lines goes idle", {{"", ""}, {"b1"}}, 2,
         "#1 blank, #1 blank, #2 b1 |  | ", "#2=idle #1=idle "},
    };
    for (const row &r : rows) {
        SetUp();
        for (size_t i = 0; i < r.lines.size(); i++) {
            std::vector<const char *> lines = r.lines[i];
            tqueue *q = new_task_queue(static_cast<Objid>(i + 1), SYSTEM_OBJECT);
            for (const char *line : lines) append_input_task(q, str_dup_var(line), TASK_INBAND, false);
            if (!lines.empty()) activate_tqueue(q);
        }
        EXPECT_EQ(run_steps(r.steps), r.ran) << r.id;
        std::string after = usages();
        EXPECT_EQ(after.substr(0, r.usage_after.size()), r.usage_after) << r.id;
        TearDown();
    }
}

TEST_F(Scheduler, LoginLinesAreTasksEvenWhenBlank) {
    tqueue *q = new_task_queue(-2, SYSTEM_OBJECT);
    append_input_task(q, str_dup_var(""), TASK_INBAND, false);
    append_input_task(q, str_dup_var("connect x"), TASK_INBAND, false);
    activate_tqueue(q);
    EXPECT_EQ(run_steps(2), "login #-2 '' | login #-2 'connect x' | ");
}

// A newly woken queue takes the usage of the least used and stands behind its equals.
TEST_F(Scheduler, ActivationJoinsBehindEquals) {
    connected(1, {"cost5", "a2"});
    connected(2, {"b1", "b2"});
    connected(3, {"c1", "c2"});
    run_steps(1);
    connected(4, {"d1"});
    EXPECT_EQ(usages(), "#2=0 #3=0 #4=0 #1=5 ");
    calls.clear();
    EXPECT_EQ(run_steps(3), "#2 b1 | #3 c1 | #4 d1 | ");
}

// Activation is skipped for an active queue, and a clock set back charges nothing.
TEST_F(Scheduler, ActivatingTwiceAndClockBack) {
    tqueue *q = connected(1, {"cost-50", "a2"});
    activate_tqueue(q);
    EXPECT_EQ(active_tqueues_in_order().size(), 1u);
    EXPECT_EQ(run_steps(1), "#1 cost-50 | ");
    EXPECT_EQ(usages(), "#1=0 ");
}

TEST_F(Scheduler, NextTaskStart) {
    struct row {
        const char *id;
        task_start now, start;
        unsigned expected;
    } rows[] = {
        {"25.5 seconds away", {1000, 0}, {1025, 500000}, 9500000},
        {"a quarter second", {1000, 900000}, {1001, 150000}, 250000},
        {"borrowing a second", {1000, 900000}, {1002, 100000}, 1200000},
        {"now", {1000, 5}, {1000, 5}, 0},
        {"past", {1000, 5}, {999, 999999}, 0},
        {"the far future", {1000, 500000}, FAR_FUTURE, 9500000},
    };
    for (const row &r : rows) {
        SetUp();
        fake_now = r.now;
        enqueue_waiting(forked(7, 1, r.start));
        EXPECT_EQ(next_task_start(), r.expected) << r.id;
        TearDown();
    }
    EXPECT_EQ(next_task_start(), ~0u) << "nothing waits";
    connected(1, {"a1"});
    enqueue_waiting(forked(7, 1, {5000, 0}));
    EXPECT_EQ(next_task_start(), 0u) << "input may run";
}

// Held input wakes nothing and runs nothing, but the queue counts as having work until its
// turn finds that.
TEST_F(Scheduler, HeldInputGoesIdleOnItsTurn) {
    tqueue *q = connected(1, {"a1"});
    q->flags |= TQ_HOLD_INPUT;
    EXPECT_EQ(next_task_start(), 0u);
    EXPECT_EQ(run_steps(1), " | ");
    EXPECT_EQ(usages(), "#1=idle ");
    EXPECT_EQ(next_task_start(), ~0u);
    append_input_task(q, str_dup_var("#$#oob"), TASK_OOB, false);
    activate_tqueue(q);
    EXPECT_EQ(run_steps(1), " |  | ") << "no handler verb: the line is dropped";
    EXPECT_TRUE(q->oob_input.empty());
    EXPECT_EQ(q->inband_input.size(), 1u) << "still held";
}

// Due tasks go to their owners' queues in start order, forks of one start in fork order;
// each runs as its own task with its id, and the count of background tasks follows.
TEST_F(Scheduler, WaitingTasksRunWhenDue) {
    enqueue_waiting(forked(12, 5, {1002, 0}, 3));
    enqueue_waiting(suspended(11, 5, {1001, 0}, str_dup_var("woken")));
    enqueue_waiting(forked(13, 5, {1002, 0}));
    enqueue_waiting(forked(14, 6, {1003, 0}));
    tqueue *q = find_tqueue(5, false);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->num_bg_tasks, 3);
    EXPECT_EQ(usages(), "#6=idle #5=idle ");
    EXPECT_EQ(run_steps(1), " | ") << "nothing due yet";
    fake_now = {1002, 0};
    EXPECT_EQ(next_task_start(), 0u);
    EXPECT_EQ(run_steps(4), " | resume 11 \"woken\" local \"saved\" | fork 12 v3 | fork 13 v-1 |  | ");
    EXPECT_EQ(current_task_id, -1);
    EXPECT_EQ(find_tqueue(5, false), nullptr) << "freed once it owns nothing";
    EXPECT_EQ(find_tqueue(6, false)->num_bg_tasks, 1);
    EXPECT_EQ(next_task_start(), 1000000u);
}

// A queue is freed when idle, disconnected, without input and without tasks; a disconnected
// reader is woken with E_INVARG first.
TEST_F(Scheduler, FreeingQueues) {
    tqueue *kept = connected(1);
    tqueue *gone = connected(2);
    free_task_queue(gone);
    tqueue *reader = connected(3);
    reader->flags |= TQ_READING;
    reader->reading_vm = vm_of(21, 3);
    free_task_queue(reader);
    EXPECT_EQ(usages(), "#3=0 #2=idle #1=idle ");
    EXPECT_EQ(run_steps(1), "resume 21 E_INVARG local \"saved\" | ");
    EXPECT_EQ(find_tqueue(2, false), nullptr);
    EXPECT_EQ(find_tqueue(1, false), kept);
    EXPECT_EQ(find_tqueue(3, false), reader) << "went idle only on its next turn";
    run_steps(1);
    EXPECT_EQ(find_tqueue(3, false), nullptr);
}

// Shutdown's sweep also frees a queue that ran the last task and is still on the active
// list with nothing left to do; queues with work stay.
TEST_F(Scheduler, ShutdownFreesQueuesLeftActive) {
    enqueue_waiting(forked(12, 5, {1002, 0}));
    fake_now = {1002, 0};
    EXPECT_EQ(run_steps(1), "fork 12 v-1 | ");
    ASSERT_NE(find_tqueue(5, false), nullptr) << "still active until its next turn";
    tqueue *busy = connected(6, {"typed"});
    free_closed_task_queues();
    EXPECT_EQ(find_tqueue(5, false), nullptr);
    EXPECT_EQ(find_tqueue(6, false), busy);
}

// A reader takes the next line whatever hold-input says.
TEST_F(Scheduler, ReaderTakesTheLine) {
    tqueue *q = connected(1, {"typed"});
    q->flags |= TQ_READING | TQ_HOLD_INPUT;
    q->reading_vm = vm_of(22, 1);
    EXPECT_EQ(run_steps(1), "resume 22 \"typed\" local \"saved\" | ");
    EXPECT_FALSE(q->flags & TQ_READING);
}

// An HTTP reader is resumed only once the message is whole, with its map.
TEST_F(Scheduler, HttpReaderWaitsForTheWholeMessage) {
    tqueue *q = connected(1, {"GET /x HTTP/1.1", "Host: h", "", "after"});
    q->flags |= TQ_READING | TQ_PARSING;
    q->reading_vm = vm_of(23, 1);
    q->parsing_state = new_http_parsing_state();
    start_http_parsing(q->parsing_state, HTTP_REQUEST, q);
    EXPECT_EQ(run_steps(4), " |  | resume 23 [\"headers\" -> [\"Host\" -> \"h\"], \"method\" -> \"GET\", "
                      "\"uri\" -> \"/x\"] local \"saved\" | #1 after | ");
    EXPECT_FALSE(q->flags & (TQ_READING | TQ_PARSING));
}

// Orphaned queues (player -1) are never found by their player; each need makes a new one.
TEST_F(Scheduler, OrphansAreNotFound) {
    tqueue *orphan = connected(1);
    orphan->player = NOTHING;
    EXPECT_EQ(find_tqueue(NOTHING, false), nullptr);
    tqueue *fresh = find_tqueue(NOTHING, true);
    EXPECT_NE(fresh, orphan);
    EXPECT_EQ(find_tqueue(NOTHING, false), nullptr);
}

// Background tasks handed to another queue wake it.
TEST_F(Scheduler, MovedBackgroundTasksActivate) {
    tqueue *from = connected(1);
    from->background.push_back(forked(32, 1, {1000, 0}));
    from->num_bg_tasks = 2; // one due, one still waiting
    tqueue *to = connected(2);
    EXPECT_EQ(usages(), "#2=idle #1=idle ");
    move_background_tasks(from, to);
    EXPECT_EQ(usages(), "#2=0 #1=idle ");
    EXPECT_EQ(to->num_bg_tasks, 2);
    EXPECT_EQ(from->num_bg_tasks, 0);
    EXPECT_EQ(run_steps(1), "fork 32 v-1 | ");
    to->num_bg_tasks = 0;
}

// A new queue: idle, handler #0, all intrinsic commands, the flush command from the option.
TEST_F(Scheduler, NewQueue) {
    tqueue *q = find_tqueue(9, true);
    EXPECT_EQ(q->usage, -1);
    EXPECT_EQ(q->handler, SYSTEM_OBJECT);
    EXPECT_FALSE(q->connected);
    EXPECT_EQ(q->flags, ALL_ICMD_FLAGS);
    EXPECT_STREQ(q->flush_command, ".flush");
    EXPECT_EQ(find_tqueue(9, false), q);
}

// Lines of each kind taken as asked; a line taken from between others leaves the order of
// the rest whole (the sanitizer watches for a reference into a removed line).
TEST_F(Scheduler, DequeueInput) {
    struct line_in {
        const char *text;
        task_kind kind;
        bool at_front;
    };
    struct row {
        const char *id;
        std::vector<line_in> lines;
        bool disable_oob;
        std::vector<dequeue_how> takes;
        std::string taken; // each "kind:text", "-" for nothing
    } rows[] = {
        {"first of all", {{"a", TASK_INBAND, false}, {"o", TASK_OOB, false}}, false,
         {DQ_FIRST, DQ_FIRST, DQ_FIRST}, "0:a 1:o - "},
        {"out-of-band from behind in-band runs",
         {{"a", TASK_INBAND, false}, {"b", TASK_INBAND, false}, {"o", TASK_OOB, false},
          {"c", TASK_INBAND, false}, {"p", TASK_OOB, false}},
         false, {DQ_OOB, DQ_FIRST, DQ_OOB, DQ_FIRST, DQ_FIRST, DQ_OOB}, "1:o 0:a 1:p 0:b 0:c - "},
        {"in-band from behind an out-of-band run",
         {{"o", TASK_OOB, false}, {"p", TASK_OOB, false}, {"a", TASK_INBAND, false},
          {"q", TASK_OOB, false}},
         false, {DQ_INBAND, DQ_INBAND, DQ_FIRST, DQ_FIRST, DQ_FIRST}, "0:a - 1:o 1:p 1:q "},
        {"at the front", {{"a", TASK_INBAND, false}, {"o", TASK_OOB, true}, {"z", TASK_INBAND, true}},
         false, {DQ_FIRST, DQ_FIRST, DQ_FIRST}, "0:z 1:o 0:a "},
        {"quote prefix dropped", {{"#$\"hi", TASK_QUOTED, false}}, false, {DQ_FIRST}, "0:hi "},
        {"oob off: quote kept, oob in-band, none for DQ_OOB",
         {{"#$\"hi", TASK_QUOTED, false}, {"#$#x", TASK_OOB, false}}, true,
         {DQ_OOB, DQ_INBAND, DQ_FIRST}, "- 0:#$\"hi 0:#$#x "},
        {"binary stays binary", {{"~0D", TASK_BINARY, false}}, false, {DQ_INBAND}, "3:~0D "},
    };
    for (const row &r : rows) {
        SetUp();
        tqueue *q = connected(1);
        if (r.disable_oob) q->flags |= TQ_DISABLE_OOB;
        int32_t total = 0;
        for (const line_in &l : r.lines) {
            append_input_task(q, str_dup_var(l.text), l.kind, l.at_front);
            total += static_cast<int32_t>(strlen(l.text));
        }
        EXPECT_EQ(q->total_input_length, total) << r.id;
        std::string taken;
        for (dequeue_how how : r.takes) {
            task *t = dequeue_input_task(q, how);
            taken += t ? std::to_string(t->kind) + ":" + t->line.v.str + " " : "- ";
            if (t) free_task(t, true);
        }
        EXPECT_EQ(taken, r.taken) << r.id;
        TearDown();
    }
}

// Input paused for a full queue is resumed once the total falls below 32768.
TEST_F(Scheduler, InputResumesBelowTheLimit) {
    tqueue *q = connected(1);
    std::string big(20000, 'x');
    for (int i = 0; i < 2; i++) append_input_task(q, str_dup_var(big.c_str()), TASK_INBAND, false);
    task_suspend_input(q);
    EXPECT_TRUE(q->input_suspended);
    free_task(dequeue_input_task(q, DQ_FIRST), true);
    EXPECT_FALSE(q->input_suspended);
    EXPECT_EQ(q->total_input_length, 20000);
}

// An id held by a queued task is drawn again.
TEST_F(Scheduler, TaskIdsInUseAreRedrawn) {
    srand48(77);
    int32_t first = new_task_id();
    srand48(77);
    enqueue_waiting(forked(first, 1, {5000, 0}));
    int32_t next = new_task_id();
    EXPECT_NE(next, first);
    EXPECT_GT(next, 0);
    clear_task_queues();
    srand48(77);
    current_task_id = first;
    EXPECT_NE(new_task_id(), first) << "the running task's id";
    current_task_id = -1;
    srand48(77);
    enqueue_waiting(forked(first, 1, {1000, 0}));
    run_steps(1);
    srand48(77);
    EXPECT_EQ(new_task_id(), first) << "free again once the task ran";
}

// External queues are offered newest first; the first answer that is not "continue" ends it,
// and their ids are in use.
TEST_F(Scheduler, ExternalQueues) {
    static vmstruct *kept_vm;
    kept_vm = vm_of(41, 1);
    static std::string order;
    order.clear();
    register_task_queue([](task_closure c, void *d) {
        order += "older ";
        return c(kept_vm, "exec", d);
    });
    register_task_queue([](task_closure, void *) {
        order += "newer ";
        return TEA_CONTINUE;
    });
    auto find_41 = [](vmstruct *vm, const char *, void *) {
        return vm->task_id == 41 ? TEA_STOP : TEA_CONTINUE;
    };
    EXPECT_EQ(for_each_external_task(find_41, nullptr), TEA_STOP);
    EXPECT_EQ(order, "newer older ");
    srand48(78);
    int32_t first = new_task_id();
    kept_vm->task_id = first;
    srand48(78);
    EXPECT_NE(new_task_id(), first);
    free_vm(kept_vm, true);
}

// A server task without its verb answers 0; either way the current task is reset.
TEST_F(Scheduler, ServerTaskWithoutVerb) {
    Var result = none;
    EXPECT_EQ(run_server_task(1, obj_var(SYSTEM_OBJECT), "no_such_verb", new_list(0), "", &result),
              OUTCOME_FINISHED);
    EXPECT_EQ(literal(result), "0");
    EXPECT_EQ(current_task_id, -1);
    int32_t id = 0;
    run_server_task_setting_id(1, obj_var(SYSTEM_OBJECT), "no_such_verb", new_list(0), "",
                               nullptr, &id);
    EXPECT_EQ(current_task_id, id);
    EXPECT_EQ(current_local.type, TYPE_MAP);
    reset_current_task();
    EXPECT_EQ(last_input_task_id(1), 0);
}

// With handler verbs in the database: out-of-band lines reach the handler as words with the
// whole line, and server tasks find their verb on an object or on a waif's class.
class SchedulerWithVerbs : public World {
  protected:
    Objid handler = NOTHING;
    void SetUp() override {
        install_fakes();
        handler = make();
        for (const char *name : {"do_out_of_band_command", "greet"})
            db_add_verb(O(handler), str_dup(name), handler, VERBFLAG_READ | VERBFLAG_EXEC,
                        ASPEC_ANY, PREPSPEC_ANY, ASPEC_ANY);
    }
    void TearDown() override {
        remove_fakes();
        World::TearDown();
    }
};

TEST_F(SchedulerWithVerbs, OutOfBandLinesGoToTheHandler) {
    tqueue *q = new_task_queue(4, handler);
    append_input_task(q, str_dup_var("#$#mcp \"a b\" c"), TASK_OOB, false);
    activate_tqueue(q);
    EXPECT_EQ(run_steps(1), "#" + std::to_string(handler) +
                          ":do_out_of_band_command #4 {\"#$#mcp\", \"a b\", \"c\"} '#$#mcp \"a b\" c' "
                          "id set | ");
    EXPECT_EQ(current_task_id, -1);
}

TEST_F(SchedulerWithVerbs, ServerTasksFindTheirVerb) {
    Var result = none;
    Var waif = new_waif(handler, handler);
    for (Var on : {O(handler), waif}) {
        calls.clear();
        EXPECT_EQ(run_server_task(4, on, "greet", list_of({int_var(1)}), "hi", &result),
                  OUTCOME_FINISHED);
        EXPECT_EQ(calls, literal(on) + ":greet #4 {1} 'hi' id set") << literal(on);
        EXPECT_EQ(lit(result), "\"verb ran\"");
        EXPECT_EQ(current_task_id, -1);
    }
    free_var(waif);
    sweep_destroyed_waifs(); // as the main loop frees a released waif
}

} // namespace
