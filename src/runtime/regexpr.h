// The regular-expression engine behind match() and rmatch(): compiles the engine's syntax
// into a byte program, computes the map of characters that can begin a match, and searches
// by backtracking. Owns the fold and word-class tables and the selected syntax.
#pragma once

#include <array>
#include <cstdint>

// Pairs of registers: 0 the whole match, 1-99 the groups in order of their openings.
constexpr int RE_NUM_REGISTERS = 100;

// The one syntax the engine knows: "^ $ * + ?" are operators wherever they appear and
// errors where they are misplaced; groups, alternatives and back-references are quoted.
constexpr int RE_CONTEXT_INDEPENDENT_OPS = 32;

// Offsets 0-based, end exclusive; -1 when unset.
struct re_match_registers {
    int start[RE_NUM_REGISTERS];
    int end[RE_NUM_REGISTERS];
};

// A compiled pattern. `visited` is scratch for the walks that build first-character maps,
// one flag per program byte, all clear between walks.
struct re_pattern {
    unsigned char *buffer; // the program
    int32_t allocated;
    int32_t used;
    unsigned char fastmap[256];
    bool fastmap_accurate;
    unsigned char can_be_null; // 0 never empty; 1 empty anywhere; 2 empty before newline or end
    const unsigned char *translate; // casefold, or null when case matters
    bool uses_registers;
    unsigned char anchor; // 1 begins with a line test, 2 with a subject-start test, else 0
    unsigned char *visited;
    // What the search knows of the program before it runs it, found with the fastmap and
    // true of the program before and after its loop jumps are resolved:
    int32_t lead_loop;           // the one-character body of a loop that begins the program, or -1
    int32_t points_per_position; // the most failure points kept at one position, -1 unbounded
    unsigned char required[4];   // characters (folded) every match holds
    int num_required;
};

constexpr std::array<unsigned char, 256> make_casefold() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; c++)
        t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return t;
}
constexpr std::array<unsigned char, 256> make_syntax_table() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; c++)
        t[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return t;
}
// A-Z to a-z, every other byte to itself.
inline constexpr std::array<unsigned char, 256> casefold = make_casefold();
// 1 for the word characters 0-9, A-Z, a-z (not the underscore), 0 for the rest.
inline constexpr std::array<unsigned char, 256> re_syntax_table = make_syntax_table();

// Selects the syntax of later compilations; returns the previous one.
int re_set_syntax(int syntax);
// Compiles regex[0..length) into bufp, whose translate field is already set; returns null or
// the error text. Frees whatever program bufp held before.
const char *re_compile_pattern(const char *regex, int length, re_pattern *bufp);
// Fills the fastmap, the empty-match class and the anchoring.
void re_compile_fastmap(re_pattern *bufp);
// The subject is s1 followed by s2. From position start, tries range + 1 positions forward
// (range >= 0) or -range + 1 backward; returns the first position that matches, -1 when
// none does, -2 when the match was given up (failure stack full or the task out of time).
int re_search_2(re_pattern *bufp, const char *s1, int size1, const char *s2, int size2,
                int start, int range, re_match_registers *regs);
int re_search(re_pattern *bufp, const char *s, int size, int start, int range,
              re_match_registers *regs);
// re_search_2 trying every position in turn, without the shortcuts that pass over positions
// whose outcome is already known: the reference the shortcuts are tested against.
int re_search_2_plain(re_pattern *bufp, const char *s1, int size1, const char *s2, int size2,
                      int start, int range, re_match_registers *regs);
// Matches at pos only: the length of the match, -1 or -2; regs (if any) filled on a match.
int re_match_2(re_pattern *bufp, const char *s1, int size1, const char *s2, int size2,
               int pos, re_match_registers *regs);
// Frees the program and the scratch, leaving the record itself to its owner.
void re_free_buffers(re_pattern *bufp);
