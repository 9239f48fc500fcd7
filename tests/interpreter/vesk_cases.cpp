// The runner of Vesk case files: reading them, running each case as a server task and
// writing its outcome in the form of an expected line.
#include "interpreter/vesk_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "database/db_objects.h"
#include "interpreter/execute.h"
#include "interpreter/functions.h"
#include "interpreter/task_hooks.h"
#include "interpreter/world.h"
#include "language/source_text.h"
#include "runtime/builtin_calls.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "server/stand_ins.h"
#include "server/tasks.h"

namespace vesk_cases {

namespace {

// Searching backwards from position 0 can match only there, so the rest of the string is not
// scanned.
bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// Carriage returns are dropped at the end only and tabs are kept. A string of nothing but spaces
// gives an empty one.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? "" : s.substr(first);
}

// Records the failure without stopping, so one reading of a file can report several mistakes.
void fail(const std::string &path, int line, const std::string &what) {
    ADD_FAILURE() << path << ":" << line << ": " << what;
}

// "name = value", after the "%% ".
void read_option(const std::string &path, int line, const std::string &text, Case &c) {
    // Only the first "=" separates, so a value may itself contain one.
    size_t eq = text.find('=');
    if (eq == std::string::npos) return fail(path, line, "an option needs \"name = value\"");
    c.options.push_back({trimmed(text.substr(0, eq)), trimmed(text.substr(eq + 1))});
}

void check_complete(const std::string &path, const Case &c) {
    if (c.expected.empty()) fail(path, c.line, c.title + ": no expected outcome");
}

// ":: #n:header" starts a verb; "::" alone ends the verbs. False for a malformed header.
bool read_verb_header(const std::string &text, int line, Case &c) {
    // In ":: #5:wait" the "#" is at index 3, the number starts at 4 and the colon is at 5. The
    // search starts at 3 to pass the two colons of the marker.
    size_t colon = text.find(':', 3);
    if (text.size() < 5 || text[3] != '#' || colon == std::string::npos) return false;
    char *end;
    Objid object = std::strtoll(text.c_str() + 4, &end, 10);
    // The number must end exactly at the colon, which rejects a header such as ":: #5x:wait".
    if (end != text.c_str() + colon) return false;
    c.verbs.push_back({line, object, text.substr(colon + 1), ""});
    return true;
}

} // namespace

// Reads line by line with two pieces of state: whether a verb is open, and whether the current
// case already has its outcome. The order of the checks decides what a line means.
std::vector<Case> read_cases(const std::string &path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::vector<Case> cases;
    std::string text;
    bool in_verb = false; // the lines are a verb's code
    for (int line = 1; std::getline(in, text); line++) {
        // Files with Windows line ends leave a carriage return after getline.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (starts_with(text, "## ")) {
            if (!cases.empty()) check_complete(path, cases.back());
            cases.push_back({line, trimmed(text.substr(3)), {}, {}, "", "", ""});
            in_verb = false;
            continue;
        }
        if (cases.empty()) continue; // the file's description
        Case &c = cases.back();
        // Tested before ":: ", so a closing marker with a trailing space ends the verbs and isn't
        // taken for a malformed header.
        if (trimmed(text) == "::") {
            in_verb = false;
            continue;
        }
        if (starts_with(text, ":: ")) {
            // After a malformed header no verb is open, so the lines that follow go to the case's
            // source.
            in_verb = read_verb_header(text, line, c);
            if (!in_verb) fail(path, line, c.title + ": a verb needs \":: #n:names\"");
            continue;
        }
        // Stands before the other markers, so a verb's code may contain lines starting with "=> "
        // or "%% ". Only "## " and the "::" lines end it.
        if (in_verb) {
            c.verbs.back().code += text + "\n";
            continue;
        }
        bool outcome = starts_with(text, "=> ") || starts_with(text, "!! ");
        if (starts_with(text, "%% ")) {
            read_option(path, line, text.substr(3), c);
        } else if (outcome && c.expected.empty()) {
            // Only the first outcome line lands here. A second one falls through to the check for
            // text after the outcome and is reported.
            c.expected = trimmed(text);
        } else if (starts_with(text, "~~ ")) {
            c.expected_notes = trimmed(text.substr(3));
        } else if (!c.expected.empty()) {
            if (!trimmed(text).empty()) fail(path, line, c.title + ": text after the outcome");
        } else {
            // Blank lines are kept, since they count in the line numbers of the source.
            c.source += text + "\n";
        }
    }
    if (!cases.empty()) check_complete(path, cases.back());
    EXPECT_FALSE(cases.empty()) << path << " holds no case";
    return cases;
}

// ---- the built-ins of the tests ----

namespace {

// A list only while run_source() is running a case and the integer 0 otherwise, which run_each()
// uses to tell whether to note its re-entries.
Var noted = int_var(0); // the values passed to note() in the current run

package bf_note(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    noted = listappend(noted, args.ref(1));
    return no_var_pack();
}

package bf_spend_seconds(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    // Raises the time-out flag directly, so a case can run out of seconds without waiting for
    // them.
    task_timed_out = 1;
    return no_var_pack();
}

// Pushes a frame running source the way eval() does; false with *refusal when it cannot.
bool push_frame_for(const char *source, package *refusal) {
    Program *prog = compile_source(source);
    if (!prog) {
        *refusal = make_raise_pack(E_INVARG, "does not compile", int_var(0));
        return false;
    }
    // On success the new frame owns the program. On failure it is still ours and is freed below.
    // *refusal is written only when false is returned.
    if (setup_activ_for_eval(prog)) return true;
    free_program(prog);
    *refusal = make_error_pack(E_MAXREC);
    return false;
}

// The state of run_each between its frames.
struct Each {
    Var sources;
    Num next; // the index of the next source to run
    Var results;
};

// run_each({source, ...}): runs each source in a frame of its own, one after the other, and
// answers the list of their values. Every re-entry notes {"back", value}.
package bf_run_each(Var arglist, unsigned char next, void *vdata, Objid) {
    // For two sources "return 1;" and "return 2;": the first call pushes source 1; the re-entry
    // stores 1 and pushes source 2; the next one stores 2, finds the index 3 past the end and
    // answers {1, 2}.
    Each *each = static_cast<Each *>(vdata);
    if (next == 1) {
        bf_args args(arglist);
        each = static_cast<Each *>(mymalloc(sizeof(Each), M_BI_FUNC_DATA));
        *each = {args.ref(1), 1, new_list(0)};
    } else {
        // The note takes a reference of its own, because the value itself is handed to the results
        // afterwards.
        if (noted.type == TYPE_LIST) // outside the runner nothing is noted
            noted = listappend(noted, list_of({str_dup_var("back"), var_ref(arglist)}));
        each->results = listappend(each->results, arglist);
    }
    package refusal = make_var_pack(int_var(0));
    if (each->next <= list_length(each->sources)) {
        if (push_frame_for(each->sources.v.list[each->next++].v.str, &refusal))
            return make_call_pack(2, each);
    } else {
        // Needs its own reference, since the state's list is freed just below.
        refusal = make_var_pack(var_ref(each->results));
    }
    // Reached after the last source and after a refusal alike, so the state is freed exactly when
    // no further re-entry will use it.
    free_var(each->sources);
    free_var(each->results);
    myfree(each, M_BI_FUNC_DATA);
    return refusal;
}

// tail_call(source): hands its caller over to a frame running source, never re-entered.
package bf_tail_call(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    package refusal;
    if (!push_frame_for(args.str(1), &refusal)) return refusal;
    return make_call_pack(0, nullptr);
}

// traceback(): the traceback of the live stack with "here" on its top line.
package bf_traceback(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    // Static so that the lambda can reach it without a capture and still convert to a plain
    // function pointer. The finished list goes to the caller with the returned pack, so the next
    // call may overwrite the variable without freeing it.
    static Var lines;
    lines = new_list(0);
    print_error_backtrace("here", [](const char *line) {
        lines = listappend(lines, str_dup_var(line));
    });
    return make_var_pack(lines);
}

constexpr bf_spec test_builtins[] = {
    {"note", 1, 1, bf_note, {TYPE_ANY}},
    {"spend_seconds", 0, 0, bf_spend_seconds},
    {"run_each", 1, 1, bf_run_each, {TYPE_LIST}},
    {"tail_call", 1, 1, bf_tail_call, {TYPE_STR}},
    {"traceback", 0, 0, bf_traceback},
};

// "suspended for <seconds>" (to the hundredth) or "suspended until resumed", from the
// queue's record.
std::string suspension_text() {
    std::string text = "=> suspended";
    // Read after the task has suspended, so slightly less than the requested time remains.
    // Rounding to hundredths hides this: 1.4998 is written as 1.5.
    task_start now = task_start_after(0);
    for (task *t : take_waiting_tasks()) {
        if (t->kind == TASK_SUSPENDED) {
            // A start in the far future marks a suspension without a time.
            bool timed = t->start.seconds != FAR_FUTURE.seconds;
            double seconds = static_cast<double>(t->start.seconds - now.seconds) +
                             static_cast<double>(t->start.microseconds - now.microseconds) / 1e6;
            // Adding 0.0 turns a negative zero into a plain one: a remainder of -0.0001 rounds to
            // -0.0 and would otherwise be written with its sign.
            text += timed ? " for " + builtin_calls::literal(float_var(std::round(seconds * 100) / 100 + 0.0))
                          : " until resumed";
        }
        // Tasks that were only forked add nothing to the text but are freed as well.
        free_task(t, true);
    }
    return text;
}

// Takes over result when the task finished. For an aborted task it reads the name and arguments of
// the hook the interpreter recorded, so it must run before those are reset.
std::string outcome_text(outcome out, Var result) {
    if (out == OUTCOME_FINISHED) {
        std::string text = "=> " + builtin_calls::literal(result);
        free_var(result);
        return text;
    }
    if (out == OUTCOME_SUSPENDED) return suspension_text();
    if (!handler_verb_name) return "!! aborted";
    Var *hook = handler_verb_args.v.list;
    if (std::string(handler_verb_name) == "handle_task_timeout")
        return std::string("!! aborted ") + hook[1].v.str;
    // An uncaught error gives its code, message and value, as in: !! E_DIV "Division by zero" 0. A
    // code that isn't an error is written as a literal.
    std::string code = hook[1].type == TYPE_ERR ? error_name(hook[1].v.err)
                                                : builtin_calls::literal(hook[1]);
    return "!! " + code + " " + builtin_calls::literal(hook[2]) +
           " " + builtin_calls::literal(hook[3]);
}

} // namespace

// The list takes over the references passed in, so callers add their own to any value they go on
// using.
Var list_of(std::initializer_list<Var> values) {
    Var l = new_list(static_cast<int>(values.size()));
    int i = 0;
    for (Var v : values)
        l.v.list[++i] = v;
    return l;
}

void register_test_builtins() {
    register_builtins(test_builtins);
    world::register_builtins();
}

void release_queued_tasks() {
    for (task *t : take_waiting_tasks()) free_task(t, true);
}

// Takes over args: they are freed when the source doesn't compile and handed to the task
// otherwise. Leaving them as none means an empty list.
Run run_source(const std::string &source, const Task &task, Var args) {
    std::vector<std::string> errors;
    Program *prog = compile_source(source, &errors);
    if (!prog) {
        free_var(args);
        std::string text = "does not compile:";
        for (const std::string &e : errors) text += " " + e;
        return {text, ""};
    }
    free_var(noted);
    noted = new_list(0);
    Var result = none;
    outcome out = do_server_program_task(task.this_value, "test",
                                         args.type == TYPE_NONE ? new_list(0) : args,
                                         task.this_value, "test", prog, task.progr, task.debug,
                                         task.player, task.argstr.c_str(), &result, false);
    free_program(prog);
    // The outcome is written first because a suspension is described from the queue and an abort
    // from the hook's arguments, both of which are cleared below.
    Run run{outcome_text(out, result), builtin_calls::literal(noted)};
    free_var(noted);
    noted = int_var(0);
    // The hook's arguments and the queued tasks may hold values of the world, which is about
    // to go.
    release_queued_tasks();
    free_var(handler_verb_args);
    handler_verb_args = int_var(0);
    handler_verb_name = nullptr;
    return run;
}

namespace {

Objid read_object(const Option &o) {
    Var v = builtin_calls::read_value(o.value);
    if (v.type != TYPE_OBJ) ADD_FAILURE() << o.name << " needs an object: " << o.value;
    // A value of another type has already failed the test; NOTHING lets the case go on with a
    // defined object.
    Objid n = v.type == TYPE_OBJ ? v.v.obj : NOTHING;
    free_var(v);
    return n;
}

// Applies the case's options to the task and the world; true when a server option was set.
bool apply_options(const Case &c, Task *task, std::string *error) {
    bool server_options = false;
    for (const Option &o : c.options) {
        if (o.name == "debug") {
            // Any value but "off" leaves debugging on.
            task->debug = o.value != "off";
        } else if (o.name == "progr") {
            task->progr = read_object(o);
        } else if (o.name == "this") {
            task->this_value = obj_var(read_object(o));
        } else if (o.name == "task_id") { // a task other than its player's last input task
            Var v = builtin_calls::read_value(o.value);
            // This is a global and not part of the task, so run_case() sets it back to 0 after the
            // run.
            if (v.type == TYPE_INT) current_task_id = static_cast<int32_t>(v.v.num);
            else *error = "task_id needs an integer";
            free_var(v);
        } else if (o.name == "player") {
            task->player = read_object(o);
        } else if (o.name == "argstr") {
            Var v = builtin_calls::read_value(o.value);
            if (v.type == TYPE_STR) task->argstr = v.v.str;
            else *error = "argstr needs a string";
            free_var(v);
        } else if (starts_with(o.name, "#")) {
            // Errors don't stop the loop; the last one found is the one reported.
            std::string e = world::set_property(o.name, builtin_calls::read_value(o.value));
            if (!e.empty()) *error = e;
        } else {
            // Every name not matched above is treated as a server option, so a new task option
            // needs its branch before this one.
            set_server_option_stand_in(o.name.c_str(), builtin_calls::read_value(o.value));
            server_options = true;
        }
    }
    return server_options;
}

} // namespace

// Builds the world, adds the verbs and then applies the options, so an option can refer to objects
// that exist by then. The world lasts for this one case.
Run run_case(const Case &c) {
    world::build();
    std::string error;
    for (const Verb &v : c.verbs) {
        std::string e = world::add_verb(v.object, v.header, v.code);
        if (!e.empty()) error = "verb at line " + std::to_string(v.line) + ": " + e;
    }
    Task task;
    bool server_options = apply_options(c, &task, &error);
    if (server_options) load_server_options();
    // After a failed setup the source isn't run. The error becomes the outcome, which then appears
    // in the mismatch report.
    Run run = error.empty() ? run_source(c.source, task) : Run{"cannot set up: " + error, ""};
    current_task_id = 0;
    if (server_options) {
        // Both steps are needed, or the settings of this case would stay loaded for the next.
        clear_server_options_stand_in();
        load_server_options();
    }
    // Checked while the world still stands, so damage to the database is reported under the case
    // that caused it.
    EXPECT_EQ(db_check_invariants(), "") << "after the case at line " << c.line << ": " << c.title;
    world::tear_down();
    return run;
}

std::vector<std::string> case_files() {
    // The directory is found from the path of this source file, not from the working directory.
    std::string here = __FILE__;
    std::filesystem::path dir = here.substr(0, here.rfind('/')) + "/cases";
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".vesk") files.push_back(entry.path().string());
    // Directories are listed in no defined order; sorting makes runs repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

void run_case_file(const std::string &path) {
    for (const Case &c : read_cases(path)) {
        Run run = run_case(c);
        // Outcomes are compared as exact text, spaces included. A mismatch doesn't stop the cases
        // after it.
        if (run.outcome != c.expected)
            fail(path, c.line, c.title + "\n  expected: " + c.expected + "\n  got:      " + run.outcome);
        // Notes count only when a case states them; without a "~~" line, whatever was noted is
        // accepted.
        if (!c.expected_notes.empty() && run.notes != c.expected_notes)
            fail(path, c.line, c.title + "\n  expected notes: " + c.expected_notes +
                                   "\n  got notes:      " + run.notes);
    }
}

} // namespace vesk_cases
