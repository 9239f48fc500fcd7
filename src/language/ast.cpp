// Syntax-tree nodes, their release, and the node pool of the compile in progress. Owns the
// pool: the blocks its nodes are carved from, and the strings it made.
#include "language/ast.h"

#include <sanitizer/asan_interface.h>

#include <cassert>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "runtime/storage.h"

// ---- the pool --------------------------------------------------------------------------------

namespace {

// Nodes are carved from blocks; each node is preceded by a pointer to its block, which counts
// the nodes in it not yet released. A pool frees every block it made when it is aborted;
// otherwise each block goes once its last node is released, so a finished tree, freed node
// by node, frees its blocks too. A node made with no pool open has a block of its own.
struct node_block {
    uint64_t pool; // the number of the pool that made it; 0 for a node made with no pool
    uint32_t live; // nodes not yet released
    uint32_t used, capacity; // bytes handed out, and available, after the record
    char *data() { return reinterpret_cast<char *>(this + 1); }
};
static_assert(sizeof(node_block) % 8 == 0, "nodes keep the 8-byte alignment of the block");

constexpr uint32_t BLOCK_DATA = 16384;
constexpr size_t NODE_HEADER = sizeof(node_block *);

// One pool's block of the usual size kept for the next pool: a compile of a small program
// fills a single block, and the next compile then needs no allocation for its nodes.
node_block *spare_block = nullptr;

node_block *new_block(uint64_t pool_number, uint32_t capacity) {
    node_block *b;
    if (capacity == BLOCK_DATA && spare_block) {
        b = std::exchange(spare_block, nullptr);
        ASAN_UNPOISON_MEMORY_REGION(b->data(), BLOCK_DATA);
    } else {
        b = static_cast<node_block *>(mymalloc(sizeof(node_block) + capacity, M_AST));
    }
    b->pool = pool_number;
    b->live = 0;
    b->used = 0;
    b->capacity = capacity;
    return b;
}

void release_block(node_block *b) {
    if (b->capacity == BLOCK_DATA && !spare_block) {
        spare_block = b;
        // A node of a finished compile used later is still caught in the sanitized build.
        ASAN_POISON_MEMORY_REGION(b->data(), BLOCK_DATA);
    } else {
        myfree(b, M_AST);
    }
}

node_block *&block_of(void *node) {
    return *reinterpret_cast<node_block **>(static_cast<char *>(node) - NODE_HEADER);
}

// A string entered again (the shared empty string) has an entry each time, merged into one
// entry holding the count when the strings are indexed.
struct pool_string {
    char *ptr;
    uint32_t refs; // 0 once released
};

struct node_pool {
    uint64_t number;
    std::vector<node_block *> blocks;
    node_block *filling = nullptr; // the last of blocks, which nodes are carved from
    std::vector<pool_string> strings;
    // From a string to its entry, built by the first release of a string while the pool is
    // open (parses release none), then kept up to date.
    std::unordered_map<const char *, size_t> string_index;
    bool indexed = false;
};

node_pool *pool = nullptr;
node_pool *spare_pool = nullptr; // the last pool closed, emptied, for the next to reuse
uint64_t pools_opened = 0;
constexpr size_t SPARE_POOL_STRINGS = 1024;

// Room for a node of `size` bytes and its header.
node_block *block_with_room(uint32_t size) {
    if (!pool) return new_block(0, size);
    node_block *b = pool->filling;
    if (b && b->capacity - b->used >= size) return b;
    pool->filling = new_block(pool->number, BLOCK_DATA);
    pool->blocks.push_back(pool->filling);
    return pool->filling;
}

void *new_node(size_t node_size) {
    uint32_t size = static_cast<uint32_t>((NODE_HEADER + node_size + 7) & ~size_t{7});
    node_block *b = block_with_room(size);
    char *at = b->data() + b->used;
    b->used += size;
    b->live++;
    void *node = at + NODE_HEADER;
    block_of(node) = b;
    memset(node, 0, node_size);
    return node;
}

template <typename T> T *alloc_node() {
    return static_cast<T *>(new_node(sizeof(T)));
}

void index_strings(node_pool &p) {
    for (size_t i = 0; i < p.strings.size(); i++) {
        pool_string &e = p.strings[i];
        if (e.refs == 0) continue;
        auto [it, fresh] = p.string_index.try_emplace(e.ptr, i);
        if (fresh) continue;
        p.strings[it->second].refs += e.refs;
        e.refs = 0;
    }
    p.indexed = true;
}

void enter_string(char *s) {
    if (!pool) return;
    if (pool->indexed) {
        auto [it, fresh] = pool->string_index.try_emplace(s, pool->strings.size());
        if (!fresh) {
            pool->strings[it->second].refs++;
            return;
        }
    }
    pool->strings.push_back({s, 1});
}

// The pool's entry for s, or null when s was not made in it.
pool_string *string_entry(const char *s) {
    if (!pool->indexed) index_strings(*pool);
    auto it = pool->string_index.find(s);
    return it == pool->string_index.end() ? nullptr : &pool->strings[it->second];
}

void log_unknown() {
    errlog("DEALLOCATE: Unknown pointer deallocated\n");
}

} // namespace

void begin_code_allocation() {
    // One compile or decompile at a time; a pool left open would own blocks of a live tree.
    assert(!pool);
    if (pool) end_code_allocation(0);
    pool = spare_pool ? std::exchange(spare_pool, nullptr) : new node_pool;
    pool->number = ++pools_opened;
}

void end_code_allocation(int aborted) {
    if (!pool) return;
    for (node_block *b : pool->blocks)
        if (aborted || b->live == 0) release_block(b);
    if (aborted)
        for (const pool_string &e : pool->strings)
            for (uint32_t i = 0; i < e.refs; i++)
                free_str(e.ptr);
    // A pool is opened for every program a dump writes: the next one reuses this one's
    // record and tables, unless a large compile made them big.
    if (spare_pool || pool->strings.capacity() > SPARE_POOL_STRINGS) {
        delete pool;
    } else {
        pool->blocks.clear();
        pool->filling = nullptr;
        pool->strings.clear();
        pool->string_index.clear();
        pool->indexed = false;
        spare_pool = pool;
    }
    pool = nullptr;
}

char *alloc_string(const char *s) {
    char *copy = str_dup(s);
    enter_string(copy);
    return copy;
}

void dealloc_string(char *s) {
    if (!pool) {
        free_str(s);
        return;
    }
    pool_string *e = string_entry(s);
    if (!e) {
        log_unknown();
        return;
    }
    free_str(s);
    if (--e->refs == 0) pool->string_index.erase(s);
}

// A block is freed at its last release only once its pool has ended: until then the pool may
// still carve from it, and an abort frees it.
void dealloc_node(void *node) {
    node_block *b = block_of(node);
    if (pool && b->pool != pool->number) {
        log_unknown();
        return;
    }
    if (--b->live == 0 && !pool) release_block(b);
}

// ---- making nodes ----------------------------------------------------------------------------

Stmt *alloc_stmt(Stmt_Kind kind) {
    Stmt *s = alloc_node<Stmt>();
    s->kind = kind;
    return s;
}

Cond_Arm *alloc_cond_arm(Expr *condition, Stmt *stmt) {
    Cond_Arm *arm = alloc_node<Cond_Arm>();
    arm->cond_expr = condition;
    arm->body = stmt;
    return arm;
}

Except_Arm *alloc_except(int id, Arg_List *codes, Stmt *stmt) {
    Except_Arm *arm = alloc_node<Except_Arm>();
    arm->var_slot = id;
    arm->codes = codes;
    arm->body = stmt;
    return arm;
}

Expr *alloc_expr(Expr_Kind kind) {
    Expr *e = alloc_node<Expr>();
    e->kind = kind;
    return e;
}

Expr *alloc_var(var_type type) {
    Expr *e = alloc_expr(EK_LITERAL);
    e->e.value.type = type;
    return e;
}

Expr *alloc_binary(Expr_Kind kind, Expr *lhs, Expr *rhs) {
    Expr *e = alloc_expr(kind);
    e->e.bin.left = lhs;
    e->e.bin.right = rhs;
    return e;
}

Expr *alloc_verb(Expr *obj, Expr *verb, Arg_List *args) {
    Expr *e = alloc_expr(EK_VERB);
    e->e.verb.object = obj;
    e->e.verb.verb_name = verb;
    e->e.verb.arg_list = args;
    return e;
}

Map_List *alloc_map_list(Expr *key, Expr *value) {
    Map_List *m = alloc_node<Map_List>();
    m->key = key;
    m->value = value;
    return m;
}

Arg_List *alloc_arg_list(Arg_Kind kind, Expr *expr) {
    Arg_List *a = alloc_node<Arg_List>();
    a->kind = kind;
    a->expr = expr;
    return a;
}

Scatter *alloc_scatter(Scatter_Kind kind, int id, Expr *default_expr) {
    Scatter *sc = alloc_node<Scatter>();
    sc->kind = kind;
    sc->var_slot = id;
    sc->default_expr = default_expr;
    return sc;
}

// ---- freeing trees ---------------------------------------------------------------------------

namespace {

enum node_type { N_STMT, N_COND_ARM, N_EXCEPT_ARM, N_EXPR, N_ARG_LIST, N_SCATTER, N_MAP_LIST };

struct node_ref {
    node_type type;
    void *node;
};

// Nodes still to free. Lists and deep chains wait here instead of on the call stack.
struct free_work {
    std::vector<node_ref> stack;
    void push(node_type type, void *node) {
        if (node) stack.push_back({type, node});
    }
};

void push_stmt_parts(free_work &w, Stmt *s) {
    w.push(N_STMT, s->next);
    switch (s->kind) {
    case SK_IF:
        w.push(N_COND_ARM, s->s.cond.if_arms);
        w.push(N_STMT, s->s.cond.else_body);
        break;
    case SK_FOR_LIST:
        w.push(N_EXPR, s->s.list.list_expr);
        w.push(N_STMT, s->s.list.body);
        break;
    case SK_FOR_RANGE:
        w.push(N_EXPR, s->s.range.from_expr);
        w.push(N_EXPR, s->s.range.to_expr);
        w.push(N_STMT, s->s.range.body);
        break;
    case SK_WHILE:
        w.push(N_EXPR, s->s.loop.cond_expr);
        w.push(N_STMT, s->s.loop.body);
        break;
    case SK_FORK:
        w.push(N_EXPR, s->s.fork.delay_expr);
        w.push(N_STMT, s->s.fork.body);
        break;
    case SK_EXPR:
        w.push(N_EXPR, s->s.expr);
        break;
    case SK_RETURN:
        w.push(N_EXPR, s->s.value_expr);
        break;
    case SK_TRY_EXCEPT:
        w.push(N_STMT, s->s.catch_stmt.body);
        w.push(N_EXCEPT_ARM, s->s.catch_stmt.clauses);
        break;
    case SK_TRY_FINALLY:
        w.push(N_STMT, s->s.finally_stmt.body);
        w.push(N_STMT, s->s.finally_stmt.finally_body);
        break;
    case SK_BREAK:
    case SK_CONTINUE:
        break;
    default:
        errlog("FREE_STMT: unknown Stmt_Kind: %d\n", s->kind);
        break;
    }
}

void push_expr_parts(free_work &w, Expr *e) {
    switch (e->kind) {
    case EK_LITERAL:
        if (e->e.value.type == TYPE_STR) dealloc_string(const_cast<char *>(e->e.value.v.str));
        break;
    case EK_VAR:
    case EK_FIRST:
    case EK_LAST:
        break;
    case EK_PROP:
        w.push(N_EXPR, e->e.prop.object);
        w.push(N_EXPR, e->e.prop.name);
        break;
    case EK_VERB:
        w.push(N_EXPR, e->e.verb.object);
        w.push(N_EXPR, e->e.verb.verb_name);
        w.push(N_ARG_LIST, e->e.verb.arg_list);
        break;
    case EK_INDEX:
        w.push(N_EXPR, e->e.index.base);
        w.push(N_EXPR, e->e.index.index);
        break;
    case EK_RANGE:
        w.push(N_EXPR, e->e.range.base);
        w.push(N_EXPR, e->e.range.from);
        w.push(N_EXPR, e->e.range.to);
        break;
    case EK_ASSIGN:
        w.push(N_EXPR, e->e.assign.target);
        w.push(N_EXPR, e->e.assign.value);
        break;
    case EK_CALL:
        w.push(N_ARG_LIST, e->e.call.arg_list);
        break;
    case EK_ADD:
    case EK_SUB:
    case EK_MUL:
    case EK_DIV:
    case EK_MOD:
    case EK_POW:
    case EK_AND:
    case EK_OR:
    case EK_EQ:
    case EK_NE:
    case EK_LT:
    case EK_LE:
    case EK_GT:
    case EK_GE:
    case EK_IN:
    case EK_BITOR:
    case EK_BITAND:
    case EK_BITXOR:
    case EK_BITSHL:
    case EK_BITSHR:
        w.push(N_EXPR, e->e.bin.left);
        w.push(N_EXPR, e->e.bin.right);
        break;
    case EK_NEGATE:
    case EK_NOT:
    case EK_COMPLEMENT:
        w.push(N_EXPR, e->e.operand);
        break;
    case EK_LIST:
        w.push(N_ARG_LIST, e->e.elements);
        break;
    case EK_COND:
        w.push(N_EXPR, e->e.cond.cond_expr);
        w.push(N_EXPR, e->e.cond.then_expr);
        w.push(N_EXPR, e->e.cond.else_expr);
        break;
    case EK_CATCH:
        w.push(N_EXPR, e->e.catch_expr.guarded);
        w.push(N_ARG_LIST, e->e.catch_expr.codes);
        w.push(N_EXPR, e->e.catch_expr.fallback);
        break;
    case EK_SCATTER:
        w.push(N_SCATTER, e->e.targets);
        break;
    case EK_MAP:
        w.push(N_MAP_LIST, e->e.pairs);
        break;
    default:
        errlog("FREE_EXPR: Unknown Expr_Kind: %d\n", e->kind);
        break;
    }
}

void push_parts(free_work &w, node_ref r) {
    switch (r.type) {
    case N_STMT:
        push_stmt_parts(w, static_cast<Stmt *>(r.node));
        break;
    case N_EXPR:
        push_expr_parts(w, static_cast<Expr *>(r.node));
        break;
    case N_COND_ARM: {
        auto *arm = static_cast<Cond_Arm *>(r.node);
        w.push(N_COND_ARM, arm->next);
        w.push(N_EXPR, arm->cond_expr);
        w.push(N_STMT, arm->body);
        break;
    }
    case N_EXCEPT_ARM: {
        auto *arm = static_cast<Except_Arm *>(r.node);
        w.push(N_EXCEPT_ARM, arm->next);
        w.push(N_ARG_LIST, arm->codes);
        w.push(N_STMT, arm->body);
        break;
    }
    case N_ARG_LIST: {
        auto *a = static_cast<Arg_List *>(r.node);
        w.push(N_ARG_LIST, a->next);
        w.push(N_EXPR, a->expr);
        break;
    }
    case N_SCATTER: {
        auto *sc = static_cast<Scatter *>(r.node);
        w.push(N_SCATTER, sc->next);
        w.push(N_EXPR, sc->default_expr);
        break;
    }
    case N_MAP_LIST: {
        auto *m = static_cast<Map_List *>(r.node);
        w.push(N_MAP_LIST, m->next);
        w.push(N_EXPR, m->key);
        w.push(N_EXPR, m->value);
        break;
    }
    }
}

// The work stack is kept from one tree to the next (a tree freed inside makes its own).
void free_tree(node_type type, void *root) {
    static thread_local std::vector<node_ref> kept;
    free_work w;
    w.stack.swap(kept);
    w.stack.clear();
    w.push(type, root);
    while (!w.stack.empty()) {
        node_ref r = w.stack.back();
        w.stack.pop_back();
        push_parts(w, r);
        dealloc_node(r.node);
    }
    w.stack.swap(kept);
}

} // namespace

void free_stmt(Stmt *stmt) {
    free_tree(N_STMT, stmt);
}

void free_expr(Expr *expr) {
    free_tree(N_EXPR, expr);
}
