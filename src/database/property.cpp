// The property built-ins: argument and permission checks in their fixed order, then the
// definition operations of the property store.
#include "database/property.h"

#include <cstring>

#include "database/db_objects.h"
#include "database/db_properties.h"
#include "runtime/hooks.h"
#include "runtime/list.h"
#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

// Answers the questions MOO code asks about properties: listing them, reading and changing owner
// and flags, adding, deleting and clearing them. Each built-in wraps its argument list in bf_args,
// settles the object value first or right after the info list, finds the property through a
// handle, tests permission and only then touches the store. A failed step returns an error pack at
// once, so the order of the checks decides which error a caller sees. The object-value and
// flag-letter helpers at the top have external linkage because the verb built-ins use them too.
bool is_object_value(Var v) {
    return v.type == TYPE_OBJ || v.type == TYPE_ANON || v.type == TYPE_WAIF;
}

bool is_valid_object_value(Var v) {
    if (v.type == TYPE_OBJ) return valid(v.v.obj);
    return v.type == TYPE_ANON && is_valid(v);
}

// Works by position: for "WR" against "rwc", W is found at index 1 and R at index 0, so f becomes
// 2 | 1 = 3. A repeated letter sets the same bit again, and empty text gives 0. On failure *bits
// is left unwritten, so callers must not read it then.
bool parse_flag_letters(const char *text, const char *letters, unsigned *bits) {
    unsigned f = 0;
    for (const char *c = text; *c; c++) {
        const char *at = strchr(letters, ascii_tolower(*c));
        if (!at) return false;
        f |= 1u << (at - letters);
    }
    *bits = f;
    return true;
}

// The inverse of parse_flag_letters: bits 3 with "rwc" gives "rw". The buffer holds eight letters
// and the terminator, which is why the loop stops at 8.
Var flag_letters(unsigned bits, const char *letters) {
    char text[9];
    char *p = text;
    for (unsigned i = 0; letters[i] && i < 8; i++)
        if (bits & (1u << i)) *p++ = letters[i];
    *p = '\0';
    return str_dup_var(text);
}

// Callers write if (error e = ...), so E_NONE has to count as false. A WAIF passes the type test
// but is never valid, so it gets E_INVARG, not E_TYPE.
error object_value_refusal(Var v) {
    if (!is_object_value(v)) return E_TYPE;
    return is_valid_object_value(v) ? E_NONE : E_INVARG;
}

namespace {

// The index of a letter is its bit number, and the parsed bits go to the store unchanged, so this
// order must stay in step with the PROPFLAG values.
constexpr const char property_letters[] = "rwc"; // PROPFLAG_READ, _WRITE, _CHOWN

// An info list {OBJ owner, STR letters [, STR new name]}.
struct prop_info {
    Objid owner;
    unsigned bits;
    const char *new_name; // null without a third element
};

// The shape first (E_TYPE), then the owner's validity and the letters (E_INVARG).
error read_prop_info(Var info, prop_info *out) {
    // Anything but a list counts as length 0 and fails the range test below, so e is read only for
    // a real list. Elements count from 1.
    Num n = info.type == TYPE_LIST ? list_length(info) : 0;
    if (n < 2 || n > 3) return E_TYPE;
    const Var *e = info.v.list;
    if (e[1].type != TYPE_OBJ || e[2].type != TYPE_STR || (n == 3 && e[3].type != TYPE_STR))
        return E_TYPE;
    out->owner = e[1].v.obj;
    // Borrowed from the info list, so it is usable only while that list lives.
    out->new_name = n == 3 ? e[3].v.str : nullptr;
    if (!valid(out->owner)) return E_INVARG;
    if (!parse_flag_letters(e[2].v.str, property_letters, &out->bits)) return E_INVARG;
    return E_NONE;
}

// An ordinary property found on o or an ancestor; a built-in or a miss leaves ptr null.
db_prop_handle find_ordinary(Var o, const char *name) {
    // Dropping the pointer of a built-in lets callers report it as E_PROPNF with a single null
    // test.
    db_prop_handle h = db_find_property(o, name, nullptr);
    if (h.built_in) h.ptr = nullptr;
    return h;
}

int append_name(void *data, const char *name) {
    // listappend returns the list to use from then on, so it is stored back through data into the
    // caller's variable.
    Var *names = static_cast<Var *>(data);
    *names = listappend(*names, str_var(str_ref(name)));
    return 0;
}

} // namespace

static package bf_properties(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var o = args[1];
    if (error e = object_value_refusal(o)) return make_error_pack(e);
    if (!db_object_allows(o, progr, OBJFLAG_READ)) return make_error_pack(E_PERM);
    Var names = new_list(0);
    db_for_all_propdefs(o, append_name, &names);
    return make_var_pack(names);
}

static package bf_property_info(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var o = args[1];
    if (error e = object_value_refusal(o)) return make_error_pack(e);
    db_prop_handle h = find_ordinary(o, args.str(2));
    if (!h.ptr) return make_error_pack(E_PROPNF);
    if (!db_property_allows(h, progr, PROPFLAG_READ)) return make_error_pack(E_PERM);
    Var r = new_list(2);
    r.v.list[1] = obj_var(db_property_owner(h));
    r.v.list[2] = flag_letters(db_property_flags(h), property_letters);
    return make_var_pack(r);
}

static package bf_set_property_info(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var o = args[1];
    const char *name = args.str(2);
    if (error e = object_value_refusal(o)) return make_error_pack(e);
    prop_info info;
    if (error e = read_prop_info(args[3], &info)) return make_error_pack(e);
    db_prop_handle h = find_ordinary(o, name);
    if (!h.ptr) return make_error_pack(E_PROPNF);
    if (!db_property_allows(h, progr, PROPFLAG_WRITE)) return make_error_pack(E_PERM);
    // Only a wizard may give a property to another owner: for a property of #5, info {#7, "r"}
    // from programmer #5 ends in E_PERM.
    if (!is_wizard(progr) && db_property_owner(h) != info.owner) return make_error_pack(E_PERM);
    if (info.new_name) {
        // The rename comes before the other changes because it can still be refused; owner and
        // flags are then untouched.
        if (!db_rename_propdef(o, name, info.new_name)) return make_error_pack(E_INVARG);
        // Looked up again under the new name, since the handle was obtained before the definition
        // changed.
        h = find_ordinary(o, info.new_name);
    }
    db_set_property_owner(h, info.owner);
    db_set_property_flags(h, info.bits);
    return no_var_pack();
}

static package bf_add_property(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var o = args[1];
    prop_info info;
    // The info list is judged before the object, so a malformed list gives E_TYPE even when o is
    // no longer valid.
    if (error e = read_prop_info(args[4], &info)) return make_error_pack(e);
    // A third element means a rename, which makes no sense for a property that does not exist yet.
    if (info.new_name) return make_error_pack(E_TYPE);
    if (error e = object_value_refusal(o)) return make_error_pack(e);
    // Write access to the object is not enough: a programmer who is no wizard must also name
    // himself as owner.
    if (!db_object_allows(o, progr, OBJFLAG_WRITE) || (progr != info.owner && !is_wizard(progr)))
        return make_error_pack(E_PERM);
    if (!db_add_propdef(o, args.str(2), args[3], info.owner, info.bits))
        return make_error_pack(E_INVARG);
    return no_var_pack();
}

static package bf_delete_property(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var o = args[1];
    if (error e = object_value_refusal(o)) return make_error_pack(e);
    if (!db_object_allows(o, progr, OBJFLAG_WRITE)) return make_error_pack(E_PERM);
    if (!db_delete_propdef(o, args.str(2))) return make_error_pack(E_PROPNF);
    return no_var_pack();
}

static package bf_clear_property(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var o = args[1];
    if (error e = object_value_refusal(o)) return make_error_pack(e);
    // Uses the plain lookup, not find_ordinary, so that a built-in property is answered with
    // E_PERM instead of E_PROPNF.
    db_prop_handle h = db_find_property(o, args.str(2), nullptr);
    if (!h.ptr) return make_error_pack(E_PROPNF);
    if (h.built_in || !db_property_allows(h, progr, PROPFLAG_WRITE)) return make_error_pack(E_PERM);
    // On the object that defines the property there is no ancestor's value to fall back on, so it
    // cannot be cleared there.
    if (db_is_property_defined_on(h, o)) return make_error_pack(E_INVARG);
    db_set_property_value(h, clear);
    return no_var_pack();
}

static package bf_is_clear_property(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var o = args[1];
    // Skips object_value_refusal, so a value that is no object at all gives E_INVARG here, where
    // the other property built-ins give E_TYPE.
    if (!is_valid_object_value(o)) return make_error_pack(E_INVARG);
    db_prop_handle h = db_find_property(o, args.str(2), nullptr);
    if (!h.ptr) return make_error_pack(E_PROPNF);
    // Answered before the permission test: a built-in property is never clear, whoever asks.
    if (h.built_in) return make_int_pack(0);
    if (!db_property_allows(h, progr, PROPFLAG_READ)) return make_error_pack(E_PERM);
    return make_int_pack(db_property_value(h).type == TYPE_CLEAR);
}

// Object arguments are declared TYPE_ANY because OBJ, ANON and WAIF must all get through; the
// functions do the type test themselves.
constexpr bf_spec property_builtins[] = {
    {"properties", 1, 1, bf_properties, {TYPE_ANY}},
    {"property_info", 2, 2, bf_property_info, {TYPE_ANY, TYPE_STR}},
    {"set_property_info", 3, 3, bf_set_property_info, {TYPE_ANY, TYPE_STR, TYPE_LIST}},
    {"add_property", 4, 4, bf_add_property, {TYPE_ANY, TYPE_STR, TYPE_ANY, TYPE_LIST}},
    {"delete_property", 2, 2, bf_delete_property, {TYPE_ANY, TYPE_STR}},
    {"clear_property", 2, 2, bf_clear_property, {TYPE_ANY, TYPE_STR}},
    {"is_clear_property", 2, 2, bf_is_clear_property, {TYPE_ANY, TYPE_STR}},
};

void register_property() { register_builtins(property_builtins); }
