// The file built-ins: wizards' access to files and directories below files/ in the working
// directory, through a table of numbered handles. register_fileio is declared with the other
// extension registrations.
#pragma once

#include "interpreter/extension_hooks.h"

// For tests: resolve paths by walking them a component at a time, as on kernels without
// openat2, instead of asking the kernel to keep them beneath files/.
void fileio_resolve_by_walk(bool on);
