// Capturing what the server log receives: a file's text so far, the log pointed at a fresh
// file for a scope, and what a stretch of work writes to the log.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

// Everything written to f so far, whatever its position.
std::string written_text(FILE *f);

// The log goes to a fresh file while this lives; the destination before it comes back after.
struct Log_To_File {
    FILE *file;
    FILE *saved;
    Log_To_File();
    ~Log_To_File();
    Log_To_File(const Log_To_File &) = delete;
    Log_To_File &operator=(const Log_To_File &) = delete;
    std::string text() const { return written_text(file); }
};

// What `work` writes to the log.
std::string log_of(const std::function<void()> &work);
