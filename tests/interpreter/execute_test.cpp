// The interpreter's C++ side: its arithmetic against the number runtime's on random operands,
// the loops built for each set of operand widths, the calling frame as built-ins see it, and
// verb calls seen from C++: what they allocate, built-ins that call verbs, fork copies and
// the wizard-bit log, and the saved state of call_function().
// Vesk behaviour itself is tested by the case files (vesk_cases_test).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "database/db_io.h"
#include "database/db_objects.h"
#include "database/db_verbs.h"
#include "interpreter/execute.h"
#include "interpreter/functions.h"
#include "interpreter/vesk_cases.h"
#include "interpreter/world.h"
#include "language/source_text.h"
#include "runtime/list.h"
#include "runtime/numbers.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "server/stand_ins.h"
#include "support/log_capture.h"
#include "support/values.h"

namespace {

class Interpreter : public ::testing::Test {
  protected:
    void SetUp() override {
        unregister_bi_functions();
        register_bi_functions();
        vesk_cases::register_test_builtins();
    }
    void TearDown() override { unregister_bi_functions(); }
};

// Runs prog (borrowed) with args (consumed); the task's value, or the outcome's number as an
// ERR E_NONE when it did not finish.
Var run_program(Program *prog, Var args, bool debug) {
    Var result = none;
    outcome out = do_server_program_task(nothing, "test", args, nothing, "test", prog,
                                         vesk_cases::PROGRAMMER, debug, NOTHING, "", &result,
                                         false);
    return out == OUTCOME_FINISHED ? result : err_var(E_NONE);
}

// ---- the arithmetic against the number runtime --------------------------------------------

constexpr const char *OPERATIONS =
    "{a, b} = args;\n"
    "return {a + b, a - b, a * b, a / b, a % b, a ^ b, a < b, a <= b, a > b, a >= b, a == b, "
    "a != b, -a};\n";

// What a frame without the debug flag gives for a comparison: the error of compare_numbers,
// or whether the order holds.
Var expected_order(Var a, Var b, bool (*holds)(Num)) {
    Var c = compare_numbers(a, b);
    return c.type == TYPE_ERR ? c : int_var(holds(c.v.num));
}

Var expected_negation(Var a) {
    if (a.type == TYPE_FLOAT) return float_var(-a.v.fnum);
    return int_var(static_cast<Num>(0 - static_cast<uint64_t>(a.v.num)));
}

std::vector<Var> expected_results(Var a, Var b) {
    return {do_add(a, b),
            do_subtract(a, b),
            do_multiply(a, b),
            do_divide(a, b),
            do_modulus(a, b),
            do_power(a, b),
            expected_order(a, b, [](Num c) { return c < 0; }),
            expected_order(a, b, [](Num c) { return c <= 0; }),
            expected_order(a, b, [](Num c) { return c > 0; }),
            expected_order(a, b, [](Num c) { return c >= 0; }),
            int_var(equality(a, b, 0)),
            int_var(!equality(a, b, 0)),
            expected_negation(a)};
}

bool same_value(Var x, Var y) {
    if (x.type != y.type) return false;
    if (x.type == TYPE_FLOAT) return memcmp(&x.v.fnum, &y.v.fnum, sizeof(double)) == 0;
    if (x.type == TYPE_ERR) return x.v.err == y.v.err;
    return x.v.num == y.v.num;
}

class Operands {
  public:
    explicit Operands(uint64_t seed) : rng(seed) {}

    Var next() { return pick(4) == 0 ? float_operand() : int_operand(); }

  private:
    std::mt19937_64 rng;

    uint64_t pick(uint64_t n) { return rng() % n; }

    Var int_operand() {
        static constexpr Num edges[] = {0, 1, -1, 2, -2, 63, 64, 3037000500, INT64_MAX,
                                        INT64_MIN, INT64_MAX - 1, INT64_MIN + 1};
        switch (pick(3)) {
        case 0:
            return int_var(edges[pick(std::size(edges))]);
        case 1:
            return int_var(static_cast<Num>(pick(201)) - 100);
        default:
            return int_var(static_cast<Num>(rng()));
        }
    }

    Var float_operand() {
        static constexpr double edges[] = {0.0, -0.0, 1.0, -1.5, 0.5, 2.0, 1e308, -1e308,
                                           5e-324, 1e-300, 3.0e154};
        switch (pick(3)) {
        case 0:
            return float_var(edges[pick(std::size(edges))]);
        case 1:
            return float_var(std::uniform_real_distribution<double>(-1000.0, 1000.0)(rng));
        default:
            for (;;) { // any finite double, from its bits
                uint64_t bits = rng();
                double d;
                memcpy(&d, &bits, sizeof d);
                if (std::isfinite(d)) return float_var(d);
            }
        }
    }
};

TEST_F(Interpreter, ArithmeticAgreesWithTheNumberRuntime) {
    Program *prog = compile_source(OPERATIONS);
    ASSERT_NE(prog, nullptr);
    Operands operands(20240601);
    for (int i = 0; i < 20000; i++) {
        Var a = operands.next(), b = operands.next();
        Var got = run_program(prog, list_of({a, b}), false);
        ASSERT_EQ(got.type, TYPE_LIST) << literal(a) << ", " << literal(b);
        std::vector<Var> want = expected_results(a, b);
        ASSERT_EQ(list_length(got), static_cast<Num>(want.size()));
        for (size_t k = 0; k < want.size(); k++)
            EXPECT_TRUE(same_value(got.v.list[k + 1], want[k]))
                << "operation " << k + 1 << " of " << literal(a) << " and " << literal(b)
                << ": got " << literal(got.v.list[k + 1]) << ", want " << literal(want[k]);
        free_var(got);
    }
    free_program(prog);
}

// ---- operand widths ----------------------------------------------------------------------

// Code that reads a label in every instruction that has one, and variables, literals and
// stack depths, after some padding that makes the vector's operands wider.
std::string exercise(const std::string &padding) {
    return padding + "r = {};\n"
                     "for i in [1..4]\n"
                     "  if (i == 2) continue; endif\n"
                     "  {a, ?b = i * 10, @rest} = {i};\n"
                     "  r = {@r, b && a || 0};\n"
                     "  for x, k in ([\"k\" -> i])\n"
                     "    if (i == 4) break i; endif\n"
                     "  endfor\n"
                     "endfor\n"
                     "while w (0) endwhile\n"
                     "return {r, i, rest, k, w};\n";
}

std::string repeated(int n, const std::string &before, const std::string &after) {
    std::string s;
    for (int i = 1; i <= n; i++)
        s += before + std::to_string(i) + after;
    return s;
}

struct width_case {
    const char *id;
    std::string padding;
    uint8_t label_width, literal_width, var_width;
};

TEST_F(Interpreter, EveryOperandWidthRunsAlike) {
    const width_case cases[] = {
        {"one-byte operands", "", 1, 1, 1},
        {"two-byte labels", repeated(80, "pad = ", ";\n"), 2, 1, 1},
        {"two-byte variables", repeated(300, "v", " = 1;\n"), 2, 1, 2},
        {"two-byte literals", repeated(300, "pad = \"p", "\";\n"), 2, 2, 1},
        {"four-byte labels", repeated(17000, "pad = ", "000;\n"), 4, 2, 1},
    };
    for (const width_case &c : cases) {
        Program *prog = compile_source(exercise(c.padding));
        ASSERT_NE(prog, nullptr) << c.id;
        const Bytecodes &v = prog->main_vector;
        EXPECT_EQ(v.label_width, c.label_width) << c.id;
        EXPECT_EQ(v.literal_width, c.literal_width) << c.id;
        EXPECT_EQ(v.var_width, c.var_width) << c.id;
        Var got = run_program(prog, new_list(0), true);
        EXPECT_EQ(literal(got), "{{1, 3, 4}, 4, {}, \"k\", 0}") << c.id;
        free_var(got);
        free_program(prog);
    }
}

// ---- the calling frame -------------------------------------------------------------------

Var seen_caller = int_var(0);
bool seen_thread_mode = false;

package bf_look_at_frame(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    seen_caller = caller();
    seen_thread_mode = get_thread_mode();
    set_thread_mode(false);
    return make_var_pack(int_var(get_thread_mode()));
}

TEST_F(Interpreter, BuiltinsSeeTheRunningFrame) {
    const bf_spec spec[] = {{"look_at_frame", 0, 0, bf_look_at_frame}};
    register_builtins(spec);
    Program *prog = compile_source("return look_at_frame();");
    ASSERT_NE(prog, nullptr);
    Var result = none;
    EXPECT_EQ(do_server_program_task(obj_var(5), "v", new_list(0), obj_var(5), "v", prog,
                                     vesk_cases::PROGRAMMER, 1, NOTHING, "", &result, false),
              OUTCOME_FINISHED);
    EXPECT_EQ(literal(seen_caller), "#5");
    EXPECT_TRUE(seen_thread_mode) << "a server task runs threaded";
    EXPECT_EQ(literal(result), "0") << "set_thread_mode changes the running frame";
    free_program(prog);

    EXPECT_EQ(literal(caller()), "#-1") << "no caller between tasks";
    EXPECT_FALSE(get_thread_mode());
}

// ---- tracebacks and the hooks' arguments -------------------------------------------------

struct Ended {
    outcome out;
    std::vector<std::string> traceback;
    std::string hook_args;
};

std::vector<std::string> lines_of(Var list) {
    std::vector<std::string> lines;
    for (Num i = 1; i <= list_length(list); i++)
        lines.push_back(list.v.list[i].v.str);
    return lines;
}

// Runs source as a server task on this_value, called as verb and defined on definer (both
// borrowed), and reads the traceback of the hook it left.
Ended run_to_hook(const std::string &source, Var this_value, const char *verb, Var definer,
                  int fg_ticks = 0) {
    if (fg_ticks) {
        set_server_option_stand_in("fg_ticks", int_var(fg_ticks));
        load_server_options();
    }
    Program *prog = compile_source(source);
    if (!prog) {
        ADD_FAILURE() << "does not compile: " << source;
        return {OUTCOME_FINISHED, {}, ""};
    }
    Var result = none;
    outcome out = do_server_program_task(this_value, verb, new_list(0), definer, verb, prog,
                                         vesk_cases::PROGRAMMER, 1, NOTHING, "", &result, false);
    free_program(prog);
    free_var(result);
    if (fg_ticks) {
        clear_server_options_stand_in();
        load_server_options();
    }
    Ended e{out, {}, handler_verb_args.type == TYPE_LIST ? literal(handler_verb_args) : ""};
    if (handler_verb_name) {
        bool timeout = std::string(handler_verb_name) == "handle_task_timeout";
        e.traceback = lines_of(handler_verb_args.v.list[timeout ? 3 : 5]);
    }
    return e;
}

using Lines = std::vector<std::string>;

TEST_F(Interpreter, TracebackLinesNameEachFrame) {
    struct traceback_case {
        const char *id;
        Var this_value, definer;
        Lines want;
    } cases[] = {
        {"this is the definer", obj_var(5), obj_var(5),
         {"#5:look (this == #5), line 2:  Division by zero", "(End of traceback)"}},
        {"this descends from the definer", obj_var(6), obj_var(5),
         {"#5:look, line 2:  Division by zero", "(End of traceback)"}},
        // Any definer that is not an object number stands for an anonymous object here.
        {"a definer that is no object number", obj_var(6), int_var(3),
         {"*anonymous*:look, line 2:  Division by zero", "(End of traceback)"}},
        {"a definer equal to this without case", str_var(str_dup("Ab")), str_var(str_dup("aB")),
         {"*anonymous*:look (this == \"Ab\"), line 2:  Division by zero", "(End of traceback)"}},
    };
    for (traceback_case &c : cases) {
        Ended e = run_to_hook("x = 1;\n1 / 0;\n", c.this_value, "look", c.definer);
        EXPECT_EQ(e.out, OUTCOME_ABORTED) << c.id;
        EXPECT_EQ(e.traceback, c.want) << c.id;
        free_var(c.this_value);
        free_var(c.definer);
    }
}

TEST_F(Interpreter, TracebacksTakeEachFrameLineFromItsOwnPc) {
    Ended e = run_to_hook("x = 1;\nrun_each({\"y = 2; z = 3; 1 / 0;\"});\n", obj_var(5),
                          "look", obj_var(5));
    EXPECT_EQ(e.traceback, (Lines{"#-1: (this == #-1), line 3:  Division by zero",
                                  "... called from built-in function run_each()",
                                  "... called from #5:look (this == #5), line 2",
                                  "(End of traceback)"}));
    EXPECT_EQ(e.hook_args,
              "{E_DIV, \"Division by zero\", 0, {{#-1, \"\", #2, #-1, #-1, 3}, "
              "{#-1, \"run_each\", #-1, #-1, #-1, 2}, {#5, \"look\", #2, #5, #-1, 2}}, "
              "{\"#-1: (this == #-1), line 3:  Division by zero\", \"... called from built-in "
              "function run_each()\", \"... called from #5:look (this == #5), line 2\", "
              "\"(End of traceback)\"}}");
}

TEST_F(Interpreter, TimeoutHooksCarryTheTraceback) {
    Ended e = run_to_hook("try\n  while (1)\n  endwhile\nfinally\n  x = 1;\nendtry\n", obj_var(5),
                          "spin", obj_var(5), 150);
    EXPECT_EQ(e.out, OUTCOME_ABORTED);
    EXPECT_EQ(std::string(handler_verb_name), "handle_task_timeout");
    EXPECT_EQ(literal(handler_verb_args.v.list[1]), "\"ticks\"");
    EXPECT_EQ(e.traceback, (Lines{"#5:spin (this == #5), line 2:  Task ran out of ticks",
                                  "(End of traceback)"}));
}

std::vector<std::string> sunk;

package bf_log_traceback(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    print_error_backtrace("logged", output_to_log);
    print_error_backtrace("sunk", [](const char *line) { sunk.push_back(line); });
    return no_var_pack();
}

TEST_F(Interpreter, PrintedBacktracesGoToTheSinkOnlyWhileRunning) {
    const bf_spec spec[] = {{"log_traceback", 0, 0, bf_log_traceback}};
    register_builtins(spec);
    sunk.clear();
    std::string log = log_of([] {
        Ended e = run_to_hook("log_traceback();\n", obj_var(7), "v", obj_var(7));
        EXPECT_EQ(e.out, OUTCOME_FINISHED);
    });
    EXPECT_NE(log.find("#7:v (this == #7), line 1:  logged\n"), std::string::npos) << log;
    EXPECT_NE(log.find("(End of traceback)\n"), std::string::npos) << log;
    EXPECT_EQ(sunk, (Lines{"#7:v (this == #7), line 1:  sunk", "(End of traceback)"}));
    sunk.clear();
    print_error_backtrace("idle", [](const char *line) { sunk.push_back(line); });
    EXPECT_TRUE(sunk.empty()) << "no traceback between tasks";
}

// ---- verb calls seen from C++ ------------------------------------------------------------

class VerbCalls : public Interpreter {
  protected:
    void SetUp() override {
        Interpreter::SetUp();
        world::build();
    }
    void TearDown() override {
        world::tear_down();
        Interpreter::TearDown();
    }
    static void add_verb(Objid obj, const char *header, const char *code) {
        EXPECT_EQ(world::add_verb(obj, header, code), "") << header;
    }
    // Runs source as a server task of progr; its value's literal, or "aborted".
    static std::string run(const std::string &source, Objid progr = world::PROGRAMMER) {
        Program *prog = compile_source(source);
        if (!prog) return "does not compile";
        Var result = none;
        outcome out = do_server_program_task(nothing, "test", new_list(0), nothing, "test", prog,
                                             progr, 1, NOTHING, "", &result, false);
        free_program(prog);
        if (out != OUTCOME_FINISHED) return "aborted";
        std::string text = literal(result);
        free_var(result);
        return text;
    }
};

// The frame, its variables and its value stack come from pools and the verb from the cache:
// a call that hits the cache allocates nothing, however many are made.
TEST_F(VerbCalls, ACachedCallAllocatesNothing) {
    add_verb(world::ROOT, "noop", "x = 1; y = x + 1; return;");
    auto allocations_of = [](int calls) {
        std::string loop = "for i in [1.." + std::to_string(calls) + "] #5:noop(); endfor";
        Program *prog = compile_source(loop);
        uint64_t before = allocations_by_this_thread();
        Var result = none;
        do_server_program_task(nothing, "test", new_list(0), nothing, "test", prog,
                               world::PROGRAMMER, 1, NOTHING, "", &result, false);
        uint64_t count = allocations_by_this_thread() - before;
        free_program(prog);
        return count;
    };
    // Each task's record costs the same once the finished-task list stays at its length.
    set_server_option_stand_in("finished_tasks_limit", int_var(1));
    load_server_options();
    allocations_of(1); // fills the pools and the cache
    uint64_t few = allocations_of(10), many = allocations_of(1000);
    EXPECT_EQ(many, few) << "each call allocated";
    clear_server_options_stand_in();
    load_server_options();
}

// A call's argument list goes with the frame and releases what it holds, however the frame
// took it: a string among the arguments is held again only by its property afterwards.
TEST_F(VerbCalls, ArgumentsReleaseTheirValuesWithTheFrame) {
    add_verb(world::ROOT, "pair", "{?a = 0, ?b = 0} = args; return 0;");
    add_verb(world::ROOT, "count", "length(args); return 0;");
    Var text = str_dup_var("held by a property");
    ASSERT_EQ(world::set_property("#5.text", var_ref(text)), "");
    for (const char *call : {"#5:pair(1, #5.text)", "#5:pair(#5.text, 2)", "#5:pair(#5.text)",
                             "#5:pair({#5.text})", "#5:count(1, #5.text)", "#5:pair(1, 2)"}) {
        EXPECT_EQ(run(std::string("return ") + call + ";"), "0") << call;
        EXPECT_EQ(refcount_of(text.v.str), 2u) << call;
    }
    free_var(text);
}

// What try_call saw of its argument list after a failed call.
uint32_t refs_after_failure = 0;

// try_call(obj, name): calls the verb with {1, 2} through call_verb; the value comes back as
// {"back", value}. A refused call answers the error, the list still its own.
package bf_try_call(Var arglist, unsigned char next, void *, Objid) {
    if (next == 2) return make_var_pack(vesk_cases::list_of({str_dup_var("back"), arglist}));
    bf_args args(arglist);
    Var list = vesk_cases::list_of({int_var(1), int_var(2)});
    error e = call_verb(args.obj(1), args.str(2), args[1], list, 0);
    if (e == E_NONE) return make_call_pack(2, nullptr);
    refs_after_failure = refcount_of(list.v.list);
    free_var(list);
    return make_error_pack(e);
}

TEST_F(VerbCalls, BuiltinsCallVerbsAndAreReenteredWithTheirValue) {
    const bf_spec spec[] = {{"try_call", 2, 2, bf_try_call, {TYPE_OBJ, TYPE_STR}}};
    register_builtins(spec);
    add_verb(world::ROOT, "sum", "return {verb, args[1] + args[2], callers()[1][2]};");
    EXPECT_EQ(run("return try_call(#6, \"sum\");"), "{\"back\", {\"sum\", 3, \"try_call\"}}");
    EXPECT_EQ(run("return `try_call(#6, \"nope\") ! ANY';"), "E_VERBNF");
    EXPECT_EQ(refs_after_failure, 1u) << "a failed call left the list to its caller alone";
    EXPECT_EQ(run("return `try_call(#99, \"sum\") ! ANY';"), "E_INVIND");
    EXPECT_EQ(refs_after_failure, 1u);
}

// change(n): the nth change of the world that the repeated call in OneCallSiteSeesEveryChange
// must see; 0 changes nothing.
package bf_change(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    auto verb = [](Objid obj, const char *name) { return db_find_defined_verb(obj_var(obj), name, 0); };
    switch (args.num(1)) {
    case 1: // a nearer definer
        world::add_verb(world::CHILD, "who", "return \"child\";");
        break;
    case 2: // renamed away
        db_set_verb_names(verb(world::CHILD, "who"), str_dup("whom"));
        break;
    case 3: // no longer executable
        db_set_verb_flags(verb(world::ROOT, "who"), VERBFLAG_READ);
        break;
    case 4: // executable again, and its arguments changed
        db_set_verb_flags(verb(world::ROOT, "who"), VERBFLAG_READ | VERBFLAG_EXEC);
        db_set_verb_arg_specs(verb(world::ROOT, "who"), ASPEC_ANY, PREPSPEC_ANY, ASPEC_ANY);
        break;
    case 5: // another ancestry
        db_change_parents(obj_var(world::GRANDCHILD), obj_var(world::OTHER_ROOT), nothing);
        break;
    case 6: // new code, which changes no answer of the cache
        db_set_verb_program(verb(world::OTHER_ROOT, "who"), compile_source("return \"new code\";"));
        break;
    case 7:
        db_delete_verb(verb(world::OTHER_ROOT, "who"));
        break;
    case 8: // the receiver's own verb
        world::add_verb(world::GRANDCHILD, "who", "return \"itself\";");
        break;
    }
    return no_var_pack();
}

// A call repeated at one call site, on a receiver with verbs of its own, after each change
// that can alter which verb it runs: every repetition runs the verb a fresh lookup finds.
TEST_F(VerbCalls, OneCallSiteSeesEveryChange) {
    const bf_spec spec[] = {{"change", 1, 1, bf_change, {TYPE_INT}}};
    register_builtins(spec);
    add_verb(world::ROOT, "who", "return \"root\";");
    add_verb(world::OTHER_ROOT, "who", "return \"other root\";");
    add_verb(world::GRANDCHILD, "other", "return 0;");
    const char *loop = "r = {};"
                       "for n in [0..8]"
                       "  change(n);"
                       "  for i in [1..3] r = {@r, `#7:who() ! E_VERBNF => \"none\"'}; endfor "
                       "endfor "
                       "return r;";
    const char *expected[] = {"root", "child", "root", "none", "root",
                              "other root", "new code", "none", "itself"};
    std::string want = "{";
    for (const char *answer : expected)
        for (int i = 0; i < 3; i++)
            want += std::string(want.size() > 1 ? ", " : "") + "\"" + answer + "\"";
    EXPECT_EQ(run(loop), want + "}");
}

// What fork_probe saw of the copy it made.
struct {
    bool made = false;
    unsigned char bi_pc = 1;
    void *bi_data = &refs_after_failure;
    Var *stack = &handler_verb_args;
    std::string variables;
} fork_copy;

package bf_fork_probe(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    activation copy = copy_top_frame_for_fork();
    Var variables = make_rt_var_map(copy);
    fork_copy = {true, copy.bi_func_pc, copy.bi_func_data, copy.base_rt_stack, literal(variables)};
    free_var(variables);
    free_activation(&copy, true); // would free the running frame's built-in state if it had it
    return no_var_pack();
}

// The frame run_each pushes was called by a built-in with state of its own: a copy made for a
// fork carries none of it, and no value stack.
TEST_F(VerbCalls, AForkCopyCarriesNoBuiltinState) {
    const bf_spec spec[] = {{"fork_probe", 0, 0, bf_fork_probe}};
    register_builtins(spec);
    EXPECT_EQ(run("return run_each({\"v = 7; fork_probe(); return v;\"});"), "{7}");
    ASSERT_TRUE(fork_copy.made);
    EXPECT_EQ(fork_copy.bi_pc, 0);
    EXPECT_EQ(fork_copy.bi_data, nullptr);
    EXPECT_EQ(fork_copy.stack, nullptr);
    EXPECT_NE(fork_copy.variables.find("\"v\" -> 7"), std::string::npos) << fork_copy.variables;
}

TEST_F(VerbCalls, ChangingAWizardBitIsLoggedWithTheTraceback) {
    add_verb(world::ROOT, "promote rxd #1", "#6.wizard = 1;\n#6.wizard = 1;\n#6.wizard = 0;\n");
    std::string log = log_of([] { EXPECT_EQ(run("return #5:promote();", world::WIZARD), "0"); });
    EXPECT_NE(log.find("WIZARDED: #6 by programmer #1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("#5:promote (this == #5), line 1:  Wizard bit set.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("DEWIZARDED: #6 by programmer #1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("#5:promote (this == #5), line 3:  Wizard bit unset.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("line 2:"), std::string::npos) << "a store that changes nothing is not logged";
    EXPECT_NE(log.find("... called from #-1:test (this == #-1), line 1\n"), std::string::npos) << log;
}

// thread_mode([on]): the calling frame's thread mode, set first when an argument is given.
package bf_thread_mode(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (args.has(1)) set_thread_mode(args.flag(1));
    return make_int_pack(get_thread_mode());
}

// Each verb call runs threaded whatever its caller's mode; a protected built-in's #0 verb runs
// in the mode of the frame that called the built-in.
TEST_F(VerbCalls, ThreadModeBelongsToEachFrame) {
    const bf_spec spec[] = {{"thread_mode", 0, 1, bf_thread_mode, {TYPE_ANY}}};
    register_builtins(spec);
    add_verb(world::ROOT, "probe", "return thread_mode();");
    add_verb(world::SYSTEM, "bf_length rxd #1", "return thread_mode();");
    EXPECT_EQ(run("return {thread_mode(0), #5:probe(), thread_mode()};"), "{0, 1, 0}");
    set_server_option_stand_in("protect_length", int_var(1));
    load_server_options();
    EXPECT_EQ(run("return {length({}), thread_mode(0), length({})};"), "{1, 0, 0}");
    clear_server_options_stand_in();
    load_server_options();
}

// ---- call_function's saved state ---------------------------------------------------------

// Reads text as the saved state of a frame inside call_function(): whether it read, what its
// writer writes back, and what was logged.
struct read_back {
    bool read;
    std::string written;
    std::string log;
};
read_back read_call_function_state(const char *text) {
    FILE *in = tmpfile();
    fputs(text, in);
    rewind(in);
    dbpriv_set_dbio_input(in);
    unsigned n = number_func_by_name("call_function");
    void *state = nullptr;
    unsigned char pc = 2;
    read_back r{};
    r.log = log_of([&] { r.read = read_bi_func_data(n, &state, &pc) == 1; });
    dbpriv_set_dbio_input(nullptr);
    fclose(in);
    if (!state) return r;
    FILE *out = tmpfile();
    dbpriv_set_dbio_output(out);
    write_bi_func_data(state, n);
    dbpriv_set_dbio_output(nullptr);
    r.written = written_text(out);
    fclose(out);
    myfree(state, M_BI_FUNC_DATA); // eval, the only inner built-in read here, keeps no state
    return r;
}

// The line names the inner built-in, whose own state follows; a damaged line or an unknown
// name fails the read with nothing left over.
TEST_F(Interpreter, CallFunctionStateReadsBackAsWritten) {
    struct state_case {
        const char *text;
        bool read;
        const char *written;
        const char *logged; // a part of the log
    } cases[] = {
        {"bf_call_function data: fname = eval\n", true, "bf_call_function data: fname = eval\n",
         ""},
        {"bf_call_function data: fname = EVAL\n", true, "bf_call_function data: fname = eval\n",
         ""},
        {"bf_call_function data: fname = no_such\n", false, "",
         "CALL_FUNCTION: Unknown built-in function: no_such"},
        {"bf_call_function data: name = eval\n", false, "", "Can't read data for call_function()"},
        {"bf_call_function data: fname = recreate\nbf_create data: nonsense\n", false, "",
         "Can't read data for call_function()"},
        {"", false, "", ""},
    };
    for (const state_case &c : cases) {
        read_back r = read_call_function_state(c.text);
        EXPECT_EQ(r.read, c.read) << c.text;
        EXPECT_EQ(r.written, c.written) << c.text;
        EXPECT_NE(r.log.find(c.logged), std::string::npos) << c.text << " logged " << r.log;
    }
}

} // namespace
