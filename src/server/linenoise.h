// The console's line editor: a line read from a terminal in raw mode, with cursor and editing
// keys and a history of recent lines, or read plainly from a pipe or a terminal without cursor
// control; and the console's reader on top of it.
#pragma once

#include <optional>
#include <string>

// Shows `prompt` and reads one line: its text without the line end, or none when the input ends
// before any text, on Ctrl-C (errno EAGAIN) and on Ctrl-D on an empty line.
std::optional<std::string> linenoise(const char *prompt);
// Stores a copy of `line` as the newest history entry; of 100 entries the oldest is dropped.
void linenoiseHistoryAdd(const char *line);
// Restores the terminal if raw mode is still on and frees the history. Registered to run at
// process exit on the first use of raw mode.
void linenoiseAtExit();

// The console's reader: flushes standard output, reads a line with the editor and adds it to
// the history unless it is empty. Returns its text, "" for an empty line and at the end of
// input, valid until the next call. A line of plain input longer than the editor's 4095 bytes
// is read through its line end and answers "": no part of it is taken for the next line.
const char *read_stdin_line(const char *prompt);

// How the last read_stdin_line ended: with a line (perhaps empty), Ctrl-C, a plain line over
// the limit (dropped), or the end of the input (Ctrl-D on an empty line counts as one).
enum class stdin_ending { line, interrupted, too_long, input_ended };
stdin_ending last_stdin_ending();

// For tests: the descriptors the editor reads and writes in place of standard input and output.
void linenoise_use_descriptors(int input, int output);
