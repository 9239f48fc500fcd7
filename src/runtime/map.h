// Maps: copy-on-write red-black trees of key/value pairs in compare() order with case ignored,
// their iterators, and the map built-ins (register_map). Owns the shared empty map.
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

// Unless a comment says that it borrows, an operation consumes the references passed to it
// and returns a map that belongs to the caller. Keys may be anything but LIST, MAP, CLEAR
// and NONE; string keys differing only in case are the same key.

// The shared empty map (one more reference); it is never changed in place.
Var new_map();
// The map with key bound to value; a shared map is copied first. An entry with an equal key
// is replaced, key included (so its case becomes the new key's). Refusing a LIST, MAP, CLEAR
// or NONE key stops the server: callers reject such keys first.
Var mapinsert(Var map, Var key, Var value);
// Borrows key; erases from an unshared map, in place, the entry whose key equals key (case
// ignored), releasing its key and value. Returns 1 if there was one. Copying a shared map
// first is the caller's part.
int mapdelete(Var map, Var key);
// Borrows; the node holding an equal key, or null; with case_matters a string key must also
// match case-sensitively. Copies the node's value into *value (no new reference) if asked.
rbnode *maplookup(Var map, Var key, Var *value, int case_matters);
// Borrows; 1 and a new ITER positioned at the equal key, or 0 and NONE.
int mapseek(Var map, Var key, Var *iter, int case_matters);
// Borrows; 1 if the same tree, or the same entries in order with equal keys and values.
int mapequal(Var a, Var b, int case_matters);
inline size_t maplength(Var map) { return map.v.tree->size; }
inline bool mapempty(Var map) { return map.v.tree->size == 0; }

typedef int (*mapfunc)(Var key, Var value, void *data, int first);
// Borrows; calls fn on each entry in ascending key order until one returns non-zero, and
// returns that.
int mapforeach(Var map, mapfunc fn, void *data);
// Borrows; 1 and a copy (no new references) of the entry with the smallest / largest key.
int mapfirst(Var map, var_pair *pair);
int maplast(Var map, var_pair *pair);

// A new map of the entries from from's position to to's, both included; from is the cursor
// and ends at to's position. The map is released.
Var maprange(Var map, rbtrav *from, rbtrav *to);
// *result (released first) becomes a new map: the entries before from's position, every
// entry of replacement, then the entries after to's position, a later entry replacing an
// equal key. map and replacement are released; to is the cursor.
void maprangeset(Var map, rbtrav *from, rbtrav *to, Var replacement, Var *result);

// Borrows; a new tree with new references to every key and value, coloured like the source.
Var map_dup(Var map);
// Borrows; the memoised byte size: 16 plus, per entry, the key's and value's bytes and 24.
int map_sizeof(rbtree *tree);
// Releases every key and value and frees every node; the caller frees the tree block.
void destroy_map(Var map);

// Borrows the map, which its user keeps alive; a new ITER (count 1) at the smallest entry.
Var new_iter(Var map);
// 1 and a copy (no new references) of the current entry; 0 when the walk is over.
int iterget(Var iter, var_pair *pair);
void iternext(Var iter);
void destroy_iter(Var iter);
// Marks the node's value NONE without releasing it: the interpreter has moved the value out
// to change it in place. Storing it back with mapinsert then recomputes the map's size.
void clear_node_value(rbnode *node);

// In-order walk with a path of its own, for code that must not recurse per level.
void rbtrav_start(rbtrav *trav, rbtree *tree);
void rbtrav_next(rbtrav *trav);

void register_map();
