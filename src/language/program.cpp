// Program records and the opcode metadata table. Owns the ordinary and extended opcode
// tables: every opcode's mnemonic, operands, tick flag and stack behaviour, written once.
#include "language/program.h"

#include <array>
#include <initializer_list>

#include "runtime/storage.h"
#include "runtime/utils.h"

// ---- the opcode table ------------------------------------------------------------------------

namespace {

// One row describes the inclusive range of codes first to last, so a family of opcodes that differ
// just in the number within the code shares a single entry.
struct opcode_row {
    uint8_t first, last;
    opcode_spec info;
};

// Names for the ticks column of the rows below, where a bare true or false would be easy to
// misread next to the pop and push counts.
constexpr bool TICK = true;
constexpr bool FREE = false;

// Starts from a spec marked in use with no operands, then appends the kinds in the order they lie
// in the code, counting as it goes. The rows are constants, so listing more kinds than the spec
// has room for stops the build instead of overrunning it. The short-variable rows pass their own
// first code as bias, while NUM passes OP_NUM_ZERO, which is separate from OP_NUM_FIRST.
constexpr opcode_row row(uint8_t first, uint8_t last, const char *mnemonic, opcode_form form,
                         bool ticks, uint8_t pops, uint8_t pushes, stack_rule rule,
                         std::initializer_list<operand_kind> operands, int16_t bias = 0) {
    opcode_row r{first, last, {mnemonic, form, ticks, true, 0, {}, pops, pushes, rule, bias}};
    for (operand_kind k : operands)
        r.info.operands[r.info.num_operands++] = k;
    return r;
}

// The usual row: a range of a single code, with bias 0. Left out, the last two arguments mean that
// control goes on to the next instruction and that no operand bytes follow.
constexpr opcode_row op(uint8_t code, const char *mnemonic, bool ticks, uint8_t pops,
                        uint8_t pushes, stack_rule rule = SR_NEXT,
                        std::initializer_list<operand_kind> operands = {}) {
    return row(code, code, mnemonic, FORM_PLAIN, ticks, pops, pushes, rule, operands);
}

// A number kept with its layout that nothing emits or runs.
constexpr opcode_row disused(opcode_row r) {
    // Only the flag changes, on a copy. Form and operands stay, so the code still counts as
    // assigned and decode_operands can still measure it.
    r.info.in_use = false;
    return r;
}

// After the tick flag come the values popped, then those pushed: ADD with 2, 1 leaves the stack
// one lower, while PUSH_INDEX with 2, 3 leaves it one higher. Operands are listed in code order,
// since decoding adds up their widths from left to right. Together the rows must cover all 256
// codes; tick_rule_holds stops the build on a gap.
constexpr opcode_row ordinary_rows[] = {
    op(OP_IF, "IF", TICK, 1, 0, SR_BRANCH, {OPND_LABEL}),
    op(OP_WHILE, "WHILE", TICK, 1, 0, SR_BRANCH, {OPND_LABEL}),
    op(OP_ELSEIF, "ELSEIF", TICK, 1, 0, SR_BRANCH, {OPND_LABEL}),
    op(OP_FORK, "FORK", TICK, 1, 0, SR_NEXT, {OPND_FORK}),
    op(OP_FORK_NAMED, "FORK_NAMED", TICK, 1, 0, SR_NEXT, {OPND_FORK, OPND_VAR}),
    disused(op(OP_FOR_LIST, "FOR_LIST", TICK, 0, 0, SR_LOOP, {OPND_VAR, OPND_LABEL})),
    op(OP_FOR_RANGE, "FOR_RANGE", TICK, 0, 0, SR_LOOP, {OPND_VAR, OPND_LABEL}),
    op(OP_INDEXSET, "INDEXSET", TICK, 3, 1),
    op(OP_PUSH_GET_PROP, "PUSH_GET_PROP", TICK, 2, 3),
    op(OP_GET_PROP, "GET_PROP", TICK, 2, 1),
    op(OP_CALL_VERB, "CALL_VERB", TICK, 3, 1),
    op(OP_PUT_PROP, "PUT_PROP", TICK, 3, 1),
    op(OP_CALL_FUNC, "CALL_FUNC", TICK, 1, 1, SR_NEXT, {OPND_FUNC}),
    op(OP_IF_EXPR, "IF_EXPR", TICK, 1, 0, SR_BRANCH, {OPND_LABEL}),
    op(OP_INDEX, "INDEX", TICK, 2, 1),
    op(OP_RANGE, "RANGE", TICK, 3, 1),
    op(OP_MAKE_SINGLETON_LIST, "MAKE_SINGLETON_LIST", TICK, 1, 1),
    op(OP_CHECK_LIST_FOR_SPLICE, "CHECK_LIST_FOR_SPLICE", TICK, 1, 1),
    op(OP_MULTIPLY, "MULTIPLY", TICK, 2, 1),
    op(OP_DIVIDE, "DIVIDE", TICK, 2, 1),
    op(OP_MOD, "MOD", TICK, 2, 1),
    op(OP_ADD, "ADD", TICK, 2, 1),
    op(OP_SUBTRACT, "SUBTRACT", TICK, 2, 1),
    op(OP_EQ, "EQ", TICK, 2, 1),
    op(OP_NE, "NE", TICK, 2, 1),
    op(OP_LT, "LT", TICK, 2, 1),
    op(OP_LE, "LE", TICK, 2, 1),
    op(OP_GT, "GT", TICK, 2, 1),
    op(OP_GE, "GE", TICK, 2, 1),
    op(OP_IN, "IN", TICK, 2, 1),
    op(OP_AND, "AND", TICK, 1, 0, SR_BRANCH_KEEP, {OPND_LABEL}),
    op(OP_OR, "OR", TICK, 1, 0, SR_BRANCH_KEEP, {OPND_LABEL}),
    op(OP_NEGATE, "NEGATE", TICK, 1, 1),
    op(OP_NOT, "NOT", TICK, 1, 1),
    row(OP_PUT_SHORT, OP_PUT_SHORT + SHORT_SLOTS - 1, "PUT", FORM_SHORT_VAR, TICK, 1, 1, SR_NEXT,
        {}, OP_PUT_SHORT),
    op(OP_PUT, "PUT", TICK, 1, 1, SR_NEXT, {OPND_VAR}),
    row(OP_PUSH_SHORT, OP_PUSH_SHORT + SHORT_SLOTS - 1, "PUSH", FORM_SHORT_VAR, FREE, 0, 1, SR_NEXT,
        {}, OP_PUSH_SHORT),
    op(OP_PUSH, "PUSH", FREE, 0, 1, SR_NEXT, {OPND_VAR}),
    row(OP_PUSH_CLEAR_SHORT, OP_PUSH_CLEAR_SHORT + SHORT_SLOTS - 1, "PUSH_CLEAR", FORM_SHORT_VAR,
        FREE, 0, 1, SR_NEXT, {}, OP_PUSH_CLEAR_SHORT),
    disused(op(OP_PUSH_CLEAR, "PUSH_CLEAR", FREE, 0, 1, SR_NEXT, {OPND_VAR})),
    op(OP_PUSH_LITERAL, "PUSH_LITERAL", FREE, 0, 1, SR_NEXT, {OPND_LITERAL}),
    op(OP_MAKE_EMPTY_LIST, "MAKE_EMPTY_LIST", FREE, 0, 1),
    op(OP_LIST_ADD_TAIL, "LIST_ADD_TAIL", FREE, 2, 1),
    op(OP_LIST_APPEND, "LIST_APPEND", FREE, 2, 1),
    op(OP_PUSH_INDEX, "PUSH_INDEX", FREE, 2, 3),
    op(OP_PUT_TEMP, "PUT_TEMP", FREE, 1, 1),
    op(OP_PUSH_TEMP, "PUSH_TEMP", FREE, 0, 1),
    op(OP_JUMP, "JUMP", FREE, 0, 0, SR_JUMP, {OPND_LABEL}),
    op(OP_RETURN, "RETURN", FREE, 1, 0, SR_END),
    op(OP_RETURN0, "RETURN 0", FREE, 0, 0, SR_END),
    op(OP_DONE, "DONE", FREE, 0, 0, SR_END),
    op(OP_POP, "POP", FREE, 1, 0),
    row(OP_EXTENDED, OP_EXTENDED, "EXTENDED", FORM_PREFIX, FREE, 0, 0, SR_NEXT, {}),
    op(OP_MAP_CREATE, "MAP_CREATE", FREE, 0, 1),
    op(OP_MAP_INSERT, "MAP_INSERT", FREE, 3, 1),
    row(OP_NUM_FIRST, 255, "NUM", FORM_NUM, FREE, 0, 1, SR_NEXT, {}, OP_NUM_ZERO),
};

// These codes have a table of their own, so a number here may equal an ordinary opcode's without
// clashing. SCATTER is the one row whose length varies: three bytes, then as many variable and
// label pairs as the first byte says, then a closing label.
constexpr opcode_row extended_rows[] = {
    op(EOP_RANGESET, "RANGESET", FREE, 4, 1),
    op(EOP_FIRST, "FIRST", FREE, 0, 1, SR_NEXT, {OPND_STACK}),
    op(EOP_LAST, "LAST", FREE, 0, 1, SR_NEXT, {OPND_STACK}),
    op(EOP_PUSH_LABEL, "PUSH_LABEL", FREE, 0, 1, SR_PUSH_LABEL, {OPND_LABEL}),
    op(EOP_END_CATCH, "END_CATCH", FREE, 0, 0, SR_END_CATCH, {OPND_LABEL}),
    op(EOP_END_EXCEPT, "END_EXCEPT", FREE, 0, 0, SR_END_EXCEPT, {OPND_LABEL}),
    op(EOP_END_FINALLY, "END_FINALLY", FREE, 0, 0, SR_END_FINALLY),
    op(EOP_CONTINUE, "CONTINUE", FREE, 2, 0),
    op(EOP_CATCH, "CATCH", TICK, 0, 1, SR_CATCH),
    op(EOP_TRY_EXCEPT, "TRY_EXCEPT", TICK, 0, 1, SR_CATCH, {OPND_BYTE}),
    op(EOP_TRY_FINALLY, "TRY_FINALLY", TICK, 0, 1, SR_TRY_FINALLY, {OPND_LABEL}),
    op(EOP_WHILE_ID, "WHILE_ID", TICK, 1, 0, SR_BRANCH, {OPND_VAR, OPND_LABEL}),
    op(EOP_EXIT, "EXIT", TICK, 0, 0, SR_EXIT, {OPND_STACK, OPND_LABEL}),
    op(EOP_EXIT_ID, "EXIT_ID", TICK, 0, 0, SR_EXIT, {OPND_VAR, OPND_STACK, OPND_LABEL}),
    op(EOP_SCATTER, "SCATTER", TICK, 1, 1, SR_SCATTER,
       {OPND_BYTE, OPND_BYTE, OPND_BYTE, OPND_TARGETS, OPND_LABEL}),
    op(EOP_EXPONENT, "EXPONENT", TICK, 2, 1),
    op(EOP_FOR_LIST_1, "FOR_LIST_1", TICK, 0, 0, SR_LOOP, {OPND_VAR, OPND_LABEL}),
    op(EOP_FOR_LIST_2, "FOR_LIST_2", TICK, 0, 0, SR_LOOP, {OPND_VAR, OPND_VAR, OPND_LABEL}),
    op(EOP_BITOR, "BITOR", TICK, 2, 1),
    op(EOP_BITAND, "BITAND", TICK, 2, 1),
    op(EOP_BITXOR, "BITXOR", TICK, 2, 1),
    op(EOP_BITSHL, "BITSHL", TICK, 2, 1),
    op(EOP_BITSHR, "BITSHR", TICK, 2, 1),
    op(EOP_COMPLEMENT, "COMPLEMENT", TICK, 1, 1),
};

// The mnemonic is null here, so code that prints one has to look at the form first.
constexpr opcode_spec UNASSIGNED = {nullptr, FORM_UNASSIGNED, false, false, 0, {}, 0,
                                    0,       SR_NEXT,         0};

// Spreads the rows over an array indexed by code, which makes a lookup one step. Row order has no
// effect unless ranges overlap; then the later row silently wins.
template <size_t N>
constexpr std::array<opcode_spec, 256> build_table(const opcode_row (&rows)[N]) {
    std::array<opcode_spec, 256> table{};
    // Every entry is first marked unassigned explicitly, so a code that no row covers can be told
    // from a real one by its form.
    for (opcode_spec &info : table)
        info = UNASSIGNED;
    for (const opcode_row &r : rows)
        for (int code = r.first; code <= r.last; code++)
            table[code] = r.info;
    return table;
}

} // namespace

// Both tables are computed during compilation, which is what lets the static_asserts below check
// them.
constexpr std::array<opcode_spec, 256> ordinary_opcodes = build_table(ordinary_rows);
constexpr std::array<opcode_spec, 256> extended_opcodes = build_table(extended_rows);

namespace {

// The tick rule as the interpreter states it: ordinary 0-66, extended 9-24.
constexpr bool tick_rule_holds() {
    // Walks both tables by code and fails at the first entry that breaks a rule. Moving an opcode
    // across a tick boundary, or adding one beyond EOP_LAST_ASSIGNED without moving that bound,
    // therefore shows up as a build error.
    for (int code = 0; code < 256; code++) {
        if (ordinary_opcodes[code].form == FORM_UNASSIGNED) return false;
        // Ticking must match the position exactly, in both directions: a free opcode at or below
        // OP_PUT fails just as a ticking one above it does.
        if (ordinary_opcodes[code].ticks != (code <= OP_PUT)) return false;
        bool assigned = extended_opcodes[code].form != FORM_UNASSIGNED;
        // The assigned extended codes are EOP_RANGESET by itself and one unbroken run from
        // EOP_FIRST; a hole inside the run fails as well as a stray code outside it.
        if (assigned != (code == EOP_RANGESET || (code >= EOP_FIRST && code <= EOP_LAST_ASSIGNED)))
            return false;
        // Unassigned entries are skipped, because their tick flag is false whatever their number.
        if (assigned && extended_opcodes[code].ticks != (code >= EOP_CATCH)) return false;
    }
    return true;
}
static_assert(tick_rule_holds(), "all ordinary opcodes assigned; ticks as the interpreter charges");

// instruction_operand reads every other row's operands at fixed places.
constexpr bool targets_only_in_scatter() {
    // The exception is recognised by the address of its table entry, so a second extended code
    // given the same row would still be refused.
    for (int code = 0; code < 256; code++)
        for (const opcode_spec *info : {&ordinary_opcodes[code], &extended_opcodes[code]})
            for (unsigned k = 0; k < info->num_operands; k++)
                if (info->operands[k] == OPND_TARGETS && info != &extended_opcodes[EOP_SCATTER])
                    return false;
    return true;
}
static_assert(targets_only_in_scatter(), "SCATTER alone has targets");

} // namespace

// ---- decoding --------------------------------------------------------------------------------

// SCATTER's target count is its first operand, a byte.
static unsigned target_pairs(const Bytecodes &bc, const instruction &ins) {
    // Reads without a bounds check. decode_operands tests operand_pc first, and scatter_operand
    // relies on being given an instruction that has already been decoded.
    return bc.code[ins.operand_pc];
}

// Expects pc, operand_pc, info and the row's operand count to be set in ins, and works out the
// size and the final count. False means the operands run past the end of the vector; ins->size is
// then not set, though the count may already have been changed.
bool decode_operands(const Bytecodes &bc, instruction *ins) {
    const opcode_spec &info = *ins->info;
    // Summed in 64 bits so that an operand_pc near the top of the 32-bit range cannot wrap round
    // and slip under the size test at the end.
    uint64_t end = ins->operand_pc;
    for (unsigned k = 0; k < info.num_operands; k++) {
        operand_kind kind = info.operands[k];
        if (kind != OPND_TARGETS) {
            end += operand_width(bc, kind);
            continue;
        }
        // The count byte has to be inside the vector before it is read; code cut off right after
        // the opcode fails here.
        if (ins->operand_pc >= bc.size) return false;
        unsigned pairs = target_pairs(bc, *ins);
        // For targets, operand_width gives the width of one pair, hence the multiplication.
        end += uint64_t{pairs} * operand_width(bc, kind);
        // With 3 pairs, SCATTER's five kinds become 5 - 1 + 6 = 10 operands.
        ins->num_operands = ins->num_operands - 1 + 2 * pairs; // the pairs replace their kind
    }
    // Ending exactly at bc.size is allowed, as the last instruction does. The size is counted from
    // pc and so includes the opcode: with pc 10, operand_pc 11 and one 2-byte operand, end is 13
    // and the size 3.
    if (end > bc.size) return false;
    ins->size = static_cast<unsigned>(end) - ins->pc;
    return true;
}

// An operand of SCATTER, whose targets expand into (VAR, LABEL) pairs.
static decoded_operand scatter_operand(const Bytecodes &bc, const instruction &ins, unsigned i) {
    // Walks the row with pos as the place in the code and index as the number of the operand
    // there. With 2 pairs the numbers are 0 to 2 for the bytes, 3 to 6 for the pairs and 7 for the
    // closing label.
    unsigned pos = ins.operand_pc;
    unsigned index = 0;
    for (unsigned k = 0; k < ins.info->num_operands; k++) {
        operand_kind kind = ins.info->operands[k];
        if (kind == OPND_TARGETS) {
            unsigned pairs = target_pairs(bc, ins);
            if (i < index + 2 * pairs) {
                // For i = 6 with index 3, the pair is 3 / 2 = 1 and the remainder 1 picks its
                // label, so pos moves over one whole pair and then over that pair's variable.
                unsigned pair = (i - index) / 2;
                pos += pair * operand_width(bc, kind);
                operand_kind part = (i - index) % 2 == 0 ? OPND_VAR : OPND_LABEL;
                if (part == OPND_LABEL) pos += bc.var_width;
                unsigned width = operand_width(bc, part);
                return {part, pos, width, read_operand(bc, pos, width)};
            }
            index += 2 * pairs;
            pos += pairs * operand_width(bc, kind);
            continue;
        }
        unsigned width = operand_width(bc, kind);
        if (index == i) return {kind, pos, width, read_operand(bc, pos, width)};
        pos += width;
        index++;
    }
    // A number past the last operand gives an operand of width 0 and value 0 instead of reading
    // the code.
    return {OPND_BYTE, pos, 0, 0};
}

// Only SCATTER has targets; every other instruction's operand i is the i-th kind of its row,
// after the widths of the kinds before it.
decoded_operand instruction_operand(const Bytecodes &bc, const instruction &ins, unsigned i) {
    // The plain walk below cannot serve SCATTER, since it would step over its targets as if there
    // were one pair.
    if (ins.extended == EOP_SCATTER) return scatter_operand(bc, ins, i);
    const opcode_spec &info = *ins.info;
    unsigned pos = ins.operand_pc;
    // The second bound keeps a too large i from reading kinds beyond the row; the test after the
    // loop then answers with a zero-width operand.
    for (unsigned k = 0; k < i && k < info.num_operands; k++)
        pos += operand_width(bc, info.operands[k]);
    if (i >= info.num_operands) return {OPND_BYTE, pos, 0, 0};
    operand_kind kind = info.operands[i];
    unsigned width = operand_width(bc, kind);
    return {kind, pos, width, read_operand(bc, pos, width)};
}

// Instructions vary in length and an operand byte can look like an opcode, so the walk has to
// begin at 0 and its cost grows with pc. With starts at 0, 1 and 4, pc 4 is true, while pc 2 is
// false because the walk passes from 1 to 4. Code that stops decoding before pc is reached also
// gives false.
bool is_instruction_start(const Bytecodes &bc, unsigned pc) {
    instruction ins;
    for (unsigned at = 0; decode_instruction(bc, at, &ins); at += ins.size)
        if (at >= pc) return at == pc;
    return false;
}

// ---- programs --------------------------------------------------------------------------------

Program *new_program() {
    // The memory comes raw from mymalloc, so the whole record is assigned before single fields are
    // set.
    auto *p = static_cast<Program *>(mymalloc(sizeof(Program), M_PROGRAM));
    *p = Program{};
    p->first_line = 1;
    // The caller holds this first reference.
    p->ref_count = 1;
    p->cached_line = 1;
    p->cached_pc = 0;
    p->cached_vector = -2;
    return p;
}

// Does not look at ref_count, so it must run only once nobody holds the program. Contents go
// before the arrays that point to them, and each block is freed under its own memory type.
void destroy_program(Program *p) {
    for (uint32_t i = 0; i < p->num_literals; i++)
        free_var(p->literals[i]);
    myfree(p->literals, M_LIT_LIST);
    for (uint32_t i = 0; i < p->num_fork_vectors; i++)
        myfree(p->fork_vectors[i].code, M_BYTECODES);
    myfree(p->fork_vectors, M_FORK_VECTORS);
    for (uint32_t i = 0; i < p->num_var_names; i++)
        free_str(p->var_names[i]);
    myfree(p->var_names, M_NAMES);
    myfree(p->main_vector.code, M_BYTECODES);
    // The line table is a C++ object, released with delete rather than myfree. It has to be done
    // by hand, because freeing the record below runs no destructor.
    delete p->line_table;
    myfree(p, M_PROGRAM);
}

unsigned program_bytes(const Program *p) {
    // The main vector's record lies inside Program, so only its code is added here; each fork
    // vector adds its Bytecodes record as well, since those live in a separate array.
    unsigned bytes = sizeof(Program) + p->main_vector.size;
    for (uint32_t i = 0; i < p->num_literals; i++)
        bytes += value_bytes(p->literals[i]);
    for (uint32_t i = 0; i < p->num_fork_vectors; i++)
        bytes += sizeof(Bytecodes) + p->fork_vectors[i].size;
    // A name costs its pointer, its characters and the NUL: with 8-byte pointers, a three-letter
    // name adds 8 + 3 + 1 = 12.
    for (uint32_t i = 0; i < p->num_var_names; i++)
        bytes += sizeof(char *) + memo_strlen(p->var_names[i]) + 1;
    return bytes;
}
