// The panic routine: every floor may end the server on a broken invariant. Declared here, at
// the lowest floor, and defined by the server.
#pragma once

[[noreturn]] void panic_vesk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
