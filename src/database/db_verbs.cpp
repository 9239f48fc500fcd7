// Verbs and prepositions. Owns the preposition table, the handles of the command, defined and
// indexed lookups, and the callable-verb cache (its buckets, entries and counters). The cache
// keys each answer by the first object with verbs on a path; any change that could alter an
// answer flushes all of it.
#include "database/db_verbs.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "database/db_objects.h"
#include "database/hooks.h"
#include "language/parser.h"
#include "language/program.h"
#include "language/sym_table.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/panic.h"
#include "runtime/storage.h"
#include "runtime/str_intern.h"
#include "runtime/utils.h"

namespace {

// ---- records ----

Object *record_of(Var obj) {
    if (obj.type == TYPE_OBJ) return dbpriv_find_object(obj.v.obj);
    if (obj.type == TYPE_ANON) return obj.v.anon;
    return nullptr;
}

Object *must_find(Var obj) {
    Object *o = record_of(obj);
    if (!o) panic_vesk("Verbs: no object in a value of type %d", obj.type);
    return o;
}

Verbdef *verb_of(db_verb_handle h, const char *operation) {
    if (!h || !h->verb) panic_vesk("%s: Null handle!", operation);
    return h->verb;
}

// The definer of a found verb as a value: OBJ, or the borrowed ANON of an anonymous object.
Var definer_value(const Object *definer) {
    if (definer->id != NOTHING) return obj_var(definer->id);
    Var anon;
    anon.type = TYPE_ANON;
    anon.v.anon = const_cast<Object *>(definer);
    return anon;
}

// The slots the type constants of the current version fill in a new frame.
bool is_constant_slot(uint32_t slot) {
    return slot < SLOT_PLAYER || (slot >= SLOT_INT && slot <= SLOT_FALSE);
}

// PUSH, short or with its operand: the variable keeps its value.
bool pushes_a_copy(const instruction &ins) {
    if (ins.extended >= 0) return false;
    return ins.opcode == OP_PUSH ||
           (ins.opcode >= OP_PUSH_SHORT && ins.opcode < OP_PUSH_SHORT + SHORT_SLOTS);
}

// Whether p, of the current version, names a type-constant slot only to push a copy of it:
// no assignment to one, and no last read that clears it. Only the main vector runs in a
// called verb's frame (a fork runs in a copy of the frame).
[[gnu::noinline]] bool program_keeps_constants(const Program *p) {
    if (p->version != CURRENT_DB_VERSION) return false;
    const Bytecodes &bc = p->main_vector;
    instruction ins;
    for (unsigned pc = 0; pc < bc.size; pc += ins.size) {
        if (!decode_instruction(bc, pc, &ins)) return false;
        if (pushes_a_copy(ins)) continue;
        if (ins.info->form == FORM_SHORT_VAR &&
            is_constant_slot(static_cast<uint32_t>(ins.opcode - ins.info->bias)))
            return false;
        for (unsigned i = 0; i < ins.num_operands; i++) {
            decoded_operand o = instruction_operand(bc, ins, i);
            if (o.kind == OPND_VAR && is_constant_slot(o.value)) return false;
        }
    }
    return true;
}

// What a call takes from the verb found, h holding one, written field by field: a whole
// struct returned would be built aside and then copied.
void take_call_info(const found_verb *h, db_verb_call_info *info) {
    Verbdef *v = h->verb;
    info->program = v->program ? v->program : null_program();
    info->owner = v->owner;
    info->definer = definer_value(h->definer);
    info->names = v->names;
    info->flags = v->perms & VERBFLAG_BITS;
    if (v->keeps_constants < 0) v->keeps_constants = program_keeps_constants(info->program);
    info->keeps_constants = v->keeps_constants;
}

void free_verb(Verbdef *v) {
    free_str(v->names);
    if (v->program) free_program(v->program);
    myfree(v, M_VERBDEF);
}

// The two-bit fields can hold 3, which no specifier has; matching treats it as its own code.
db_arg_spec dobj_spec(const Verbdef *v) {
    return static_cast<db_arg_spec>((v->perms >> 4) & 3);
}
db_arg_spec iobj_spec(const Verbdef *v) {
    return static_cast<db_arg_spec>((v->perms >> 6) & 3);
}

uint16_t specs_bits(db_arg_spec dobj, db_arg_spec iobj) {
    return static_cast<uint16_t>(((dobj & 3) << 4) | ((iobj & 3) << 6));
}

found_verb *answer(found_verb &pair, Object *definer, Verbdef *v) {
    if (!v) return nullptr;
    pair = {definer, v};
    return &pair;
}

Verbdef *named_verb(Verbdef *v, const char *name) {
    while (v && !verbcasecmp(v->names, name))
        v = v->next;
    return v;
}

// ---- prepositions ----

constexpr const char *prep_list[NUM_PREPS] = {
    "with/using",
    "at/to",
    "in front of",
    "in/inside/into",
    "on top of/on/onto/upon",
    "out of/from inside/from",
    "over",
    "through",
    "under/underneath/beneath",
    "behind",
    "beside",
    "for/about",
    "is",
    "as",
    "off/off of",
};

constexpr int MAX_PREP_WORDS = 3;

struct prep_alternative {
    int count;
    std::array<std::string, MAX_PREP_WORDS> words;
};

std::array<std::vector<prep_alternative>, NUM_PREPS> prep_table;
bool prep_table_built = false;

// Splits one alternative at its single spaces. The entries are fixed plain words, so this
// reads them as the command splitter would, without touching the splitter's shared word
// array, which the caller of a search may be holding.
prep_alternative split_alternative(const std::string &text) {
    prep_alternative alternative{0, {}};
    for (size_t start = 0; start <= text.size();) {
        size_t space = text.find(' ', start);
        if (space == std::string::npos) space = text.size();
        if (alternative.count == MAX_PREP_WORDS || space == start)
            panic_vesk("Preposition \"%s\" is not %d words or fewer", text.c_str(), MAX_PREP_WORDS);
        alternative.words[alternative.count++] = text.substr(start, space - start);
        start = space + 1;
    }
    return alternative;
}

bool phrase_matches(const prep_alternative &alternative, char **argv) {
    for (int i = 0; i < alternative.count; i++)
        if (ascii_strcasecmp(alternative.words[i].c_str(), argv[i]) != 0) return false;
    return true;
}

// The search of db_find_prep over a built table.
int find_prep(int argc, char **argv, int *first, int *last) {
    bool anywhere = first && last;
    int positions = anywhere ? argc : (argc > 0 ? 1 : 0);
    for (int at = 0; at < positions; at++)
        for (int prep = 0; prep < NUM_PREPS; prep++)
            for (const prep_alternative &alternative : prep_table[prep]) {
                bool fits = anywhere ? alternative.count <= argc - at : alternative.count == argc;
                if (!fits || !phrase_matches(alternative, argv + at)) continue;
                if (anywhere) {
                    *first = at;
                    *last = at + alternative.count - 1;
                }
                return prep;
            }
    return -1;
}

// ---- the callable-verb cache ----

constexpr unsigned VC_SIZE = 7507;
constexpr int VC_DEPTHS = 17; // chain lengths 0 to 15, then 16 or more

struct vc_entry {
    uint32_t hash;
    const Object *object; // the key: the first object with verbs on the searched path
    const char *name;     // refcounted copy of the looked-up name
    found_verb handle;    // a null verb marks a negative answer
    vc_entry *next;
};

vc_entry **vc_table = nullptr;
// 64-bit: a busy server passes 2^31 lookups within days.
int64_t verbcache_hit = 0;
int64_t verbcache_neg_hit = 0;
int64_t verbcache_miss = 0;
int64_t db_verb_generation = 0;

uint32_t entry_hash(unsigned name_hash, const Object *o) {
    return static_cast<uint32_t>(name_hash ^ ~reinterpret_cast<uintptr_t>(o));
}

vc_entry *&bucket(uint32_t hash) {
    if (!vc_table) {
        vc_table = static_cast<vc_entry **>(mymalloc(VC_SIZE * sizeof(vc_entry *), M_VC_TABLE));
        for (unsigned i = 0; i < VC_SIZE; i++)
            vc_table[i] = nullptr;
    }
    return vc_table[hash % VC_SIZE];
}

vc_entry *find_entry(uint32_t hash, const Object *o, const char *name) {
    for (vc_entry *e = bucket(hash); e; e = e->next)
        if (e->hash == hash && e->object == o && ascii_strcasecmp(e->name, name) == 0) return e;
    return nullptr;
}

vc_entry *new_entry(uint32_t hash, const Object *o, const char *name) {
    vc_entry *&head = bucket(hash);
    auto *e = static_cast<vc_entry *>(mymalloc(sizeof(vc_entry), M_VC_ENTRY));
    *e = vc_entry{hash, o, str_dup(name), {nullptr, nullptr}, head};
    head = e;
    return e;
}

std::array<Num, VC_DEPTHS> chain_histogram() {
    std::array<Num, VC_DEPTHS> counts{};
    if (!vc_table) return counts;
    for (unsigned i = 0; i < VC_SIZE; i++) {
        int depth = 0;
        for (const vc_entry *e = vc_table[i]; e && depth < VC_DEPTHS - 1; e = e->next)
            depth++;
        counts[depth]++;
    }
    return counts;
}

// The objects one lookup has taken. Most lookups take a few, kept in a short array; past
// that a hash set keeps the lookup linear in the links it follows.
class visited_objects {
  public:
    bool contains(const Object *o) const {
        for (size_t i = 0; i < count_; i++)
            if (few_[i] == o) return true;
        return !many_.empty() && many_.count(o);
    }
    // False when o was taken already.
    bool insert(const Object *o) {
        if (contains(o)) return false;
        if (count_ < few_.size())
            few_[count_++] = o;
        else
            many_.insert(o);
        return true;
    }

  private:
    std::array<const Object *, 16> few_{};
    size_t count_ = 0;
    std::unordered_set<const Object *> many_;
};

// One callable lookup: the depth-first walk over parents, split at the first object with
// verbs on each path, whose answer the cache keeps. Every object is taken once: a shared
// ancestor met again has had its whole ancestry searched already, and searching it on every
// path would cost 2^depth on a lattice of diamonds.
class callable_search {
  public:
    explicit callable_search(const char *name) : name_(name), name_hash_(str_hash(name)) {
        stack().clear();
    }

    // The entry whose cached answer this lookup found, if any.
    const vc_entry *answered = nullptr;

    found_verb *run(Object *start) {
        stack().push_back(start);
        while (!stack().empty()) {
            Object *o = pop();
            if (visited_.contains(o)) continue;
            if (!o->verbdefs) {
                visited_.insert(o);
                push_parents(o);
            } else if (found_verb *found = keyed_answer(o)) {
                return found;
            }
        }
        return nullptr;
    }

  private:
    const char *name_;
    unsigned name_hash_;
    visited_objects visited_;

    // Reused by every lookup; its content matters only during one.
    static std::vector<Object *> &stack() {
        static std::vector<Object *> objects;
        return objects;
    }

    Object *pop() {
        Object *o = stack().back();
        stack().pop_back();
        return o;
    }

    // In reverse, so that the first parent is taken first; numbers that name no object are
    // left out.
    void push_parents(const Object *o) {
        Var parents = o->parents;
        if (parents.type == TYPE_OBJ) {
            if (Object *p = dbpriv_find_object(parents.v.obj)) stack().push_back(p);
            return;
        }
        if (parents.type != TYPE_LIST) return;
        for (Num i = list_length(parents); i >= 1; i--) {
            Var p = parents.v.list[i];
            if (Object *po = p.type == TYPE_OBJ ? dbpriv_find_object(p.v.obj) : nullptr)
                stack().push_back(po);
        }
    }

    // The cached answer for key, searching key and its ancestry on a miss.
    found_verb *keyed_answer(Object *key) {
        uint32_t hash = entry_hash(name_hash_, key);
        if (vc_entry *e = find_entry(hash, key, name_)) {
            if (e->handle.verb) {
                verbcache_hit++;
                answered = e;
                return &e->handle;
            }
            verbcache_neg_hit++;
            visited_.insert(key);
            return nullptr;
        }
        verbcache_miss++;
        vc_entry *e = new_entry(hash, key, name_);
        return search_ancestry(key, e);
    }

    found_verb *search_ancestry(Object *key, vc_entry *e) {
        size_t base = stack().size();
        stack().push_back(key);
        while (stack().size() > base) {
            Object *o = pop();
            if (!visited_.insert(o)) continue;
            for (Verbdef *v = o->verbdefs; v; v = v->next)
                if ((v->perms & VERBFLAG_EXEC) && verbcasecmp(v->names, name_)) {
                    e->handle = {o, v};
                    return &e->handle;
                }
            push_parents(o);
        }
        return nullptr;
    }
};

// A repeated call of one name on one object skips the search: the answer of its last lookup
// that hit the cache is kept, and counted as the hit a repeat would be. Only for an object
// with verbs of its own: it is then the only key of its lookups, and every change that could
// alter the answer (its verbs, its parents, an ancestor's verbs or parents, a destroyed
// object) flushes the cache, which moves the generation past the memo's. A verbless object
// without children takes new parents without a flush.
struct callable_memo {
    Objid recv = NOTHING;
    const Object *record = nullptr;
    // A reference of the memo's own, until the next flush: a call that asks with this very
    // string (a program's literal, asked again and again) is answered without a compare.
    const char *name = nullptr;
    found_verb *handle = nullptr;
    int64_t generation = -1;
};

constexpr unsigned MEMO_SLOTS = 64;
callable_memo memos[MEMO_SLOTS];

callable_memo &memo_slot(Objid recv, const char *name) {
    auto mix = static_cast<uint64_t>(recv) * 31 + static_cast<unsigned char>(name[0]);
    return memos[mix % MEMO_SLOTS];
}

// Verb names are short: compared here byte by byte rather than through a library call, which
// costs more to set up than the compare.
bool same_name(const char *a, const char *b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

bool memo_answers(const callable_memo &m, Objid recv, const Object *record, const char *name) {
    return m.generation == db_verb_generation && m.recv == recv && m.record == record &&
           (m.name == name || same_name(m.name, name));
}

void forget_memo(callable_memo &m) {
    if (m.name) free_str(m.name);
    m = callable_memo{};
}

// The search of a lookup that its memo slot m does not answer, which then keeps its answer;
// counted: name is a reference-counted string, which the memo then holds.
[[gnu::noinline]] found_verb *unmemoised_search(callable_memo &m, Objid recv, Object *record,
                                                const char *name, bool counted) {
    callable_search search(name);
    found_verb *found = search.run(record);
    if (search.answered) {
        const char *kept = str_ref(counted ? name : search.answered->name);
        forget_memo(m);
        m = callable_memo{recv, record, kept, found, db_verb_generation};
    }
    return found;
}

// The search out of line, so that a repeated call pays only for the memo's tests.
[[gnu::noinline]] found_verb *search_from(Object *start, const char *name) {
    return callable_search(name).run(start);
}

found_verb *memoised_search(Objid recv, Object *record, const char *name, bool counted) {
    callable_memo &m = memo_slot(recv, name);
    if (memo_answers(m, recv, record, name)) {
        verbcache_hit++;
        return m.handle;
    }
    return unmemoised_search(m, recv, record, name, counted);
}

} // namespace

// ---- prepositions ----

void dbpriv_build_prep_table() {
    if (prep_table_built) return;
    for (int prep = 0; prep < NUM_PREPS; prep++) {
        std::string entry = prep_list[prep];
        for (size_t start = 0; start <= entry.size();) {
            size_t slash = entry.find('/', start);
            if (slash == std::string::npos) slash = entry.size();
            prep_table[prep].push_back(split_alternative(entry.substr(start, slash - start)));
            start = slash + 1;
        }
        // Longer phrases first, so that a shorter one ("off") cannot hide a longer one that
        // begins with it ("off of").
        std::stable_sort(prep_table[prep].begin(), prep_table[prep].end(),
                         [](const prep_alternative &a, const prep_alternative &b) {
                             return a.count > b.count;
                         });
    }
    prep_table_built = true;
}

int db_find_prep(int argc, char **argv, int *first, int *last) {
    dbpriv_build_prep_table();
    return find_prep(argc, argv, first, last);
}

db_prep_spec db_match_prep(const char *s) {
    dbpriv_build_prep_table();
    std::string text = s;
    const char *number = text.c_str() + (text[0] == '#' ? 1 : 0);
    char *end;
    long n = strtol(number, &end, 10);
    if (*end == '\0')
        return static_cast<db_prep_spec>(ascii_isdigit(number[0]) && n < NUM_PREPS ? n : -1);
    if (size_t slash = text.find('/'); slash != std::string::npos) text.resize(slash);
    int count;
    char **words = parse_into_words(text.data(), &count);
    return static_cast<db_prep_spec>(db_find_prep(count, words, nullptr, nullptr));
}

const char *db_unparse_prep(db_prep_spec prep) {
    if (prep == PREPSPEC_NONE) return "none";
    if (prep == PREPSPEC_ANY) return "any";
    return prep >= 0 && prep < NUM_PREPS ? prep_list[prep] : "?";
}

// ---- verb lists ----

int db_add_verb(Var obj, const char *names, Objid owner, unsigned flags, db_arg_spec dobj,
                db_prep_spec prep, db_arg_spec iobj) {
    Object *o = must_find(obj);
    db_priv_affected_callable_verb_lookup();
    auto *v = static_cast<Verbdef *>(mymalloc(sizeof(Verbdef), M_VERBDEF));
    *v = Verbdef{names,
                 nullptr,
                 owner,
                 static_cast<uint16_t>((flags & VERBFLAG_BITS) | specs_bits(dobj, iobj)),
                 static_cast<int16_t>(prep),
                 nullptr};
    int position = 1;
    Verbdef **link = &o->verbdefs;
    for (; *link; link = &(*link)->next)
        position++;
    *link = v;
    return position;
}

// h may be a handle of the cache, which the flush frees: it is read before and not after.
void db_delete_verb(db_verb_handle h) {
    Verbdef *v = verb_of(h, "DB_DELETE_VERB");
    Object *definer = h->definer;
    db_priv_affected_callable_verb_lookup();
    for (Verbdef **link = &definer->verbdefs; *link; link = &(*link)->next)
        if (*link == v) {
            *link = v->next;
            break;
        }
    free_verb(v);
}

int db_count_verbs(Var obj) {
    const Object *o = record_of(obj);
    int count = 0;
    for (const Verbdef *v = o ? o->verbdefs : nullptr; v; v = v->next)
        count++;
    return count;
}

int db_for_all_verbs(Var obj, db_verb_func fn, void *data) {
    const Object *o = record_of(obj);
    for (const Verbdef *v = o ? o->verbdefs : nullptr; v; v = v->next)
        if (fn(data, v->names)) return 1;
    return 0;
}

// ---- lookups ----

db_verb_handle db_find_command_verb(Objid oid, const char *verb, db_arg_spec dobj,
                                    db_prep_spec prep, db_arg_spec iobj) {
    static found_verb pair;
    auto fits = [=](const Verbdef *v) {
        db_arg_spec d = dobj_spec(v), i = iobj_spec(v);
        return (d == ASPEC_ANY || d == dobj) && (v->prep == PREPSPEC_ANY || v->prep == prep) &&
               (i == ASPEC_ANY || i == iobj);
    };
    Var ancestors = db_ancestors(obj_var(oid), true);
    found_verb *found = nullptr;
    for (Num k = 1; k <= list_length(ancestors) && !found; k++) {
        Object *o = dbpriv_find_object(ancestors.v.list[k].v.obj);
        for (Verbdef *v = o ? o->verbdefs : nullptr; v && !found; v = v->next)
            if (verbcasecmp(v->names, verb) && fits(v)) found = answer(pair, o, v);
    }
    free_var(ancestors);
    return found;
}

// A text that strtol reads in full, and that does not begin with white space, is a position
// (a negative one is never reached, so only names count).
db_verb_handle db_find_defined_verb(Var obj, const char *text, int allow_numbers) {
    static found_verb pair;
    Object *o = record_of(obj);
    if (!o) return nullptr;
    char *end;
    long long n = strtoll(text, &end, 10);
    if (!allow_numbers || *end != '\0' || ascii_isspace(text[0]))
        return answer(pair, o, named_verb(o->verbdefs, text));
    if (n == 0) return answer(pair, o, o->verbdefs);
    long long position = 0;
    for (Verbdef *v = o->verbdefs; v; v = v->next, position++)
        if (verbcasecmp(v->names, text) || position == n) return answer(pair, o, v);
    return nullptr;
}

db_verb_handle db_find_indexed_verb(Var obj, unsigned index) {
    static found_verb pair;
    Object *o = record_of(obj);
    if (!o || index == 0) return nullptr;
    Verbdef *v = o->verbdefs;
    for (unsigned i = 1; v && i < index; i++)
        v = v->next;
    return answer(pair, o, v);
}

// The callable lookup on an object that has a record; counted: name is reference-counted.
static db_verb_handle callable_verb_of_record(Objid o, Object *record, const char *name,
                                              bool counted) {
    if (record->verbdefs) return memoised_search(o, record, name, counted);
    return search_from(record, name);
}

db_verb_handle db_find_callable_verb(Var recv, const char *name) {
    if (recv.type == TYPE_WAIF) return nullptr;
    if (recv.type != TYPE_OBJ && recv.type != TYPE_ANON)
        panic_vesk("DB_FIND_CALLABLE_VERB: Not an object!");
    if (recv.type == TYPE_OBJ) { // valid when it has a record
        Object *record = dbpriv_find_object(recv.v.obj);
        return record ? callable_verb_of_record(recv.v.obj, record, name, false) : nullptr;
    }
    if (!is_valid(recv)) return nullptr;
    return search_from(recv.v.anon, name);
}

bool db_find_object_verb_for_call(Objid o, const char *name, db_verb_handle *h,
                                  db_verb_call_info *info) {
    Object *record = dbpriv_find_object(o); // valid when it has a record
    if (!record) return false;
    *h = callable_verb_of_record(o, record, name, true);
    if (*h) take_call_info(*h, info); // a found handle always holds its verb
    return true;
}

// ---- accessors ----

Var db_verb_definer(db_verb_handle h) {
    verb_of(h, "DB_VERB_DEFINER");
    return definer_value(h->definer);
}

const char *db_verb_names(db_verb_handle h) {
    return verb_of(h, "DB_VERB_NAMES")->names;
}

void db_set_verb_names(db_verb_handle h, const char *names) {
    Verbdef *v = verb_of(h, "DB_SET_VERB_NAMES");
    db_priv_affected_callable_verb_lookup();
    free_str(v->names);
    v->names = names;
}

Objid db_verb_owner(db_verb_handle h) {
    return verb_of(h, "DB_VERB_OWNER")->owner;
}

void db_set_verb_owner(db_verb_handle h, Objid owner) {
    verb_of(h, "DB_SET_VERB_OWNER")->owner = owner;
}

unsigned db_verb_flags(db_verb_handle h) {
    return verb_of(h, "DB_VERB_FLAGS")->perms & VERBFLAG_BITS;
}

void db_set_verb_flags(db_verb_handle h, unsigned flags) {
    Verbdef *v = verb_of(h, "DB_SET_VERB_FLAGS");
    db_priv_affected_callable_verb_lookup();
    v->perms = static_cast<uint16_t>((v->perms & ~VERBFLAG_BITS) | (flags & VERBFLAG_BITS));
}

Program *db_verb_program(db_verb_handle h) {
    Verbdef *v = verb_of(h, "DB_VERB_PROGRAM");
    return v->program ? v->program : null_program();
}

void db_set_verb_program(db_verb_handle h, Program *program) {
    Verbdef *v = verb_of(h, "DB_SET_VERB_PROGRAM");
    if (v->program) free_program(v->program);
    v->program = program;
    v->keeps_constants = -1;
}

void db_verb_arg_specs(db_verb_handle h, db_arg_spec *dobj, db_prep_spec *prep, db_arg_spec *iobj) {
    const Verbdef *v = verb_of(h, "DB_VERB_ARG_SPECS");
    *dobj = dobj_spec(v);
    *prep = static_cast<db_prep_spec>(v->prep);
    *iobj = iobj_spec(v);
}

void db_set_verb_arg_specs(db_verb_handle h, db_arg_spec dobj, db_prep_spec prep,
                           db_arg_spec iobj) {
    Verbdef *v = verb_of(h, "DB_SET_VERB_ARG_SPECS");
    db_priv_affected_callable_verb_lookup();
    v->perms = static_cast<uint16_t>(specs_bits(dobj, iobj) | (v->perms & VERBFLAG_BITS));
    v->prep = static_cast<int16_t>(prep);
}

db_verb_call_info db_verb_for_call(db_verb_handle h) {
    verb_of(h, "DB_VERB_FOR_CALL");
    db_verb_call_info info;
    take_call_info(h, &info);
    return info;
}

int db_verb_allows(db_verb_handle h, Objid progr, db_verb_flag flag) {
    const Verbdef *v = verb_of(h, "DB_VERB_FLAGS");
    return (v->perms & flag) || progr == v->owner || is_wizard(progr);
}

// ---- the callable-verb cache ----

void db_priv_affected_callable_verb_lookup() {
    if (!vc_table) return;
    db_verb_generation++;
    for (callable_memo &m : memos)
        forget_memo(m);
    for (unsigned i = 0; i < VC_SIZE; i++) {
        for (vc_entry *e = vc_table[i], *next; e; e = next) {
            next = e->next;
            free_str(e->name);
            myfree(e, M_VC_ENTRY);
        }
        vc_table[i] = nullptr;
    }
}

Var db_verb_cache_stats() {
    std::array<Num, VC_DEPTHS> counts = chain_histogram();
    Var histogram = new_list(VC_DEPTHS);
    for (int d = 0; d < VC_DEPTHS; d++)
        histogram.v.list[d + 1] = int_var(counts[d]);
    Var stats = new_list(5);
    stats.v.list[1] = int_var(verbcache_hit);
    stats.v.list[2] = int_var(verbcache_neg_hit);
    stats.v.list[3] = int_var(verbcache_miss);
    stats.v.list[4] = int_var(db_verb_generation);
    stats.v.list[5] = histogram;
    return stats;
}

void db_log_cache_stats() {
    std::array<Num, VC_DEPTHS> counts = chain_histogram();
    oklog("Verb cache stat summary: %" PRId64 " hits, %" PRId64 " misses, %" PRId64
          " generations\n",
          verbcache_hit, verbcache_miss, db_verb_generation);
    oklog("Depth   Count\n");
    for (int d = 0; d < VC_DEPTHS; d++)
        oklog("%-5d   %-5" PRId64 "\n", d, counts[d]);
    oklog("---\n");
}

// ---- for the object store ----

void dbpriv_release_verbs(Object *o) {
    Verbdef *v = o->verbdefs;
    o->verbdefs = nullptr;
    while (v) {
        Verbdef *next = v->next;
        free_verb(v);
        v = next;
    }
}

Num dbpriv_verbs_bytes(const Object *o) {
    Num bytes = 0;
    for (const Verbdef *v = o->verbdefs; v; v = v->next) {
        bytes += 41;
        if (v->names) bytes += memo_strlen(v->names);
        if (v->program) bytes += program_bytes(v->program);
    }
    return bytes;
}

void dbpriv_replace_verb_owners(Object *o, Objid from, Objid to) {
    for (Verbdef *v = o->verbdefs; v; v = v->next)
        if (v->owner == from) v->owner = to;
}
