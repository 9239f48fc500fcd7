// The floors of src/, bottom up: runtime, language, database, interpreter, server, extensions,
// and the files directly in src/ (main.cpp) above them all. A file includes headers of its own
// floor or lower only; this test reads the #include "..." lines of every file and names each
// upward one. Calls up go through the lower floor's hook headers, which need no exception here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view floor_names[] = {"runtime",     "language", "database",
                                            "interpreter", "server",   "extensions"};
constexpr int top_floor = static_cast<int>(std::size(floor_names)); // src/ itself: main.cpp
constexpr int no_floor = -1;

// Headers made in the build tree, and the floor of the file they are made from.
struct generated_header {
    std::string_view name;
    std::string_view floor;
};
constexpr generated_header generated_headers[] = {{"grammar.tab.h", "language"}}; // grammar.y

std::string floor_name(int floor) {
    return floor == top_floor ? "src/" : std::string(floor_names[floor]);
}

// The floor of a directory name directly under src/, or no_floor.
int floor_of_directory(std::string_view name) {
    for (int i = 0; i < top_floor; i++)
        if (name == floor_names[i]) return i;
    return no_floor;
}

// The floor of a path relative to src/: its first directory's, or the top for src/'s own files.
int floor_of(const fs::path &relative) {
    auto first = relative.begin();
    if (first == relative.end() || *first == "..") return no_floor;
    if (std::next(first) == relative.end()) return top_floor;
    return floor_of_directory(first->string());
}

// Where the include name resolves as the compiler finds it: next to the including file, then
// from src/ (the include path); a header not there yet by its first directory; a generated one
// by the table.
int floor_of_include(const fs::path &src, const fs::path &includer_dir, const std::string &name) {
    for (const fs::path &base : {includer_dir, src}) {
        fs::path candidate = (base / name).lexically_normal();
        if (fs::is_regular_file(candidate)) return floor_of(candidate.lexically_relative(src));
    }
    fs::path path(name);
    if (std::next(path.begin()) != path.end()) {
        int floor = floor_of_directory(path.begin()->string());
        if (floor != no_floor) return floor;
    }
    for (const generated_header &g : generated_headers)
        if (name == g.name) return floor_of_directory(g.floor);
    return no_floor;
}

// The name in a line `#include "name"` (blanks allowed around the '#'), or "".
std::string quoted_include(const std::string &line) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#') return "";
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line.compare(at, 7, "include") != 0) return "";
    at = line.find_first_not_of(" \t", at + 7);
    if (at == std::string::npos || line[at] != '"') return "";
    size_t end = line.find('"', at + 1);
    return end == std::string::npos ? "" : line.substr(at + 1, end - at - 1);
}

// One message per upward include, per include that resolves to no floor, and per file outside
// the floors; each names the file (as src/...) and, for includes, the line and the include.
void check_file(const fs::path &src, const fs::path &file, std::vector<std::string> &faults) {
    fs::path relative = file.lexically_relative(src);
    std::string shown = "src/" + relative.generic_string();
    int floor = floor_of(relative);
    if (floor == no_floor) {
        faults.push_back(shown + " is on no floor");
        return;
    }
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        std::string name = quoted_include(line);
        if (name.empty()) continue;
        std::string where = shown + ":" + std::to_string(number) + " includes \"" + name + "\"";
        int included = floor_of_include(src, file.parent_path(), name);
        if (included == no_floor)
            faults.push_back(where + ", which is on no floor");
        else if (included > floor)
            faults.push_back(where + ", a header of " + floor_name(included) + " (above " +
                             floor_name(floor) + ")");
    }
}

// The faults of every file under src (sorted by path, so the messages come in a fixed order).
std::vector<std::string> layering_faults(const fs::path &src) {
    std::vector<fs::path> files;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(src))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> faults;
    for (const fs::path &file : files)
        check_file(src, file, faults);
    return faults;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const std::string &line : lines)
        s += line + "\n";
    return s;
}

// Plants a tree in a temporary directory, removed after the test.
class Layering : public ::testing::Test {
  protected:
    fs::path root = fs::temp_directory_path() / ("layering-" + std::to_string(getpid()));
    void plant(const std::string &path, const std::string &text) {
        fs::path file = root / "src" / path;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    void TearDown() override { fs::remove_all(root); }
};

TEST_F(Layering, NoFileIncludesAHeaderOfAHigherFloor) {
    const fs::path src = fs::path(VANTOREL_SOURCE_ROOT) / "src";
    ASSERT_TRUE(fs::is_regular_file(src / "runtime" / "panic.h")) << src;
    std::vector<std::string> faults = layering_faults(src);
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST_F(Layering, UpwardIncludesInAPlantedTreeAreNamed) {
    plant("runtime/low.h", "#include \"runtime/panic.h\"\n");
    plant("runtime/near.cpp", "#include \"low.h\"\n#include <server/server.h>\n");
    plant("runtime/up.cpp",
          "// #include \"server/server.h\"\n\n  #  include \"server/server.h\"\n");
    plant("runtime/climb.cpp", "#include \"../interpreter/hooks.h\"\n");
    plant("runtime/lexer.cpp", "#include \"grammar.tab.h\"\n");
    plant("runtime/lost.cpp", "#include \"nowhere.h\"\n");
    plant("language/keywords.cpp", "#include \"grammar.tab.h\"\n#include \"runtime/hooks.h\"\n");
    plant("language/grammar.y", "%{\n#include \"database/db_objects.h\"\n%}\n");
    plant("interpreter/hooks.h", "#include \"database/hooks.h\"\n");
    plant("extensions/any.cpp", "#include \"server/server.h\"\n#include \"interpreter/hooks.h\"\n");
    plant("main.cpp", "#include \"extensions/any.h\"\n");
    plant("tools/x.cpp", "\n");
    EXPECT_EQ(joined(layering_faults(root / "src")),
              joined({
                  "src/language/grammar.y:2 includes \"database/db_objects.h\", a header of "
                  "database (above language)",
                  "src/runtime/climb.cpp:1 includes \"../interpreter/hooks.h\", a header of "
                  "interpreter (above runtime)",
                  "src/runtime/lexer.cpp:1 includes \"grammar.tab.h\", a header of language "
                  "(above runtime)",
                  "src/runtime/lost.cpp:1 includes \"nowhere.h\", which is on no floor",
                  "src/runtime/up.cpp:3 includes \"server/server.h\", a header of server (above "
                  "runtime)",
                  "src/tools/x.cpp is on no floor",
              }));
}

} // namespace
