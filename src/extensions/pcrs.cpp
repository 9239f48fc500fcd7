// The substitution engine (commands, replacements with references, the global search and
// the result) and pcre_replace(). The result is measured in a first walk over the matches
// and written in a second, so that nothing is kept per match and nothing is allocated for a
// result that would pass its limit.
#include "extensions/pcrs.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "extensions/pcre_vesk.h"
#include "runtime/panic.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

// ---- compiling ----

namespace {

struct option_letter {
    char letter;
    int pcre_option;
    int job_flag;
};

constexpr option_letter OPTION_LETTERS[] = {
    {'g', 0, PCRS_GLOBAL},    {'T', 0, PCRS_TRIVIAL}, {'i', PCRE_CASELESS, 0},
    {'m', PCRE_MULTILINE, 0}, {'s', PCRE_DOTALL, 0},  {'x', PCRE_EXTENDED, 0},
    {'U', PCRE_UNGREEDY, 0},
};

constexpr std::pair<char, char> REPLACEMENT_ESCAPES[] = {
    {'t', '\t'}, {'n', '\n'}, {'r', '\r'}, {'f', '\f'}, {'a', '\a'}, {'e', '\x1b'}, {'0', '\0'},
};

char unescaped(char c) {
    for (auto [letter, byte] : REPLACEMENT_ESCAPES)
        if (c == letter) return byte;
    return c;
}

// Appends literal text and references to a replacement, keeping its blocks.
class replacement_builder {
  public:
    explicit replacement_builder(pcrs_substitute *s) : s_(s) {}
    void literal(char c) { s_->text += c; }
    // False when the replacement already holds as many references as a job can.
    bool reference(int ref) {
        if (ref < 0 || ref >= PCRS_REF_SLOTS) return true;
        if (s_->backrefs == PCRS_MAX_BACKREFS) return false;
        close_block();
        s_->backref[s_->backrefs++] = ref;
        s_->backref_count[ref]++;
        s_->block_offset[s_->backrefs] = s_->text.size();
        return true;
    }
    void finish() { close_block(); }

  private:
    pcrs_substitute *s_;
    void close_block() {
        int k = s_->backrefs;
        s_->block_length[k] = s_->text.size() - s_->block_offset[k];
    }
};

// The reference that a "$" followed by text makes: *ref is its number, or -1 when it is
// dropped; answers the characters it takes after the "$", 0 when the "$" is literal.
size_t reference_after_dollar(const char *text, int captures, int *ref, int *warning) {
    if (ascii_isdigit(text[0])) {
        size_t used = 0;
        int number = 0; // stops growing past the largest reference, so it cannot overflow
        for (; ascii_isdigit(text[used]); used++)
            if (number <= PCRS_MAX_GROUP_REF) number = number * 10 + (text[used] - '0');
        *ref = number <= PCRS_MAX_GROUP_REF ? number : -1;
        if (number > captures) *warning = PCRS_WARN_BADREF;
        return used;
    }
    switch (text[0]) {
    case '&':
        *ref = 0;
        return 1;
    case '`':
        *ref = PCRS_REF_BEFORE;
        return 1;
    case '\'':
        *ref = PCRS_REF_AFTER;
        return 1;
    case '+':
        // The last group may lie beyond what a reference can name.
        *ref = captures <= PCRS_MAX_GROUP_REF ? captures : -1;
        if (*ref < 0) *warning = PCRS_WARN_BADREF;
        return 1;
    default:
        return 0;
    }
}

// 0, the warning PCRS_WARN_BADREF, or PCRS_ERR_MANY_REFS.
int parse_replacement(const char *r, int captures, pcrs_substitute *s) {
    replacement_builder b(s);
    int warning = 0;
    for (size_t i = 0; r[i];) {
        if (r[i] == '\\') {
            if (r[i + 1]) b.literal(unescaped(r[i + 1]));
            i += r[i + 1] ? 2 : 1;
            continue;
        }
        int ref = -1;
        size_t used = r[i] == '$' ? reference_after_dollar(r + i + 1, captures, &ref, &warning) : 0;
        if (used == 0) {
            b.literal(r[i++]);
            continue;
        }
        if (!b.reference(ref)) return PCRS_ERR_MANY_REFS;
        i += 1 + used;
    }
    b.finish();
    return warning;
}

void copy_literally(const char *r, pcrs_substitute *s) {
    s->text = r;
    s->block_length[0] = s->text.size();
}

// The pattern, replacement and options of a command; false for a syntax error.
bool split_command(const char *command, std::string parts[3]) {
    size_t n = strlen(command);
    if (n < 4) return false;
    const char delimiter = command[1];
    int closed = 0; // delimiters seen; the text before the first is dropped
    std::string current;
    for (size_t i = 1; i < n; i++) {
        char c = command[i];
        if (c == delimiter) {
            if (closed == 3) return false;
            if (closed > 0) parts[closed - 1] = current;
            current.clear();
            closed++;
        } else if (c == '\\' && i + 1 < n) {
            char next = command[++i];
            if (next != delimiter) current += '\\';
            current += next;
        } else {
            current += c;
        }
    }
    if (closed < 3) return false;
    parts[2] = current;
    return true;
}

} // namespace

void pcrs_free_job(pcrs_job *job) {
    if (!job) return;
    if (job->hints) pcre_free_study(job->hints);
    if (job->pattern) pcre_free(job->pattern);
    delete job->substitute;
    delete job;
}

pcrs_job *pcrs_compile(const char *pattern, const char *replacement, const char *options, int *err,
                       const char **pcre_message) {
    *err = 0;
    auto *job = new pcrs_job;
    for (const char *o = options ? options : ""; *o; o++)
        for (const option_letter &l : OPTION_LETTERS)
            if (*o == l.letter) {
                job->options |= l.pcre_option;
                job->flags |= l.job_flag;
            }
    const char *why = nullptr;
    int offset = 0;
    job->pattern = pcre_compile(pattern ? pattern : "", job->options, &why, &offset, nullptr);
    if (!job->pattern) {
        *err = offset;
        if (pcre_message) *pcre_message = why;
        pcrs_free_job(job);
        return nullptr;
    }
    job->hints = study_bounded(job->pattern, &why);
    int captures = 0;
    if (job->hints) pcre_fullinfo(job->pattern, job->hints, PCRE_INFO_CAPTURECOUNT, &captures);
    job->substitute = new pcrs_substitute;
    const char *r = replacement ? replacement : "";
    if (!job->hints)
        *err = PCRS_ERR_STUDY;
    else if (job->flags & PCRS_TRIVIAL)
        copy_literally(r, job->substitute);
    else
        *err = parse_replacement(r, captures, job->substitute);
    if (*err < 0 && *err != PCRS_WARN_BADREF) {
        pcrs_free_job(job);
        return nullptr;
    }
    return job;
}

pcrs_job *pcrs_compile_command(const char *command, int *err, const char **pcre_message) {
    std::string parts[3];
    if (!split_command(command, parts)) {
        *err = PCRS_ERR_CMDSYNTAX;
        return nullptr;
    }
    return pcrs_compile(parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), err, pcre_message);
}

// ---- executing ----

namespace {

struct byte_span {
    size_t start;
    size_t length;
};

// One match. Its matched text is kept from overlapping the previous one and from ending
// before it starts, which \K can otherwise report.
struct pcrs_match {
    int groups; // what pcre_exec reported; all that fit when there were more
    size_t start;
    size_t end;
    int ovector[3 * PCRS_MAX_SUBMATCHES];
};

// The text that reference ref inserts for match m in a subject of length bytes.
byte_span reference_text(const pcrs_match &m, int ref, size_t length) {
    if (ref == PCRS_REF_BEFORE) return {0, m.start};
    if (ref == PCRS_REF_AFTER) return {m.end, length - m.end};
    if (ref < 0 || ref >= m.groups) return {0, 0};
    int start = m.ovector[2 * ref], end = m.ovector[2 * ref + 1];
    if (start < 0 || end <= start) return {0, 0};
    return {static_cast<size_t>(start), static_cast<size_t>(end - start)};
}

// Calls visit(match) for each match in order until it answers false. Answers the number of
// matches, PCRS_ERR_TOO_BIG when visit stopped the walk, or pcre_exec's error.
template <typename Visit>
int for_each_match(pcrs_job *job, const char *subject, int length, Visit visit) {
    pcre_global_search search(job->pattern, job->hints, subject, length, true);
    pcrs_match m;
    size_t previous_end = 0;
    int count = 0;
    for (;;) {
        int rc = search.next(m.ovector, 3 * PCRS_MAX_SUBMATCHES);
        if (rc == PCRE_ERROR_NOMATCH) break;
        if (rc < 0) return rc;
        // 0: more groups than the vector holds; the ones it holds are valid.
        m.groups = rc == 0 ? PCRS_MAX_SUBMATCHES : rc;
        m.start = std::max(static_cast<size_t>(m.ovector[0]), previous_end);
        m.end = std::max(static_cast<size_t>(m.ovector[1]), m.start);
        previous_end = m.end;
        job->flags |= PCRS_SUCCESS;
        if (count < INT_MAX) count++;
        if (!visit(m)) return PCRS_ERR_TOO_BIG;
        if (!(job->flags & PCRS_GLOBAL)) break;
    }
    return count;
}

// The result's length, or PCRS_ERR_TOO_BIG or an error of pcre_exec.
int64_t result_length(pcrs_job *job, const char *subject, size_t length, size_t max_length) {
    const pcrs_substitute &sub = *job->substitute;
    uint64_t total = 0;
    size_t previous_end = 0;
    // Each step adds less than 2^38, and the walk stops once the total passes max_length.
    auto measure = [&](const pcrs_match &m) {
        total += m.start - previous_end + sub.text.size();
        for (int ref = 0; ref < PCRS_REF_SLOTS; ref++)
            total += static_cast<uint64_t>(sub.backref_count[ref]) *
                     reference_text(m, ref, length).length;
        previous_end = m.end;
        return total <= max_length;
    };
    int rc = for_each_match(job, subject, static_cast<int>(length), measure);
    if (rc < 0) return rc;
    total += length - previous_end;
    return total <= max_length ? static_cast<int64_t>(total) : int64_t{PCRS_ERR_TOO_BIG};
}

class result_writer {
  public:
    result_writer(char *out, size_t size) : out_(out), size_(size) {}
    // Both walks see the same matches, so the measured size holds what the second writes.
    void put(const char *bytes, size_t n) {
        if (n > size_ - at_) panic_vesk("pcrs: the result outgrew its measured size");
        memcpy(out_ + at_, bytes, n);
        at_ += n;
    }
    size_t written() const { return at_; }

  private:
    char *out_;
    size_t size_;
    size_t at_ = 0;
};

// Writes the result into out (size bytes, as measured); answers the number of matches.
int write_result(pcrs_job *job, const char *subject, size_t length, char *out, size_t size) {
    const pcrs_substitute &sub = *job->substitute;
    result_writer w(out, size);
    size_t previous_end = 0;
    auto build = [&](const pcrs_match &m) {
        w.put(subject + previous_end, m.start - previous_end);
        for (int k = 0; k <= sub.backrefs; k++) {
            w.put(sub.text.data() + sub.block_offset[k], sub.block_length[k]);
            if (k == sub.backrefs) break;
            byte_span p = reference_text(m, sub.backref[k], length);
            w.put(subject + p.start, p.length);
        }
        previous_end = m.end;
        return true;
    };
    int matches = for_each_match(job, subject, static_cast<int>(length), build);
    w.put(subject + previous_end, length - previous_end);
    if (matches < 0 || w.written() != size) panic_vesk("pcrs: the result differs from its measure");
    out[size] = '\0';
    return matches;
}

} // namespace

int pcrs_execute(pcrs_job *job, const char *subject, size_t length, char **result,
                 size_t *result_length_out, size_t max_length) {
    *result = nullptr;
    *result_length_out = 0;
    if (!job || !job->pattern || !job->substitute) return PCRS_ERR_BADJOB;
    if (length > INT_MAX) return PCRS_ERR_TOO_BIG; // pcre_exec counts in int
    int64_t size = result_length(job, subject, length, max_length);
    if (size < 0) return static_cast<int>(size);
    char *out = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (!out) return PCRS_ERR_NOMEM;
    int matches = write_result(job, subject, length, out, static_cast<size_t>(size));
    *result = out;
    *result_length_out = static_cast<size_t>(size);
    return matches;
}

const char *pcrs_strerror(int code) {
    struct code_text {
        int code;
        const char *text;
    };
    static constexpr code_text TEXTS[] = {
        {PCRE_ERROR_NOMATCH, "PCRE error: No match"},
        {PCRE_ERROR_NULL, "NULL code or subject or ovector"},
        {PCRE_ERROR_BADOPTION, "Unrecognized option bit"},
        {PCRE_ERROR_BADMAGIC, "Bad magic number in code"},
        {PCRE_ERROR_UNKNOWN_NODE, "Bad node in pattern"},
        {PCRE_ERROR_NOMEMORY, "No memory"},
        {PCRE_ERROR_NOSUBSTRING, "PCRE error: No substring"},
        {PCRE_ERROR_MATCHLIMIT, "PCRE error: Match limit exceeded"},
        {PCRE_ERROR_RECURSIONLIMIT, "PCRE error: Recursion limit exceeded"},
        {PCRS_ERR_NOMEM, "No memory"},
        {PCRS_ERR_CMDSYNTAX, "Syntax error while parsing command"},
        {PCRS_ERR_STUDY, "PCRE error while studying the pattern"},
        {PCRS_ERR_BADJOB, "Bad job - NULL job, pattern or substitute"},
        {PCRS_WARN_BADREF, "Backreference out of range"},
        {PCRS_ERR_MANY_REFS, "More than 32 backreferences in the replacement"},
        {PCRS_ERR_TOO_BIG, "Result too large"},
    };
    if (code >= 0) return "Everything's just fine. Thanks for asking.";
    for (const code_text &t : TEXTS)
        if (t.code == code) return t.text;
    return "Unknown error";
}

// ---- pcre_replace ----

namespace {

constexpr const char *REPLACE_COMPILE_ERROR = "Compile error:  %s (%d)";
constexpr const char *REPLACE_EXEC_ERROR = "Exec error:  %s (%d)";

package coded_error(const char *format, const char *text, int code) {
    Stream *s = new_stream(100);
    stream_printf(s, format, text, code);
    package p = make_raise_pack(E_INVARG, stream_contents(s), zero);
    free_stream(s);
    return p;
}

// The result up to its first NUL, with every byte that is not printable ASCII as a space.
Var cleaned(const char *bytes) {
    size_t n = strlen(bytes);
    char *s = str_dup_n(bytes, n);
    for (size_t i = 0; i < n; i++)
        if (!ascii_isprint(static_cast<unsigned char>(s[i]))) s[i] = ' ';
    return str_var(s);
}

package bf_pcre_replace(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    int err = 0;
    const char *pcre_message = nullptr;
    pcrs_job *job = pcrs_compile_command(args.str(2), &err, &pcre_message);
    // PCRE's own text and the offset where it stopped: the engine's table has no entry for it.
    if (!job)
        return coded_error(REPLACE_COMPILE_ERROR, pcre_message ? pcre_message : pcrs_strerror(err),
                           err);
    char *result = nullptr;
    size_t length = 0;
    size_t limit = static_cast<size_t>(server_int_option_cached(SVO_MAX_STRING_CONCAT));
    int rc = pcrs_execute(job, args.str(1), static_cast<size_t>(args.str_length(1)), &result,
                          &length, limit);
    pcrs_free_job(job);
    if (rc == PCRS_ERR_TOO_BIG) return make_space_pack();
    if (rc < 0) return coded_error(REPLACE_EXEC_ERROR, pcrs_strerror(rc), rc);
    Var s = cleaned(result);
    free(result);
    return make_var_pack(s);
}

constexpr bf_spec pcrs_builtins_table[] = {
    {"pcre_replace", 2, 2, bf_pcre_replace, {TYPE_STR, TYPE_STR}},
};

} // namespace

std::span<const bf_spec> pcrs_builtins() {
    return pcrs_builtins_table;
}
