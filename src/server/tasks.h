// Task queues. Owns, so far, the HTTP reading state of a queue: the parser, the texts it
// collects while a task waits in read_http(), and the step that feeds it one input line.
#pragma once

#include <http_parser.h>

#include <cstdint>

#include "interpreter/execute.h"
#include "runtime/structures.h"

struct tqueue;

// One per queue, made on its first HTTP read and kept until the queue goes. Collected texts
// are binary strings, so every byte survives.
struct http_parsing_state {
    http_parser parser;  // user data: the queue
    int32_t status;      // HTTP_STATE_RESET, _PARSING or _COMPLETE
    Var uri;             // STR collected so far, or NONE
    Var headers;         // MAP of complete header fields, or NONE
    Var header_field;    // STR of the name being collected, or NONE
    Var header_value;    // STR of the value being collected, or NONE
    Var body;            // STR collected so far, or NONE
    Var result;          // the MAP handed to the reader
};

enum : int32_t { HTTP_STATE_RESET = 1, HTTP_STATE_PARSING = 2, HTTP_STATE_COMPLETE = 3 };

// A new state: reset, every value NONE.
http_parsing_state *new_http_parsing_state();
// Releases the state and what it collected.
void free_http_parsing_state(http_parsing_state *state);
// Releases what the state collected: status reset, every value NONE.
void reset_http_parsing_state(http_parsing_state *state);
// Sets the state parsing a new message of the type (HTTP_REQUEST or HTTP_RESPONSE) for the
// queue, whose reader will receive it.
void start_http_parsing(http_parsing_state *state, http_parser_type type, tqueue *queue);

// Whether a line came with its line end removed (a text-mode line) or is the raw bytes of a
// read with their line ends (a binary-mode line).
enum class http_line_kind { END_REMOVED, ENDS_KEPT };

// What a line made of the read: still waiting for more lines, or finished with result (one
// reference, the caller's: the message map, or INT 0 for a line that is no binary string).
struct http_step_outcome {
    bool finished;
    Var result;
};

// Feeds one input line (a binary string) to the parser. A finished read leaves the state
// reset; the reader is resumed with the result by the caller.
http_step_outcome http_parse_line(http_parsing_state *state, const char *line,
                                  http_line_kind kind);

// ---- when a queued task is due ----

// A start time, as from gettimeofday.
struct task_start {
    int64_t seconds;
    int64_t microseconds;
};
// The start of a task that waits delay seconds from now: never past the far future in which a
// task suspended without a time sleeps (the largest second count); no delay, or one that is
// not a number, means now.
task_start task_start_after(double delay);
// That far future.
constexpr task_start FAR_FUTURE{INT64_MAX, 0};

// ---- stand-ins until the queues exist ----

// What a fork handed over: a copy of the forking frame with references of its own (no value
// stack; its program reference the record's), the vector, delay and variable, the start it
// was given and its id.
struct forked_stand_in {
    activation frame;
    int fork_vector;
    double delay;
    int var_index;
    task_start start;
    int32_t id;
};
// What a suspension handed over: the vmstruct (owned) and its time, if any.
struct suspended_stand_in {
    vmstruct *vm;
    bool timed;
    double seconds;
    task_start start;
};
