// The value codec of the database file: the input and output streams, the line readers and
// writers every section goes through, whole values, and programs as source text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>

#include "runtime/structures.h"

struct Program;

// Thrown by every writer when the output stream reports an error; caught by the dump, which
// abandons the attempt. Carries the errno of the failed call (EIO when it left none).
class dbpriv_dbio_failed : public std::exception {
  public:
    explicit dbpriv_dbio_failed(int error_number) : error_number(error_number) {}
    const char *what() const noexcept override;
    int error_number;
};

// Selecting an input also clears its failure mark and notes its size, which bounds every
// count read from it.
void dbpriv_set_dbio_input(FILE *f);
void dbpriv_set_dbio_output(FILE *f);
// For a whole file written at once (the dump): the writers then hand the stream their text
// in blocks of a megabyte rather than at the end of every call, so a failure may show a few
// writes later, or only at dbio_flush_output. Selecting an output drops what is not handed.
void dbpriv_set_dbio_output_in_blocks(FILE *f);

// ---- readers ----

// A damaged input (the end of the file inside a value, a count the file cannot hold, a key
// no map may have) is logged once through dbio_input_fail and marks the input as failed;
// the readers then return harmless values, and the loader checks the mark at each record.
bool dbio_input_failed();
void dbio_input_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Bytes left after the current position: every element of a list or map takes at least two.
Num dbio_input_remaining();

// A formatted scan of the input (vfscanf): the number of items matched, or EOF.
int dbio_scanf(const char *fmt, ...) __attribute__((format(scanf, 1, 2)));
// At most size - 1 bytes, up to and including a newline, into buf; false (buf empty, the
// input failed) at the end of the file.
bool dbio_read_line(char *buf, int size);

// One line holding a signed decimal number. A line that starts with white space or holds
// more than the number is logged and read as far as it goes (0 when nothing parses). The
// end of the file fails the input.
Num dbio_read_num();
Objid dbio_read_objid();
// One line holding a floating-point number, checked like a number; a value that is not
// finite is logged and read as 0.
double dbio_read_float();
// One line of any length without its newline, in a buffer shared by all calls (valid until
// the next one). The end of the file gives "" and fails the input.
const char *dbio_read_string();
// dbio_read_string as a new interned string.
const char *dbio_read_string_intern();
// The type code that values of the input carry as waifs, besides TYPE_WAIF's own (13); -w
// sets another, to read files written where waifs had that code.
extern int32_t waif_conversion_type;
// One value, owned by the caller; INT 0 when the input fails. Lists, maps and waifs are built
// with a stack of their own, however deep they nest. CLEAR, CATCH and FINALLY fail the input.
Var dbio_read_var();
// The same for a property slot, which may be CLEAR.
Var dbio_read_slot_var();
// The same for a value of a saved task's stack, which may be CLEAR, CATCH or FINALLY. Inside
// a list or map these fail the input in every reader.
Var dbio_read_stack_var();
// Compiles the text up to the line "." at that version; null, after the parser's messages
// (context(data) names the program), when it does not compile or the file ends first. The
// input is left after the "." line either way.
Program *dbio_read_program(uint32_t version, const char *(*context)(void *), void *data);

// ---- writers: each throws dbpriv_dbio_failed ----

void dbio_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Hands the stream every byte written so far.
void dbio_flush_output();
void dbio_write_num(Num n);
void dbio_write_objid(Objid oid);
// "#" and the number on a line: the head of an object record.
void dbio_write_object_head(Objid oid);
// "#", the object's number, ":" and the verb's index on a line: the head of a program.
void dbio_write_program_head(Objid oid, Num index);
// 19 significant digits, the text of "%.19g" in the C locale, and a newline.
void dbio_write_float(double d);
// The bytes and a newline; null writes an empty line. A line feed inside would end the line
// early and shift every line after it, so such a string is logged and written without its
// line feeds.
void dbio_write_string(const char *s);
// The same for a string of the runtime's (or null), whose block holds its length: names and
// other strings the objects keep need no search for their end.
void dbio_write_str(const char *s);
// A type-code line and the payload lines; borrows v. Lists, maps and waifs are walked with a
// stack of their own, however deep they nest. An anonymous object met for the first time is numbered
// now (db_write_anonymous); an ITER is written as the key it stands on, or CLEAR.
void dbio_write_var(Var v);
// The main vector (or fork vector f_index) as fully parenthesized source text without
// indentation, one line per line, then a line ".".
void dbio_write_program(Program *prog);
void dbio_write_forked_program(Program *prog, int f_index);
