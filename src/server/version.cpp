// The server's version. Stand-in until the version report exists: the text alone.
#include "server/version.h"

const char *server_version_string() { return "0.1.0_dev"; }
