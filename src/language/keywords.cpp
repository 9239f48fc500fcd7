// The keyword table of the lexer and its lookup. Owns the table.
#include "language/keywords.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "grammar.tab.h"
#include "runtime/utils.h"

namespace {

constexpr keyword keywords[] = {
    {"if", 0, tIF, E_NONE},
    {"else", 0, tELSE, E_NONE},
    {"elseif", 0, tELSEIF, E_NONE},
    {"endif", 0, tENDIF, E_NONE},
    {"for", 0, tFOR, E_NONE},
    {"in", 0, tIN, E_NONE},
    {"endfor", 0, tENDFOR, E_NONE},
    {"return", 0, tRETURN, E_NONE},
    {"fork", 0, tFORK, E_NONE},
    {"endfork", 0, tENDFORK, E_NONE},
    {"while", 0, tWHILE, E_NONE},
    {"endwhile", 0, tENDWHILE, E_NONE},
    {"try", DBV_TRY, tTRY, E_NONE},
    {"endtry", DBV_TRY, tENDTRY, E_NONE},
    {"except", DBV_TRY, tEXCEPT, E_NONE},
    {"finally", DBV_TRY, tFINALLY, E_NONE},
    {"ANY", DBV_TRY, tANY, E_NONE},
    {"break", DBV_BREAK, tBREAK, E_NONE},
    {"continue", DBV_BREAK, tCONTINUE, E_NONE},
    {"E_NONE", 0, tERROR, E_NONE},
    {"E_TYPE", 0, tERROR, E_TYPE},
    {"E_DIV", 0, tERROR, E_DIV},
    {"E_PERM", 0, tERROR, E_PERM},
    {"E_PROPNF", 0, tERROR, E_PROPNF},
    {"E_VERBNF", 0, tERROR, E_VERBNF},
    {"E_VARNF", 0, tERROR, E_VARNF},
    {"E_INVIND", 0, tERROR, E_INVIND},
    {"E_RECMOVE", 0, tERROR, E_RECMOVE},
    {"E_MAXREC", 0, tERROR, E_MAXREC},
    {"E_RANGE", 0, tERROR, E_RANGE},
    {"E_ARGS", 0, tERROR, E_ARGS},
    {"E_NACC", 0, tERROR, E_NACC},
    {"E_INVARG", 0, tERROR, E_INVARG},
    {"E_QUOTA", 0, tERROR, E_QUOTA},
    {"E_FLOAT", DBV_FLOAT, tERROR, E_FLOAT},
    {"E_FILE", DBV_E_FILE, tERROR, E_FILE},
    {"E_EXEC", DBV_E_EXEC, tERROR, E_EXEC},
    {"E_INTRPT", DBV_E_INTRPT, tERROR, E_INTRPT},
};
static_assert(std::size(keywords) == 38);

constexpr size_t MIN_KEYWORD_LENGTH = 2;
constexpr size_t MAX_KEYWORD_LENGTH = 9;

// Every word is looked up, and most are not keywords: a hash of the length and the two end
// letters (case-blind) leaves one compare for nearly every word.
constexpr size_t INDEX_SIZE = 128;

// ascii_tolower as a table: one load a letter on the lexer's path.
constexpr std::array<unsigned char, 256> folded = [] {
    std::array<unsigned char, 256> table{};
    for (size_t c = 0; c < table.size(); c++) table[c] = ascii_tolower(static_cast<unsigned char>(c));
    return table;
}();

constexpr unsigned char fold(char c) {
    return folded[static_cast<unsigned char>(c)];
}

constexpr size_t index_of(const char *word, size_t length) {
    return (length * 41 + fold(word[0]) * 7 + fold(word[length - 1])) & (INDEX_SIZE - 1);
}

constexpr size_t name_length(const char *name) {
    size_t n = 0;
    while (name[n]) n++;
    return n;
}

struct keyword_index {
    int8_t entry[INDEX_SIZE]; // a keyword's position, -1 for none; collisions probe onward
    uint8_t length[std::size(keywords)];
    // Each name in lower case, so that a lookup folds the word's letters only.
    char lower[std::size(keywords)][MAX_KEYWORD_LENGTH];
};

constexpr keyword_index build_index() {
    keyword_index index{};
    for (int8_t &e : index.entry) e = -1;
    for (size_t k = 0; k < std::size(keywords); k++) {
        index.length[k] = static_cast<uint8_t>(name_length(keywords[k].name));
        for (size_t i = 0; i < index.length[k]; i++)
            index.lower[k][i] = static_cast<char>(fold(keywords[k].name[i]));
        size_t i = index_of(keywords[k].name, index.length[k]);
        while (index.entry[i] >= 0) i = (i + 1) & (INDEX_SIZE - 1);
        index.entry[i] = static_cast<int8_t>(k);
    }
    return index;
}

constexpr keyword_index key_index = build_index();

// For each first letter (folded), the lengths of the keywords that start with it, one bit a
// length: most identifiers are refused by this alone, before any hashing.
constexpr std::array<uint16_t, 256> lengths_by_first = [] {
    std::array<uint16_t, 256> lengths{};
    for (const keyword &k : keywords)
        lengths[fold(k.name[0])] |= static_cast<uint16_t>(1u << name_length(k.name));
    return lengths;
}();
static_assert(MAX_KEYWORD_LENGTH < 16, "a length is a bit of lengths_by_first");

bool same_letters(const char *lower, const char *word, size_t length) {
    for (size_t i = 0; i < length; i++)
        if (static_cast<unsigned char>(lower[i]) != fold(word[i])) return false;
    return true;
}

} // namespace

const keyword *find_keyword(const char *word) {
    return find_keyword(word, strnlen(word, MAX_KEYWORD_LENGTH + 1));
}

const keyword *find_keyword(const char *word, size_t length) {
    if (length < MIN_KEYWORD_LENGTH || length > MAX_KEYWORD_LENGTH) return nullptr;
    if (!(lengths_by_first[fold(word[0])] >> length & 1)) return nullptr;
    for (size_t i = index_of(word, length); key_index.entry[i] >= 0;
         i = (i + 1) & (INDEX_SIZE - 1)) {
        int8_t k = key_index.entry[i];
        if (key_index.length[k] == length && same_letters(key_index.lower[k], word, length))
            return &keywords[k];
    }
    return nullptr;
}

std::span<const keyword> all_keywords() {
    return keywords;
}
