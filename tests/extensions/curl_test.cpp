// curl(), url_encode() and url_decode(). Fetches go to a small HTTP server on a loopback port
// that the test starts on a thread of its own, never further: bodies in binary-string form,
// headers on request, no redirects followed, schemes other than HTTP refused, the byte limit,
// the log line, and the fetch job on threads of its own as the worker pool will run it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extensions/call_file.h"
#include "extensions/curl.h"
#include "runtime/list.h"
#include "runtime/storage.h"

namespace {

using call_file::PROGRAMMER;
using call_file::WIZARD;

// A socket bound to a free port of 127.0.0.1; -1 when none could be had.
int loopback_socket(int *port) {
    // The socket is bound but not yet listening, so connections to it are refused until the caller
    // calls listen(). The caller owns the descriptor and must close it. *port is set only on
    // success.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, which asks the kernel to pick a free one. getsockname() then
    // overwrites addr with the port chosen, so it must come after bind().
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// Whether fd becomes readable within ms milliseconds.
bool readable(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    // A timeout (0) and an error (-1) both count as not readable. A peer that hung up makes poll()
    // return 1, and the read that follows then reports the end.
    return poll(&p, 1, ms) == 1;
}

// Serves canned responses by request path, one connection at a time, and keeps the requests
// it read. Every wait is bounded, so a fault shows as a failed fetch, never a hang.
class loopback_server {
  public:
    // The thread starts in the body, when all members are already built. Started from the
    // initialiser list it could use the lock or the request list before they exist. If the socket
    // or listen() fails, no thread starts and running() is false.
    explicit loopback_server(std::map<std::string, std::string> responses)
        : responses_(std::move(responses)) {
        listener_ = loopback_socket(&port_);
        if (listener_ >= 0 && listen(listener_, 8) == 0) thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop, the join waits for a connection in progress, and
    // only then is the listener closed. Closing it earlier would leave the thread polling a
    // descriptor that may already belong to something else.
    ~loopback_server() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    bool running() const { return thread_.joinable(); }
    // path must be empty or begin with a slash, since it directly follows the port number.
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Returns a copy made under the lock, because the server thread may append while the test
    // reads.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

  private:
    static constexpr int POLL_MS = 20;
    static constexpr int MAX_POLLS = 1500; // 30 seconds: far past any test here
    // Tested before each read, so a request can pass this by up to one chunk, less a byte.
    static constexpr size_t MAX_REQUEST = 65536;

    std::map<std::string, std::string> responses_;
    int listener_ = -1;
    int port_ = 0;
    // Written by the test's thread and read by the server's, hence atomic.
    std::atomic<bool> stop_ = false;
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> requests_;

    void serve() {
        // An idle wait and a served connection each use up one poll, so the loop ends even if the
        // flag is never set. stop_ is looked at between polls, so an idle server notices it within
        // about 20 ms.
        for (int polls = 0; !stop_ && polls < MAX_POLLS; polls++) {
            if (!readable(listener_, POLL_MS)) continue;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // One request per connection: the socket is closed after the answer, and a second
            // client waits in the listen backlog meanwhile.
            answer(fd, read_request(fd));
            close(fd);
        }
    }

    static std::string read_request(int fd) {
        std::string request;
        char chunk[4096];
        // Stops at the blank line that ends the headers; a body would not be waited for, and the
        // GET requests sent here have none. A silent client is given up after 100 waits of 20 ms,
        // about 2 seconds, and whatever arrived is returned.
        for (int polls = 0; polls < 100 && request.find("\r\n\r\n") == std::string::npos &&
                            request.size() < MAX_REQUEST;
             polls++) {
            if (!readable(fd, POLL_MS)) continue;
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            request.append(chunk, static_cast<size_t>(n));
        }
        return request;
    }

    void answer(int fd, const std::string &request) {
        {
            // Recorded before any byte of the response goes out, so a fetch that received an
            // answer is sure to find its request in requests(). The inner block frees the lock
            // before the sending, which can be slow.
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(request);
        }
        // For "GET /text HTTP/1.1" the first space is at 3, so start is 4, end is 9 and the path
        // is "/text". Without a space, find() gives npos, adding 1 wraps to 0, and the empty path
        // is answered with 404.
        size_t start = request.find(' ') + 1, end = request.find(' ', start);
        std::string path = start == 0 ? "" : request.substr(start, end - start);
        auto found = responses_.find(path);
        std::string response = found != responses_.end()
                                   ? found->second
                                   : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        for (size_t sent = 0; sent < response.size();) {
            // send() may take only part of the data, so the loop goes on from where it stopped.
            // MSG_NOSIGNAL turns a client that hung up, as in the 4 MB case, into an error return;
            // otherwise SIGPIPE would kill the test process.
            ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }
};

// Each extra header must bring its own line ending, because the next thing written is the blank
// line before the body.
std::string ok_response(const std::string &body, const std::string &extra_headers = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

const std::string BYTES_BODY = std::string("ab\r\ncd~\x01\xff", 9);
// Five of the nine bytes need escaping: carriage return, line feed, 0x01, 0xFF and the tilde
// itself, which introduces escapes. That makes 4 + 5 * 3 = 19 characters.
constexpr const char *BYTES_BINARY = "ab~0D~0Acd~7E~01~FF";

std::map<std::string, std::string> canned_responses() {
    return {
        {"/bytes", ok_response(BYTES_BODY)},
        {"/empty", ok_response("")},
        {"/text", ok_response("plain text", "X-Test: yes\r\n")},
        {"/moved", "HTTP/1.1 302 Found\r\nLocation: /text\r\nContent-Length: 5\r\n"
                   "Connection: close\r\n\r\nmoved"},
        {"/2000", ok_response(std::string(2000, 'a'))},
        {"/2001", ok_response(std::string(2001, 'a'))},
        {"/raw-1000", ok_response(std::string(1000, '\x01'))},
        {"/binary-2000", ok_response(std::string(666, '\x01') + "aa")},
        {"/4MB", ok_response(std::string(4 << 20, 'a'))},
    };
}

// The form in which curl() reports a failed fetch: an ordinary map value, not a raised error. The
// error code is unquoted, the message quoted.
std::string error_map(const char *error, const std::string &message) {
    return std::string("[\"error\" -> ") + error + ", \"message\" -> \"" + message + "\"]";
}

class Curl : public call_file::Wizard_Builtins {
  protected:
    // Built anew for each test, so the request list starts empty and the tests can count requests
    // exactly.
    loopback_server server{canned_responses()};

    void SetUp() override {
        Wizard_Builtins::SetUp();
        // Whatever proxy the environment names, loopback fetches go straight to the server.
        setenv("no_proxy", "127.0.0.1", 1);
        ASSERT_TRUE(server.running());
    }

    // more is pasted in after the URL and so needs its own leading comma, as in ", 1".
    std::string fetch(const std::string &path, const char *more = "") {
        return call_file::call("curl(\"" + server.url(path) + "\"" + more + ")", WIZARD);
    }
};

TEST_F(Curl, BodiesComeBackInBinaryForm) {
    EXPECT_EQ(fetch("/bytes"), call_file::in_quotes(BYTES_BINARY));
    EXPECT_EQ(fetch("/empty"), "\"\"");
    EXPECT_EQ(fetch("/text", ", 0"), "\"plain text\"");
}

TEST_F(Curl, HeadersOnlyWhenAsked) {
    std::string answer = fetch("/text", ", 1");
    // rfind() from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(answer.rfind("\"HTTP/1.1 200 OK~0D~0A", 0), 0u) << answer;
    EXPECT_NE(answer.find("X-Test: yes~0D~0A"), std::string::npos) << answer;
    EXPECT_NE(answer.find("~0D~0A~0D~0Aplain text\""), std::string::npos) << answer;
}

TEST_F(Curl, RedirectsAreNotFollowed) {
    EXPECT_EQ(fetch("/moved"), "\"moved\"");
    // The redirect points to a path this server does serve, so following it would show up as a
    // second request.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Curl, RequestNamesTheAgent) {
    fetch("/text");
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /text HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("\r\nUser-Agent: libcurl-agent/1.0\r\n"), std::string::npos)
        << requests[0];
}

TEST_F(Curl, OnlyHttpSchemesAreFetched) {
    const std::string refused = error_map("E_INVARG", "Unsupported protocol");
    // Leaves just the port digits. The refused URLs then name a port where something is listening,
    // so a scheme that got through would reach the server and not merely fail to connect.
    std::string port = server.url("").substr(std::strlen("http://127.0.0.1:"));
    for (std::string url : {"ftp://127.0.0.1:" + port + "/", std::string("file:///etc/passwd"),
                            "gopher://127.0.0.1:" + port + "/", "dict://127.0.0.1:" + port + "/",
                            "telnet://127.0.0.1:" + port + "/"})
        EXPECT_EQ(call_file::call("curl(\"" + url + "\")", WIZARD), refused) << url;
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Curl, TransferFailuresComeBackAsAMap) {
    int port;
    int fd = loopback_socket(&port);
    ASSERT_GE(fd, 0);
    close(fd); // bound, then released without listening: nobody answers there
    EXPECT_EQ(call_file::call("curl(\"http://127.0.0.1:" + std::to_string(port) + "/\")", WIZARD),
              error_map("E_INVARG", "Couldn't connect to server"));
    EXPECT_EQ(call_file::call("curl(\"\")", WIZARD),
              error_map("E_INVARG", "URL using bad/illegal format or missing URL"));
}

TEST_F(Curl, ArgumentsAndPermission) {
    const std::string url = server.url("/text");
    EXPECT_EQ(call_file::call("curl(\"" + url + "\")", PROGRAMMER),
              "raises E_PERM \"Permission denied\" 0");
    // This form of call leaves out the message and value, so only the error code is compared.
    EXPECT_EQ(builtin_calls::call("curl(1)", WIZARD), "raises E_TYPE");
    EXPECT_EQ(builtin_calls::call("curl()", WIZARD), "raises E_ARGS");
    EXPECT_TRUE(server.requests().empty());
}

// The body's binary form is a string like any other: at most max_string_concat bytes.
TEST_F(Curl, BodiesPastTheStringLimitAreRefused) {
    // The limit is inclusive: a body of 2000 plain characters passes and one of 2001 does not.
    set_option("max_string_concat", int_var(2000));
    const std::string too_big = error_map("E_QUOTA", "Resource limit exceeded");
    EXPECT_EQ(fetch("/2000"), call_file::in_quotes(std::string(2000, 'a')));
    EXPECT_EQ(fetch("/2001"), too_big);
    // What counts is the binary form: 666 bytes of three and two of one fit, 1000 of three
    // do not.
    EXPECT_EQ(fetch("/binary-2000"), call_file::in_quotes(call_file::repeat("~01", 666) + "aa"));
    EXPECT_EQ(fetch("/raw-1000"), too_big);
    // A sender that goes on far past the limit is cut off.
    EXPECT_EQ(fetch("/4MB"), too_big);
}

TEST_F(Curl, SuccessIsLogged) {
    std::string log = log_of([this] { fetch("/bytes"); });
    // The logged count is of raw body bytes, 9, not the 19 characters of the binary form returned
    // to the caller.
    EXPECT_NE(log.find("CURL: 9 bytes retrieved from: " + server.url("/bytes") + "\n"),
              std::string::npos)
        << log;
}

// The job as a worker runs it: two at once, each on a thread of its own.
TEST_F(Curl, JobsRunOnThreadsOfTheirOwn) {
    const char *paths[2] = {"/bytes", "/text"};
    Var jobs[2], results[2] = {none, none};
    for (int k = 0; k < 2; k++) {
        // List elements are numbered from 1. The lists are built and later freed on this thread,
        // outside the time the workers run.
        jobs[k] = new_list(4);
        jobs[k].v.list[1] = str_dup_var(server.url(paths[k]).c_str());
        jobs[k].v.list[2] = int_var(0);
        jobs[k].v.list[3] = int_var(100000);
        jobs[k].v.list[4] = str_dup_var("");
    }
    // Each thread has its own job and its own result slot, so no lock is needed. The arrays are
    // captured by reference and must stay alive and unread until both joins are done.
    std::thread first([&] { curl_job(jobs[0], &results[0]); });
    std::thread second([&] { curl_job(jobs[1], &results[1]); });
    first.join();
    second.join();
    EXPECT_EQ(builtin_calls::literal(results[0]), call_file::in_quotes(BYTES_BINARY));
    EXPECT_EQ(builtin_calls::literal(results[1]), "\"plain text\"");
    for (int k = 0; k < 2; k++) {
        free_var(results[k]);
        free_var(jobs[k]);
    }
}

class UrlCoding : public call_file::Builtins_With_Options {};

TEST_F(UrlCoding, Calls) {
    // Decoding is lenient about malformed escapes, which stay as they are, and about a plus sign,
    // which is not turned into a space. It is strict about a line feed, which is refused, while a
    // decoded NUL ends the string.
    builtin_calls::run_calls({
        {"space and ampersand", "url_encode(\"a b&c\")", "\"a%20b%26c\""},
        {"unreserved kept", "url_encode(\"AZaz09-._~\")", "\"AZaz09-._~\""},
        {"reserved escaped", "url_encode(\"/?=+%#:\")", "\"%2F%3F%3D%2B%25%23%3A\""},
        {"bytes past ASCII", "url_encode(\"caf\xc3\xa9\")", "\"caf%C3%A9\""},
        {"empty encode", "url_encode(\"\")", "\"\""},
        {"decode", "url_decode(\"a%20b%26c\")", "\"a b&c\""},
        {"plus stays", "url_decode(\"a+b\")", "\"a+b\""},
        {"lower-case hex", "url_decode(\"%4a%4A\")", "\"JJ\""},
        {"not an escape", "url_decode(\"%zz%4\")", "\"%zz%4\""},
        {"cut at NUL", "url_decode(\"ab%00cd\")", "\"ab\""},
        {"line feed refused", "url_decode(\"a%0Ab\")", "raises E_INVARG"},
        {"empty decode", "url_decode(\"\")", "\"\""},
        {"encode not a string", "url_encode(1)", "raises E_TYPE"},
        {"decode not a string", "url_decode({})", "raises E_TYPE"},
    });
}

TEST_F(UrlCoding, DecodeUndoesEncode) {
    std::string every_byte;
    // Left out are NUL, which would cut the decoded text short, line feed, which decoding refuses,
    // and the quote and backslash, which would break the unescaped literal built below.
    for (int c = 1; c < 256; c++)
        if (c != '\n' && c != '"' && c != '\\') every_byte += static_cast<char>(c);
    for (const std::string &text : {std::string("a b&c=d/e?f"), every_byte, std::string(5000, '%')}) {
        std::string encoded = builtin_calls::call("url_encode(\"" + text + "\")");
        // encoded is the printed result and already has its quotes, so it goes into the next call
        // as it is.
        std::string decoded = builtin_calls::call("url_decode(" + encoded + ")");
        EXPECT_EQ(decoded, "\"" + text + "\"") << encoded;
    }
}

// Each escaped byte takes three: 1000 spaces fit a limit of 3000, one more does not.
TEST_F(UrlCoding, EncodingPastTheStringLimitIsRefused) {
    set_option("max_string_concat", int_var(3000));
    set_option("max_concat_catchable", int_var(1));
    const std::string fits(1000, ' '), too_long(1001, ' ');
    EXPECT_EQ(builtin_calls::call("url_encode(\"" + fits + "\")"),
              call_file::in_quotes(call_file::repeat("%20", 1000)));
    // 1001 spaces would take 3003 characters. With the catchable option on, that raises E_QUOTA.
    EXPECT_EQ(builtin_calls::call("url_encode(\"" + too_long + "\")"), "raises E_QUOTA");
}

// Shutdown releases libcurl; the next registration sets it up again.
TEST_F(UrlCoding, ShutdownAndRegisterAgain) {
    // Called twice because a second shutdown must do no harm. The functions are then unregistered
    // before being registered again, and the last call shows that encoding works after the
    // restart.
    curl_shutdown();
    curl_shutdown();
    unregister_bi_functions();
    register_bi_functions();
    EXPECT_EQ(builtin_calls::call("url_encode(\"a b\")"), "\"a%20b\"");
}

} // namespace
