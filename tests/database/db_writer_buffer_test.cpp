// The writers' text written in blocks, as a dump writes it: the same bytes as call by call, the
// rest delivered by the flush, a full stream at any size ending in a throw with nothing
// after the failure, and a fresh start on the next output. And the numbers and 19-digit
// floats the writer formats on its own, beside printf's "%ld" and "%.19g", and the strings it
// copies while it looks for line feeds.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "database/db_io.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "support/log_capture.h"
#include "support/memory_files.h"
#include "support/values.h"

namespace {

constexpr size_t BLOCK = size_t{1} << 20;

using Sink = Refusing_Output;

// Some of every writer, with one string longer than a block, about three blocks in all.
struct Sample {
    Var value = list_of({int_var(-12), str_dup_var("a string"), float_var(0.1),
                         map_of({{str_dup_var("key"), list_of({obj_var(7), new_map()})}})});
    Var long_string = str_dup_var(std::string(BLOCK + 1000, 'x').c_str());
    ~Sample() {
        free_var(long_string);
        free_var(value);
    }
    void write() const {
        for (int i = 0; i < 20000; i++) {
            dbio_write_num(i);
            dbio_write_string("a line of text");
            dbio_write_var(value);
            dbio_printf("#%d recycled\n", i);
            dbio_write_float(i / 7.0);
            if (i == 5000) dbio_write_var(long_string);
        }
    }
};

std::string written_call_by_call() {
    Sink sink;
    dbpriv_set_dbio_output(sink.file);
    Sample().write();
    return sink.text;
}

TEST(WriterBlocks, TheSameBytesAsCallByCallWithTheRestAtTheFlush) {
    std::string expected = written_call_by_call();
    ASSERT_GT(expected.size(), 2 * BLOCK);
    Sink sink;
    dbpriv_set_dbio_output_in_blocks(sink.file);
    Sample().write();
    dbio_flush_output();
    EXPECT_EQ(sink.text, expected);
}

// Wherever the stream fills, one writer or the flush throws ENOSPC; what the stream got is
// the start of the text; and the next output starts afresh, without the failed text.
TEST(WriterBlocks, AFullStreamAtAnySizeThrowsOnceAndTheNextOutputStartsClean) {
    std::string expected = written_call_by_call();
    Sample sample;
    for (size_t room : {size_t{0}, size_t{1}, BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK + 12345, expected.size() - 1,
                        expected.size()}) {
        SCOPED_TRACE(room);
        {
            Sink full(room);
            dbpriv_set_dbio_output_in_blocks(full.file);
            int failures = 0;
            try {
                sample.write();
                dbio_flush_output();
            } catch (const dbpriv_dbio_failed &e) {
                failures++;
                EXPECT_EQ(e.error_number, ENOSPC);
            }
            EXPECT_EQ(failures, room < expected.size() ? 1 : 0);
            EXPECT_EQ(full.text, expected.substr(0, full.text.size()));
        }
        Sink next;
        dbpriv_set_dbio_output_in_blocks(next.file);
        dbio_write_num(42);
        dbio_flush_output();
        EXPECT_EQ(next.text, "42\n");
    }
}

TEST(WriterBlocks, WithoutAStreamTheFlushThrows) {
    dbpriv_set_dbio_output_in_blocks(nullptr);
    EXPECT_THROW(dbio_flush_output(), dbpriv_dbio_failed);
}

// Both sides of every length's first number, the extremes and random numbers of every size.
TEST(WriterNumbers, LikePrintfAtEveryLength) {
    std::vector<Num> numbers = {0, INT64_MIN, INT64_MIN + 1, INT64_MAX};
    for (Num p = 1; p <= INT64_MAX / 10; p *= 10)
        for (Num n : {p - 1, p, p + 1, 10 * p - 1}) numbers.insert(numbers.end(), {n, -n});
    std::mt19937_64 random(11);
    for (int i = 0; i < 2000; i++) numbers.push_back(static_cast<Num>(random() >> (random() % 64)));
    Sink sink;
    dbpriv_set_dbio_output(sink.file);
    std::string expected;
    for (Num n : numbers) {
        char line[32];
        snprintf(line, sizeof line, "%" PRId64 "\n", n);
        expected += line;
        dbio_write_num(n);
    }
    EXPECT_EQ(sink.text, expected);
}

std::string float_line(double d) {
    Sink sink;
    dbpriv_set_dbio_output(sink.file);
    dbio_write_float(d);
    return sink.text;
}

std::string printf_line(double d) {
    char line[64];
    snprintf(line, sizeof line, "%.19g\n", d);
    return line;
}

// Around every power of ten from 1e-16 to 1e20 (the edges of the fixed and exponent forms and
// of the range), halves that tie at the twentieth digit, values that round up to the next
// power, and random values of every decade.
TEST(WriterFloats, NineteenDigitsLikePrintfAcrossTheRange) {
    std::vector<double> values = {0x1p-28, 0x1p-27, 0x1p-40, 0x1p-46, 0x1p-47, 0x1p62, 0x1p63, 0x1p64,
                                  0.99999999999999999, 9.9999999999999999e-5, 999999999999999999.0, 1.0 / 3};
    for (int e = -16; e <= 20; e++) {
        double p = std::pow(10.0, e);
        for (double d : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), 5 * p, 9.5 * p}) values.push_back(d);
    }
    std::mt19937_64 random(31);
    for (int i = 0; i < 40000; i++) {
        double mantissa = static_cast<double>(random() >> 11) / static_cast<double>(uint64_t{1} << 53);
        values.push_back((1 + 9 * mantissa) * std::pow(10.0, static_cast<int>(random() % 36) - 16));
    }
    for (double d : values)
        for (double signed_d : {d, -d}) ASSERT_EQ(float_line(signed_d), printf_line(signed_d)) << signed_d;
}

// Strings of every length from none to past the longest copied a step at a time, of bytes
// near a line feed's (a bit away, or its top bit set), without a line feed and with one at
// each place: the bytes as they are, or without the line feed and logged.
TEST(WriterStrings, EveryLengthWithALineFeedAtEveryPlaceOrNone) {
    const std::string near_feeds = "\x0b\x09\x8a\x0e\xf5\x01\xffz";
    Log_To_File log;
    for (size_t length = 0; length <= 300; length++) {
        std::string text;
        for (size_t i = 0; i < length; i++) text += near_feeds[i % near_feeds.size()];
        Sink sink;
        dbpriv_set_dbio_output(sink.file);
        dbio_write_string(text.c_str());
        std::string expected = text + "\n";
        for (size_t feed = 0; feed < length; feed++) {
            std::string with_feed = text;
            with_feed[feed] = '\n';
            dbio_write_string(with_feed.c_str());
            expected += text.substr(0, feed) + text.substr(feed + 1) + "\n";
        }
        ASSERT_EQ(sink.text, expected) << length;
    }
    EXPECT_NE(log.text().find("DBIO_WRITE_STRING: A string of 300 bytes holds line feeds"), std::string::npos);
}

} // namespace
