// What the extensions floor defines for the interpreter: the registration functions of the
// extension areas, one a line in the order of the built-in names.
#pragma once

void register_yajl();
