// The base64 built-ins: encode_base64() and decode_base64() between binary strings and
// base64 text, in the standard alphabet with "=" pads or the URL-safe one without.
// register_base64 is declared with the other extension registrations.
#pragma once

#include "interpreter/extension_hooks.h"
