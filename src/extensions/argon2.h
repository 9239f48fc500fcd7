// The Argon2id built-ins on libargon2: argon2() hashes a password into the encoded text form
// and argon2_verify() checks a password against one. register_argon2 is declared with the
// other extension registrations.
#pragma once

#include <cstdint>

#include "interpreter/extension_hooks.h"

// Both run on the main thread, so the cost a call may ask for is bounded: at most this much
// memory (KiB), this many lanes, and passes (iterations) times memory at most the work
// bound, about half a second of one core. The defaults (3 passes over 4 MiB) are far inside.
constexpr uint32_t ARGON2_MEMORY_BOUND = 65536;
constexpr uint32_t ARGON2_LANES_BOUND = 8;
constexpr uint64_t ARGON2_WORK_BOUND = 4 * uint64_t{ARGON2_MEMORY_BOUND};
