// Whole-file reads and writes for tests that compare database files byte for byte.
#include "support/files.h"

#include <fstream>
#include <sstream>

std::string read_file(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &name, const std::string &text) {
    std::ofstream(name, std::ios::binary | std::ios::trunc) << text;
}
