// The value codec of the database file: the input and output streams, the line readers and
// writers every section goes through, whole values, and programs as source text.
#pragma once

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

void dbpriv_set_dbio_input(FILE *f);
void dbpriv_set_dbio_output(FILE *f);

// One line holding a signed decimal number. A line that starts with white space or holds
// more than the number is logged and read as far as it goes (0 when nothing parses).
Num dbio_read_num();
Objid dbio_read_objid();

// ---- writers: each throws dbpriv_dbio_failed ----

void dbio_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void dbio_write_num(Num n);
void dbio_write_objid(Objid oid);
// 19 significant digits, the text of "%.19g" in the C locale, and a newline.
void dbio_write_float(double d);
// The bytes and a newline; null writes an empty line. A line feed inside would end the line
// early and shift every line after it, so such a string is logged and written without its
// line feeds.
void dbio_write_string(const char *s);
// A type-code line and the payload lines; borrows v. Lists and maps are walked with a stack of
// their own, however deep they nest. An anonymous object met for the first time is numbered
// now (db_write_anonymous); an ITER is written as the key it stands on, or CLEAR.
void dbio_write_var(Var v);
// The main vector (or fork vector f_index) as fully parenthesized source text without
// indentation, one line per line, then a line ".".
void dbio_write_program(Program *prog);
void dbio_write_forked_program(Program *prog, int f_index);
