// Vesk behaviour as data: files of cases under tests/interpreter/cases/, each a few lines of
// Vesk run through the real compiler and interpreter as a server task, with its expected
// outcome, in the tests' world (interpreter/world.h), built afresh for each case. The format,
// line by line:
//   ## title            starts a case (text before the first title describes the file)
//   %% name = value     an option applied before the run: "debug = off" runs the frame
//                       without its debug flag; "progr", "this" and "player" give the task's
//                       programmer (default #2), this and definer (#-1) and player (#-1),
//                       "argstr" its argstr (a string literal, default "");
//                       "task_id" the running task's id (default 0, the id the stand-in
//                       gives every player's last input task);
//                       "#n.prop [owner [perms]]" sets (or defines) a property of the world
//                       to the literal value (world::set_property); any other name is a server
//                       option whose value is a literal (the option cache is reloaded)
//   :: #n:names [flags [owner]]
//                       starts a verb on object n (world::add_verb); the lines up to the next
//                       "::" line are its code, and a line "::" alone ends the verbs
//   => literal          the task returns this value
//   => suspended for 1.5  the task suspended for that many seconds ("until resumed")
//   !! E_X "msg" value  the task ends with this uncaught error, message and value
//   !! aborted ticks    the task runs out of ticks (or "seconds")
//   ~~ literal          the list of values passed to note() during the run
// Every other line is Vesk source. Cases may call built-ins of the tests: note(value),
// spend_seconds() (sets the task's time-out flag, so that the next ticking instruction
// aborts the task),
// run_each({source, ...}) (runs
// each source in a frame it pushes, re-entered after each; notes {"back", value} on every
// re-entry), tail_call(source) (hands over to a frame running source), traceback() (the
// live stack's traceback lines, "here" on the top one).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/structures.h"

namespace vesk_cases {

constexpr Objid PROGRAMMER = 2;

struct Option {
    std::string name;
    std::string value;
};

struct Verb {
    int line;           // of its header
    Objid object;
    std::string header; // after "#n:"
    std::string code;
};

struct Case {
    int line; // of the title
    std::string title;
    std::vector<Option> options;
    std::vector<Verb> verbs;
    std::string source;
    std::string expected;       // "=> ..." or "!! ..."
    std::string expected_notes; // the literal after "~~", or empty when not checked
};

// The cases of the file; a malformed case fails the calling test with its line.
std::vector<Case> read_cases(const std::string &path);

// A new list of the values, whose references pass to it.
Var list_of(std::initializer_list<Var> values);

// Appends the built-ins of the tests to the registry.
void register_test_builtins();

struct Run {
    std::string outcome; // in the form of an expected line
    std::string notes;   // the literal of the values noted
};

// How a source runs: as a server task of progr on this (also its definer) for player.
struct Task {
    bool debug = true;
    Objid progr = PROGRAMMER;
    Var this_value = nothing; // borrowed
    Objid player = NOTHING;
    std::string argstr;
};

// Releases the forks and suspensions that tasks left with the queues' stand-ins, and drops
// the lines sent to players.
void release_queued_tasks();

// Compiles source and runs it as a server task with args (consumed; NONE: {}).
Run run_source(const std::string &source, const Task &task, Var args = none);
// Runs one case in a world of its own, its options applied and then cleared.
Run run_case(const Case &c);

// Every file of cases, by path.
std::vector<std::string> case_files();
// Runs each case of the file; a failing case is reported with the file, line and title.
void run_case_file(const std::string &path);

} // namespace vesk_cases
