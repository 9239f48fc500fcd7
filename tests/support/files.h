// Whole-file reads and writes for tests that compare database files byte for byte.
#pragma once

#include <string>

// The bytes of the file, "" when it cannot be read.
std::string read_file(const std::string &name);
// Replaces the file's bytes with text.
void write_file(const std::string &name, const std::string &text);
