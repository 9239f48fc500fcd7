// Runs every file of Vesk cases under tests/interpreter/cases/, one test per file.
#include <gtest/gtest.h>

#include <filesystem>

#include "interpreter/functions.h"
#include "interpreter/vesk_cases.h"

namespace {

class VeskCases : public ::testing::TestWithParam<std::string> {
  protected:
    // The registry is emptied first, so that each file runs with the server's built-ins and,
    // appended after them, those of the tests.
    void SetUp() override {
        unregister_bi_functions();
        register_bi_functions();
        vesk_cases::register_test_builtins();
    }
    void TearDown() override { unregister_bi_functions(); }
};

TEST_P(VeskCases, File) { vesk_cases::run_case_file(GetParam()); }

// gtest takes only letters, digits and underscores in this name, and no duplicates: files need
// distinct stems.
std::string file_stem(const ::testing::TestParamInfo<std::string> &info) {
    return std::filesystem::path(info.param).stem().string();
}

INSTANTIATE_TEST_SUITE_P(Cases, VeskCases, ::testing::ValuesIn(vesk_cases::case_files()), file_stem);

} // namespace
