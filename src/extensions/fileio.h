// The file built-ins: wizards' access to files and directories below files/ in the working
// directory, through a table of numbered handles. register_fileio is declared with the other
// extension registrations.
#pragma once

#include <string>
#include <string_view>

#include "interpreter/extension_hooks.h"

// The path a caller's path names beneath the working directory: "files/" and the path without
// its leading slashes; false when the path is refused as written. Shared with the SQLite
// built-ins, whose database files live beneath files/ too.
bool file_resolve_path(std::string_view given, std::string *resolved);

// For tests: resolve paths by walking them a component at a time, as on kernels without
// openat2, instead of asking the kernel to keep them beneath files/.
void fileio_resolve_by_walk(bool on);
