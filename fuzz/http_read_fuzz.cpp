// Fuzz target of HTTP reading. The parser streams, so a read must not depend on how its bytes
// were cut: text lines (the bytes a text-mode connection keeps, each line with its line end
// restored) and raw reads cut at sizes drawn from the input must give what the whole byte
// stream gives as one raw read. The pieces fed as they are, undecoded, must give INT 0 or a
// well-formed map; every read leaves the state reset, and what it leaves of its last line
// is that line's end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "server/tasks.h"

namespace {

[[noreturn]] void fail(const char *what, Var a, Var b, const std::string &input) {
    Stream *s = new_stream(100);
    unparse_value(s, a);
    stream_add_string(s, "\n  versus: ");
    unparse_value(s, b);
    fprintf(stderr, "http_read_fuzz: %s\n  result: %s\n  input (%zu bytes):", what,
            stream_contents(s), input.size());
    for (unsigned char c : input)
        fprintf(stderr, " %02x", c);
    fprintf(stderr, "\n");
    abort();
}

bool has(Var map, const char *key) {
    Var k = str_var(key); // borrowed by the lookup, never released
    return maplookup(map, k, nullptr, 0) != nullptr;
}

// INT 0, or a map holding either an error or the message's method (request) or status.
bool well_formed(Var r, http_parser_type type) {
    if (r.type == TYPE_INT) return r.v.num == 0;
    if (r.type != TYPE_MAP) return false;
    if (has(r, "error")) return !has(r, "method") && !has(r, "status");
    return has(r, "method") == (type == HTTP_REQUEST) && has(r, "status") == (type == HTTP_RESPONSE);
}

bool reset(const http_parsing_state *st) {
    if (st->status != HTTP_STATE_RESET) return false;
    for (Var v : {st->uri, st->headers, st->header_field, st->header_value, st->body, st->result})
        if (v.type != TYPE_NONE) return false;
    return true;
}

// The bytes a line stands for: a binary line decoded, a text line as it is (to its first NUL,
// as the parser sees it).
std::string bytes_of(const std::string &line, http_line_kind kind) {
    if (kind == http_line_kind::END_REMOVED) return line.c_str();
    int length;
    const char *raw = binary_to_raw_bytes(line.c_str(), &length);
    return raw ? std::string(raw, static_cast<size_t>(length)) : std::string();
}

bool ends_with(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Feeds the lines to a fresh read until one ends it; NONE when none does.
Var read(http_parsing_state *st, http_parser_type type, const std::vector<std::string> &lines,
         http_line_kind kind, const std::string &input) {
    start_http_parsing(st, type, nullptr);
    for (const std::string &line : lines) {
        http_step_outcome out = http_parse_line(st, line.c_str(), kind);
        if (!out.finished) continue;
        if (!reset(st)) fail("the state was not reset", out.result, none, input);
        std::string rest;
        for (const std::string &piece : out.rest)
            rest += bytes_of(piece, kind);
        if (!ends_with(bytes_of(line, kind), rest))
            fail("what the read left is not its line's end", out.result, none, input);
        return out.result;
    }
    return none;
}

// The bytes of a line that a text-mode connection keeps.
std::string typed(const std::string &line) {
    std::string kept;
    for (unsigned char c : line)
        if ((c >= 0x21 && c <= 0x7e) || c == ' ' || c == '\t') kept.push_back(static_cast<char>(c));
    return kept;
}

std::string binary(const std::string &raw) {
    return raw_bytes_to_binary(raw.data(), static_cast<int>(raw.size()));
}

// Pieces of the stream cut at sizes drawn with a small generator seeded by the input.
std::vector<std::string> drawn_pieces(const std::string &stream, uint32_t seed) {
    std::vector<std::string> pieces;
    uint32_t x = seed | 1;
    for (size_t at = 0; at < stream.size();) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        size_t size = 1 + x % 16;
        pieces.push_back(stream.substr(at, size));
        at += size;
        if (x & 0x100) pieces.emplace_back(); // an empty read now and then
    }
    return pieces;
}

std::vector<std::string> lines_of(const std::string &stream) {
    std::vector<std::string> lines;
    for (size_t at = 0; at <= stream.size();) {
        size_t end = std::min(stream.find('\n', at), stream.size());
        lines.push_back(stream.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

void expect_same(Var got, Var expected, const char *what, const std::string &input) {
    if (!equality(got, expected, 1)) fail(what, got, expected, input);
    free_var(got);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const http_parser_type type = data[0] & 1 ? HTTP_RESPONSE : HTTP_REQUEST;
    const std::string stream = input.substr(2);
    http_parsing_state *st = new_http_parsing_state();

    std::vector<std::string> pieces = drawn_pieces(stream, data[0] >> 1 | data[1] << 7);
    std::vector<std::string> raw;
    for (const std::string &piece : pieces)
        raw.push_back(binary(piece));
    std::vector<std::string> lines = lines_of(stream), text, restored;
    for (const std::string &line : lines) {
        text.push_back(typed(line));
        restored.push_back(typed(line) + "\r\n");
    }
    std::string joined;
    for (const std::string &line : restored)
        joined += line;

    Var whole = read(st, type, {binary(stream)}, http_line_kind::ENDS_KEPT, input);
    if (whole.type != TYPE_NONE && !well_formed(whole, type))
        fail("a malformed result", whole, none, input);
    expect_same(read(st, type, raw, http_line_kind::ENDS_KEPT, input), whole,
                "raw reads differ from the whole stream", input);
    free_var(whole);

    Var joined_whole = read(st, type, {binary(joined)}, http_line_kind::ENDS_KEPT, input);
    expect_same(read(st, type, text, http_line_kind::END_REMOVED, input), joined_whole,
                "text lines differ from their stream", input);
    free_var(joined_whole);

    // Undecoded pieces: valid binary strings or not, and cut at any NUL.
    for (http_line_kind kind : {http_line_kind::ENDS_KEPT, http_line_kind::END_REMOVED}) {
        Var r = read(st, type, kind == http_line_kind::ENDS_KEPT ? pieces : lines, kind, input);
        if (r.type != TYPE_NONE && !well_formed(r, type)) fail("a malformed result", r, none, input);
        free_var(r);
    }
    free_http_parsing_state(st);
    return 0;
}
