// The descriptor multiplexer over poll(). Owns `ports` (one entry per descriptor number, grown
// in steps of ten), its size, the highest descriptor watched and what the last wait reported.
#include "server/net_mplex.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "runtime/log.h"
#include "runtime/storage.h"

static pollfd *ports = nullptr;
static int num_ports = 0;
static int max_fd = 0;
// Entries of the last wait with results that mplex_next_ready has not yet passed.
static int results_left = 0;

static void empty_entries(int from, int to) {
    for (int i = from; i < to; i++)
        ports[i] = pollfd{-1, 0, 0};
}

static void grow_ports(int fd) {
    int size = (fd + 9) / 10 * 10 + 1;
    ports = static_cast<pollfd *>(myrealloc(ports, sizeof(pollfd) * size, M_NETWORK));
    empty_entries(num_ports, size);
    num_ports = size;
}

static void add_events(int fd, short events) {
    if (fd < 0) return;
    if (fd >= num_ports) grow_ports(fd);
    ports[fd].fd = fd;
    ports[fd].events |= events;
    max_fd = std::max(max_fd, fd);
}

void mplex_clear() {
    empty_entries(0, num_ports);
    max_fd = 0;
    results_left = 0;
}

void mplex_add_reader(int fd) {
    add_events(fd, POLLIN);
}
void mplex_add_writer(int fd) {
    add_events(fd, POLLOUT);
}

// A watched top entry that empties lowers the highest descriptor, so poll() is not handed a
// tail of empty entries.
static void forget(int fd) {
    if (fd >= num_ports) return;
    ports[fd] = pollfd{-1, 0, 0};
    while (max_fd > 0 && ports[max_fd].fd < 0)
        max_fd--;
}

void mplex_watch(int fd, bool read, bool write) {
    if (fd < 0) return;
    if (!read && !write) return forget(fd);
    short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    if (fd < num_ports && ports[fd].fd == fd && ports[fd].events == events) return;
    add_events(fd, events);
    ports[fd].events = events;
}

bool mplex_wait(int64_t timeout) {
    int64_t millis = std::clamp<int64_t>(timeout / 1000, 0, INT_MAX);
    nfds_t count = ports ? static_cast<nfds_t>(max_fd) + 1 : 0;
    int ready = poll(ports, count, static_cast<int>(millis));
    if (ready < 0 && errno != EINTR) log_perror("Waiting for network I/O");
    results_left = ready > 0 ? ready : 0;
    return ready <= 0;
}

// The result bits of fd's entry, when it was watched for `asked`.
static bool reported(int fd, short asked, short ready) {
    if (fd < 0 || fd > max_fd || fd >= num_ports) return false;
    const pollfd &p = ports[fd];
    if (!(p.events & asked)) return false;
    return (p.revents & (ready | POLLERR | POLLNVAL)) != 0;
}

bool mplex_is_readable(int fd) {
    return reported(fd, POLLIN, POLLIN | POLLHUP);
}
bool mplex_is_writable(int fd) {
    return reported(fd, POLLOUT, POLLOUT);
}

int mplex_next_ready(int after) {
    for (int fd = std::max(after + 1, 0); results_left > 0 && fd <= max_fd && fd < num_ports; fd++) {
        if (ports[fd].fd < 0 || ports[fd].revents == 0) continue;
        results_left--;
        return fd;
    }
    return -1;
}

int mplex_table_size() {
    return num_ports;
}
