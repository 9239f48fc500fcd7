// Regular expressions in PCRE's syntax: pcre_match(), the cache of compiled patterns that it
// shares with SQL's REGEXP function (which runs on workers too), pcre_cache_stats(), and the
// bounds and the global-search walk that every caller of pcre_exec here uses.
#pragma once

#include <pcre.h>

#include <string>

// Every compiled pattern runs under these bounds, since patterns come from users: without
// them (a|b)*c on a long subject recurses until the stack is gone. A recursion frame of
// pcre_exec takes about 500 bytes, so 10,000 levels fit in the main and the worker stacks.
constexpr unsigned long PCRE_MATCH_LIMIT = 1000000;
constexpr unsigned long PCRE_MATCH_LIMIT_RECURSION = 10000;

// The study data of re with the bounds set in it (always a block, even when studying finds
// nothing to add); null with *error set when studying fails. Release with pcre_free_study.
pcre_extra *study_bounded(const pcre *re, const char **error);

// Walks the matches of a search over the whole subject the way Perl's //g does: each search
// starts where the last match ended; after an empty match the next search first looks for a
// non-empty match at the same place, and failing that moves one byte on.
class pcre_global_search {
  public:
    // at_end: whether a search may start at the end of the subject (an empty match there).
    pcre_global_search(const pcre *re, const pcre_extra *extra, const char *subject, int length,
                       bool at_end);
    // pcre_exec's answer for the next match, with ovector filled: the number of groups set
    // plus one, 0 when ovector is too small, -1 when there are no more, below -1 an error.
    int next(int *ovector, int ovector_size);

  private:
    const pcre *re_;
    const pcre_extra *extra_;
    const char *subject_;
    int length_;
    bool at_end_;
    int offset_ = 0;
    bool after_empty_ = false;

    int exec_at(int options, int *ovector, int ovector_size) const;
};

// One compiled pattern. The cache's mutex guards cache_hits and users; the rest is fixed
// once the entry is made, so threads that hold the entry read it without the mutex.
struct pcre_cache_entry {
    std::string error; // why the pattern cannot be used; empty for a usable entry
    pcre *re = nullptr;
    pcre_extra *extra = nullptr;
    int captures = 0;
    unsigned cache_hits = 0;
    unsigned users = 0; // the cache while it lists the entry, and each caller holding it
};

// The entry for a pattern and compile options (0 or PCRE_CASELESS), which the caller holds
// until release_pcre. An entry with an error is not cached; releasing it frees it.
pcre_cache_entry *get_pcre(const char *pattern, int options);
void release_pcre(pcre_cache_entry *entry);
// Removes the pattern's entry from the cache; its holders keep it until they release it.
void delete_cache_entry(const char *pattern, int options);
// Releases every entry and empties the cache; called once at shutdown.
void pcre_shutdown();

// What SQL's REGEXP(pattern, string) answers: the integer result when error is empty,
// otherwise the text of the SQL error.
struct regexp_answer {
    int result;
    std::string error;
};
// The body of the REGEXP function that SQLite connections get: pattern and subject are the
// arguments' texts (null for SQL NULL), length the subject's byte count. Safe on a worker.
regexp_answer sqlite_regexp_body(const char *pattern, const char *subject, int length);

// Logs the library's version and registers pcre_match, pcre_replace and pcre_cache_stats.
void register_pcre();
