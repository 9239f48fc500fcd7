// The substitution engine: s/pattern/replacement/options commands compiled into jobs and
// run on byte strings with explicit lengths; and pcre_replace(), which cleans the engine's
// result into a Vesk string. The engine compiles its own patterns (not the pattern cache).
#pragma once

#include <pcre.h>

#include <cstddef>
#include <span>
#include <string>

#include "runtime/package.h"

// The engine's error codes; pcre_exec's own (-1 to -21) pass through unchanged.
enum pcrs_code : int {
    PCRS_ERR_NOMEM = -10,
    PCRS_ERR_CMDSYNTAX = -11,
    PCRS_ERR_STUDY = -12,
    PCRS_ERR_BADJOB = -13,
    PCRS_WARN_BADREF = -14, // a warning: the job is usable
    PCRS_ERR_MANY_REFS = -15,
    PCRS_ERR_TOO_BIG = -16,
};

// Job flags.
constexpr int PCRS_GLOBAL = 1;
constexpr int PCRS_TRIVIAL = 2;
constexpr int PCRS_SUCCESS = 4; // set once a match was found

// A match reports groups 0 to 32; references may name groups up to 34, which insert nothing.
constexpr int PCRS_MAX_SUBMATCHES = 33;
constexpr int PCRS_MAX_GROUP_REF = 34;
constexpr int PCRS_REF_BEFORE = PCRS_MAX_GROUP_REF + 1; // $`
constexpr int PCRS_REF_AFTER = PCRS_MAX_GROUP_REF + 2;  // $'
constexpr int PCRS_REF_SLOTS = PCRS_MAX_GROUP_REF + 3;
constexpr int PCRS_MAX_BACKREFS = 32;

// A parsed replacement: literal blocks with a reference between each two.
struct pcrs_substitute {
    std::string text; // the literal text, references taken out
    int backrefs = 0;
    size_t block_offset[PCRS_MAX_BACKREFS + 1] = {};
    size_t block_length[PCRS_MAX_BACKREFS + 1] = {};
    int backref[PCRS_MAX_BACKREFS] = {};    // the reference after block k
    int backref_count[PCRS_REF_SLOTS] = {}; // uses of each reference
};

struct pcrs_job {
    pcre *pattern = nullptr;
    pcre_extra *hints = nullptr;
    int options = 0; // PCRE compile options
    int flags = 0;   // PCRS_GLOBAL, PCRS_TRIVIAL, PCRS_SUCCESS
    pcrs_substitute *substitute = nullptr;
};

// Parses "s/pattern/replacement/options" (any delimiter: the second character) and compiles
// it. Null on failure with *err set: a negative code, or, when PCRE cannot compile the
// pattern, the offset at which it stopped (>= 0) with *pcre_message set to PCRE's text.
// A job with the warning PCRS_WARN_BADREF in *err is usable.
pcrs_job *pcrs_compile_command(const char *command, int *err, const char **pcre_message = nullptr);
// The same from the three parts; a null part counts as "".
pcrs_job *pcrs_compile(const char *pattern, const char *replacement, const char *options, int *err,
                       const char **pcre_message = nullptr);
// Substitutes in length bytes of subject. Answers the number of matches, with *result a new
// NUL-terminated buffer (free() it) of *result_length bytes plus the NUL, or a negative code:
// PCRS_ERR_TOO_BIG when the result would pass max_length bytes (nothing is allocated then).
int pcrs_execute(pcrs_job *job, const char *subject, size_t length, char **result,
                 size_t *result_length, size_t max_length);
const char *pcrs_strerror(int code);
// Null is ignored.
void pcrs_free_job(pcrs_job *job);

// pcre_replace, which the PCRE area registers.
std::span<const bf_spec> pcrs_builtins();
