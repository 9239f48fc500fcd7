// The base64 built-ins: encode_base64() and decode_base64() between binary strings and
// base64 text, in the standard alphabet with "=" pads or the URL-safe one without.
#include "extensions/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "runtime/list.h"
#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/streams.h"

namespace {

constexpr char PAD = '=';
constexpr unsigned char NOT_IN_ALPHABET = 0xFF;

constexpr const char *INVALID_BINARY_MSG = "Invalid binary string";
constexpr const char *INVALID_CHARACTER_MSG = "Invalid character in encoded data";
constexpr const char *PAD_CHARACTER_MSG = "Pad character in encoded data";
constexpr const char *TOO_MANY_PADS_MSG = "Too many pad characters";
constexpr const char *INVALID_LENGTH_MSG = "Invalid length";

using decoding_table = std::array<unsigned char, 256>;

// Each alphabet character's 6-bit value; the pad is valid (worth 0), every other byte is not.
constexpr decoding_table table_of(const char *alphabet) {
    decoding_table t{};
    t.fill(NOT_IN_ALPHABET);
    for (unsigned i = 0; i < 64; i++)
        t[static_cast<unsigned char>(alphabet[i])] = i;
    t[static_cast<unsigned char>(PAD)] = 0;
    return t;
}

constexpr char STANDARD_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr decoding_table STANDARD_TABLE = table_of(STANDARD_ALPHABET);
constexpr decoding_table URL_SAFE_TABLE = table_of(URL_SAFE_ALPHABET);

struct base64_form {
    const char *alphabet;
    const decoding_table *table;
    bool padded; // "=" pads on output, and input lengths in whole groups of four
};
constexpr base64_form STANDARD = {STANDARD_ALPHABET, &STANDARD_TABLE, true};
constexpr base64_form URL_SAFE = {URL_SAFE_ALPHABET, &URL_SAFE_TABLE, false};

const base64_form &form_of(bool url_safe) {
    return url_safe ? URL_SAFE : STANDARD;
}

using stream_ptr = std::unique_ptr<Stream, decltype(&free_stream)>;
// Small at first: the string limit is enforced when a stream grows, so a stream made large
// enough up front would never be measured.
stream_ptr fresh_stream() {
    return stream_ptr(new_stream(100), free_stream);
}

// ---- encoding ----

// Appends the characters of the top `count` sextets of the 24-bit group v.
void add_sextets(Stream *s, uint32_t v, int count, const char *alphabet) {
    for (int i = 0; i < count; i++)
        stream_add_char(s, alphabet[(v >> (18 - 6 * i)) & 63]);
}

void add_encoded(Stream *s, std::string_view bytes, const base64_form &form) {
    auto byte = [&bytes](size_t i) { return uint32_t{static_cast<unsigned char>(bytes[i])}; };
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3)
        add_sextets(s, byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2), 4, form.alphabet);
    size_t rest = bytes.size() - i;
    if (rest == 0) return;
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    add_sextets(s, v, static_cast<int>(rest) + 1, form.alphabet);
    if (form.padded)
        for (size_t pads = 3 - rest; pads > 0; pads--)
            stream_add_char(s, PAD);
}

// ---- decoding ----

// The bytes a final group of 1, 2 or 3 characters yields (pads counted as characters): a
// lone character is dropped. A whole group yields 3.
constexpr size_t PARTIAL_GROUP_BYTES[] = {0, 0, 1, 2};
size_t decoded_length(size_t length) {
    return length / 4 * 3 + PARTIAL_GROUP_BYTES[length % 4];
}
size_t final_group_bytes(size_t length) {
    return length % 4 != 0 ? PARTIAL_GROUP_BYTES[length % 4] : 3;
}

// The message of the first fault of the text, or null when it decodes; *pads is set to the
// number of pads it ends with.
const char *decoding_fault(std::string_view text, const base64_form &form, size_t *pads) {
    *pads = 0;
    for (char c : text) {
        if ((*form.table)[static_cast<unsigned char>(c)] == NOT_IN_ALPHABET)
            return INVALID_CHARACTER_MSG;
        if (*pads > 0 && c != PAD) return PAD_CHARACTER_MSG;
        if (c == PAD) ++*pads;
    }
    if (*pads > 2) return TOO_MANY_PADS_MSG;
    if (text.size() - *pads == 1 || (form.padded && text.size() % 4 != 0))
        return INVALID_LENGTH_MSG;
    // Pads stand for bytes of the final group: more than it yields would drop bytes that
    // were never there.
    if (*pads > final_group_bytes(text.size())) return INVALID_LENGTH_MSG;
    return nullptr;
}

// Appends the bytes of a text that decodes, as a binary string.
void add_decoded(Stream *s, std::string_view text, const base64_form &form, size_t pads) {
    size_t length = text.size();
    size_t count = decoded_length(length) - pads;
    for (size_t at = 0; count > 0; at += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; k++) {
            unsigned char c = at + k < length ? static_cast<unsigned char>(text[at + k]) : 'A';
            v = v << 6 | (*form.table)[c];
        }
        const char group[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                               static_cast<char>(v)};
        int n = static_cast<int>(std::min<size_t>(count, 3));
        stream_add_raw_bytes_to_binary(s, group, n);
        count -= static_cast<size_t>(n);
    }
}

// ---- built-ins ----

package text_of(Stream *s) {
    return make_var_pack(str_var(str_dup_n(stream_contents(s), stream_length(s))));
}

package bf_encode_base64(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    try {
        stream_exceptions_guard guard;
        int n;
        const char *bytes = binary_to_raw_bytes(args.str(1), &n);
        if (!bytes) return make_raise_pack(E_INVARG, INVALID_BINARY_MSG, args.ref(1));
        stream_ptr s = fresh_stream();
        add_encoded(s.get(), std::string_view(bytes, static_cast<size_t>(n)),
                    form_of(args.flag(2)));
        return text_of(s.get());
    } catch (const stream_too_big &) {
        return make_space_pack();
    }
}

package bf_decode_base64(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    std::string_view text(args.str(1), static_cast<size_t>(args.str_length(1)));
    const base64_form &form = form_of(args.flag(2));
    size_t pads;
    if (const char *fault = decoding_fault(text, form, &pads))
        return make_raise_pack(E_INVARG, fault, args.ref(1));
    try {
        // The binary form of the result, not the count of its bytes, is what the limit bounds.
        stream_exceptions_guard guard;
        stream_ptr s = fresh_stream();
        add_decoded(s.get(), text, form, pads);
        return text_of(s.get());
    } catch (const stream_too_big &) {
        return make_space_pack();
    }
}

constexpr bf_spec base64_builtins[] = {
    {"encode_base64", 1, 2, bf_encode_base64, {TYPE_STR, TYPE_ANY}},
    {"decode_base64", 1, 2, bf_decode_base64, {TYPE_STR, TYPE_ANY}},
};

} // namespace

void register_base64() {
    register_builtins(base64_builtins);
}
