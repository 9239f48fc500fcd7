// Reading HTTP messages from input lines: which line ends a read, the map a read gives (or
// INT 0), the parser's errors, and the state left for the next read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/streams.h"
#include "runtime/utils.h"
#include "server/tasks.h"
#include "support/values.h"

namespace {

constexpr http_line_kind TEXT = http_line_kind::END_REMOVED;
constexpr http_line_kind RAW = http_line_kind::ENDS_KEPT;

struct read_case {
    const char *id;
    http_parser_type type;
    http_line_kind kind;
    std::vector<std::string> lines; // the read ends with the last one, not before
    std::string result;             // its literal
};

bool all_none(const http_parsing_state *st) {
    for (Var v : {st->uri, st->headers, st->header_field, st->header_value, st->body, st->result})
        if (v.type != TYPE_NONE) return false;
    return true;
}

// Feeds the lines to a fresh read; checks that only the last one ends it and that the state
// is reset afterwards; answers the result's literal ("still waiting" when no line ended it).
std::string read_lines(http_parsing_state *st, const read_case &c) {
    start_http_parsing(st, c.type, nullptr);
    for (size_t i = 0; i < c.lines.size(); i++) {
        http_step_outcome out = http_parse_line(st, c.lines[i].c_str(), c.kind);
        if (!out.finished) continue;
        std::string text = literal(out.result);
        free_var(out.result);
        EXPECT_EQ(i + 1, c.lines.size()) << c.id << ": ended early, with " << text;
        EXPECT_EQ(st->status, HTTP_STATE_RESET) << c.id;
        EXPECT_TRUE(all_none(st)) << c.id;
        return text;
    }
    return "still waiting";
}

void check_reads(const std::vector<read_case> &cases) {
    http_parsing_state *st = new_http_parsing_state();
    for (const read_case &c : cases)
        EXPECT_EQ(read_lines(st, c), c.result) << c.id;
    free_http_parsing_state(st);
}

TEST(HttpRead, Messages) {
    check_reads({
        {"a request in three lines", HTTP_REQUEST, TEXT,
         {"GET /index.html HTTP/1.1", "Host: example.org", ""},
         R"(["headers" -> ["Host" -> "example.org"], "method" -> "GET", "uri" -> "/index.html"])"},
        {"a response", HTTP_RESPONSE, TEXT,
         {"HTTP/1.1 404 Not Found", "Content-Length: 0", ""},
         R"(["headers" -> ["Content-Length" -> "0"], "status" -> 404])"},
        {"a repeated header keeps the last value", HTTP_REQUEST, TEXT,
         {"GET / HTTP/1.1", "X-Tag: one", "Host: h", "x-tag: two", ""},
         R"(["headers" -> ["Host" -> "h", "x-tag" -> "two"], "method" -> "GET", "uri" -> "/"])"},
        {"an empty value does not join the next name", HTTP_REQUEST, TEXT,
         {"GET / HTTP/1.1", "X-Empty:", "Host: h", ""},
         R"(["headers" -> ["Host" -> "h", "X-Empty" -> ""], "method" -> "GET", "uri" -> "/"])"},
        {"a body", HTTP_REQUEST, TEXT,
         {"POST /form HTTP/1.1", "Content-Length: 5", "", "hello"},
         R"(["body" -> "hello", "headers" -> ["Content-Length" -> "5"], "method" -> "POST", "uri" -> "/form"])"},
        {"a body over lines keeps its line ends", HTTP_REQUEST, TEXT,
         {"PUT /f HTTP/1.1", "Content-Length: 12", "", "hello", "world"},
         R"(["body" -> "hello~0D~0Aworld", "headers" -> ["Content-Length" -> "12"], "method" -> "PUT", "uri" -> "/f"])"},
        {"a chunked body", HTTP_RESPONSE, TEXT,
         {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", "", "5", "hello", "0", ""},
         R"(["body" -> "hello", "headers" -> ["Transfer-Encoding" -> "chunked"], "status" -> 200])"},
        {"bytes after a whole message do not replace it", HTTP_REQUEST, TEXT,
         {"POST / HTTP/1.1", "Content-Length: 3", "", "abcGET /next HTTP/1.1"},
         R"(["body" -> "abc", "headers" -> ["Content-Length" -> "3"], "method" -> "POST", "uri" -> "/"])"},
        {"bytes outside ASCII, and the tilde, survive", HTTP_REQUEST, TEXT,
         {"GET / HTTP/1.1", "X-Name: caf~C3~A9 ~7E~09x", ""},
         R"(["headers" -> ["X-Name" -> "caf~C3~A9 ~7E~09x"], "method" -> "GET", "uri" -> "/"])"},
        {"an upgrade", HTTP_REQUEST, TEXT,
         {"GET /chat HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade", ""},
         R"(["headers" -> ["Connection" -> "Upgrade", "Upgrade" -> "websocket"], "method" -> "GET", "upgrade" -> 1, "uri" -> "/chat"])"},
        {"an upgrade waits for its body", HTTP_REQUEST, TEXT,
         {"POST /up HTTP/1.1", "Upgrade: x", "Connection: upgrade", "Content-Length: 2", "", "hi"},
         R"(["body" -> "hi", "headers" -> ["Connection" -> "upgrade", "Content-Length" -> "2", "Upgrade" -> "x"], "method" -> "POST", "upgrade" -> 1, "uri" -> "/up"])"},
        {"raw reads keep their own line ends", HTTP_REQUEST, RAW,
         {"GET /r HTTP/1.1~0D~0AHo", "st: a~0D~0A", "~0D~0A"},
         R"(["headers" -> ["Host" -> "a"], "method" -> "GET", "uri" -> "/r"])"},
        {"an empty raw read is no end of input", HTTP_RESPONSE, RAW,
         {"HTTP/1.1 200 OK~0D~0A", "", "Content-Length: 0~0D~0A~0D~0A"},
         R"(["headers" -> ["Content-Length" -> "0"], "status" -> 200])"},
    });
}

TEST(HttpRead, Failures) {
    check_reads({
        {"garbage for a request line", HTTP_REQUEST, TEXT, {"garbage"},
         R"(["error" -> {"HPE_INVALID_METHOD", "invalid HTTP method"}])"},
        {"a request to a response parser", HTTP_RESPONSE, TEXT, {"GET / HTTP/1.1"},
         R"(["error" -> {"HPE_INVALID_CONSTANT", "invalid constant string"}])"},
        {"an error after the message began", HTTP_REQUEST, TEXT,
         {"GET /a HTTP/1.1", "Bad Header"},
         R"(["error" -> {"HPE_INVALID_HEADER_TOKEN", "invalid character in header"}])"},
        {"an undecodable first line", HTTP_REQUEST, TEXT, {"GET /~zz HTTP/1.1"}, "0"},
        {"an undecodable line drops the partial message", HTTP_REQUEST, TEXT,
         {"GET / HTTP/1.1", "Host: h", "X: ~4"}, "0"},
    });
}

// The string limit bounds each text a read collects (in its binary form): past it the read
// ends with the callback's error instead of growing without end.
TEST(HttpRead, CollectedTextsStayWithinTheStringLimit) {
    size_t saved = stream_alloc_maximum;
    stream_alloc_maximum = 25; // texts of 24 bytes
    check_reads({
        {"a body at the limit", HTTP_REQUEST, TEXT,
         {"POST / HTTP/1.1", "Content-Length: 20", "", "0123456789", "01234567"},
         R"(["body" -> "0123456789~0D~0A01234567", "headers" -> ["Content-Length" -> "20"], "method" -> "POST", "uri" -> "/"])"},
        {"a body past it", HTTP_REQUEST, TEXT,
         {"POST / HTTP/1.1", "Content-Length: 25", "", "0123456789012345678901234"},
         R"(["error" -> {"HPE_CB_body", "the on_body callback failed"}])"},
    });
    stream_alloc_maximum = saved;
}

// A read abandoned half way (its task was killed) leaves nothing in the next one.
TEST(HttpRead, StartingDropsWhatAnEarlierReadLeft) {
    http_parsing_state *st = new_http_parsing_state();
    start_http_parsing(st, HTTP_REQUEST, nullptr);
    for (const char *line : {"GET /old HTTP/1.1", "X-Old: 1"})
        EXPECT_FALSE(http_parse_line(st, line, TEXT).finished);
    EXPECT_EQ(read_lines(st, {"fresh", HTTP_REQUEST, TEXT, {"GET /new HTTP/1.1", ""}, ""}),
              R"(["headers" -> [], "method" -> "GET", "uri" -> "/new"])");
    free_http_parsing_state(st);
}

} // namespace
