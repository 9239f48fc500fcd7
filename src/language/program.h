// Compiled programs: the Program and Bytecodes records, language versions, and the opcode
// set described once in one metadata table that the code generator, interpreter, decompiler
// and listing all read. Also decodes instructions and walks a vector's instruction starts.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "runtime/structures.h"

// ---- language versions -----------------------------------------------------------------------

typedef uint32_t DB_Version;

// The versions whose additions the code distinguishes; the others only number file layouts.
constexpr DB_Version DBV_TRY = 1;        // try, endtry, except, finally, ANY
constexpr DB_Version DBV_BREAK = 2;      // break, continue
constexpr DB_Version DBV_FLOAT = 3;      // float literals, E_FLOAT, INT and FLOAT
constexpr DB_Version DBV_OBJECTS = 5;    // current object records
constexpr DB_Version DBV_TASK_LOCAL = 6; // saved tasks carry their task-local value
constexpr DB_Version DBV_MAP = 7;        // MAP
constexpr DB_Version DBV_E_FILE = 8;
constexpr DB_Version DBV_E_EXEC = 9;
constexpr DB_Version DBV_E_INTRPT = 10;
constexpr DB_Version DBV_FRAME_THIS = 11; // saved frames carry `this`
constexpr DB_Version DBV_ANON = 13;       // ANON, the one-line header, anonymous objects
constexpr DB_Version DBV_WAIF = 14;       // WAIF
constexpr DB_Version DBV_LAST_MOVE = 15;  // objects carry last_move
constexpr DB_Version DBV_THREAD_FLAG = 16;
constexpr DB_Version DBV_BOOL = 17; // BOOL, true, false
constexpr DB_Version CURRENT_DB_VERSION = 17;

// ---- records ---------------------------------------------------------------------------------

// One code vector. Every operand of a kind has that kind's width (1, 2 or 4 bytes).
struct Bytecodes {
    uint8_t label_width;
    uint8_t literal_width;
    uint8_t fork_width;
    uint8_t var_width;
    uint8_t stack_width;
    uint8_t *code; // M_BYTECODES; ends with DONE, which occurs nowhere else
    uint32_t size;
    uint32_t max_stack; // the deepest the value stack gets while this vector runs
};

// The source line of every instruction, for each vector (the main one first, then the fork
// vectors): its instruction starts in runs that share a line, each run from its pc up to the
// next run's. Lines are kept less first_line.
struct line_run {
    uint32_t pc;
    int32_t offset; // LINE_NOT_KNOWN: only decompiling answers these
};
constexpr int32_t LINE_NOT_KNOWN = INT32_MIN;
struct line_index {
    std::vector<std::vector<line_run>> vectors;
};

struct Program {
    DB_Version version;
    uint32_t first_line;
    int32_t ref_count;
    Bytecodes main_vector;
    uint32_t num_literals;
    Var *literals; // M_LIT_LIST; one reference to each value, strings interned
    uint32_t num_fork_vectors;
    Bytecodes *fork_vectors; // M_FORK_VECTORS; numbered in the order their compiles finished
    uint32_t num_var_names;
    const char **var_names; // M_NAMES; one reference to each name string
    int32_t cached_line;
    uint32_t cached_pc;
    int32_t cached_vector;
    // Built by the first line lookup that the cache does not answer (the vectors never change
    // after code generation); null until then.
    line_index *line_table;
};

// Every field zero except first_line 1, ref_count 1, cached_line 1, and cached_vector -2: no
// vector, so that the cache answers nothing before the first lookup.
Program *new_program();
// Every verb call takes a reference and drops it: both inline.
inline Program *program_ref(Program *p) {
    p->ref_count++;
    return p;
}
// Releases the literals, vectors, names and the record of a program nothing holds.
void destroy_program(Program *p);
// Drops one reference; at zero destroys the program.
inline void free_program(Program *p) {
    if (--p->ref_count <= 0) destroy_program(p);
}
// The memory estimate of object_bytes() and the task-size reports.
unsigned program_bytes(const Program *p);

// ---- opcodes ---------------------------------------------------------------------------------

enum ordinary_opcode : uint8_t {
    OP_IF = 0,
    OP_WHILE = 1,
    OP_ELSEIF = 2,
    OP_FORK = 3,
    OP_FORK_NAMED = 4,
    OP_FOR_LIST = 5, // kept for its number; never emitted, never run
    OP_FOR_RANGE = 6,
    OP_INDEXSET = 7,
    OP_PUSH_GET_PROP = 8,
    OP_GET_PROP = 9,
    OP_CALL_VERB = 10,
    OP_PUT_PROP = 11,
    OP_CALL_FUNC = 12,
    OP_IF_EXPR = 13,
    OP_INDEX = 14,
    OP_RANGE = 15,
    OP_MAKE_SINGLETON_LIST = 16,
    OP_CHECK_LIST_FOR_SPLICE = 17,
    OP_MULTIPLY = 18,
    OP_DIVIDE = 19,
    OP_MOD = 20,
    OP_ADD = 21,
    OP_SUBTRACT = 22,
    OP_EQ = 23,
    OP_NE = 24,
    OP_LT = 25,
    OP_LE = 26,
    OP_GT = 27,
    OP_GE = 28,
    OP_IN = 29,
    OP_AND = 30,
    OP_OR = 31,
    OP_NEGATE = 32,
    OP_NOT = 33,
    OP_PUT_SHORT = 34, // 34-65: PUT of slot opcode - 34
    OP_PUT = 66,
    OP_PUSH_SHORT = 67, // 67-98
    OP_PUSH = 99,
    OP_PUSH_CLEAR_SHORT = 100, // 100-131
    OP_PUSH_CLEAR = 132,       // kept for its number; never emitted, never run
    OP_PUSH_LITERAL = 133,
    OP_MAKE_EMPTY_LIST = 134,
    OP_LIST_ADD_TAIL = 135,
    OP_LIST_APPEND = 136,
    OP_PUSH_INDEX = 137,
    OP_PUT_TEMP = 138,
    OP_PUSH_TEMP = 139,
    OP_JUMP = 140,
    OP_RETURN = 141,
    OP_RETURN0 = 142,
    OP_DONE = 143,
    OP_POP = 144,
    OP_EXTENDED = 145,
    OP_MAP_CREATE = 146,
    OP_MAP_INSERT = 147,
    OP_NUM_FIRST = 148, // 148-255: push INT opcode - OP_NUM_ZERO
};

constexpr int SHORT_SLOTS = 32; // slots with one-byte PUT, PUSH and PUSH_CLEAR
constexpr int OP_NUM_ZERO = 158;
constexpr int NUM_OPCODE_MIN = OP_NUM_FIRST - OP_NUM_ZERO; // -10
constexpr int NUM_OPCODE_MAX = 255 - OP_NUM_ZERO;          // 97

// The byte after OP_EXTENDED.
enum extended_opcode : uint8_t {
    EOP_RANGESET = 0,
    EOP_FIRST = 2,
    EOP_LAST = 3,
    EOP_PUSH_LABEL = 4,
    EOP_END_CATCH = 5,
    EOP_END_EXCEPT = 6,
    EOP_END_FINALLY = 7,
    EOP_CONTINUE = 8,
    EOP_CATCH = 9,
    EOP_TRY_EXCEPT = 10,
    EOP_TRY_FINALLY = 11,
    EOP_WHILE_ID = 12,
    EOP_EXIT = 13,
    EOP_EXIT_ID = 14,
    EOP_SCATTER = 15,
    EOP_EXPONENT = 16,
    EOP_FOR_LIST_1 = 17,
    EOP_FOR_LIST_2 = 18,
    EOP_BITOR = 19,
    EOP_BITAND = 20,
    EOP_BITXOR = 21,
    EOP_BITSHL = 22,
    EOP_BITSHR = 23,
    EOP_COMPLEMENT = 24,
    EOP_LAST_ASSIGNED = 24,
};

// The first five kinds have a width chosen per vector; their numbers index the width fields
// and the code generator's operand counts.
enum operand_kind : uint8_t {
    OPND_LITERAL = 0, // index into literals
    OPND_FORK = 1,    // index into fork_vectors
    OPND_LABEL = 2,   // pc in the same vector
    OPND_VAR = 3,     // variable slot
    OPND_STACK = 4,   // value-stack depth counted from the bottom
    OPND_BYTE = 5,    // a raw number, one byte
    OPND_FUNC = 6,    // a built-in function's number, one byte
    OPND_TARGETS = 7, // SCATTER only: nargs pairs (variable, label), nargs its first operand
};
constexpr int NUM_WIDTH_KINDS = 5;

enum opcode_form : uint8_t {
    FORM_PLAIN,
    FORM_SHORT_VAR, // the slot is opcode - bias; no operand
    FORM_NUM,       // the value is opcode - bias
    FORM_PREFIX,    // OP_EXTENDED: the next byte selects an extended instruction
    FORM_UNASSIGNED,
};

// How an instruction moves the pc and the value stack; pops and pushes count values on the
// path named first.
enum stack_rule : uint8_t {
    SR_NEXT,        // pops, pushes, goes on
    SR_BRANCH,      // pops, pushes, then goes on or to its label
    SR_BRANCH_KEEP, // goes to its label with the top value kept, or pops it and goes on
    SR_JUMP,        // to its label only
    SR_LOOP,        // goes on with the stack as it is, or pops 2 and goes to its label
    SR_EXIT,        // cuts the stack to its stack operand and goes to its label
    SR_END,         // pops, then leaves the frame
    SR_PUSH_LABEL,  // pushes its label, a handler for the next CATCH or TRY_EXCEPT
    SR_CATCH,       // n (codes, label) pairs stay below (n: its byte, else 1); pushes a marker
    SR_END_CATCH,   // v, marker and pairs -> v; goes to its label only
    SR_END_EXCEPT,  // marker and pairs ->; goes to its label only
    SR_TRY_FINALLY, // pushes a finally marker whose code is at its label
    SR_END_FINALLY, // the marker becomes two values (reason, value); goes on
    SR_SCATTER,     // pops, pushes; goes to a default's code or its final label
};

struct opcode_spec {
    const char *mnemonic; // null when the number is not assigned
    opcode_form form;
    bool ticks;  // costs one tick of the task's allowance
    bool in_use; // the code generator emits it and the interpreter runs it
    uint8_t num_operands;
    operand_kind operands[5];
    uint8_t pops, pushes; // values taken from and left on the value stack, as the rule says
    stack_rule rule;
    int16_t bias; // FORM_SHORT_VAR and FORM_NUM
};

// The opcode tables by number; every entry is set, an unassigned one to FORM_UNASSIGNED.
extern const std::array<opcode_spec, 256> ordinary_opcodes;
extern const std::array<opcode_spec, 256> extended_opcodes;

inline const opcode_spec &opcode_info(uint8_t opcode) {
    return ordinary_opcodes[opcode];
}
inline const opcode_spec &extended_info(uint8_t extended) {
    return extended_opcodes[extended];
}

// ---- decoding ---------------------------------------------------------------------------------

// Bytes of one operand of this kind in this vector (OPND_TARGETS: one target pair). Inline:
// decoding an instruction asks it for each operand.
inline unsigned operand_width(const Bytecodes &bc, operand_kind kind) {
    switch (kind) {
    case OPND_LITERAL:
        return bc.literal_width;
    case OPND_FORK:
        return bc.fork_width;
    case OPND_LABEL:
        return bc.label_width;
    case OPND_VAR:
        return bc.var_width;
    case OPND_STACK:
        return bc.stack_width;
    case OPND_BYTE:
    case OPND_FUNC:
        return 1;
    case OPND_TARGETS:
        break;
    }
    return bc.var_width + bc.label_width; // one target pair
}
// The big-endian operand of `width` bytes at pos. One byte, the common width, reads without
// the loop.
inline uint32_t read_operand(const Bytecodes &bc, unsigned pos, unsigned width) {
    if (width == 1) return bc.code[pos];
    uint32_t value = 0;
    for (unsigned i = 0; i < width; i++)
        value = (value << 8) | bc.code[pos + i];
    return value;
}

struct instruction {
    unsigned pc;   // of the opcode byte
    unsigned size; // opcode, extended byte and operands
    uint8_t opcode;
    int extended;            // the extended number after OP_EXTENDED, else -1
    const opcode_spec *info; // the extended instruction's row after OP_EXTENDED
    unsigned operand_pc;     // first operand byte
    unsigned num_operands;   // SCATTER: 3 + 2 * nargs + 1
};

struct decoded_operand {
    operand_kind kind; // OPND_TARGETS is expanded into its VAR and LABEL operands
    unsigned pos;
    unsigned width;
    uint32_t value;
};

// decode_instruction's rest for an instruction with operands: their bytes, and so its size.
bool decode_operands(const Bytecodes &bc, instruction *ins);

// Decodes the instruction at pc; false when pc is not inside the vector or the instruction
// runs past its end. Inline: decoders call it for every instruction, most without operands.
inline bool decode_instruction(const Bytecodes &bc, unsigned pc, instruction *ins) {
    if (pc >= bc.size) return false;
    ins->pc = pc;
    ins->opcode = bc.code[pc];
    ins->extended = -1;
    ins->info = &opcode_info(ins->opcode);
    ins->operand_pc = pc + 1;
    if (ins->info->form == FORM_PREFIX) {
        if (pc + 1 >= bc.size) return false;
        ins->extended = bc.code[pc + 1];
        ins->info = &extended_info(static_cast<uint8_t>(ins->extended));
        ins->operand_pc = pc + 2;
    }
    ins->num_operands = ins->info->num_operands;
    if (ins->num_operands == 0) {
        ins->size = ins->operand_pc - pc;
        return true;
    }
    return decode_operands(bc, ins);
}
// The operand numbered i (0 <= i < ins.num_operands) of a decoded instruction.
decoded_operand instruction_operand(const Bytecodes &bc, const instruction &ins, unsigned i);
// Walks the vector's instructions from 0: true when an instruction starts at pc.
bool is_instruction_start(const Bytecodes &bc, unsigned pc);
