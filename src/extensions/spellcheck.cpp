// The spellcheck() built-in on GNU Aspell. Owns the configuration and the speller, made on
// the first call and kept for the life of the process (a speller that failed is kept too).
#include "extensions/spellcheck.h"

#include <aspell.h>

#include <vector>

#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/package.h"
#include "runtime/storage.h"

namespace {

constexpr const char *MODULE_VERSION = "1.0";
constexpr const char *REGISTER_MSG = "REGISTER_SPELLCHECK: v%s (Aspell Library v%s)\n";
constexpr const char *INIT_FAILED_MSG = "SPELLCHECK: Failed to initialize aspell: %s\n";
constexpr const char *LANGUAGE = "en_US";

// Aspell's answer to making the speller, with the speller when it succeeded. Made once: a
// failure is not retried, so every later call fails the same way.
struct speller_state {
    AspellConfig *config;
    AspellCanHaveError *made;
    AspellSpeller *speller;
};

const speller_state &the_speller() {
    static const speller_state state = [] {
        AspellConfig *config = new_aspell_config();
        aspell_config_replace(config, "lang", LANGUAGE);
        AspellCanHaveError *made = new_aspell_speller(config);
        AspellSpeller *speller = aspell_error_number(made) == 0 ? to_aspell_speller(made) : nullptr;
        return speller_state{config, made, speller};
    }();
    return state;
}

// Aspell's suggestions for a word, in its order, as a LIST of STR; E_INVARG when Aspell
// gives no list at all (an error of its own).
package suggestions(AspellSpeller *speller, const char *word, int length) {
    const AspellWordList *list = aspell_speller_suggest(speller, word, length);
    if (!list) return make_error_pack(E_INVARG);
    std::vector<Var> words;
    AspellStringEnumeration *walk = aspell_word_list_elements(list);
    while (const char *w = aspell_string_enumeration_next(walk)) words.push_back(str_dup_var(w));
    delete_aspell_string_enumeration(walk);
    return checked_list_pack(list_of_values(words));
}

package bf_spellcheck(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    const speller_state &s = the_speller();
    if (!s.speller) {
        errlog(INIT_FAILED_MSG, aspell_error_message(s.made));
        return make_error_pack(E_INVARG);
    }
    int answer = aspell_speller_check(s.speller, args.str(1), args.str_length(1));
    // 1 for a word spelled right, and -1 where Aspell reports an error for the word.
    if (answer != 0) return make_int_pack(answer);
    return suggestions(s.speller, args.str(1), args.str_length(1));
}

constexpr bf_spec spellcheck_builtins[] = {
    {"spellcheck", 1, 1, bf_spellcheck, {TYPE_STR}},
};

} // namespace

void register_spellcheck() {
    oklog(REGISTER_MSG, MODULE_VERSION, aspell_version_string());
    register_builtins(spellcheck_builtins);
}
