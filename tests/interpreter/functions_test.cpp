// Package makers and the built-in registry: numbering, calls, protection, the option cache
// and saved state.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "database/db_file.h"
#include "database/db_objects.h"
#include "interpreter/execute.h"
#include "interpreter/functions.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "database/stand_ins.h"
#include "server/stand_ins.h"
#include "support/values.h"

namespace {

// The message in a raise package is a string the receiver must release, here with free_str. The
// value is a plain integer, so nothing else needs freeing.
TEST(Packages, ErrorPackCarriesStandardMessage) {
    package p = make_error_pack(E_PERM);
    EXPECT_EQ(p.kind, package::PACK_RAISE);
    EXPECT_EQ(p.u.raise.code.type, TYPE_ERR);
    EXPECT_EQ(p.u.raise.code.v.err, E_PERM);
    EXPECT_STREQ(p.u.raise.msg, "Permission denied");
    EXPECT_EQ(p.u.raise.value.type, TYPE_INT);
    free_str(p.u.raise.msg);
}

// The raise value is a list of the object and the name, {12, "look"}, with elements counted from
// 1. Message and value are separate allocations, so each is released on its own.
TEST(Packages, NotFoundPack) {
    package p = make_x_not_found_pack(E_VERBNF, "look", 12);
    EXPECT_STREQ(p.u.raise.msg, "Verb not found: #12:look()");
    Var v = p.u.raise.value;
    ASSERT_EQ(v.type, TYPE_LIST);
    EXPECT_EQ(list_length(v), 2);
    EXPECT_EQ(v.v.list[1].v.obj, 12);
    EXPECT_STREQ(v.v.list[2].v.str, "look");
    free_str(p.u.raise.msg);
    free_var(v);
}

TEST(Packages, ValueCallSuspendAbort) {
    EXPECT_EQ(no_var_pack().u.ret.v.num, 0);
    EXPECT_EQ(make_float_pack(2.5).u.ret.v.fnum, 2.5);
    package c = tail_call_pack();
    EXPECT_EQ(c.kind, package::PACK_CALL);
    // A tail call leaves pc 0 and no data, whereas make_call_pack stores the pc and data it is
    // given.
    EXPECT_EQ(c.u.call.pc, 0);
    EXPECT_EQ(c.u.call.data, nullptr);
    EXPECT_EQ(make_call_pack(3, &c).u.call.pc, 3);
    EXPECT_EQ(make_abort_pack(ABORT_TICKS).u.reason, ABORT_TICKS);
    EXPECT_EQ(make_suspend_pack(nullptr, nullptr).kind, package::PACK_SUSPEND);
}

} // namespace

// ---- the registry ----

namespace {

Var S(const char *text) { return str_dup_var(text); }
Var I(Num n) { return int_var(n); }

constexpr Objid PROGRAMMER = 5;
constexpr Objid WIZARD = 7;

// Leaves the registry, the options, the wizards and the calling frame as a test found them.
class Registry : public ::testing::Test {
  protected:
    // Numbers are handed out in order of registration, so the registry is emptied first. Otherwise
    // the built-ins would not start at 0, which the numbering test relies on.
    void SetUp() override {
        unregister_bi_functions();
        register_bi_functions();
    }
    void TearDown() override {
        unregister_bi_functions();
        // The options are cleared before the reload because the cache is a copy made by
        // load_server_options. Clearing alone would leave a limit or protection flag from this
        // test in force for the next one.
        clear_server_options_stand_in();
        load_server_options();
        set_wizard_stand_in(WIZARD, false);
        // Version3FramesReturnPlainly lowers this global to 3, and it would otherwise stay so for
        // later reads.
        dbio_input_version = 17;
    }
    // Passes 1 as the entry point, which marks a first call and so brings the argument checks into
    // play. The call consumes a reference to args, so a test that wants to reuse a list must pass
    // var_ref of it.
    static package call(const char *name, Var args, Objid progr = PROGRAMMER) {
        return call_bi_func(number_func_by_name(name), args, 1, progr, nullptr);
    }
};

// Takes over the package and frees its message. The first check is an ASSERT because the raise
// members of the union mean nothing for another kind; it leaves only this helper, so the calling
// test goes on with its next case.
void expect_raise(const char *id, package p, error e, const char *msg) {
    ASSERT_EQ(p.kind, package::PACK_RAISE) << id;
    EXPECT_EQ(p.u.raise.code.type, TYPE_ERR) << id;
    EXPECT_EQ(p.u.raise.code.v.err, e) << id;
    EXPECT_STREQ(p.u.raise.msg, msg) << id;
    EXPECT_EQ(p.u.raise.value.type, TYPE_INT) << id;
    EXPECT_EQ(p.u.raise.value.v.num, 0) << id;
    free_str(p.u.raise.msg);
}

// The comparison is exact, including case. The -1 for a missing name is used by the caller: it can
// never exceed the previous position, so a missing name fails the same check as a misplaced one.
int index_in_names(const char *name) {
    for (size_t i = 0; i < std::size(bi_function_names); i++)
        if (strcmp(bi_function_names[i], name) == 0) return static_cast<int>(i);
    return -1;
}

// The areas that exist register a part of the list, in its order; once every area exists
// this is the full numbering.
TEST_F(Registry, AreasRegisterInTheOrderOfTheNameList) {
    package p = call("function_info", new_list(0));
    ASSERT_EQ(p.kind, package::PACK_VALUE);
    Var all = p.u.ret;
    ASSERT_GT(list_length(all), 0);
    // Starting at -1 lets position 0 pass. Positions 0, 1, 4 are accepted because gaps are
    // allowed, while 0, 4, 1 fails at the third name.
    int previous = -1;
    for (Num i = 1; i <= list_length(all); i++) {
        const char *name = all.v.list[i].v.list[1].v.str;
        int position = index_in_names(name);
        EXPECT_GT(position, previous) << name << " is missing from the list or out of order";
        previous = position;
        // List elements count from 1 and function numbers from 0, hence i - 1.
        EXPECT_EQ(number_func_by_name(name), static_cast<unsigned>(i - 1)) << name;
    }
    if (list_length(all) == static_cast<Num>(std::size(bi_function_names))) {
        for (Num i = 1; i <= list_length(all); i++)
            EXPECT_STREQ(all.v.list[i].v.list[1].v.str, bi_function_names[i - 1]);
    }
    free_var(all);
}

TEST_F(Registry, NamesAndNumbers) {
    unsigned n = number_func_by_name("strsub");
    ASSERT_NE(n, static_cast<unsigned>(-1));
    EXPECT_EQ(number_func_by_name("STRSUB"), n);
    EXPECT_STREQ(name_func_by_num(n), "strsub");
    EXPECT_EQ(number_func_by_name("nope"), static_cast<unsigned>(-1));
    EXPECT_EQ(number_func_by_name(""), static_cast<unsigned>(-1));
    EXPECT_EQ(number_func_by_name("strsu"), static_cast<unsigned>(-1));
    // Each name starts with a registered one and is padded to the exact length, for example 6
    // letters plus 57 for 63. A lookup that cut off or overran its copy could go wrong here; the
    // right answer is "not found" at every length.
    for (size_t length : {63, 64, 65, 300}) // around the lookup's stack buffer
        EXPECT_EQ(number_func_by_name(("STRSUB" + std::string(length - 6, 'x')).c_str()),
                  static_cast<unsigned>(-1)) << length;
    // Valid numbers end at MAX_BI_FUNCTIONS - 1, so this is the first one out of range. After
    // unregistering, even 0 has no name.
    EXPECT_STREQ(name_func_by_num(MAX_BI_FUNCTIONS), "no such function");
    unregister_bi_functions();
    EXPECT_STREQ(name_func_by_num(0), "no such function");
    EXPECT_EQ(number_func_by_name("strsub"), static_cast<unsigned>(-1));
}

// The name asked for and the name expected back differ on purpose: lookup ignores case, but the
// description carries the registered spelling, so "INDEX" gives "index". The codes are literal
// numbers, so a change in the type encoding visible to programs fails the test.
struct info_case {
    const char *asked;
    const char *name;
    Num minargs, maxargs;
    std::vector<Num> codes;
};

// A description is {name, minimum, maximum, type codes}. The type and length checks are ASSERTs
// because the lines after them index into the lists. A built-in without arguments must still give
// a list, only an empty one.
void expect_description(const char *id, Var d, const info_case &c) {
    ASSERT_EQ(d.type, TYPE_LIST) << id;
    ASSERT_EQ(list_length(d), 4) << id;
    EXPECT_STREQ(d.v.list[1].v.str, c.name) << id;
    EXPECT_EQ(d.v.list[2].v.num, c.minargs) << id;
    EXPECT_EQ(d.v.list[3].v.num, c.maxargs) << id;
    Var codes = d.v.list[4];
    ASSERT_EQ(codes.type, TYPE_LIST) << id;
    ASSERT_EQ(list_length(codes), static_cast<Num>(c.codes.size())) << id;
    for (size_t i = 0; i < c.codes.size(); i++)
        EXPECT_EQ(codes.v.list[i + 1].v.num, c.codes[i]) << id << " code " << i + 1;
}

TEST_F(Registry, FunctionInfo) {
    const info_case cases[] = {
        {"explode", "explode", 1, 3, {2, 2, 0}},
        {"INDEX", "index", 2, 4, {2, 2, -1, 0}},
        {"Function_Info", "function_info", 0, 1, {2}},
        {"load_server_options", "load_server_options", 0, 0, {}},
    };
    for (const info_case &c : cases) {
        package p = call("function_info", list_of({S(c.asked)}));
        ASSERT_EQ(p.kind, package::PACK_VALUE) << c.asked;
        expect_description(c.asked, p.u.ret, c);
        free_var(p.u.ret);
    }
    expect_raise("nope", call("function_info", list_of({S("nope")})), E_INVARG, "Invalid argument");
}

// With three arguments strsub ignores case, so "L" matches both lower-case letters of "Hello" and
// the result is "Hexxo".
TEST_F(Registry, RegisteredBuiltinsRunThroughTheRegistry) {
    package p = call("strsub", list_of({S("Hello"), S("L"), S("x")}));
    ASSERT_EQ(p.kind, package::PACK_VALUE);
    EXPECT_STREQ(p.u.ret.v.str, "Hexxo");
    free_var(p.u.ret);
}

// The option is set but not loaded, so the cache shows whether a reload took place. The refused
// call must leave the default in place, and only the wizard's call may pick up the 5.
TEST_F(Registry, LoadServerOptionsIsForWizards) {
    set_server_option_stand_in("max_string_concat", I(5));
    expect_raise("programmer", call("load_server_options", new_list(0)), E_PERM,
                 "Permission denied");
    // The default written out, so that a wrong constant cannot pass.
    EXPECT_EQ(server_int_option_cached(SVO_MAX_STRING_CONCAT), 64537861);
    set_wizard_stand_in(WIZARD, true);
    package p = call("load_server_options", new_list(0), WIZARD);
    ASSERT_EQ(p.kind, package::PACK_VALUE);
    EXPECT_EQ(p.u.ret.v.num, 0);
    // 5 is below the smallest limit allowed, so the cache holds 1021 instead.
    EXPECT_EQ(server_int_option_cached(SVO_MAX_STRING_CONCAT), 1021);
}

struct clamp_case {
    const char *id;
    Var option; // NONE: the option is missing
    Num expected;
};

// The expected values follow from keeping the low 32 bits as a signed number and then clamping. 1
// to 1020 rise to 1021, while zero, negatives and anything above 2147482626 become 2147482626. So
// 4294967296 + 2000 gives 2000, and 4294967295 becomes -1 and then the largest limit. A missing
// option or one that is not an integer gives the default.
TEST_F(Registry, SizeLimitClamps) {
    const clamp_case cases[] = {
        {"missing", none_var(), DEFAULT_MAX_VALUE_BYTES},
        {"tiny", I(5), 1021},
        {"1", I(1), 1021},
        {"1020", I(1020), 1021},
        {"1021", I(1021), 1021},
        {"1022", I(1022), 1022},
        {"zero", I(0), 2147482626},
        {"negative", I(-3), 2147482626},
        {"largest", I(2147482626), 2147482626},
        {"above-largest", I(2147482627), 2147482626},
        {"low-32-bits", I(4294967296 + 2000), 2000},
        {"low-32-bits-negative", I(4294967295), 2147482626},
        {"not-an-integer", float_var(5000.0), DEFAULT_MAX_VALUE_BYTES},
    };
    for (const clamp_case &c : cases) {
        // Without this, an option from the previous round would remain and the "missing" case
        // would depend on its place in the table.
        clear_server_options_stand_in();
        if (c.option.type != TYPE_NONE) {
            set_server_option_stand_in("max_string_concat", c.option);
            set_server_option_stand_in("max_list_value_bytes", c.option);
        }
        load_server_options();
        EXPECT_EQ(server_int_option_cached(SVO_MAX_STRING_CONCAT), c.expected) << c.id;
        // Loading the options also sets the stream limit, one byte above the string limit: 1022
        // for a limit of 1021.
        EXPECT_EQ(stream_alloc_maximum, static_cast<size_t>(c.expected) + 1) << c.id;
        EXPECT_EQ(server_int_option_cached(SVO_MAX_LIST_VALUE_BYTES), c.expected) << c.id;
        // No map option is set in this test, yet the map limit must follow the same values as the
        // others.
        EXPECT_EQ(server_int_option_cached(SVO_MAX_MAP_VALUE_BYTES), c.expected) << c.id;
    }
}

// The names stand in the order of cache slots 1 to 11, so the entry at k belongs to slot k + 1;
// protect_r, at index 4, must set slot 5 alone. Checking every one of these slots each round
// catches an option that lands in the wrong place as well as one that is ignored. The string "yes"
// counts as true and is stored as 1.
TEST_F(Registry, FlagsOfTheCache) {
    const char *property_options[] = {"protect_name", "protect_owner", "protect_programmer",
                                      "protect_wizard", "protect_r", "protect_w", "protect_f",
                                      "protect_a", "protect_location", "protect_last_move",
                                      "protect_contents"};
    for (int k = 0; k < 11; k++) {
        clear_server_options_stand_in();
        set_server_option_stand_in(property_options[k], S("yes"));
        load_server_options();
        for (int slot = 1; slot <= 11; slot++)
            EXPECT_EQ(_server_int_option_cache[slot], slot == k + 1 ? 1 : 0)
                << property_options[k] << " slot " << slot;
    }
    EXPECT_EQ(server_int_option_cached(SVO_MAX_CONCAT_CATCHABLE), 0);
    set_server_option_stand_in("max_concat_catchable", I(1));
    load_server_options();
    EXPECT_EQ(server_int_option_cached(SVO_MAX_CONCAT_CATCHABLE), 1);
}

// A number out of range gives an ordinary integer 0, not a raise, so the caller cannot tell it
// from a built-in that returned 0.
TEST_F(Registry, UnknownNumberAnswersZero) {
    package p = call_bi_func(MAX_BI_FUNCTIONS + 3, list_of({S("dropped")}), 1, PROGRAMMER, nullptr);
    ASSERT_EQ(p.kind, package::PACK_VALUE);
    EXPECT_EQ(p.u.ret.type, TYPE_INT);
    EXPECT_EQ(p.u.ret.v.num, 0);
}

// ---- calls with a table of test built-ins ----

struct call_record {
    int calls;
    unsigned char next;
    void *vdata;
    Objid progr;
};
// Shared by all the test handlers. Calls::SetUp clears it before each test, so the counts are per
// test and add up over the calls within one.
call_record record;

package recording_handler(Var arglist, unsigned char next, void *vdata, Objid progr) {
    record.calls++;
    record.next = next;
    record.vdata = vdata;
    record.progr = progr;
    // The handler owns its argument list and must release it. A refused call never gets here.
    free_var(arglist);
    return make_int_pack(42);
}

class Calls : public Registry {
  protected:
    void SetUp() override {
        // This replaces Registry::SetUp without calling it, so only the four built-ins below
        // exist, numbered 0 to 3. They borrow real names but run the recording handler. A maximum
        // of -1 means no upper limit.
        unregister_bi_functions();
        static constexpr bf_spec table[] = {
            {"notify", 2, 4, recording_handler, {TYPE_OBJ, TYPE_STR, TYPE_ANY, TYPE_INT}},
            {"min", 1, -1, recording_handler, {TYPE_NUMERIC}},
            {"pair", 2, 2, recording_handler, {TYPE_ANY, TYPE_ANY}},
            {"explode", 1, 3, recording_handler, {TYPE_STR, TYPE_STR, TYPE_INT}},
        };
        register_builtins(table);
        record = {};
    }
};

struct refusal_case {
    const char *id;
    const char *name;
    Var args;
    error e;
    const char *msg;
};

// The count is checked before the types, and the first wrong argument is the one reported. The
// expected count reads "2" when minimum and maximum agree and "1-3" when they differ; with no
// maximum the -1 is printed as it stands, giving "1--1".
TEST_F(Calls, RefusedArguments) {
    // Built by hand with a null pointer: the type tag alone must be enough for the refusal.
    Var hidden_anon;
    hidden_anon.type = TYPE_ANON;
    hidden_anon.v.anon = nullptr;
    const refusal_case cases[] = {
        {"too-few", "explode", new_list(0), E_ARGS,
         "Incorrect number of arguments (expected 1-3; got 0)"},
        {"too-many-exact", "pair", list_of({I(1), I(2), I(3)}), E_ARGS,
         "Incorrect number of arguments (expected 2; got 3)"},
        {"no-maximum", "min", new_list(0), E_ARGS,
         "Incorrect number of arguments (expected 1--1; got 0)"},
        {"string-for-object", "notify", list_of({S("x"), S("y")}), E_TYPE,
         "Type mismatch (args[1] of notify() expected object; got string)"},
        {"float-for-integer", "notify", list_of({obj_var(1), S("y"), I(0), float_var(1.5)}),
         E_TYPE, "Type mismatch (args[4] of notify() expected integer; got float)"},
        {"bool-for-integer", "notify", list_of({obj_var(1), S("y"), I(0), bool_var(true)}),
         E_TYPE, "Type mismatch (args[4] of notify() expected integer; got bool)"},
        {"anon-for-object", "notify", list_of({hidden_anon, S("y")}), E_TYPE,
         "Type mismatch (args[1] of notify() expected object; got anonymous object)"},
        {"error-for-string", "notify", list_of({obj_var(1), err_var(E_PERM)}), E_TYPE,
         "Type mismatch (args[2] of notify() expected string; got error)"},
        {"string-for-number", "min", list_of({S("x")}), E_TYPE,
         "Type mismatch (args[1] of min() expected number; got string)"},
        {"list-for-string", "explode", list_of({S("a"), new_list(0)}), E_TYPE,
         "Type mismatch (args[2] of explode() expected string; got list)"},
    };
    for (const refusal_case &c : cases) expect_raise(c.id, call(c.name, c.args), c.e, c.msg);
    // The counter is not reset between cases, so zero here shows that none of them reached the
    // handler.
    EXPECT_EQ(record.calls, 0);
}

// Only arguments that are present get checked, so optional ones may be left out. An argument
// declared TYPE_ANY takes a list, and a number may be a float. Without a maximum, types are tested
// only up to the minimum: for min that is the first argument, so the string and the list after it
// pass.
TEST_F(Calls, AcceptedArguments) {
    const Var accepted[] = {
        list_of({obj_var(1), S("y")}),
        list_of({obj_var(1), S("y"), new_list(0), I(3)}),
        list_of({float_var(1.5)}),
        list_of({I(1), S("beyond the minimum is not checked"), new_list(0)}),
    };
    call("notify", accepted[0], PROGRAMMER);
    call("notify", accepted[1]);
    call("min", accepted[2]);
    package p = call("min", accepted[3]);
    EXPECT_EQ(record.calls, 4);
    EXPECT_EQ(record.next, 1);
    EXPECT_EQ(record.vdata, nullptr);
    EXPECT_EQ(record.progr, PROGRAMMER);
    ASSERT_EQ(p.kind, package::PACK_VALUE);
    EXPECT_EQ(p.u.ret.v.num, 42);
}

// Any entry point other than 1 resumes a built-in already under way, so its arguments are not
// checked: pair wants two and gets an empty list. The entry point and the data pointer must reach
// the handler unchanged. Only the address of state matters, never its value.
TEST_F(Calls, ReentryIsNotChecked) {
    int state;
    package p = call_bi_func(number_func_by_name("pair"), new_list(0), 3, PROGRAMMER, &state);
    EXPECT_EQ(p.kind, package::PACK_VALUE);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.next, 3);
    EXPECT_EQ(record.vdata, &state);
}

TEST_F(Calls, ProtectedBuiltins) {
    // The option name is "protect_" plus the name of the built-in. Setting it does nothing until
    // load_server_options copies it, which is why the next call still succeeds.
    set_server_option_stand_in("protect_notify", I(1));
    // The test holds its own reference until the final free_var, and each call below consumes one
    // made by var_ref.
    Var args = list_of({obj_var(1), S("y")});
    EXPECT_EQ(call("notify", var_ref(args)).kind, package::PACK_VALUE) << "not reloaded yet";
    load_server_options();
    expect_raise("programmer", call("notify", var_ref(args)), E_PERM, "Permission denied");
    EXPECT_EQ(record.calls, 1);

    set_wizard_stand_in(WIZARD, true);
    EXPECT_EQ(call("notify", var_ref(args), WIZARD).kind, package::PACK_VALUE);
    EXPECT_EQ(record.calls, 2);
    // Being a wizard lifts the protection only; the argument checks still apply.
    expect_raise("wizard-still-checked", call("notify", list_of({S("x"), S("y")}), WIZARD),
                 E_TYPE, "Type mismatch (args[1] of notify() expected object; got string)");
    // Calls from #0 and to #0:bf_<name> run in tasks: see the case file protection.vesk.

    EXPECT_EQ(call("pair", list_of({I(1), I(2)})).kind, package::PACK_VALUE) << "unprotected";
    free_var(args);
}

// Registers one built-in per call, so each takes the next number. The omitted members stay zero:
// no argument types, reader or writer.
void register_plain(const char *name) {
    const bf_spec spec[] = {{name, 0, 0, recording_handler}};
    register_builtins(spec);
}

TEST(RegistryDeathTest, RefusesA257thBuiltin) {
    // The statement runs in a child process, so the registry of the test program itself is not
    // filled. The loop runs to MAX_BI_FUNCTIONS inclusive: f0 to f255 fit, and f256 is the one
    // that must end the process.
    EXPECT_DEATH(
        {
            unregister_bi_functions();
            char name[16];
            for (unsigned i = 0; i <= MAX_BI_FUNCTIONS; i++) {
                snprintf(name, sizeof name, "f%u", i);
                register_plain(name);
            }
        },
        "too many built-in functions to register f256");
    // No types are listed, yet the entry is refused: the maximum of 9 arguments alone implies 9
    // type tests, one more than an entry can hold. The message is matched as a regular expression,
    // so its parentheses are escaped.
    static constexpr bf_spec too_many[] = {{"many", 0, BF_MAX_TYPES + 1, recording_handler}};
    EXPECT_DEATH(register_builtins(too_many), "many\\(\\) tests more than 8 argument types");
}

// ---- saved state ----

int reader_calls;
int saved_state;
void *good_reader() {
    reader_calls++;
    return &saved_state;
}
// A null result is how a reader reports that the saved data could not be read.
void *failing_reader() { return nullptr; }
void *written;
void recording_writer(void *vdata) { written = vdata; }

class SavedState : public Registry {
  protected:
    void SetUp() override {
        // Replaces the usual registry with one built-in for each combination that matters: a
        // working reader, a failing one and none at all. "eval" also has no reader but is listed
        // separately because version 3 files treat it by name.
        unregister_bi_functions();
        static constexpr bf_spec table[] = {
            {"good", 0, 0, recording_handler, {}, good_reader, recording_writer},
            {"bad", 0, 0, recording_handler, {}, failing_reader, recording_writer},
            {"plain", 0, 0, recording_handler},
            {"eval", 0, 0, recording_handler},
        };
        register_builtins(table);
        written = nullptr;
    }
};

TEST_F(SavedState, ReadBiFuncData) {
    // Pointing the variable at itself makes it non-null, so the null found after the failed read
    // must have been written by the call.
    void *state = &state;
    unsigned char pc = 2;
    EXPECT_EQ(read_bi_func_data(99, &state, &pc), 0);
    EXPECT_EQ(state, nullptr);
    // The address of the caller's pc is published even when the read fails. It is the caller's own
    // variable, not a copy, so a reader can change where the frame resumes.
    EXPECT_EQ(pc_for_bi_func_data(), &pc);

    EXPECT_EQ(read_bi_func_data(number_func_by_name("good"), &state, &pc), 1);
    EXPECT_EQ(state, &saved_state);
    EXPECT_EQ(read_bi_func_data(number_func_by_name("bad"), &state, &pc), 0);
    EXPECT_EQ(state, nullptr);
    // Having no reader counts as success with null data, while a reader that returns null is a
    // failure. Callers must therefore go by the return value, not by the pointer.
    EXPECT_EQ(read_bi_func_data(number_func_by_name("plain"), &state, &pc), 1);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(pc, 2) << "only version 3 files are repaired";
}

// In version 3 files a saved pc of 2 becomes 0 when the built-in has no reader and is not eval.
// Each of the other cases breaks one of these conditions and must keep its pc.
TEST_F(SavedState, Version3FramesReturnPlainly) {
    struct repair_case {
        const char *id;
        const char *name;
        unsigned char pc, expected;
    };
    const repair_case cases[] = {
        {"patched", "plain", 2, 0},
        {"eval-kept", "eval", 2, 2},
        {"other-pc-kept", "plain", 3, 3},
        {"reader-kept", "good", 2, 2},
    };
    dbio_input_version = 3;
    for (const repair_case &c : cases) {
        void *state;
        // A fresh copy for each case, because the repair writes through the pointer.
        unsigned char pc = c.pc;
        EXPECT_EQ(read_bi_func_data(number_func_by_name(c.name), &state, &pc), 1) << c.id;
        EXPECT_EQ(pc, c.expected) << c.id;
    }
}

TEST_F(SavedState, WriteBiFuncData) {
    int state;
    write_bi_func_data(&state, number_func_by_name("good"));
    EXPECT_EQ(written, &state);
    // Cleared again so that a write in the next two calls would show. A built-in without a writer
    // and a number beyond the registry must both be passed over silently.
    written = nullptr;
    write_bi_func_data(&state, number_func_by_name("plain"));
    write_bi_func_data(&state, 99);
    EXPECT_EQ(written, nullptr);
}

} // namespace
