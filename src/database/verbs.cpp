// The verb built-ins and disassemble(): argument and permission checks in their fixed order,
// then the verb operations, the compiler, the unparser or the listing. eval() reaches the
// interpreter through its hook.
#include "database/verbs.h"

#include <cinttypes>

#include "database/db_objects.h"
#include "database/hooks.h"
#include "database/property.h"
#include "language/disassemble.h"
#include "language/parser.h"
#include "language/unparse.h"
#include "runtime/hooks.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/package.h"
#include "runtime/panic.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

// Lets MOO code list, inspect, change, add, delete, compile and disassemble verbs, and evaluate
// code given as strings. A verb is named by a descriptor, a string or an index from 1, which must
// pass validation before it is used for a lookup. The readers share one chain of checks and the
// setters another, and the info and argument lists are parsed into small structs before anything
// is stored. Program text passes through the compiler on its way in and through the unparser or
// the disassembler on its way out, with callbacks that collect the lines in a list. eval runs in
// two steps, with the interpreter in between.
error validate_verb_descriptor(Var desc) {
    if (desc.type == TYPE_STR) return E_NONE;
    if (desc.type == TYPE_INT) return desc.v.num < 1 ? E_INVARG : E_NONE;
    return E_TYPE;
}

// Precondition: validate_verb_descriptor returned E_NONE for desc. Without it a 0 or negative
// index would reach the unsigned cast, and a value of another type would be read as a string
// pointer.
db_verb_handle find_described_verb(Var obj, Var desc) {
    if (desc.type == TYPE_INT) return db_find_indexed_verb(obj, static_cast<unsigned>(desc.v.num));
    return db_find_defined_verb(obj, desc.v.str, numeric_verbname_strings());
}

namespace {

// As with the property letters, the index is the bit number: "rx" parses to 1 | 4 = 5, and the
// result is handed to the store as the verb's flags.
constexpr const char verb_letters[] = "rwxd"; // VERBFLAG_READ, _WRITE, _EXEC, _DEBUG

// The order verb_info, verb_args, verb_code and disassemble check in: the object's type, the
// descriptor, the object's validity, then the lookup (E_VERBNF) and the read permission.
error readable_verb(Var o, Var desc, Objid progr, db_verb_handle *h) {
    if (!is_object_value(o)) return E_TYPE;
    if (error e = validate_verb_descriptor(desc)) return e;
    if (!is_valid_object_value(o)) return E_INVARG;
    *h = find_described_verb(o, desc);
    if (!*h) return E_VERBNF;
    return db_verb_allows(*h, progr, VERBFLAG_READ) ? E_NONE : E_PERM;
}

// The setters' first checks: the descriptor, then the object's type and validity.
error described_object_refusal(Var o, Var desc) {
    // The descriptor goes first here, unlike in readable_verb. With object 5 and descriptor 0,
    // delete_verb therefore answers E_INVARG, while verb_info answers E_TYPE.
    if (error e = validate_verb_descriptor(desc)) return e;
    return object_value_refusal(o);
}

// Skips spaces only, not tabs, and stops at the terminator, so a string of nothing but spaces ends
// up as an empty one.
const char *skip_blanks(const char *s) {
    while (*s == ' ') s++;
    return s;
}

// An info list {OBJ owner, STR letters, STR names}: E_TYPE for another shape, E_INVARG for an
// owner that is not valid, an unknown letter or names that are only blanks.
struct verb_info {
    Objid owner;
    unsigned bits;
    const char *names; // borrowed from the list, the leading blanks skipped
};

error read_verb_info(Var info, verb_info *out) {
    if (info.type != TYPE_LIST || list_length(info) != 3) return E_TYPE;
    const Var *e = info.v.list;
    if (e[1].type != TYPE_OBJ || e[2].type != TYPE_STR || e[3].type != TYPE_STR) return E_TYPE;
    out->owner = e[1].v.obj;
    // May point into the middle of the list's string, so it cannot stand in for that string where
    // a whole one is expected; the built-ins that store it make a copy.
    out->names = skip_blanks(e[3].v.str);
    if (!valid(out->owner) || !parse_flag_letters(e[2].v.str, verb_letters, &out->bits) ||
        !*out->names)
        return E_INVARG;
    return E_NONE;
}

struct arg_specs {
    db_arg_spec dobj;
    db_prep_spec prep;
    db_arg_spec iobj;
};

// Indexed by db_arg_spec in both directions, when reading a word and when printing one, so the
// order must match the enum. A new value also means changing the loop bound in read_object_spec
// and the range test in object_spec_word.
constexpr const char *object_spec_words[] = {"none", "any", "this"}; // by db_arg_spec

bool read_object_spec(const char *word, db_arg_spec *spec) {
    for (int i = 0; i < 3; i++) {
        if (!ascii_strcasecmp(word, object_spec_words[i])) {
            *spec = static_cast<db_arg_spec>(i);
            return true;
        }
    }
    return false;
}

// "none" has to be tested before db_match_prep, because that function's PREPSPEC_NONE result is
// taken here to mean an unknown word. In the other order a legitimate "none" would be refused.
bool read_prep_spec(const char *word, db_prep_spec *prep) {
    if (!ascii_strcasecmp(word, "none")) *prep = PREPSPEC_NONE;
    else if (!ascii_strcasecmp(word, "any")) *prep = PREPSPEC_ANY;
    else if ((*prep = db_match_prep(word)) == PREPSPEC_NONE) return false;
    return true;
}

// A LIST of exactly three STR (else E_TYPE) holding known words (else E_INVARG).
error read_arg_specs(Var args, arg_specs *out) {
    if (args.type != TYPE_LIST || list_length(args) != 3) return E_TYPE;
    const Var *e = args.v.list;
    // All three types are checked before any word is read, so {"foo", "none", 3} gives E_TYPE and
    // not E_INVARG for the unknown "foo".
    for (int i = 1; i <= 3; i++)
        if (e[i].type != TYPE_STR) return E_TYPE;
    if (!read_object_spec(e[1].v.str, &out->dobj) || !read_prep_spec(e[2].v.str, &out->prep) ||
        !read_object_spec(e[3].v.str, &out->iobj))
        return E_INVARG;
    return E_NONE;
}

const char *object_spec_word(db_arg_spec spec) {
    // Guards the table access below: a value outside the enum's range would read past the array,
    // so the server stops instead.
    if (spec < ASPEC_NONE || spec > ASPEC_THIS) panic_vesk("UNPARSE_ARG_SPEC: Unknown db_arg_spec!");
    return object_spec_words[spec];
}

int append_names(void *data, const char *names) {
    Var *list = static_cast<Var *>(data);
    *list = listappend(*list, str_var(str_ref(names)));
    return 0;
}

void append_line(void *data, const char *line) {
    Var *list = static_cast<Var *>(data);
    *list = listappend(*list, str_dup_var(line));
}

// Swaps the arguments: the disassembler calls back with the line first, the unparser with the data
// first.
void append_listing_line(const char *line, void *data) { append_line(data, line); }

// The number a log line shows for an object: -1 for an anonymous one, which has none.
Num log_number(Var o) { return o.type == TYPE_OBJ ? o.v.obj : -1; }

// Stores both values as they are, without taking a reference, so a caller that only borrows a
// value must pass its own reference to it.
Var pair(Var first, Var second) {
    Var r = new_list(2);
    r.v.list[1] = first;
    r.v.list[2] = second;
    return r;
}

// True for an empty list, so set_verb_code accepts a program of no lines.
bool all_strings(Var list) {
    for (Num i = 1; i <= list_length(list); i++)
        if (list.v.list[i].type != TYPE_STR) return false;
    return true;
}

} // namespace

static package bf_verbs(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var o = args[1];
    if (error e = object_value_refusal(o)) return make_error_pack(e);
    if (!db_object_allows(o, progr, OBJFLAG_READ)) return make_error_pack(E_PERM);
    Var names = new_list(0);
    db_for_all_verbs(o, append_names, &names);
    return make_var_pack(names);
}

static package bf_verb_info(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    db_verb_handle h = nullptr;
    // Covers every refusal, so h is set and readable below.
    if (error e = readable_verb(args[1], args[2], progr, &h)) return make_error_pack(e);
    Var r = new_list(3);
    r.v.list[1] = obj_var(db_verb_owner(h));
    r.v.list[2] = flag_letters(db_verb_flags(h), verb_letters);
    r.v.list[3] = str_var(str_ref(db_verb_names(h)));
    return make_var_pack(r);
}

static package bf_set_verb_info(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var o = args[1];
    if (error e = described_object_refusal(o, args[2])) return make_error_pack(e);
    verb_info info;
    // The new info is checked before the verb is looked up: a bad list on a missing verb reports
    // the list's error, not E_VERBNF.
    if (error e = read_verb_info(args[3], &info)) return make_error_pack(e);
    db_verb_handle h = find_described_verb(o, args[2]);
    if (!h) return make_error_pack(E_VERBNF);
    // Write permission on the verb does not allow giving it away; for anyone but a wizard the
    // owner in the list must be the present one.
    if (!db_verb_allows(h, progr, VERBFLAG_WRITE) ||
        (!is_wizard(progr) && db_verb_owner(h) != info.owner))
        return make_error_pack(E_PERM);
    db_set_verb_owner(h, info.owner);
    db_set_verb_flags(h, info.bits);
    // Copied because info.names belongs to the argument list and may start after skipped blanks.
    db_set_verb_names(h, str_dup(info.names));
    return no_var_pack();
}

static package bf_verb_args(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    db_verb_handle h = nullptr;
    if (error e = readable_verb(args[1], args[2], progr, &h)) return make_error_pack(e);
    arg_specs s;
    db_verb_arg_specs(h, &s.dobj, &s.prep, &s.iobj);
    Var r = new_list(3);
    r.v.list[1] = str_dup_var(object_spec_word(s.dobj));
    r.v.list[2] = str_dup_var(db_unparse_prep(s.prep));
    r.v.list[3] = str_dup_var(object_spec_word(s.iobj));
    return make_var_pack(r);
}

static package bf_set_verb_args(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var o = args[1];
    if (error e = described_object_refusal(o, args[2])) return make_error_pack(e);
    arg_specs s;
    // Fills all three specs or fails, so the verb never gets a half-read set.
    if (error e = read_arg_specs(args[3], &s)) return make_error_pack(e);
    db_verb_handle h = find_described_verb(o, args[2]);
    if (!h) return make_error_pack(E_VERBNF);
    if (!db_verb_allows(h, progr, VERBFLAG_WRITE)) return make_error_pack(E_PERM);
    db_set_verb_arg_specs(h, s.dobj, s.prep, s.iobj);
    return no_var_pack();
}

static package bf_add_verb(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var o = args[1];
    verb_info info;
    // Both lists are judged before the object, so their errors win over an invalid o.
    if (error e = read_verb_info(args[2], &info)) return make_error_pack(e);
    arg_specs s;
    if (error e = read_arg_specs(args[3], &s)) return make_error_pack(e);
    // Only validity is tested, so a value that is not an object gives E_INVARG here rather than
    // the E_TYPE of the other verb built-ins.
    if (!is_valid_object_value(o)) return make_error_pack(E_INVARG);
    if (!db_object_allows(o, progr, OBJFLAG_WRITE) || (progr != info.owner && !is_wizard(progr)))
        return make_error_pack(E_PERM);
    return make_int_pack(
        db_add_verb(o, str_dup(info.names), info.owner, info.bits, s.dobj, s.prep, s.iobj));
}

static package bf_delete_verb(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var o = args[1];
    if (error e = described_object_refusal(o, args[2])) return make_error_pack(e);
    // Deleting takes write permission on the object, not on the verb. The test precedes the
    // lookup, so a caller without it gets E_PERM whether or not the verb exists.
    if (!db_object_allows(o, progr, OBJFLAG_WRITE)) return make_error_pack(E_PERM);
    db_verb_handle h = find_described_verb(o, args[2]);
    if (!h) return make_error_pack(E_VERBNF);
    db_delete_verb(h);
    return no_var_pack();
}

static package bf_verb_code(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    db_verb_handle h = nullptr;
    if (error e = readable_verb(args[1], args[2], progr, &h)) return make_error_pack(e);
    bool fully_paren = args.flag(3);
    // Indentation is on unless the fourth argument is given and false, hence the has() test before
    // the flag.
    bool indent = !args.has(4) || args.flag(4);
    Var lines = new_list(0);
    unparse_program(db_verb_program(h), append_line, &lines, fully_paren, indent, -1);
    return make_var_pack(lines);
}

static package bf_set_verb_code(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var o = args[1], code = args[3];
    // The lines and the object's type are checked ahead of the descriptor, and the object's
    // validity after it.
    if (!all_strings(code) || !is_object_value(o)) return make_error_pack(E_TYPE);
    if (error e = validate_verb_descriptor(args[2])) return make_error_pack(e);
    if (!is_valid_object_value(o)) return make_error_pack(E_INVARG);
    db_verb_handle h = find_described_verb(o, args[2]);
    if (!h) return make_error_pack(E_VERBNF);
    // Two separate conditions: a player without the programmer bit cannot set code even on a verb
    // he may write to.
    if (!is_programmer(progr) || !db_verb_allows(h, progr, VERBFLAG_WRITE))
        return make_error_pack(E_PERM);
    // errors is the result in every case below. When compiling fails prog is null, neither branch
    // runs and the verb keeps its old program.
    Var errors;
    Program *prog = parse_list_as_program(code, &errors);
    if (prog && task_timed_out) {
        free_program(prog); // the task's time ran out while compiling: the old program stays
    } else if (prog) {
        // Logged only when the new program is really going in.
        oklog("CODE_CHANGE: %s (#%" PRId64 ") set verb #%" PRId64 ":%s\n", db_object_name(progr),
              progr, log_number(o), db_verb_names(h));
        db_set_verb_program(h, prog);
    }
    return make_var_pack(errors);
}

static package bf_respond_to(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var o = args[1];
    if (error e = object_value_refusal(o)) return make_error_pack(e);
    db_verb_handle h = db_find_callable_verb(o, args.str(2));
    // No callable verb gives 0 whatever the permissions; read permission only decides how much a
    // hit reveals. Without it the answer is a plain 1, with it {definer, names}.
    if (!h) return make_int_pack(0);
    if (!db_object_allows(o, progr, OBJFLAG_READ)) return make_int_pack(1);
    // pair keeps what it is given, so the definer, which the handle still refers to, is passed
    // with a reference of its own.
    return make_var_pack(pair(var_ref(db_verb_definer(h)), str_var(str_ref(db_verb_names(h)))));
}

// Entered first with the lines; re-entered at pc 2 with the value the evaluated program
// returned in place of the argument list.
static package bf_eval(Var arglist, unsigned char next, void *, Objid progr) {
    // Must come before bf_args is built: on re-entry arglist is no argument list but the program's
    // value. It moves into the result, so a program that returns 7 makes eval give {1, 7}.
    if (next != 1) return make_var_pack(pair(int_var(1), arglist));
    bf_args args(arglist);
    if (!is_programmer(progr)) return make_error_pack(E_PERM);
    // The table checks only the first argument's type, as eval takes any number of lines; the rest
    // are tested here.
    if (!all_strings(args.list())) return make_error_pack(E_TYPE);
    Var errors;
    Program *prog = parse_list_as_program(args.list(), &errors);
    // Placed before the test of prog, so an attempt that does not compile is logged too. Only the
    // first line is shown, and the minimum of one argument guarantees that it exists.
    oklog("CODE_EVAL: %s (#%" PRId64 ") evaluated: %s\n", db_object_name(progr), progr,
          args.str(1));
    // errors has one way out on each path: into the {0, errors} result on failure, freed below on
    // success.
    if (!prog) return make_var_pack(pair(int_var(0), errors));
    free_var(errors);
    // When no frame could be started the program still belongs to this function and must be freed.
    // After a successful start it must not be, since the frame is about to run it.
    if (!start_eval_frame(prog)) {
        free_program(prog);
        return make_error_pack(E_MAXREC);
    }
    // Hands control to the new frame; the 2 comes back as next when the program returns, which
    // leads to the first branch above.
    return make_call_pack(2, nullptr);
}

static package bf_disassemble(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    db_verb_handle h = nullptr;
    if (error e = readable_verb(args[1], args[2], progr, &h)) return make_error_pack(e);
    Var lines = new_list(0);
    disassemble(db_verb_program(h), append_listing_line, &lines);
    return make_var_pack(lines);
}

// Objects and descriptors are TYPE_ANY because each admits several types, which the functions sort
// out. For eval, -1 means no upper limit on the arguments.
constexpr bf_spec verb_builtins[] = {
    {"verbs", 1, 1, bf_verbs, {TYPE_ANY}},
    {"verb_info", 2, 2, bf_verb_info, {TYPE_ANY, TYPE_ANY}},
    {"set_verb_info", 3, 3, bf_set_verb_info, {TYPE_ANY, TYPE_ANY, TYPE_LIST}},
    {"verb_args", 2, 2, bf_verb_args, {TYPE_ANY, TYPE_ANY}},
    {"set_verb_args", 3, 3, bf_set_verb_args, {TYPE_ANY, TYPE_ANY, TYPE_LIST}},
    {"add_verb", 3, 3, bf_add_verb, {TYPE_ANY, TYPE_LIST, TYPE_LIST}},
    {"delete_verb", 2, 2, bf_delete_verb, {TYPE_ANY, TYPE_ANY}},
    {"verb_code", 2, 4, bf_verb_code, {TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY}},
    {"set_verb_code", 3, 3, bf_set_verb_code, {TYPE_ANY, TYPE_ANY, TYPE_LIST}},
    {"respond_to", 2, 2, bf_respond_to, {TYPE_ANY, TYPE_STR}},
    {"eval", 1, -1, bf_eval, {TYPE_STR}},
};

constexpr bf_spec disassemble_builtins[] = {
    {"disassemble", 2, 2, bf_disassemble, {TYPE_ANY, TYPE_ANY}},
};

void register_verbs() { register_builtins(verb_builtins); }
// disassemble has its own table and registration, so register_verbs alone does not make it
// available.
void register_disassemble() { register_builtins(disassemble_builtins); }
