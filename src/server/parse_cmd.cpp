// Command parsing. Owns the one array of word pointers that every split reuses, the one copy
// of the line that a parse splits, and the server's one Parsed_Command.
#include "server/parse_cmd.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "database/db_verbs.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "server/match.h"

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

// Walks one word from p, handing emit each character it keeps: quotes toggle quoting and are
// dropped, a backslash is dropped and keeps the next character. Stops at a space outside
// quotes or at the end; returns where it stopped.
template <typename Emit>
const char *walk_word(const char *p, Emit emit) {
    bool quoting = false;
    while (*p && (quoting || *p != ' ')) {
        if (*p == '"') {
            quoting = !quoting;
            p++;
        } else if (*p == '\\') {
            if (*++p) emit(*p++);
        } else {
            emit(*p++);
        }
    }
    return p;
}

const char *skip_spaces(const char *p) {
    while (*p == ' ')
        p++;
    return p;
}

// The copy of the text being split; its words live here until the next split of a line.
std::string &line_copy() {
    static std::string copy;
    return copy;
}

// A LIST of STR of the n words.
Var word_list(int n, char **words) {
    Var list = new_list(n);
    for (int i = 0; i < n; i++)
        list.v.list[i + 1] = str_dup_var(words[i]);
    return list;
}

struct shorthand {
    char mark;
    const char *verb;
};
constexpr shorthand shorthands[] = {{'"', "say"}, {':', "emote"}, {';', "eval"}};

const char *shorthand_verb(char mark) {
    for (const shorthand &s : shorthands)
        if (s.mark == mark) return s.verb;
    return nullptr;
}

Parsed_Command the_command{nullptr, nullptr, none, nullptr, NOTHING, nullptr, -1, nullptr, NOTHING};

// Fills the phrases, the preposition and the matches from the argc words after the verb.
// Without a preposition the phrase boundaries fall past the last word, so the preposition and
// indirect-object phrases are empty and match NOTHING.
void fill_objects(Parsed_Command &pc, int argc, char **argv, Objid player) {
    int first = 0, last = 0;
    pc.prep = argc > 0 ? db_find_prep(argc, argv, &first, &last) : -1;
    if (pc.prep < 0) {
        first = argc;
        last = argc - 1;
    }
    pc.prepstr = build_string(last - first + 1, argv + first);
    pc.iobjstr = build_string(argc - last - 1, argv + last + 1);
    pc.iobj = match_object(player, pc.iobjstr);
    pc.dobjstr = build_string(first, argv);
    pc.dobj = match_object(player, pc.dobjstr);
}

} // namespace

// The copy never runs ahead of the reading, so each word ends with a NUL written over a
// character already read: the separating space, a dropped quote or backslash, or the end.
char **parse_into_words(char *input, int *nwords) {
    word_array().clear();
    const char *in = skip_spaces(input);
    char *out = input;
    while (*in) {
        char *word = out;
        in = walk_word(in, [&out](char c) { *out++ = c; });
        if (*in) in++;
        *out++ = '\0';
        add_word(word);
        in = skip_spaces(in);
    }
    *nwords = static_cast<int>(word_array().size());
    return word_array().data();
}

Var parse_into_wordlist(const char *text) {
    std::string &copy = line_copy();
    copy.assign(text);
    int count;
    char **words = parse_into_words(copy.data(), &count);
    return word_list(count, words);
}

const char *build_string(int n, char **words) {
    size_t total = n > 1 ? static_cast<size_t>(n - 1) : 0;
    for (int i = 0; i < n; i++)
        total += strlen(words[i]);
    if (total == 0) return str_dup("");
    char *joined = static_cast<char *>(mymalloc(total + 1, M_STRING));
    char *out = joined;
    for (int i = 0; i < n; i++) {
        if (i > 0) *out++ = ' ';
        size_t length = strlen(words[i]);
        memcpy(out, words[i], length);
        out += length;
    }
    *out = '\0';
    return joined;
}

Parsed_Command *parse_command(const char *line, Objid player) {
    free_parsed_command(&the_command); // a caller that forgot the release leaks nothing
    const char *start = skip_spaces(line);
    std::string &command = line_copy();
    const char *argstr;
    if (const char *verb = shorthand_verb(*start)) {
        argstr = start + 1;
        command.assign(verb).append(" ").append(argstr);
    } else {
        argstr = skip_spaces(walk_word(start, [](char) {}));
        command.assign(start);
    }
    int count;
    char **words = parse_into_words(command.data(), &count);
    if (count == 0) return nullptr;
    Parsed_Command &pc = the_command;
    pc.verb = str_dup(words[0]);
    pc.argstr = str_dup(argstr);
    pc.args = word_list(count - 1, words + 1);
    fill_objects(pc, count - 1, words + 1, player);
    return &pc;
}

void free_parsed_command(Parsed_Command *pc) {
    for (const char **s : {&pc->verb, &pc->argstr, &pc->dobjstr, &pc->prepstr, &pc->iobjstr}) {
        free_str(*s);
        *s = nullptr;
    }
    free_var(pc->args);
    pc->args = none;
    pc->dobj = pc->iobj = NOTHING;
    pc->prep = -1;
}
