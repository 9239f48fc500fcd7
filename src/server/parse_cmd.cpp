// Command parsing. Owns the one array of word pointers that every split reuses.
#include "server/parse_cmd.h"

#include <cstddef>
#include <vector>

namespace {

constexpr size_t INITIAL_WORDS = 50;

std::vector<char *> &word_array() {
    static std::vector<char *> words;
    return words;
}

void add_word(char *word) {
    std::vector<char *> &words = word_array();
    if (words.size() == words.capacity())
        words.reserve(words.empty() ? INITIAL_WORDS : 2 * words.capacity());
    words.push_back(word);
}

// Copies one word from *in down to out, dropping its quotes and the backslashes that escape
// a character; stops at a space outside quotes or at the end. Returns the end of the copy.
char *copy_word(const char **in, char *out) {
    const char *p = *in;
    bool quoting = false;
    while (*p && (quoting || *p != ' ')) {
        if (*p == '"') {
            quoting = !quoting;
            p++;
        } else if (*p == '\\') {
            if (*++p) *out++ = *p++;
        } else {
            *out++ = *p++;
        }
    }
    *in = p;
    return out;
}

} // namespace

// The copy never runs ahead of the reading, so each word ends with a NUL written over a
// character already read: the separating space, a dropped quote or backslash, or the end.
char **parse_into_words(char *input, int *nwords) {
    word_array().clear();
    const char *in = input;
    char *out = input;
    while (*in == ' ')
        in++;
    while (*in) {
        char *word = out;
        out = copy_word(&in, out);
        if (*in) in++;
        *out++ = '\0';
        add_word(word);
        while (*in == ' ')
            in++;
    }
    *nwords = static_cast<int>(word_array().size());
    return word_array().data();
}
