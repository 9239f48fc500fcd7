// The descriptor multiplexer: table growth, what a wait reports for pipes, and entries kept
// between waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "server/net_mplex.h"

namespace {

// Drives the descriptor table with real pipes, whose two ends serve as the watched descriptors. A
// test clears the table, enters descriptors with mplex_add_reader, mplex_add_writer or
// mplex_watch, waits, then asks what is ready. mplex_wait answers true when the time ran out with
// nothing ready. A Pipe closes its own ends when it goes out of scope, and -1 stands for an end
// that is not open.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Pipe() {
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
    }
};

// Each test runs in a process of its own, so the table starts empty here.
TEST(Mplex, TableGrowsInStepsOfTen) {
    // The sizes are a multiple of ten plus one: 25 gives 31, whose highest index is 30, so 30
    // still fits and 31 forces growth to 41.
    mplex_clear();
    mplex_add_reader(25);
    EXPECT_EQ(mplex_table_size(), 31);
    mplex_add_writer(30);
    EXPECT_EQ(mplex_table_size(), 31);
    mplex_add_writer(31);
    EXPECT_EQ(mplex_table_size(), 41);
    mplex_clear();
}

TEST(Mplex, ReportsInputRoomAndHangUp) {
    Pipe p;
    mplex_clear();
    mplex_add_reader(p.read_end);
    EXPECT_TRUE(mplex_wait(10000)); // nothing ready
    EXPECT_FALSE(mplex_is_readable(p.read_end));

    mplex_clear();
    mplex_add_reader(p.read_end);
    mplex_add_writer(p.write_end);
    EXPECT_FALSE(mplex_wait(1000000));
    EXPECT_FALSE(mplex_is_readable(p.read_end));
    EXPECT_TRUE(mplex_is_writable(p.write_end));
    EXPECT_FALSE(mplex_is_readable(p.write_end)); // not watched for input

    ASSERT_EQ(write(p.write_end, "x", 1), 1);
    mplex_clear();
    mplex_add_reader(p.read_end);
    EXPECT_FALSE(mplex_wait(1000000));
    EXPECT_TRUE(mplex_is_readable(p.read_end));
    EXPECT_FALSE(mplex_is_writable(p.read_end));

    char byte;
    ASSERT_EQ(read(p.read_end, &byte, 1), 1);
    close(p.write_end);
    // Keeps ~Pipe from closing a number that may belong to another descriptor by then.
    p.write_end = -1;
    mplex_clear();
    mplex_add_reader(p.read_end);
    EXPECT_FALSE(mplex_wait(1000000));
    EXPECT_TRUE(mplex_is_readable(p.read_end)); // the hang-up

    mplex_clear();
    // The earlier result goes with the cleared entry, and numbers outside the table, negative or
    // too large, must answer false.
    EXPECT_FALSE(mplex_is_readable(p.read_end));
    EXPECT_FALSE(mplex_is_readable(-1));
    EXPECT_FALSE(mplex_is_readable(100000));
}

// Entries stay between waits: only mplex_watch changes them, to exactly the events given.
TEST(Mplex, WatchedEntriesStayAndReadyOnesAreWalkedInOrder) {
    Pipe a, b;
    mplex_clear();
    mplex_watch(a.read_end, true, false);
    mplex_watch(b.write_end, true, true);
    mplex_watch(b.write_end, false, true); // no longer for input
    ASSERT_EQ(write(a.write_end, "x", 1), 1);
    // The byte in a stays unread and nothing is entered again, so the second wait must report the
    // same as the first.
    for (int wait = 0; wait < 2; wait++) {
        EXPECT_FALSE(mplex_wait(1000000));
        EXPECT_TRUE(mplex_is_readable(a.read_end));
        EXPECT_TRUE(mplex_is_writable(b.write_end));
        EXPECT_FALSE(mplex_is_readable(b.write_end));
        std::vector<int> ready;
        for (int fd = mplex_next_ready(-1); fd >= 0; fd = mplex_next_ready(fd))
            ready.push_back(fd);
        std::vector<int> expected{a.read_end, b.write_end};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ready, expected);
    }
    // With neither event asked for, an entry must drop out: a still holds its unread byte, so a
    // leftover entry would end the wait at once.
    mplex_watch(a.read_end, false, false);
    mplex_watch(b.write_end, false, false);
    EXPECT_TRUE(mplex_wait(10000));
    EXPECT_FALSE(mplex_is_readable(a.read_end));
    EXPECT_EQ(mplex_next_ready(-1), -1);
}

} // namespace
