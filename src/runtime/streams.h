// Stream: the growable byte buffer in which text is built, and its size guard.
// Owns the exception nesting counter and stream_alloc_maximum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

struct Stream {
    char *buffer;
    int32_t buflen; // capacity, bytes allocated
    int32_t current; // bytes in use
};

class stream_too_big : public std::exception {
  public:
    const char *what() const noexcept override;
};

// The largest capacity a stream may take while exceptions are enabled.
extern size_t stream_alloc_maximum;

Stream *new_stream(int size);
void stream_add_char(Stream *s, char c);
void stream_add_string(Stream *s, const char *string);
// Appends n bytes (which may include any byte but the caller's terminator).
void stream_add_bytes(Stream *s, const char *bytes, size_t n);
// Appends n in decimal, as %" PRId64 " would, without the printf machinery.
void stream_add_int(Stream *s, int64_t n);
int stream_printf(Stream *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void stream_delete_char(Stream *s);
char *stream_contents(Stream *s);
char *reset_stream(Stream *s);
inline int stream_length(const Stream *s) { return s->current; }
void free_stream(Stream *s);

void enable_stream_exceptions();
void disable_stream_exceptions();
int stream_exceptions_depth();

// A stream reused from call to call by one conversion on one thread (background jobs convert
// too); freed when the thread ends.
// Declare it thread_local inside the function that owns it.
struct local_stream {
    Stream *s = nullptr;
    ~local_stream() {
        if (s) free_stream(s);
    }
    Stream *take() {
        if (!s) s = new_stream(100);
        reset_stream(s);
        return s;
    }
};

// Enables stream exceptions for its lifetime, so that an early return or a throw never
// leaves the counter raised.
struct stream_exceptions_guard {
    stream_exceptions_guard() { enable_stream_exceptions(); }
    ~stream_exceptions_guard() { disable_stream_exceptions(); }
    stream_exceptions_guard(const stream_exceptions_guard &) = delete;
    stream_exceptions_guard &operator=(const stream_exceptions_guard &) = delete;
};
