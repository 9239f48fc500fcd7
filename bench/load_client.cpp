// A load client for a running server on loopback: many connections on one epoll loop, each
// logged in as its own player of the bench world (bench/load_client_world.py), which echoes
// every command line back. Three measurements:
//   load_client rtt   PORT CONNECTIONS SECONDS    command round trips per second, p50, p99
//   load_client idle  PORT CONNECTIONS SERVER_PID  the server's RSS per logged-in idle connection
//   load_client pause PORT SECONDS SERVER_PID      round trips of one connection across a
//                                                  checkpoint (SIGUSR2): the longest one
//   load_client fork  MEGABYTES                    fork() alone, in this process, with a
//                                                  heap of 4 kB blocks as big as a world's
// Results are one line of "name value" pairs on standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *CONNECTED = "*** Connected ***";
constexpr int FIRST_PLAYER = 2; // the bench world's players are #2 upward
constexpr double SETUP_LIMIT = 300.0; // seconds for every connection to log in
constexpr int WINDOW = 4;             // connections opened and not yet logged in

[[noreturn]] void fail(const char *what) {
    perror(what);
    exit(1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Connection {
    int fd = -1;
    int player = 0;
    bool logged_in = false;
    std::string input;
    Clock::time_point sent;
    long sequence = 0;
};

class Load {
  public:
    explicit Load(int port) : port(port) {
        epoll = epoll_create1(0);
        if (epoll < 0) fail("epoll_create1");
    }

    // Opens n connections and logs each in; returns when all are in, or exits. At most
    // WINDOW are between connect and login at a time: the server's listen backlog is small,
    // and a connection refused for a full backlog would wait for the kernel's retransmission.
    void open(int n) {
        connections.resize(n);
        Clock::time_point start = Clock::now();
        int opened = 0, in = 0;
        while (in < n) {
            while (opened < n && opened - in < WINDOW) open_one(opened++);
            if (seconds_since(start) > SETUP_LIMIT) {
                fprintf(stderr, "only %d of %d connections logged in\n", in, n);
                exit(1);
            }
            for_each_line(100, [&](Connection &c, const std::string &line) {
                if (!c.logged_in && line.find(CONNECTED) != std::string::npos) {
                    c.logged_in = true;
                    in++;
                }
            });
        }
    }

    void send_command(Connection &c) {
        std::string line = "ping " + std::to_string(c.player) + " " + std::to_string(++c.sequence) + "\r\n";
        c.sent = Clock::now();
        if (write(c.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("write");
    }

    // Calls f(connection, line) for each line that arrives within timeout_ms.
    template <class F> void for_each_line(int timeout_ms, F f) {
        epoll_event events[256];
        int ready = epoll_wait(epoll, events, 256, timeout_ms);
        if (ready < 0 && errno != EINTR) fail("epoll_wait");
        for (int e = 0; e < ready; e++) {
            Connection &c = connections[events[e].data.u32];
            char buffer[65536];
            ssize_t got = read(c.fd, buffer, sizeof buffer);
            if (got == 0) {
                fprintf(stderr, "the server closed connection %d\n", c.player);
                exit(1);
            }
            if (got < 0) {
                if (errno == EAGAIN) continue;
                fail("read");
            }
            c.input.append(buffer, got);
            size_t start = 0;
            for (size_t end; (end = c.input.find('\n', start)) != std::string::npos; start = end + 1)
                f(c, c.input.substr(start, end - start));
            c.input.erase(0, start);
        }
    }

    std::vector<Connection> connections;

  private:
    void open_one(int i) {
        Connection &c = connections[i];
        c.player = FIRST_PLAYER + i;
        c.fd = socket(AF_INET, SOCK_STREAM, 0);
        if (c.fd < 0) fail("socket");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c.fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) fail("connect");
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string login = "connect " + std::to_string(c.player) + "\r\n";
        if (write(c.fd, login.data(), login.size()) != static_cast<ssize_t>(login.size())) fail("write");
        fcntl(c.fd, F_SETFL, O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = i;
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev) != 0) fail("epoll_ctl");
    }

    int port;
    int epoll;
};

bool is_reply(const Connection &c, const std::string &line) {
    return line.rfind("ping " + std::to_string(c.player) + " " + std::to_string(c.sequence), 0) == 0;
}

double percentile(std::vector<double> &v, double p) {
    if (v.empty()) return 0;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(p * v.size()));
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k];
}

long rss_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    fprintf(stderr, "no VmRSS for %d\n", pid);
    exit(1);
}

void raise_descriptor_limit(int wanted) {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(wanted)) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, wanted);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Every connection sends its next command as soon as its reply arrives.
int round_trips(int port, int n, double duration) {
    Load load(port);
    load.open(n);
    std::vector<double> latencies;
    for (Connection &c : load.connections) load.send_command(c);
    Clock::time_point start = Clock::now();
    while (seconds_since(start) < duration)
        load.for_each_line(100, [&](Connection &c, const std::string &line) {
            if (!is_reply(c, line)) return;
            latencies.push_back(seconds_since(c.sent) * 1e3);
            load.send_command(c);
        });
    double elapsed = seconds_since(start);
    size_t count = latencies.size();
    double p50 = percentile(latencies, 0.50), p99 = percentile(latencies, 0.99);
    printf("connections %d commands %zu commands_per_second %.0f p50_ms %.3f p99_ms %.3f\n", n, count,
           count / elapsed, p50, p99);
    return 0;
}

int idle(int port, int n, int server) {
    long before = rss_kib(server);
    Load load(port);
    load.open(n);
    // A command on every connection makes sure each has run once as a logged-in player.
    for (Connection &c : load.connections) load.send_command(c);
    int answered = 0;
    Clock::time_point start = Clock::now();
    while (answered < n && seconds_since(start) < SETUP_LIMIT)
        load.for_each_line(100, [&](Connection &c, const std::string &line) {
            if (is_reply(c, line)) answered++;
        });
    long after = rss_kib(server);
    printf("connections %d answered %d rss_before_kib %ld rss_after_kib %ld kib_per_connection %.2f\n", n, answered,
           before, after, static_cast<double>(after - before) / n);
    return answered == n ? 0 : 1;
}

// One connection's round trips for `duration` seconds; a checkpoint is asked for after a
// second. The longest round trip after that, against the median before it.
int pause(int port, double duration, int server) {
    Load load(port);
    load.open(1);
    Connection &c = load.connections[0];
    std::vector<double> before;
    double longest = 0;
    bool signalled = false;
    load.send_command(c);
    Clock::time_point start = Clock::now();
    while (seconds_since(start) < duration) {
        if (!signalled && seconds_since(start) > 1.0) {
            kill(server, SIGUSR2);
            signalled = true;
        }
        load.for_each_line(100, [&](Connection &conn, const std::string &line) {
            if (!is_reply(conn, line)) return;
            double ms = seconds_since(conn.sent) * 1e3;
            if (signalled)
                longest = std::max(longest, ms);
            else
                before.push_back(ms);
            load.send_command(conn);
        });
    }
    printf("rss_kib %ld median_ms %.3f longest_after_checkpoint_ms %.3f\n", rss_kib(server),
           percentile(before, 0.5), longest);
    return 0;
}

// The time fork() takes with `megabytes` of heap in blocks the size of the bench world's
// strings: the part of a checkpoint's pause that only the kernel's copying of the page
// tables accounts for.
int fork_alone(long megabytes) {
    std::vector<std::string> heap;
    for (long i = 0; i < megabytes * 250; i++) heap.emplace_back(4000, static_cast<char>('a' + i % 26));
    double fastest = 1e9;
    for (int attempt = 0; attempt < 5; attempt++) {
        Clock::time_point start = Clock::now();
        pid_t child = fork();
        if (child == 0) _exit(0);
        if (child < 0) fail("fork");
        fastest = std::min(fastest, seconds_since(start) * 1e3);
        waitpid(child, nullptr, 0);
    }
    printf("heap_mb %ld rss_kib %ld fork_ms %.3f\n", megabytes, rss_kib(getpid()), fastest);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc == 5 && !strcmp(argv[1], "rtt")) {
        raise_descriptor_limit(atoi(argv[3]) + 64);
        return round_trips(atoi(argv[2]), atoi(argv[3]), atof(argv[4]));
    }
    if (argc == 5 && !strcmp(argv[1], "idle")) {
        raise_descriptor_limit(atoi(argv[3]) + 64);
        return idle(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    }
    if (argc == 5 && !strcmp(argv[1], "pause")) return pause(atoi(argv[2]), atof(argv[3]), atoi(argv[4]));
    if (argc == 3 && !strcmp(argv[1], "fork")) return fork_alone(atol(argv[2]));
    fprintf(stderr, "usage: %s rtt PORT CONNECTIONS SECONDS | idle PORT CONNECTIONS SERVER_PID | pause PORT SECONDS SERVER_PID | fork MEGABYTES\n",
            argv[0]);
    return 2;
}
