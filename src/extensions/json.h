// JSON text to and from Vesk values: the reader and the writer behind parse_json() and
// generate_json() (register_yajl, declared in interpreter/extension_hooks.h), with the value
// mapping and the embedded-types mode. Both walk nesting with explicit stacks.
#pragma once

#include <cstddef>

#include "runtime/streams.h"
#include "runtime/structures.h"

enum class json_mode {
    COMMON_SUBSET,  // strings stay strings
    EMBEDDED_TYPES, // "|int", "|obj", "|float", "|err" and "|str" carry Vesk types
};

enum class json_status {
    OK,
    INVALID, // not JSON, or nothing Vesk can hold
    TOO_BIG, // the value would pass the size limits
};

// Reads the len bytes of text as one JSON document; on OK *result is the value, which
// belongs to the caller. Reads json_max_parse_depth and the cached size limits.
json_status json_parse(const char *text, size_t len, json_mode mode, Var *result);

// Appends the JSON text of v (borrowed) to s; INVALID (s then holds a partial text) for a
// value JSON cannot carry or one nested more than 127 deep. Under a stream_exceptions_guard
// a text past the string limit throws stream_too_big.
json_status json_generate(Var v, json_mode mode, Stream *s);
