// The descriptor multiplexer: one poll() over every descriptor that a network pass watches.
// Owns the table of pollfd entries, indexed by descriptor number. Entries stay between waits,
// so a caller may change only the descriptors whose interest changed.
#pragma once

#include <cstdint>

// Every entry empty (descriptor -1, no events, no results); the highest descriptor 0.
void mplex_clear();
// Watch fd for input, or for room to write; a negative fd is ignored.
void mplex_add_reader(int fd);
void mplex_add_writer(int fd);
// Watch fd for exactly these events; neither empties its entry. A negative fd is ignored.
void mplex_watch(int fd, bool read, bool write);
// Waits up to timeout microseconds (a negative one counts as 0); true when nothing is ready,
// because the time ran out or poll failed.
bool mplex_wait(int64_t timeout);
// The results of the last wait for fd. An error or an invalid descriptor counts as ready for
// the events that were asked, so that the next read or write sees the failure.
bool mplex_is_readable(int fd);
bool mplex_is_writable(int fd);
// The lowest descriptor above `after` that the last wait reported anything for, or -1; the
// walk ends once every reported descriptor has been seen.
int mplex_next_ready(int after);

// The number of entries in the table (for tests of its growth).
int mplex_table_size();
