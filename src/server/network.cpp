// The network layer. Owns the connection records (`all_nhandles`, and the closed ones that a
// name lookup still holds), the listener records (`all_nlisteners`), the registered descriptors
// and the reserve ("pocket") descriptors. The multiplexer's entries for connections are kept
// between passes and changed where a record's interest changes, so that a pass costs in user
// space what the ready descriptors cost, not what every connection does.
#include "server/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "server/net_mplex.h"
#include "server/net_proto.h"

namespace {

constexpr unsigned char TELNET_IAC = 255;
constexpr unsigned char TELNET_DONT = 254;
constexpr unsigned char TELNET_WONT = 252;
constexpr unsigned char TELNET_WILL = 251;
constexpr unsigned char TELNET_SB = 250;
constexpr unsigned char TELNET_SE = 240;
constexpr unsigned char TELNET_ECHO = 1;

constexpr char OVERFLOW_NOTICE[] =
    "\r\n>> Network buffer overflow: %u line%s of output to you %s been lost <<\r\n";
constexpr char LINE_TOO_LONG[] =
    "Connection `%s` closed for exceeding MAX_LINE_BYTES! (%ld /%ld)\n";

// A listener whose accept fails for want of descriptors or memory rests this long, so that a
// connection waiting in its backlog does not turn every pass into a failed accept.
constexpr double LISTENER_REST_SECONDS = 1.0;

double monotonic_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Lets a message through at most once a second.
struct log_limiter {
    double last = -1e9;
    bool due() {
        double now = monotonic_seconds();
        if (now - last < 1.0) return false;
        last = now;
        return true;
    }
};

std::string text_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string text_printf(const char *fmt, ...) {
    va_list args, again;
    va_start(args, fmt);
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(length > 0 ? length : 0, '\0');
    vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

// One queued line (with its line end) or run of bytes.
struct out_block {
    out_block *next;
    std::string bytes;
    size_t sent; // the bytes before this are written
    size_t unsent() const { return bytes.size() - sent; }
};

// One side of a connection as the TCP layer describes it.
struct endpoint {
    std::string name, ip;
    uint16_t port = 0;
    uint16_t family = 0;
};

} // namespace

struct nhandle {
    nhandle *next = nullptr;
    nhandle **prev = nullptr;
    struct shandle *shandle = nullptr;
    int rfd = -1, wfd = -1;
    std::string name;
    Stream *input = nullptr;
    bool after_cr = false;
    bool input_paused = false;
    out_block *output_head = nullptr;
    out_block **output_tail = &output_head;
    int64_t output_bytes = 0;
    uint32_t dropped_lines = 0;
    bool outbound = false;
    bool binary = false;
    bool client_echo = true;
    uint16_t source_port = 0;
    std::string source_name, source_ip;
    uint16_t port = 0;
    std::string ip;
    uint16_t family = 0;
    std::mutex name_lock;
    std::atomic<int32_t> refcount{1};
    // An unfinished telnet sequence, from its IAC on; it waits for the bytes of later reads.
    std::string telnet;
    // The overflow notice and how much of it the socket took, so that a notice cut short is
    // finished before anything else and never begun again.
    std::string notice;
    size_t notice_sent = 0;
    // Closed: on the list of closed records, no socket, never polled, no server record.
    bool closed = false;
    // Order of creation: a pass serves the ready records newest first, as the list runs.
    uint64_t serial = 0;
};

struct nlistener {
    nlistener *next = nullptr;
    nlistener **prev = nullptr;
    struct slistener *slistener = nullptr;
    int fd = -1;
    std::string name, ip;
    uint16_t port = 0;
    double resting_until = 0; // monotonic seconds
    bool polled = false;
};

namespace {

struct reg_fd_slot {
    int fd = -1;
    network_fd_callback on_readable = nullptr;
    network_fd_callback on_writable = nullptr;
    void *data = nullptr;
    bool polled = false;
};

constexpr size_t FIRST_REG_FD_SLOTS = 5;

nhandle *all_nhandles = nullptr;
nhandle *closed_nhandles = nullptr;
// The open record of each descriptor number, for the walk over what a wait reported.
std::vector<nhandle *> nhandle_by_fd;
uint64_t next_serial = 0;
// Set when a reference went other than through release(), so a pass has records to free.
std::atomic<bool> records_to_free{false};
nlistener *all_nlisteners = nullptr;
std::vector<reg_fd_slot> reg_fds;
std::vector<int> pocket_descriptors(1, -1);
std::string eol_out_string = "\r\n";

log_limiter accept_failure_log, empty_pockets_log, pocket_log;

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// ---- records ----

bool has_output(const nhandle *h);

// The record's entry: input unless paused, room to write while output waits.
void update_interest(nhandle *h) {
    if (h->closed) return;
    bool writing = has_output(h);
    if (h->rfd == h->wfd) return mplex_watch(h->rfd, !h->input_paused, writing);
    mplex_watch(h->rfd, !h->input_paused, false);
    mplex_watch(h->wfd, false, writing);
}

nhandle *record_of(int fd) {
    return fd >= 0 && static_cast<size_t>(fd) < nhandle_by_fd.size() ? nhandle_by_fd[fd] : nullptr;
}

void index_record(int fd, nhandle *h) {
    if (fd < 0) return;
    if (static_cast<size_t>(fd) >= nhandle_by_fd.size()) nhandle_by_fd.resize(fd + 1, nullptr);
    nhandle_by_fd[fd] = h;
}

nhandle *new_nhandle(int fd, bool outbound, endpoint &&peer, endpoint &&local) {
    nhandle *h = new nhandle;
    h->rfd = h->wfd = fd;
    h->name = std::move(peer.name);
    h->ip = std::move(peer.ip);
    h->port = peer.port;
    h->family = peer.family;
    h->source_name = std::move(local.name);
    h->source_ip = std::move(local.ip);
    h->source_port = local.port;
    h->outbound = outbound;
    h->input = new_stream(100);
    h->serial = next_serial++;
    link_at_head(all_nhandles, h);
    index_record(fd, h);
    update_interest(h);
    return h;
}

void drop_head_block(nhandle *h) {
    out_block *b = h->output_head;
    h->output_head = b->next;
    if (!h->output_head) h->output_tail = &h->output_head;
    h->output_bytes -= b->unsent();
    delete b;
}

bool push_output(nhandle *h);

// Flushes once and closes the socket; the record moves to the closed list, where it stays
// until its last reference goes.
void close_record(nhandle *h) {
    push_output(h);
    unlink_record(h);
    {
        // A name lookup on a worker checks this under the lock before it rewrites the name.
        std::lock_guard<std::mutex> lock(h->name_lock);
        h->closed = true;
        h->shandle = nullptr;
    }
    mplex_watch(h->rfd, false, false);
    mplex_watch(h->wfd, false, false);
    index_record(h->rfd, nullptr);
    proto_close_connection(h->rfd, h->wfd);
    h->rfd = h->wfd = -1;
    while (h->output_head)
        drop_head_block(h);
    free_stream(h->input);
    h->input = nullptr;
    h->telnet.clear();
    h->notice_sent = 0;
    link_at_head(closed_nhandles, h);
}

void free_nhandle(nhandle *h) {
    unlink_record(h);
    delete h;
}

// On the main thread only: drops one reference; the last one closes and frees the record.
void release(nhandle *h) {
    if (h->refcount.fetch_sub(1) != 1) return;
    if (!h->closed) close_record(h);
    free_nhandle(h);
}

// Records whose last reference went on another thread, or through
// decrement_nhandle_refcount, are closed and freed here.
void free_released_records() {
    if (!records_to_free.exchange(false)) return;
    for (nhandle *h = all_nhandles, *next; h; h = next) {
        next = h->next;
        if (h->refcount.load() == 0) close_record(h);
    }
    for (nhandle *h = closed_nhandles, *next; h; h = next) {
        next = h->next;
        if (h->refcount.load() == 0) free_nhandle(h);
    }
}

// ---- output ----

// What the sockets may still take in all, for tests; -1 is no limit.
int64_t write_budget = -1;

// Bytes written, or -1 with errno.
ssize_t write_some(int fd, const char *bytes, size_t length) {
    if (write_budget == 0) {
        errno = EAGAIN;
        return -1;
    }
    if (write_budget > 0) length = std::min<size_t>(length, write_budget);
    ssize_t wrote = send(fd, bytes, length, MSG_NOSIGNAL);
    if (wrote > 0 && write_budget > 0) write_budget -= wrote;
    return wrote;
}

// The notice for the lines dropped so far; their count is settled once the socket takes the
// notice's first byte (until then later drops add to it).
void prepare_notice(nhandle *h) {
    unsigned n = h->dropped_lines;
    h->notice = text_printf(OVERFLOW_NOTICE, n, n == 1 ? "" : "s", n == 1 ? "has" : "have");
}

// Writes what the socket takes of the notice; true when it is all written, else *ok says
// whether the socket merely was full.
bool write_notice(nhandle *h, bool *ok) {
    if (h->notice_sent == 0) prepare_notice(h);
    ssize_t wrote =
        write_some(h->wfd, h->notice.data() + h->notice_sent, h->notice.size() - h->notice_sent);
    *ok = wrote >= 0 || would_block(errno);
    if (wrote <= 0) return false;
    if (h->notice_sent == 0) h->dropped_lines = 0;
    h->notice_sent += wrote;
    if (h->notice_sent < h->notice.size()) return false;
    h->notice_sent = 0;
    return true;
}

bool notice_due(const nhandle *h) {
    return h->notice_sent > 0 || h->dropped_lines > 0;
}

// Writes what the socket takes: a notice begun is finished first, then any for lines dropped
// since, then the blocks in order. False on a write error other than a full socket.
bool write_queue(nhandle *h) {
    while (notice_due(h)) {
        bool ok;
        if (!write_notice(h, &ok)) return ok;
    }
    while (h->output_head) {
        out_block *b = h->output_head;
        ssize_t wrote = write_some(h->wfd, b->bytes.data() + b->sent, b->unsent());
        if (wrote < 0) return would_block(errno);
        b->sent += wrote;
        h->output_bytes -= wrote;
        if (b->unsent()) return true;
        h->output_head = b->next;
        delete b;
    }
    h->output_tail = &h->output_head;
    return true;
}

bool push_output(nhandle *h) {
    if (h->closed) return true;
    bool ok = write_queue(h);
    update_interest(h);
    return ok;
}

bool has_output(const nhandle *h) {
    return h->output_head || notice_due(h);
}

int queue_output(nhandle *h, std::string &&bytes, bool flush_ok) {
    if (h->closed) return 0;
    if (bytes.empty()) return 1;
    auto too_full = [&] {
        return h->output_head &&
               h->output_bytes + static_cast<int64_t>(bytes.size()) > MAX_QUEUED_OUTPUT;
    };
    if (too_full()) push_output(h);
    if (too_full()) {
        if (!flush_ok) return 0;
        while (too_full()) {
            drop_head_block(h);
            if (h->dropped_lines < UINT32_MAX) h->dropped_lines++;
        }
    }
    h->output_bytes += bytes.size();
    out_block *b = new out_block{nullptr, std::move(bytes), 0};
    *h->output_tail = b;
    h->output_tail = &b->next;
    update_interest(h);
    return 1;
}

// ---- input ----

// The partial line and any unfinished telnet sequence may together hold at most
// MAX_LINE_BYTES - 1 bytes.
bool room_for_byte(const nhandle *h) {
    return stream_length(h->input) + static_cast<int64_t>(h->telnet.size()) + 1 < MAX_LINE_BYTES;
}

void deliver(nhandle *h, const char *line, bool out_of_band) {
    if (!h->closed) server_receive_line(h->shandle, line, out_of_band);
}

bool is_line_byte(unsigned char b) {
    return ascii_isgraph(b) || b == ' ' || b == '\t';
}

// An ordinary byte of a text-mode connection; false when the line would grow too long.
bool take_plain_byte(nhandle *h, unsigned char b) {
    bool was_cr = h->after_cr;
    h->after_cr = b == '\r';
    if (b == '\r' || (b == '\n' && !was_cr)) {
        deliver(h, reset_stream(h->input), false);
    } else if (is_line_byte(b)) {
        if (!room_for_byte(h)) return false;
        stream_add_char(h->input, static_cast<char>(b));
    } else if (b == 8 || b == 127) {
        stream_delete_char(h->input);
    }
    return true;
}

bool is_option_command(unsigned char b) {
    return b >= TELNET_WILL && b <= TELNET_DONT;
}

// A byte after an IAC. WILL, WONT, DO and DONT take one option byte; SB runs through the next
// SE; IAC SE passes the IAC alone. IAC IAC (a data byte 255) and the other two-byte commands
// carry no text and are dropped; a byte that is no command drops the IAC and counts as itself.
bool take_telnet_byte(nhandle *h, unsigned char b, std::string &out_of_band) {
    std::string &sequence = h->telnet;
    if (sequence.size() == 1) {
        if (is_option_command(b) || b == TELNET_SB) {
            if (!room_for_byte(h)) return false;
            sequence.push_back(static_cast<char>(b));
            return true;
        }
        sequence.clear();
        if (b == TELNET_SE) out_of_band.push_back(static_cast<char>(TELNET_IAC));
        if (b >= TELNET_SE) return true;
        return take_plain_byte(h, b);
    }
    if (!room_for_byte(h)) return false;
    sequence.push_back(static_cast<char>(b));
    if (static_cast<unsigned char>(sequence[1]) != TELNET_SB || b == TELNET_SE) {
        out_of_band += sequence;
        sequence.clear();
    }
    return true;
}

bool take_text_byte(nhandle *h, unsigned char b, std::string &out_of_band) {
    if (!h->telnet.empty()) return take_telnet_byte(h, b, out_of_band);
    if (b != TELNET_IAC) return take_plain_byte(h, b);
    if (!room_for_byte(h)) return false;
    h->telnet.assign(1, static_cast<char>(TELNET_IAC));
    h->after_cr = false;
    return true;
}

void log_line_too_long(nhandle *h) {
    std::lock_guard<std::mutex> lock(h->name_lock);
    errlog(LINE_TOO_LONG, h->name.c_str(), static_cast<long>(MAX_LINE_BYTES),
           static_cast<long>(MAX_LINE_BYTES));
}

// The lines of one read, then its out-of-band bytes as one binary string; false when the line
// grew too long (what came before in the read is still delivered).
bool take_text_chunk(nhandle *h, const unsigned char *bytes, ssize_t length) {
    std::string out_of_band;
    bool ok = true;
    for (ssize_t i = 0; i < length && ok && !h->closed; i++)
        ok = take_text_byte(h, bytes[i], out_of_band);
    if (!out_of_band.empty())
        deliver(h, raw_bytes_to_binary(out_of_band.data(), static_cast<int>(out_of_band.size())),
                true);
    if (!ok) log_line_too_long(h);
    return ok;
}

// The whole read as one binary line, after what text mode left unfinished (encoded too, so
// that the line is a valid binary string).
void take_binary_chunk(nhandle *h, const char *bytes, ssize_t length) {
    std::string before(stream_contents(h->input), stream_length(h->input));
    before += h->telnet;
    h->telnet.clear();
    reset_stream(h->input);
    stream_add_raw_bytes_to_binary(h->input, before.data(), static_cast<int>(before.size()));
    stream_add_raw_bytes_to_binary(h->input, bytes, static_cast<int>(length));
    h->after_cr = false;
    deliver(h, reset_stream(h->input), false);
}

// Reads once; false when the peer closed, the read failed or the line grew too long.
bool pull_input(nhandle *h) {
    char buffer[READ_CHUNK_BYTES];
    ssize_t length = read(h->rfd, buffer, sizeof buffer);
    if (length == 0) return false;
    if (length < 0) return would_block(errno);
    if (h->binary) {
        take_binary_chunk(h, buffer, length);
        return true;
    }
    return take_text_chunk(h, reinterpret_cast<unsigned char *>(buffer), length);
}

// ---- reserve descriptors ----

void take_pockets() {
    for (int &fd : pocket_descriptors) {
        if (fd >= 0) continue;
        fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 && pocket_log.due()) log_perror("Can't get a pocket descriptor");
    }
}

void empty_pockets() {
    for (int &fd : pocket_descriptors) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// ---- accepting ----

void rest_listener(nlistener *l) {
    l->resting_until = monotonic_seconds() + LISTENER_REST_SECONDS;
}

bool out_of_room(int result) {
    return result == PROTO_OUT_OF_DESCRIPTORS || result == PROTO_OUT_OF_RESOURCES;
}

int accept_on(nlistener *l, endpoint *peer, int *fd) {
    int wfd;
    return proto_accept_connection(l->fd, fd, &wfd, &peer->name, &peer->ip, &peer->port,
                                   &peer->family);
}

nhandle *new_inbound(nlistener *l, int fd, endpoint &&peer) {
    return new_nhandle(fd, false, std::move(peer), endpoint{l->name, l->ip, l->port, 0});
}

// Out of descriptors: the pockets make room to tell the client that the server is full.
void refuse_with_pockets(nlistener *l) {
    empty_pockets();
    endpoint peer;
    int fd;
    int result = accept_on(l, &peer, &fd);
    if (result == PROTO_ACCEPTED) {
        nhandle *h = new_inbound(l, fd, std::move(peer));
        server_refuse_connection(l->slistener, h);
        network_close(h);
    } else if (out_of_room(result)) {
        if (empty_pockets_log.due()) errlog("Can't accept connection even by emptying pockets!\n");
        rest_listener(l);
    }
    take_pockets();
}

void accept_one(nlistener *l) {
    endpoint peer;
    int fd;
    switch (accept_on(l, &peer, &fd)) {
    case PROTO_ACCEPTED: {
        nhandle *h = new_inbound(l, fd, std::move(peer));
        h->shandle = server_new_connection(l->slistener, h, false);
        break;
    }
    case PROTO_OUT_OF_DESCRIPTORS:
        refuse_with_pockets(l);
        break;
    case PROTO_OUT_OF_RESOURCES:
        if (accept_failure_log.due()) log_perror("Accepting new network connection");
        rest_listener(l);
        break;
    default:
        break;
    }
}

// ---- one pass ----

// The wait, cut short so that a resting listener is watched again in time.
int64_t watch_listeners(int64_t timeout) {
    double now = monotonic_seconds();
    for (nlistener *l = all_nlisteners; l; l = l->next) {
        l->polled = l->resting_until <= now;
        mplex_watch(l->fd, l->polled, false);
        if (!l->polled) {
            int64_t rest = static_cast<int64_t>((l->resting_until - now) * 1e6) + 1;
            timeout = std::min(timeout, rest);
        }
    }
    return timeout;
}

// Every slot's entry is made afresh (several slots may share a descriptor, and their
// callbacks change); the slots are few.
void watch_registered() {
    for (reg_fd_slot &s : reg_fds)
        if (s.fd >= 0) mplex_watch(s.fd, false, false);
    for (reg_fd_slot &s : reg_fds) {
        s.polled = s.fd >= 0;
        if (s.polled && s.on_readable) mplex_add_reader(s.fd);
        if (s.polled && s.on_writable) mplex_add_writer(s.fd);
    }
}

void accept_connections() {
    for (nlistener *l = all_nlisteners, *next; l; l = next) {
        next = l->next;
        if (l->polled && mplex_is_readable(l->fd)) accept_one(l);
    }
}

// A record the last wait reported, with what it reported.
struct ready_record {
    nhandle *h;
    bool readable, writable;
};
// Kept between passes so that a pass allocates nothing once it has seen its busiest.
std::vector<ready_record> spare_ready_records;

// The records the wait reported, held newest first, taken before anything of the pass can
// close a record and give its descriptor number to a new one.
void collect_ready_connections(std::vector<ready_record> &ready_records) {
    for (int fd = mplex_next_ready(-1); fd >= 0; fd = mplex_next_ready(fd)) {
        nhandle *h = record_of(fd);
        if (!h) continue;
        bool readable = mplex_is_readable(h->rfd), writable = mplex_is_writable(h->wfd);
        if (!readable && !writable) continue;
        h->refcount.fetch_add(1);
        ready_records.push_back({h, readable, writable});
    }
    std::sort(ready_records.begin(), ready_records.end(),
              [](const ready_record &a, const ready_record &b) { return a.h->serial > b.h->serial; });
}

// The server's record goes first, then the network's reference; a name lookup that still
// holds the record keeps only its memory.
void serve_connection(const ready_record &r) {
    nhandle *h = r.h;
    bool ok = true;
    if (r.readable) ok = pull_input(h);
    if (ok && !h->closed && r.writable) ok = push_output(h);
    if (ok || h->closed) return;
    server_close(h->shandle);
    network_close(h);
}

// Each record is held while it is served, so that whatever the server does with it or with
// another record meanwhile, none is freed under the walk.
void serve_connections(const std::vector<ready_record> &ready_records) {
    for (const ready_record &r : ready_records)
        if (!r.h->closed) serve_connection(r);
    for (const ready_record &r : ready_records)
        release(r.h);
}

// The table is read again after each call, since callbacks register and unregister.
void serve_registered() {
    for (size_t i = 0; i < reg_fds.size(); i++) {
        if (!reg_fds[i].polled) continue;
        reg_fd_slot s = reg_fds[i];
        if (s.on_readable && mplex_is_readable(s.fd)) s.on_readable(s.fd, s.data);
        if (i >= reg_fds.size() || !reg_fds[i].polled) continue;
        s = reg_fds[i];
        if (s.on_writable && mplex_is_writable(s.fd)) s.on_writable(s.fd, s.data);
    }
}

} // namespace

// ---- interface ----

int network_initialize(int argc, char **argv, Var *desc) {
    proto_settings settings;
    if (!proto_initialize(&settings, desc, argc, argv)) return 0;
    eol_out_string = settings.eol_out_string;
    pocket_descriptors.resize(settings.pocket_size, -1);
    take_pockets();
    signal(SIGPIPE, SIG_IGN);
    return 1;
}

const char *network_protocol_name() {
    return proto_name();
}
const char *network_usage_string() {
    return proto_usage_string();
}

error network_make_listener(slistener *server_listener, Var desc, nlistener **listener,
                            std::string *name, std::string *ip, uint16_t *port, bool ipv6) {
    int fd;
    if (error e = proto_make_listener(desc, &fd, name, ip, port, ipv6); e != E_NONE) return e;
    nlistener *l = new nlistener;
    l->slistener = server_listener;
    l->fd = fd;
    l->name = *name;
    l->ip = *ip;
    l->port = *port;
    link_at_head(all_nlisteners, l);
    *listener = l;
    return E_NONE;
}

bool network_listen(nlistener *listener) {
    return listener && proto_listen(listener->fd);
}

void network_close_listener(nlistener *listener) {
    unlink_record(listener);
    mplex_watch(listener->fd, false, false);
    proto_close_listener(listener->fd);
    delete listener;
}

error network_open_connection(Var args, slistener *server_listener, bool ipv6) {
    int rfd, wfd;
    endpoint peer;
    error e = proto_open_connection(args, &rfd, &wfd, &peer.name, &peer.ip, &peer.port,
                                    &peer.family, ipv6);
    if (e != E_NONE) return e;
    nhandle *h = new_nhandle(rfd, true, std::move(peer), endpoint{});
    h->shandle = server_new_connection(server_listener, h, true);
    return E_NONE;
}

static endpoint endpoint_of(const sockaddr_storage &address, bool known) {
    const sockaddr *a = reinterpret_cast<const sockaddr *>(&address);
    endpoint e;
    e.ip = known ? get_ntop(a) : ">>unknown address<<";
    e.name = e.ip;
    if (known && a->sa_family == AF_INET)
        e.port = ntohs(reinterpret_cast<const sockaddr_in *>(a)->sin_port);
    if (known && a->sa_family == AF_INET6)
        e.port = ntohs(reinterpret_cast<const sockaddr_in6 *>(a)->sin6_port);
    e.family = known ? a->sa_family : 0;
    return e;
}

nhandle *network_adopt_socket(int fd, slistener *server_listener) {
    sockaddr_storage peer{}, local{};
    socklen_t peer_length = sizeof peer, local_length = sizeof local;
    bool peer_known = getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) == 0;
    bool local_known = getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) == 0;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    nhandle *h =
        new_nhandle(fd, false, endpoint_of(peer, peer_known), endpoint_of(local, local_known));
    h->shandle = server_new_connection(server_listener, h, false);
    return h;
}

void network_set_write_budget(int64_t bytes) {
    write_budget = bytes;
}

int network_send_line(nhandle *h, const char *text, bool flush_ok, bool add_end) {
    std::string bytes(text);
    if (add_end) bytes += eol_out_string;
    return queue_output(h, std::move(bytes), flush_ok);
}

int network_send_bytes(nhandle *h, const char *bytes, int length, bool flush_ok) {
    return queue_output(h, std::string(bytes, length > 0 ? length : 0), flush_ok);
}

int64_t network_buffered_output_length(const nhandle *h) {
    return h->output_bytes;
}

void network_suspend_input(nhandle *h) {
    h->input_paused = true;
    update_interest(h);
}
void network_resume_input(nhandle *h) {
    h->input_paused = false;
    update_interest(h);
}
void network_set_connection_binary(nhandle *h, bool binary) {
    h->binary = binary;
}

static constexpr char CLIENT_ECHO[] = "client-echo";

Var network_connection_options(nhandle *h, Var list) {
    Var pair = new_list(2);
    pair.v.list[1] = str_dup_var(CLIENT_ECHO);
    pair.v.list[2] = int_var(h->client_echo);
    return listappend(list, pair);
}

bool network_connection_option(nhandle *h, const char *name, Var *value) {
    if (ascii_strcasecmp(name, CLIENT_ECHO)) return false;
    *value = int_var(h->client_echo);
    return true;
}

bool network_set_connection_option(nhandle *h, const char *name, Var value) {
    if (ascii_strcasecmp(name, CLIENT_ECHO)) return false;
    h->client_echo = is_true(value);
    const char command[] = {static_cast<char>(TELNET_IAC),
                            static_cast<char>(h->client_echo ? TELNET_WONT : TELNET_WILL),
                            static_cast<char>(TELNET_ECHO)};
    network_send_bytes(h, command, sizeof command, true);
    return true;
}

int network_process_io(int64_t timeout) {
    free_released_records();
    take_pockets();
    timeout = watch_listeners(timeout);
    watch_registered();
    if (mplex_wait(timeout)) return 0;
    // A pass begun by the server while this one runs takes a table of its own.
    std::vector<ready_record> ready = std::move(spare_ready_records);
    ready.clear();
    collect_ready_connections(ready);
    accept_connections();
    serve_connections(ready);
    spare_ready_records = std::move(ready);
    serve_registered();
    return 1;
}

void network_close(nhandle *h) {
    if (h->closed) return;
    close_record(h);
    release(h);
}

void network_shutdown() {
    while (all_nhandles)
        network_close(all_nhandles);
    free_released_records();
    while (all_nlisteners)
        network_close_listener(all_nlisteners);
    empty_pockets();
}

void network_register_fd(int fd, network_fd_callback on_readable, network_fd_callback on_writable,
                         void *data) {
    if (reg_fds.empty()) reg_fds.resize(FIRST_REG_FD_SLOTS);
    auto free_slot =
        std::find_if(reg_fds.begin(), reg_fds.end(), [](const reg_fd_slot &s) { return s.fd < 0; });
    size_t at = free_slot - reg_fds.begin();
    if (free_slot == reg_fds.end()) reg_fds.resize(reg_fds.size() * 2);
    reg_fds[at] = reg_fd_slot{fd, on_readable, on_writable, data, false};
}

void network_unregister_fd(int fd) {
    for (reg_fd_slot &s : reg_fds)
        if (s.fd == fd) s = reg_fd_slot{};
    if (!record_of(fd)) mplex_watch(fd, false, false);
}

// ---- names, addresses and references ----

void lock_connection_name_mutex(nhandle *h) {
    h->name_lock.lock();
}
void unlock_connection_name_mutex(nhandle *h) {
    h->name_lock.unlock();
}

void increment_nhandle_refcount(nhandle *h) {
    h->refcount.fetch_add(1);
}
void decrement_nhandle_refcount(nhandle *h) {
    if (h->refcount.fetch_sub(1) == 1) records_to_free.store(true);
}
int nhandle_refcount(const nhandle *h) {
    return h->refcount.load();
}

const char *network_connection_name(const nhandle *h) {
    return h->name.c_str();
}
const char *network_source_connection_name(const nhandle *h) {
    return h->source_name.c_str();
}
const char *network_source_ip_address(const nhandle *h) {
    return h->source_ip.c_str();
}
uint16_t network_port(const nhandle *h) {
    return h->port;
}

std::string network_ip_address(nhandle *h) {
    std::lock_guard<std::mutex> lock(h->name_lock);
    return h->ip;
}

uint16_t network_source_port(nhandle *h) {
    std::lock_guard<std::mutex> lock(h->name_lock);
    return h->source_port;
}

const char *network_protocol(const nhandle *h) {
    switch (h->family) {
    case AF_INET:
        return "IPv4";
    case AF_INET6:
        return "IPv6";
    default:
        return "unknown";
    }
}

std::string full_network_connection_name(nhandle *h, bool short_form) {
    std::lock_guard<std::mutex> lock(h->name_lock);
    if (short_form)
        return text_printf("port %i from %s [%s], port %i", h->source_port, h->name.c_str(),
                           h->ip.c_str(), h->port);
    return text_printf("%s [%s], port %i from %s [%s], port %i", h->source_name.c_str(),
                       h->source_ip.c_str(), h->source_port, h->name.c_str(), h->ip.c_str(),
                       h->port);
}

bool network_is_localhost(nhandle *h) {
    std::lock_guard<std::mutex> lock(h->name_lock);
    return h->ip == "127.0.0.1" || h->ip == "::1";
}

int lookup_network_connection_name(nhandle *h, std::string *name) {
    std::string ip, current;
    {
        std::lock_guard<std::mutex> lock(h->name_lock);
        ip = h->ip;
        current = h->name;
    }
    addrinfo *found = nullptr;
    if (getaddrinfo(ip.c_str(), nullptr, &tcp_hint, &found) != 0) {
        *name = current;
        return -1;
    }
    *name = get_nameinfo(found->ai_addr);
    freeaddrinfo(found);
    return 0;
}

int network_name_lookup_rewrite(nhandle *h, Objid player, const char *name) {
    std::lock_guard<std::mutex> lock(h->name_lock);
    if (h->closed) return -1;
    applog(3, "NAME_LOOKUP: connection_name for #%ld changed from `%s` to `%s`\n",
           static_cast<long>(player), h->name.c_str(), name);
    h->name = name;
    return 0;
}

int rewrite_connection_name(nhandle *h, const char *, const char *, const char *host,
                            const char *service) {
    uint16_t port;
    addrinfo hints = tcp_hint;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int rc = parse_port(service, &port) ? getaddrinfo(host, service, &hints, &found) : EAI_SERVICE;
    if (rc != 0) {
        errlog("getaddrinfo failed while rewriting connection_name: %s\n", gai_strerror(rc));
        return -1;
    }
    std::string ip = get_ntop(found->ai_addr);
    freeaddrinfo(found);
    std::lock_guard<std::mutex> lock(h->name_lock);
    h->ip = ip;
    h->name = ip;
    h->source_port = port;
    return 0;
}
