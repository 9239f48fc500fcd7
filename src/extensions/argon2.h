// The Argon2id built-ins on libargon2: argon2() hashes a password into the encoded text form
// and argon2_verify() checks a password against one. register_argon2 is declared with the
// other extension registrations.
#pragma once

#include "interpreter/extension_hooks.h"
