// The database file: reading and writing the whole persistent state.
#pragma once

#include <cstdint>

// The format version (DB_Version, 0 to 17) of the file being read.
extern uint32_t dbio_input_version;
