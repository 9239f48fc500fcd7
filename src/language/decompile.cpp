// The decompiler and line numbers. A vector is read one instruction at a time over an explicit
// work stack of ranges still to decode and of the rest of the pattern each construct expects,
// so that neither nesting nor long chains deepen the call stack. Every pattern the code
// generator writes is checked; a mismatch is corrupt bytecode and ends the server.
#include "language/decompile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "language/code_gen.h"
#include "language/unparse.h"
#include "runtime/utils.h"
#include "runtime/panic.h"
#include "runtime/storage.h"

namespace {

// ---- state -----------------------------------------------------------------------------------

// A range without an end pc stops at END_CATCH, END_EXCEPT, END_FINALLY or CONTINUE.
constexpr uint32_t NO_END = UINT32_MAX;

// The pcs whose line is wanted that some code holds: an index into the decoder's sets, or
// none. A line lookup wants one pc; building the line table wants every pc.
struct hot_pcs {
    int32_t index = -1;
    bool none() const { return index < 0; }
};
constexpr hot_pcs NO_PCS{};

// A value of the expression stack: its node, the pc where its code starts, the wanted pcs its
// code holds, and the tail of a list or map still being built.
struct stack_entry {
    Expr *expr;
    uint32_t start;
    hot_pcs hot;
    void *tail;
};

enum hot_kind { HOT_NONE, HOT_STMT, HOT_ARM, HOT_CLAUSE };

// A wanted pc's mark: the statement, arm or except clause that holds it, and which of its
// lines (0 its first; 1 and 2 later ones; 3 with no node: the main vector's final DONE).
// A later mark of the same pc replaces an earlier one, so that the mark rises to the
// innermost construct that holds the pc.
struct line_mark {
    hot_kind kind = HOT_NONE;
    const void *node = nullptr;
    int position = 0;
};
constexpr int32_t NO_MARK = -1;

// One wanted pc, or the union of two sets: joining costs one record whatever the sizes.
struct pc_set {
    hot_pcs left, right; // NO_PCS in a single pc
    int vector;
    uint32_t pc;
};

struct decoder;

// A range of the current vector to decode.
struct range_item {
    uint32_t end = NO_END;
    uint32_t if_end = 0;       // the end of the if whose arms follow
    Stmt **stmts = nullptr;    // where the range's statements go; null inside an expression
    Cond_Arm **arms = nullptr; // an if's arm list, while its else part is decoded
};

// The rest of a pattern: a small callable whose captures are plain values and pointers.
template <typename F> struct action_item { F run; };

// A range (run null), or the rest of a pattern: its captures kept in place, so that scheduling
// one allocates nothing, and only their own bytes written.
struct work_item : range_item {
    void (*run)(const void *captures, decoder &d);
    alignas(8) unsigned char captures[64];
};

// The captures are copied out first: what the action schedules may take their place.
template <typename F> void run_action(const void *captures, decoder &d) {
    const F action = *static_cast<const F *>(captures);
    action(d);
}

void place(work_item &slot, const range_item &r) {
    static_cast<range_item &>(slot) = r;
    slot.run = nullptr;
}

template <typename F> void place(work_item &slot, const action_item<F> &a) {
    static_assert(sizeof(F) <= sizeof(slot.captures) && alignof(F) <= 8);
    static_assert(std::is_trivially_copyable_v<F> && std::is_trivially_destructible_v<F>);
    new (slot.captures) F(a.run);
    slot.run = run_action<F>;
}

// Which pcs are wanted, and their marks: for one pc, the number of its mark; for every pc,
// a mark number for each byte of each vector (the main vector's first).
struct line_request {
    bool every_pc = false;
    int vector = -1;
    int64_t pc = -1; // none
    int32_t mark = NO_MARK;
    std::vector<std::vector<int32_t>> marks_by_pc;
    std::vector<line_mark> marks; // in the order they were made
};

// What a catch expression carries from one step of its pattern to the next.
struct catch_state {
    Expr *node;
    uint32_t start, handler, end = 0;
    hot_pcs hot;
};

// What a scattering assignment carries through the code of its defaults.
struct scatter_state {
    Expr *target;
    stack_entry value;
    uint32_t pc, end;
    hot_pcs hot;
};

// Records at fixed places, made once and reused by later decompiles.
template <typename T> class kept_records {
  public:
    T *fresh() {
        if (used_ == records_.size()) records_.push_back(std::make_unique<T>());
        T *r = records_[used_++].get();
        *r = T{};
        return r;
    }
    void clear() { used_ = 0; }
    void swap(kept_records &other) noexcept {
        records_.swap(other.records_);
        std::swap(used_, other.used_);
    }

  private:
    std::vector<std::unique_ptr<T>> records_;
    size_t used_ = 0;
};

// A stack whose push is a bounds check and a store, its growth kept out of line: a push
// happens for nearly every instruction, and an inlined growth would make each one save
// registers it does not need.
template <typename T> class fast_stack {
  public:
    bool empty() const { return top_ == items_.get(); }
    size_t size() const { return static_cast<size_t>(top_ - items_.get()); }
    T &back() { return top_[-1]; }
    const T *begin() const { return items_.get(); }
    const T *end() const { return top_; }
    void push_back(const T &item) {
        if (top_ == room_end_) grow();
        *top_++ = item;
    }
    // n new items on top, to be filled in by the caller.
    T *extend(size_t n) {
        reserve_more(n);
        top_ += n;
        return top_ - n;
    }
    void pop_back() { top_--; }
    void clear() { top_ = items_.get(); }
    // For a caller that pushes and pops in place: the bottom, the top and the end of the room,
    // and then the new top.
    T *bottom() { return items_.get(); }
    T *top() { return top_; }
    T *room_end() { return room_end_; }
    void set_top(T *top) { top_ = top; }
    // Room for n more pushes, so that the next n keep every item in place.
    void reserve_more(size_t n) {
        if (static_cast<size_t>(room_end_ - top_) < n) grow(n);
    }
    void swap(fast_stack &other) noexcept {
        items_.swap(other.items_);
        std::swap(top_, other.top_);
        std::swap(room_end_, other.room_end_);
    }

  private:
    std::unique_ptr<T[]> items_;
    T *top_ = nullptr, *room_end_ = nullptr;

    [[gnu::noinline]] void grow(size_t n = 1) {
        size_t used = size(), capacity = static_cast<size_t>(room_end_ - items_.get());
        capacity = std::max<size_t>({16, 2 * capacity, used + n});
        std::unique_ptr<T[]> items(new T[capacity]);
        std::copy(begin(), end(), items.get());
        items_ = std::move(items);
        top_ = items_.get() + used;
        room_end_ = items_.get() + capacity;
    }
};

// The decoder's growing parts, kept from one decompile to the next.
struct decoder_buffers {
    std::vector<pc_set> sets;
    std::vector<hot_pcs> todo; // of assign()
    fast_stack<stack_entry> stack;
    fast_stack<work_item> work;
    // The state of each catch expression and scattering assignment, at a fixed place.
    kept_records<catch_state> catches;
    kept_records<scatter_state> scatters;
    void clear() {
        sets.clear();
        todo.clear();
        stack.clear();
        work.clear();
        catches.clear();
        scatters.clear();
    }
    // Member by member, which costs a few stores where the general swap moves each member
    // three times.
    void swap(decoder_buffers &other) noexcept {
        sets.swap(other.sets);
        todo.swap(other.todo);
        stack.swap(other.stack);
        work.swap(other.work);
        catches.swap(other.catches);
        scatters.swap(other.scatters);
    }
};

// The nodes of a tree made for printing once: carved from blocks kept from one tree to the
// next, and all released together when the next tree starts.
class node_arena {
  public:
    node_arena() = default;
    node_arena(const node_arena &) = delete;
    node_arena &operator=(const node_arena &) = delete;
    ~node_arena() {
        for (void *b : blocks_)
            myfree(b, M_AST);
    }
    // Keeps a few blocks for the next tree; a big program's others go.
    void reset() {
        while (blocks_.size() > KEPT_BLOCKS) {
            myfree(blocks_.back(), M_AST);
            blocks_.pop_back();
        }
        current_ = 0;
        next_ = limit_ = nullptr;
    }
    // The bytes a node takes, 8-byte aligned like every node.
    template <typename T> static constexpr size_t node_bytes() {
        static_assert(sizeof(T) <= BLOCK_BYTES && alignof(T) <= 8);
        static_assert(std::is_trivially_copyable_v<T>);
        return (sizeof(T) + 7) & ~size_t{7};
    }
    // Whether the free bytes [next, limit) hold a node; if so carve() takes it from them.
    template <typename T> static bool has_room(const char *next, const char *limit) {
        return static_cast<size_t>(limit - next) >= node_bytes<T>();
    }
    template <typename T> static T *carve(char *&next) {
        void *node = next;
        next += node_bytes<T>();
        return static_cast<T *>(node);
    }
    // A node whose fields the caller sets.
    template <typename T> T *make_unset() {
        if (!has_room<T>(next_, limit_)) [[unlikely]]
            next_block();
        return carve<T>(next_);
    }
    // A zeroed node.
    template <typename T> T *make() {
        T *node = make_unset<T>();
        std::memset(node, 0, sizeof(T));
        return node;
    }

    // The free bytes of the block being carved, for a caller that carves them itself and then
    // hands back where it stopped.
    char *free_start() const { return next_; }
    const char *free_end() const { return limit_; }
    void resume_at(char *next) { next_ = next; }

  private:
    static constexpr size_t BLOCK_BYTES = 16384;
    static constexpr size_t KEPT_BLOCKS = 4;
    std::vector<void *> blocks_;
    size_t current_ = 0;                      // the block being carved, once there is one
    char *next_ = nullptr, *limit_ = nullptr; // its free bytes

    [[gnu::noinline]] void next_block() {
        if (next_) current_++;
        if (current_ == blocks_.size()) {
            blocks_.push_back(mymalloc(BLOCK_BYTES, M_AST));
        }
        next_ = static_cast<char *>(blocks_[current_]);
        limit_ = next_ + BLOCK_BYTES;
    }
};

// The most items one step schedules.
constexpr size_t MAX_SCHEDULED = 3;

struct decoder : decoder_buffers {
    Program *prog;
    const Bytecodes *bc;
    std::array<uint8_t, OPND_TARGETS + 1> widths; // of bc's operands by kind; a target pair's last
    int vector;
    uint32_t pc;
    line_request &wanted;
    const bool tracking;         // some pc is wanted
    bool borrowing = false;      // literals borrow the program's strings
    node_arena *arena = nullptr; // where nodes come from; null: the node pool
    size_t step_base = 0;        // the work stack's size when the step under way began

    decoder(Program *p, const Bytecodes *b, int v, line_request &w)
        : prog(p), pc(0), wanted(w), tracking(w.every_pc || w.pc >= 0) {
        enter_vector(b, v);
    }

    void enter_vector(const Bytecodes *b, int v) {
        bc = b;
        vector = v;
        for (unsigned kind = 0; kind < widths.size(); kind++)
            widths[kind] = static_cast<uint8_t>(operand_width(*b, static_cast<operand_kind>(kind)));
    }

    // The pc `at` of the vector being decoded, when it is wanted. Only the check is inline:
    // a dump's decompiles want no pc.
    hot_pcs at_hot(uint32_t at) { return tracking ? tracked_at(at) : NO_PCS; }
    [[gnu::noinline]] hot_pcs tracked_at(uint32_t at) {
        if (!wanted.every_pc && (vector != wanted.vector || at != wanted.pc)) return NO_PCS;
        sets.push_back({NO_PCS, NO_PCS, vector, at});
        return hot_pcs{static_cast<int32_t>(sets.size() - 1)};
    }
    hot_pcs join(hot_pcs a, hot_pcs b) {
        if (a.none()) return b;
        if (b.none()) return a;
        return union_of(a, b);
    }
    [[gnu::noinline]] hot_pcs union_of(hot_pcs a, hot_pcs b) {
        sets.push_back({a, b, 0, 0});
        return hot_pcs{static_cast<int32_t>(sets.size() - 1)};
    }
    hot_pcs join(hot_pcs a, hot_pcs b, hot_pcs c) { return join(join(a, b), c); }
    void mark(hot_pcs hot, hot_kind kind, const void *node, int position) {
        if (hot.none()) return;
        wanted.marks.push_back({kind, node, position});
        assign(hot, [&](int32_t) { return static_cast<int32_t>(wanted.marks.size() - 1); });
    }
    // The final DONE of a vector: the mark keeps its node (a fork statement may claim the
    // pc later) and takes position 3.
    void mark_end(hot_pcs hot) {
        if (hot.none()) return;
        assign(hot, [&](int32_t old) {
            line_mark m = old == NO_MARK ? line_mark{} : wanted.marks[static_cast<size_t>(old)];
            m.position = 3;
            wanted.marks.push_back(m);
            return static_cast<int32_t>(wanted.marks.size() - 1);
        });
    }
    // Gives every pc of the set the mark that `renew` makes from its present one.
    template <typename F> void assign(hot_pcs hot, F renew) {
        todo.assign(1, hot);
        while (!todo.empty()) {
            const pc_set set = sets[static_cast<size_t>(todo.back().index)];
            todo.pop_back();
            if (!set.left.none()) {
                todo.push_back(set.right);
                todo.push_back(set.left);
            } else {
                int32_t *slot = mark_slot(set.vector, set.pc);
                if (slot) *slot = renew(*slot);
            }
        }
    }
    int32_t *mark_slot(int at_vector, uint32_t at) {
        if (!wanted.every_pc) return &wanted.mark;
        std::vector<int32_t> &by_pc = wanted.marks_by_pc[static_cast<size_t>(at_vector + 1)];
        return at < by_pc.size() ? &by_pc[at] : nullptr;
    }
    // The items go straight onto the work stack, the first on top. A step schedules once and
    // the run keeps room for that many, so the range being decoded stays in place.
    template <typename... Items> void schedule(const Items &...items) {
        static_assert(sizeof...(Items) <= MAX_SCHEDULED);
        if (work.size() != step_base) panic_vesk("Scheduled twice in DECOMPILE!");
        work_item *slot = work.extend(sizeof...(Items)) + sizeof...(Items);
        (place(*--slot, items), ...);
    }
};

range_item range(uint32_t end, Stmt **stmts = nullptr) {
    range_item r;
    r.end = end;
    r.stmts = stmts;
    return r;
}

template <typename F> action_item<F> act(F run) {
    return {run};
}

const Bytecodes *vector_of(const Program *prog, int vector) {
    if (vector == -1) return &prog->main_vector;
    if (vector >= 0 && static_cast<uint32_t>(vector) < prog->num_fork_vectors)
        return &prog->fork_vectors[vector];
    return nullptr;
}

// ---- nodes ---------------------------------------------------------------------------------

// A node from the pool, its fields to be set by the caller. Kept out of line, so that making
// a node from an arena stays small enough to inline.
[[gnu::noinline]] Expr *pool_node(Expr *) {
    return alloc_expr(EK_LITERAL);
}
[[gnu::noinline]] Stmt *pool_node(Stmt *) {
    return alloc_stmt(SK_EXPR);
}
[[gnu::noinline]] Arg_List *pool_node(Arg_List *) {
    return alloc_arg_list(ARG_NORMAL, nullptr);
}
[[gnu::noinline]] Map_List *pool_node(Map_List *) {
    return alloc_map_list(nullptr, nullptr);
}
[[gnu::noinline]] Cond_Arm *pool_node(Cond_Arm *) {
    return alloc_cond_arm(nullptr, nullptr);
}
[[gnu::noinline]] Except_Arm *pool_node(Except_Arm *) {
    return alloc_except(-1, nullptr, nullptr);
}
[[gnu::noinline]] Scatter *pool_node(Scatter *) {
    return alloc_scatter(SCAT_REQUIRED, 0, nullptr);
}

// A zeroed node of the decoder's tree, but for fields the pool's makers fill; the callers set
// every field they rely on.
template <typename T> T *make(decoder &d) {
    if (d.arena) [[likely]]
        return d.arena->make<T>();
    return pool_node(static_cast<T *>(nullptr));
}

// A node with no field set.
template <typename T> T *unset_node(decoder &d) {
    if (d.arena) [[likely]]
        return d.arena->make_unset<T>();
    return pool_node(static_cast<T *>(nullptr));
}

// A node the tree does not keep; an arena's nodes go with the arena.
void drop(decoder &d, void *node) {
    if (!d.arena) dealloc_node(node);
}

stack_entry pop(decoder &d) {
    if (d.stack.empty()) panic_vesk("Empty expr stack in DECOMPILE!");
    stack_entry e = d.stack.back();
    d.stack.pop_back();
    return e;
}

stack_entry &top(decoder &d) {
    if (d.stack.empty()) panic_vesk("Empty expr stack in DECOMPILE!");
    return d.stack.back();
}

stack_entry &push_entry(decoder &d, const stack_entry &entry) {
    d.stack.push_back(entry);
    return d.stack.back();
}

// ---- the lane --------------------------------------------------------------------------------

// What nearly every instruction touches, held in locals while a range is decoded and written
// back to the decoder around anything else. Kept in the decoder, each of them was reloaded
// after every store into a node (which might alias it), and that cost more than the
// instructions' own work. A lane lives in registers only while every function that takes it
// is inline in run: it never goes to a call. Whether some pc is wanted is known when the lane
// is made, so that a decompile for printing does not test it at each instruction.
template <bool Tracking> struct lane {
    decoder &d;
    const uint8_t *code; // of the vector being decoded
    uint32_t size;
    uint8_t literal_width, label_width;
    uint32_t stop; // where the range being decoded stops: its end, or the vector's size
    uint32_t pc;
    stack_entry *base, *sp, *room_end; // the expression stack's bottom, top and capacity
    char *next;                        // the arena's free bytes; none with the pool
    const char *limit;
    const Var *literals;
    const uint32_t num_literals;
    static constexpr bool tracking = Tracking;

    explicit lane(decoder &dec)
        : d(dec), literals(dec.prog->literals), num_literals(dec.prog->num_literals) {
        load();
    }
    // An action may have entered another vector.
    [[gnu::always_inline]] void load() {
        code = d.bc->code;
        size = d.bc->size;
        literal_width = d.widths[OPND_LITERAL];
        label_width = d.widths[OPND_LABEL];
        pc = d.pc;
        base = d.stack.bottom();
        sp = d.stack.top();
        room_end = d.stack.room_end();
        take_up_arena();
    }
    [[gnu::always_inline]] void save() {
        d.pc = pc;
        d.stack.set_top(sp);
        hand_back_arena();
    }
    // Around a node that the decoder makes, from a new block or the pool.
    [[gnu::always_inline]] void hand_back_arena() {
        if (d.arena) d.arena->resume_at(next);
    }
    [[gnu::always_inline]] void take_up_arena() {
        next = d.arena ? d.arena->free_start() : nullptr;
        limit = d.arena ? d.arena->free_end() : nullptr;
    }
    [[gnu::always_inline]] hot_pcs at_hot(uint32_t at) {
        return tracking ? d.tracked_at(at) : NO_PCS;
    }
    [[gnu::always_inline]] hot_pcs join(hot_pcs a, hot_pcs b) { return d.join(a, b); }
    [[gnu::always_inline]] hot_pcs join(hot_pcs a, hot_pcs b, hot_pcs c) { return d.join(a, b, c); }
    [[gnu::always_inline]] void mark(hot_pcs hot, hot_kind kind, const void *node, int position) {
        if (tracking) d.mark(hot, kind, node, position);
    }
};

decoder &dec(decoder &d) {
    return d;
}
template <bool Tracking> [[gnu::always_inline]] inline decoder &dec(lane<Tracking> &l) {
    return l.d;
}

template <typename T, bool Tracking> [[gnu::always_inline]] inline T *make(lane<Tracking> &l) {
    if (node_arena::has_room<T>(l.next, l.limit)) [[likely]] {
        T *node = node_arena::carve<T>(l.next);
        std::memset(node, 0, sizeof(T));
        return node;
    }
    l.hand_back_arena();
    T *node = make<T>(l.d);
    l.take_up_arena();
    return node;
}

template <typename T, bool Tracking>
[[gnu::always_inline]] inline T *unset_node(lane<Tracking> &l) {
    if (node_arena::has_room<T>(l.next, l.limit)) [[likely]]
        return node_arena::carve<T>(l.next);
    l.hand_back_arena();
    T *node = unset_node<T>(l.d);
    l.take_up_arena();
    return node;
}

template <bool Tracking> [[gnu::always_inline]] inline stack_entry pop(lane<Tracking> &l) {
    if (l.sp == l.base) panic_vesk("Empty expr stack in DECOMPILE!");
    return *--l.sp;
}

template <bool Tracking> [[gnu::always_inline]] inline stack_entry &top(lane<Tracking> &l) {
    if (l.sp == l.base) panic_vesk("Empty expr stack in DECOMPILE!");
    return l.sp[-1];
}

template <bool Tracking>
[[gnu::always_inline]] inline stack_entry &push_entry(lane<Tracking> &l, stack_entry entry) {
    if (l.sp == l.room_end) [[unlikely]] {
        l.save();
        l.d.stack.reserve_more(1);
        l.load();
    }
    *l.sp = entry;
    return *l.sp++;
}

// ---- nodes and values, in a lane or the decoder ----------------------------------------------

// An expression node with only its kind set: the caller sets the fields of that kind, which
// are all that anything reads. Most nodes are expressions, and each sets its fields anyway.
[[gnu::always_inline]] inline Expr *new_expr(auto &c, Expr_Kind kind) {
    Expr *e = unset_node<Expr>(c);
    e->kind = kind;
    return e;
}

[[gnu::always_inline]] inline Arg_List *new_arg(auto &c, Arg_Kind kind, Expr *expr) {
    Arg_List *a = make<Arg_List>(c);
    a->kind = kind;
    a->expr = expr;
    return a;
}

// A node made by the instruction at pc from the values kids; its entry.
// A template, not a list of kids, and inline at every caller: a push happens for nearly every
// instruction, and a call would cost more than the push.
// The kids come by value: they are copies already, and by reference they would be kept in
// memory.
template <typename... Kids>
[[gnu::always_inline]] inline stack_entry &push(auto &c, Expr *e, uint32_t pc, Kids... kids) {
    stack_entry entry{e, pc, c.at_hot(pc), nullptr};
    ((entry.start = std::min(entry.start, kids.start)), ...);
    if (c.tracking) ((entry.hot = c.join(entry.hot, kids.hot)), ...);
    return push_entry(c, entry);
}

[[gnu::always_inline]] inline Expr *literal(auto &c, Var v) {
    Expr *e = new_expr(c, EK_LITERAL);
    e->e.value = v;
    return e;
}

// A variable slot the program has a name for.
int32_t checked_slot(const decoder &d, uint32_t slot) {
    if (slot >= d.prog->num_var_names) panic_vesk("Unknown variable in DECOMPILE!");
    return static_cast<int32_t>(slot);
}

[[gnu::always_inline]] inline Expr *variable(auto &c, uint32_t slot) {
    Expr *e = new_expr(c, EK_VAR);
    e->e.var_slot = checked_slot(dec(c), slot);
    return e;
}

[[gnu::always_inline]] inline Expr *binary(auto &c, Expr_Kind kind, Expr *left, Expr *right) {
    Expr *e = new_expr(c, kind);
    e->e.bin.left = left;
    e->e.bin.right = right;
    return e;
}

[[gnu::always_inline]] inline Expr *assignment(auto &c, Expr *target, Expr *value) {
    Expr *e = new_expr(c, EK_ASSIGN);
    e->e.assign.target = target;
    e->e.assign.value = value;
    return e;
}

// The label that a PUSH_LABEL left: an INT literal, whose node goes.
uint32_t take_marker(decoder &d, stack_entry marker, const char *message) {
    Expr *e = marker.expr;
    if (e->kind != EK_LITERAL || e->e.value.type != TYPE_INT) panic_vesk("%s", message);
    uint32_t label = static_cast<uint32_t>(e->e.value.v.num);
    drop(d, e);
    return label;
}

// The elements of a list value, whose own node goes.
Arg_List *take_elements(decoder &d, stack_entry list, const char *message) {
    if (list.expr->kind != EK_LIST) panic_vesk("%s", message);
    Arg_List *elements = list.expr->e.elements;
    drop(d, list.expr);
    return elements;
}

// The codes of a catch or except clause: a non-empty list, or the integer 0 for ANY (null).
Arg_List *take_codes(decoder &d, stack_entry codes) {
    Expr *e = codes.expr;
    if (e->kind == EK_LIST && e->e.elements) {
        Arg_List *elements = e->e.elements;
        drop(d, e);
        return elements;
    }
    if (e->kind == EK_LITERAL && e->e.value.type == TYPE_INT && e->e.value.v.num == 0) {
        drop(d, e);
        return nullptr;
    }
    panic_vesk("Not a codes expression in DECOMPILE!");
}

// ---- instructions ----------------------------------------------------------------------------

// Where operand i of an instruction the decoder checked starts, found with the vector's widths
// in hand. Only SCATTER has targets, and i is no later than the first of them, which follows
// its counts: after that the places vary with the targets, which decode_scatter reads itself.
unsigned operand_pos(const decoder &d, const instruction &ins, unsigned i) {
    unsigned pos = ins.operand_pc;
    for (unsigned k = 0; k < i; k++)
        pos += d.widths[ins.info->operands[k]];
    return pos;
}

// Operand i, before any targets.
uint32_t operand(const decoder &d, const instruction &ins, unsigned i) {
    return read_operand(*d.bc, operand_pos(d, ins, i), d.widths[ins.info->operands[i]]);
}

int32_t slot_operand(const decoder &d, const instruction &ins, unsigned i) {
    return checked_slot(d, operand(d, ins, i));
}

uint32_t label_of(const decoder &d, const instruction &ins) {
    return operand(d, ins, ins.num_operands - 1);
}

uint32_t next_pc(const instruction &ins) {
    return ins.pc + ins.size;
}

instruction instruction_at(const decoder &d, uint32_t pc) {
    instruction ins;
    if (!decode_instruction(*d.bc, pc, &ins)) panic_vesk("Overshot end in DECOMPILE!");
    return ins;
}

bool is_extended(const instruction &ins, extended_opcode eop) {
    return ins.extended == eop;
}

// The pc of the JUMP that closes a body running from `from` to the label L.
uint32_t jump_before(const decoder &d, uint32_t from, uint32_t label) {
    if (label < uint64_t{from} + 1 + d.bc->label_width) panic_vesk("Missing JUMP in DECOMPILE!");
    return label - 1 - d.bc->label_width;
}

// Decoding stands at the JUMP at pc `jump`: steps past it and returns its target.
// A JUMP is read from its bytes; any other instruction there is decoded first, for the panic
// that an instruction running past the end gives.
uint32_t expect_jump(decoder &d, uint32_t jump, const char *message) {
    if (d.pc != jump) panic_vesk("%s", message);
    if (jump >= d.bc->size || d.bc->code[jump] != OP_JUMP) {
        instruction_at(d, jump);
        panic_vesk("%s", message);
    }
    const unsigned width = d.widths[OPND_LABEL];
    if (uint64_t{jump} + 1 + width > d.bc->size) panic_vesk("Overshot end in DECOMPILE!");
    d.pc = jump + 1 + width;
    return read_operand(*d.bc, jump + 1, width);
}

// Decoding stands at the extended instruction eop: steps past it and returns it.
// Decoding stands at the extended instruction eop, END_CATCH, END_EXCEPT, END_FINALLY or
// CONTINUE: steps past it and returns its label, 0 for the last two, which have none. Its
// bytes are read in place; any other instruction there, or one cut off, is the message.
uint32_t expect_extended(decoder &d, extended_opcode eop, const char *message) {
    const uint32_t pc = d.pc, size = d.bc->size;
    const uint8_t *code = d.bc->code;
    if (uint64_t{pc} + 2 > size || code[pc] != OP_EXTENDED || code[pc + 1] != eop)
        panic_vesk("%s", message);
    const unsigned width = extended_info(eop).num_operands ? d.widths[OPND_LABEL] : 0;
    if (uint64_t{pc} + 2 + width > size) panic_vesk("%s", message);
    d.pc = pc + 2 + width;
    return width ? read_operand(*d.bc, pc + 2, width) : 0;
}

bool ends_range(const instruction &ins) {
    switch (ins.extended) {
    case EOP_END_CATCH:
    case EOP_END_EXCEPT:
    case EOP_END_FINALLY:
    case EOP_CONTINUE:
        return true;
    default:
        return false;
    }
}

// Inline at every caller, like a push: most statements are one instruction's work.
[[gnu::always_inline]] inline Stmt *add_stmt(auto &c, work_item &r, Stmt_Kind kind, hot_pcs hot) {
    if (!r.stmts) panic_vesk("Unexpected opcode in DECOMPILE!");
    Stmt *s = make<Stmt>(c);
    s->kind = kind;
    *r.stmts = s;
    r.stmts = &s->next;
    c.mark(hot, HOT_STMT, s, 0);
    return s;
}

// ---- expressions -----------------------------------------------------------------------------

// From an ordinary opcode (row 0) or an extended one (row 1) to its place in operator_codes,
// or -1: every instruction decoded asks.
constexpr auto operator_places = [] {
    std::array<std::array<int8_t, 256>, 2> places{};
    for (auto &row : places)
        row.fill(-1);
    for (size_t i = 0; i < std::size(operator_codes); i++)
        places[operator_codes[i].extended][operator_codes[i].code] = static_cast<int8_t>(i);
    return places;
}();
static_assert(std::size(operator_codes) < 128);

[[gnu::always_inline]] inline void decode_operator(auto &c, const operator_code &o, uint32_t pc) {
    if (o.unary) {
        stack_entry operand = pop(c);
        Expr *e = new_expr(c, o.kind);
        e->e.operand = operand.expr;
        push(c, e, pc, operand);
        return;
    }
    stack_entry right = pop(c), left = pop(c);
    push(c, binary(c, o.kind, left.expr, right.expr), pc, left, right);
}

[[gnu::always_inline]] inline void start_list(auto &c, uint32_t pc, Arg_Kind kind) {
    stack_entry element = pop(c);
    Expr *e = new_expr(c, EK_LIST);
    e->e.elements = new_arg(c, kind, element.expr);
    push(c, e, pc, element).tail = &e->e.elements->next;
}

[[gnu::always_inline]] inline void add_to_list(auto &c, uint32_t pc, Arg_Kind kind) {
    stack_entry element = pop(c);
    stack_entry &list = top(c);
    if (list.expr->kind != EK_LIST || !list.tail)
        panic_vesk("Missing list expression in DECOMPILE!");
    auto **tail = static_cast<Arg_List **>(list.tail);
    *tail = new_arg(c, kind, element.expr);
    list.tail = &(*tail)->next;
    if (c.tracking) list.hot = c.join(list.hot, element.hot, c.at_hot(pc));
}

void insert_pair(decoder &d, uint32_t pc) {
    stack_entry key = pop(d), value = pop(d);
    stack_entry &map = top(d);
    if (map.expr->kind != EK_MAP || !map.tail) panic_vesk("Missing map expression in DECOMPILE!");
    auto **tail = static_cast<Map_List **>(map.tail);
    *tail = make<Map_List>(d);
    (*tail)->key = key.expr;
    (*tail)->value = value.expr;
    map.tail = &(*tail)->next;
    map.hot = d.join(map.hot, d.join(key.hot, value.hot), d.at_hot(pc));
}

[[gnu::always_inline]] inline void decode_get_prop(auto &c, uint32_t pc) {
    stack_entry name = pop(c), object = pop(c);
    Expr *e = new_expr(c, EK_PROP);
    e->e.prop.object = object.expr;
    e->e.prop.name = name.expr;
    push(c, e, pc, name, object);
}

[[gnu::always_inline]] inline void decode_verb_call(auto &c, uint32_t pc) {
    stack_entry args = pop(c), name = pop(c), object = pop(c);
    Arg_List *elements = take_elements(dec(c), args, "Missing arglist for CALL_VERB in DECOMPILE!");
    Expr *e = new_expr(c, EK_VERB);
    e->e.verb.object = object.expr;
    e->e.verb.verb_name = name.expr;
    e->e.verb.arg_list = elements;
    push(c, e, pc, args, name, object);
}

[[gnu::always_inline]] inline void decode_builtin_call(auto &c, uint32_t pc, uint8_t func) {
    stack_entry args = pop(c);
    Expr *e = new_expr(c, EK_CALL);
    e->e.call.func_number = func;
    e->e.call.arg_list =
        take_elements(dec(c), args, "Missing arglist for BI_FUNC_CALL in DECOMPILE!");
    push(c, e, pc, args);
}

[[gnu::always_inline]] inline void decode_index(auto &c, uint32_t pc) {
    stack_entry index = pop(c), base = pop(c);
    Expr *e = new_expr(c, EK_INDEX);
    e->e.index.base = base.expr;
    e->e.index.index = index.expr;
    push(c, e, pc, index, base);
}

[[gnu::always_inline]] inline void decode_put(auto &c, uint32_t pc, uint32_t slot) {
    stack_entry value = pop(c);
    push(c, assignment(c, variable(c, slot), value.expr), pc, value);
}

void decode_put_prop(decoder &d, uint32_t pc) {
    stack_entry value = pop(d), name = pop(d), object = pop(d);
    Expr *target = new_expr(d, EK_PROP);
    target->e.prop.object = object.expr;
    target->e.prop.name = name.expr;
    push(d, assignment(d, target, value.expr), pc, value, name, object);
}

// PUT_TEMP, then the store of the outermost level; the stores of the inner levels that follow,
// up to PUSH_TEMP, belong to the same assignment.
void decode_indexed_assign(decoder &d, uint32_t pc) {
    stack_entry value = pop(d);
    instruction store = instruction_at(d, d.pc);
    bool is_range = is_extended(store, EOP_RANGESET);
    if (store.opcode != OP_INDEXSET && !is_range) panic_vesk("Unexpected opcode in DECOMPILE!");
    stack_entry parts[3]; // base, then the index or the two bounds
    unsigned n = is_range ? 3 : 2;
    for (unsigned i = n; i-- > 0;)
        parts[i] = pop(d);
    Expr *target = new_expr(d, is_range ? EK_RANGE : EK_INDEX);
    if (is_range) {
        target->e.range.base = parts[0].expr;
        target->e.range.from = parts[1].expr;
        target->e.range.to = parts[2].expr;
    } else {
        target->e.index.base = parts[0].expr;
        target->e.index.index = parts[1].expr;
    }
    stack_entry result{assignment(d, target, value.expr), std::min(pc, value.start),
                       d.join(value.hot, d.at_hot(pc)), nullptr};
    for (unsigned i = 0; i < n; i++) {
        result.start = std::min(result.start, parts[i].start);
        result.hot = d.join(result.hot, parts[i].hot);
    }
    for (instruction ins = store;; ins = instruction_at(d, d.pc)) {
        result.hot = d.join(result.hot, d.at_hot(ins.pc));
        d.pc = next_pc(ins);
        if (ins.opcode == OP_PUSH_TEMP) break;
    }
    d.stack.push_back(result);
}

// AND, OR, IF_EXPR, IF, ELSEIF and WHILE are decoded in the lane: their label is read there,
// and what follows them is scheduled, which touches nothing the lane holds.
void decode_and_or(auto &c, uint32_t pc, Expr_Kind kind, uint32_t end) {
    decoder &d = dec(c);
    stack_entry left = pop(c);
    d.schedule(range(end), act([=](decoder &d) {
                   if (d.pc != end) panic_vesk("AND/OR jumps to wrong place in DECOMPILE!");
                   stack_entry right = pop(d);
                   push(d, binary(d, kind, left.expr, right.expr), pc, left, right);
               }));
}

void decode_conditional(auto &c, uint32_t pc, uint32_t label) {
    decoder &d = dec(c);
    stack_entry cond = pop(c);
    uint32_t jump = jump_before(d, c.pc, label);
    d.schedule(range(jump), act([=](decoder &d) {
                   uint32_t end = expect_jump(d, jump, "Missing JUMP in DECOMPILE!");
                   stack_entry then_value = pop(d);
                   then_value.hot = d.join(then_value.hot, d.at_hot(jump));
                   d.schedule(range(end), act([=](decoder &d) {
                                  if (d.pc != end)
                                      panic_vesk("THEN jumps to wrong place in DECOMPILE!");
                                  stack_entry else_value = pop(d);
                                  Expr *e = new_expr(d, EK_COND);
                                  e->e.cond.cond_expr = cond.expr;
                                  e->e.cond.then_expr = then_value.expr;
                                  e->e.cond.else_expr = else_value.expr;
                                  push(d, e, pc, cond, then_value, else_value);
                              }));
               }));
}

void finish_catch(decoder &d, const catch_state &c) {
    if (d.pc != c.end) panic_vesk("CATCH ends in wrong place in DECOMPILE!");
    d.stack.push_back({c.node, c.start, c.hot, nullptr});
}

// After END_CATCH: the handler takes the error code out of the error value, or drops it and
// computes the default.
void decode_catch_handler(decoder &d, catch_state *c) {
    const uint32_t end_catch = d.pc;
    c->end = expect_extended(d, EOP_END_CATCH, "Missing END_CATCH in DECOMPILE!");
    c->hot = d.join(c->hot, d.at_hot(end_catch));
    if (d.pc != c->handler) panic_vesk("Misplaced handler in DECOMPILE!");
    stack_entry guarded = pop(d);
    c->node->e.catch_expr.guarded = guarded.expr;
    c->hot = d.join(c->hot, guarded.hot);
    instruction first = instruction_at(d, d.pc);
    c->hot = d.join(c->hot, d.at_hot(first.pc));
    d.pc = next_pc(first);
    if (first.opcode == OP_NUM_ZERO + 1) {
        instruction ref = instruction_at(d, d.pc);
        if (ref.opcode != OP_INDEX) panic_vesk("Missing REF in DECOMPILE!");
        c->hot = d.join(c->hot, d.at_hot(ref.pc));
        d.pc = next_pc(ref);
        finish_catch(d, *c);
        return;
    }
    if (first.opcode != OP_POP) panic_vesk("Bad default expression in DECOMPILE!");
    d.schedule(range(c->end), act([c](decoder &d) {
                   stack_entry fallback = pop(d);
                   c->node->e.catch_expr.fallback = fallback.expr;
                   c->hot = d.join(c->hot, fallback.hot);
                   finish_catch(d, *c);
               }));
}

void decode_catch(decoder &d, uint32_t pc) {
    stack_entry marker = pop(d), codes = pop(d);
    catch_state *c = d.catches.fresh();
    c->handler = take_marker(d, marker, "Not a catch label in DECOMPILE!");
    c->node = new_expr(d, EK_CATCH);
    c->node->e.catch_expr.fallback = nullptr; // unless there is a default
    c->node->e.catch_expr.codes = take_codes(d, codes);
    c->start = codes.start;
    c->hot = d.join(marker.hot, codes.hot, d.at_hot(pc));
    d.schedule(range(NO_END), act([c](decoder &d) { decode_catch_handler(d, c); }));
}

void finish_scatter(decoder &d, const scatter_state &s) {
    if (d.pc != s.end) panic_vesk("Not at end of scatter in DECOMPILE!");
    push(d, assignment(d, s.target, s.value.expr), s.pc, s.value);
    top(d).hot = d.join(top(d).hot, s.hot);
}

void schedule_default(auto &c, scatter_state *state, Scatter *sc);

// The first default from sc on, or the end of the scatter: the defaults run one after another.
void continue_scatter(auto &c, scatter_state *state, Scatter *sc) {
    decoder &d = dec(c);
    while (sc && sc->default_pc == 0)
        sc = sc->next;
    if (sc)
        schedule_default(c, state, sc);
    else
        d.schedule(act([state](decoder &d) { finish_scatter(d, *state); }));
}

// One default: [default] PUT var, decoded up to the byte before its end, which is its POP.
void schedule_default(auto &c, scatter_state *state, Scatter *sc) {
    decoder &d = dec(c);
    uint32_t start = static_cast<uint32_t>(sc->default_pc), end = static_cast<uint32_t>(sc->end_pc);
    if (c.pc != start) panic_vesk("Misplaced default in DECOMPILE!");
    if (end <= start) panic_vesk("Missing default POP in DECOMPILE!");
    d.schedule(range(end - 1), act([=](decoder &d) {
                   stack_entry a = pop(d);
                   Expr *target = a.expr->kind == EK_ASSIGN ? a.expr->e.assign.target : nullptr;
                   if (!target || target->kind != EK_VAR || target->e.var_slot != sc->var_slot)
                       panic_vesk("Wrong variable in DECOMPILE!");
                   sc->default_expr = a.expr->e.assign.value;
                   drop(d, target);
                   drop(d, a.expr);
                   if (d.pc != end - 1 || d.bc->code[d.pc] != OP_POP)
                       panic_vesk("Missing default POP in DECOMPILE!");
                   state->hot = d.join(state->hot, a.hot, d.at_hot(d.pc));
                   d.pc = end;
                   continue_scatter(d, state, sc->next);
               }));
}

// The SCATTER at pc, whose bytes are all there. Targets from the operands: the one at position
// rest is the `@' target (a rest outside 1..nargs names none), a label other than 0 marks an
// optional one, and a label of 2 or more starts its default's code, which runs to the next
// default or to the final label.
void decode_scatter(auto &c, uint32_t pc) {
    decoder &d = dec(c);
    scatter_state *state = d.scatters.fresh();
    state->value = pop(c);
    state->pc = pc;
    state->hot = c.at_hot(pc);
    // nargs, nreq and rest, a byte each, after the opcode and the extended byte
    uint32_t nargs = d.bc->code[pc + 2], rest = d.bc->code[pc + 4];
    Expr *target = new_expr(c, EK_SCATTER);
    state->target = target;
    Scatter **tail = &target->e.targets;
    Scatter *last_default = nullptr; // its end is known once the next one starts
    // The targets' (variable, label) pairs follow one another, and the final label them.
    unsigned pos = pc + 5;
    const unsigned var_width = d.widths[OPND_VAR], label_width = d.widths[OPND_LABEL];
    for (uint32_t i = 0; i < nargs; i++, pos += var_width + label_width) {
        int32_t slot = checked_slot(d, read_operand(*d.bc, pos, var_width));
        uint32_t label = read_operand(*d.bc, pos + var_width, label_width);
        Scatter_Kind kind = i + 1 == rest ? SCAT_REST : label != 0 ? SCAT_OPTIONAL : SCAT_REQUIRED;
        *tail = make<Scatter>(c);
        (*tail)->kind = kind;
        (*tail)->var_slot = slot;
        (*tail)->default_pc = 0;
        if (kind == SCAT_OPTIONAL && label >= 2) {
            Scatter *sc = *tail;
            sc->default_pc = static_cast<int32_t>(label);
            if (last_default) last_default->end_pc = static_cast<int32_t>(label);
            last_default = sc;
        }
        tail = &(*tail)->next;
    }
    *tail = nullptr;
    state->end = read_operand(*d.bc, pos, label_width);
    if (last_default) last_default->end_pc = static_cast<int32_t>(state->end);
    continue_scatter(c, state, target->e.targets);
}

// ---- statements ------------------------------------------------------------------------------

void decode_if(auto &c, work_item &r, uint32_t pc, uint32_t label) {
    decoder &d = dec(c);
    stack_entry cond = pop(c);
    Stmt *s = add_stmt(c, r, SK_IF, NO_PCS);
    Cond_Arm *arm = make<Cond_Arm>(c);
    arm->cond_expr = cond.expr;
    s->s.cond.if_arms = arm;
    c.mark(c.join(cond.hot, c.at_hot(pc)), HOT_ARM, arm, 0);
    uint32_t jump = jump_before(d, c.pc, label);
    d.schedule(range(jump, &arm->body), act([=](decoder &d) {
                   uint32_t end = expect_jump(d, jump, "Missing JUMP in DECOMPILE!");
                   d.mark(d.at_hot(jump), HOT_ARM, arm, 2);
                   range_item rest = range(end, &s->s.cond.else_body);
                   rest.arms = &arm->next;
                   rest.if_end = end;
                   d.schedule(rest);
               }));
}

void decode_elseif(auto &c, work_item &r, uint32_t pc, uint32_t label) {
    decoder &d = dec(c);
    if (!r.arms) panic_vesk("Unexpected opcode in DECOMPILE!");
    stack_entry cond = pop(c);
    Cond_Arm *arm = make<Cond_Arm>(c);
    arm->cond_expr = cond.expr;
    *r.arms = arm;
    r.arms = &arm->next;
    c.mark(c.join(cond.hot, c.at_hot(pc)), HOT_ARM, arm, 0);
    uint32_t jump = jump_before(d, c.pc, label), if_end = r.if_end;
    d.schedule(range(jump, &arm->body), act([=](decoder &d) {
                   if (expect_jump(d, jump, "Missing JUMP in DECOMPILE!") != if_end)
                       panic_vesk("ELSEIF jumps to wrong place in DECOMPILE!");
                   d.mark(d.at_hot(jump), HOT_ARM, arm, 2);
               }));
}

// A loop's body runs up to the JUMP before its exit label; that JUMP goes back to `top`.
void decode_loop_body(auto &c, Stmt *loop, Stmt **body, uint32_t exit, uint32_t top,
                      const char *message) {
    decoder &d = dec(c);
    uint32_t jump = jump_before(d, c.pc, exit);
    d.schedule(range(jump, body), act([=](decoder &d) {
                   if (expect_jump(d, jump, "Missing JUMP in DECOMPILE!") != top)
                       panic_vesk("%s", message);
                   d.mark(d.at_hot(jump), HOT_STMT, loop, 2);
               }));
}

void decode_while(auto &c, work_item &r, uint32_t pc, uint32_t label, int32_t name) {
    stack_entry cond = pop(c);
    Stmt *s = add_stmt(c, r, SK_WHILE, c.join(cond.hot, c.at_hot(pc)));
    s->s.loop.name_slot = name;
    s->s.loop.cond_expr = cond.expr;
    decode_loop_body(c, s, &s->s.loop.body, label, cond.start,
                     "WHILE jumps to wrong place in DECOMPILE!");
}

void decode_for_range(decoder &d, work_item &r, const instruction &ins) {
    stack_entry to = pop(d), from = pop(d);
    Stmt *s = add_stmt(d, r, SK_FOR_RANGE, d.join(to.hot, from.hot, d.at_hot(ins.pc)));
    s->s.range.var_slot = slot_operand(d, ins, 0);
    s->s.range.from_expr = from.expr;
    s->s.range.to_expr = to.expr;
    decode_loop_body(d, s, &s->s.range.body, label_of(d, ins), ins.pc,
                     "FOR_RANGE jumps to wrong place in DECOMPILE!");
}

// FOR_LIST_1 var L, or (two) FOR_LIST_2 var index L.
void decode_for_list(auto &c, work_item &r, uint32_t pc, bool two, uint32_t var, uint32_t index,
                     uint32_t label) {
    stack_entry none = pop(c), list = pop(c);
    if (none.expr->kind != EK_LITERAL || none.expr->e.value.type != TYPE_NONE)
        panic_vesk("Not a `none' value in DECOMPILE!");
    drop(dec(c), none.expr);
    Stmt *s = add_stmt(c, r, SK_FOR_LIST, c.join(none.hot, list.hot, c.at_hot(pc)));
    s->s.list.var_slot = checked_slot(dec(c), var);
    s->s.list.index_slot = two ? checked_slot(dec(c), index) : -1;
    s->s.list.list_expr = list.expr;
    decode_loop_body(c, s, &s->s.list.body, label, pc,
                     two ? "FOR_LIST_2 jumps to wrong place in DECOMPILE!"
                         : "FOR_LIST_1 jumps to wrong place in DECOMPILE!");
}

// The body is the fork vector, decoded with its own widths; its DONE is the endfork line.
void decode_fork(decoder &d, work_item &r, const instruction &ins) {
    stack_entry delay = pop(d);
    Stmt *s = add_stmt(d, r, SK_FORK, d.join(delay.hot, d.at_hot(ins.pc)));
    s->s.fork.delay_expr = delay.expr;
    s->s.fork.task_slot = -1;
    if (ins.opcode == OP_FORK_NAMED) s->s.fork.task_slot = slot_operand(d, ins, 1);
    uint32_t number = operand(d, ins, 0);
    if (number >= d.prog->num_fork_vectors) panic_vesk("Unknown fork vector in DECOMPILE!");
    const Bytecodes *body = &d.prog->fork_vectors[number];
    const Bytecodes *outer = d.bc;
    int outer_vector = d.vector;
    uint32_t resume = d.pc;
    d.schedule(act([=](decoder &d) {
                   d.enter_vector(body, static_cast<int>(number));
                   d.pc = 0;
               }),
               range(body->size, &s->s.fork.body), act([=](decoder &d) {
                   d.mark(d.at_hot(body->size - 1), HOT_STMT, s, 2);
                   d.enter_vector(outer, outer_vector);
                   d.pc = resume;
               }));
}

// One except clause's handler: an optional PUT of its variable, POP, and its body, which ends
// with a JUMP to the end of the statement unless it is the last.
void decode_handler(decoder &d, Except_Arm *clause, uint32_t end) {
    if (d.pc != static_cast<uint32_t>(clause->handler_pc))
        panic_vesk("Not at start of handler in DECOMPILE!");
    instruction ins = instruction_at(d, d.pc);
    hot_pcs hot = d.at_hot(ins.pc);
    if (ins.opcode == OP_PUT ||
        (ins.info->form == FORM_SHORT_VAR && ins.info->bias == OP_PUT_SHORT)) {
        uint32_t slot = ins.opcode == OP_PUT ? operand(d, ins, 0) : ins.opcode - OP_PUT_SHORT;
        clause->var_slot = checked_slot(d, slot);
        d.pc = next_pc(ins);
        ins = instruction_at(d, d.pc);
        hot = d.join(hot, d.at_hot(ins.pc));
    }
    if (ins.opcode != OP_POP) panic_vesk("Missing POP in DECOMPILE!");
    d.pc = next_pc(ins);
    d.mark(hot, HOT_CLAUSE, clause, 0);
    Except_Arm *next = clause->next;
    if (!next) {
        d.schedule(range(end, &clause->body), act([=](decoder &d) {
                       if (d.pc != end) panic_vesk("EXCEPTS end in wrong place in DECOMPILE!");
                   }));
        return;
    }
    uint32_t jump = jump_before(d, d.pc, static_cast<uint32_t>(next->handler_pc));
    d.schedule(range(jump, &clause->body), act([=](decoder &d) {
                   if (expect_jump(d, jump, "Missing JUMP in DECOMPILE!") != end)
                       panic_vesk("EXCEPT jumps to wrong place in DECOMPILE!");
                   d.mark(d.at_hot(jump), HOT_CLAUSE, clause, 2);
                   decode_handler(d, next, end);
               }));
}

// TRY_EXCEPT n.
void decode_try_except(auto &c, work_item &r, uint32_t pc, uint32_t n) {
    decoder &d = dec(c);
    Except_Arm *clauses = nullptr;
    for (uint32_t i = 0; i < n; i++) { // the last clause's pair is on top
        stack_entry marker = pop(c), codes = pop(c);
        uint32_t handler = take_marker(d, marker, "Not an except label in DECOMPILE!");
        Except_Arm *clause = make<Except_Arm>(c);
        clause->var_slot = -1;
        clause->codes = take_codes(d, codes);
        clause->handler_pc = static_cast<int32_t>(handler);
        clause->next = clauses;
        clauses = clause;
        c.mark(c.join(marker.hot, codes.hot), HOT_CLAUSE, clause, 0);
    }
    Stmt *s = add_stmt(c, r, SK_TRY_EXCEPT, c.at_hot(pc));
    s->s.catch_stmt.clauses = clauses;
    d.schedule(range(NO_END, &s->s.catch_stmt.body), act([=](decoder &d) {
                   const uint32_t end_except = d.pc;
                   uint32_t end =
                       expect_extended(d, EOP_END_EXCEPT, "Missing END_EXCEPT in DECOMPILE!");
                   d.mark(d.at_hot(end_except), HOT_STMT, s, 1);
                   if (clauses) decode_handler(d, clauses, end);
               }));
}

void decode_try_finally(decoder &d, work_item &r, const instruction &ins) {
    Stmt *s = add_stmt(d, r, SK_TRY_FINALLY, d.at_hot(ins.pc));
    uint32_t handler = label_of(d, ins);
    d.schedule(range(NO_END, &s->s.finally_stmt.body), act([=](decoder &d) {
                   const uint32_t end_finally = d.pc;
                   expect_extended(d, EOP_END_FINALLY, "Missing END_FINALLY in DECOMPILE!");
                   if (handler != d.pc) panic_vesk("FINALLY handler in wrong place in DECOMPILE!");
                   d.mark(d.at_hot(end_finally), HOT_STMT, s, 1);
                   d.schedule(range(NO_END, &s->s.finally_stmt.finally_body), act([=](decoder &d) {
                                  const uint32_t cont = d.pc;
                                  expect_extended(d, EOP_CONTINUE,
                                                  "Missing CONTINUE in DECOMPILE!");
                                  d.mark(d.at_hot(cont), HOT_STMT, s, 2);
                              }));
               }));
}

void decode_exit(decoder &d, work_item &r, const instruction &ins) {
    bool back = label_of(d, ins) < ins.pc;
    Stmt *s = add_stmt(d, r, back ? SK_CONTINUE : SK_BREAK, d.at_hot(ins.pc));
    s->s.loop_slot = -1;
    if (is_extended(ins, EOP_EXIT_ID)) s->s.loop_slot = slot_operand(d, ins, 0);
}

[[gnu::always_inline]] inline void decode_value_stmt(auto &c, work_item &r, uint32_t pc,
                                                     Stmt_Kind kind) {
    stack_entry value = pop(c);
    Stmt *s = add_stmt(c, r, kind, c.join(value.hot, c.at_hot(pc)));
    if (kind == SK_EXPR)
        s->s.expr = value.expr;
    else
        s->s.value_expr = value.expr;
}

// ---- dispatch --------------------------------------------------------------------------------

// The extended instructions that the lane leaves (see lane_extended), whole.
void decode_extended(decoder &d, work_item &r, const instruction &ins) {
    if (ins.info->form == FORM_UNASSIGNED) panic_vesk("Unknown extended opcode in DECOMPILE!");
    switch (ins.extended) {
    case EOP_CATCH:
        decode_catch(d, ins.pc);
        break;
    case EOP_TRY_FINALLY:
        decode_try_finally(d, r, ins);
        break;
    case EOP_WHILE_ID:
        decode_while(d, r, ins.pc, label_of(d, ins), slot_operand(d, ins, 0));
        break;
    case EOP_EXIT:
    case EOP_EXIT_ID:
        decode_exit(d, r, ins);
        break;
    default: // RANGESET outside an indexed assignment
        panic_vesk("Unexpected opcode in DECOMPILE!");
    }
}

template <bool Tracking>
[[gnu::always_inline]] inline void decode_push_literal(lane<Tracking> &l, uint32_t pc,
                                                       uint32_t index) {
    if (index >= l.num_literals) panic_vesk("Unknown literal in DECOMPILE!");
    Var value = l.literals[index];
    push(l, literal(l, l.d.borrowing ? value : var_ref(value)), pc);
}

void decode_ordinary(decoder &d, work_item &r, const instruction &ins) {
    uint32_t pc = ins.pc;
    switch (ins.opcode) {
    case OP_PUSH:
        push(d, variable(d, operand(d, ins, 0)), pc);
        break;
    case OP_PUT:
        decode_put(d, pc, operand(d, ins, 0));
        break;
    case OP_RANGE: {
        stack_entry to = pop(d), from = pop(d), base = pop(d);
        Expr *e = new_expr(d, EK_RANGE);
        e->e.range.base = base.expr;
        e->e.range.from = from.expr;
        e->e.range.to = to.expr;
        push(d, e, pc, to, from, base);
        break;
    }
    case OP_MAKE_EMPTY_LIST: {
        Expr *e = new_expr(d, EK_LIST);
        e->e.elements = nullptr;
        push(d, e, pc);
        break;
    }
    case OP_MAP_CREATE: {
        Expr *e = new_expr(d, EK_MAP);
        e->e.pairs = nullptr; // until a pair is inserted
        push(d, e, pc);
        d.stack.back().tail = &e->e.pairs;
        break;
    }
    case OP_MAP_INSERT:
        insert_pair(d, pc);
        break;
    case OP_PUT_PROP:
        decode_put_prop(d, pc);
        break;
    case OP_PUT_TEMP:
        decode_indexed_assign(d, pc);
        break;
    case OP_RETURN0:
        add_stmt(d, r, SK_RETURN, d.at_hot(pc))->s.value_expr = nullptr;
        break;
    case OP_DONE:
        if (d.pc != r.end) panic_vesk("DONE not at end in DECOMPILE!");
        d.mark_end(d.at_hot(pc)); // unless a fork statement claims it
        break;
    case OP_FOR_RANGE:
        decode_for_range(d, r, ins);
        break;
    case OP_FORK:
    case OP_FORK_NAMED:
        decode_fork(d, r, ins);
        break;
    default: // JUMP, PUSH_TEMP and INDEXSET outside their patterns
        panic_vesk("Unexpected opcode in DECOMPILE!");
    }
}

// Extended instructions, the ones with operands and the unknown ones; a decoded instruction
// that does not end the range.
void decode_instruction_at(decoder &d, work_item &r, const instruction &ins) {
    d.pc = next_pc(ins);
    if (ins.extended >= 0) {
        decode_extended(d, r, ins);
        return;
    }
    if (!ins.info->in_use) panic_vesk("Unknown opcode in DECOMPILE!");
    decode_ordinary(d, r, ins);
}

// How a step treats an ordinary opcode before decoding it. The commonest instructions have no
// operands or one of a known kind, so their size and their handler follow from the opcode byte
// and the vector's widths: the lane decodes them. The rest are decoded whole by the decoder.
enum step_kind : uint8_t {
    STEP_DECODE,
    STEP_NUM,
    STEP_PUSH_VAR, // PUSH or PUSH_CLEAR of a short slot
    STEP_PUT_VAR,  // PUT of a short slot
    STEP_OPERATOR,
    STEP_PUSH_LITERAL,
    STEP_GET_PROP,   // GET_PROP, PUSH_GET_PROP
    STEP_LIST_START, // MAKE_SINGLETON_LIST, CHECK_LIST_FOR_SPLICE
    STEP_LIST_ADD,   // LIST_ADD_TAIL, LIST_APPEND
    STEP_VALUE_STMT, // POP, RETURN
    STEP_INDEX,      // INDEX, PUSH_INDEX
    STEP_VERB_CALL,
    STEP_BUILTIN_CALL,
    STEP_BRANCH, // IF, ELSEIF, WHILE, AND, OR, IF_EXPR: a label, and what follows scheduled
    STEP_EXTENDED,
    STEP_PLAIN, // any other opcode in use without operands
};

// The ordinary opcodes with a step kind of their own.
struct opcode_step {
    uint8_t opcode;
    step_kind kind;
};
constexpr opcode_step own_steps[] = {
    {OP_PUSH_LITERAL, STEP_PUSH_LITERAL},
    {OP_GET_PROP, STEP_GET_PROP},
    {OP_PUSH_GET_PROP, STEP_GET_PROP},
    {OP_MAKE_SINGLETON_LIST, STEP_LIST_START},
    {OP_CHECK_LIST_FOR_SPLICE, STEP_LIST_START},
    {OP_LIST_ADD_TAIL, STEP_LIST_ADD},
    {OP_LIST_APPEND, STEP_LIST_ADD},
    {OP_POP, STEP_VALUE_STMT},
    {OP_RETURN, STEP_VALUE_STMT},
    {OP_INDEX, STEP_INDEX},
    {OP_PUSH_INDEX, STEP_INDEX},
    {OP_CALL_VERB, STEP_VERB_CALL},
    {OP_CALL_FUNC, STEP_BUILTIN_CALL},
    {OP_IF, STEP_BRANCH},
    {OP_ELSEIF, STEP_BRANCH},
    {OP_WHILE, STEP_BRANCH},
    {OP_AND, STEP_BRANCH},
    {OP_OR, STEP_BRANCH},
    {OP_IF_EXPR, STEP_BRANCH},
    {OP_EXTENDED, STEP_EXTENDED},
};

// Made from the opcode table when the program starts.
const std::array<step_kind, 256> step_kinds = [] {
    std::array<step_kind, 256> kinds{};
    for (unsigned op = 0; op < kinds.size(); op++) {
        const opcode_spec &info = opcode_info(static_cast<uint8_t>(op));
        step_kind &kind = kinds[op];
        if (!info.in_use || info.form == FORM_PREFIX)
            kind = STEP_DECODE;
        else if (info.form == FORM_NUM)
            kind = STEP_NUM;
        else if (info.form == FORM_SHORT_VAR)
            kind = info.bias == OP_PUT_SHORT ? STEP_PUT_VAR : STEP_PUSH_VAR;
        else if (operator_places[0][op] >= 0)
            kind = STEP_OPERATOR;
        else
            kind = info.num_operands == 0 ? STEP_PLAIN : STEP_DECODE;
    }
    for (const opcode_step &own : own_steps)
        kinds[own.opcode] = own.kind;
    return kinds;
}();

// The instruction of one byte at pc, as decode_instruction makes it.
instruction one_byte_instruction(uint32_t pc, uint8_t op) {
    instruction ins;
    ins.pc = pc;
    ins.size = 1;
    ins.opcode = op;
    ins.extended = -1;
    ins.info = &opcode_info(op);
    ins.operand_pc = pc + 1;
    ins.num_operands = 0;
    return ins;
}

// The instruction at pc, whose label has been read.
template <bool Tracking>
[[gnu::always_inline]] inline void decode_branch(lane<Tracking> &l, work_item &r, uint32_t pc,
                                                 uint8_t op, uint32_t label) {
    switch (op) {
    case OP_IF:
        decode_if(l, r, pc, label);
        break;
    case OP_ELSEIF:
        decode_elseif(l, r, pc, label);
        break;
    case OP_WHILE:
        decode_while(l, r, pc, label, -1);
        break;
    case OP_AND:
    case OP_OR:
        decode_and_or(l, pc, op == OP_AND ? EK_AND : EK_OR, label);
        break;
    default: // IF_EXPR
        decode_conditional(l, pc, label);
    }
}

// The extended instruction at pc when the lane takes it (false otherwise): the operators,
// FIRST, LAST, PUSH_LABEL, FOR_LIST_1, FOR_LIST_2, TRY_EXCEPT and SCATTER, when all their
// bytes are there. Any other, or one that runs past the end, is left to the decoder, which
// stops the server on the latter as it decodes it.
template <bool Tracking>
[[gnu::always_inline]] inline bool lane_extended(lane<Tracking> &l, work_item &r, uint32_t pc) {
    if (uint64_t{pc} + 2 > l.size) return false;
    const uint8_t eop = l.code[pc + 1];
    const uint32_t operands = pc + 2;
    const unsigned var = l.d.widths[OPND_VAR], label = l.label_width;
    auto fits = [&](uint64_t bytes) { return operands + bytes <= l.size; };
    auto read = [&](uint32_t pos, unsigned width) { return read_operand(*l.d.bc, pos, width); };
    if (int8_t place = operator_places[1][eop]; place >= 0) {
        l.pc = operands;
        decode_operator(l, operator_codes[place], pc);
        return true;
    }
    switch (eop) {
    case EOP_FIRST:
    case EOP_LAST: // the stack operand is not needed
        if (!fits(l.d.widths[OPND_STACK])) return false;
        l.pc = operands + l.d.widths[OPND_STACK];
        push(l, new_expr(l, eop == EOP_FIRST ? EK_FIRST : EK_LAST), pc);
        return true;
    case EOP_PUSH_LABEL:
        if (!fits(label)) return false;
        l.pc = operands + label;
        push(l, literal(l, int_var(read(operands, label))), pc);
        return true;
    case EOP_FOR_LIST_1:
    case EOP_FOR_LIST_2: {
        const bool two = eop == EOP_FOR_LIST_2;
        const unsigned vars = two ? 2 * var : var;
        if (!fits(vars + label)) return false;
        l.pc = operands + vars + label;
        decode_for_list(l, r, pc, two, read(operands, var), two ? read(operands + var, var) : 0,
                        read(operands + vars, label));
        return true;
    }
    case EOP_TRY_EXCEPT:
        if (!fits(1)) return false;
        l.pc = operands + 1;
        decode_try_except(l, r, pc, l.code[operands]);
        return true;
    case EOP_SCATTER: { // three counts, nargs (variable, label) pairs, the final label
        if (!fits(1)) return false;
        const uint64_t bytes = 3 + uint64_t{l.code[operands]} * (var + label) + label;
        if (!fits(bytes)) return false;
        l.pc = static_cast<uint32_t>(operands + bytes);
        decode_scatter(l, pc);
        return true;
    }
    default:
        return false;
    }
}

// A step the lane leaves to the decoder: an instruction whose pattern reaches past the
// expression stack and the scheduling of what follows, one cut off by the end of the vector,
// or one that ends the range (false). Only extended instructions end one.
[[gnu::noinline]] bool decode_step(decoder &d, work_item &r, uint32_t pc, uint8_t op) {
    if (step_kinds[op] == STEP_PLAIN) {
        d.pc = pc + 1;
        decode_ordinary(d, r, one_byte_instruction(pc, op));
        return true;
    }
    instruction ins = instruction_at(d, pc);
    if (ends_range(ins)) return false;
    decode_instruction_at(d, r, ins);
    return true;
}

// A range's steps until it ends (false) or one of them schedules work (true). The commonest
// instructions are decoded in the lane; the others, by the decoder, with the lane written
// back around them.
template <bool Tracking>
[[gnu::always_inline]] inline bool run_range(lane<Tracking> &l, work_item &r) {
    decoder &d = l.d;
    l.stop = std::min(r.end, l.size);
    for (;;) {
        const uint32_t pc = l.pc;
        if (pc >= l.stop) { // no pc passes NO_END
            if (pc == r.end) break;
            panic_vesk("Overshot end in DECOMPILE!");
        }
        const uint8_t op = l.code[pc];
        switch (step_kinds[op]) {
        case STEP_NUM:
            l.pc = pc + 1;
            push(l, literal(l, int_var(op - opcode_info(op).bias)), pc);
            continue;
        case STEP_PUSH_VAR:
            l.pc = pc + 1;
            push(l, variable(l, static_cast<uint32_t>(op - opcode_info(op).bias)), pc);
            continue;
        case STEP_PUT_VAR:
            l.pc = pc + 1;
            decode_put(l, pc, static_cast<uint32_t>(op - OP_PUT_SHORT));
            continue;
        case STEP_OPERATOR:
            l.pc = pc + 1;
            decode_operator(l, operator_codes[operator_places[0][op]], pc);
            continue;
        case STEP_PUSH_LITERAL: {
            const unsigned width = l.literal_width;
            if (uint64_t{pc} + 1 + width > l.size) panic_vesk("Overshot end in DECOMPILE!");
            l.pc = pc + 1 + width;
            decode_push_literal(l, pc, read_operand(*d.bc, pc + 1, width));
            continue;
        }
        case STEP_GET_PROP:
            l.pc = pc + 1;
            decode_get_prop(l, pc);
            continue;
        case STEP_LIST_START:
            l.pc = pc + 1;
            start_list(l, pc, op == OP_CHECK_LIST_FOR_SPLICE ? ARG_SPLICE : ARG_NORMAL);
            continue;
        case STEP_LIST_ADD:
            l.pc = pc + 1;
            add_to_list(l, pc, op == OP_LIST_APPEND ? ARG_SPLICE : ARG_NORMAL);
            continue;
        case STEP_VALUE_STMT:
            l.pc = pc + 1;
            decode_value_stmt(l, r, pc, op == OP_POP ? SK_EXPR : SK_RETURN);
            continue;
        case STEP_INDEX:
            l.pc = pc + 1;
            decode_index(l, pc);
            continue;
        case STEP_VERB_CALL:
            l.pc = pc + 1;
            decode_verb_call(l, pc);
            continue;
        case STEP_BUILTIN_CALL: // its operand is always one byte
            if (uint64_t{pc} + 2 > l.size) panic_vesk("Overshot end in DECOMPILE!");
            l.pc = pc + 2;
            decode_builtin_call(l, pc, l.code[pc + 1]);
            continue;
        case STEP_EXTENDED:
            if (!lane_extended(l, r, pc)) break;
            if (d.work.size() != d.step_base) return true;
            continue;
        case STEP_BRANCH: {
            const unsigned width = l.label_width;
            if (uint64_t{pc} + 1 + width > l.size) panic_vesk("Overshot end in DECOMPILE!");
            l.pc = pc + 1 + width;
            decode_branch(l, r, pc, op, read_operand(*d.bc, pc + 1, width));
            return true;
        }
        case STEP_PLAIN:
        case STEP_DECODE:
            break;
        default: // the table holds kinds only: this spares each step a test of its range
            __builtin_unreachable();
        }
        l.save();
        const bool goes_on = decode_step(d, r, pc, op);
        l.load();
        if (!goes_on) break;
        if (d.work.size() != d.step_base) return true;
    }
    return false;
}

// A range being decoded stays in place below what it schedules: the room a step may use is
// made before the range is taken. An action leaves the stack before it runs, so what it
// schedules takes its place; its captures stay where they were, room being kept, until it
// has copied them out. An action works on the decoder: the lane is written back around it.
template <bool Tracking> void run(decoder &d) {
    lane<Tracking> l(d);
    while (!d.work.empty()) {
        d.work.reserve_more(MAX_SCHEDULED);
        d.step_base = d.work.size();
        work_item &item = d.work.back();
        if (item.run) {
            d.work.pop_back();
            d.step_base--;
            l.save();
            item.run(item.captures, d);
            l.load();
        } else if (!run_range(l, item)) {
            d.work.pop_back();
        }
    }
    l.save();
}

// A tree in a pool of its own, which it outlives; or, `borrowing`, in the pool the caller has
// open or (given one) in an arena, with string literals that borrow the program's strings.
Stmt *decompile(Program *prog, int vector, line_request &wanted, bool borrowing = false,
                node_arena *arena = nullptr) {
    const Bytecodes *bc = vector_of(prog, vector);
    if (!bc) panic_vesk("Unknown fork vector in DECOMPILE!");
    static thread_local decoder_buffers kept;
    decoder d(prog, bc, vector, wanted);
    d.borrowing = borrowing;
    d.arena = arena;
    kept.swap(d); // a decompile inside makes its own
    d.clear();
    Stmt *tree = nullptr;
    if (!borrowing) begin_code_allocation();
    place(*d.work.extend(1), range(bc->size, &tree));
    if (d.tracking)
        run<true>(d);
    else
        run<false>(d);
    if (!borrowing) {
        end_code_allocation(0);
        for (const stack_entry &left_over : d.stack)
            free_expr(left_over.expr);
    }
    kept.swap(d);
    return tree;
}

// Decompiles `vector`; when pc is 0 or more, *mark receives the mark of pc in pc_vector.
Stmt *tree_with_mark(Program *prog, int vector, int pc_vector, int pc, line_mark *mark) {
    line_request wanted;
    if (pc >= 0) {
        const Bytecodes *bc = vector_of(prog, pc_vector);
        if (!bc || static_cast<uint32_t>(pc) >= bc->size)
            panic_vesk("Illegal PC in FIND_LINE_NUMBER!");
        wanted.vector = pc_vector;
        wanted.pc = pc;
    }
    Stmt *tree = decompile(prog, vector, wanted);
    *mark = wanted.mark == NO_MARK ? line_mark{} : wanted.marks[static_cast<size_t>(wanted.mark)];
    return tree;
}

// ---- line numbers ----------------------------------------------------------------------------

// The line itself is the marked one.
bool hot_line(const layout_line &l, const line_mark &hot) {
    switch (hot.kind) {
    case HOT_STMT:
        if (l.stmt != hot.node) return false;
        if (hot.position == 1) return l.kind == LAY_FINALLY;
        if (hot.position == 2) return l.kind == LAY_END || l.kind == LAY_ENDTRY;
        return l.kind == LAY_SIMPLE || l.kind == LAY_IF || l.kind == LAY_HEAD || l.kind == LAY_TRY;
    case HOT_ARM:
        return hot.position == 0 && l.arm == hot.node && (l.kind == LAY_IF || l.kind == LAY_ELSEIF);
    case HOT_CLAUSE:
        return hot.position == 0 && l.clause == hot.node && l.kind == LAY_EXCEPT;
    case HOT_NONE:
        break;
    }
    return false;
}

// The marked answer is the last line of the body just ended.
bool hot_body_end(const layout_line &l, const line_mark &hot) {
    if (hot.position == 0) return false;
    switch (hot.kind) {
    case HOT_ARM:
        return l.arm == hot.node;
    case HOT_CLAUSE:
        return l.clause == hot.node;
    case HOT_STMT:
        return hot.position == 1 && l.stmt == hot.node && !l.arm && !l.clause &&
               l.stmt->kind == SK_TRY_EXCEPT;
    case HOT_NONE:
        break;
    }
    return false;
}

// Whether the walk stops at l for this mark, and if so the line it answers (`line` being the
// number l would have).
std::optional<int64_t> answer_at(const layout_line &l, const line_mark &hot, int64_t line) {
    if (l.kind == LAY_BODY_END) {
        if (hot_body_end(l, hot)) return line - 1;
    } else if (hot_line(l, hot)) {
        return line;
    }
    return std::nullopt;
}

int count_lines(const Program *prog, const Stmt *tree, const line_mark &hot) {
    int64_t line = prog->first_line; // of the next line
    std::optional<int64_t> answer;
    walk_layout(tree, [&](const layout_line &l) {
        answer = answer_at(l, hot, line);
        if (!answer && l.kind != LAY_BODY_END) line++;
        return !answer;
    });
    return static_cast<int>(answer ? *answer : line);
}

// The start of the instruction that holds pc, or of the last one when pc is past the end.
unsigned instruction_holding(const Bytecodes &bc, unsigned pc) {
    instruction ins;
    unsigned start = 0;
    for (unsigned at = 0; at <= pc && decode_instruction(bc, at, &ins); at += ins.size)
        start = at;
    return start;
}

// The marks of each marked node: an open-addressing table from the node to its first mark,
// the others chained from it. Lookups stay cheap however many statements there are.
class marks_by_node {
  public:
    explicit marks_by_node(const std::vector<line_mark> &marks) : next_(marks.size(), NO_MARK) {
        size_t capacity = 16;
        while (capacity < 2 * marks.size())
            capacity *= 2;
        slots_.assign(capacity, {nullptr, NO_MARK});
        for (size_t i = marks.size(); i-- > 0;) {
            if (marks[i].kind == HOT_NONE) continue;
            node_slot &slot = find(marks[i].node);
            slot.node = marks[i].node;
            next_[i] = slot.first;
            slot.first = static_cast<int32_t>(i);
        }
    }
    // The first mark of node, in the order the marks were made, or NO_MARK.
    int32_t first(const void *node) { return node ? find(node).first : NO_MARK; }
    int32_t next(int32_t mark) const { return next_[static_cast<size_t>(mark)]; }

  private:
    struct node_slot {
        const void *node;
        int32_t first;
    };
    std::vector<node_slot> slots_;
    std::vector<int32_t> next_;

    node_slot &find(const void *node) {
        size_t mask = slots_.size() - 1;
        size_t i = (reinterpret_cast<uintptr_t>(node) >> 3) * 0x9E3779B97F4A7C15u >> 20 & mask;
        while (slots_[i].node && slots_[i].node != node)
            i = (i + 1) & mask;
        return slots_[i];
    }
};

// The line of every mark, less first_line, counted in one walk of the layout: each mark
// answers where count_lines would stop for it alone, or after the last line.
std::vector<int64_t> mark_lines(const Stmt *tree, const std::vector<line_mark> &marks) {
    marks_by_node by_node(marks);
    std::vector<std::optional<int64_t>> answers(marks.size());
    int64_t line = 0;
    walk_layout(tree, [&](const layout_line &l) {
        for (const void *node :
             {static_cast<const void *>(l.stmt), static_cast<const void *>(l.arm),
              static_cast<const void *>(l.clause)})
            for (int32_t i = by_node.first(node); i != NO_MARK; i = by_node.next(i))
                if (!answers[static_cast<size_t>(i)])
                    answers[static_cast<size_t>(i)] =
                        answer_at(l, marks[static_cast<size_t>(i)], line);
        if (l.kind != LAY_BODY_END) line++;
        return true;
    });
    std::vector<int64_t> lines;
    lines.reserve(marks.size());
    for (const std::optional<int64_t> &a : answers)
        lines.push_back(a ? *a : line);
    return lines;
}

// An instruction whose pc no construct claimed: only the decompiling lookup answers it (by
// stopping the server).
int32_t offset_of(int32_t mark, const std::vector<line_mark> &marks,
                  const std::vector<int64_t> &lines) {
    if (mark == NO_MARK) return LINE_NOT_KNOWN;
    const line_mark &m = marks[static_cast<size_t>(mark)];
    if (m.kind == HOT_NONE && m.position != 3) return LINE_NOT_KNOWN;
    return static_cast<int32_t>(lines[static_cast<size_t>(mark)]);
}

// Decompiles the whole program once with every pc wanted and keeps, for each vector, its
// instruction starts as runs that share a line.
line_index *build_line_table(Program *prog) {
    const int num_vectors = static_cast<int>(prog->num_fork_vectors) + 1;
    line_request wanted;
    wanted.every_pc = true;
    wanted.marks_by_pc.resize(static_cast<size_t>(num_vectors));
    for (int v = -1; v + 1 < num_vectors; v++)
        wanted.marks_by_pc[static_cast<size_t>(v + 1)].assign(vector_of(prog, v)->size, NO_MARK);
    Stmt *tree = decompile(prog, -1, wanted);
    const std::vector<line_mark> &marks = wanted.marks;
    std::vector<int64_t> lines = mark_lines(tree, marks);
    free_stmt(tree);
    auto *table = new line_index;
    table->vectors.resize(static_cast<size_t>(num_vectors));
    for (int v = -1; v + 1 < num_vectors; v++) {
        const Bytecodes &bc = *vector_of(prog, v);
        const std::vector<int32_t> &by_pc = wanted.marks_by_pc[static_cast<size_t>(v + 1)];
        std::vector<line_run> &runs = table->vectors[static_cast<size_t>(v + 1)];
        instruction ins;
        for (unsigned at = 0; decode_instruction(bc, at, &ins); at += ins.size) {
            int32_t offset = offset_of(by_pc[at], marks, lines);
            if (runs.empty() || runs.back().offset != offset) runs.push_back({at, offset});
        }
    }
    return table;
}

// The table's line for pc, the table built on first use; none where only decompiling can
// answer.
std::optional<int> table_line(Program *prog, int vector, unsigned pc) {
    if (!prog->line_table) prog->line_table = build_line_table(prog);
    const std::vector<line_run> &runs = prog->line_table->vectors[static_cast<size_t>(vector + 1)];
    auto after = std::upper_bound(runs.begin(), runs.end(), pc,
                                  [](unsigned at, const line_run &r) { return at < r.pc; });
    if (after == runs.begin() || std::prev(after)->offset == LINE_NOT_KNOWN) return std::nullopt;
    return static_cast<int>(int64_t{prog->first_line} + std::prev(after)->offset);
}

} // namespace

Stmt *decompile_program(Program *prog, int vector) {
    line_request wanted;
    return decompile(prog, vector, wanted);
}

Stmt *decompile_in_open_pool(Program *prog, int vector) {
    line_request wanted;
    return decompile(prog, vector, wanted, true);
}

// No pool: the tree's nodes go with the arena, and its strings are the program's.
const Stmt *decompile_for_printing(Program *prog, int vector) {
    static thread_local node_arena arena;
    arena.reset();
    line_request wanted;
    return decompile(prog, vector, wanted, true, &arena);
}

Stmt *program_to_tree(Program *prog, int vector, int pc_vector, int pc) {
    line_mark mark;
    return tree_with_mark(prog, vector, pc_vector, pc, &mark);
}

bool valid_program_counter(const Program *prog, int vector, unsigned pc) {
    const Bytecodes *bc = vector_of(prog, vector);
    return bc && is_instruction_start(*bc, pc);
}

int find_line_number_by_decompiling(Program *prog, int vector, unsigned pc) {
    const Bytecodes *bc = vector_of(prog, vector);
    if (!bc) return static_cast<int>(prog->first_line);
    line_mark mark;
    Stmt *tree =
        tree_with_mark(prog, -1, vector, static_cast<int>(instruction_holding(*bc, pc)), &mark);
    if (mark.kind == HOT_NONE && mark.position != 3)
        panic_vesk("Can't do job in FIND_LINE_NUMBER!");
    int line = count_lines(prog, tree, mark);
    free_stmt(tree);
    return line;
}

int find_line_number(Program *prog, int vector, unsigned pc) {
    const Bytecodes *bc = vector_of(prog, vector);
    if (!bc) return static_cast<int>(prog->first_line);
    // Only a real vector matches the cache: a new program's entry names none.
    if (vector == prog->cached_vector && pc == prog->cached_pc) return prog->cached_line;
    // A vector without code has no instruction: the decompiling lookup reports that.
    std::optional<int> line = bc->size ? table_line(prog, vector, pc) : std::nullopt;
    if (!line) line = find_line_number_by_decompiling(prog, vector, pc);
    prog->cached_vector = vector;
    prog->cached_pc = pc;
    prog->cached_line = *line;
    return *line;
}
