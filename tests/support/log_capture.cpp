// Capturing what the server log receives, for tests of what gets logged.
#include "support/log_capture.h"

#include <unistd.h>

#include "runtime/log.h"

// Points the server log at a temporary file for a scope and reads it back with pread, which leaves
// the position for later writes alone.
std::string written_text(FILE *f) {
    fflush(f);
    std::string text;
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fileno(f), buffer, sizeof buffer, at)) > 0; at += n)
        text.append(buffer, n);
    return text;
}

Log_To_File::Log_To_File() : file(tmpfile()), saved(get_log_file()) {
    set_log_file(file);
}

Log_To_File::~Log_To_File() {
    set_log_file(saved);
    fclose(file);
}

std::string log_of(const std::function<void()> &work) {
    Log_To_File log;
    work();
    // The text is copied out before the destructor closes the file.
    return log.text();
}
