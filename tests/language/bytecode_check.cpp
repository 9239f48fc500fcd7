// The bytecode checker. Everything it knows of an instruction comes from the opcode table:
// its operands, their kinds and widths, and how it moves the pc and the value stack. Abstract
// stacks are shared and interned, so a state costs one number however deep the stack is and
// equal stacks compare in constant time: the check stays linear in the vector's size.
#include "language/bytecode_check.h"

#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// An abstract stack slot: an ordinary value, a handler label pushed for a catch, or the
// markers that try constructs leave.
enum entry_kind : uint8_t { ENTRY_VALUE, ENTRY_LABEL, ENTRY_CATCH, ENTRY_FINALLY };

struct stack_entry {
    entry_kind kind;
    uint32_t value; // the label, or a catch marker's number of pairs
    bool operator==(const stack_entry &) const = default;
};

constexpr stack_entry VALUE = {ENTRY_VALUE, 0};

// A stack is the number of its top node; node 0 is the empty stack.
using stack_id = uint32_t;
constexpr stack_id EMPTY = 0;
constexpr stack_id NO_STATE = UINT32_MAX;

struct stack_node {
    stack_entry top;
    stack_id below;
    uint32_t depth;
};

// Every stack made, each once: a push of the same entry on the same stack gives the same node.
class stack_store {
  public:
    uint32_t depth(stack_id s) const { return nodes_[s].depth; }
    stack_entry top(stack_id s) const { return nodes_[s].top; }
    stack_id pop(stack_id s) const { return nodes_[s].below; }
    stack_id push(stack_id s, stack_entry e) {
        auto [it, fresh] = index_.try_emplace({s, e}, static_cast<stack_id>(nodes_.size()));
        if (fresh) nodes_.push_back({e, s, nodes_[s].depth + 1});
        return it->second;
    }
    // The stack cut back to its bottom `depth` entries.
    stack_id cut(stack_id s, uint32_t depth) const {
        while (nodes_[s].depth > depth)
            s = nodes_[s].below;
        return s;
    }
    // The entry in slot `slot`, counted from the bottom.
    stack_entry at(stack_id s, uint32_t slot) const { return top(cut(s, slot + 1)); }

  private:
    struct node_key {
        stack_id below;
        stack_entry top;
        bool operator==(const node_key &) const = default;
    };
    struct node_key_hash {
        size_t operator()(const node_key &k) const {
            uint64_t h = (uint64_t{k.below} << 32 | k.top.value) * 0x9e3779b97f4a7c15ULL;
            return static_cast<size_t>((h ^ (h >> 29)) + k.top.kind);
        }
    };
    std::vector<stack_node> nodes_ = {{VALUE, EMPTY, 0}};
    std::unordered_map<node_key, stack_id, node_key_hash> index_;
};

struct successor {
    uint32_t pc;
    stack_id stack;
};

struct checker {
    const Program *prog;
    const Bytecodes &bc;
    std::string where; // "main vector" or "fork vector n"
    std::vector<instruction> code;
    std::vector<int> index_at; // instruction index starting at each pc, else -1
    stack_store stacks;
    std::vector<stack_id> state; // on entry to each instruction, NO_STATE until reached
    std::vector<size_t> work;
    uint32_t max_depth = 0;
    std::string fault;

    bool fail(unsigned pc, const std::string &what) {
        if (fault.empty()) fault = where + " pc " + std::to_string(pc) + ": " + what;
        return false;
    }
};

std::string name_of(const instruction &ins) {
    return ins.info->mnemonic ? ins.info->mnemonic : "opcode " + std::to_string(ins.opcode);
}

bool fits(uint64_t value, unsigned width) {
    return width >= 4 || value < (uint64_t{1} << (8 * width));
}

bool decode_all(checker &c) {
    const Bytecodes &bc = c.bc;
    for (uint8_t w :
         {bc.label_width, bc.literal_width, bc.fork_width, bc.var_width, bc.stack_width})
        if (w != 1 && w != 2 && w != 4) return c.fail(0, "width " + std::to_string(w));
    // Every pc of the vector fits a label, and every depth up to max_stack a stack operand.
    if (!fits(bc.size - 1, bc.label_width)) return c.fail(0, "labels too narrow for the vector");
    if (!fits(bc.max_stack, bc.stack_width)) return c.fail(0, "stack operands too narrow");
    c.index_at.assign(bc.size, -1);
    instruction ins;
    for (unsigned pc = 0; pc < bc.size; pc += ins.size) {
        if (!decode_instruction(bc, pc, &ins)) return c.fail(pc, "instruction runs past the end");
        if (!ins.info->in_use) return c.fail(pc, "unknown or disused " + name_of(ins));
        c.index_at[pc] = static_cast<int>(c.code.size());
        c.code.push_back(ins);
    }
    if (c.code.empty() || c.code.back().opcode != OP_DONE)
        return c.fail(bc.size, "does not end with DONE");
    for (size_t i = 0; i + 1 < c.code.size(); i++)
        if (c.code[i].opcode == OP_DONE) return c.fail(c.code[i].pc, "DONE before the end");
    return true;
}

bool is_start(const checker &c, uint32_t pc) {
    return pc < c.bc.size && c.index_at[pc] >= 0;
}

// Every operand names something that exists; labels point at instruction starts.
bool check_operands(checker &c, const instruction &ins) {
    if (ins.info->form == FORM_SHORT_VAR &&
        static_cast<unsigned>(ins.opcode - ins.info->bias) >= c.prog->num_var_names)
        return c.fail(ins.pc, "variable slot past the names");
    bool scatter = ins.info->rule == SR_SCATTER;
    for (unsigned i = 0; i < ins.num_operands; i++) {
        decoded_operand o = instruction_operand(c.bc, ins, i);
        bool ok = true;
        switch (o.kind) {
        case OPND_LITERAL:
            ok = o.value < c.prog->num_literals;
            break;
        case OPND_FORK:
            ok = o.value < c.prog->num_fork_vectors;
            break;
        case OPND_VAR:
            ok = o.value < c.prog->num_var_names;
            break;
        case OPND_LABEL:
            // A target's label in SCATTER may be 0 (required or rest) or 1 (no default).
            ok = is_start(c, o.value) || (scatter && i + 1 < ins.num_operands && o.value < 2);
            break;
        default:
            break;
        }
        if (!ok)
            return c.fail(ins.pc, name_of(ins) + " operand " + std::to_string(i) + " = " +
                                      std::to_string(o.value) + " out of range");
    }
    if (scatter) {
        uint32_t nargs = instruction_operand(c.bc, ins, 0).value;
        uint32_t nreq = instruction_operand(c.bc, ins, 1).value;
        uint32_t rest = instruction_operand(c.bc, ins, 2).value;
        if (nargs == 0 || nreq > nargs || rest > nargs + 1) return c.fail(ins.pc, "SCATTER counts");
    }
    return true;
}

uint32_t operand_value(const checker &c, const instruction &ins, operand_kind kind) {
    for (unsigned i = 0; i < ins.num_operands; i++) {
        decoded_operand o = instruction_operand(c.bc, ins, i);
        if (o.kind == kind) return o.value;
    }
    return 0;
}

uint32_t label_of(const checker &c, const instruction &ins) {
    return instruction_operand(c.bc, ins, ins.num_operands - 1).value;
}

bool pop_values(checker &c, const instruction &ins, stack_id &s, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        if (s == EMPTY) return c.fail(ins.pc, name_of(ins) + " pops an empty stack");
        if (c.stacks.top(s).kind != ENTRY_VALUE)
            return c.fail(ins.pc, name_of(ins) + " pops a marker");
        s = c.stacks.pop(s);
    }
    return true;
}

void push_values(checker &c, stack_id &s, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        s = c.stacks.push(s, VALUE);
}

// Pops a catch marker and the (codes, handler label) pairs under it.
bool pop_catch(checker &c, const instruction &ins, stack_id &s) {
    if (s == EMPTY || c.stacks.top(s).kind != ENTRY_CATCH) return c.fail(ins.pc, "no catch marker");
    uint32_t pairs = c.stacks.top(s).value;
    s = c.stacks.pop(s);
    if (c.stacks.depth(s) < 2 * pairs) return c.fail(ins.pc, "catch pairs missing");
    s = c.stacks.cut(s, c.stacks.depth(s) - 2 * pairs);
    return true;
}

// Pushes a catch marker over n pairs; each handler starts with the error value in their place.
bool push_catch(checker &c, const instruction &ins, stack_id &s, uint32_t pairs,
                std::vector<successor> &out) {
    uint32_t depth = c.stacks.depth(s);
    if (pairs == 0 || depth < 2 * pairs) return c.fail(ins.pc, name_of(ins) + " without pairs");
    stack_id handler = c.stacks.push(c.stacks.cut(s, depth - 2 * pairs), VALUE);
    std::vector<stack_entry> entries; // the pairs, the top first
    for (stack_id at = s; entries.size() < 2 * pairs; at = c.stacks.pop(at))
        entries.push_back(c.stacks.top(at));
    for (size_t i = entries.size(); i >= 2; i -= 2) {
        if (entries[i - 1] != VALUE || entries[i - 2].kind != ENTRY_LABEL)
            return c.fail(ins.pc, name_of(ins) + " over something other than (codes, label)");
        out.push_back({entries[i - 2].value, handler});
    }
    s = c.stacks.push(s, {ENTRY_CATCH, pairs});
    return true;
}

// The paths out of one instruction. `linear` is the stack that code written after it starts
// with when nothing jumps there (code after a return or a jump that no path reaches).
bool apply(checker &c, size_t index, stack_id s, std::vector<successor> &out, stack_id &linear) {
    const instruction &ins = c.code[index];
    const opcode_spec &info = *ins.info;
    uint32_t next = ins.pc + ins.size;
    bool falls_through = true;
    switch (info.rule) {
    case SR_NEXT:
        if (info.num_operands == 1 && info.operands[0] == OPND_STACK) {
            uint32_t slot = operand_value(c, ins, OPND_STACK);
            if (slot >= c.stacks.depth(s) || c.stacks.at(s, slot) != VALUE)
                return c.fail(ins.pc, "stack operand not a value");
        }
        if (!pop_values(c, ins, s, info.pops)) return false;
        push_values(c, s, info.pushes);
        break;
    case SR_BRANCH:
        if (!pop_values(c, ins, s, info.pops)) return false;
        push_values(c, s, info.pushes);
        out.push_back({label_of(c, ins), s});
        break;
    case SR_BRANCH_KEEP:
        out.push_back({label_of(c, ins), s});
        if (!pop_values(c, ins, s, 1)) return false;
        break;
    case SR_JUMP:
        out.push_back({label_of(c, ins), s});
        falls_through = false;
        break;
    case SR_LOOP: {
        stack_id exit = s;
        if (!pop_values(c, ins, exit, 2)) return false;
        out.push_back({label_of(c, ins), exit});
        break;
    }
    case SR_EXIT: {
        uint32_t depth = operand_value(c, ins, OPND_STACK);
        if (depth > c.stacks.depth(s)) return c.fail(ins.pc, "EXIT deeper than the stack");
        out.push_back({label_of(c, ins), c.stacks.cut(s, depth)});
        falls_through = false;
        break;
    }
    case SR_END:
        if (!pop_values(c, ins, s, info.pops)) return false;
        if (ins.opcode == OP_DONE && s != EMPTY)
            return c.fail(ins.pc, "DONE with a non-empty stack");
        falls_through = false;
        break;
    case SR_PUSH_LABEL:
        s = c.stacks.push(s, {ENTRY_LABEL, label_of(c, ins)});
        break;
    case SR_CATCH: {
        uint32_t pairs = info.num_operands ? operand_value(c, ins, OPND_BYTE) : 1;
        if (!push_catch(c, ins, s, pairs, out)) return false;
        break;
    }
    case SR_END_CATCH: {
        if (!pop_values(c, ins, s, 1) || !pop_catch(c, ins, s)) return false;
        push_values(c, s, 1);
        out.push_back({label_of(c, ins), s});
        falls_through = false;
        break;
    }
    case SR_END_EXCEPT:
        if (!pop_catch(c, ins, s)) return false;
        out.push_back({label_of(c, ins), s});
        falls_through = false;
        break;
    case SR_TRY_FINALLY: {
        stack_id finally = s;
        push_values(c, finally, 2);
        out.push_back({label_of(c, ins), finally});
        s = c.stacks.push(s, {ENTRY_FINALLY, label_of(c, ins)});
        break;
    }
    case SR_END_FINALLY:
        if (s == EMPTY || c.stacks.top(s).kind != ENTRY_FINALLY)
            return c.fail(ins.pc, "no finally marker");
        if (c.stacks.top(s).value != next)
            return c.fail(ins.pc, "finally code not right after END_FINALLY");
        s = c.stacks.pop(s);
        push_values(c, s, 2);
        break;
    case SR_SCATTER: {
        if (!pop_values(c, ins, s, info.pops)) return false;
        push_values(c, s, info.pushes);
        for (unsigned i = 3; i + 1 < ins.num_operands; i += 2) {
            uint32_t label = instruction_operand(c.bc, ins, i + 1).value;
            if (label >= 2) out.push_back({label, s});
        }
        out.push_back({label_of(c, ins), s});
        falls_through = false;
        break;
    }
    }
    if (falls_through) out.push_back({next, s});
    linear = s;
    return true;
}

bool reach(checker &c, uint32_t pc, const stack_id &s) {
    if (!is_start(c, pc)) return c.fail(pc, "jump to the middle of an instruction");
    size_t index = static_cast<size_t>(c.index_at[pc]);
    c.max_depth = std::max(c.max_depth, c.stacks.depth(s));
    if (c.state[index] == NO_STATE) {
        c.state[index] = s;
        c.work.push_back(index);
        return true;
    }
    if (c.state[index] != s) return c.fail(pc, "reached with different stacks");
    return true;
}

bool run(checker &c) {
    while (!c.work.empty()) {
        size_t index = c.work.back();
        c.work.pop_back();
        std::vector<successor> out;
        stack_id linear = EMPTY;
        if (!apply(c, index, c.state[index], out, linear)) return false;
        c.max_depth = std::max(c.max_depth, c.stacks.depth(linear));
        for (const successor &s : out)
            if (!reach(c, s.pc, s.stack)) return false;
    }
    return true;
}

// Simulates from pc 0; code that no path reaches starts with the stack left by the code just
// before it, as the generator counts depths in code order.
bool simulate(checker &c) {
    c.state.assign(c.code.size(), NO_STATE);
    if (!reach(c, 0, EMPTY) || !run(c)) return false;
    for (size_t index = 1; index < c.code.size(); index++) {
        if (c.state[index] != NO_STATE) continue;
        std::vector<successor> out;
        stack_id linear = EMPTY;
        if (!apply(c, index - 1, c.state[index - 1], out, linear)) return false;
        if (!reach(c, c.code[index].pc, linear) || !run(c)) return false;
    }
    if (c.max_depth != c.bc.max_stack)
        return c.fail(0, "deepest stack " + std::to_string(c.max_depth) + ", max_stack " +
                             std::to_string(c.bc.max_stack));
    return true;
}

std::string check_vector(const Program *prog, const Bytecodes &bc, const std::string &where) {
    checker c{prog, bc, where, {}, {}, {}, {}, {}, 0, {}};
    if (!decode_all(c)) return c.fault;
    for (const instruction &ins : c.code)
        if (!check_operands(c, ins)) return c.fault;
    simulate(c);
    return c.fault;
}

// Equal for literals that the pool must hold once: the same type and equal with case, floats
// by bit pattern.
std::string literal_key(Var v) {
    std::string key = std::to_string(v.type) + ":";
    switch (v.type) {
    case TYPE_STR:
        return key + v.v.str;
    case TYPE_FLOAT: {
        uint64_t bits;
        memcpy(&bits, &v.v.fnum, sizeof bits);
        return key + std::to_string(bits);
    }
    case TYPE_INT:
    case TYPE_OBJ:
        return key + std::to_string(v.v.num);
    case TYPE_ERR:
        return key + std::to_string(v.v.err);
    default:
        return key;
    }
}

} // namespace

std::string check_program(const Program *prog) {
    std::unordered_map<std::string, uint32_t> seen;
    for (uint32_t i = 0; i < prog->num_literals; i++) {
        auto [it, fresh] = seen.try_emplace(literal_key(prog->literals[i]), i);
        if (!fresh)
            return "literals " + std::to_string(it->second) + " and " + std::to_string(i) +
                   " are equal";
    }
    std::string fault = check_vector(prog, prog->main_vector, "main vector");
    for (uint32_t i = 0; fault.empty() && i < prog->num_fork_vectors; i++)
        fault = check_vector(prog, prog->fork_vectors[i], "fork vector " + std::to_string(i));
    return fault;
}
