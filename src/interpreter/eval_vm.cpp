// The operators and the list and map building of the interpreter: what each accepts, what it
// computes through the value runtime's routines, and the errors it reports. Owns the stream in
// which type-mismatch messages are composed (main thread only).
#include "interpreter/eval_vm.h"

#include <cstring>

#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/numbers.h"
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

namespace {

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

} // namespace

package vm_map_insert(Var map, Var key, Var value) {
    if (map.type != TYPE_MAP || !valid_key(key)) {
        free_var(value);
        if (map.type != TYPE_MAP) return released_mismatch(map, key, map.type, {TYPE_MAP});
        return released_mismatch(map, key, key.type,
                                 {TYPE_STR, TYPE_INT, TYPE_OBJ, TYPE_ERR, TYPE_FLOAT, TYPE_ANON,
                                  TYPE_WAIF, TYPE_BOOL});
    }
    Var m = mapinsert(map, key, value);
    return checked(m, value_bytes(m), SVO_MAX_MAP_VALUE_BYTES);
}
