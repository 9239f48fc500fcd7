// The database codec pointed at memory instead of a file.
#include "support/memory_files.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "database/db_io.h"

Memory_Output::Memory_Output() : file(open_memstream(&text, &size)) { dbpriv_set_dbio_output(file); }

Memory_Output::~Memory_Output() {
    dbpriv_set_dbio_output(nullptr);
    fclose(file);
    free(text);
}

std::string Memory_Output::contents() {
    fflush(file);
    return std::string(text, size);
}

Memory_Input::Memory_Input(std::string t) : text(std::move(t)) {
    file = fmemopen(text.data(), text.size(), "r");
    dbpriv_set_dbio_input(file);
}

Memory_Input::~Memory_Input() {
    dbpriv_set_dbio_input(nullptr);
    fclose(file);
}

std::string Memory_Input::rest() { return text.substr(static_cast<size_t>(ftell(file))); }

namespace {

ssize_t take(void *cookie, const char *bytes, size_t n) {
    auto *s = static_cast<Refusing_Output *>(cookie);
    if (n > s->room) {
        s->room = 0; // a full disk stays full: the C library retries byte by byte
        errno = ENOSPC;
        return -1;
    }
    s->room -= n;
    s->text.append(bytes, n);
    return static_cast<ssize_t>(n);
}

} // namespace

Refusing_Output::Refusing_Output(size_t room) : room(room) {
    file = fopencookie(this, "w", {nullptr, take, nullptr, nullptr});
    setvbuf(file, nullptr, _IONBF, 0); // every write reaches take
}

Refusing_Output::~Refusing_Output() {
    dbpriv_set_dbio_output(nullptr);
    fclose(file);
}
