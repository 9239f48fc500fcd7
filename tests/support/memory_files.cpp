// The database codec pointed at memory instead of a file.
#include "support/memory_files.h"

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
