// The spellcheck() built-in on GNU Aspell: whether a word is spelled right in American
// English, and Aspell's suggestions when it is not. register_spellcheck is declared with the
// other extension registrations.
#pragma once

#include "interpreter/extension_hooks.h"
