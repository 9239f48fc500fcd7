// Growable text buffers and the size guard of built-ins that build text.
// Owns the per-thread exception counter and stream_alloc_maximum.
#include "runtime/streams.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/package.h"
#include "runtime/panic.h"
#include "runtime/storage.h"

// Until the server options are loaded: the default max_string_concat plus one.
size_t stream_alloc_maximum = DEFAULT_MAX_VALUE_BYTES + 1;
// Per thread: a background job building text is never limited by a guard the main thread
// holds, and never changes the main thread's count.
static thread_local int exceptions_depth = 0;

const char *stream_too_big::what() const noexcept { return "stream too big"; }

Stream *new_stream(int size) {
    if (size <= 0) size = 1;
    Stream *s = static_cast<Stream *>(mymalloc(sizeof(Stream), M_STREAM));
    s->buffer = static_cast<char *>(mymalloc(size, M_STREAM));
    s->buflen = size;
    s->current = 0;
    return s;
}

// Makes room for a stream of `need` bytes (plus its terminator). `doubling_only` is the
// rule of single-character appends: the capacity doubles and nothing more.
static void grow(Stream *s, int64_t need, bool doubling_only) {
    int64_t cap = s->buflen;
    if (need < cap) return;
    int64_t newcap = doubling_only ? 2 * cap : std::max(2 * cap, need + 1);
    if (exceptions_depth > 0 && static_cast<uint64_t>(newcap) > stream_alloc_maximum) {
        if (static_cast<uint64_t>(need) >= stream_alloc_maximum) throw stream_too_big();
        newcap = static_cast<int64_t>(stream_alloc_maximum);
    }
    // The capacity is a 32-bit field: a stream that cannot fit is an allocation failure.
    if (need >= INT32_MAX) panic_vesk("memory re-allocation (size %lld) failed!", (long long)need + 1);
    if (newcap > INT32_MAX) newcap = INT32_MAX;
    s->buffer = static_cast<char *>(myrealloc(s->buffer, newcap, M_STREAM));
    s->buflen = static_cast<int32_t>(newcap);
}

void stream_add_char(Stream *s, char c) {
    grow(s, int64_t{s->current} + 1, true);
    s->buffer[s->current++] = c;
}

void stream_add_bytes(Stream *s, const char *bytes, size_t n) {
    if (n == 0) return;
    int64_t need = int64_t{s->current} + static_cast<int64_t>(std::min<size_t>(n, INT32_MAX));
    grow(s, need, false);
    memcpy(s->buffer + s->current, bytes, n);
    s->current = static_cast<int32_t>(need);
}

void stream_add_string(Stream *s, const char *string) { stream_add_bytes(s, string, strlen(string)); }

void stream_add_int(Stream *s, int64_t n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    stream_add_bytes(s, digits, static_cast<size_t>(end - digits));
}

int stream_printf(Stream *s, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    size_t room = s->buflen - s->current;
    int len = vsnprintf(s->buffer + s->current, room, fmt, args);
    va_end(args);
    if (len < 0) return 0;
    if (static_cast<size_t>(len) >= room) {
        grow(s, int64_t{s->current} + len, false);
        va_start(args, fmt);
        vsnprintf(s->buffer + s->current, s->buflen - s->current, fmt, args);
        va_end(args);
    }
    s->current += len;
    return len;
}

void stream_delete_char(Stream *s) {
    if (s->current > 0) s->current--;
}

// Growth keeps the length below the capacity, so the terminator always has its byte.
static void terminate(Stream *s) { s->buffer[s->current] = '\0'; }

char *stream_contents(Stream *s) {
    terminate(s);
    return s->buffer;
}

char *reset_stream(Stream *s) {
    terminate(s);
    s->current = 0;
    return s->buffer;
}

void free_stream(Stream *s) {
    myfree(s->buffer, M_STREAM);
    myfree(s, M_STREAM);
}

void enable_stream_exceptions() { ++exceptions_depth; }
void disable_stream_exceptions() { --exceptions_depth; }
int stream_exceptions_depth() { return exceptions_depth; }
