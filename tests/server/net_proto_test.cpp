// The TCP layer: the command-line words, listening sockets (IPv6 ones take no IPv4
// connections), accepting, and address texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "fake_connections.h"
#include "runtime/utils.h"
#include "server/net_proto.h"
#include "server/stand_ins.h"

namespace {

// Checks the TCP layer from its command-line words to accepted connections, over real loopback
// sockets. A test first calls initialize, because the source addresses given there decide what
// proto_make_listener binds later. A listener is then made, set listening, connected to from the
// same thread, accepted from and closed. The settings reach past a single call, as
// outbound_network_enabled shows, and Log_Capture lets the tests compare what was logged.
struct Proto_Test : ::testing::Test {
    Log_Capture log;
    // With this option set the tests expect a connection's name to equal its numeric address, so
    // the results do not depend on a resolver.
    Proto_Test() { set_server_option_stand_in("no_name_lookup", int_var(1)); }
    ~Proto_Test() override { clear_server_options_stand_in(); }

    // proto_initialize on the words of `line`; its result.
    int initialize(const std::string &line, Var *desc) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        // The pointers go into the strings of words, so they are taken in a second loop: growing
        // words afterwards could move the strings and leave argv dangling.
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        proto_settings settings;
        return proto_initialize(&settings, desc, static_cast<int>(argv.size()), argv.data());
    }
};

// One command line and what it must give. For a result of 0 the port and outbound fields are
// fillers that the test does not compare.
struct command_line_case {
    const char *words;
    int result;
    Num port;
    bool outbound;
};

TEST_F(Proto_Test, CommandLine) {
    // No words give port 7777 with outbound connections on. Ports 0 and 65535 are the accepted
    // ends of the range, and 65536 is refused, as is a number too long for 64 bits. An option
    // without its value, a second port and trailing letters as in "77a" are refused too.
    const command_line_case cases[] = {
        {"", 1, 7777, true},        {"+O -4 127.0.0.1 8888", 1, 8888, true},
        {"-O -p 80", 1, 80, false}, {"-6 ::1 65535", 1, 65535, true},
        {"0", 1, 0, true},          {"-4", 0, 0, false},
        {"8888 8889", 0, 0, false}, {"-p 80 90", 0, 0, false},
        {"-p", 0, 0, false},        {"77a", 0, 0, false},
        {"+80", 0, 0, false},       {"-5", 0, 0, false},
        {"65536", 0, 0, false},     {"99999999999999999999", 0, 0, false},
    };
    for (const command_line_case &c : cases) {
        Var desc = zero;
        ASSERT_EQ(initialize(c.words, &desc), c.result) << c.words;
        if (!c.result) continue;
        EXPECT_EQ(desc.type, TYPE_INT) << c.words;
        EXPECT_EQ(desc.v.num, c.port) << c.words;
        // The row after "-O -p 80" expects true without a +O, so the flag must not carry over from
        // the call before.
        EXPECT_EQ(outbound_network_enabled, c.outbound) << c.words;
    }
    std::string text = log.text();
    for (const char *line :
         {"CMDLINE: IPv4 source address restricted to 127.0.0.1\n",
          "CMDLINE: IPv6 source address restricted to ::1\n", "CMDLINE: Initial port = 8888\n",
          "CMDLINE: Outbound network connections enabled.\n",
          "CMDLINE: Outbound network connections disabled.\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(Proto_Test, NamesAndTexts) {
    EXPECT_STREQ(proto_name(), "BSD/TCP");
    EXPECT_STREQ(proto_usage_string(), "[+O|-O] [-4 ipv4_address] [-6 ipv6_address] [[-p] port]");
    EXPECT_STREQ(timeout_exception().what(), "timeout");
    // A Unix-domain address has no IP form, so both functions must fall back to the fixed text,
    // without a getnameinfo failure in the log.
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_EQ(get_ntop(reinterpret_cast<sockaddr *>(&local)), ">>unknown address<<");
    EXPECT_EQ(get_nameinfo(reinterpret_cast<sockaddr *>(&local)), ">>unknown address<<");
    EXPECT_EQ(log.count("getnameinfo failed"), 0);
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_addr = in6addr_loopback;
    EXPECT_EQ(get_ntop(reinterpret_cast<sockaddr *>(&six)), "::1");
}

TEST_F(Proto_Test, ListeningPointMustBeAPortNumber) {
    Var desc;
    ASSERT_EQ(initialize("-4 127.0.0.1", &desc), 1);
    int fd;
    std::string name, ip;
    uint16_t port;
    Var text = str_dup_var("7777");
    EXPECT_EQ(proto_make_listener(text, &fd, &name, &ip, &port, false), E_TYPE);
    free_var(text);
    // -1 and 65536 lie just outside the port range; a wrong type gives E_TYPE, a wrong number
    // E_INVARG.
    EXPECT_EQ(proto_make_listener(int_var(-1), &fd, &name, &ip, &port, false), E_INVARG);
    EXPECT_EQ(proto_make_listener(int_var(65536), &fd, &name, &ip, &port, false), E_INVARG);
    ASSERT_EQ(proto_make_listener(int_var(0), &fd, &name, &ip, &port, false), E_NONE);
    EXPECT_EQ(port, 0); // the port asked for, not the one the system chose
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(name, "127.0.0.1");
    proto_close_listener(fd);
}

TEST_F(Proto_Test, PortInUseIsAQuotaError) {
    Var desc;
    ASSERT_EQ(initialize("-4 127.0.0.1", &desc), 1);
    uint16_t wanted = free_loopback_port();
    int first, second;
    std::string name, ip;
    uint16_t port;
    ASSERT_EQ(proto_make_listener(int_var(wanted), &first, &name, &ip, &port, false), E_NONE);
    // The first socket has to be listening: on Linux that makes a second bind to the port fail
    // even where SO_REUSEADDR is set.
    ASSERT_TRUE(proto_listen(first));
    EXPECT_EQ(proto_make_listener(int_var(wanted), &second, &name, &ip, &port, false), E_QUOTA);
    EXPECT_EQ(log.count("Failed to bind to listening socket: Address already in use"), 1)
        << log.text();
    proto_close_listener(first);
}

// Creating an IPv6 socket can succeed where ::1 is not configured, so the probe also binds. The
// zeroed port lets the system choose one.
bool ipv6_loopback_available() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Accepts the connection that `client` made; its peer address.
std::string accept_from(int listener, uint16_t *family) {
    int rfd, wfd;
    std::string name, ip;
    uint16_t port;
    // An empty address makes the caller's comparison fail, which reports the failed accept there.
    if (proto_accept_connection(listener, &rfd, &wfd, &name, &ip, &port, family) != PROTO_ACCEPTED)
        return "";
    // One socket serves both directions, so the two descriptors are the same number.
    EXPECT_EQ(rfd, wfd);
    EXPECT_EQ(name, ip);
    proto_close_connection(rfd, wfd);
    return ip;
}

TEST_F(Proto_Test, IPv6ListenerTakesNoIPv4Connections) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    Var desc;
    ASSERT_EQ(initialize("-4 127.0.0.1", &desc), 1); // IPv6 binds the any-address
    uint16_t wanted = free_loopback_port();
    int six, four;
    std::string name, ip;
    uint16_t port, family = 0;
    ASSERT_EQ(proto_make_listener(int_var(wanted), &six, &name, &ip, &port, true), E_NONE);
    EXPECT_EQ(ip, "::");
    ASSERT_TRUE(proto_listen(six));
    // A listener on "::" that also took IPv4 would accept this connection; the refusal shows that
    // it is limited to IPv6.
    EXPECT_EQ(connect_to("127.0.0.1", wanted), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    // The kernel completes the handshake from the listen backlog, so one thread can connect first
    // and accept afterwards.
    int client = connect_to("::1", wanted);
    ASSERT_GE(client, 0);
    EXPECT_EQ(accept_from(six, &family), "::1");
    EXPECT_EQ(family, AF_INET6);
    close(client);

    // The same port can be bound for IPv4 while the IPv6 listener is still open, since the two do
    // not share it.
    ASSERT_EQ(proto_make_listener(int_var(wanted), &four, &name, &ip, &port, false), E_NONE);
    ASSERT_TRUE(proto_listen(four));
    client = connect_to("127.0.0.1", wanted);
    ASSERT_GE(client, 0);
    EXPECT_EQ(accept_from(four, &family), "127.0.0.1");
    EXPECT_EQ(family, AF_INET);
    close(client);
    proto_close_listener(six);
    proto_close_listener(four);
}

TEST_F(Proto_Test, AcceptWithNothingWaitingFailsQuietly) {
    Var desc;
    ASSERT_EQ(initialize("-4 127.0.0.1", &desc), 1);
    int fd;
    std::string name, ip;
    uint16_t port, family;
    ASSERT_EQ(proto_make_listener(int_var(0), &fd, &name, &ip, &port, false), E_NONE);
    ASSERT_TRUE(proto_listen(fd));
    int rfd, wfd;
    // No client has connected, so the call has to return at once instead of blocking, and an empty
    // backlog is not logged as an error.
    EXPECT_EQ(proto_accept_connection(fd, &rfd, &wfd, &name, &ip, &port, &family),
              PROTO_ACCEPT_FAILED);
    EXPECT_EQ(log.count("Accepting new network connection"), 0);
    proto_close_listener(fd);
}

} // namespace
