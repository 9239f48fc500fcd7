// The unparser: prints a program's syntax tree as Vesk source, one statement per line, with
// exactly the parentheses the grammar needs (or more, fully parenthesized). Also owns the line
// layout of that text, which line numbers count.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "language/ast.h"
#include "language/program.h"

// Decompiles the main vector (vector -1) or one fork vector and hands each line of its text,
// without a newline, to receiver.
void unparse_program(Program *prog, void (*receiver)(void *data, const char *line), void *data,
                     int fully_parenthesize, int indent, int vector);
// Room that a caller owns for text to be written into: the text ends at `at`, the room at
// `limit`. grow(room, n) makes room for at least n more bytes after at; it may move the text,
// and sets at and limit anew.
struct text_room {
    char *at;
    char *limit;
    void (*grow)(text_room &room, size_t n);
};

// The same lines written at room.at, each followed by a newline, room.at left after them;
// false when some line holds a line feed of its own (a string literal's), which the text
// cannot tell from a line's end.
bool unparse_program_text(Program *prog, text_room &room, int fully_parenthesize, int indent,
                          int vector);
// The same appended to text.
bool unparse_program_text(Program *prog, std::string &text, int fully_parenthesize, int indent,
                          int vector);
// The same, each line written to the file followed by a newline.
void unparse_to_file(FILE *f, Program *prog, int fully_parenthesize, int indent, int vector);
void unparse_to_stderr(Program *prog, int fully_parenthesize, int indent, int vector);

// True when text can stand as a bare property or verb name: an ASCII letter or "_", then
// letters, digits and "_", and no keyword of any language version.
int ok_identifier(const char *text);

// Appends str as a string literal: in double quotes, with a backslash before each double quote
// and backslash inside it; true when str holds a line feed. Out has append(const char *, size_t)
// and push_back(char).
template <typename Out> bool append_quoted(Out &out, const char *str) {
    bool line_feed = false;
    out.push_back('"');
    for (const char *run = str;;) {
        size_t n = std::strcspn(run, "\"\\\n");
        out.append(run, n);
        if (run[n] == '\0') break;
        if (run[n] == '\n')
            line_feed = true;
        else
            out.push_back('\\');
        out.push_back(run[n]);
        run += n + 1;
    }
    out.push_back('"');
    return line_feed;
}

// ---- layout ----------------------------------------------------------------------------------

enum layout_kind : uint8_t {
    LAY_SIMPLE, // an expression, return, break or continue statement
    LAY_IF,     // the if line: the statement and its first arm
    LAY_ELSEIF, // an arm after the first
    LAY_ELSE,
    LAY_ENDIF,
    LAY_HEAD, // the head line of a for, while or fork statement
    LAY_END,  // endfor, endwhile, endfork
    LAY_TRY,
    LAY_EXCEPT, // a clause
    LAY_FINALLY,
    LAY_ENDTRY,
    LAY_BODY_END, // no line: the body of the arm, of the clause or of the try statement ended
};

struct layout_line {
    layout_kind kind;
    unsigned depth;           // enclosing bodies
    const Stmt *stmt;         // the statement the line belongs to
    const Cond_Arm *arm;      // for LAY_IF and LAY_ELSEIF, and the end of that arm's body
    const Except_Arm *clause; // for LAY_EXCEPT, and the end of that clause's body
};

// Visits the lines of a statement list in text order, and each end of a body, until visit
// returns false. Walks without recursion.
void walk_layout(const Stmt *stmts, const std::function<bool(const layout_line &)> &visit);
