// The server's version: its text, and the version report's tree of build settings.
#pragma once

// "major.minor.release" followed by the suffix.
const char *server_version_string();
