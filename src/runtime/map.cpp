// Maps: red-black trees of key/value pairs. Owns the shared empty map.
#include "runtime/map.h"

#include <vector>

#include "runtime/storage.h"
#include "runtime/utils.h"

static Var empty_map_var = [] {
    Var v;
    v.v.tree = nullptr;
    v.type = TYPE_MAP;
    return v;
}();

static Var make_tree() {
    Var v;
    v.type = TYPE_MAP;
    v.v.tree = static_cast<rbtree *>(mymalloc(sizeof(rbtree), M_TREE));
    v.v.tree->root = nullptr;
    v.v.tree->size = 0;
    return v;
}

Var new_map() {
    if (!empty_map_var.v.tree) empty_map_var = make_tree();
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
        free_var(n->key);
        free_var(n->value);
        myfree(n, M_NODE);
    }
    map.v.tree->root = nullptr;
    map.v.tree->size = 0;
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
    gc_set_color(r.v.tree, gc_get_color(map.v.tree));
    return r;
}

int map_sizeof(rbtree *tree) {
    Var v;
    v.type = TYPE_MAP;
    v.v.tree = tree;
    return collection_bytes(v);
}

int mapequal(Var a, Var b, int case_matters) { return equality(a, b, case_matters); }

static void descend_smallest(rbtrav *trav, rbnode *n) {
    while (n->link[0]) {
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
