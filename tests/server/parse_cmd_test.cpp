// Splitting command lines into words: spaces, quotes, backslashes, and the shared word array.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/parse_cmd.h"

namespace {

std::vector<std::string> split(const std::string &line) {
    std::string buffer = line;
    int count = -1;
    char **words = parse_into_words(buffer.data(), &count);
    return std::vector<std::string>(words, words + count);
}

typedef std::vector<std::string> word_list;

TEST(ParseIntoWords, Cases) {
    struct row {
        const char *id;
        std::string line;
        word_list words;
    } rows[] = {
        {"empty", "", {}},
        {"only spaces", "    ", {}},
        {"one word", "look", {"look"}},
        {"runs of spaces", "  put   ball  in box  ", {"put", "ball", "in", "box"}},
        {"tabs are word characters", "a\tb c", {"a\tb", "c"}},
        {"quoted phrase", "put \"red ball\" in box", {"put", "red ball", "in", "box"}},
        {"quotes inside a word", "ab\"cd ef\"gh ij", {"abcd efgh", "ij"}},
        {"a pair of quotes", "say \"\"", {"say", ""}},
        {"quotes between words", "a \"\" b", {"a", "", "b"}},
        {"unclosed quote", "say \"hi  there", {"say", "hi  there"}},
        {"backslash joins words", "a\\ b c", {"a b", "c"}},
        {"backslash at the end", "end\\", {"end"}},
        {"lone backslash at the end", "a \\", {"a", ""}},
        {"escaped quote", "say \\\"hi\\\"", {"say", "\"hi\""}},
        {"escaped backslash", "a\\\\b", {"a\\b"}},
        {"backslash inside quotes", "\"a\\\"b c\"", {"a\"b c"}},
    };
    for (const row &r : rows)
        EXPECT_EQ(split(r.line), r.words) << r.id;
}

TEST(ParseIntoWords, WordsStayInTheGivenText) {
    char line[] = "  take  \"the lamp\" ";
    int count;
    char **words = parse_into_words(line, &count);
    ASSERT_EQ(count, 2);
    EXPECT_GE(words[0], line);
    EXPECT_LT(words[1], line + sizeof line);
    EXPECT_STREQ(words[1], "the lamp");
}

// The array grows past its first 50 entries and is reused by the next split.
TEST(ParseIntoWords, ManyWords) {
    std::string line;
    word_list expected;
    for (int i = 0; i < 333; i++) {
        expected.push_back("w" + std::to_string(i));
        line += expected.back() + " ";
    }
    EXPECT_EQ(split(line), expected);
    EXPECT_EQ(split("x y"), (word_list{"x", "y"}));
}

} // namespace
