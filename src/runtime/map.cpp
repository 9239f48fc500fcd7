// Maps: red-black trees kept balanced by the single-pass top-down insertion and deletion,
// which work from a false root above the real one and need no parent pointers; copy-on-write
// with the memoised byte size kept current; a hash index of the string keys beside the tree;
// iterators; the map built-ins. Owns the shared empty map.
#include "runtime/map.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstdint>
#include <vector>

#include "runtime/list.h"
#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "runtime/panic.h"

// Constant-initialized: a static initializer elsewhere that makes it first must not see it
// reset afterwards.
constinit static Var empty_map_var = [] {
    Var v{};
    v.v.tree = nullptr;
    v.type = TYPE_MAP;
    return v;
}();

namespace {

// A tree's block: the rbtree record, then a hint that lies outside it, the node that the last
// lookup or binding reached. Null or a node of this tree: a node leaves the tree only by an
// erase or the tree's destruction, which clear it. A tree of more than a few entries also has
// an index of its string-keyed nodes (see below), null until then.
struct tree_block {
    rbtree tree;
    rbnode *found;
    rbnode **index;     // index_slots entries, each null or a string-keyed node of this tree
    size_t index_slots; // a power of two
};

// The hint is read and written by lookups, which only borrow the map, so it is atomic: two
// threads may read one map while neither changes it.
tree_block *block_of(rbtree *tree) { return reinterpret_cast<tree_block *>(tree); }

std::atomic_ref<rbnode *> found_hint(rbtree *tree) {
    return std::atomic_ref<rbnode *>(reinterpret_cast<tree_block *>(tree)->found);
}

void set_found_hint(rbtree *tree, rbnode *n) { found_hint(tree).store(n, std::memory_order_relaxed); }

} // namespace

static void drop_index(rbtree *tree);
static void build_index(rbtree *tree, size_t slots);

static Var make_tree() {
    Var v;
    v.type = TYPE_MAP;
    auto *block = static_cast<tree_block *>(mymalloc(sizeof(tree_block), M_TREE));
    *block = tree_block{{nullptr, 0}, nullptr, nullptr, 0};
    v.v.tree = &block->tree;
    return v;
}

// A string key, the usual kind, is released without the general release's list of pending
// releases, which a string never adds to.
static void release_key(Var key) {
    if (key.type == TYPE_STR) free_str(key.v.str);
    else free_var(key);
}

// Immortal, with its size (16: nothing but the record) known from the start, so that no thread
// writes its header.
static void make_empty_map() {
    if (empty_map_var.v.tree) return;
    Var map = make_tree();
    make_immortal(map.v.tree);
    *memo_word(map.v.tree) = 16;
    empty_map_var = map;
}

// Made while the process starts, before any thread runs, so that workers only ever read it;
// a static initializer elsewhere that needs it first makes it itself.
static const bool empty_map_made = (make_empty_map(), true);

Var new_map() {
    make_empty_map();
    return var_ref(empty_map_var);
}

void destroy_map(Var map) {
    std::vector<rbnode *> nodes;
    if (map.v.tree->root) nodes.push_back(map.v.tree->root);
    while (!nodes.empty()) {
        rbnode *n = nodes.back();
        nodes.pop_back();
        for (rbnode *child : n->link)
            if (child) nodes.push_back(child);
        release_key(n->key);
        free_var(n->value);
        myfree(n, M_NODE);
    }
    map.v.tree->root = nullptr;
    map.v.tree->size = 0;
    set_found_hint(map.v.tree, nullptr);
    drop_index(map.v.tree);
}

void destroy_iter(Var iter) { myfree(iter.v.trav, M_TRAV); }

// Copies the tree shape node for node, so the copy is balanced exactly like the source.
Var map_dup(Var map) {
    Var r = make_tree();
    r.v.tree->size = map.v.tree->size;
    std::vector<std::pair<rbnode *, rbnode **>> work;
    if (map.v.tree->root) work.push_back({map.v.tree->root, &r.v.tree->root});
    while (!work.empty()) {
        auto [from, to] = work.back();
        work.pop_back();
        rbnode *n = static_cast<rbnode *>(mymalloc(sizeof(rbnode), M_NODE));
        n->key = var_ref(from->key);
        n->value = var_ref(from->value);
        n->red = from->red;
        n->link[0] = n->link[1] = nullptr;
        *to = n;
        for (int i = 0; i < 2; i++)
            if (from->link[i]) work.push_back({from->link[i], &n->link[i]});
    }
    *memo_word(r.v.tree) = *memo_word(map.v.tree); // same entries, same size
    gc_set_color(r.v.tree, gc_get_color(map.v.tree));
    if (block_of(map.v.tree)->index) build_index(r.v.tree, block_of(map.v.tree)->index_slots);
    return r;
}

int map_sizeof(rbtree *tree) {
    Var v;
    v.type = TYPE_MAP;
    v.v.tree = tree;
    return collection_bytes(v);
}

int mapequal(Var a, Var b, int case_matters) { return equality(a, b, case_matters); }

// ---- the tree ---------------------------------------------------------------------------------

static bool is_red(const rbnode *n) { return n && n->red; }

// Rotates root's link-!dir child up into root's place, towards dir.
static rbnode *rotate_single(rbnode *root, int dir) {
    rbnode *save = root->link[!dir];
    root->link[!dir] = save->link[dir];
    save->link[dir] = root;
    root->red = 1;
    save->red = 0;
    return save;
}

static rbnode *rotate_double(rbnode *root, int dir) {
    root->link[!dir] = rotate_single(root->link[!dir], !dir);
    return rotate_single(root, dir);
}

// ascii_tolower as a table: a byte where two keys part is folded with one load.
static constexpr auto folded = [] {
    std::array<unsigned char, 256> t{};
    for (size_t c = 0; c < t.size(); c++) t[c] = ascii_tolower(static_cast<unsigned char>(c));
    return t;
}();

// The sign of ascii_strcasecmp(a, b). Bytes equal as they stand, the common prefix of keys
// met along a walk, pass without folding; only the byte where they part is folded.
static inline int string_key_order(const char *a, const char *b) {
    const auto *p = reinterpret_cast<const unsigned char *>(a);
    const auto *q = reinterpret_cast<const unsigned char *>(b);
    if (p == q) return 0;
    for (;; p++, q++) {
        unsigned x = *p, y = *q;
        if (x != y) {
            x = folded[x];
            y = folded[y];
            if (x != y) return x < y ? -1 : 1;
        } else if (x == 0) {
            return 0;
        }
    }
}

// compare(node_key, key, 0), with two strings (the usual keys) ordered inline: each walk
// makes a comparison per level, and the general one's call and dispatch cost more than it.
static inline int key_order(Var node_key, Var key) {
    if (node_key.type != TYPE_STR || key.type != TYPE_STR) return compare(node_key, key, 0);
    return string_key_order(node_key.v.str, key.v.str);
}

// The direction from a node towards key: a node key ordering before it continues into link 1.
static int direction(Var node_key, Var key, int *cmp) {
    *cmp = key_order(node_key, key);
    return *cmp < 0;
}

// n when it holds a string key equal to key with case ignored, else null. The key may be
// any NUL-terminated text (lookups borrow keys, which need not be counted strings), so only
// its bytes are read, never a memoised length.
static rbnode *string_key_order_match(rbnode *n, const char *key) {
    return n && n->key.type == TYPE_STR && string_key_order(n->key.v.str, key) == 0 ? n : nullptr;
}

// The hinted node when its key equals key, else null. Float keys never take the hint: NaN
// orders inconsistently against other floats, so a walk could miss a float key that is
// present, and the hint must answer as the walk would. Every other key orders consistently,
// and keys are unique, so a node with an equal key is the one the walk would reach.
static rbnode *hinted_node(rbtree *tree, Var key) {
    if (key.type == TYPE_FLOAT) return nullptr;
    rbnode *n = found_hint(tree).load(std::memory_order_relaxed);
    if (key.type == TYPE_STR) return string_key_order_match(n, key.v.str);
    return n && key_order(n->key, key) == 0 ? n : nullptr;
}

// ---- the index of string keys --------------------------------------------------------------
//
// Lookups by string, the usual keys, first try a table of nodes by a hash of the key with case
// folded: each key has two slots, side by side, and a node that finds both taken displaces
// the one in its first. The table only saves walks: a key it does not hold is looked for
// down the tree, so no choice of keys makes a lookup slower than the walk. It changes only
// with the tree (by bindings and erasures of an unshared map), never by a lookup, which may
// run on several threads at once.

// Maps of fewer entries are walked: their few levels cost less than the hash.
constexpr size_t INDEXED_SIZE = 8;

static size_t folded_hash(const char *s) {
    uint64_t h = 14695981039346656037u; // FNV-1a
    for (const auto *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
        h = (h ^ folded[*p]) * 1099511628211u;
    return static_cast<size_t>(h ^ (h >> 29));
}

// The first of key's two slots (the other is this one with its lowest bit flipped).
static size_t home_slot(const tree_block *b, const char *key) {
    return folded_hash(key) & (b->index_slots - 1);
}

static void drop_index(rbtree *tree) {
    tree_block *b = block_of(tree);
    if (b->index) myfree(b->index, M_NODE);
    b->index = nullptr;
    b->index_slots = 0;
}

static void place_in_index(tree_block *b, rbnode *n) {
    size_t s = home_slot(b, n->key.v.str);
    if (b->index[s] && !b->index[s ^ 1]) s ^= 1;
    b->index[s] = n;
}

// A new index of `slots` slots holding the tree's string-keyed nodes.
static void build_index(rbtree *tree, size_t slots) {
    drop_index(tree);
    tree_block *b = block_of(tree);
    b->index = static_cast<rbnode **>(mymalloc(sizeof(rbnode *) * slots, M_NODE));
    std::fill_n(b->index, slots, nullptr);
    b->index_slots = slots;
    rbtrav t;
    for (rbtrav_start(&t, tree); t.it; rbtrav_next(&t))
        if (t.it->key.type == TYPE_STR) place_in_index(b, t.it);
}

// Enters a node just attached. The index is made with the first string key past a few
// entries (a map of other keys has none), and made anew with twice the slots whenever the
// tree reaches half as many entries.
static void index_new_node(rbtree *tree, rbnode *n) {
    tree_block *b = block_of(tree);
    if (tree->size < INDEXED_SIZE || (!b->index && n->key.type != TYPE_STR)) return;
    if (tree->size * 2 > b->index_slots) {
        build_index(tree, std::bit_ceil(4 * tree->size));
        return;
    }
    if (n->key.type == TYPE_STR) place_in_index(b, n);
}

// The slot holding n, or null; n's key must still be the one it was entered under.
static rbnode **index_slot_of(tree_block *b, const rbnode *n) {
    if (!b->index || n->key.type != TYPE_STR) return nullptr;
    size_t s = home_slot(b, n->key.v.str);
    if (b->index[s] == n) return &b->index[s];
    if (b->index[s ^ 1] == n) return &b->index[s ^ 1];
    return nullptr;
}

// The indexed node whose key equals the string key (case ignored), or null. Inline: the
// lookups that miss the hint, a key counted in a map each time it comes, all come here.
[[gnu::always_inline]] static inline rbnode *indexed_node(rbtree *tree, const char *key) {
    tree_block *b = block_of(tree);
    if (!b->index) return nullptr;
    size_t s = home_slot(b, key);
    if (rbnode *n = string_key_order_match(b->index[s], key)) return n;
    return string_key_order_match(b->index[s ^ 1], key);
}

// The node with a key equal to key found without a walk, by the hint or the index; or null.
static rbnode *known_node(rbtree *tree, Var key) {
    if (rbnode *n = hinted_node(tree, key)) return n;
    return key.type == TYPE_STR ? indexed_node(tree, key.v.str) : nullptr;
}

static int64_t entry_bytes(Var key, Var value) {
    return int64_t{value_bytes(key)} + value_bytes(value) + 24;
}

static int64_t leaving_entry_bytes(const rbnode *n) {
    int64_t k = size_memo_leaving_bytes(n->key), v = size_memo_leaving_bytes(n->value);
    return k < 0 || v < 0 ? -1 : k + v + 24;
}

static rbnode *new_node(Var key, Var value) {
    rbnode *n = static_cast<rbnode *>(mymalloc(sizeof(rbnode), M_NODE));
    *n = rbnode{key, value, 1, {nullptr, nullptr}};
    return n;
}

// Adds a new entry's bytes to a known memo.
static void count_new_entry(rbtree *tree, Var key, Var value) {
    if (size_memo_known(tree)) size_memo_update(tree, entry_bytes(key, value), 0);
}

// Whether a and b are scalars of one type, whose bytes the type alone fixes.
static bool same_scalar_type(Var a, Var b) {
    switch (a.type) {
    case TYPE_INT: case TYPE_OBJ: case TYPE_ERR: case TYPE_FLOAT: case TYPE_BOOL:
        return a.type == b.type;
    default:
        return false;
    }
}

// Gives an entry a new key and value, keeping a known memo current. Keys that compare equal
// take the same bytes (case folding keeps a string's length), so only the values count, and
// not even they when the type fixes their bytes. The old ones are released only once the node
// holds the new, so that nothing their release sets off meets it half changed. Inline: most
// bindings of a map that is being counted into are this.
[[gnu::always_inline]] static inline void replace_entry(rbtree *tree, rbnode *n, Var key,
                                                        Var value) {
    if (size_memo_known(tree) && !same_scalar_type(value, n->value))
        size_memo_update(tree, value_bytes(value), size_memo_leaving_bytes(n->value));
    Var old_key = n->key, old_value = n->value;
    n->key = key;
    n->value = value;
    release_key(old_key);
    free_var(old_value);
}

// Binds key to value in one walk down from a false root, flipping colours and rotating on the
// way: the entry with an equal key takes the new key and value in place, and an absent key is
// attached as a new red node. Out of line: rb_bind's usual binding needs no walk and so little
// of a frame.
[[gnu::noinline]] static void rb_walk_and_bind(rbtree *tree, Var key, Var value) {
    rbnode *added = nullptr;
    if (!tree->root) {
        tree->root = added = new_node(key, value);
        count_new_entry(tree, key, value);
        tree->size++;
        set_found_hint(tree, tree->root);
    } else {
        rbnode head{};                       // the real root hangs from link 1
        rbnode *g = nullptr, *t = &head;     // grandparent and its parent
        rbnode *p = nullptr, *q = tree->root; // parent and current node
        t->link[1] = q;
        int dir = 0, last = 0, cmp;
        for (bool attached = false;;) {
            if (!q) {
                p->link[dir] = q = added = new_node(key, value);
                count_new_entry(tree, key, value);
                tree->size++;
                set_found_hint(tree, q);
                attached = true;
            } else if (is_red(q->link[0]) && is_red(q->link[1])) {
                q->red = 1;
                q->link[0]->red = q->link[1]->red = 0;
            }
            if (is_red(q) && is_red(p)) {
                int dir2 = t->link[1] == g;
                t->link[dir2] =
                    q == p->link[last] ? rotate_single(g, !last) : rotate_double(g, !last);
            }
            // A key such as NaN never compares equal to itself: the walk ends at the new node.
            if (attached) break;
            last = dir;
            dir = direction(q->key, key, &cmp);
            if (cmp == 0) {
                set_found_hint(tree, q);
                replace_entry(tree, q, key, value);
                break;
            }
            if (g) t = g;
            g = p;
            p = q;
            q = q->link[dir];
        }
        tree->root = head.link[1];
    }
    tree->root->red = 0;
    if (added) index_new_node(tree, added); // the tree whole again
}

// Binds key to value: an entry that the hint or the index finds takes them in place, the
// tree's shape and colours staying as they are; any other binding takes the walk.
static void rb_bind(rbtree *tree, Var key, Var value) {
    if (rbnode *n = known_node(tree, key)) replace_entry(tree, n, key, value);
    else rb_walk_and_bind(tree, key, value);
}

// Pushes a red node down ahead of the walk so that the node finally removed is red.
static void push_red_down(rbnode *g, rbnode *&p, rbnode *q, int dir, int last) {
    if (is_red(q) || is_red(q->link[dir])) return;
    if (is_red(q->link[!dir])) {
        p = p->link[last] = rotate_single(q, dir);
        return;
    }
    rbnode *s = p->link[!last];
    if (!s) return;
    if (!is_red(s->link[!last]) && !is_red(s->link[last])) {
        p->red = 0;
        s->red = q->red = 1;
        return;
    }
    int dir2 = g->link[1] == p;
    g->link[dir2] = is_red(s->link[last]) ? rotate_double(p, last) : rotate_single(p, last);
    rbnode *top = g->link[dir2];
    q->red = top->red = 1;
    top->link[0]->red = top->link[1]->red = 0;
}

// The index without found's entry, and with the last node reached, whose entry moves into
// found, entered as found.
static void unindex_erased(tree_block *b, rbnode *found, rbnode *last) {
    if (rbnode **slot = index_slot_of(b, found)) *slot = nullptr;
    if (last == found) return;
    if (rbnode **slot = index_slot_of(b, last)) *slot = found;
}

// Erases the entry whose key equals key, keeping a known memo current: the key and value of
// the last node reached move into the found node, and the last node is freed.
static bool rb_erase(rbtree *tree, Var key) {
    if (!tree->root) return false;
    rbnode head{};
    rbnode *q = &head, *p = nullptr, *g = nullptr, *found = nullptr;
    q->link[1] = tree->root;
    int dir = 1, cmp;
    while (q->link[dir]) {
        int last = dir;
        g = p;
        p = q;
        q = q->link[dir];
        dir = direction(q->key, key, &cmp);
        if (cmp == 0) found = q;
        push_red_down(g, p, q, dir, last);
    }
    if (found) {
        set_found_hint(tree, nullptr); // the last node reached is freed
        unindex_erased(block_of(tree), found, q);
        if (size_memo_known(tree)) size_memo_update(tree, 0, leaving_entry_bytes(found));
        release_key(found->key);
        free_var(found->value);
        found->key = q->key;
        found->value = q->value;
        p->link[p->link[1] == q] = q->link[q->link[0] == nullptr];
        myfree(q, M_NODE);
        tree->size--;
    }
    tree->root = head.link[1];
    if (tree->root) tree->root->red = 0;
    return found != nullptr;
}

// The node whose key equals key on the walk down from n, or null.
static rbnode *descend(rbnode *n, Var key) {
    int cmp;
    while (n) {
        int dir = direction(n->key, key, &cmp);
        if (cmp == 0) break;
        n = n->link[dir];
    }
    return n;
}

// descend for a string key, the usual lookup, with the key's type tested once.
static rbnode *descend_to_string(rbnode *n, Var key) {
    while (n) {
        int cmp = n->key.type == TYPE_STR ? string_key_order(n->key.v.str, key.v.str)
                                          : compare(n->key, key, 0);
        if (cmp == 0) break;
        n = n->link[cmp < 0];
    }
    return n;
}

// The search past the hint for a string key: the index, then the walk; the node found
// becomes the hint.
static rbnode *unhinted_string_node(rbtree *tree, Var key) {
    rbnode *n = indexed_node(tree, key.v.str);
    if (!n) n = descend_to_string(tree->root, key);
    if (n) set_found_hint(tree, n);
    return n;
}

// find_node's search past the hint, kept out of line so that a lookup the hint answers
// needs little of a frame.
[[gnu::noinline]] static rbnode *unhinted_node(rbtree *tree, Var key) {
    if (key.type == TYPE_STR) return unhinted_string_node(tree, key);
    rbnode *n = descend(tree->root, key);
    if (n) set_found_hint(tree, n);
    return n;
}

static rbnode *find_node(rbtree *tree, Var key, int case_matters) {
    rbnode *n = hinted_node(tree, key);
    if (!n) n = unhinted_node(tree, key);
    if (n && case_matters && compare(n->key, key, 1) != 0) return nullptr;
    return n;
}

static bool valid_key(Var key) {
    switch (key.type) {
    case TYPE_LIST: case TYPE_MAP: case TYPE_CLEAR: case TYPE_NONE:
        return false;
    default:
        return true;
    }
}

Var mapinsert(Var map, Var key, Var value) {
    if (!valid_key(key)) panic_vesk("MAPINSERT: invalid key");
    if (refcount_of(map.v.tree) > 1) {
        Var copy = map_dup(map);
        free_var(map);
        map = copy;
    }
    rbtree *tree = map.v.tree;
    rb_bind(tree, key, value);
    gc_set_color(tree, GC_YELLOW);
    return map;
}

int mapdelete(Var map, Var key) { return rb_erase(map.v.tree, key); }

// maplookup with the node found (or null).
static rbnode *answered(rbnode *n, Var *value) {
    if (n && value) *value = n->value;
    return n;
}

// maplookup past a hint that missed a string key, case ignored.
[[gnu::noinline]] static rbnode *looked_up_unhinted(Var map, Var key, Var *value) {
    return answered(unhinted_string_node(map.v.tree, key), value);
}

[[gnu::noinline]] static rbnode *looked_up(Var map, Var key, Var *value, int case_matters) {
    return answered(find_node(map.v.tree, key, case_matters), value);
}

// A string key with case ignored, the usual lookup, tries the hint without a call, so that a
// key met again is answered without a frame.
rbnode *maplookup(Var map, Var key, Var *value, int case_matters) {
    if (key.type != TYPE_STR || case_matters) return looked_up(map, key, value, case_matters);
    if (rbnode *n = hinted_node(map.v.tree, key)) return answered(n, value);
    return looked_up_unhinted(map, key, value);
}

void clear_node_value(rbnode *node) { node->value.type = TYPE_NONE; }

// ---- walks ------------------------------------------------------------------------------------

static void descend_smallest(rbtrav *trav, rbnode *n) {
    while (n->link[0]) {
        assert(trav->top < RBTREE_MAX_HEIGHT);
        trav->path[trav->top++] = n;
        n = n->link[0];
    }
    trav->it = n;
}

void rbtrav_start(rbtrav *trav, rbtree *tree) {
    trav->tree = tree;
    trav->top = 0;
    trav->it = nullptr;
    if (tree->root) descend_smallest(trav, tree->root);
}

void rbtrav_next(rbtrav *trav) {
    rbnode *n = trav->it;
    if (!n) return;
    if (n->link[1]) {
        trav->path[trav->top++] = n;
        descend_smallest(trav, n->link[1]);
        return;
    }
    // Climb until we leave a subtree through its smaller side.
    rbnode *last;
    do {
        if (trav->top == 0) {
            trav->it = nullptr;
            return;
        }
        last = n;
        n = trav->path[--trav->top];
    } while (n->link[1] == last);
    trav->it = n;
}

static Var make_iter(const rbtrav &position) {
    Var v;
    v.type = TYPE_ITER;
    v.v.trav = static_cast<rbtrav *>(mymalloc(sizeof(rbtrav), M_TRAV));
    *v.v.trav = position;
    return v;
}

Var new_iter(Var map) {
    rbtrav t;
    rbtrav_start(&t, map.v.tree);
    return make_iter(t);
}

int iterget(Var iter, var_pair *pair) {
    rbnode *n = iter.v.trav->it;
    if (!n) return 0;
    *pair = {n->key, n->value};
    return 1;
}

void iternext(Var iter) { rbtrav_next(iter.v.trav); }

int mapseek(Var map, Var key, Var *iter, int case_matters) {
    rbtrav t;
    t.tree = map.v.tree;
    t.top = 0;
    for (rbnode *n = map.v.tree->root; n;) {
        int cmp = compare(n->key, key, case_matters);
        if (cmp == 0) {
            t.it = n;
            *iter = make_iter(t);
            return 1;
        }
        assert(t.top < RBTREE_MAX_HEIGHT);
        t.path[t.top++] = n;
        n = n->link[cmp < 0];
    }
    *iter = none;
    return 0;
}

int mapforeach(Var map, mapfunc fn, void *data) {
    rbtrav t;
    int first = 1;
    for (rbtrav_start(&t, map.v.tree); t.it; rbtrav_next(&t), first = 0)
        if (int r = fn(t.it->key, t.it->value, data, first)) return r;
    return 0;
}

static int map_end(Var map, int dir, var_pair *pair) {
    rbnode *n = map.v.tree->root;
    if (!n) return 0;
    while (n->link[dir]) n = n->link[dir];
    *pair = {n->key, n->value};
    return 1;
}

int mapfirst(Var map, var_pair *pair) { return map_end(map, 0, pair); }
int maplast(Var map, var_pair *pair) { return map_end(map, 1, pair); }

static Var insert_copy(Var map, const rbnode *n) {
    return mapinsert(map, var_ref(n->key), var_ref(n->value));
}

Var maprange(Var map, rbtrav *from, rbtrav *to) {
    Var r = new_map();
    for (rbnode *n = from->it; n; n = from->it) {
        r = insert_copy(r, n);
        if (n == to->it) break;
        rbtrav_next(from);
    }
    free_var(map);
    return r;
}

void maprangeset(Var map, rbtrav *from, rbtrav *to, Var replacement, Var *result) {
    free_var(*result);
    Var r = new_map();
    rbtrav t;
    for (rbtrav_start(&t, map.v.tree); t.it && t.it != from->it; rbtrav_next(&t))
        r = insert_copy(r, t.it);
    for (rbtrav_start(&t, replacement.v.tree); t.it; rbtrav_next(&t)) r = insert_copy(r, t.it);
    for (rbtrav_next(to); to->it; rbtrav_next(to)) r = insert_copy(r, to->it);
    free_var(map);
    free_var(replacement);
    *result = r;
}

// ---- built-ins --------------------------------------------------------------------------------

namespace {

// Keys that the map built-ins refuse before looking.
bool refused_key(Var key) {
    return key.type == TYPE_LIST || key.type == TYPE_MAP || key.type == TYPE_ANON;
}

// The keys or the values of every entry, in ascending key order, with new references.
Var entries_list(Var map, bool keys) {
    std::vector<Var> items;
    items.reserve(maplength(map));
    rbtrav t;
    for (rbtrav_start(&t, map.v.tree); t.it; rbtrav_next(&t))
        items.push_back(var_ref(keys ? t.it->key : t.it->value));
    return list_of_values(items);
}

} // namespace

// A map that only the call holds loses the entry in place; a shared one is copied first.
static package bf_mapdelete(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var key = args[2];
    if (refused_key(key)) return make_error_pack(E_TYPE);
    if (!maplookup(args[1], key, nullptr, 0)) return make_error_pack(E_RANGE);
    Var map = args.take(1);
    if (refcount_of(map.v.tree) > 1) {
        Var copy = map_dup(map);
        free_var(map);
        map = copy;
    }
    mapdelete(map, key);
    return make_var_pack(map);
}

static package bf_mapkeys(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_var_pack(entries_list(args[1], true));
}

// Without keys every value; with keys the value of each in turn, its case mattering.
static package bf_mapvalues(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var map = args[1];
    if (args.count() == 1) return make_var_pack(entries_list(map, false));
    std::vector<Var> values;
    for (int i = 2; i <= args.count(); i++) {
        Var value;
        if (!maplookup(map, args[i], &value, 1)) {
            for (Var v : values) free_var(v);
            return make_error_pack(E_RANGE);
        }
        values.push_back(var_ref(value));
    }
    return make_var_pack(list_of_values(values));
}

static package bf_maphaskey(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var key = args[2];
    if (refused_key(key)) return make_error_pack(E_TYPE);
    return make_int_pack(maplookup(args[1], key, nullptr, args.flag(3)) != nullptr);
}

constexpr bf_spec map_builtins[] = {
    {"mapdelete", 2, 2, bf_mapdelete, {TYPE_MAP, TYPE_ANY}},
    {"mapkeys", 1, 1, bf_mapkeys, {TYPE_MAP}},
    {"mapvalues", 1, -1, bf_mapvalues, {TYPE_MAP}},
    {"maphaskey", 2, 3, bf_maphaskey, {TYPE_MAP, TYPE_ANY, TYPE_INT}},
};

void register_map() { register_builtins(map_builtins); }
