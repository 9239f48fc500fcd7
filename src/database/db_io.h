// The value codec of the database file: the input and output streams and the line readers
// and writers every section goes through.
#pragma once

#include <cstdio>

#include "runtime/structures.h"

void dbpriv_set_dbio_input(FILE *f);
void dbpriv_set_dbio_output(FILE *f);

// One line holding a signed decimal number.
Num dbio_read_num();
void dbio_write_num(Num n);
