// HTTP and HTTPS fetches and URL percent-coding on libcurl. Owns libcurl's global set-up and
// the shared handle of url_encode() and url_decode(); each fetch makes a handle of its own.
#include "extensions/curl.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/hooks.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "server/background.h"

namespace {

constexpr const char *REGISTER_MSG = "REGISTER_CURL: Using libcurl version %s\n";
constexpr const char *RETRIEVED_MSG = "CURL: %lu bytes retrieved from: %s\n";
constexpr const char *NO_MEMORY_MSG = "not enough memory for curl (realloc returned NULL)\n";
constexpr const char *USER_AGENT = "libcurl-agent/1.0";
// A program's URL may name any scheme libcurl knows (file:, ftp:, ...); only web fetches run.
constexpr const char *ALLOWED_PROTOCOLS = "http,https";

// Made by register_curl, used on the main thread only.
CURL *curl_handle = nullptr;

// The fields of curl_job's job list.
enum job_field { JOB_URL = 1, JOB_HEADERS, JOB_LIMIT, JOB_EMPTY, JOB_FIELDS = JOB_EMPTY };

// The length of n bytes in binary-string form: printable ASCII other than "~" stays one byte,
// every other byte becomes "~XX".
size_t binary_form_length(const char *bytes, size_t n) {
    size_t length = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        length += ascii_isprint(c) && c != '~' ? 1 : 3;
    }
    return length;
}

// What a transfer has received, NUL-terminated after each chunk. The body comes back in
// binary form, so that form is what `limit` bounds, counted as the chunks arrive: a sender
// can make neither the buffer nor the result pass it.
struct receive_buffer {
    char *data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    size_t binary_length = 0;
    size_t limit;
    bool too_big = false;

    explicit receive_buffer(size_t byte_limit) : limit(byte_limit) {}
    ~receive_buffer() { std::free(data); }
    receive_buffer(const receive_buffer &) = delete;
    receive_buffer &operator=(const receive_buffer &) = delete;

    // Room for `need` bytes in all (never more than limit + 1); false when the memory cannot
    // be had.
    bool reserve(size_t need) {
        if (need <= capacity) return true;
        size_t want = std::min(std::max(need, 2 * capacity), limit + 1);
        char *grown = static_cast<char *>(std::realloc(data, want));
        if (!grown) return false;
        data = grown;
        capacity = want;
        return true;
    }
};

// libcurl's write callback: appends the chunk, or answers 0, which ends the transfer with a
// write error.
size_t receive_chunk(char *chunk, size_t size, size_t count, void *buffer_ptr) {
    receive_buffer &b = *static_cast<receive_buffer *>(buffer_ptr);
    size_t n = size * count;
    size_t binary = binary_form_length(chunk, n);
    if (binary > b.limit - b.binary_length) {
        b.too_big = true;
        return 0;
    }
    if (!b.reserve(b.length + n + 1)) {
        errlog("%s", NO_MEMORY_MSG);
        return 0;
    }
    std::memcpy(b.data + b.length, chunk, n);
    b.length += n;
    b.data[b.length] = '\0';
    b.binary_length += binary;
    return n;
}

using easy_ptr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A fresh handle set up for one fetch into b; the code of the first option refused.
CURLcode prepare_fetch(CURL *h, const char *url, bool include_headers, receive_buffer *b) {
    CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, url);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, receive_chunk);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, b);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
    // The server's own timers use signals; libcurl must not touch them from any thread.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADER, include_headers ? 1L : 0L);
    return rc;
}

// The body's binary form as a new string (the body is not empty).
Var binary_body(const receive_buffer &b) {
    Stream *s = new_stream(static_cast<int>(b.binary_length + 1));
    stream_add_raw_bytes_to_binary(s, b.data, static_cast<int>(b.length));
    Var body = str_var(str_dup_n(stream_contents(s), static_cast<size_t>(stream_length(s))));
    free_stream(s);
    return body;
}

} // namespace

void curl_job(Var job, Var *result) {
    const char *url = job.v.list[JOB_URL].v.str;
    receive_buffer buffer(static_cast<size_t>(job.v.list[JOB_LIMIT].v.num));
    easy_ptr h(curl_easy_init(), curl_easy_cleanup);
    CURLcode rc = h ? prepare_fetch(h.get(), url, job.v.list[JOB_HEADERS].v.num != 0, &buffer)
                    : CURLE_FAILED_INIT;
    if (rc == CURLE_OK) rc = curl_easy_perform(h.get());
    if (buffer.too_big) return make_error_map(E_QUOTA, unparse_error(E_QUOTA), result);
    if (rc != CURLE_OK) return make_error_map(E_INVARG, curl_easy_strerror(rc), result);
    oklog(RETRIEVED_MSG, static_cast<unsigned long>(buffer.length), url);
    if (buffer.length == 0) {
        // The job's own empty string: the shared one's count is the main thread's.
        *result = job.v.list[JOB_EMPTY];
        job.v.list[JOB_EMPTY] = zero;
    } else {
        *result = binary_body(buffer);
    }
}

void curl_shutdown() {
    if (!curl_handle) return;
    curl_easy_cleanup(curl_handle);
    curl_handle = nullptr;
    curl_global_cleanup();
}

namespace {

// The job list of a fetch: its own references to what the worker reads, the size limit read
// here on the main thread, and the empty string it may answer.
Var fetch_job_of(const bf_args &args) {
    Var job = new_list(JOB_FIELDS);
    job.v.list[JOB_URL] = args.ref(1);
    job.v.list[JOB_HEADERS] = int_var(args.flag(2));
    job.v.list[JOB_LIMIT] = int_var(server_int_option_cached(SVO_MAX_STRING_CONCAT));
    job.v.list[JOB_EMPTY] = str_dup_var("");
    return job;
}

package bf_curl(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    std::string title = std::string("curl ") + args.str(1);
    return background_thread(curl_job, fetch_job_of(args), str_dup(title.c_str()));
}

// libcurl's answer as a STR; libcurl's block is freed either way.
package coded_text(char *text, size_t length) {
    if (!text) return make_error_pack(E_INVARG);
    package p = length >= stream_alloc_maximum ? make_space_pack()
                                               : make_var_pack(str_var(str_dup_n(text, length)));
    curl_free(text);
    return p;
}

package bf_url_encode(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    char *encoded = curl_easy_escape(curl_handle, args.str(1), args.str_length(1));
    return coded_text(encoded, encoded ? std::strlen(encoded) : 0);
}

package bf_url_decode(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    int ignored;
    char *decoded = curl_easy_unescape(curl_handle, args.str(1), args.str_length(1), &ignored);
    if (!decoded) return make_error_pack(E_INVARG);
    size_t length = std::strlen(decoded);
    // No built-in makes a string with a line feed: the database file keeps strings as lines.
    if (std::memchr(decoded, '\n', length)) {
        curl_free(decoded);
        return make_error_pack(E_INVARG);
    }
    return coded_text(decoded, length);
}

constexpr bf_spec curl_builtins[] = {
    {"curl", 1, 2, bf_curl, {TYPE_STR, TYPE_ANY}},
    {"url_encode", 1, 1, bf_url_encode, {TYPE_STR}},
    {"url_decode", 1, 1, bf_url_decode, {TYPE_STR}},
};

} // namespace

void register_curl() {
    oklog(REGISTER_MSG, curl_version_info(CURLVERSION_NOW)->version);
    // Registration runs again after the registry is emptied: libcurl is set up once.
    if (!curl_handle) {
        curl_global_init(CURL_GLOBAL_ALL);
        curl_handle = curl_easy_init();
    }
    register_builtins(curl_builtins);
}
