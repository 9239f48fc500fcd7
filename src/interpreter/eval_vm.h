// The values the interpreter's instructions compute, away from its loop: the operators on
// numbers, strings and collections with their type-mismatch reports, list and map building
// under the size limits, indexing, and property access with its not-found reports. The loop
// keeps its own fast paths for INT operands and calls these for everything else.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "language/program.h"
#include "runtime/package.h"
#include "runtime/structures.h"

// E_TYPE with the message "Type mismatch (expected A, B or C; got D)" and the value
// {{expected type codes}, got type code}.
package type_mismatch(var_type got, std::initializer_list<var_type> expected);

// Each operator consumes its operands and answers with the result (PACK_VALUE), the error to
// report (PACK_RAISE), or, for a result past its size limit, the space package.
package vm_add(Var a, Var b);
package vm_subtract(Var a, Var b);
package vm_multiply(Var a, Var b);
package vm_divide(Var a, Var b);
package vm_modulus(Var a, Var b);
package vm_power(Var a, Var b);
package vm_negate(Var a);
// LT, LE, GT or GE: INT 1 or 0.
package vm_compare(ordinary_opcode op, Var a, Var b);
// a in b: the 1-based position of a in b, 0 when absent.
package vm_in(Var a, Var b);
// BITOR, BITAND, BITXOR, BITSHL or BITSHR.
package vm_bitwise(extended_opcode op, Var a, Var b);
package vm_complement(Var a);

// LIST_ADD_TAIL and LIST_APPEND: the list with value appended, or with other's elements.
package vm_list_add_tail(Var list, Var value);
package vm_list_append(Var list, Var other);
// MAP_INSERT: the map with key bound to value.
package vm_map_insert(Var map, Var key, Var value);

// Indexing and ranges of strings, lists and maps. Each consumes its operands unless a comment
// says otherwise.
// INDEX: element i of a list, character i of a string, or the value under key i of a map. On a
// waif the class's ":_index" verb answers: a tail-call package says that its frame has been
// pushed and that its value becomes the result (INDEXSET's ":_set_index" likewise).
package vm_index(Var base, Var index);
// PUSH_INDEX, for the inner levels of an indexed assignment: *base stays (first copied when
// shared) and the element or entry value under index (borrowed) moves out of it into the
// answer, a placeholder taking its place until INDEXSET stores the new value back.
package vm_push_index(Var *base, Var index);
// INDEXSET: base with element, character or key index bound to value.
package vm_index_set(Var base, Var index, Var value);
// RANGE: base[from..to].
package vm_range(Var base, Var from, Var to);
// RANGESET: base with the range from..to replaced by value.
package vm_range_set(Var base, Var from, Var to, Var value);
// FIRST or LAST of base (borrowed): 1 or the length of a list or string, the first or last key
// of a map; E_RANGE for an empty map, whose first key does not exist.
package vm_first_last(bool first, Var base);

// E_VERBNF, E_PROPNF and their kin: "<message>: <receiver><separator><name><suffix>", as in
// "Verb not found: #12:look()", or "<message>: <name>" for #-1; any receiver that is not an
// object number prints in its literal form. The value is {receiver, name}; both borrowed,
// name a refcounted string.
package not_found_pack(error e, Var receiver, const char *name, char separator,
                       const char *suffix);

// GET_PROP and PUSH_GET_PROP: property name of obj as progr may read it (operands borrowed).
package vm_get_prop(Var obj, Var name, Objid progr);
// PUT_PROP: value stored into property name of obj by progr; the answer holds the value
// assigned. Consumes its operands.
package vm_put_prop(Var obj, Var name, Var value, Objid progr);
