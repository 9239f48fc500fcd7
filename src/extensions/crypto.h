// The crypt area: the digest and HMAC built-ins on Nettle, and crypt() and salt() on
// libxcrypt with the salt rules of crypt_gensalt. register_crypto is declared with the other
// extension registrations.
#pragma once

#include "interpreter/extension_hooks.h"
