// The server's version: its text, the version report's tree of build settings and the test
// of a database format version.
#pragma once

#include "language/program.h"
#include "runtime/structures.h"

// "major.minor.release" followed by the suffix.
const char *server_version_string();
// The value the "/"-separated path selects in the version tree (a new reference), the whole
// tree for a path that is not a STR or is empty; false when nothing matches.
bool server_version_full(Var path, Var *result);
// True for the format versions this server reads.
bool check_db_version(DB_Version version);
