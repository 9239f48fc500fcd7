// The TCP layer. Owns the settings read from the command line (outbound connections, the bind
// addresses) and the hints of the connection-name rewrites; makes, accepts, connects and names
// the sockets that the network layer keeps.
#include "server/net_proto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "interpreter/hooks.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/timers.h"

// Command-line words set the outbound switch and the optional bind addresses, which later calls
// consult. A listener is made in two steps, bound by proto_make_listener and then started by
// proto_listen, after which proto_accept_connection takes peers from it. Outbound requests resolve
// a host, connect without blocking and wait in short steps under a timer. Both directions yield
// non-blocking sockets, with one descriptor serving as read and write end, and describe the peer
// through the same helper. Failures come back as MOO error values or PROTO_ codes.
bool outbound_network_enabled = true;
addrinfo tcp_hint;

// Unset means no restriction: proto_make_listener then hands getaddrinfo a null host and binds the
// wildcard address of the family.
static std::optional<std::string> bind_ipv4, bind_ipv6;

static constexpr char UNKNOWN_ADDRESS[] = ">>unknown address<<";
static constexpr int DEFAULT_CONNECT_TIMEOUT = 5;
// How long one step of the wait for an outbound connect lasts.
static constexpr int CONNECT_STEP_MILLIS = 100;

const char *timeout_exception::what() const noexcept {
    return "timeout";
}

const char *proto_name() {
    return "BSD/TCP";
}

const char *proto_usage_string() {
    return "[+O|-O] [-4 ipv4_address] [-6 ipv6_address] [[-p] port]";
}

// Accepts decimal digits alone, so a sign, a space or an empty text is refused; *port is written
// on success only.
bool parse_port(const char *text, uint16_t *port) {
    if (!*text) return false;
    unsigned value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        // Checked after each digit, so value stays small enough never to overflow however long the
        // text is: "70000" passes 7000 and is refused at 70000, while "65535" is accepted.
        if (value > 65535) return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

// ---- command line ----

struct command_line {
    int argc;
    char **argv;
    // Index of the word being read. operand() moves it onto the operand and the loop in
    // proto_initialize then steps past that: for "-p 7777" it goes from 0 to 1 and then to 2.
    // Counting starts at 0, so argv must not include the program's name.
    int at = 0;
    // Empty until a port is taken, which is how take_port notices a second one.
    std::optional<uint16_t> port;
    // The word after the current one, or null at the end.
    const char *operand() { return at + 1 < argc ? argv[++at] : nullptr; }
};

static bool take_bind_address(command_line &words, std::optional<std::string> &address,
                              const char *family) {
    const char *text = words.operand();
    if (!text) return false;
    address = text;
    oklog("CMDLINE: %s source address restricted to %s\n", family, text);
    return true;
}

static bool take_port(command_line &words, const char *text) {
    uint16_t port;
    // Refuses a "-p" without an operand, a second port in either form, and text that is not a port
    // number.
    if (!text || words.port || !parse_port(text, &port)) return false;
    words.port = port;
    oklog("CMDLINE: Initial port = %d\n", port);
    return true;
}

static bool take_word(command_line &words) {
    const char *word = words.argv[words.at];
    if (!strcmp(word, "+O") || !strcmp(word, "-O")) {
        outbound_network_enabled = word[0] == '+';
        return true;
    }
    if (!strcmp(word, "-4")) return take_bind_address(words, bind_ipv4, "IPv4");
    if (!strcmp(word, "-6")) return take_bind_address(words, bind_ipv6, "IPv6");
    if (!strcmp(word, "-p")) return take_port(words, words.operand());
    // Any other word has to be a bare port. An unknown option such as "-x" therefore ends here
    // too, fails parse_port and makes the whole command line invalid.
    return take_port(words, word);
}

int proto_initialize(proto_settings *settings, Var *desc, int argc, char **argv) {
    *settings = proto_settings{1, true, "\r\n"};
    // Settings start from their defaults on each call, so nothing carries over from an earlier
    // one. When a word is refused, 0 is returned with *desc unwritten, but the words before it
    // have already taken effect.
    outbound_network_enabled = true;
    bind_ipv4.reset();
    bind_ipv6.reset();
    command_line words{argc, argv, 0, std::nullopt};
    for (; words.at < argc; words.at++)
        if (!take_word(words)) return 0;
    oklog("CMDLINE: Outbound network connections %s.\n",
          outbound_network_enabled ? "enabled" : "disabled");
    tcp_hint = addrinfo{};
    tcp_hint.ai_socktype = SOCK_STREAM;
    *desc = int_var(words.port.value_or(DEFAULT_PORT));
    return 1;
}

// ---- address texts ----

static socklen_t address_length(const sockaddr *address) {
    switch (address->sa_family) {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        return sizeof(sockaddr);
    }
}

std::string get_ntop(const sockaddr *address) {
    // The IPv6 length is the longer of the two, so the buffer holds either family's text.
    char text[INET6_ADDRSTRLEN];
    const void *bytes = nullptr;
    if (address->sa_family == AF_INET)
        bytes = &reinterpret_cast<const sockaddr_in *>(address)->sin_addr;
    else if (address->sa_family == AF_INET6)
        bytes = &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
    if (!bytes || !inet_ntop(address->sa_family, bytes, text, sizeof text)) return UNKNOWN_ADDRESS;
    return text;
}

std::string get_nameinfo(const sockaddr *address) {
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return UNKNOWN_ADDRESS;
    char host[1025];
    // With flags of 0, an address that has no name still succeeds and yields its numeric text. The
    // fallback to get_ntop below serves real lookup failures.
    int rc = getnameinfo(address, address_length(address), host, sizeof host, nullptr, 0, 0);
    if (rc == 0) return host;
    if (rc != EAI_FAMILY) errlog("getnameinfo failed: %s\n", gai_strerror(rc));
    return get_ntop(address);
}

std::string proto_host_name(const sockaddr *address, const std::string &numeric) {
    // The numeric text is passed in ready-made so that the option can skip the resolver
    // altogether; otherwise the caller waits while the lookup runs.
    return server_int_option("no_name_lookup", 0) ? numeric : get_nameinfo(address);
}

static uint16_t address_port(const sockaddr *address) {
    if (address->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port);
    if (address->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port);
    return 0;
}

// Frees the list of a lookup when it goes out of scope.
struct address_list {
    // Stays null when a lookup yields no list, and the destructor then frees nothing. Pointers
    // taken from the list, such as ai_addr, are good only while this object lives.
    addrinfo *head = nullptr;
    ~address_list() {
        if (head) freeaddrinfo(head);
    }
};

// The INT port of a listening point or connection request: E_TYPE for another type, E_INVARG
// outside 0-65535.
static error port_of(Var v, uint16_t *port) {
    if (v.type != TYPE_INT) return E_TYPE;
    // The range is tested before the narrowing cast, which would otherwise turn 65536 into port 0.
    if (v.v.num < 0 || v.v.num > 65535) return E_INVARG;
    *port = static_cast<uint16_t>(v.v.num);
    return E_NONE;
}

static bool set_flag(int fd, int level, int option) {
    int one = 1;
    return setsockopt(fd, level, option, &one, sizeof one) == 0;
}

// ---- listening sockets ----

// A socket bound to the address, or -1: E_QUOTA in *fatal when the socket could not be set up
// (the caller stops), none when this address could not be bound (the caller tries the next).
static int bind_listener(const addrinfo *a, bool ipv6, error *fatal) {
    // Both flags are set at creation: accepting must not block the server, and a program started
    // by exec must not inherit the socket.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
        // perror may change errno, and proto_make_listener picks its error value from errno after
        // the last address.
        int saved = errno;
        perror("Creating listening socket");
        errno = saved;
        return -1;
    }
    const char *failed = nullptr;
    // These options have to be set before bind to affect it. SO_REUSEADDR lets the port be bound
    // again while old connections linger in TIME_WAIT; IPV6_V6ONLY keeps the IPv6 socket off the
    // IPv4 side, so that each family can have its own listener on one port.
    if (!set_flag(fd, SOL_SOCKET, SO_REUSEADDR))
        failed = "Setting listening socket reuseaddr";
    else if (ipv6 && !set_flag(fd, IPPROTO_IPV6, IPV6_V6ONLY))
        failed = "Disabling listening socket dual-stack mode for IPv6";
    if (failed) {
        perror(failed);
        close(fd);
        *fatal = E_QUOTA;
        return -1;
    }
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    int saved = errno; // perror may change it
    perror("Binding listening socket");
    close(fd);
    errno = saved;
    return -1;
}

error proto_make_listener(Var desc, int *fd, std::string *name, std::string *ip, uint16_t *port,
                          bool ipv6) {
    uint16_t wanted;
    if (error e = port_of(desc, &wanted); e != E_NONE) return e;
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    const std::optional<std::string> &host = ipv6 ? bind_ipv6 : bind_ipv4;
    std::string service = std::to_string(wanted);
    address_list addresses;
    if (int rc =
            getaddrinfo(host ? host->c_str() : nullptr, service.c_str(), &hints, &addresses.head)) {
        log_perror(gai_strerror(rc));
        return E_QUOTA;
    }
    // Clears what the lookup may have left behind, so that the value tested after the loop comes
    // from the bind attempts.
    errno = 0;
    for (const addrinfo *a = addresses.head; a; a = a->ai_next) {
        error fatal = E_NONE;
        int s = bind_listener(a, ipv6, &fatal);
        if (fatal != E_NONE) return fatal;
        if (s < 0) continue;
        *fd = s;
        *ip = get_ntop(a->ai_addr);
        *name = proto_host_name(a->ai_addr, *ip);
        *port = wanted;
        return E_NONE;
    }
    // Saved before logging can change it. The last address tried decides the result: EACCES, as
    // for a privileged port without the rights to it, gives E_PERM, and anything else E_QUOTA.
    int last = errno;
    log_perror("Failed to bind to listening socket");
    return last == EACCES ? E_PERM : E_QUOTA;
}

// On failure the descriptor stays open and remains the caller's to close.
bool proto_listen(int fd) {
    if (listen(fd, LISTEN_BACKLOG) == 0) return true;
    log_perror("Failed to listen");
    return false;
}

// ---- accepting ----

static void set_connection_flags(int fd) {
    // TCP_NODELAY sends small writes at once instead of gathering them. A refused option is logged
    // and the connection is kept.
    if (!set_flag(fd, IPPROTO_TCP, TCP_NODELAY)) log_perror("Couldn't set TCP_NODELAY");
    if (!set_flag(fd, IPPROTO_TCP, TCP_QUICKACK)) log_perror("Couldn't set TCP_QUICKACK");
}

static void describe_peer(const sockaddr *peer, std::string *name, std::string *ip, uint16_t *port,
                          uint16_t *family) {
    *ip = get_ntop(peer);
    *name = proto_host_name(peer, *ip);
    *port = address_port(peer);
    *family = peer->sa_family;
}

static int accept_failure(int err) {
    switch (err) {
    // The process's own descriptor limit is told apart from shortages of the whole system, so the
    // caller can react to each differently.
    case EMFILE:
        return PROTO_OUT_OF_DESCRIPTORS;
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return PROTO_OUT_OF_RESOURCES;
    case EAGAIN:
    case EINTR:
        return PROTO_ACCEPT_FAILED; // the connection went away meanwhile
    default:
        log_perror("Accepting new network connection");
        return PROTO_ACCEPT_FAILED;
    }
}

int proto_accept_connection(int listener_fd, int *rfd, int *wfd, std::string *name, std::string *ip,
                            uint16_t *port, uint16_t *family) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are asked for again here.
    int fd = accept4(listener_fd, reinterpret_cast<sockaddr *>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // Kept across accept_failure, whose logging may change errno, so the caller sees the
        // reason accept4 gave.
        int err = errno;
        int result = accept_failure(err);
        errno = err;
        return result;
    }
    set_connection_flags(fd);
    *rfd = *wfd = fd;
    describe_peer(reinterpret_cast<sockaddr *>(&peer), name, ip, port, family);
    return PROTO_ACCEPTED;
}

// ---- outbound connections ----

static void timeout_proc(timer_id, void *data) {
    *static_cast<volatile sig_atomic_t *>(data) = 1;
}

static double monotonic_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Waits in bounded steps for a connect in progress; 0 or the connect's error. Throws
// timeout_exception once the timer has marked the attempt, or past `backstop` should the
// timer's signal never arrive.
static int await_connect(int fd, volatile sig_atomic_t *timed_out, double backstop) {
    for (;;) {
        // Tested before each poll. A signal landing just after this test, before poll begins, is
        // still noticed within one step of 100 ms.
        if (*timed_out || monotonic_seconds() >= backstop) throw timeout_exception();
        pollfd p{fd, POLLOUT, 0};
        int ready = poll(&p, 1, CONNECT_STEP_MILLIS);
        if (ready < 0 && errno != EINTR) return errno;
        // Neither a step that ran out nor an interrupted poll says anything about the connect, so
        // both go round to the time checks again.
        if (ready <= 0) continue;
        int err = 0;
        socklen_t length = sizeof err;
        // A failed connect also makes the socket ready, so readiness alone proves nothing.
        // SO_ERROR tells the outcome: 0 when connected, or for instance ECONNREFUSED.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) < 0) return errno;
        return err;
    }
}

// Connects the non-blocking socket within `seconds`; 0 or the error (ETIMEDOUT for time-out).
static int connect_within(int fd, const addrinfo *a, unsigned seconds) {
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return 0;
    // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final and need
    // no timer.
    if (errno != EINPROGRESS) return errno;
    // Set by timeout_proc while await_connect is looping; volatile makes the loop read it afresh
    // each time.
    volatile sig_atomic_t timed_out = 0;
    timer_id timer = set_timer(seconds, timeout_proc, const_cast<sig_atomic_t *>(&timed_out));
    int result;
    try {
        // The backstop lies one second past the timer, so the timer normally decides: with the
        // default limit of 5 seconds it fires at 5 and the backstop stands at 6.
        result = await_connect(fd, &timed_out, monotonic_seconds() + seconds + 1);
    } catch (const timeout_exception &) {
        result = ETIMEDOUT;
    }
    // Reached on success, error and time-out alike. The timer holds the address of the local
    // timed_out, so it must not outlive this call.
    cancel_timer(timer);
    return result;
}

static unsigned connect_time_limit() {
    int seconds = server_int_option("outbound_connect_timeout", DEFAULT_CONNECT_TIMEOUT);
    // A zero or negative option value falls back to the default instead of producing an instant
    // time-out or a huge unsigned limit.
    return seconds > 0 ? static_cast<unsigned>(seconds) : DEFAULT_CONNECT_TIMEOUT;
}

static error connect_failure(int err) {
    // Puts the error back for log_perror, since closing the socket may have changed errno.
    errno = err;
    switch (err) {
    case EADDRNOTAVAIL:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNREFUSED:
        log_perror("open_network_connection error");
        return E_INVARG;
    default:
        log_perror("Connecting in proto_open_connection");
        return E_QUOTA;
    }
}

static error request_of(Var args, const char **host, uint16_t *port) {
    // The switch comes first, so with outbound connections disabled even malformed arguments
    // answer E_PERM. After it come the count, the types and last the port's range. The host
    // pointer refers to the string inside args and is valid no longer than that.
    if (!outbound_network_enabled) return E_PERM;
    if (args.type != TYPE_LIST || list_length(args) != 2) return E_ARGS;
    if (args.v.list[1].type != TYPE_STR || args.v.list[2].type != TYPE_INT) return E_TYPE;
    *host = args.v.list[1].v.str;
    return port_of(args.v.list[2], port);
}

error proto_open_connection(Var args, int *rfd, int *wfd, std::string *name, std::string *ip,
                            uint16_t *port, uint16_t *family, bool ipv6) {
    const char *host;
    uint16_t wanted;
    if (error e = request_of(args, &host, &wanted); e != E_NONE) return e;
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    address_list addresses;
    if (int rc = getaddrinfo(host, std::to_string(wanted).c_str(), &hints, &addresses.head)) {
        errlog("proto_open_connection getaddrinfo error: %s\n", gai_strerror(rc));
        return E_INVARG;
    }
    int last = 0;
    for (const addrinfo *a = addresses.head; a; a = a->ai_next) {
        int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            // Only a failed socket() moves on to the next address. A failed option or connect
            // closes the descriptor and ends the request.
            last = errno;
            // Running out of descriptors is not logged at this point, but it is remembered in last
            // for the result after the loop.
            if (last != EMFILE) log_perror("Making socket in proto_open_connection");
            continue;
        }
        if (!set_flag(fd, SOL_SOCKET, SO_REUSEADDR)) {
            perror("Setting listening socket options");
            close(fd);
            return E_QUOTA;
        }
        if (int err = connect_within(fd, a, connect_time_limit())) {
            close(fd);
            return connect_failure(err);
        }
        *rfd = *wfd = fd;
        describe_peer(a->ai_addr, name, ip, port, family);
        return E_NONE;
    }
    errno = last;
    log_perror("Failed to bind to listening socket");
    return last == EACCES ? E_PERM : E_QUOTA;
}

void proto_close_connection(int rfd, int) {
    // Both ends are the same descriptor, so it is closed once. A second close could hit an
    // unrelated descriptor that had since been given the same number.
    close(rfd);
}

void proto_close_listener(int fd) {
    close(fd);
}
