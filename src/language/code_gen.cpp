// The code generator. Code is first laid out with one-byte operands and fixups, walked over an
// explicit work stack (no recursion per nesting level of the tree), then given its last-use
// rewrites, operand widths and final layout. All state belongs to one generate_code call.
#include "language/code_gen.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "language/sym_table.h"
#include "runtime/storage.h"
#include "runtime/str_intern.h"
#include "runtime/utils.h"
#include "runtime/panic.h"

namespace {

// ---- state -----------------------------------------------------------------------------------

// What the last-use pass needs to know about an opcode byte.
enum byte_mark : uint8_t {
    MARK_NONE,
    MARK_PUSH, // short PUSH
    MARK_PUT,  // short PUT
    // Starts a verb frame that copies the command variables from this one: a verb call, and
    // also built-ins (pass(), the object built-ins, a protected built-in's redirect) and
    // indexing a waif.
    MARK_CALL,
    MARK_END, // DONE, RETURN, RETURN 0
};
constexpr uint8_t IN_TRY = 0x80;

// An opcode the last-use pass looks at: its byte_mark, with IN_TRY when emitted inside a try body
// or catch expression.
struct marked_op {
    uint32_t pc;
    uint8_t mark;
};

struct fixup {
    operand_kind kind; // one of the five width kinds
    uint32_t pc;       // of the operand, one-byte layout
    uint32_t value;
    uint32_t before[NUM_WIDTH_KINDS]; // labels: operands of each kind before the target
    int32_t next;                     // the next fixup on the same pending-label chain
};

struct open_loop {
    int32_t slot, second_slot; // loop variables, or a while loop's name; -1 none
    fixup top;
    uint32_t top_stack;
    int32_t exit_chain;
    uint32_t exit_stack;
};

struct vector_state {
    uint32_t max_literal = 0, max_fork = 0, max_var = 0;
    uint32_t counts[NUM_WIDTH_KINDS] = {};
    std::vector<fixup> fixups; // in code order
    std::vector<uint8_t> code;
    std::vector<marked_op> marked; // in code order
    int32_t try_depth = 0;
    uint32_t current_stack = 0, max_stack = 0;
    int32_t saved_stack = -1; // the stack slot of the value being indexed, for ^ and $
    std::vector<open_loop> loops;
};

// Room for a verb's usual literals without growing the index.
constexpr size_t LITERAL_INDEX_START = 32;

// The literal pool with a hash index; a lookup finds the one equal entry, as a scan would.
struct literal_pool {
    std::vector<Var> values;
    std::vector<uint64_t> hashes; // of each value, so that growing the index hashes none again
    std::vector<int32_t> slots = std::vector<int32_t>(LITERAL_INDEX_START, -1);
};

struct generator;

// A step queued for later: a lambda of a few pointers and numbers, held in place. A queued
// step for nearly every node is made, moved and run, so none may cost an allocation, and each
// is kept to three words.
class work_item {
  public:
    template <typename F> explicit work_item(F f) : run(run_as<F>) {
        static_assert(sizeof(F) <= sizeof store && alignof(F) <= alignof(void *) &&
                          std::is_trivially_copyable_v<F>,
                      "a step holds only a few plain values");
        new (store) F(f);
    }
    void operator()(generator &g) const { run(store, g); }

  private:
    template <typename F> static void run_as(const void *f, generator &g) {
        (*static_cast<const F *>(f))(g);
    }
    alignas(void *) unsigned char store[16];
    void (*run)(const void *, generator &);
};

// An operand to write: a value, a forward label on a pending chain, or a copy of a loop's top.
struct operand_arg {
    enum arg_form : uint8_t { VALUE, FORWARD, BACK } how;
    uint32_t value;
    int32_t chain;
    const fixup *back;
};

struct generator {
    uint32_t var_operands = 0; // in all vectors so far
    literal_pool literals;
    std::vector<Bytecodes> forks;
    // The first open_vectors are being generated, the innermost last (fork bodies nest); the
    // rest are kept for their buffers.
    std::vector<vector_state> vectors;
    size_t open_vectors = 0;
    std::vector<int32_t> chains; // heads of pending-label chains, by chain id
    std::vector<work_item> work; // what is still to generate, next on top
    // The operands of each scattering assignment, made when it is queued, written later.
    std::vector<operand_arg> scatter_operands;
    std::vector<const Expr *> levels; // generate_indexed_assign's, kept for its room
    std::vector<uint32_t> block_bounds; // mark_last_uses's, kept for its room
};

vector_state &cur(generator &g) {
    return g.vectors[g.open_vectors - 1];
}

// Starts a vector, in a state kept from an earlier one when there is one (its buffers keep
// their room).
void open_vector(generator &g) {
    if (g.open_vectors == g.vectors.size()) {
        g.vectors.emplace_back();
    } else {
        vector_state &v = g.vectors[g.open_vectors];
        vector_state fresh;
        fresh.fixups.swap(v.fixups);
        fresh.code.swap(v.code);
        fresh.marked.swap(v.marked);
        fresh.loops.swap(v.loops);
        v = std::move(fresh);
        v.fixups.clear();
        v.code.clear();
        v.marked.clear();
        v.loops.clear();
    }
    g.open_vectors++;
}

template <typename F> work_item act(F f) {
    return work_item(f);
}

void generate_expr(generator &g, const Expr *e);
void generate_stmt(generator &g, const Stmt *s);

// The statements from s on, one at a time.
work_item stmts(const Stmt *s) {
    return act([s](generator &g) {
        if (!s) return;
        g.work.push_back(stmts(s->next));
        generate_stmt(g, s);
    });
}

// Items pushed on the work stack since start (a size it had) run next, in the order pushed.
void run_in_order(generator &g, size_t start) {
    std::reverse(g.work.begin() + static_cast<std::ptrdiff_t>(start), g.work.end());
}

template <typename Items, size_t... I>
void push_reversed(generator &g, const Items &items, std::index_sequence<I...>) {
    (g.work.push_back(std::get<sizeof...(I) - 1 - I>(items)), ...);
}

// Queues a fixed few to run next, in the order given: pushed last first, each copied once.
template <typename... Items> void schedule(generator &g, const Items &...items) {
    push_reversed(g, std::forward_as_tuple(items...), std::index_sequence_for<Items...>{});
}

void push(generator &g, uint32_t n) {
    vector_state &v = cur(g);
    v.current_stack += n;
    v.max_stack = std::max(v.max_stack, v.current_stack);
}

void pop(generator &g, uint32_t n) {
    assert(cur(g).current_stack >= n);
    cur(g).current_stack -= n;
}

// ---- literals --------------------------------------------------------------------------------

uint64_t literal_hash(Var v) {
    uint64_t h = static_cast<uint64_t>(v.type) * 0x9e3779b97f4a7c15ULL;
    if (v.type == TYPE_STR) {
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(v.v.str); *p; p++)
            h = (h ^ *p) * 0x100000001b3ULL;
    } else if (!v.is_complex()) {
        uint64_t bits;
        memcpy(&bits, &v.v, sizeof bits);
        // Narrow payloads leave the rest of the word unset.
        if (v.type == TYPE_ERR) bits = static_cast<uint64_t>(v.v.err);
        if (v.type == TYPE_BOOL) bits = v.v.truth;
        if (v.type == TYPE_NONE || v.type == TYPE_CLEAR) bits = 0;
        h ^= bits;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    return h ^ (h >> 29);
}

// The same type and equal with case; floats by bit pattern, so that 0.0 and -0.0 stay apart.
bool same_literal(Var a, Var b) {
    if (a.type != b.type) return false;
    if (a.type == TYPE_FLOAT) return memcmp(&a.v.fnum, &b.v.fnum, sizeof(double)) == 0;
    return equality(a, b, 1);
}

// The index entry of the value equal to v (of hash h), or the free entry where it would go.
int32_t *literal_slot(literal_pool &p, Var v, uint64_t h) {
    size_t mask = p.slots.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask)
        if (p.slots[i] < 0 || (p.hashes[p.slots[i]] == h && same_literal(p.values[p.slots[i]], v)))
            return &p.slots[i];
}

// The values are all different: each goes to the first free entry of its probe.
void grow_literal_index(literal_pool &p) {
    p.slots.assign(p.slots.size() * 2, -1);
    size_t mask = p.slots.size() - 1;
    for (size_t n = 0; n < p.values.size(); n++) {
        size_t i = p.hashes[n] & mask;
        while (p.slots[i] >= 0)
            i = (i + 1) & mask;
        p.slots[i] = static_cast<int32_t>(n);
    }
}

// The pool index of v (borrowed), appending an interned copy or a new reference when new.
uint32_t add_literal(generator &g, Var v) {
    literal_pool &p = g.literals;
    uint64_t h = literal_hash(v);
    int32_t *slot = literal_slot(p, v, h);
    if (*slot >= 0) return static_cast<uint32_t>(*slot);
    *slot = static_cast<int32_t>(p.values.size());
    p.hashes.push_back(h);
    p.values.push_back(v.type == TYPE_STR ? str_var(str_intern(v.v.str)) : var_ref(v));
    if (p.values.size() * 2 > p.slots.size()) grow_literal_index(p);
    return static_cast<uint32_t>(p.values.size() - 1);
}

// ---- emission --------------------------------------------------------------------------------


operand_arg val(uint32_t value) {
    return {operand_arg::VALUE, value, -1, nullptr};
}
operand_arg fwd(int32_t chain) {
    return {operand_arg::FORWARD, 0, chain, nullptr};
}
operand_arg back(const fixup &top) {
    return {operand_arg::BACK, 0, -1, &top};
}

int32_t new_chain(generator &g) {
    g.chains.push_back(-1);
    return static_cast<int32_t>(g.chains.size() - 1);
}

fixup label_here(const vector_state &v) {
    fixup f{OPND_LABEL, 0, static_cast<uint32_t>(v.code.size()), {}, -1};
    std::copy(v.counts, v.counts + NUM_WIDTH_KINDS, f.before);
    return f;
}

// Every label on the chain points here.
void resolve(generator &g, int32_t chain) {
    vector_state &v = cur(g);
    fixup here = label_here(v);
    for (int32_t i = g.chains[chain]; i >= 0; i = v.fixups[i].next) {
        v.fixups[i].value = here.value;
        std::copy(here.before, here.before + NUM_WIDTH_KINDS, v.fixups[i].before);
    }
    g.chains[chain] = -1;
}

void put_byte(vector_state &v, uint8_t byte) {
    v.code.push_back(byte);
}

constexpr byte_mark mark_of(uint8_t opcode) {
    if (opcode >= OP_PUSH_SHORT && opcode < OP_PUSH_SHORT + SHORT_SLOTS) return MARK_PUSH;
    if (opcode >= OP_PUT_SHORT && opcode < OP_PUT_SHORT + SHORT_SLOTS) return MARK_PUT;
    switch (opcode) {
    case OP_CALL_VERB:
    case OP_CALL_FUNC:
    case OP_INDEX:
    case OP_PUSH_INDEX:
    case OP_INDEXSET:
        return MARK_CALL;
    case OP_DONE:
    case OP_RETURN:
    case OP_RETURN0:
        return MARK_END;
    default:
        return MARK_NONE;
    }
}

void emit_operand(generator &g, operand_kind kind, const operand_arg &a) {
    vector_state &v = cur(g);
    if (kind == OPND_BYTE || kind == OPND_FUNC) {
        // The byte cannot hold more; truncating would call another built-in.
        if (a.value > 255)
            panic_vesk(kind == OPND_FUNC ? "Built-in function number too large in GENERATE_EXPR()"
                                         : "Byte operand too large in CODE_GEN!");
        put_byte(v, static_cast<uint8_t>(a.value));
        return;
    }
    fixup f{kind, static_cast<uint32_t>(v.code.size()), a.value, {}, -1};
    if (a.how == operand_arg::BACK) {
        f = *a.back;
        f.pc = static_cast<uint32_t>(v.code.size());
    } else if (a.how == operand_arg::FORWARD) {
        f.next = g.chains[a.chain];
        g.chains[a.chain] = static_cast<int32_t>(v.fixups.size());
    }
    v.fixups.push_back(f);
    v.counts[kind]++;
    if (kind == OPND_LITERAL) v.max_literal = std::max(v.max_literal, a.value);
    if (kind == OPND_FORK) v.max_fork = std::max(v.max_fork, a.value);
    if (kind == OPND_VAR) {
        v.max_var = std::max(v.max_var, a.value);
        g.var_operands++;
    }
    put_byte(v, 0);
}

// Writes the operands in the order and of the kinds that the opcode table gives.
void emit_operands(generator &g, const opcode_spec &info, const operand_arg *args, size_t n) {
    size_t next = 0;
    for (unsigned k = 0; k < info.num_operands; k++) {
        if (info.operands[k] != OPND_TARGETS) {
            emit_operand(g, info.operands[k], args[next++]);
            continue;
        }
        for (uint32_t pair = 0; pair < args[0].value; pair++) {
            emit_operand(g, OPND_VAR, args[next++]);
            emit_operand(g, OPND_LABEL, args[next++]);
        }
    }
    if (next != n) panic_vesk("Can't happen in GENERATE_EXPR()");
}

// mark_of each opcode, looked up once per opcode written.
constexpr std::array<byte_mark, 256> opcode_marks = [] {
    std::array<byte_mark, 256> marks{};
    for (unsigned op = 0; op < marks.size(); op++)
        marks[op] = mark_of(static_cast<uint8_t>(op));
    return marks;
}();

// Writes an opcode byte, noting it for the last-use pass when that pass looks at it.
void put_opcode(vector_state &v, uint8_t opcode) {
    byte_mark mark = opcode_marks[opcode];
    if (mark != MARK_NONE)
        v.marked.push_back({static_cast<uint32_t>(v.code.size()),
                            static_cast<uint8_t>(mark | (v.try_depth > 0 ? IN_TRY : 0))});
    put_byte(v, opcode);
}

void emit_op(generator &g, uint8_t opcode, std::initializer_list<operand_arg> args = {}) {
    put_opcode(cur(g), opcode);
    const opcode_spec &info = opcode_info(opcode);
    // Most opcodes written have no operands.
    if (info.num_operands > 0 || args.size() > 0) emit_operands(g, info, args.begin(), args.size());
}

void emit_ext_args(generator &g, extended_opcode eop, const operand_arg *args, size_t n) {
    put_byte(cur(g), OP_EXTENDED);
    put_byte(cur(g), eop);
    emit_operands(g, extended_info(eop), args, n);
}

void emit_ext(generator &g, extended_opcode eop, std::initializer_list<operand_arg> args = {}) {
    emit_ext_args(g, eop, args.begin(), args.size());
}

// A one-byte form for the first slots, else the form with a variable operand.
void emit_var_op(generator &g, uint8_t short_base, uint8_t operand_form, int32_t slot) {
    if (slot >= 0 && slot < SHORT_SLOTS)
        emit_op(g, static_cast<uint8_t>(short_base + slot));
    else
        emit_op(g, operand_form, {val(static_cast<uint32_t>(slot))});
}

void emit_push_var(generator &g, int32_t slot) {
    emit_var_op(g, OP_PUSH_SHORT, OP_PUSH, slot);
    push(g, 1);
}

void emit_put_var(generator &g, int32_t slot) {
    emit_var_op(g, OP_PUT_SHORT, OP_PUT, slot);
}

void emit_literal(generator &g, Var value) {
    if (value.type == TYPE_INT && value.v.num >= NUM_OPCODE_MIN && value.v.num <= NUM_OPCODE_MAX)
        emit_op(g, static_cast<uint8_t>(OP_NUM_ZERO + value.v.num));
    else
        emit_op(g, OP_PUSH_LITERAL, {val(add_literal(g, value))});
    push(g, 1);
}

void emit_num(generator &g, int n) {
    emit_literal(g, int_var(n));
}

work_item expr(const Expr *e) {
    // Leaves, most of a tree, are written without a pass through generate_expr.
    switch (e->kind) {
    case EK_LITERAL:
        return act([e](generator &g) { emit_literal(g, e->e.value); });
    case EK_VAR:
        return act([slot = e->e.var_slot](generator &g) { emit_push_var(g, slot); });
    default:
        return act([e](generator &g) { generate_expr(g, e); });
    }
}

// An action that writes one opcode without operands and changes the depth by pushes - pops.
work_item op(uint8_t opcode, uint32_t pops, uint32_t pushes = 1) {
    return act([=](generator &g) {
        emit_op(g, opcode);
        pop(g, pops);
        push(g, pushes);
    });
}

work_item ext(extended_opcode eop, uint32_t pops, uint32_t pushes = 1) {
    return act([=](generator &g) {
        emit_ext(g, eop);
        pop(g, pops);
        push(g, pushes);
    });
}

// ---- expressions -----------------------------------------------------------------------------

work_item save_base() {
    return act(
        [](generator &g) { cur(g).saved_stack = static_cast<int32_t>(cur(g).current_stack) - 1; });
}

work_item restore_saved(int32_t old) {
    return act([=](generator &g) { cur(g).saved_stack = old; });
}

// Each element, then the instruction that builds the list from it.
work_item element_done(const Arg_List *a, bool first) {
    return act([=](generator &g) {
        bool splice = a->kind == ARG_SPLICE;
        if (first) {
            emit_op(g, splice ? OP_CHECK_LIST_FOR_SPLICE : OP_MAKE_SINGLETON_LIST);
        } else {
            emit_op(g, splice ? OP_LIST_APPEND : OP_LIST_ADD_TAIL);
            pop(g, 1);
        }
        if (a->next) schedule(g, expr(a->next->expr), element_done(a->next, false));
    });
}

// An argument list: one list value on the stack.
work_item arg_list(const Arg_List *args) {
    return act([=](generator &g) {
        if (!args) {
            emit_op(g, OP_MAKE_EMPTY_LIST);
            push(g, 1);
            return;
        }
        schedule(g, expr(args->expr), element_done(args, true));
    });
}

// The codes of a catch or except clause: their list, or the integer 0 for ANY.
work_item codes(const Arg_List *codes) {
    if (codes) return arg_list(codes);
    return act([](generator &g) { emit_num(g, 0); });
}

work_item map_pair(const Map_List *pair) {
    return act([=](generator &g) {
        schedule(g, expr(pair->value), expr(pair->key), act([=](generator &g) {
                         emit_op(g, OP_MAP_INSERT);
                         pop(g, 2);
                         if (pair->next) schedule(g, map_pair(pair->next));
                     }));
    });
}

const operator_code *find_operator(Expr_Kind kind, bool unary) {
    for (const operator_code &o : operator_codes)
        if (o.kind == kind && o.unary == unary) return &o;
    return nullptr;
}

work_item operator_work(const operator_code &o, uint32_t pops) {
    return o.extended ? ext(static_cast<extended_opcode>(o.code), pops) : op(o.code, pops);
}

void generate_binary(generator &g, const Expr *e) {
    const operator_code *o = find_operator(e->kind, false);
    if (!o) panic_vesk("Not a binary operator in GENERATE_EXPR()");
    schedule(g, expr(e->e.bin.left), expr(e->e.bin.right), operator_work(*o, 2));
}

void generate_and_or(generator &g, const Expr *e) {
    int32_t end = new_chain(g);
    uint8_t opcode = e->kind == EK_AND ? OP_AND : OP_OR;
    schedule(g, expr(e->e.bin.left), act([=](generator &g) {
                     emit_op(g, opcode, {fwd(end)});
                     pop(g, 1);
                 }),
                 expr(e->e.bin.right), act([=](generator &g) { resolve(g, end); }));
}

void generate_cond(generator &g, const Expr *e) {
    int32_t else_chain = new_chain(g), end = new_chain(g);
    schedule(g, expr(e->e.cond.cond_expr), act([=](generator &g) {
                     emit_op(g, OP_IF_EXPR, {fwd(else_chain)});
                     pop(g, 1);
                 }),
                 expr(e->e.cond.then_expr), act([=](generator &g) {
                     emit_op(g, OP_JUMP, {fwd(end)});
                     pop(g, 1); // the else value takes the then value's place
                     resolve(g, else_chain);
                 }),
                 expr(e->e.cond.else_expr), act([=](generator &g) { resolve(g, end); }));
}

void generate_catch(generator &g, const Expr *e) {
    int32_t handler = new_chain(g), end = new_chain(g);
    const Expr *fallback = e->e.catch_expr.fallback;
    schedule(g, codes(e->e.catch_expr.codes), act([=](generator &g) {
                     emit_ext(g, EOP_PUSH_LABEL, {fwd(handler)});
                     emit_ext(g, EOP_CATCH);
                     push(g, 2);
                     cur(g).try_depth++;
                 }),
                 expr(e->e.catch_expr.guarded), act([=](generator &g) {
                     cur(g).try_depth--;
                     emit_ext(g, EOP_END_CATCH, {fwd(end)});
                     pop(g, 3);           // codes, label and marker go; the value stays
                     resolve(g, handler); // entered with the error value list
                     if (fallback) {
                         emit_op(g, OP_POP);
                         pop(g, 1);
                         schedule(g, expr(fallback), act([=](generator &g) { resolve(g, end); }));
                         return;
                     }
                     emit_num(g, 1); // the error code out of the error value list
                     emit_op(g, OP_INDEX);
                     pop(g, 1);
                     resolve(g, end);
                 }));
}

// Stores through an index or range chain: the chain's values are pushed from the base outward,
// the value goes to the temporary, and the stores run from the outermost level inward.
void generate_indexed_assign(generator &g, const Expr *target, const Expr *value) {
    std::vector<const Expr *> &levels = g.levels; // outermost first
    levels.clear();
    const Expr *base = target;
    if (base->kind == EK_RANGE) {
        levels.push_back(base);
        base = base->e.range.base;
    }
    while (base->kind == EK_INDEX) {
        levels.push_back(base);
        base = base->e.index.base;
    }
    if (base->kind != EK_VAR && base->kind != EK_PROP) panic_vesk("Bad lvalue in PUSH_LVALUE()");
    int32_t old_saved = cur(g).saved_stack;
    std::vector<work_item> &w = g.work;
    size_t start = w.size();
    if (base->kind == EK_VAR) {
        int32_t slot = base->e.var_slot;
        w.push_back(act([=](generator &g) { emit_push_var(g, slot); }));
    } else {
        w.push_back(expr(base->e.prop.object));
        w.push_back(expr(base->e.prop.name));
        w.push_back(op(OP_PUSH_GET_PROP, 2, 3));
    }
    for (size_t i = levels.size(); i-- > 0;) {
        const Expr *level = levels[i];
        w.push_back(save_base());
        if (level->kind == EK_RANGE) {
            w.push_back(expr(level->e.range.from));
            w.push_back(expr(level->e.range.to));
        } else {
            w.push_back(expr(level->e.index.index));
        }
        w.push_back(restore_saved(old_saved));
        if (i > 0) w.push_back(op(OP_PUSH_INDEX, 2, 3));
    }
    w.push_back(expr(value));
    w.push_back(act([=](generator &g) {
        emit_op(g, OP_PUT_TEMP);
        // The levels again, outermost first.
        const Expr *level = target;
        if (level->kind == EK_RANGE) {
            emit_ext(g, EOP_RANGESET);
            pop(g, 3);
            level = level->e.range.base;
        }
        for (; level->kind == EK_INDEX; level = level->e.index.base) {
            emit_op(g, OP_INDEXSET);
            pop(g, 2);
        }
        if (base->kind == EK_VAR) {
            emit_put_var(g, base->e.var_slot);
        } else {
            emit_op(g, OP_PUT_PROP);
            pop(g, 2);
        }
        emit_op(g, OP_POP);
        emit_op(g, OP_PUSH_TEMP);
    }));
    run_in_order(g, start);
}

constexpr uint32_t SCATTER_NO_DEFAULT = 1; // label of an optional target without a default

// The label operand of each target follows its variable, after the three counts.
constexpr size_t SCATTER_COUNTS = 3;
size_t scatter_label(size_t target) {
    return SCATTER_COUNTS + 2 * target + 1;
}

void generate_scatter(generator &g, const Expr *target, const Expr *value) {
    uint32_t nargs = 0, nreq = 0, rest = 0;
    for (const Scatter *sc = target->e.targets; sc; sc = sc->next) {
        nargs++;
        if (sc->kind == SCAT_REQUIRED) nreq++;
        if (sc->kind == SCAT_REST) rest = nargs;
    }
    if (rest == 0) rest = nargs + 1;
    // 255 targets without `@' would need a rest of 256; 0 names no target either.
    if (rest > 255) rest = 0;
    int32_t end = new_chain(g);
    std::vector<operand_arg> &args = g.scatter_operands;
    size_t first = args.size();
    args.insert(args.end(), {val(nargs), val(nreq), val(rest)});
    for (const Scatter *sc = target->e.targets; sc; sc = sc->next) {
        args.push_back(val(static_cast<uint32_t>(sc->var_slot)));
        if (sc->kind != SCAT_OPTIONAL)
            args.push_back(val(0));
        else if (!sc->default_expr)
            args.push_back(val(SCATTER_NO_DEFAULT));
        else
            args.push_back(fwd(new_chain(g)));
    }
    args.push_back(fwd(end));
    size_t count = args.size() - first;
    std::vector<work_item> &w = g.work;
    size_t start = w.size();
    w.push_back(expr(value));
    w.push_back(act([=](generator &g) {
        emit_ext_args(g, EOP_SCATTER, g.scatter_operands.data() + first, count);
    }));
    size_t i = 0;
    for (const Scatter *sc = target->e.targets; sc; sc = sc->next, i++) {
        const operand_arg &label = args[first + scatter_label(i)];
        if (label.how != operand_arg::FORWARD) continue;
        int32_t chain = label.chain, slot = sc->var_slot;
        w.push_back(act([=](generator &g) { resolve(g, chain); }));
        w.push_back(expr(sc->default_expr));
        w.push_back(act([=](generator &g) {
            emit_put_var(g, slot);
            emit_op(g, OP_POP);
            pop(g, 1);
        }));
    }
    w.push_back(act([=](generator &g) { resolve(g, end); }));
    run_in_order(g, start);
}

void generate_assign(generator &g, const Expr *e) {
    const Expr *target = e->e.assign.target, *value = e->e.assign.value;
    switch (target->kind) {
    case EK_VAR: {
        int32_t slot = target->e.var_slot;
        schedule(g, expr(value), act([=](generator &g) { emit_put_var(g, slot); }));
        break;
    }
    case EK_PROP:
        schedule(g, expr(target->e.prop.object), expr(target->e.prop.name), expr(value),
                     op(OP_PUT_PROP, 3));
        break;
    case EK_INDEX:
    case EK_RANGE:
        generate_indexed_assign(g, target, value);
        break;
    case EK_SCATTER:
        generate_scatter(g, target, value);
        break;
    default:
        panic_vesk("Bad lvalue in GENERATE_EXPR()");
    }
}

void generate_first_last(generator &g, const Expr *e) {
    int32_t saved = cur(g).saved_stack;
    bool first = e->kind == EK_FIRST;
    if (saved < 0)
        panic_vesk(first ? "Missing saved stack for `^' in GENERATE_EXPR()"
                         : "Missing saved stack for `$' in GENERATE_EXPR()");
    emit_ext(g, first ? EOP_FIRST : EOP_LAST, {val(static_cast<uint32_t>(saved))});
    push(g, 1);
}

void generate_expr(generator &g, const Expr *e) {
    int32_t old_saved = cur(g).saved_stack;
    switch (e->kind) {
    case EK_PROP:
        schedule(g, expr(e->e.prop.object), expr(e->e.prop.name), op(OP_GET_PROP, 2));
        break;
    case EK_VERB:
        schedule(g, expr(e->e.verb.object), expr(e->e.verb.verb_name),
                     arg_list(e->e.verb.arg_list), op(OP_CALL_VERB, 3));
        break;
    case EK_INDEX:
        schedule(g, expr(e->e.index.base), save_base(), expr(e->e.index.index),
                     restore_saved(old_saved), op(OP_INDEX, 2));
        break;
    case EK_RANGE:
        schedule(g, expr(e->e.range.base), save_base(), expr(e->e.range.from), expr(e->e.range.to),
                     restore_saved(old_saved), op(OP_RANGE, 3));
        break;
    case EK_FIRST:
    case EK_LAST:
        generate_first_last(g, e);
        break;
    case EK_CALL: {
        uint32_t number = static_cast<uint32_t>(e->e.call.func_number);
        schedule(g, arg_list(e->e.call.arg_list),
                     act([=](generator &g) { emit_op(g, OP_CALL_FUNC, {val(number)}); }));
        break;
    }
    case EK_ADD:
    case EK_SUB:
    case EK_MUL:
    case EK_DIV:
    case EK_MOD:
    case EK_POW:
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
        generate_binary(g, e);
        break;
    case EK_NEGATE:
    case EK_NOT:
    case EK_COMPLEMENT:
        schedule(g, expr(e->e.operand), operator_work(*find_operator(e->kind, true), 1));
        break;
    case EK_AND:
    case EK_OR:
        generate_and_or(g, e);
        break;
    case EK_COND:
        generate_cond(g, e);
        break;
    case EK_LIST:
        schedule(g, arg_list(e->e.elements));
        break;
    case EK_MAP: {
        const Map_List *pairs = e->e.pairs;
        emit_op(g, OP_MAP_CREATE);
        push(g, 1);
        if (pairs) schedule(g, map_pair(pairs));
        break;
    }
    case EK_CATCH:
        generate_catch(g, e);
        break;
    case EK_ASSIGN:
        generate_assign(g, e);
        break;
    default:
        panic_vesk("Can't happen in GENERATE_EXPR()");
    }
}

// ---- statements ------------------------------------------------------------------------------

// Starts a loop whose top is here.
void begin_loop(generator &g, int32_t slot, int32_t second_slot, uint32_t top_stack,
                uint32_t exit_stack) {
    vector_state &v = cur(g);
    v.loops.push_back({slot, second_slot, label_here(v), top_stack, new_chain(g), exit_stack});
}

// The closing jump back to the top; the exit follows it.
work_item end_loop() {
    return act([](generator &g) {
        open_loop loop = cur(g).loops.back();
        emit_op(g, OP_JUMP, {back(loop.top)});
        cur(g).loops.pop_back();
        resolve(g, loop.exit_chain);
        cur(g).current_stack = loop.exit_stack;
    });
}

void generate_for_list(generator &g, const Stmt *s) {
    int32_t var = s->s.list.var_slot, index = s->s.list.index_slot;
    schedule(g, expr(s->s.list.list_expr), act([=](generator &g) {
                     emit_literal(g, none_var());
                     uint32_t depth = cur(g).current_stack;
                     begin_loop(g, var, index, depth, depth - 2);
                     int32_t exit = cur(g).loops.back().exit_chain;
                     if (index < 0)
                         emit_ext(g, EOP_FOR_LIST_1, {val(var), fwd(exit)});
                     else
                         emit_ext(g, EOP_FOR_LIST_2, {val(var), val(index), fwd(exit)});
                 }),
                 stmts(s->s.list.body), end_loop());
}

void generate_for_range(generator &g, const Stmt *s) {
    int32_t var = s->s.range.var_slot;
    schedule(g, expr(s->s.range.from_expr), expr(s->s.range.to_expr), act([=](generator &g) {
                     uint32_t depth = cur(g).current_stack;
                     begin_loop(g, var, -1, depth, depth - 2);
                     emit_op(g, OP_FOR_RANGE, {val(var), fwd(cur(g).loops.back().exit_chain)});
                 }),
                 stmts(s->s.range.body), end_loop());
}

void generate_while(generator &g, const Stmt *s) {
    int32_t name = s->s.loop.name_slot;
    begin_loop(g, name, -1, cur(g).current_stack, cur(g).current_stack);
    schedule(g, expr(s->s.loop.cond_expr), act([=](generator &g) {
                     int32_t exit = cur(g).loops.back().exit_chain;
                     if (name < 0)
                         emit_op(g, OP_WHILE, {fwd(exit)});
                     else
                         emit_ext(g, EOP_WHILE_ID, {val(name), fwd(exit)});
                     pop(g, 1);
                 }),
                 stmts(s->s.loop.body), end_loop());
}

// The body becomes a vector of its own, numbered when it is finished.
Bytecodes finish_vector(generator &g);

void generate_fork(generator &g, const Stmt *s) {
    int32_t task = s->s.fork.task_slot;
    schedule(g, expr(s->s.fork.delay_expr), act([](generator &g) { open_vector(g); }),
                 stmts(s->s.fork.body), act([=](generator &g) {
                     Bytecodes body = finish_vector(g);
                     uint32_t number = static_cast<uint32_t>(g.forks.size());
                     g.forks.push_back(body);
                     if (task < 0)
                         emit_op(g, OP_FORK, {val(number)});
                     else
                         emit_op(g, OP_FORK_NAMED, {val(number), val(static_cast<uint32_t>(task))});
                     pop(g, 1);
                 }));
}

const open_loop *find_loop(generator &g, int32_t name) {
    const std::vector<open_loop> &loops = cur(g).loops;
    for (size_t i = loops.size(); i-- > 0;)
        if (name < 0 || loops[i].slot == name || loops[i].second_slot == name) return &loops[i];
    return nullptr;
}

void generate_exit(generator &g, const Stmt *s) {
    int32_t name = s->s.loop_slot;
    const open_loop *loop = find_loop(g, name);
    bool is_break = s->kind == SK_BREAK;
    if (!loop)
        panic_vesk(is_break ? "No loop to exit, in CODE_GEN!"
                            : "Can't find loop in CONTINUE_LOOP!");
    operand_arg depth = val(is_break ? loop->exit_stack : loop->top_stack);
    operand_arg label = is_break ? fwd(loop->exit_chain) : back(loop->top);
    if (name < 0)
        emit_ext(g, EOP_EXIT, {depth, label});
    else
        emit_ext(g, EOP_EXIT_ID, {val(static_cast<uint32_t>(name)), depth, label});
}

void generate_if(generator &g, const Cond_Arm *arm, bool first, int32_t end) {
    int32_t next = new_chain(g);
    schedule(g, expr(arm->cond_expr), act([=](generator &g) {
                     emit_op(g, first ? OP_IF : OP_ELSEIF, {fwd(next)});
                     pop(g, 1);
                 }),
                 stmts(arm->body), act([=](generator &g) {
                     emit_op(g, OP_JUMP, {fwd(end)});
                     resolve(g, next);
                     if (arm->next) generate_if(g, arm->next, false, end);
                 }));
}

void generate_try_except(generator &g, const Stmt *s) {
    const Except_Arm *clauses = s->s.catch_stmt.clauses;
    uint32_t n = 0;
    for (const Except_Arm *c = clauses; c; c = c->next)
        n++;
    int32_t end = new_chain(g);
    // new_chain numbers chains in turn: clause i's handler is first_handler + i.
    int32_t first_handler = static_cast<int32_t>(g.chains.size());
    std::vector<work_item> &w = g.work;
    size_t start = w.size();
    for (const Except_Arm *c = clauses; c; c = c->next) {
        int32_t handler = new_chain(g);
        w.push_back(codes(c->codes));
        w.push_back(act([=](generator &g) {
            emit_ext(g, EOP_PUSH_LABEL, {fwd(handler)});
            push(g, 1);
        }));
    }
    w.push_back(act([=](generator &g) {
        emit_ext(g, EOP_TRY_EXCEPT, {val(n)});
        push(g, 1);
        cur(g).try_depth++;
    }));
    w.push_back(stmts(s->s.catch_stmt.body));
    w.push_back(act([=](generator &g) {
        cur(g).try_depth--;
        emit_ext(g, EOP_END_EXCEPT, {fwd(end)});
        pop(g, 2 * n + 1);
    }));
    int32_t handler = first_handler;
    for (const Except_Arm *c = clauses; c; c = c->next, handler++) {
        int32_t var = c->var_slot;
        w.push_back(act([=](generator &g) {
            resolve(g, handler);
            push(g, 1); // the error value
            if (var >= 0) emit_put_var(g, var);
            emit_op(g, OP_POP);
            pop(g, 1);
        }));
        w.push_back(stmts(c->body));
        if (c->next) w.push_back(act([=](generator &g) { emit_op(g, OP_JUMP, {fwd(end)}); }));
    }
    w.push_back(act([=](generator &g) { resolve(g, end); }));
    run_in_order(g, start);
}

void generate_try_finally(generator &g, const Stmt *s) {
    int32_t finally_code = new_chain(g);
    schedule(g, act([=](generator &g) {
                     emit_ext(g, EOP_TRY_FINALLY, {fwd(finally_code)});
                     push(g, 1);
                     cur(g).try_depth++;
                 }),
                 stmts(s->s.finally_stmt.body), act([=](generator &g) {
                     cur(g).try_depth--;
                     emit_ext(g, EOP_END_FINALLY);
                     pop(g, 1);
                     resolve(g, finally_code);
                     push(g, 2); // the finally code runs with a reason and a value
                 }),
                 stmts(s->s.finally_stmt.finally_body), ext(EOP_CONTINUE, 2, 0));
}

void generate_stmt(generator &g, const Stmt *s) {
    switch (s->kind) {
    case SK_IF:
        if (!s->s.cond.if_arms) panic_vesk("Can't happen in GENERATE_STMT()");
        {
            int32_t end = new_chain(g);
            schedule(g, stmts(s->s.cond.else_body), act([=](generator &g) { resolve(g, end); }));
            generate_if(g, s->s.cond.if_arms, true, end);
        }
        break;
    case SK_FOR_LIST:
        generate_for_list(g, s);
        break;
    case SK_FOR_RANGE:
        generate_for_range(g, s);
        break;
    case SK_WHILE:
        generate_while(g, s);
        break;
    case SK_FORK:
        generate_fork(g, s);
        break;
    case SK_EXPR:
        schedule(g, expr(s->s.expr), op(OP_POP, 1, 0));
        break;
    case SK_RETURN:
        if (s->s.value_expr)
            schedule(g, expr(s->s.value_expr), op(OP_RETURN, 1, 0));
        else
            emit_op(g, OP_RETURN0);
        break;
    case SK_TRY_EXCEPT:
        generate_try_except(g, s);
        break;
    case SK_TRY_FINALLY:
        generate_try_finally(g, s);
        break;
    case SK_BREAK:
    case SK_CONTINUE:
        generate_exit(g, s);
        break;
    default:
        panic_vesk("Can't happen in GENERATE_STMT()");
    }
}

void run_work(generator &g) {
    while (!g.work.empty()) {
        work_item w = g.work.back();
        g.work.pop_back();
        w(g);
    }
}

// ---- last uses, widths and layout ------------------------------------------------------------

constexpr uint32_t slot_bit(int slot) {
    return uint32_t{1} << slot;
}

// The command variables a new verb frame copies from its caller's.
constexpr uint32_t FRAME_VARS =
    slot_bit(SLOT_PLAYER) | slot_bit(SLOT_ARGSTR) | slot_bit(SLOT_DOBJ) | slot_bit(SLOT_DOBJSTR) |
    slot_bit(SLOT_PREPSTR) | slot_bit(SLOT_IOBJ) | slot_bit(SLOT_IOBJSTR);

// Backwards over each straight-line block of v's one-byte layout: a short push whose variable is
// overwritten or dead before any later read becomes a clearing push, which moves the value
// instead of copying. A block ends at each label or fork operand, where a jump or a fork leaves
// the straight line; nothing is known across one. bounds is room to work in.
void mark_last_uses(vector_state &v, std::vector<uint32_t> &bounds) {
    // Fixups are made in code order, so the block starts come out sorted.
    bounds.clear();
    for (const fixup &f : v.fixups)
        if (f.kind == OPND_LABEL || f.kind == OPND_FORK) bounds.push_back(f.pc);
    size_t block = bounds.size(); // the marked opcode's block starts at bounds[block - 1], or 0
    uint32_t unread = 0;
    for (size_t i = v.marked.size(); i-- > 0;) {
        uint32_t pc = v.marked[i].pc;
        for (; block > 0 && bounds[block - 1] > pc; block--)
            unread = 0;
        uint8_t opcode = v.code[pc];
        bool in_try = v.marked[i].mark & IN_TRY;
        switch (v.marked[i].mark & ~IN_TRY) {
        case MARK_PUSH:
            if (unread & slot_bit(opcode - OP_PUSH_SHORT)) {
                v.code[pc] = static_cast<uint8_t>(opcode - OP_PUSH_SHORT + OP_PUSH_CLEAR_SHORT);
                unread &= ~slot_bit(opcode - OP_PUSH_SHORT);
            }
            break;
        case MARK_CALL:
            unread &= ~FRAME_VARS;
            break;
        case MARK_PUT:
            // Inside a try an error can reach a handler that still reads the old value.
            if (!in_try) unread |= slot_bit(opcode - OP_PUT_SHORT);
            break;
        case MARK_END:
            if (!in_try) unread = ~uint32_t{0};
            break;
        default:
            break;
        }
    }
}

// The bytes an operand takes when its kind has n values (0 to n - 1): 1 up to 256, 2 up to
// 65536, else 4.
uint8_t width_for(uint64_t n) {
    return n <= 256 ? 1 : n <= 65536 ? 2 : 4;
}

// Writes the low width bytes of value at `at`, the most significant first.
void write_operand(uint8_t *at, uint32_t value, unsigned width) {
    for (unsigned i = width; i-- > 0; value >>= 8)
        at[i] = static_cast<uint8_t>(value & 0xff);
}

// Every operand one byte wide: the code as it is, with each fixup's value in its byte.
void copy_one_byte_layout(const vector_state &v, uint8_t *out) {
    memcpy(out, v.code.data(), v.code.size());
    size_t pc = 0;
    for (const fixup &fix : v.fixups) {
        if (fix.pc < pc || fix.pc >= v.code.size()) panic_vesk("Can't happen #1 in STMT_TO_CODE()");
        pc = fix.pc + 1;
        out[fix.pc] = static_cast<uint8_t>(fix.value);
    }
}

// The bytes between two fixups copied as they are, each fixup written in its kind's width and
// labels moved on by the widening of the operands before their targets.
void copy_widened_layout(const vector_state &v, const uint8_t *widths, uint8_t *out, size_t size) {
    size_t at = 0, pc = 0;
    for (const fixup &fix : v.fixups) {
        if (fix.pc < pc || fix.pc >= v.code.size()) panic_vesk("Can't happen #1 in STMT_TO_CODE()");
        memcpy(out + at, v.code.data() + pc, fix.pc - pc);
        at += fix.pc - pc;
        pc = fix.pc + 1;
        uint64_t value = fix.value;
        if (fix.kind == OPND_LABEL)
            for (int k = 0; k < NUM_WIDTH_KINDS; k++)
                value += uint64_t{widths[k] - 1u} * fix.before[k];
        write_operand(out + at, static_cast<uint32_t>(value), widths[fix.kind]);
        at += widths[fix.kind];
    }
    memcpy(out + at, v.code.data() + pc, v.code.size() - pc);
    at += v.code.size() - pc;
    if (at != size) panic_vesk("Can't happen #2 in STMT_TO_CODE()");
}

// The final form of v (left unchanged): each operand kind's width chosen and the code laid out
// in those widths. The caller owns the code.
Bytecodes lay_out(generator &g, const vector_state &v) {
    uint8_t widths[NUM_WIDTH_KINDS];
    widths[OPND_LITERAL] = width_for(std::max<uint64_t>(g.literals.values.size(), v.max_literal));
    widths[OPND_FORK] = width_for(std::max<uint64_t>(g.forks.size(), v.max_fork));
    widths[OPND_VAR] = width_for(std::max<uint64_t>(g.var_operands, uint64_t{v.max_var} + 1));
    // A continue writes its loop's top depth, which can be max_stack itself.
    widths[OPND_STACK] = width_for(uint64_t{v.max_stack} + 1);
    uint64_t size = v.code.size();
    for (operand_kind k : {OPND_LITERAL, OPND_FORK, OPND_VAR, OPND_STACK})
        size += uint64_t{widths[k] - 1u} * v.counts[k];
    widths[OPND_LABEL] = 1;
    if (size > 256) {
        size += v.counts[OPND_LABEL];
        widths[OPND_LABEL] = 2;
        if (size > 65536) {
            size += 2 * uint64_t{v.counts[OPND_LABEL]};
            widths[OPND_LABEL] = 4;
        }
    }
    if (size > UINT32_MAX) panic_vesk("Can't happen #2 in STMT_TO_CODE()");
    Bytecodes bc{widths[OPND_LABEL],          widths[OPND_LITERAL],
                 widths[OPND_FORK],           widths[OPND_VAR],
                 widths[OPND_STACK],          static_cast<uint8_t *>(mymalloc(size, M_BYTECODES)),
                 static_cast<uint32_t>(size), v.max_stack};
    // No operand written wider than a byte: no label moves either (what is wider has none).
    if (size == v.code.size())
        copy_one_byte_layout(v, bc.code);
    else
        copy_widened_layout(v, widths, bc.code, size);
    return bc;
}

// Ends the innermost vector being generated with DONE, checks that its stack is balanced and
// no saved stack is left, rewrites its last uses, lays it out and pops it; the caller owns the
// code returned.
Bytecodes finish_vector(generator &g) {
    emit_op(g, OP_DONE);
    vector_state &v = cur(g);
    if (v.current_stack != 0) panic_vesk("Stack not entirely popped in STMT_TO_CODE()");
    if (v.saved_stack != -1) panic_vesk("Still a saved stack index in STMT_TO_CODE()");
    mark_last_uses(v, g.block_bounds);
    Bytecodes bc = lay_out(g, v);
    g.open_vectors--;
    return bc;
}

template <typename T> T *copy_out(const std::vector<T> &items, Memory_Type type) {
    if (items.empty()) return nullptr;
    auto *copy = static_cast<T *>(mymalloc(sizeof(T) * items.size(), type));
    std::copy(items.begin(), items.end(), copy);
    return copy;
}

// A load compiles many small programs: each takes up the last one's generator, to save growing
// every buffer again, unless that compile was a large one.
generator *spare_generator = nullptr;
constexpr size_t SPARE_GENERATOR_CODE = 1 << 16;

generator *take_generator() {
    return spare_generator ? std::exchange(spare_generator, nullptr) : new generator;
}

// The program has taken the literals and the fork vectors.
void give_back(generator *g) {
    size_t code_room = 0;
    for (const vector_state &v : g->vectors) code_room += v.code.capacity();
    if (spare_generator || code_room > SPARE_GENERATOR_CODE) {
        delete g;
        return;
    }
    g->var_operands = 0;
    g->literals.values.clear();
    g->literals.hashes.clear();
    g->literals.slots.assign(LITERAL_INDEX_START, -1);
    g->forks.clear();
    g->chains.clear();
    g->work.clear();
    g->scatter_operands.clear();
    spare_generator = g;
}

} // namespace

Program *generate_code(Stmt *program, DB_Version version) {
    generator &g = *take_generator();
    open_vector(g);
    g.work.push_back(stmts(program));
    run_work(g);
    Program *prog = new_program();
    prog->version = version;
    prog->main_vector = finish_vector(g);
    prog->num_literals = static_cast<uint32_t>(g.literals.values.size());
    prog->literals = copy_out(g.literals.values, M_LIT_LIST);
    prog->num_fork_vectors = static_cast<uint32_t>(g.forks.size());
    prog->fork_vectors = copy_out(g.forks, M_FORK_VECTORS);
    give_back(&g);
    return prog;
}
