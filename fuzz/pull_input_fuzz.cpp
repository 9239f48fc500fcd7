// Fuzz target of the network layer's input lines. The bytes go through a socketpair in two
// chunkings (reads of 1024 bytes, and reads of sizes drawn from the input), and every run must
// give what a small reference model of the whole stream gives: the same ordinary lines in the
// same order, and for each read one out-of-band line with the telnet sequences completed in it.
// Some runs switch to binary mode part of the way, where each read is one binary line.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/list.h"
#include "server/network.h"
#include "server/server.h"

namespace {

struct line {
    std::string text;
    bool out_of_band;
    bool operator==(const line &) const = default;
};

std::vector<line> received;

shandle *on_new(slistener *, nhandle *, bool) {
    return nullptr;
}
void on_line(shandle *, const char *text, bool out_of_band) {
    received.push_back({text, out_of_band});
}
void on_refuse(slistener *, nhandle *) {}
void on_close(shandle *) {}
int on_find(Objid, nhandle **) { return -1; }

[[noreturn]] void fail(const char *what, const std::string &input) {
    fprintf(stderr, "pull_input_fuzz: %s\n  input (%zu bytes):", what, input.size());
    for (unsigned char c : input)
        fprintf(stderr, " %02x", c);
    fprintf(stderr, "\n");
    abort();
}

// ---- the reference model ----

constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, DONT = 254;

// Something the stream gives, and the offset just past the byte that completes it.
struct event {
    size_t end;
    std::string bytes;
    bool out_of_band;
};

// What text mode makes of a whole stream, and what it leaves unfinished at the end (the partial
// line, then the bytes of an incomplete telnet sequence).
struct model_result {
    std::vector<event> events;
    std::string partial, unfinished;
};

bool kept(unsigned char b) {
    return (b >= 32 && b <= 126) || b == '\t';
}

// The telnet sequence that starts at s[i] (an IAC): its length when complete, 0 when the
// stream ends first; `passed` says what of it goes out of band.
size_t telnet_sequence(const std::string &s, size_t i, std::string *passed) {
    if (i + 1 >= s.size()) return 0;
    unsigned char command = s[i + 1];
    if (command >= WILL && command <= DONT) {
        if (i + 2 >= s.size()) return 0;
        *passed = s.substr(i, 3);
        return 3;
    }
    if (command == SB) {
        size_t close = s.find(static_cast<char>(SE), i + 2);
        if (close == std::string::npos) return 0;
        *passed = s.substr(i, close + 1 - i);
        return close + 1 - i;
    }
    if (command == SE) *passed = std::string(1, static_cast<char>(IAC));
    return command >= SE ? 2 : 1; // a byte that is no command stays for the next step
}

model_result model(const std::string &s) {
    model_result r;
    bool after_cr = false;
    for (size_t i = 0; i < s.size();) {
        unsigned char b = s[i];
        if (b == IAC) {
            after_cr = false;
            std::string passed;
            size_t length = telnet_sequence(s, i, &passed);
            if (length == 0) {
                r.unfinished = s.substr(i);
                break;
            }
            if (!passed.empty()) r.events.push_back({i + length, passed, true});
            i += length;
            continue;
        }
        i++;
        bool was_cr = after_cr;
        after_cr = b == '\r';
        if (b == '\r' || (b == '\n' && !was_cr)) {
            r.events.push_back({i, r.partial, false});
            r.partial.clear();
        } else if (kept(b)) {
            r.partial += static_cast<char>(b);
        } else if ((b == 8 || b == 127) && !r.partial.empty()) {
            r.partial.pop_back();
        }
    }
    return r;
}

std::string binary(const std::string &raw) {
    return raw_bytes_to_binary(raw.data(), static_cast<int>(raw.size()));
}

// The lines of the reads [start, end) of a text-mode stream.
void expect_text_reads(const std::vector<event> &events, const std::vector<size_t> &ends,
                       size_t first, size_t last, std::vector<line> *expected) {
    size_t next = 0;
    for (size_t k = first; k < last; k++) {
        size_t from = k ? ends[k - 1] : 0;
        std::string out_of_band;
        for (; next < events.size() && events[next].end <= ends[k]; next++) {
            if (events[next].end <= from) continue;
            if (events[next].out_of_band)
                out_of_band += events[next].bytes;
            else
                expected->push_back({events[next].bytes, false});
        }
        if (!out_of_band.empty()) expected->push_back({binary(out_of_band), true});
    }
}

// Text mode for the first `switch_at` reads, binary mode after them.
std::vector<line> expected_lines(const std::string &stream, const std::vector<size_t> &ends,
                                 size_t switch_at) {
    std::vector<line> expected;
    size_t text_end = switch_at ? ends[switch_at - 1] : 0;
    model_result text = model(stream.substr(0, text_end));
    expect_text_reads(text.events, ends, 0, switch_at, &expected);
    std::string carried = text.partial + text.unfinished;
    for (size_t k = switch_at; k < ends.size(); k++) {
        size_t from = k ? ends[k - 1] : 0;
        expected.push_back({binary(carried + stream.substr(from, ends[k] - from)), false});
        carried.clear();
    }
    return expected;
}

// ---- the runs ----

std::vector<line> run(const std::string &stream, const std::vector<size_t> &ends, size_t switch_at,
                      const std::string &input) {
    received.clear();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("no socketpair", input);
    nhandle *h = network_adopt_socket(fds[1], nullptr);
    for (size_t k = 0; k < ends.size(); k++) {
        if (k == switch_at) network_set_connection_binary(h, true);
        size_t from = k ? ends[k - 1] : 0;
        ssize_t length = static_cast<ssize_t>(ends[k] - from);
        if (send(fds[0], stream.data() + from, length, 0) != length)
            fail("the chunk was not sent", input);
        if (network_process_io(1000000) != 1) fail("a pass did not read its chunk", input);
    }
    network_close(h);
    close(fds[0]);
    return received;
}

// Read ends from sizes drawn with a small generator seeded by the input.
std::vector<size_t> drawn_reads(size_t length, uint32_t seed) {
    std::vector<size_t> ends;
    uint32_t x = seed | 1;
    for (size_t at = 0; at < length;) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        size_t size = 1 + (x % 8 == 0 ? x % READ_CHUNK_BYTES : x % 12);
        at = std::min(length, at + size);
        ends.push_back(at);
    }
    return ends;
}

std::vector<size_t> full_reads(size_t length) {
    std::vector<size_t> ends;
    for (size_t at = 0; at < length;)
        ends.push_back(at = std::min(length, at + READ_CHUNK_BYTES));
    return ends;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    connection_layer = {on_new, on_refuse, on_line, on_close, on_find};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string stream = input.substr(3);
    uint32_t seed = data[1] | (data[2] << 8);
    for (const std::vector<size_t> &ends :
         {full_reads(stream.size()), drawn_reads(stream.size(), seed)}) {
        // Bit 0 of the first byte switches to binary mode after the reads its other bits count.
        size_t switch_at = data[0] & 1 ? std::min<size_t>(data[0] >> 1, ends.size()) : ends.size();
        if (run(stream, ends, switch_at, input) != expected_lines(stream, ends, switch_at))
            fail("the lines differ from the model's", input);
    }
    return 0;
}
