// The runner of Vesk case files: reading them, running each case as a server task and
// writing its outcome in the form of an expected line.
#include "interpreter/vesk_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "interpreter/execute.h"
#include "interpreter/functions.h"
#include "language/source_text.h"
#include "runtime/builtin_calls.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "server/stand_ins.h"

namespace vesk_cases {

namespace {

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? "" : s.substr(first);
}

void fail(const std::string &path, int line, const std::string &what) {
    ADD_FAILURE() << path << ":" << line << ": " << what;
}

// "name = value", after the "%% ".
void read_option(const std::string &path, int line, const std::string &text, Case &c) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) return fail(path, line, "an option needs \"name = value\"");
    c.options.push_back({trimmed(text.substr(0, eq)), trimmed(text.substr(eq + 1))});
}

void check_complete(const std::string &path, const Case &c) {
    if (c.expected.empty()) fail(path, c.line, c.title + ": no expected outcome");
}

} // namespace

std::vector<Case> read_cases(const std::string &path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::vector<Case> cases;
    std::string text;
    for (int line = 1; std::getline(in, text); line++) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (starts_with(text, "## ")) {
            if (!cases.empty()) check_complete(path, cases.back());
            cases.push_back({line, trimmed(text.substr(3)), {}, "", "", ""});
            continue;
        }
        if (cases.empty()) continue; // the file's description
        Case &c = cases.back();
        bool outcome = starts_with(text, "=> ") || starts_with(text, "!! ");
        if (starts_with(text, "%% ")) {
            read_option(path, line, text.substr(3), c);
        } else if (outcome && c.expected.empty()) {
            c.expected = trimmed(text);
        } else if (starts_with(text, "~~ ")) {
            c.expected_notes = trimmed(text.substr(3));
        } else if (!c.expected.empty()) {
            if (!trimmed(text).empty()) fail(path, line, c.title + ": text after the outcome");
        } else {
            c.source += text + "\n";
        }
    }
    if (!cases.empty()) check_complete(path, cases.back());
    EXPECT_FALSE(cases.empty()) << path << " holds no case";
    return cases;
}

// ---- the built-ins of the tests ----

namespace {

Var noted = int_var(0); // the values passed to note() in the current run

package bf_ticks_left(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_int_pack(ticks_remaining);
}

package bf_note(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    noted = listappend(noted, args.ref(1));
    return no_var_pack();
}

package bf_spend_seconds(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    task_timed_out = 1;
    return no_var_pack();
}

constexpr bf_spec ticks_builtin[] = {{"ticks_left", 0, 0, bf_ticks_left}};
constexpr bf_spec test_builtins[] = {
    {"note", 1, 1, bf_note, {TYPE_ANY}},
    {"spend_seconds", 0, 0, bf_spend_seconds},
};

std::string outcome_text(outcome out, Var result) {
    if (out == OUTCOME_FINISHED) {
        std::string text = "=> " + builtin_calls::literal(result);
        free_var(result);
        return text;
    }
    if (out == OUTCOME_SUSPENDED) return "suspended";
    if (!handler_verb_name) return "!! aborted";
    Var *hook = handler_verb_args.v.list;
    if (std::string(handler_verb_name) == "handle_task_timeout")
        return std::string("!! aborted ") + hook[1].v.str;
    return std::string("!! ") + error_name(hook[1].v.err) + " " + builtin_calls::literal(hook[2]) +
           " " + builtin_calls::literal(hook[3]);
}

} // namespace

void register_test_builtins() {
    if (number_func_by_name("ticks_left") == static_cast<unsigned>(-1))
        register_builtins(ticks_builtin);
    register_builtins(test_builtins);
}

Run run_source(const std::string &source, bool debug, Var args) {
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
    outcome out = do_server_program_task(nothing, "test", args.type == TYPE_NONE ? new_list(0) : args,
                                         nothing, "test", prog, PROGRAMMER, debug, NOTHING, "",
                                         &result, false);
    free_program(prog);
    Run run{outcome_text(out, result), builtin_calls::literal(noted)};
    free_var(noted);
    noted = int_var(0);
    return run;
}

Run run_case(const Case &c) {
    bool debug = true;
    for (const Option &o : c.options) {
        if (o.name == "debug") debug = o.value != "off";
        else set_server_option_stand_in(o.name.c_str(), builtin_calls::read_value(o.value));
    }
    bool options = std::any_of(c.options.begin(), c.options.end(),
                               [](const Option &o) { return o.name != "debug"; });
    if (options) load_server_options();
    Run run = run_source(c.source, debug);
    if (options) {
        clear_server_options_stand_in();
        load_server_options();
    }
    return run;
}

std::vector<std::string> case_files() {
    std::string here = __FILE__;
    std::filesystem::path dir = here.substr(0, here.rfind('/')) + "/cases";
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".vesk") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

void run_case_file(const std::string &path) {
    for (const Case &c : read_cases(path)) {
        Run run = run_case(c);
        if (run.outcome != c.expected)
            fail(path, c.line, c.title + "\n  expected: " + c.expected + "\n  got:      " + run.outcome);
        if (!c.expected_notes.empty() && run.notes != c.expected_notes)
            fail(path, c.line, c.title + "\n  expected notes: " + c.expected_notes +
                                   "\n  got notes:      " + run.notes);
    }
}

} // namespace vesk_cases
