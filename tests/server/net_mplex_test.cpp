// The descriptor multiplexer: table growth, and what a wait reports for pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "server/net_mplex.h"

namespace {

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
    p.write_end = -1;
    mplex_clear();
    mplex_add_reader(p.read_end);
    EXPECT_FALSE(mplex_wait(1000000));
    EXPECT_TRUE(mplex_is_readable(p.read_end)); // the hang-up

    mplex_clear();
    EXPECT_FALSE(mplex_is_readable(p.read_end));
    EXPECT_FALSE(mplex_is_readable(-1));
    EXPECT_FALSE(mplex_is_readable(100000));
}

} // namespace
