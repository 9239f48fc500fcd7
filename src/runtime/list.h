// Lists: a refcounted array of Var whose slot 0 holds the length. Owns emptylist.
#pragma once

#include "runtime/structures.h"

extern Var emptylist;

inline Num list_length(Var list) { return list.v.list[0].v.num; }

// A list of length n whose slots 1..n the caller fills; n = 0 gives emptylist.
Var new_list(int n);
// Releases every element; the caller frees the block.
void destroy_list(Var list);
// Borrows; the memoised byte size (16 plus each element's value_bytes).
int list_sizeof(Var *list);
// Borrows; a new list holding new references to the same elements, with the source's colour.
Var list_dup(Var list);
// Borrows; 1 if the same block, or the same length and pairwise equal.
int listequal(Var a, Var b, int case_matters);
