// The database file: its names, the writer of the whole persistent state, the way a new file
// replaces the old one on disk, the checkpoint child that writes it while the server runs,
// and the loader with its checks of the object hierarchy and its reading of older versions.
#pragma once

#include <cstdint>

#include "runtime/structures.h"

// The format version (DB_Version, 0 to 17) of the file being read.
extern uint32_t dbio_input_version;

// "input-db-file output-db-file".
const char *db_usage_string();
// Takes the input and output file names from the front of the arguments (consuming both) and
// opens the input file. 0, consuming nothing, when fewer than two remain; 0 after a message on
// standard error when the input cannot be opened; else 1.
int db_initialize(int *argc, char ***argv);

// Reads the whole input file into the empty store: 1, or 0 after logging why, with the store
// left empty and the server's sections dropped. Built-ins must be registered (programs name
// them). The input file is closed either way.
int db_load();
// True while db_load runs: a panic then must not write a dump over the file being read.
bool db_load_in_progress();

// FLUSH_CHECKPOINT starts a checkpoint, FLUSH_PANIC writes the panic file; 0 and 1 do nothing.
enum db_flush_type {
    FLUSH_CHECKPOINT = 2,
    FLUSH_PANIC = 3,
};
// 1 when the checkpoint child started (or, while another one runs, the checkpoint is owed:
// see db_deferred_checkpoint_due) or the panic file was written; 0 on failure.
int db_flush(db_flush_type type);
// True once after a checkpoint asked for while another was being written, when that one has
// ended: the main loop then starts it as a new request. Requests made meanwhile count as one.
bool db_deferred_checkpoint_due();
// Writes the final dump (stopping a checkpoint in progress first) and forgets the file names.
// 1 when the file was written; 0 when every attempt failed, the old file being unchanged, so
// that the server can exit with a failure.
int db_shutdown();
// The size in bytes of the output file once a dump has been attempted, else of the input
// file; -1 when the file cannot be examined.
Num db_disk_size();

// ---- for the database layer and its tests ----

enum Dump_Reason {
    DUMPREASON_SHUTDOWN = 0,
    DUMPREASON_CHECKPOINT = 1,
    DUMPREASON_PANIC = 2,
};
// Writes the file: a checkpoint in a forked child (1 once it started, 0 when the fork
// failed; the child never returns), a shutdown or panic dump here, attempt after attempt
// until one succeeds or DUMP_ATTEMPTS have failed (1 or 0).
int dump_database(Dump_Reason reason);
constexpr int DUMP_ATTEMPTS = 10;

// ---- test hooks: null and untouched in the server ----

// The steps of writing a file in which only the system can fail.
enum dump_step {
    DUMP_STEP_OPEN,
    DUMP_STEP_FSYNC,
    DUMP_STEP_CLOSE,
    DUMP_STEP_RENAME,
    DUMP_STEP_SYNC_DIRECTORY,
};
// Consulted before each step (in the checkpoint child too): a nonzero answer fails the step
// with that errno.
extern int (*dbpriv_dump_fault)(dump_step step);
// Seconds between the attempts of a shutdown or panic dump; 60.
extern unsigned dbpriv_dump_retry_seconds;
