// Maps: copy-on-write red-black trees of key/value pairs in compare() order, and their
// iterators. Owns the shared empty map.
#pragma once

#include <cstddef>

#include "runtime/structures.h"

struct rbnode {
    Var key;
    Var value;
    int red;
    rbnode *link[2]; // 0: smaller keys, 1: larger keys
};

struct rbtree {
    rbnode *root;
    size_t size;
};

constexpr int RBTREE_MAX_HEIGHT = 64;

struct rbtrav {
    rbtree *tree; // not referenced: its user keeps the map alive
    rbnode *it;   // current node, null when the walk is over
    rbnode *path[RBTREE_MAX_HEIGHT];
    size_t top;
};

struct var_pair {
    Var a;
    Var b;
};

Var new_map();
inline size_t maplength(Var map) { return map.v.tree->size; }
inline bool mapempty(Var map) { return map.v.tree->size == 0; }
// Releases every key and value and frees every node; the caller frees the tree block.
void destroy_map(Var map);
void destroy_iter(Var iter);
// Borrows; a new tree with new references to every key and value, coloured like the source.
Var map_dup(Var map);
// Borrows; the memoised byte size.
int map_sizeof(rbtree *tree);
int mapequal(Var a, Var b, int case_matters);

// In-order walk with a path of its own, for code that must not recurse per level.
void rbtrav_start(rbtrav *trav, rbtree *tree);
void rbtrav_next(rbtrav *trav);
