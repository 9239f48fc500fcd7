// Fuzz target of the JSON reader. Every input is refused or read, in both modes, as a value
// whose JSON text reads back as an equal value; that value's text reads back exactly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "extensions/json.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

namespace {

// Deeper values are refused by the writer (and only by it) for their depth.
constexpr int WRITER_MAX_DEPTH = 127;

[[noreturn]] void fail(const char *what, const std::string &text) {
    fprintf(stderr, "json_fuzz: %s\n  text: %s\n", what, text.c_str());
    abort();
}

// The deepest nesting of lists and maps in v, walked without recursion.
int nesting(Var v) {
    int deepest = 0;
    std::vector<std::pair<Var, int>> todo{{v, 0}};
    while (!todo.empty()) {
        auto [x, depth] = todo.back();
        todo.pop_back();
        if (!x.is_collection()) continue;
        deepest = std::max(deepest, depth + 1);
        if (x.type == TYPE_LIST) {
            for (Num i = 1; i <= list_length(x); i++) todo.push_back({x.v.list[i], depth + 1});
            continue;
        }
        rbtrav t;
        for (rbtrav_start(&t, x.v.tree); t.it; rbtrav_next(&t))
            todo.push_back({t.it->value, depth + 1});
    }
    return deepest;
}

// The JSON text of v; false when the writer refuses it.
bool write(Var v, json_mode mode, std::string *text) {
    Stream *s = new_stream(100);
    bool written = json_generate(v, mode, s) == json_status::OK;
    text->assign(s->buffer, static_cast<size_t>(stream_length(s)));
    free_stream(s);
    return written;
}

// The value of a text the writer wrote, which must read.
Var read_back(const std::string &text, json_mode mode) {
    Var v;
    if (json_parse(text.data(), text.size(), mode, &v) != json_status::OK)
        fail("the writer's text does not read", text);
    return v;
}

void check(const std::string &input, json_mode mode) {
    Var first;
    if (json_parse(input.data(), input.size(), mode, &first) != json_status::OK) return;
    std::string text;
    if (!write(first, mode, &text)) {
        if (nesting(first) <= WRITER_MAX_DEPTH) fail("a value read cannot be written", input);
        free_var(first);
        return;
    }
    Var second = read_back(text, mode);
    // A control escape written "~0a" reads back as "~0A": equal with case ignored.
    if (!equality(first, second, 0)) fail("the text written reads back as another value", input);
    std::string again;
    if (!write(second, mode, &again)) fail("a value read back cannot be written", text);
    Var third = read_back(again, mode);
    if (!equality(second, third, 1)) fail("a second round trip changes the value", text);
    for (Var v : {first, second, third}) free_var(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    check(input, json_mode::COMMON_SUBSET);
    check(input, json_mode::EMBEDDED_TYPES);
    return 0;
}
