// The operators, the list and map building, indexing (a waif's through its class's verbs) and
// property access of the interpreter: what each accepts, what it computes through the value
// runtime's and the database's routines, and the errors it reports. Owns the streams in which
// type-mismatch and not-found messages are composed (main thread only).
#include "interpreter/eval_vm.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/waif.h"
#include "interpreter/execute.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/numbers.h"
#include "runtime/panic.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

// ---- reports ---------------------------------------------------------------------------------

package type_mismatch(var_type got, std::initializer_list<var_type> expected) {
    static Stream *s = new_stream(100);
    stream_printf(s, "%s (expected", unparse_error(E_TYPE));
    size_t n = expected.size(), i = 0;
    Var codes = new_list(static_cast<int>(n));
    for (var_type t : expected) {
        stream_printf(s, " %s,", parse_type(t));
        codes.v.list[++i] = int_var(language_type_code(t));
        if (i + 1 == n) {
            stream_delete_char(s);
            stream_add_string(s, " or");
        }
    }
    stream_delete_char(s);
    stream_printf(s, "; got %s)", parse_type(got));
    Var value = new_list(2);
    value.v.list[1] = codes;
    value.v.list[2] = int_var(language_type_code(got));
    return make_raise_pack(E_TYPE, reset_stream(s), value);
}

namespace {

bool is_number(Var v) { return v.type == TYPE_INT || v.type == TYPE_FLOAT; }

// Every type a map can be keyed by. NONE and CLEAR are refused with the collections, so that no
// value of Vesk's reaches the map's own refusal, which stops the server.
bool valid_key(Var key) {
    switch (key.type) {
    case TYPE_STR:
    case TYPE_INT:
    case TYPE_OBJ:
    case TYPE_ERR:
    case TYPE_FLOAT:
    case TYPE_ANON:
    case TYPE_WAIF:
    case TYPE_BOOL:
        return true;
    default:
        return false;
    }
}

package key_mismatch(var_type got) {
    return type_mismatch(got, {TYPE_STR, TYPE_INT, TYPE_OBJ, TYPE_ERR, TYPE_FLOAT, TYPE_ANON,
                               TYPE_WAIF, TYPE_BOOL});
}

package released_mismatch(Var a, Var b, var_type got, std::initializer_list<var_type> expected) {
    free_var(a);
    free_var(b);
    return type_mismatch(got, expected);
}

// Consumes v; the space package when v is past the limit in option-cache slot `slot`.
package checked(Var v, Num bytes, server_option_slot slot) {
    if (bytes <= server_int_option_cached(slot)) return make_var_pack(v);
    free_var(v);
    return make_space_pack();
}

package checked_list(Var list) {
    return checked(list, value_bytes(list), SVO_MAX_LIST_VALUE_BYTES);
}

package concatenation(Var a, Var b) {
    size_t la = static_cast<size_t>(memo_strlen(a.v.str));
    size_t lb = static_cast<size_t>(memo_strlen(b.v.str));
    if (static_cast<Num>(la + lb) > server_int_option_cached(SVO_MAX_STRING_CONCAT)) {
        free_var(a);
        free_var(b);
        return make_space_pack();
    }
    // A left operand held only here grows in place, so that a string built up in a loop costs
    // amortised constant time per step rather than a copy of all it holds so far.
    if (la > 0 && refcount_of(a.v.str) == 1 && la + lb < INT32_MAX) {
        char *r = str_append_unshared(const_cast<char *>(a.v.str), b.v.str, lb);
        free_var(b);
        return make_var_pack(str_var(r));
    }
    char *r = static_cast<char *>(mymalloc(la + lb + 1, M_STRING));
    memcpy(r, a.v.str, la);
    memcpy(r + la, b.v.str, lb + 1);
    free_var(a);
    free_var(b);
    return make_var_pack(str_var(r));
}

// The expected and found types of an ADD that cannot be made, by the left operand l and the
// right operand r, in the order of precedence the messages follow.
package add_mismatch(Var l, Var r) {
    if (l.type == TYPE_STR) return released_mismatch(l, r, r.type, {TYPE_STR});
    if (r.type == TYPE_STR && !is_number(l)) return released_mismatch(l, r, l.type, {TYPE_STR});
    if (l.type == TYPE_INT) return released_mismatch(l, r, r.type, {TYPE_INT});
    if (l.type == TYPE_FLOAT) return released_mismatch(l, r, r.type, {TYPE_FLOAT});
    if (is_number(r)) return released_mismatch(l, r, l.type, {r.type});
    return released_mismatch(l, r, l.type, {TYPE_INT, TYPE_FLOAT, TYPE_STR});
}

// One of the number runtime's operations on two INTs or two FLOATs; E_TYPE names the first
// operand that is not a number, or the right one when the two differ in type.
package numeric(Var (*operation)(Var, Var), Var a, Var b) {
    if (is_number(a) && is_number(b)) {
        Var r = operation(a, b);
        if (r.type != TYPE_ERR) return make_var_pack(r);
        if (r.v.err != E_TYPE) return make_error_pack(r.v.err);
    }
    return released_mismatch(a, b, is_number(a) ? b.type : a.type, {TYPE_INT, TYPE_FLOAT});
}

} // namespace

// ---- arithmetic ------------------------------------------------------------------------------

package vm_add(Var a, Var b) {
    if (is_number(a) && is_number(b)) {
        Var r = do_add(a, b);
        if (r.type != TYPE_ERR) return make_var_pack(r);
        if (r.v.err != E_TYPE) return make_error_pack(r.v.err);
        return add_mismatch(a, b);
    }
    if (a.type == TYPE_STR && b.type == TYPE_STR) return concatenation(a, b);
    // A list result is held to the list limit like every other list-changing instruction, or
    // `l = l + l` in a loop doubles a list to gigabytes in thirty cheap steps.
    if (a.type == TYPE_LIST)
        return checked_list(b.type == TYPE_LIST ? listconcat(a, b) : listappend(a, b));
    return add_mismatch(a, b);
}

package vm_subtract(Var a, Var b) { return numeric(do_subtract, a, b); }
package vm_multiply(Var a, Var b) { return numeric(do_multiply, a, b); }
package vm_divide(Var a, Var b) { return numeric(do_divide, a, b); }
package vm_modulus(Var a, Var b) { return numeric(do_modulus, a, b); }

package vm_power(Var a, Var b) {
    Var r = do_power(a, b);
    free_var(a);
    free_var(b);
    return r.type == TYPE_ERR ? make_error_pack(r.v.err) : make_var_pack(r);
}

package vm_negate(Var a) {
    if (a.type == TYPE_INT) return make_int_pack(static_cast<Num>(0 - static_cast<uint64_t>(a.v.num)));
    if (a.type == TYPE_FLOAT) return make_float_pack(-a.v.fnum);
    free_var(a);
    return type_mismatch(a.type, {TYPE_INT, TYPE_FLOAT});
}

// ---- comparison ------------------------------------------------------------------------------

namespace {

// The order of a and b (-1, 0, 1), or false when they cannot be ordered. Two BOOLs order by
// truth, as compare() orders them, rather than passing for equal.
bool order_of(Var a, Var b, int *order) {
    if (is_number(a) && is_number(b)) {
        Var c = compare_numbers(a, b);
        *order = static_cast<int>(c.v.num);
        return c.type == TYPE_INT;
    }
    if (a.type != b.type) return false;
    switch (a.type) {
    case TYPE_STR:
        *order = three_way(ascii_strcasecmp(a.v.str, b.v.str), 0);
        return true;
    case TYPE_OBJ:
        *order = compare_integers(a.v.obj, b.v.obj);
        return true;
    case TYPE_ERR:
        *order = three_way(static_cast<int>(a.v.err), static_cast<int>(b.v.err));
        return true;
    case TYPE_BOOL:
        *order = three_way(static_cast<int>(a.v.truth), static_cast<int>(b.v.truth));
        return true;
    default:
        return false; // lists, maps, anonymous objects and waifs have no order
    }
}

bool holds(ordinary_opcode op, int order) {
    switch (op) {
    case OP_LT:
        return order < 0;
    case OP_LE:
        return order <= 0;
    case OP_GT:
        return order > 0;
    default:
        return order >= 0;
    }
}

} // namespace

package vm_compare(ordinary_opcode op, Var a, Var b) {
    int order;
    if (!order_of(a, b, &order)) return released_mismatch(a, b, b.type, {a.type});
    free_var(a);
    free_var(b);
    return make_int_pack(holds(op, order));
}

package vm_in(Var a, Var b) {
    Num position;
    if (b.type == TYPE_STR && a.type == TYPE_STR)
        position = strindex(b.v.str, memo_strlen(b.v.str), a.v.str, memo_strlen(a.v.str), 0);
    else if (b.type == TYPE_LIST || b.type == TYPE_MAP)
        position = ismember(a, b, 0);
    else
        return released_mismatch(a, b, b.type, {TYPE_LIST, TYPE_MAP});
    free_var(a);
    free_var(b);
    return make_int_pack(position);
}

// ---- bit operations --------------------------------------------------------------------------

namespace {

constexpr uint64_t SHIFT_BITS = 64;

// a shifted by a count already known to be below 64 and above 0; shifts work on the unsigned
// bits, so the right shift fills with zeros and no shift is undefined.
Num shifted(extended_opcode op, Num a, uint64_t count) {
    uint64_t bits = static_cast<uint64_t>(a);
    return static_cast<Num>(op == EOP_BITSHL ? bits << count : bits >> count);
}

} // namespace

package vm_bitwise(extended_opcode op, Var a, Var b) {
    if (a.type != TYPE_INT || b.type != TYPE_INT)
        return released_mismatch(a, b, a.type != TYPE_INT ? a.type : b.type, {TYPE_INT});
    Num x = a.v.num, y = b.v.num;
    switch (op) {
    case EOP_BITOR:
        return make_int_pack(x | y);
    case EOP_BITAND:
        return make_int_pack(x & y);
    case EOP_BITXOR:
        return make_int_pack(x ^ y);
    default:
        break;
    }
    uint64_t count = static_cast<uint64_t>(y); // negative counts read as huge ones
    if (count > SHIFT_BITS) return make_error_pack(E_INVARG);
    if (count == SHIFT_BITS) return make_int_pack(0);
    if (count == 0) return make_int_pack(x);
    return make_int_pack(shifted(op, x, count));
}

package vm_complement(Var a) {
    if (a.type == TYPE_INT) return make_int_pack(~a.v.num);
    free_var(a);
    return type_mismatch(a.type, {TYPE_INT});
}

// ---- building lists and maps -----------------------------------------------------------------

package vm_list_add_tail(Var list, Var value) {
    if (list.type != TYPE_LIST) return released_mismatch(list, value, list.type, {TYPE_LIST});
    return checked_list(listappend(list, value));
}

package vm_list_append(Var list, Var other) {
    if (list.type != TYPE_LIST || other.type != TYPE_LIST)
        return released_mismatch(list, other, list.type != TYPE_LIST ? list.type : other.type,
                                 {TYPE_LIST});
    return checked_list(listconcat(list, other));
}

package vm_map_insert(Var map, Var key, Var value) {
    if (map.type != TYPE_MAP || !valid_key(key)) {
        free_var(value);
        if (map.type != TYPE_MAP) return released_mismatch(map, key, map.type, {TYPE_MAP});
        free_var(map);
        free_var(key);
        return key_mismatch(key.type);
    }
    Var m = mapinsert(map, key, value);
    return checked(m, value_bytes(m), SVO_MAX_MAP_VALUE_BYTES);
}

// ---- indexing and ranges ---------------------------------------------------------------------

namespace {

Num length_of(Var v) { return v.type == TYPE_LIST ? list_length(v) : memo_strlen(v.v.str); }

bool in_bounds(Var base, Var index) {
    return index.v.num >= 1 && index.v.num <= length_of(base);
}

// A new list of the values, whose references pass to it.
Var list_of_values(std::initializer_list<Var> values) {
    Var l = new_list(static_cast<int>(values.size()));
    int i = 0;
    for (Var v : values)
        l.v.list[++i] = v;
    return l;
}

package released_error(error e, std::initializer_list<Var> operands) {
    for (Var v : operands)
        free_var(v);
    return make_error_pack(e);
}

package released_type_mismatch(std::initializer_list<Var> operands, var_type got,
                               std::initializer_list<var_type> expected) {
    for (Var v : operands)
        free_var(v);
    return type_mismatch(got, expected);
}

package released_key_mismatch(std::initializer_list<Var> operands, var_type got) {
    for (Var v : operands)
        free_var(v);
    return key_mismatch(got);
}

// The verb a waif's class answers indexing with, made once: the colon marks a waif's verb.
const char *waif_index_verb(bool set) {
    static const char *index_verb = str_dup(":_index");
    static const char *set_index_verb = str_dup(":_set_index");
    return set ? set_index_verb : index_verb;
}

// INDEX or INDEXSET on a waif: its class's index verb runs on it with args (consumed), and a
// tail-call package says that the verb's value becomes the instruction's result. The class
// must be valid and owned by a wizard; a class without the verb refuses the index as a type.
package waif_index(Var waif, bool set, Var args) {
    Objid waif_class = waif_class_of(waif.v.waif);
    error e = E_INVIND;
    if (valid(waif_class)) {
        e = E_TYPE;
        if (is_wizard(db_object_owner(waif_class)))
            e = call_verb2(waif_class, waif_index_verb(set), waif, args, 0, true);
    }
    free_var(waif);
    if (e == E_NONE) return tail_call_pack();
    free_var(args);
    return make_error_pack(e == E_VERBNF ? E_TYPE : e);
}

// Moves the element in *slot out of the collection block, leaving INT 0 in its place, with the
// block's size memo kept exact so that storing the changed element back needs no recount.
Var move_out(void *block, Var *slot) {
    Var v = *slot;
    if (size_memo_known(block))
        size_memo_update(block, value_bytes(zero), size_memo_leaving_bytes(v));
    *slot = zero;
    return v;
}

// s with character i (in bounds) replaced by c: in place when the caller holds the only
// reference.
Var with_character(Var s, Num i, char c) {
    char *r = const_cast<char *>(s.v.str);
    if (refcount_of(r) != 1) {
        r = str_dup_n(s.v.str, static_cast<size_t>(memo_strlen(s.v.str)));
        free_var(s);
    }
    r[i - 1] = c;
    return str_var(r);
}

package checked_string(Var s) {
    return checked(s, memo_strlen(s.v.str), SVO_MAX_STRING_CONCAT);
}

// The positions of the keys from and to (borrowed) in map, as iterators (NONE when absent).
bool seek_both(Var map, Var from, Var to, Var *from_iter, Var *to_iter) {
    *to_iter = none;
    return mapseek(map, from, from_iter, 0) && mapseek(map, to, to_iter, 0);
}

package map_range(Var map, Var from, Var to) {
    if (!valid_key(from) || !valid_key(to))
        return released_key_mismatch({map, from, to}, valid_key(from) ? to.type : from.type);
    if (compare(from, to, 0) > 0) {
        free_var(map);
        free_var(from);
        free_var(to);
        return make_var_pack(new_map());
    }
    Var from_iter, to_iter;
    if (!seek_both(map, from, to, &from_iter, &to_iter))
        return released_error(E_RANGE, {map, from, to, from_iter, to_iter});
    Var r = maprange(map, from_iter.v.trav, to_iter.v.trav);
    for (Var v : {from, to, from_iter, to_iter})
        free_var(v);
    return make_var_pack(r);
}

package map_range_set(Var map, Var from, Var to, Var value) {
    if (value.type != TYPE_MAP)
        return released_type_mismatch({map, from, to, value}, value.type, {TYPE_MAP});
    if (!valid_key(from) || !valid_key(to))
        return released_key_mismatch({map, from, to, value},
                                     valid_key(from) ? to.type : from.type);
    Var from_iter, to_iter;
    if (!seek_both(map, from, to, &from_iter, &to_iter))
        return released_error(E_RANGE, {map, from, to, value, from_iter, to_iter});
    Var r = none;
    maprangeset(map, from_iter.v.trav, to_iter.v.trav, value, &r);
    for (Var v : {from, to, from_iter, to_iter})
        free_var(v);
    return checked(r, value_bytes(r), SVO_MAX_MAP_VALUE_BYTES);
}

} // namespace

package vm_index(Var base, Var index) {
    Var r;
    switch (base.type) {
    case TYPE_LIST:
    case TYPE_STR:
        if (index.type != TYPE_INT) return released_error(E_TYPE, {base, index});
        if (!in_bounds(base, index)) return released_error(E_RANGE, {base, index});
        r = base.type == TYPE_LIST ? var_ref(base.v.list[index.v.num])
                                   : strget(base, static_cast<int>(index.v.num));
        break;
    case TYPE_MAP:
        if (!valid_key(index)) return released_error(E_TYPE, {base, index});
        if (!maplookup(base, index, &r, 0)) return released_error(E_RANGE, {base, index});
        r = var_ref(r);
        break;
    case TYPE_WAIF:
        return waif_index(base, false, list_of_values({index}));
    default:
        return released_error(E_TYPE, {base, index});
    }
    release_operand(base);
    release_operand(index);
    return make_var_pack(r);
}

package vm_push_index(Var *base, Var index) {
    Var &b = *base;
    if (b.type == TYPE_LIST) {
        if (index.type != TYPE_INT) return type_mismatch(index.type, {TYPE_INT});
        if (!in_bounds(b, index)) return make_error_pack(E_RANGE);
        if (refcount_of(b.v.list) > 1) {
            Var copy = list_dup(b);
            free_var(b);
            b = copy;
        }
        return make_var_pack(move_out(b.v.list, &b.v.list[index.v.num]));
    }
    if (b.type == TYPE_MAP) {
        if (!valid_key(index)) return key_mismatch(index.type);
        if (!maplookup(b, index, nullptr, 0)) return make_error_pack(E_RANGE);
        if (refcount_of(b.v.tree) > 1) {
            Var copy = map_dup(b);
            free_var(b);
            b = copy;
        }
        return make_var_pack(move_out(b.v.tree, &maplookup(b, index, nullptr, 0)->value));
    }
    return type_mismatch(b.type, {TYPE_LIST, TYPE_MAP});
}

package vm_index_set(Var base, Var index, Var value) {
    switch (base.type) {
    case TYPE_LIST:
        if (index.type != TYPE_INT) return released_error(E_TYPE, {base, index, value});
        if (!in_bounds(base, index)) return released_error(E_RANGE, {base, index, value});
        return checked_list(listset(base, value, static_cast<int>(index.v.num)));
    case TYPE_STR: {
        if (index.type != TYPE_INT || value.type != TYPE_STR)
            return released_error(E_TYPE, {base, index, value});
        if (!in_bounds(base, index)) return released_error(E_RANGE, {base, index, value});
        if (memo_strlen(value.v.str) != 1) return released_error(E_INVARG, {base, index, value});
        Var r = with_character(base, index.v.num, value.v.str[0]);
        free_var(value);
        return make_var_pack(r);
    }
    case TYPE_MAP: {
        if (!valid_key(index)) return released_error(E_TYPE, {base, index, value});
        Var m = mapinsert(base, index, value);
        return checked(m, value_bytes(m), SVO_MAX_MAP_VALUE_BYTES);
    }
    case TYPE_WAIF:
        return waif_index(base, true, list_of_values({index, value}));
    default:
        return released_error(E_TYPE, {base, index, value});
    }
}

package vm_range(Var base, Var from, Var to) {
    if (base.type == TYPE_MAP) return map_range(base, from, to);
    if (base.type != TYPE_LIST && base.type != TYPE_STR)
        return released_type_mismatch({base, from, to}, base.type,
                                      {TYPE_LIST, TYPE_MAP, TYPE_STR});
    if (from.type != TYPE_INT || to.type != TYPE_INT)
        return released_type_mismatch({base, from, to},
                                      from.type != TYPE_INT ? from.type : to.type, {TYPE_INT});
    Num f = from.v.num, t = to.v.num;
    bool list = base.type == TYPE_LIST;
    if (t < f) {
        free_var(base);
        return make_var_pack(list ? new_list(0) : str_var(empty_string()));
    }
    if (f < 1 || t > length_of(base)) return released_error(E_RANGE, {base});
    int first = static_cast<int>(f), last = static_cast<int>(t);
    return make_var_pack(list ? sublist(base, first, last) : substr(base, first, last));
}

package vm_range_set(Var base, Var from, Var to, Var value) {
    if (base.type == TYPE_MAP) return map_range_set(base, from, to, value);
    if (base.type != TYPE_LIST && base.type != TYPE_STR)
        return released_type_mismatch({base, from, to, value}, base.type,
                                      {TYPE_LIST, TYPE_MAP, TYPE_STR});
    if (value.type != base.type)
        return released_type_mismatch({base, from, to, value}, value.type, {base.type});
    if (from.type != TYPE_INT || to.type != TYPE_INT)
        return released_type_mismatch({base, from, to, value},
                                      from.type != TYPE_INT ? from.type : to.type, {TYPE_INT});
    Num n = length_of(base);
    if (from.v.num > n + 1 || to.v.num < 0) return released_error(E_RANGE, {base, value});
    // Bounds past the ends select nothing more than the ends do; clamped, they fit an int.
    int first = static_cast<int>(std::max<Num>(from.v.num, 1));
    int last = static_cast<int>(std::min(to.v.num, n));
    if (base.type == TYPE_LIST) return checked_list(listrangeset(base, first, last, value));
    return checked_string(strrangeset(base, first, last, value));
}

package vm_first_last(bool first, Var base) {
    switch (base.type) {
    case TYPE_LIST:
    case TYPE_STR:
        return make_int_pack(first ? 1 : length_of(base));
    case TYPE_MAP: {
        // An empty map has no key to give: a NONE in its place would reach map and printing
        // code that refuses it by stopping the server.
        var_pair entry;
        if (!(first ? mapfirst(base, &entry) : maplast(base, &entry)))
            return make_error_pack(E_RANGE);
        return make_var_pack(var_ref(entry.a));
    }
    default:
        return type_mismatch(base.type, {TYPE_STR, TYPE_LIST, TYPE_MAP});
    }
}

// ---- not-found reports -----------------------------------------------------------------------

package not_found_pack(error e, Var receiver, const char *name, char separator,
                       const char *suffix) {
    static Stream *s = new_stream(100);
    stream_printf(s, "%s: ", unparse_error(e));
    // Only an object number is printed as a number: anything else would show its payload,
    // which for an anonymous object or a waif is a memory address.
    if (receiver.type == TYPE_OBJ && receiver.v.obj == NOTHING) {
        stream_add_string(s, name);
    } else {
        unparse_value(s, receiver);
        stream_add_char(s, separator);
        stream_add_string(s, name);
        stream_add_string(s, suffix);
    }
    Var value = new_list(2);
    value.v.list[1] = var_ref(receiver);
    value.v.list[2] = str_var(str_ref(name));
    return make_raise_pack(e, reset_stream(s), value);
}

// ---- property access -------------------------------------------------------------------------

namespace {

package property_not_found(Var obj, Var name) {
    return not_found_pack(E_PROPNF, obj, name.v.str, '.', "");
}

// E_TYPE for a property access on obj by name: string expected for a name that is not one,
// else object expected.
package property_type_mismatch(Var obj, Var name) {
    if (name.type != TYPE_STR) return type_mismatch(name.type, {TYPE_STR});
    return type_mismatch(obj.type, {TYPE_OBJ});
}

bool property_operands_fit(Var obj, Var name) {
    return name.type == TYPE_STR && (obj.type == TYPE_OBJ || obj.type == TYPE_ANON);
}

bool protected_property(int built_in) {
    return server_int_option_cached(static_cast<server_option_slot>(built_in)) != 0;
}

package waif_property_error(error e, Var waif, Var name) {
    return e == E_PROPNF ? property_not_found(waif, name) : make_error_pack(e);
}

} // namespace

package vm_get_prop(Var obj, Var name, Objid progr) {
    if (obj.type == TYPE_WAIF && name.type == TYPE_STR) {
        Var value;
        error e = waif_get_prop(obj.v.waif, name.v.str, &value, progr);
        return e == E_NONE ? make_var_pack(value) : waif_property_error(e, obj, name);
    }
    if (!property_operands_fit(obj, name)) return property_type_mismatch(obj, name);
    if (!is_valid(obj)) return make_error_pack(E_INVIND);
    Var value;
    db_prop_handle h = db_find_property(obj, name.v.str, &value);
    if (!h.ptr) return property_not_found(obj, name);
    if (h.built_in) {
        if (is_wizard(progr) || !protected_property(h.built_in)) return make_var_pack(value);
        free_var(value); // a built-in's value came as a new reference
        return make_error_pack(E_PERM);
    }
    if (!db_property_allows(h, progr, PROPFLAG_READ)) return make_error_pack(E_PERM);
    return make_var_pack(var_ref(value));
}

namespace {

// Logs a change of obj's wizard flag by progr, with the traceback of the task that made it.
void log_wizard_change(Objid obj, bool was_wizard, Objid progr) {
    applog(6, "%sWIZARDED: #%" PRId64 " by programmer #%" PRId64 "\n", was_wizard ? "DE" : "",
           obj, progr);
    print_error_backtrace(was_wizard ? "Wizard bit unset." : "Wizard bit set.", output_to_log);
}

bool is_owner(Var obj, Objid progr) { return db_object_owner2(obj) == progr; }

// Whether progr may store value into built-in property k of obj (valid): E_NONE, or the
// error to report.
error built_in_store_refusal(int k, Var obj, Var value, Objid progr) {
    bool wizard = is_wizard(progr);
    switch (k) {
    case BP_NAME:
        if (value.type != TYPE_STR) return E_TYPE;
        if (wizard) return E_NONE;
        if (obj.type == TYPE_OBJ && db_object_has_flag2(obj, OBJFLAG_USER)) return E_PERM;
        return !protected_property(k) && is_owner(obj, progr) ? E_NONE : E_PERM;
    case BP_OWNER:
        if (value.type != TYPE_OBJ) return E_TYPE;
        return wizard ? E_NONE : E_PERM;
    case BP_PROGRAMMER:
    case BP_WIZARD:
        if (!wizard) return E_PERM;
        return obj.type == TYPE_ANON ? E_INVARG : E_NONE;
    case BP_R:
    case BP_W:
    case BP_F:
    case BP_A:
        return wizard || (!protected_property(k) && is_owner(obj, progr)) ? E_NONE : E_PERM;
    case BP_LOCATION:
    case BP_LAST_MOVE:
    case BP_CONTENTS:
        return E_PERM;
    default:
        panic_vesk("Unknown built-in property in OP_PUT_PROP!");
    }
}

// Stores a new reference to value (borrowed) through h; answers another.
package stored(db_prop_handle h, Var value) {
    db_set_property_value(h, var_ref(value));
    return make_var_pack(var_ref(value));
}

package put_waif_prop(Var waif, Var name, Var value, Objid progr) {
    Var offered = var_ref(value);
    error e = waif_put_prop(waif.v.waif, name.v.str, offered, progr);
    if (e == E_NONE) return make_var_pack(var_ref(value));
    free_var(offered); // refused, so still ours
    return waif_property_error(e, waif, name);
}

package put_built_in(db_prop_handle h, Var obj, Var value, Objid progr) {
    if (error e = built_in_store_refusal(h.built_in, obj, value, progr)) {
        if (e != E_TYPE) return make_error_pack(e);
        return type_mismatch(value.type, {h.built_in == BP_NAME ? TYPE_STR : TYPE_OBJ});
    }
    bool was_wizard = obj.type == TYPE_OBJ && db_object_has_flag2(obj, OBJFLAG_WIZARD);
    package p = stored(h, value);
    bool is_wizard_now = obj.type == TYPE_OBJ && db_object_has_flag2(obj, OBJFLAG_WIZARD);
    if (h.built_in == BP_WIZARD && was_wizard != is_wizard_now)
        log_wizard_change(obj.v.obj, was_wizard, progr);
    return p;
}

// PUT_PROP with every operand borrowed.
package put_prop(Var obj, Var name, Var value, Objid progr) {
    if (obj.type == TYPE_WAIF && name.type == TYPE_STR)
        return put_waif_prop(obj, name, value, progr);
    if (!property_operands_fit(obj, name)) return property_type_mismatch(obj, name);
    if (!is_valid(obj)) return make_error_pack(E_INVIND);
    db_prop_handle h = db_find_property(obj, name.v.str, nullptr);
    if (!h.ptr) return property_not_found(obj, name);
    if (h.built_in) return put_built_in(h, obj, value, progr);
    if (!db_property_allows(h, progr, PROPFLAG_WRITE)) return make_error_pack(E_PERM);
    return stored(h, value);
}

} // namespace

package vm_put_prop(Var obj, Var name, Var value, Objid progr) {
    package p = put_prop(obj, name, value, progr);
    free_var(obj);
    free_var(name);
    free_var(value);
    return p;
}
