// pcre_match(), pcre_cache_stats(), REGEXP's body and the registration of the PCRE area.
// Owns the pattern cache: at most 20 compiled patterns, shared with workers, so every use
// of it happens under its mutex and entries live until their last holder releases them.
#include "extensions/pcre_vesk.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "extensions/pcrs.h"
#include "interpreter/hooks.h"
#include "runtime/hooks.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

namespace {

// The conversions in these formats must agree with the arguments at each str_printf or oklog call:
// COMPILE_ERROR takes the int offset before the text, and EXEC_ERROR takes PCRE's raw negative
// code.
constexpr const char *COMPILE_ERROR = "PCRE compile error at offset %d: %s";
constexpr const char *EXEC_ERROR = "pcre_exec returned error: %d";
constexpr const char *NO_ROOM_ERROR = "pcre_exec only has room for %d substrings";
constexpr const char *ITERATIONS_ERROR = "Too many iterations of matching loop: %d";
constexpr const char *REGEXP_BAD_PATTERN = "SQLite REGEXP called with invalid pattern.";
constexpr const char *REGEXP_BAD_STRING = "SQLite REGEXP called with invalid string.";
constexpr const char *REGISTER_LINE = "REGISTER_PCRE: Using PCRE Library v%s\n";

} // namespace

// ---- bounds and the global walk ----

pcre_extra *study_bounded(const pcre *re, const char **error) {
    *error = nullptr;
    // PCRE_STUDY_EXTRA_NEEDED asks for a block even when studying finds nothing to speed up.
    // Without it a null return would also mean "nothing to add", and there would be nowhere to put
    // the limits.
    pcre_extra *extra = pcre_study(re, PCRE_STUDY_EXTRA_NEEDED, error);
    if (!extra) {
        if (!*error) *error = "out of memory while studying the pattern";
        return nullptr;
    }
    // pcre_exec reads the two limit fields only when these flags are set. With them, a pattern
    // that backtracks too much ends in an error code instead of running on or exhausting the
    // stack.
    extra->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra->match_limit = PCRE_MATCH_LIMIT;
    extra->match_limit_recursion = PCRE_MATCH_LIMIT_RECURSION;
    return extra;
}

pcre_global_search::pcre_global_search(const pcre *re, const pcre_extra *extra, const char *subject,
                                       int length, bool at_end)
    : re_(re), extra_(extra), subject_(subject), length_(length), at_end_(at_end) {}

// The whole subject is passed with a start offset, not a pointer to its tail, so look-behind, \b
// and ^ still see the text before offset_.
int pcre_global_search::exec_at(int options, int *ovector, int ovector_size) const {
    return pcre_exec(re_, extra_, subject_, length_, offset_, options, ovector, ovector_size);
}

// Returns pcre_exec's code for one match and leaves offset_ where the next search begins. For a*
// on "ba" with at_end false: an empty match at 0, then nothing non-empty at 0, so offset_ becomes
// 1 and 1..2 is found; offset_ is then 2, the length, and the walk ends. With at_end true there
// would be one more empty match at 2..2.
int pcre_global_search::next(int *ovector, int ovector_size) {
    if (after_empty_) {
        // After an empty match, first look for a non-empty one at the same place. A plain search
        // there would find the same empty match for ever.
        int rc = exec_at(PCRE_NOTEMPTY_ATSTART | PCRE_ANCHORED, ovector, ovector_size);
        bool moved_on = rc >= 0 && ovector[1] > offset_;
        // Codes below PCRE_ERROR_NOMATCH are real errors and go to the caller. A plain "no match",
        // or a match that ends no further on, falls through to the step forward.
        if (rc < PCRE_ERROR_NOMATCH || moved_on) {
            after_empty_ = false;
            if (rc >= 0) offset_ = ovector[1];
            return rc;
        }
        after_empty_ = false;
        if (offset_ >= length_) return PCRE_ERROR_NOMATCH;
        offset_++;
    }
    // An offset equal to the length is still a valid place for an empty match, which is reported
    // only when at_end_ is set.
    if (offset_ > length_ || (offset_ == length_ && !at_end_)) return PCRE_ERROR_NOMATCH;
    int rc = exec_at(0, ovector, ovector_size);
    if (rc >= 0) {
        // A match that ends where the search began (\K can even put its end before its
        // start) moves nothing, so it counts as empty: the next step must move on.
        after_empty_ = ovector[1] <= offset_ || ovector[0] == ovector[1];
        // offset_ never moves back. An empty match found further on moves it there, with
        // after_empty_ set for the next call.
        if (ovector[1] > offset_) offset_ = ovector[1];
    }
    return rc;
}

// ---- the cache ----

namespace {

constexpr size_t PCRE_CACHE_SIZE = 20;

struct cache_key {
    std::string pattern;
    int options;
};

// Orders by pattern text, then by options, so the same text compiled with and without
// PCRE_CASELESS makes two neighbouring entries.
struct key_order {
    bool operator()(const cache_key &a, const cache_key &b) const {
        int c = strcmp(a.pattern.c_str(), b.pattern.c_str());
        return c != 0 ? c < 0 : a.options < b.options;
    }
};

// The lock guards the map and also the users and cache_hits counts inside the entries, including
// entries already taken out of the map.
struct pattern_cache {
    std::mutex lock;
    std::map<cache_key, pcre_cache_entry *, key_order> entries;
};

// Never destroyed: workers may still release entries while the process exits.
pattern_cache &the_cache() {
    static pattern_cache *cache = new pattern_cache;
    return *cache;
}

// Either pointer may be null, since an entry whose compile or study failed is destroyed here too.
void destroy_entry(pcre_cache_entry *entry) {
    if (entry->extra) pcre_free_study(entry->extra);
    if (entry->re) pcre_free(entry->re);
    delete entry;
}

// Under the cache's lock.
void drop_use(pcre_cache_entry *entry) {
    if (--entry->users == 0) destroy_entry(entry);
}

// A new entry held once by the caller, with error set when the pattern cannot be used.
pcre_cache_entry *compile_entry(const char *pattern, int options) {
    auto *entry = new pcre_cache_entry;
    entry->users = 1;
    const char *why = nullptr;
    int offset = 0;
    // On failure PCRE sets why and offset; the null last argument selects its default character
    // tables.
    entry->re = pcre_compile(pattern, options, &why, &offset, nullptr);
    if (!entry->re) {
        entry->error = str_printf(COMPILE_ERROR, offset, why);
        return entry;
    }
    entry->extra = study_bounded(entry->re, &why);
    if (!entry->extra) {
        entry->error = why;
        return entry;
    }
    // The capture count leaves out group 0, so code that sizes arrays by it adds one.
    pcre_fullinfo(entry->re, entry->extra, PCRE_INFO_CAPTURECOUNT, &entry->captures);
    return entry;
}

// Under the cache's lock: the entry with the fewest hits, the first in key order among equals.
void evict_least_used(pattern_cache &cache) {
    // Needs a cache that is not empty, which get_pcre ensures by calling this only when it is
    // full. The strict comparison below keeps the earlier key on a tie: hits of 3, 1, 1 evict the
    // second.
    auto victim = cache.entries.begin();
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it)
        if (it->second->cache_hits < victim->second->cache_hits) victim = it;
    // This gives up only the cache's own use. A thread still matching with the victim keeps it
    // alive until its release_pcre.
    drop_use(victim->second);
    cache.entries.erase(victim);
}

} // namespace

// Compiling under the lock keeps two threads from compiling and inserting the same key.
pcre_cache_entry *get_pcre(const char *pattern, int options) {
    // The returned entry is never null and carries one use for the caller, who must check error
    // before matching and call release_pcre once in either case.
    pattern_cache &cache = the_cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    cache_key key{pattern, options};
    auto found = cache.entries.find(key);
    if (found != cache.entries.end()) {
        found->second->cache_hits++;
        found->second->users++;
        return found->second;
    }
    if (cache.entries.size() >= PCRE_CACHE_SIZE) evict_least_used(cache);
    pcre_cache_entry *entry = compile_entry(pattern, options);
    // A failed entry stays out of the cache with the caller as its only holder, so release_pcre
    // destroys it and the next call compiles the pattern again.
    if (!entry->error.empty()) return entry;
    // Now two uses: one for the caller, from compile_entry, and one for the map.
    entry->users++;
    cache.entries.emplace(std::move(key), entry);
    return entry;
}

// The entry may be gone when this returns, so anything needed from it must be copied first. The
// mutex is not recursive, so no caller may already hold it.
void release_pcre(pcre_cache_entry *entry) {
    std::lock_guard<std::mutex> hold(the_cache().lock);
    drop_use(entry);
}

void delete_cache_entry(const char *pattern, int options) {
    pattern_cache &cache = the_cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    auto found = cache.entries.find(cache_key{pattern, options});
    if (found == cache.entries.end()) return;
    // The use is dropped before the erase because found is no longer valid afterwards.
    drop_use(found->second);
    cache.entries.erase(found);
}

void pcre_shutdown() {
    pattern_cache &cache = the_cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    // Entries still held elsewhere outlive the clear and are destroyed by their last release.
    for (auto &[key, entry] : cache.entries)
        drop_use(entry);
    cache.entries.clear();
}

// ---- REGEXP ----

regexp_answer sqlite_regexp_body(const char *pattern, const char *subject, int length) {
    if (!pattern) return {0, REGEXP_BAD_PATTERN};
    if (!subject) return {0, REGEXP_BAD_STRING};
    pcre_cache_entry *entry = get_pcre(pattern, 0);
    // The error text is copied because the entry may be destroyed by the release below.
    regexp_answer answer{0, entry->error};
    if (answer.error.empty()) {
        // No ovector is given, as only the fact of a match matters. PCRE then returns 0 for a
        // match, which is why the test below is rc >= 0 and not rc > 0.
        int rc = pcre_exec(entry->re, entry->extra, subject, length, 0, 0, nullptr, 0);
        // A limit error is not an answer about the string; saying "no match" would be wrong.
        if (rc < PCRE_ERROR_NOMATCH) answer.error = str_printf(EXEC_ERROR, rc);
        answer.result = rc >= 0;
    }
    release_pcre(entry);
    return answer;
}

// ---- pcre_match ----

namespace {

constexpr int DEFAULT_ITERATIONS = 1000;
constexpr int FEWEST_ITERATIONS = 100;
constexpr int MOST_ITERATIONS = 100000000;

// A negative or too large setting gives the highest limit and a small one is raised: -1 gives
// 100000000, 50 gives 100, and 5000 stays.
int iteration_limit() {
    int n = server_int_option("pcre_match_max_iterations", DEFAULT_ITERATIONS);
    if (n < 0 || n > MOST_ITERATIONS) return MOST_ITERATIONS;
    return n < FEWEST_ITERATIONS ? FEWEST_ITERATIONS : n;
}

struct group_name {
    const char *name; // inside the compiled pattern
    int number;
};

// The pattern's named groups in the order of PCRE's name table.
std::vector<group_name> named_groups(const pcre_cache_entry *entry) {
    int count = 0, entry_size = 0;
    const unsigned char *table = nullptr;
    pcre_fullinfo(entry->re, entry->extra, PCRE_INFO_NAMECOUNT, &count);
    pcre_fullinfo(entry->re, entry->extra, PCRE_INFO_NAMEENTRYSIZE, &entry_size);
    pcre_fullinfo(entry->re, entry->extra, PCRE_INFO_NAMETABLE, &table);
    std::vector<group_name> names;
    for (int i = 0; i < count; i++) {
        // Each row holds the group number in two bytes, high byte first, then the zero-terminated
        // name: bytes 0 and 3 give group 3, bytes 1 and 2 give 258.
        const unsigned char *row = table + static_cast<ptrdiff_t>(i) * entry_size;
        names.push_back({reinterpret_cast<const char *>(row + 2), (row[0] << 8) | row[1]});
    }
    return names;
}

// ["match" -> text, "position" -> {first, last}], 1-based; {0, -1} for a group that took
// no part in the match (or lies beyond rc).
Var group_map(const char *subject, const int *ovector, int group, int rc) {
    int start = -1, end = -1;
    // rc is one more than the highest group that matched, and a lower group that was skipped has
    // -1 in ovector. Both cases leave start and end at -1.
    if (group < rc && ovector[2 * group] >= 0) {
        start = ovector[2 * group];
        end = ovector[2 * group + 1];
    }
    // The end > start test also covers \K putting the end before the start, where the subtraction
    // would give a huge size.
    const char *text = start >= 0 && end > start
                           ? str_dup_n(subject + start, static_cast<size_t>(end - start))
                           : empty_string();
    Var position = new_list(2);
    // PCRE's end is exclusive and 0-based, which equals an inclusive 1-based one. "bar" in
    // "foobar" is 3..6 and becomes {4, 6}; an empty match at 3 becomes {4, 3}.
    position.v.list[1] = int_var(start + 1);
    position.v.list[2] = int_var(end);
    Var m = new_map();
    m = mapinsert(m, str_dup_var("match"), str_var(text));
    return mapinsert(m, str_dup_var("position"), position);
}

// The named groups under their names, then every other group below rc under its number.
Var match_map(const char *subject, const int *ovector, int rc, int captures,
              const std::vector<group_name> &names) {
    // Indexed by group number from 0 to captures, hence the extra element.
    std::vector<bool> named(static_cast<size_t>(captures) + 1, false);
    Var m = new_map();
    // A named group appears even when it took no part, while a numbered one at or past rc is left
    // out. (?<x>a)|(b) on "a" has rc 2 and gives the keys "x" and "0".
    for (const group_name &g : names) {
        named[static_cast<size_t>(g.number)] = true;
        m = mapinsert(m, str_dup_var(g.name), group_map(subject, ovector, g.number, rc));
    }
    for (int i = 0; i < rc; i++) {
        if (named[static_cast<size_t>(i)]) continue;
        char key[16];
        snprintf(key, sizeof key, "%d", i);
        m = mapinsert(m, str_dup_var(key), group_map(subject, ovector, i, rc));
    }
    return m;
}

struct match_request {
    const char *subject;
    int length;
    const char *pattern;
    int options;
    bool find_all;
};

// A failed match: the partial result is dropped and the pattern leaves the cache.
package match_failure(const match_request &r, std::vector<Var> &matches, error e,
                      const std::string &message) {
    for (Var m : matches)
        free_var(m);
    // This drops only the cache's use; bf_pcre_match still holds the entry and releases it
    // afterwards.
    delete_cache_entry(r.pattern, r.options);
    return make_raise_pack(e, message.c_str(), zero);
}

package match_all(const pcre_cache_entry *entry, const match_request &r) {
    const int limit = iteration_limit();
    const std::vector<group_name> names = named_groups(entry);
    // PCRE wants three ints per group: the first two thirds return the offsets and the last third
    // is its workspace. Two captures need 9.
    std::vector<int> ovector(static_cast<size_t>(entry->captures + 1) * 3);
    const int ovector_size = static_cast<int>(ovector.size());
    pcre_global_search search(entry->re, entry->extra, r.subject, r.length, false);
    std::vector<Var> matches;
    int64_t bytes = 0;
    for (int iteration = 1;; iteration++) {
        int rc = search.next(ovector.data(), ovector_size);
        if (rc == PCRE_ERROR_NOMATCH) break;
        if (rc < 0) return match_failure(r, matches, E_INVARG, str_printf(EXEC_ERROR, rc));
        // PCRE returns 0 when a match has more groups than ovector can hold.
        if (rc == 0)
            return match_failure(r, matches, E_QUOTA, str_printf(NO_ROOM_ERROR, entry->captures));
        // The match that reaches the limit raises an error and is not kept, so a limit of 100
        // allows at most 99 matches. A single-match call never gets here, as the limit is at least
        // 100.
        if (iteration == limit)
            return match_failure(r, matches, E_MAXREC, str_printf(ITERATIONS_ERROR, iteration));
        matches.push_back(match_map(r.subject, ovector.data(), rc, entry->captures, names));
        // Checked as it grows, so that a huge result is refused before it is all built.
        bytes += value_bytes(matches.back());
        if (bytes > server_int_option_cached(SVO_MAX_LIST_VALUE_BYTES)) {
            for (Var m : matches)
                free_var(m);
            // The size of the result is no fault of the pattern, so unlike match_failure this
            // leaves it in the cache.
            return make_space_pack();
        }
        if (!r.find_all) break;
    }
    return checked_list_pack(list_of_values(matches));
}

package bf_pcre_match(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (args.str_length(1) == 0 || args.str_length(2) == 0) return make_error_pack(E_INVARG);
    // Matching ignores case unless the third argument is given and nonzero; finding every match is
    // the default unless the fourth is 0.
    bool case_matters = args.has(3) && args.num(3) != 0;
    match_request r{args.str(1), args.str_length(1), args.str(2), case_matters ? 0 : PCRE_CASELESS,
                    !args.has(4) || args.num(4) != 0};
    pcre_cache_entry *entry = get_pcre(r.pattern, r.options);
    package p = entry->error.empty() ? match_all(entry, r)
                                     : make_raise_pack(E_INVARG, entry->error.c_str(), zero);
    // Released only after the package is built, since both branches above read the entry.
    release_pcre(entry);
    return p;
}

// ---- pcre_cache_stats ----

std::vector<std::pair<std::string, unsigned>> cache_hits_in_key_order() {
    // The counts are copied out so that the caller builds its Vesk values without holding the
    // lock.
    pattern_cache &cache = the_cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    std::vector<std::pair<std::string, unsigned>> hits;
    for (const auto &[key, entry] : cache.entries)
        hits.emplace_back(key.pattern, entry->cache_hits);
    return hits;
}

package bf_pcre_cache_stats(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    std::vector<Var> rows;
    // One row per cached key, so a pattern cached with both case options appears twice with
    // separate counts.
    for (const auto &[pattern, hits] : cache_hits_in_key_order()) {
        Var row = new_list(2);
        row.v.list[1] = str_var(str_dup_n(pattern.data(), pattern.size()));
        row.v.list[2] = int_var(hits);
        rows.push_back(row);
    }
    return make_var_pack(list_of_values(rows));
}

constexpr bf_spec pcre_builtins[] = {
    {"pcre_match", 2, 4, bf_pcre_match, {TYPE_STR, TYPE_STR, TYPE_INT, TYPE_INT}},
    {"pcre_cache_stats", 0, 0, bf_pcre_cache_stats},
};

} // namespace

void register_pcre() {
    oklog(REGISTER_LINE, pcre_version());
    // The builtins of pcrs_builtins() are registered in the same call as the table above.
    register_builtins_in_order("pcre_match", "pcre_cache_stats", {pcre_builtins, pcrs_builtins()});
}
