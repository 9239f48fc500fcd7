// Allocation headers, strings, streams and interning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <malloc.h>
#include <string>
#include <thread>

#include "runtime/storage.h"
#include "runtime/str_intern.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

namespace {

TEST(Storage, HeadersOfFreshBlocks) {
    char *s = static_cast<char *>(mymalloc(6, M_STRING));
    EXPECT_EQ(memo_strlen(s), 5);
    EXPECT_EQ(refcount_of(s), 1u);
    EXPECT_EQ(gc_get_color(s), GC_GREEN);
    EXPECT_FALSE(gc_is_buffered(s));
    myfree(s, M_STRING);
    void *anon = mymalloc(32, M_ANON);
    EXPECT_EQ(gc_get_color(anon), GC_BLACK);
    EXPECT_EQ(refcount_of(anon), 1u);
    myfree(anon, M_ANON);
    void *list = mymalloc(32, M_LIST);
    EXPECT_EQ(*memo_word(list), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(list) % 8, 0u);
    myfree(list, M_LIST);
}

// Small blocks freed on the main thread are handed out again: whatever the last holder left
// in a header, a block comes back with a fresh one, for any category of the same size.
TEST(Storage, ReusedSmallBlocksGetFreshHeaders) {
    void *list = mymalloc(48, M_LIST);
    *memo_word(list) = 123;
    refcount_set(list, 0);
    gc_set_color(list, GC_PURPLE);
    gc_set_buffered(list, true);
    myfree(list, M_LIST);
    void *again = mymalloc(48, M_LIST);
    EXPECT_EQ(again, list) << "the block freed last is reused first";
    EXPECT_EQ(*memo_word(again), 0);
    EXPECT_EQ(refcount_of(again), 1u);
    EXPECT_EQ(gc_get_color(again), GC_GREEN);
    EXPECT_FALSE(gc_is_buffered(again));
    myfree(again, M_LIST);
    char *s = static_cast<char *>(mymalloc(3, M_STRING));
    EXPECT_EQ(memo_strlen(s), 2);
    EXPECT_EQ(refcount_of(s), 1u);
    void *node = mymalloc(56, M_NODE); // no header: the same block, its whole size usable
    memset(node, 0xab, 56);
    for (void *p : {static_cast<void *>(s), node}) myfree(p, p == node ? M_NODE : M_STRING);
}

// The shared empty string's holders are counted aside, but frames take and drop theirs
// uncounted, so the count may fall below the real holders. It must never read as a single
// holder, or a caller would edit the shared block in place.
TEST(Storage, ImmortalStringNeverReadsAsHeldOnce) {
    const char *empty = empty_string();
    uint32_t before = refcount_of(empty);
    ASSERT_GE(before, 2u);
    // References dropped that were never counted: the count aside goes below its start.
    for (uint32_t i = 0; i < before + 3; i++)
        free_str(empty);
    EXPECT_TRUE(refcount_saturated(empty));
    EXPECT_GE(refcount_of(empty), 2u);
    for (uint32_t i = 0; i < before + 3; i++)
        str_ref(empty); // back to where it was
    EXPECT_EQ(refcount_of(empty), before);
    free_str(empty);
}

#if defined(__SANITIZE_ADDRESS__)
// A kept block and the unrequested tail of a small block stay out of bounds for the address
// checker, as freed memory and the end of a block would be without the bins.
TEST(StorageDeathTest, KeptBlocksAndTailsAreOutOfBounds) {
    char *s = str_dup("abc");
    EXPECT_DEATH(static_cast<void>(*static_cast<volatile char *>(s + 4)), "use-after-poison");
    free_str(s);
    EXPECT_DEATH(static_cast<void>(*static_cast<volatile char *>(s)), "use-after-poison");
}
#endif

// A freed string goes back to the kept blocks by its length, so a string grown in place must
// hold at least the block of that length's bin, whatever size it grew to; the next string
// handed that block fills it to its end.
TEST(Storage, GrownStringsHoldTheBlocksTheyAreKeptAs) {
    constexpr size_t header = 8;
    for (size_t grown = 11; grown <= kept_block_bytes[kept_block_sizes - 1] - header - 1; grown++) {
        char *s = str_dup("0123456789");
        std::string tail(grown - 10, 'x');
        s = str_append_unshared(s, tail.data(), tail.size());
        ASSERT_EQ(memo_strlen(s), static_cast<int32_t>(grown));
        size_t bin = *std::find_if(std::begin(kept_block_bytes), std::end(kept_block_bytes),
                                   [&](size_t bytes) { return bytes >= header + grown + 1; });
        EXPECT_GE(malloc_usable_size(s - header), bin) << grown;
        free_str(s);
    }
}

TEST(Storage, EmptyStringIsShared) {
    const char *a = str_dup(nullptr);
    const char *b = str_dup("");
    const char *c = str_intern("");
    EXPECT_EQ(a, b);
    EXPECT_EQ(b, c);
    uint32_t count = refcount_of(a);
    const char *d = str_dup("");
    EXPECT_EQ(refcount_of(a), count + 1);
    for (const char *p : {a, b, c, d}) free_str(p);
}

TEST(Storage, StringLengthMemoised) {
    char *s = str_dup("hello world");
    EXPECT_EQ(memo_strlen(s), 11);
    EXPECT_STREQ(s, "hello world");
    free_str(s);
}

TEST(Streams, GrowthRule) {
    Stream *s = new_stream(0);
    EXPECT_EQ(s->buflen, 1);
    stream_add_string(s, "abc");
    EXPECT_EQ(s->buflen, 4);
    stream_add_char(s, 'd');
    EXPECT_EQ(s->buflen, 8);
    EXPECT_STREQ(stream_contents(s), "abcd");
    EXPECT_EQ(stream_length(s), 4);
    stream_delete_char(s);
    EXPECT_STREQ(reset_stream(s), "abc");
    EXPECT_EQ(stream_length(s), 0);
    stream_delete_char(s); // empty: nothing to remove
    EXPECT_EQ(stream_length(s), 0);
    free_stream(s);
}

TEST(Streams, PrintfFormatsAndGrows) {
    Stream *s = new_stream(4);
    EXPECT_EQ(stream_printf(s, "%d-%s", 42, "abcdefgh"), 11);
    EXPECT_STREQ(stream_contents(s), "42-abcdefgh");
    EXPECT_EQ(stream_printf(s, "%s", ""), 0);
    free_stream(s);
}

TEST(Streams, TooBigAtTheLimit) {
    size_t saved = stream_alloc_maximum;
    stream_alloc_maximum = 1022;
    Stream *s = new_stream(1022);
    std::string fill(1021, 'x');
    {
        stream_exceptions_guard guard;
        stream_add_string(s, fill.c_str());
        EXPECT_THROW(stream_add_char(s, 'y'), stream_too_big);
        EXPECT_THROW(stream_printf(s, "%s", "yy"), stream_too_big);
        EXPECT_EQ(stream_length(s), 1021);
    }
    EXPECT_EQ(stream_exceptions_depth(), 0);
    free_stream(s);

    Stream *t = new_stream(800);
    {
        stream_exceptions_guard guard;
        stream_add_string(t, std::string(600, 'a').c_str());
        stream_add_string(t, std::string(300, 'b').c_str());
    }
    EXPECT_EQ(t->buflen, 1022);
    EXPECT_EQ(stream_length(t), 900);
    // Without exceptions there is no limit.
    stream_add_string(t, std::string(2000, 'c').c_str());
    EXPECT_EQ(stream_length(t), 2900);
    free_stream(t);
    stream_alloc_maximum = saved;
    EXPECT_STREQ(stream_too_big().what(), "stream too big");
}

TEST(Streams, GuardIsPerThread) {
    size_t saved = stream_alloc_maximum;
    stream_alloc_maximum = 1022;
    stream_exceptions_guard guard; // the main thread builds a guarded result meanwhile
    bool threw = false;
    int worker_depth = -1;
    std::thread worker([&] {
        worker_depth = stream_exceptions_depth();
        Stream *s = new_stream(0);
        try {
            stream_add_string(s, std::string(5000, 'w').c_str());
        } catch (const stream_too_big &) {
            threw = true;
        }
        free_stream(s);
    });
    worker.join();
    EXPECT_EQ(worker_depth, 0);
    EXPECT_FALSE(threw);
    EXPECT_EQ(stream_exceptions_depth(), 1);
    stream_alloc_maximum = saved;
}

TEST(Intern, SharesWhileOpen) {
    str_intern_open(0);
    char *a = str_intern("0123456789");
    char *b = str_intern("0123456789");
    char *c = str_intern("0123456789");
    EXPECT_EQ(a, b);
    EXPECT_EQ(b, c);
    EXPECT_EQ(refcount_of(a), 4u);
    str_intern_stats st = str_intern_statistics();
    EXPECT_EQ(st.allocations_saved, 2);
    EXPECT_EQ(st.bytes_saved, 20);
    EXPECT_EQ(st.entries, 1);
    EXPECT_EQ(st.buckets, 10007);
    char *other_case = str_intern("0123456789A");
    char *upper = str_intern("0123456789a");
    EXPECT_NE(other_case, upper); // matching is exact
    str_intern_close();
    EXPECT_EQ(refcount_of(a), 3u);
    char *fresh = str_intern("0123456789");
    EXPECT_NE(fresh, a);
    for (char *p : {a, b, c, other_case, upper, fresh}) free_str(p);
}

TEST(Intern, TableGrowsPastItsBuckets) {
    str_intern_open(3);
    std::vector<char *> held;
    for (int i = 0; i < 50; i++) held.push_back(str_intern(std::to_string(i).c_str()));
    for (int i = 0; i < 50; i++) {
        char *again = str_intern(std::to_string(i).c_str());
        EXPECT_EQ(again, held[i]) << i;
        free_str(again);
    }
    str_intern_stats st = str_intern_statistics();
    EXPECT_EQ(st.entries, 50);
    EXPECT_GE(st.buckets, 48);
    str_intern_close();
    for (char *p : held) free_str(p);
}

// Strings that differ only in their last byte, in length or in case stay apart; each finds its
// own again.
TEST(Intern, StringsDifferingAtTheEndStayApart) {
    const std::vector<std::string> texts = {"abcdefg",   "abcdefgh",  "abcdefgi",  "abcdefghi",
                                            "abcdefghj", "abcdefgh\xFF", "abcdefghijklmnop",
                                            "abcdefghijklmnoq", "abcdefghijklmnopq", "Abcdefgh"};
    str_intern_open(0);
    std::vector<char *> held;
    for (const std::string &t : texts) held.push_back(str_intern(t.c_str()));
    for (size_t i = 0; i < texts.size(); i++) {
        EXPECT_STREQ(held[i], texts[i].c_str());
        char *again = str_intern(texts[i].c_str());
        EXPECT_EQ(again, held[i]) << texts[i];
        free_str(again);
    }
    EXPECT_EQ(str_intern_statistics().entries, static_cast<int64_t>(texts.size()));
    str_intern_close();
    for (char *p : held) free_str(p);
}

TEST(Intern, HashFoldsCaseAndSignsHighBytes) {
    EXPECT_EQ(str_hash("Hello"), str_hash("hELLO"));
    EXPECT_EQ(str_hash(""), 0u);
    EXPECT_EQ(str_hash("a"), 97u);
    EXPECT_EQ(str_hash("ab"), 97u * 8 + 98);
    EXPECT_EQ(str_hash("\xFF"), static_cast<unsigned>(-1));
}

} // namespace
