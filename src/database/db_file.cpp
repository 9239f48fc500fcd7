// The database file. Stand-in until it exists: only the version of the file being read,
// which is the current one, 17, unless a test sets another.
#include "database/db_file.h"

uint32_t dbio_input_version = 17;
