// Saved task state in the database file's text: tasks suspended in the tests' world written,
// read back and written again, resumed from what was read, frames of older files written by
// hand, and damaged frames refused with their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "database/db_file.h"
#include "database/db_io.h"
#include "database/db_objects.h"
#include "database/waif.h"
#include "interpreter/execute.h"
#include "interpreter/functions.h"
#include "interpreter/task_hooks.h"
#include "interpreter/vesk_cases.h"
#include "interpreter/world.h"
#include "language/source_text.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "server/stand_ins.h"
#include "support/log_capture.h"
#include "support/memory_files.h"
#include "support/queued_tasks.h"
#include "support/values.h"

namespace {

// This variable owns the list. A test that runs several cases frees it and starts an empty one
// before each, so that no case sees the values of the one before.
Var kept = none; // what keep() was given, a LIST while a test runs

package bf_keep(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    kept = listappend(kept, args.ref(1));
    return no_var_pack();
}

error suspend_until_resumed(vmstruct *vm, void *) {
    return enqueue_suspended_task(vm, nullptr);
}

package bf_test_suspend(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_suspend_pack(suspend_until_resumed, nullptr);
}

// call_wait_twice(): calls #5:wait twice and answers the sum of what the calls returned; its
// state between the calls is saved with the task.
struct twice_state {
    Num calls;
    Num sum;
};

package bf_call_wait_twice(Var arglist, unsigned char next, void *vdata, Objid) {
    twice_state *s = static_cast<twice_state *>(vdata);
    // On the first entry next is 1 and arglist holds the arguments. On a re-entry next is the 2
    // given to make_call_pack, arglist is the value the called verb returned, and vdata is the
    // state.
    if (next == 1) {
        bf_args args(arglist);
        s = static_cast<twice_state *>(mymalloc(sizeof(twice_state), M_BI_FUNC_DATA));
        *s = {0, 0};
    } else {
        // A result that is not an INT adds nothing to the sum.
        s->sum += arglist.type == TYPE_INT ? arglist.v.num : 0;
        free_var(arglist);
    }
    // The count goes up before the call, so the saved state includes the call in progress: "1 0"
    // during the first one. Resumed with 1 and then 2, the entries find calls at 0, 1 and 2; the
    // third makes no call and answers 1 + 2 = 3. If call_verb fails, the sum so far is the answer.
    if (s->calls++ < 2 &&
        call_verb(world::ROOT, "wait", obj_var(world::ROOT), new_list(0), 0) == E_NONE)
        return make_call_pack(2, s);
    // The sum is copied out because the state is freed before the result is made.
    Num sum = s->sum;
    myfree(s, M_BI_FUNC_DATA);
    return make_var_pack(int_var(sum));
}

// Must stay the mirror of read_twice_state(): one line with the calls made and the sum. A change
// to the struct needs a change in both.
void write_twice_state(void *vdata) {
    const twice_state *s = static_cast<const twice_state *>(vdata);
    dbio_printf("%d %d\n", static_cast<int>(s->calls), static_cast<int>(s->sum));
}

// Returning null refuses the state, and read_vm() then drops the task with a message naming the
// built-in. The numbers are scanned into int variables since %d needs them, while the fields are
// Num.
void *read_twice_state() {
    int calls, sum;
    if (dbio_scanf("%d %d\n", &calls, &sum) != 2) return nullptr;
    // The same allocation type as in bf_call_wait_twice, which frees the state without knowing
    // whether it was made there or read from a file.
    twice_state *s = static_cast<twice_state *>(mymalloc(sizeof(twice_state), M_BI_FUNC_DATA));
    *s = {calls, sum};
    return s;
}

// Only call_wait_twice has a reader and a writer, because it is the only one of the three that
// leaves state behind while a verb it called is running.
constexpr bf_spec vm_builtins[] = {
    {"keep", 1, 1, bf_keep, {TYPE_ANY}},
    {"test_suspend", 0, 0, bf_test_suspend},
    {"call_wait_twice", 0, 0, bf_call_wait_twice, {}, read_twice_state, write_twice_state},
};

// The text of vm as a checkpoint writes it; the anonymous objects it numbers leave the
// object table again, as after a dump.
std::string written(const vmstruct *vm) {
    // Must be taken before the write, as it marks where the numbers given to anonymous objects
    // during the write begin; those above it are taken back afterwards.
    Objid last = db_last_used_objid();
    Memory_Output out;
    waif_before_saving();
    write_vm(vm);
    waif_after_saving();
    dbpriv_unnumber_anonymous(last);
    return out.contents();
}

// The outcome of one read. vm is null when the task was refused, and otherwise belongs to the
// caller, who frees or resumes it; log is what was logged meanwhile. in_step tells whether a
// refused task was still read to its end, so that a following one could be read; rest is the text
// left unread.
struct Read {
    vmstruct *vm;
    std::string log;
    bool in_step;
    std::string rest;
};

// Reads text at version as a load does (without the load's end: see finish_load).
Read read_at(const std::string &text, uint32_t version) {
    // The version is global and decides which parts of a frame the reader expects, so it is set
    // for this read only and put back afterwards.
    uint32_t saved = dbio_input_version;
    dbio_input_version = version;
    Read r{nullptr, "", false, ""};
    Memory_Input in(text);
    waif_before_loading();
    // 42 is just the id the task gets; the text of a task does not carry one.
    r.log = log_of([&] { r.vm = read_vm(42, &r.in_step); });
    waif_after_loading();
    r.rest = in.rest();
    dbio_input_version = saved;
    return r;
}

// What a load does once every task is read.
void finish_load() {
    // Needed after a refused task as well as after a good one, so the tests of damaged frames call
    // it before they look at the result.
    dbpriv_after_load();
    free_reordered_rt_env_values();
}

// The fixture gives each test a fresh registry and world and an empty kept list. run() starts a
// task, suspended() takes the task it leaves in the queue, and run_through_checkpoints() repeats
// the round of writing, reading and resuming until the task ends.
class Saved_Tasks : public ::testing::Test {
  protected:
    // The built-ins come before the world's verbs, since the code of those verbs calls
    // test_suspend(), which must be in the registry by then.
    void SetUp() override {
        unregister_bi_functions();
        register_bi_functions();
        vesk_cases::register_test_builtins();
        register_builtins(vm_builtins);
        world::build();
        kept = new_list(0);
        // An empty string from add_verb means the verb was added. This verb is what the tests call
        // when they want a task suspended with more than one frame.
        EXPECT_EQ(world::add_verb(world::ROOT, "wait", "return test_suspend();\n"), "");
    }
    void TearDown() override {
        // The finished-task records keep the `this` of a resumed task's top frame, which may
        // be a waif: one record of a plain task is left.
        set_server_option_stand_in("finished_tasks_limit", int_var(1));
        EXPECT_EQ(run("return;"), OUTCOME_FINISHED);
        clear_server_options_stand_in();
        vesk_cases::release_queued_tasks();
        free_var(kept);
        kept = none;
        // The interpreter's globals for the handler verb outlive a task. They are released while
        // the world still stands and reset, so that the next test does not find values of this
        // one.
        free_var(handler_verb_args);
        handler_verb_args = int_var(0);
        handler_verb_name = nullptr;
        world::tear_down();
        unregister_bi_functions();
    }

    // Runs source as a server task of the programmer for the wizard on #5.
    static outcome run(const std::string &source) {
        // Source that does not compile fails the test and counts as an aborted task, so callers
        // need no case of their own for it.
        Program *prog = compile_source(source);
        if (!prog) {
            ADD_FAILURE() << "does not compile: " << source;
            return OUTCOME_ABORTED;
        }
        Var result = none;
        outcome out =
            do_server_program_task(obj_var(5), "go", new_list(0), obj_var(5), "go", prog,
                                   world::PROGRAMMER, 1, world::WIZARD, "", &result, false);
        // Gives up only the reference held here: a suspended task goes on using its program after
        // this.
        free_program(prog);
        free_var(result);
        return out;
    }


    // Suspends source once and answers its task.
    static vmstruct *suspended(const std::string &source) {
        EXPECT_EQ(run(source), OUTCOME_SUSPENDED) << source;
        // The task now belongs to the caller, who passes it to free_vm() or to
        // resume_from_previous_vm(). Callers check for null before using it.
        return take_one_suspended_task();
    }

    // Each suspension of the task that source starts is written, read back and written again
    // (which must give the same text), then resumed from what was read with INT 1, 2, ...;
    // at most `limit` times. What keep() saw, or what went wrong.
    static std::string run_through_checkpoints(const std::string &source, int limit = 8) {
        outcome out = run(source);
        // round numbers the suspensions and is also the value each one returns, so a wanted result
        // shows which suspension gave what. The while loop case adds 1, then 2, and stops at n =
        // 3.
        for (int round = 1; out == OUTCOME_SUSPENDED; round++) {
            // Ends a task that would suspend for ever. It is still in the queue at this point, and
            // TearDown releases it from there.
            if (round > limit) return "still suspended";
            vmstruct *vm = take_one_suspended_task();
            if (!vm) return "no task";
            std::string first = written(vm);
            // The original is freed before the read, so what is resumed can rest on nothing but
            // the text.
            free_vm(vm, true);
            Read r = read_at(first, CURRENT_DB_VERSION);
            if (!r.vm) return "not read: " + r.log;
            std::string second = written(r.vm);
            finish_load();
            EXPECT_EQ(second, first) << source;
            EXPECT_EQ(r.rest, "") << "the whole text was read";
            out = resume_from_previous_vm(r.vm, int_var(round));
        }
        // Any outcome but a finished task ends up here as "aborted", including source that did not
        // compile.
        return out == OUTCOME_FINISHED ? literal(kept) : "aborted";
    }
};

// ---- write, read, write ----

TEST_F(Saved_Tasks, TasksSuspendedAnywhereGoThroughCheckpointsAndResume) {
    // outer calls inner, which calls wait, so the task is suspended with four frames, two of them
    // holding a half-built list on their stacks.
    EXPECT_EQ(world::add_verb(world::ROOT, "outer", "x = {args, this:inner(7)};\nreturn x;\n"), "");
    EXPECT_EQ(world::add_verb(world::ROOT, "inner", "y = args[1];\nreturn {y, this:wait()};\n"),
              "");
    // The flags leave out d, so this verb's frame runs without the debug flag.
    EXPECT_EQ(world::add_verb(world::ROOT, "plain rx", "return test_suspend();\n"), "");
    EXPECT_EQ(world::add_verb(world::ROOM, "accept", "return test_suspend();\n"), "");
    EXPECT_EQ(world::add_verb(world::ROOT, "initialize", "test_suspend();\n"), "");
    // Reading w[5] on a waif of this class calls this verb with 5. It suspends in the middle of
    // the indexing, and its result becomes the value of the expression.
    EXPECT_EQ(
        world::add_verb(world::WAIF_CLASS, ":_index rxd #1", "return {args[1], test_suspend()};\n"),
        "");
    EXPECT_EQ(world::add_verb(world::WAIF_CLASS, ":_set_index rxd #1",
                              "return {args, test_suspend()};\n"),
              "");
    // want is the literal of everything kept, where 1, 2, ... are the values of successive
    // suspensions. The catch expression is resumed with 1, so 1 + {} raises E_TYPE and gives
    // "caught", which needs the handler to survive the checkpoint. The map loop meets key 3 before
    // "a" and "b", whatever order the source lists them in. With break, the third round of the
    // outer loop never starts. In the index assignment, the verb's result {{"k", 2}, 1} replaces
    // w.
    struct {
        const char *id, *source, *want;
    } cases[] = {
        {"nested verb calls", "keep(#5:outer(3));", "{{{3}, {7, 1}}}"},
        {"a suspension inside try/finally",
         "try\n  keep(test_suspend());\nfinally\n  "
         "keep(\"finally\");\nendtry\nkeep(test_suspend());",
         "{1, \"finally\", 2}"},
        {"inside try/except with a catch expression",
         "try\n  keep(`test_suspend() + {} ! E_TYPE => \"caught\"');\nexcept (ANY)\nendtry",
         "{\"caught\"}"},
        {"a list loop", "for x in ({\"a\", \"b\"})\n  keep({x, test_suspend()});\nendfor",
         "{{\"a\", 1}, {\"b\", 2}}"},
        {"a list loop with its index",
         "for x, i in ({\"a\", \"b\"})\n  keep({i, x, test_suspend()});\nendfor",
         "{{1, \"a\", 1}, {2, \"b\", 2}}"},
        {"a string loop", "for c in (\"pq\")\n  keep({c, test_suspend()});\nendfor",
         "{{\"p\", 1}, {\"q\", 2}}"},
        {"a map loop",
         "for v, k in ([\"a\" -> 10, \"b\" -> 20, 3 -> 30])\n  keep({k, v, "
         "test_suspend()});\nendfor",
         "{{3, 30, 1}, {\"a\", 10, 2}, {\"b\", 20, 3}}"},
        {"a map loop over values",
         "for v in ([1 -> \"x\", 2 -> \"y\"])\n  keep({v, "
         "test_suspend()});\nendfor\nkeep(\"done\");",
         "{{\"x\", 1}, {\"y\", 2}, \"done\"}"},
        {"a map loop suspended after its last element",
         "for v in ([1 -> \"x\"])\n  keep(v);\n  test_suspend();\nendfor\nkeep(\"done\");",
         "{\"x\", \"done\"}"},
        {"an integer range", "for i in [4..5]\n  keep({i, test_suspend()});\nendfor",
         "{{4, 1}, {5, 2}}"},
        {"an object range", "for o in [#1..#2]\n  keep({o, test_suspend()});\nendfor",
         "{{#1, 1}, {#2, 2}}"},
        {"a while loop", "n = 0;\nwhile (n < 2)\n  n = n + test_suspend();\nendwhile\nkeep(n);",
         "{3}"},
        {"nested loops with break",
         "for i in [1..3]\n  for v in ([\"k\" -> i])\n    keep({i, v, test_suspend()});\n  endfor\n"
         "  if (i == 2)\n    break;\n  endif\nendfor",
         "{{1, 1, 1}, {2, 2, 2}}"},
        {"inside a built-in with saved state", "keep(call_wait_twice());", "{3}"},
        {"inside move()'s accept verb", "move(#5, #3);\nkeep(#5.location);", "{#3}"},
        {"inside create()'s initialize verb", "o = create(#5);\nkeep({parent(o), o.name});",
         "{{#5, \"\"}}"},
        {"a waif on the stack and in a variable",
         "w = test_waif(#4);\nkeep({w.class, {w, test_suspend()}[1] == w});", "{{#4, 1}}"},
        {"an anonymous object on the stack",
         "a = test_anon(#5);\nkeep({a, test_suspend()}[1] == a);", "{1}"},
        {"a verb without the debug flag", "keep(#5:plain());", "{1}"},
        {"inside a waif's index verb", "w = test_waif(#4);\nkeep(w[5]);", "{{5, 1}}"},
        {"inside a waif's index assignment verb", "w = test_waif(#4);\nw[\"k\"] = 2;\nkeep(w);",
         "{{{\"k\", 2}, 1}}"},
    };
    for (auto &c : cases) {
        free_var(kept);
        kept = new_list(0);
        EXPECT_EQ(run_through_checkpoints(c.source), c.want) << c.id;
    }
}

// A loop over a map that a restart left standing on a key goes on from that key; on a key the
// map no longer has, or on CLEAR, the loop is over.
TEST_F(Saved_Tasks, AMapLoopGoesOnFromTheKeyItStoodOn) {
    // position takes the iterator's place on the stack; none leaves the iterator there. The body
    // suspends at "a", when the loop already stands on the next key, "b". Put on "c", it goes on
    // with "c" itself and skips "b". "bb" would sort between "b" and "c", yet the loop ends
    // instead of moving on to "c".
    struct {
        const char *id;
        Var position;
        const char *want;
    } cases[] = {
        {"the iterator itself", none, "{{\"a\", 1}, \"b\", \"c\", \"end\"}"},
        {"a key present", str_dup_var("c"), "{{\"a\", 1}, \"c\", \"end\"}"},
        {"a key in another case", str_dup_var("C"), "{{\"a\", 1}, \"c\", \"end\"}"},
        {"a key no longer there", str_dup_var("bb"), "{{\"a\", 1}, \"end\"}"},
        {"a key of another type", int_var(2), "{{\"a\", 1}, \"end\"}"},
        {"a finished loop", clear, "{{\"a\", 1}, \"end\"}"},
    };
    for (auto &c : cases) {
        free_var(kept);
        kept = new_list(0);
        vmstruct *vm =
            suspended("for v, k in ([\"a\" -> 1, \"b\" -> 2, \"c\" -> 3])\n"
                      "  keep(k == \"a\" ? {k, test_suspend()} | k);\nendfor\nkeep(\"end\");");
        ASSERT_NE(vm, nullptr);
        activation &a = vm->activ_stack[0];
        // The iterator is looked up by type among the slots in use, so the test does not depend on
        // where the loop keeps it. top_rt_stack is one past the last value, and finding nothing
        // gives that pointer.
        Var *iter = std::find_if(a.base_rt_stack, a.top_rt_stack,
                                 [](Var v) { return v.type == TYPE_ITER; });
        ASSERT_NE(iter, a.top_rt_stack) << c.id;
        if (c.position.type != TYPE_NONE) {
            // The slot owns its value: the iterator is released and the reference held by position
            // passes to the stack, so the test does not free position itself.
            free_var(*iter);
            *iter = c.position;
        }
        EXPECT_EQ(resume_from_previous_vm(vm, int_var(1)), OUTCOME_FINISHED) << c.id;
        EXPECT_EQ(literal(kept), c.want) << c.id;
    }
}

// ---- damaged frames ----

// text with its first `from` replaced by `to`.
std::string edited(std::string text, const std::string &from, const std::string &to) {
    // Only the first match changes; with two frames in the text, that may be in either. A missing
    // `from` fails the test and leaves the text as it was, so a case cannot pass because its edit
    // no longer applies.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A task of two frames: the program's, which holds {5} on its stack, calling #5:wait.
constexpr const char *TWO_FRAMES = "x = 5;\nkeep({x, #5:wait()});";

TEST_F(Saved_Tasks, DamagedFramesAreRefusedWithTheirMessage) {
    vmstruct *vm = suspended(TWO_FRAMES);
    ASSERT_NE(vm, nullptr);
    const std::string good = written(vm);
    free_vm(vm, true);
    // The cases below replace exact pieces of this text. When the format or the language version
    // changes, this stops the test with the text shown, before the edits fail one by one.
    ASSERT_NE(good.find("1 -1 0 50\nlanguage version 17\n"), std::string::npos) << good;
    // In the header, 1 is the number of the top frame (so two frames), -1 the vector of the root
    // frame, which is the main one, and 50 the stack size. The other line holds the pc, the
    // built-in's pc and the error pc.
    const std::string header = "1 -1 0 50\n", pcs = "11 0 10\n";
    // in_step is true where the damage leaves the layout readable, as with a pc of 0 or a program
    // that does not compile: the frame is refused but read to its end. It is false where the
    // reader loses its place. In "11 2 10" the 2 says that a built-in's name follows, so the next
    // frame's "language version 17" is taken for that name.
    struct {
        const char *id;
        std::string from, to;
        const char *message;
        bool in_step;
    } cases[] = {
        {"a header with a fifth number", header, "1 -1 0 50 1\n", "READ_VM: Bad vm header", false},
        {"a header that is not numbers", header, "1 -1 zero 50\n", "READ_VM: Bad vm header", false},
        {"a stack size smaller than the frames", header, "1 -1 0 1\n", "READ_VM: Bad vm header",
         false},
        {"an absurd stack size", header, "1 -1 0 4294967295\n", "READ_VM: Bad vm header", false},
        {"more frames than the text holds", header, "100000 -1 0 200000\n",
         "READ_VM: Bad vm header", false},
        {"a root vector below -1", header, "1 -2 0 50\n", "READ_VM: Bad vm header", false},
        {"a fork vector the program lacks", header, "1 4 0 50\n", "READ_ACTIV: Malformed program",
         true},
        {"an unknown language version", "language version 17", "language version 99",
         "READ_ACTIV: Unrecognized language version: 99", true},
        {"a malformed language version", "language version 17", "language version seventeen",
         "READ_ACTIV: Malformed language version", false},
        {"a program that no longer compiles", "#5:wait()});", "#5:wait()};",
         "READ_ACTIV: Malformed program", true},
        {"a negative variable count", "25 variables", "-1 variables", "READ_RT_ENV: Bad count.",
         false},
        {"a variable count past the text", "25 variables", "99999999 variables",
         "READ_ACTIV: Malformed runtime environment", false},
        {"more stack values than the vector holds", "1 rt_stack slots in use",
         "99 rt_stack slots in use", "READ_ACTIV: Bad stack_in_use number", false},
        {"a negative stack count", "1 rt_stack slots in use", "-1 rt_stack slots in use",
         "READ_ACTIV: Bad stack_in_use number", false},
        {"a context line short of a number", "5 -7 -8 1 -9 2 5 -10 1\n", "5 -7 -8 1 -9 2 5 -10\n",
         "READ_ACTIV: Bad activ. stack_in_use = 1", false},
        {"a context line with a word", "5 -7 -8 1 -9 2 5 -10 1\n", "5 -7 -8 1 -9 2 5 -10 yes\n",
         "READ_A: Bad numbers.", false},
        {"a pc line with a word", pcs, "11 zero 10\n", "READ_ACTIV: bad pc, next. stack_in_use = 1",
         false},
        {"a built-in pc past a byte", pcs, "11 256 10\n", "READ_ACTIV: bad pc, next.", false},
        {"a pc at the start of the vector", pcs, "0 0 0\n",
         "READ_ACTIV: Bad PC for suspended task.", true},
        {"a pc inside the call it follows", pcs, "10 0 10\n",
         "READ_ACTIV: Bad PC for suspended task.", true},
        {"a pc past the end", pcs, "4000000000 0 10\n", "READ_ACTIV: Bad PC for suspended task.",
         true},
        {"an error pc past the end", pcs, "11 0 4000000000\n",
         "READ_ACTIV: Bad PC for suspended task.", true},
        {"an unknown built-in", pcs, "11 2 10\n",
         "READ_ACTIV: Unknown built-in function `language version 17'", false},
        {"the end of the text inside a frame", good.substr(good.size() / 2), "",
         "Unexpected end of file", false},
    };
    for (auto &c : cases) {
        Read r = read_at(edited(good, c.from, c.to), CURRENT_DB_VERSION);
        finish_load();
        EXPECT_EQ(r.vm, nullptr) << c.id;
        // Reached only when a damaged text was accepted, which the line above reports; the task is
        // freed so that the other cases can go on.
        if (r.vm) free_vm(r.vm, true);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.id << ": " << r.log;
        EXPECT_EQ(r.in_step, c.in_step) << c.id << ": " << r.log;
        // Being in step promises that nothing of the task is left over. For the other cases the
        // unread rest is not checked.
        if (c.in_step) {
            EXPECT_EQ(r.rest, "") << c.id << ": the whole task was read";
        }
    }
}

// A frame inside a built-in keeps the built-in's name and its state, which its reader may
// refuse.
TEST_F(Saved_Tasks, ABuiltInsSavedStateIsReadThroughItsReader) {
    vmstruct *vm = suspended("keep(call_wait_twice());");
    ASSERT_NE(vm, nullptr);
    const std::string good = written(vm);
    free_vm(vm, true);
    const std::string state = "call_wait_twice\n1 0\n"; // one call made, nothing summed yet
    ASSERT_NE(good.find(state), std::string::npos) << good;
    Read r = read_at(edited(good, state, "call_wait_twice\none none\n"), CURRENT_DB_VERSION);
    finish_load();
    EXPECT_EQ(r.vm, nullptr);
    if (r.vm) free_vm(r.vm, true);
    EXPECT_NE(r.log.find("READ_ACTIV: Bad saved state for built-in function `call_wait_twice'"),
              std::string::npos)
        << r.log;
    // The refusal comes in the middle of the frame, with the rest of it unread, so a task after
    // this one could not be found.
    EXPECT_FALSE(r.in_step);
}

// A task that cannot run again is dropped, and the task after it is read.
TEST_F(Saved_Tasks, TheTaskAfterADroppedOneIsRead) {
    vmstruct *vm = suspended(TWO_FRAMES);
    ASSERT_NE(vm, nullptr);
    const std::string good = written(vm);
    free_vm(vm, true);
    // The first match belongs to frame 0, the program's own, as the logged message confirms. A pc
    // of 0 cannot follow a call, so the task is refused but read to its end.
    std::string damaged = edited(good, "11 0 10\n", "0 0 0\n");
    std::string text = damaged + good;
    uint32_t saved = dbio_input_version;
    // Set by hand because both tasks must come from one input, while read_at() opens a new one for
    // each read.
    dbio_input_version = CURRENT_DB_VERSION;
    {
        Memory_Input in(text);
        bool in_step = false;
        std::string log = log_of([&] { EXPECT_EQ(read_vm(1, &in_step), nullptr); });
        EXPECT_NE(log.find("READ_VM: Bad activ number 0"), std::string::npos) << log;
        EXPECT_TRUE(in_step);
        vmstruct *next = read_vm(2, &in_step);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->task_id, 2);
        EXPECT_EQ(in.rest(), "");
        // 8 becomes the result of #5:wait(), which completes the {5, ...} waiting on the program's
        // stack: {5, 8}.
        EXPECT_EQ(resume_from_previous_vm(next, int_var(8)), OUTCOME_FINISHED);
    }
    finish_load();
    dbio_input_version = saved;
    EXPECT_EQ(literal(kept), "{{5, 8}}");
}

// ---- older files ----

struct Old_Frame {
    uint32_t version;
    bool stack_size; // the header gives the activation stack's size
    bool error_pc;   // the pc line gives the error pc
};

// A task of one frame running `keep(test_suspend());` suspended at pc (error pc epc), as a file
// of that version writes it: this #5, definer #6, receiver #7, the definer's number 8.
std::string old_task_text(const Old_Frame &f, uint32_t pc, uint32_t epc) {
    // The parts must come in exactly this order, since the reader goes by the version alone to
    // know which of them are there. A part that the version lacks is left out entirely, not
    // written empty.
    std::string t;
    if (f.version >= DBV_TASK_LOCAL) t += "0\n0\n"; // INT 0
    t += f.stack_size ? "0 -1 0 50\n" : "0 -1 0\n";
    if (f.version >= DBV_FLOAT) t += "language version " + std::to_string(f.version) + "\n";
    t += "keep(test_suspend());\n.\n";
    // Each variable is a name, a type and a value: THIS is the object #5, gone the integer 3. The
    // first must end up in the variable `this`; the second matches no variable of the program and
    // is dropped.
    t += "2 variables\nTHIS\n1\n5\ngone\n0\n3\n"; // bound ignoring case; one no longer there
    t += "0 rt_stack slots in use\n0\n-111\n";
    if (f.version >= DBV_FRAME_THIS) t += "1\n5\n";
    if (f.version >= DBV_ANON) t += "1\n6\n";
    if (f.version >= DBV_THREAD_FLAG) t += "0\n";
    // Starts with the receiver, 7, and has the definer's number, 8, as its seventh number.
    // Versions without the separate values above take `this` and the definer from here.
    t += "7 -7 -8 1 -9 2 8 -10 1\nNo\nMore\nParse\nInfos\ngo\ngo all\n6\n";
    t += std::to_string(pc) + " 0";
    if (f.error_pc) t += " " + std::to_string(epc);
    return t + "\n";
}

TEST_F(Saved_Tasks, FramesOfOlderFilesReadAsTheirVersionWroteThem) {
    vmstruct *model = suspended("keep(test_suspend());");
    ASSERT_NE(model, nullptr);
    // The positions come from a task suspended just now in the same source, so the test need not
    // know the layout of the compiled code.
    uint32_t pc = model->activ_stack[0].pc, epc = model->activ_stack[0].error_pc;
    // If the two were equal, the check of error_pc below could not tell a value read from the file
    // from one filled in from the pc.
    ASSERT_NE(pc, epc);
    free_vm(model, true);
    Old_Frame frames[] = {
        {0, false, false}, {2, false, false}, {3, false, true}, {5, false, true},
        {6, false, true},  {10, true, true},  {11, true, true}, {12, true, true},
        {13, true, true},  {15, true, true},  {16, true, true}, {17, true, true},
    };
    for (const Old_Frame &f : frames) {
        std::string id = "version " + std::to_string(f.version);
        Read r = read_at(old_task_text(f, pc, epc), f.version);
        finish_load();
        ASSERT_NE(r.vm, nullptr) << id << ": " << r.log;
        EXPECT_EQ(r.rest, "") << id;
        const activation &a = r.vm->activ_stack[0];
        // From here on, each check pairs a value the file gives with what stands in when its
        // version has none: an empty map for the task's local value, the receiver for `this`, the
        // definer's number for the definer, threading on, and the pc for the error pc.
        EXPECT_EQ(literal(r.vm->local), f.version >= DBV_TASK_LOCAL ? "0" : "[]") << id;
        // Holds for each version: the newer headers say 50, and the reader supplies the same size
        // when the header has no fourth number.
        EXPECT_EQ(r.vm->max_stack_size, 50u) << id;
        EXPECT_EQ(literal(a.this_value), f.version >= DBV_FRAME_THIS ? "#5" : "#7") << id;
        EXPECT_EQ(literal(a.verb_location), f.version >= DBV_ANON ? "#6" : "#8") << id;
        EXPECT_EQ(a.threaded, f.version < DBV_THREAD_FLAG) << id;
        EXPECT_EQ(a.error_pc, f.error_pc ? epc : pc) << id;
        EXPECT_EQ(a.prog->version, f.version) << id;
        EXPECT_EQ(std::string(a.fullverb), "go all") << id;
        Var map = make_rt_var_map(a);
        std::string variables = literal(map);
        free_var(map);
        EXPECT_NE(variables.find("\"this\" -> #5"), std::string::npos) << id << ": " << variables;
        EXPECT_EQ(variables.find("gone"), std::string::npos) << id << ": " << variables;
        free_var(kept);
        kept = new_list(0);
        // Resuming with the version number makes each expected list its own: version 17 must keep
        // {17}.
        EXPECT_EQ(resume_from_previous_vm(r.vm, int_var(f.version)), OUTCOME_FINISHED) << id;
        EXPECT_EQ(literal(kept), "{" + std::to_string(f.version) + "}") << id;
    }
}

} // namespace
