// The regular-expression engine: a single-pass compiler from the engine syntax to a byte
// program, the walks that find which characters can begin a match, and the backtracking
// matcher with its failure stack. Owns the selected syntax.
#include "runtime/regexpr.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/storage.h"

namespace {

// The operations of a program; each is this byte followed by its operands.
enum re_opcode : unsigned char {
    OP_SUCCESS,
    OP_BOL,
    OP_EOL,
    OP_SET,
    OP_EXACT,
    OP_ANY,
    OP_GROUP_START,
    OP_GROUP_END,
    OP_BACKREF,
    OP_JUMP,
    OP_LOOP_JUMP, // rewritten on its first run into OP_JUMP or OP_UPDATE_FAILURE_JUMP
    OP_FAILURE_JUMP,
    OP_UPDATE_FAILURE_JUMP,
    OP_DUMMY_FAILURE_JUMP,
    OP_BEGBUF,
    OP_ENDBUF,
    OP_WORD_START,
    OP_WORD_END,
    OP_WORD_BOUND,
    OP_NOT_WORD_BOUND,
    OP_CLASS,
    OP_NOT_CLASS,
    NUM_OPCODES
};

// Jumps carry a signed 32-bit little-endian offset from the end of the operation: with 16
// bits a long pattern would wrap and send the matcher to a wild position.
constexpr int JUMP_SIZE = 5;
constexpr int SET_BYTES = 256 / 8;

constexpr int op_size[NUM_OPCODES] = {
    1, 1, 1, 1 + SET_BYTES, 2, 1, 2, 2, 2,                 // success .. back-reference
    JUMP_SIZE, JUMP_SIZE, JUMP_SIZE, JUMP_SIZE, JUMP_SIZE, // the jumps
    1, 1, 1, 1, 1, 1, 2, 2,                                // subject tests, classes
};

constexpr bool is_jump(unsigned char op) { return op >= OP_JUMP && op <= OP_DUMMY_FAILURE_JUMP; }
constexpr bool is_zero_width(unsigned char op) {
    return op == OP_BOL || op == OP_EOL || (op >= OP_BEGBUF && op <= OP_NOT_WORD_BOUND);
}
constexpr bool is_group_marker(unsigned char op) {
    return op == OP_GROUP_START || op == OP_GROUP_END;
}
// The operations that test one character and advance past it.
constexpr bool is_consuming(unsigned char op) {
    return op == OP_SET || op == OP_EXACT || op == OP_ANY || op == OP_CLASS || op == OP_NOT_CLASS;
}
// The operations after which control never reaches the next one in the program.
constexpr bool is_unconditional(unsigned char op) {
    return op == OP_SUCCESS || op == OP_JUMP || op == OP_LOOP_JUMP ||
           op == OP_UPDATE_FAILURE_JUMP || op == OP_DUMMY_FAILURE_JUMP;
}

void put_jump(unsigned char *code, int32_t at, re_opcode op, int32_t target) {
    code[at] = op;
    uint32_t disp = static_cast<uint32_t>(target) - static_cast<uint32_t>(at + JUMP_SIZE);
    for (int i = 0; i < 4; i++) code[at + 1 + i] = static_cast<unsigned char>(disp >> (8 * i));
}

int32_t jump_target(const unsigned char *code, int32_t at) {
    uint32_t disp = 0;
    for (int i = 0; i < 4; i++) disp |= static_cast<uint32_t>(code[at + 1 + i]) << (8 * i);
    return at + JUMP_SIZE + static_cast<int32_t>(disp);
}

bool set_has(const unsigned char *set, unsigned char c) { return set[c >> 3] & (1 << (c & 7)); }

// Whether the consuming operation at op accepts the (folded) character c.
bool accepts(const unsigned char *op, unsigned char c) {
    switch (op[0]) {
    case OP_SET:
        return set_has(op + 1, c);
    case OP_EXACT:
        return c == op[1];
    case OP_ANY:
        return c != '\n';
    case OP_CLASS:
        return re_syntax_table[c] == op[1];
    default: // OP_NOT_CLASS
        return re_syntax_table[c] != op[1];
    }
}

// ---- Compilation ----

// What a pattern character means in the engine syntax.
enum re_token : unsigned char {
    R_NORMAL,
    R_ANYCHAR,
    R_QUOTE,
    R_BOL,
    R_EOL,
    R_OPTIONAL,
    R_STAR,
    R_PLUS,
    R_OR,
    R_OPENPAR,
    R_CLOSEPAR,
    R_MEMORY,
    R_BEGBUF,
    R_ENDBUF,
    R_WORDCHAR,
    R_NOTWORDCHAR,
    R_WORDBEG,
    R_WORDEND,
    R_WORDBOUND,
    R_NOTWORDBOUND,
    R_OPENSET,
    R_END,
    NUM_TOKENS
};

struct token_char {
    unsigned char c;
    re_token token;
};

template <size_t N> constexpr std::array<re_token, 256> token_table(const token_char (&chars)[N]) {
    std::array<re_token, 256> t{};
    for (const token_char &tc : chars) t[tc.c] = tc.token;
    return t;
}

constexpr token_char plain_chars[] = {
    {'.', R_ANYCHAR}, {'\\', R_QUOTE}, {'^', R_BOL},  {'$', R_EOL},
    {'?', R_OPTIONAL}, {'*', R_STAR},  {'+', R_PLUS}, {'[', R_OPENSET},
};
constexpr token_char quoted_chars[] = {
    {'(', R_OPENPAR},   {')', R_CLOSEPAR},  {'|', R_OR},          {'0', R_MEMORY},
    {'1', R_MEMORY},    {'2', R_MEMORY},    {'3', R_MEMORY},      {'4', R_MEMORY},
    {'5', R_MEMORY},    {'6', R_MEMORY},    {'7', R_MEMORY},      {'8', R_MEMORY},
    {'9', R_MEMORY},    {'w', R_WORDCHAR},  {'W', R_NOTWORDCHAR}, {'<', R_WORDBEG},
    {'>', R_WORDEND},   {'b', R_WORDBOUND}, {'B', R_NOTWORDBOUND}, {'`', R_BEGBUF},
    {'\'', R_ENDBUF},
};
constexpr std::array<re_token, 256> plain_ops = token_table(plain_chars);
constexpr std::array<re_token, 256> quoted_ops = token_table(quoted_chars);

// Binding strength: concatenation 4, line anchors 3, alternatives 2, group closing 1, end 0.
constexpr std::array<int, NUM_TOKENS> make_precedences() {
    std::array<int, NUM_TOKENS> p{};
    for (int &level : p) level = 4;
    p[R_BOL] = p[R_EOL] = 3;
    p[R_OR] = 2;
    p[R_CLOSEPAR] = 1;
    p[R_END] = 0;
    return p;
}
constexpr std::array<int, NUM_TOKENS> precedence = make_precedences();
constexpr int NUM_LEVELS = 5;

// Tokens that compile to one operation of their own: the operation and its operand (-1 none).
struct simple_op {
    re_opcode op;
    int operand;
};
constexpr std::array<simple_op, NUM_TOKENS> make_simple_ops() {
    std::array<simple_op, NUM_TOKENS> t{};
    t[R_ANYCHAR] = {OP_ANY, -1};
    t[R_BEGBUF] = {OP_BEGBUF, -1};
    t[R_ENDBUF] = {OP_ENDBUF, -1};
    t[R_WORDBEG] = {OP_WORD_START, -1};
    t[R_WORDEND] = {OP_WORD_END, -1};
    t[R_WORDBOUND] = {OP_WORD_BOUND, -1};
    t[R_NOTWORDBOUND] = {OP_NOT_WORD_BOUND, -1};
    t[R_WORDCHAR] = {OP_CLASS, 1};
    t[R_NOTWORDCHAR] = {OP_NOT_CLASS, 1};
    return t;
}
constexpr std::array<simple_op, NUM_TOKENS> simple_ops = make_simple_ops();

// Open groups (less one) and pending alternative jumps each stop at this many.
constexpr int MAX_NESTING = 100;
constexpr int32_t INITIAL_PROGRAM_SIZE = 256;

constexpr const char *ERR_PAREN = "Badly placed parenthesis";
constexpr const char *ERR_SPECIAL = "Badly placed special character";
constexpr const char *ERR_COMPLEX = "Regular expression too complex";
constexpr const char *ERR_REGISTER = "Bad match register number";
constexpr const char *ERR_PREMATURE = "Regular expression ends prematurely";

int selected_syntax = RE_CONTEXT_INDEPENDENT_OPS;

// One compilation. starts[] holds, per precedence level of each group nesting, where the
// element at that level began, so that postfix operators and alternatives know what to wrap.
struct compiler {
    re_pattern *bufp;
    const unsigned char *regex;
    size_t size;
    size_t pos = 0;
    int32_t starts[MAX_NESTING * NUM_LEVELS];
    int starts_base = 0;
    int current_level = 0;
    int32_t future_jumps[MAX_NESTING]; // ends of alternatives, patched when the alternation ends
    int num_jumps = 0;
    int group_registers[MAX_NESTING]; // per open group: its register, or 0
    int depth = 0;
    int next_register = 1;
    bool beginning_context = true;
};

unsigned char fold(const compiler &c, unsigned char ch) {
    return c.bufp->translate ? c.bufp->translate[ch] : ch;
}

// Makes room for n more program bytes; false when the program would outgrow 32-bit offsets.
bool reserve(compiler &c, int64_t n) {
    re_pattern *b = c.bufp;
    int64_t need = int64_t{b->used} + n;
    if (need >= INT32_MAX) return false;
    if (need <= b->allocated) return true;
    int64_t size = b->allocated;
    while (size < need) size *= 2;
    if (size > INT32_MAX) size = INT32_MAX;
    b->buffer =
        static_cast<unsigned char *>(myrealloc(b->buffer, static_cast<size_t>(size), M_PATTERN));
    b->allocated = static_cast<int32_t>(size);
    return true;
}

bool emit(compiler &c, re_opcode op, int operand = -1) {
    if (!reserve(c, 2)) return false;
    c.bufp->buffer[c.bufp->used++] = op;
    if (operand >= 0) c.bufp->buffer[c.bufp->used++] = static_cast<unsigned char>(operand);
    return true;
}

// Opens n bytes at `at`, moving what follows; the caller has reserved them.
void open_gap(compiler &c, int32_t at, int32_t n) {
    unsigned char *code = c.bufp->buffer;
    memmove(code + at + n, code + at, static_cast<size_t>(c.bufp->used - at));
    c.bufp->used += n;
}

void set_level_start(compiler &c) { c.starts[c.starts_base + c.current_level] = c.bufp->used; }
int32_t current_level_start(const compiler &c) { return c.starts[c.starts_base + c.current_level]; }

// Moves to the level of the next token: rising marks where the new levels start; falling
// ends the alternations begun at the abandoned levels by patching their pending jumps.
void enter_level(compiler &c, int level) {
    if (level > c.current_level) {
        for (c.current_level++; c.current_level < level; c.current_level++) set_level_start(c);
        set_level_start(c);
    } else if (level < c.current_level) {
        c.current_level = level;
        int32_t from = current_level_start(c);
        while (c.num_jumps > 0 && c.future_jumps[c.num_jumps - 1] >= from)
            put_jump(c.bufp->buffer, c.future_jumps[--c.num_jumps], OP_JUMP, c.bufp->used);
    }
}

constexpr bool is_postfix(re_token t) { return t == R_STAR || t == R_PLUS || t == R_OPTIONAL; }

// A run of postfix operators, each wrapping the element the previous one built:
//   x*  failure jump to after the loop; x; loop jump back to the failure jump
//   x+  dummy failure jump over the next jump; the same loop
//   x?  failure jump over x; x
// The whole run is laid out with one move of the element, so that a long run of operators
// costs linear time.
const char *compile_postfix_run(compiler &c) {
    size_t first = c.pos - 1;
    while (c.pos < c.size && is_postfix(plain_ops[c.regex[c.pos]])) c.pos++;
    int32_t start = current_level_start(c);
    if (start == c.bufp->used) return nullptr; // nothing to repeat (after "^"): ignored
    int64_t prefix = 0, suffix = 0;
    for (size_t i = first; i < c.pos; i++) {
        re_token t = plain_ops[c.regex[i]];
        prefix += t == R_PLUS ? 2 * JUMP_SIZE : JUMP_SIZE;
        suffix += t == R_OPTIONAL ? 0 : JUMP_SIZE;
    }
    if (!reserve(c, prefix + suffix)) return ERR_COMPLEX;
    open_gap(c, start, static_cast<int32_t>(prefix));
    unsigned char *code = c.bufp->buffer;
    int32_t a = start + static_cast<int32_t>(prefix); // the element, now moved
    int32_t b = c.bufp->used;
    for (size_t i = first; i < c.pos; i++) {
        switch (plain_ops[c.regex[i]]) {
        case R_OPTIONAL:
            a -= JUMP_SIZE;
            put_jump(code, a, OP_FAILURE_JUMP, b);
            break;
        case R_PLUS:
            a -= 2 * JUMP_SIZE;
            put_jump(code, a, OP_DUMMY_FAILURE_JUMP, a + 2 * JUMP_SIZE);
            put_jump(code, a + JUMP_SIZE, OP_FAILURE_JUMP, b + JUMP_SIZE);
            put_jump(code, b, OP_LOOP_JUMP, a + JUMP_SIZE);
            b += JUMP_SIZE;
            break;
        default: // R_STAR
            a -= JUMP_SIZE;
            put_jump(code, a, OP_FAILURE_JUMP, b + JUMP_SIZE);
            put_jump(code, b, OP_LOOP_JUMP, a);
            b += JUMP_SIZE;
            break;
        }
    }
    assert(a == start);
    c.bufp->used = b;
    return nullptr;
}

// a\|b: a failure jump to b goes in front of a, and a jump to the end of the alternation
// after it, patched when the alternation's group or the pattern ends.
const char *compile_or(compiler &c) {
    if (!reserve(c, 2 * JUMP_SIZE)) return ERR_COMPLEX;
    open_gap(c, current_level_start(c), JUMP_SIZE);
    put_jump(c.bufp->buffer, current_level_start(c), OP_FAILURE_JUMP, c.bufp->used + JUMP_SIZE);
    if (c.num_jumps >= MAX_NESTING) return ERR_COMPLEX;
    c.future_jumps[c.num_jumps++] = c.bufp->used;
    put_jump(c.bufp->buffer, c.bufp->used, OP_JUMP, c.bufp->used);
    c.bufp->used += JUMP_SIZE;
    set_level_start(c);
    return nullptr;
}

const char *open_group(compiler &c) {
    set_level_start(c);
    if (c.starts_base >= (MAX_NESTING - 1) * NUM_LEVELS) return ERR_COMPLEX;
    int reg = 0;
    if (c.next_register < RE_NUM_REGISTERS) {
        reg = c.next_register++;
        c.bufp->uses_registers = true;
        if (!emit(c, OP_GROUP_START, reg)) return ERR_COMPLEX;
    }
    c.group_registers[c.depth++] = reg;
    c.starts_base += NUM_LEVELS;
    c.current_level = 0;
    set_level_start(c);
    return nullptr;
}

const char *close_group(compiler &c) {
    if (c.depth == 0) return ERR_PAREN;
    c.starts_base -= NUM_LEVELS;
    c.current_level = precedence[R_OPENPAR];
    int reg = c.group_registers[--c.depth];
    if (reg && !emit(c, OP_GROUP_END, reg)) return ERR_COMPLEX;
    return nullptr;
}

bool next_char(compiler &c, unsigned char &ch) {
    if (c.pos >= c.size) return false;
    ch = c.regex[c.pos++];
    return true;
}

// "[" has been read. The first member may be "]"; "x-y" is a range (empty when y < x)
// unless the "-" is the last character before "]"; members are folded once the ranges are
// taken as written; "^" first complements the whole map.
const char *compile_set(compiler &c) {
    set_level_start(c);
    if (!reserve(c, 1 + SET_BYTES)) return ERR_COMPLEX;
    unsigned char *set = c.bufp->buffer + c.bufp->used + 1;
    c.bufp->buffer[c.bufp->used] = OP_SET;
    memset(set, 0, SET_BYTES);
    c.bufp->used += 1 + SET_BYTES;
    unsigned char ch;
    if (!next_char(c, ch)) return ERR_PREMATURE;
    bool complement = ch == '^';
    if (complement && !next_char(c, ch)) return ERR_PREMATURE;
    for (bool first = true; ch != ']' || first; first = false) {
        unsigned lo = ch, hi = ch;
        if (c.pos + 1 < c.size && c.regex[c.pos] == '-' && c.regex[c.pos + 1] != ']') {
            hi = c.regex[c.pos + 1];
            c.pos += 2;
        }
        for (unsigned m = lo; m <= hi; m++) {
            unsigned char member = fold(c, static_cast<unsigned char>(m));
            set[member >> 3] |= static_cast<unsigned char>(1 << (member & 7));
        }
        if (!next_char(c, ch)) return ERR_PREMATURE;
    }
    if (complement)
        for (int i = 0; i < SET_BYTES; i++) set[i] = static_cast<unsigned char>(~set[i]);
    return nullptr;
}

// "$" is an anchor only at the end of an alternative.
bool at_alternative_end(const compiler &c) {
    if (c.pos >= c.size) return true;
    return c.pos + 1 < c.size && c.regex[c.pos] == '\\' &&
           (c.regex[c.pos + 1] == '|' || c.regex[c.pos + 1] == ')');
}

const char *compile_token(compiler &c, re_token token, unsigned char ch) {
    switch (token) {
    case R_END:
        return nullptr;
    case R_NORMAL:
        set_level_start(c);
        return emit(c, OP_EXACT, fold(c, ch)) ? nullptr : ERR_COMPLEX;
    case R_BOL:
        if (!c.beginning_context) return ERR_SPECIAL;
        set_level_start(c);
        return emit(c, OP_BOL) ? nullptr : ERR_COMPLEX;
    case R_EOL:
        if (!at_alternative_end(c)) return ERR_SPECIAL;
        set_level_start(c);
        return emit(c, OP_EOL) ? nullptr : ERR_COMPLEX;
    case R_OPTIONAL:
    case R_STAR:
    case R_PLUS:
        return c.beginning_context ? ERR_SPECIAL : compile_postfix_run(c);
    case R_OR:
        return compile_or(c);
    case R_OPENPAR:
        return open_group(c);
    case R_CLOSEPAR:
        return close_group(c);
    case R_MEMORY:
        if (ch == '0') return ERR_REGISTER;
        c.bufp->uses_registers = true;
        set_level_start(c);
        return emit(c, OP_BACKREF, ch - '0') ? nullptr : ERR_COMPLEX;
    case R_OPENSET:
        return compile_set(c);
    default: // the anchors of the subject and of words, ".", the word classes
        set_level_start(c);
        return emit(c, simple_ops[token].op, simple_ops[token].operand) ? nullptr : ERR_COMPLEX;
    }
}

const char *compile(compiler &c) {
    set_level_start(c);
    for (;;) {
        re_token token = R_END;
        unsigned char ch = 0;
        if (next_char(c, ch)) {
            token = plain_ops[ch];
            if (token == R_QUOTE) {
                if (!next_char(c, ch)) return ERR_PREMATURE;
                token = quoted_ops[ch];
            }
        }
        enter_level(c, precedence[token]);
        if (const char *err = compile_token(c, token, ch)) return err;
        if (token == R_END) break;
        c.beginning_context = token == R_OPENPAR || token == R_OR;
    }
    if (c.depth != 0) return ERR_PAREN;
    assert(c.num_jumps == 0);
    return emit(c, OP_SUCCESS) ? nullptr : ERR_COMPLEX;
}

// ---- First-character maps ----

// The characters an operation that ends a walk can begin a match with, and what it does to
// the empty-match class. Returns true when it marks a character of `stop` (if given).
bool mark_first(const unsigned char *op, unsigned char *map, unsigned char *can_be_null,
                const unsigned char *stop) {
    bool hit = false;
    auto mark = [&](int ch) {
        map[ch] = 1;
        if (stop && stop[ch]) hit = true;
    };
    switch (op[0]) {
    case OP_SUCCESS:
    case OP_BACKREF:
        *can_be_null = 1;
        break;
    case OP_EOL:
        mark('\n');
        if (*can_be_null == 0) *can_be_null = 2;
        break;
    default:
        assert(is_consuming(op[0]) && "walks end only at operations that consume or succeed");
        for (int ch = 0; ch < 256; ch++)
            if (accepts(op, static_cast<unsigned char>(ch))) mark(ch);
    }
    return hit;
}

// Marks in map every character that can begin a match of the program from `from`, following
// jumps and both ways of failure jumps, and raises the empty-match class. A position already
// walked is not walked again, which also ends loops whose bodies can be empty. With `stop`,
// the walk ends (returning true) as soon as it marks one of stop's characters, or meets a
// test whose outcome depends on the position (a zero-width test other than end of line, a
// back-reference) before any character is consumed.
bool walk_first_chars(re_pattern *bufp, int32_t from, unsigned char *map,
                      unsigned char *can_be_null, const unsigned char *stop = nullptr) {
    if (!bufp->visited) {
        bufp->visited =
            static_cast<unsigned char *>(mymalloc(static_cast<size_t>(bufp->used), M_PATTERN));
        memset(bufp->visited, 0, static_cast<size_t>(bufp->used));
    }
    const unsigned char *code = bufp->buffer;
    std::vector<int32_t> pending{from}, touched;
    bool hit = false;
    while (!hit && !pending.empty()) {
        int32_t pc = pending.back();
        pending.pop_back();
        while (!bufp->visited[pc]) {
            bufp->visited[pc] = 1;
            touched.push_back(pc);
            unsigned char op = code[pc];
            if (stop && (op == OP_BACKREF || (is_zero_width(op) && op != OP_EOL))) {
                hit = true;
                break;
            }
            if (op == OP_FAILURE_JUMP) {
                pending.push_back(jump_target(code, pc));
                pc += JUMP_SIZE;
            } else if (is_jump(op)) {
                pc = jump_target(code, pc);
            } else if (is_group_marker(op) || (is_zero_width(op) && op != OP_EOL)) {
                pc += op_size[op];
            } else {
                hit = mark_first(code + pc, map, can_be_null, stop);
                break;
            }
        }
    }
    for (int32_t pc : touched) bufp->visited[pc] = 0;
    return hit;
}

// A loop may keep a single failure point, updated on each pass, when its body starts by
// consuming one character (a set, an exact character or ".") that cannot begin what follows
// the loop, so that no earlier pass could end where the rest of the pattern matches, and the
// rest of the body pushes no failure points of its own. What follows must not reach a test
// of the position or a back-reference first either: one of those may hold where an earlier
// pass ended and fail where the last one did (".*%B" against "ab-" matches "a"), and
// dropping the earlier points would lose the match. Fills `first` with the characters the
// body can start with; false when the body does not qualify whatever follows.
bool loop_body_qualifies(const unsigned char *code, int32_t body, int32_t end,
                         unsigned char *first) {
    int32_t pc = body;
    while (is_group_marker(code[pc]) || is_zero_width(code[pc])) pc += op_size[code[pc]];
    unsigned char op = code[pc];
    if (op != OP_SET && op != OP_EXACT && op != OP_ANY) return false;
    for (int32_t rest = pc + op_size[op]; rest < end; rest += op_size[code[rest]])
        if (is_jump(code[rest])) return false;
    for (int ch = 0; ch < 256; ch++)
        first[ch] = accepts(code + pc, static_cast<unsigned char>(ch));
    return true;
}

// Rewrites the loop jump at `at` once and for all (the record keeps the rewritten program).
// Stopping the walk at the first shared character keeps the cost of all rewrites linear.
void resolve_loop_jump(re_pattern *bufp, int32_t at) {
    unsigned char *code = bufp->buffer;
    int32_t loop = jump_target(code, at);
    assert(code[loop] == OP_FAILURE_JUMP);
    int32_t body = loop + JUMP_SIZE;
    unsigned char first[256], follow[256] = {};
    unsigned char can_be_null = 0;
    if (loop_body_qualifies(code, body, at, first) &&
        !walk_first_chars(bufp, at + JUMP_SIZE, follow, &can_be_null, first))
        put_jump(code, at, OP_UPDATE_FAILURE_JUMP, body);
    else
        code[at] = OP_JUMP;
}

// ---- Matching ----

// A subject in two parts, addressed as one.
struct subject_text {
    const unsigned char *s1, *s2;
    int32_t size1, size;
    unsigned char at(int32_t i) const { return i < size1 ? s1[i] : s2[i - size1]; }
};

bool make_subject(const char *s1, int size1, const char *s2, int size2, subject_text &text) {
    assert(size1 >= 0 && size2 >= 0);
    int64_t size = int64_t{size1} + size2;
    if (size > INT32_MAX) return false;
    text = {reinterpret_cast<const unsigned char *>(s1),
            reinterpret_cast<const unsigned char *>(s2), size1, static_cast<int32_t>(size)};
    return true;
}

// A point to go back to: the position, or -1 for a dummy that is passed over, and the target.
struct failure_point {
    int32_t pos;
    int32_t target;
};

constexpr int32_t INITIAL_FAILURE_POINTS = 128;
// Doubling from 128 passes this at 131072: at most 65536 points are ever kept.
constexpr int32_t MAX_FAILURE_STACK = 100000;
constexpr int32_t most_failure_points() {
    int32_t n = INITIAL_FAILURE_POINTS;
    while (n * 2 <= MAX_FAILURE_STACK)
        n *= 2;
    return n;
}
constexpr int32_t MAX_FAILURE_POINTS = most_failure_points();
// Catastrophic patterns stay inside the stack limit; the task's time-out stops them.
constexpr unsigned TIMEOUT_POLL_STEPS = 4096;

// The failure stack: a local area first, doubling on the heap after.
class failure_stack {
  public:
    failure_stack() = default;
    failure_stack(const failure_stack &) = delete;
    failure_stack &operator=(const failure_stack &) = delete;
    ~failure_stack() {
        if (items != local) myfree(items, M_PATTERN);
    }
    // False when the stack may not grow or the task ran out of time while it grew.
    bool push(int32_t pos, int32_t target) {
        if (count == capacity && !grow()) return false;
        items[count++] = {pos, target};
        return true;
    }
    bool empty() const { return count == 0; }
    failure_point &top() { return items[count - 1]; }
    failure_point pop() { return items[--count]; }

  private:
    bool grow() {
        int64_t size = int64_t{capacity} * 2;
        if (size > MAX_FAILURE_STACK) return false;
        auto *bigger = static_cast<failure_point *>(
            mymalloc(static_cast<size_t>(size) * sizeof(failure_point), M_PATTERN));
        memcpy(bigger, items, static_cast<size_t>(count) * sizeof(failure_point));
        if (items != local) myfree(items, M_PATTERN);
        items = bigger;
        capacity = static_cast<int32_t>(size);
        return !task_timed_out;
    }
    failure_point local[INITIAL_FAILURE_POINTS];
    failure_point *items = local;
    int32_t capacity = INITIAL_FAILURE_POINTS;
    int32_t count = 0;
};

bool word_test(unsigned char op, const subject_text &text, int32_t pos) {
    bool before = pos > 0 && re_syntax_table[text.at(pos - 1)];
    bool after = pos < text.size && re_syntax_table[text.at(pos)];
    bool at_end = pos == 0 || pos == text.size;
    switch (op) {
    case OP_WORD_START:
        return after && !before;
    case OP_WORD_END:
        return before && !after;
    case OP_WORD_BOUND:
        return at_end || before != after;
    default: // OP_NOT_WORD_BOUND
        return !at_end && before == after;
    }
}

struct group_registers {
    int32_t pending[RE_NUM_REGISTERS];
    int32_t start[RE_NUM_REGISTERS];
    int32_t end[RE_NUM_REGISTERS];
};

void report_registers(const re_pattern *bufp, const group_registers &g, int32_t start,
                      int32_t pos, re_match_registers *regs) {
    if (!regs) return;
    regs->start[0] = start;
    regs->end[0] = pos;
    for (int r = 1; r < RE_NUM_REGISTERS; r++) {
        bool set = bufp->uses_registers && g.end[r] >= 0;
        regs->start[r] = set ? g.start[r] : -1;
        regs->end[r] = set ? g.end[r] : -1;
    }
}

// Runs the program from subject position `start`: the match length (regs filled when given),
// -1 when no path matches, -2 when the failure stack may not grow or the time ran out. A failed
// test resumes at the newest failure point that has a position. Loop jumps met are rewritten
// in bufp's program for good; registers are not restored on backtracking, so a group reports
// its last completed pass.
int run_program(re_pattern *bufp, const subject_text &text, int32_t start,
                re_match_registers *regs) {
    group_registers g;
    if (bufp->uses_registers)
        for (int r = 0; r < RE_NUM_REGISTERS; r++) g.start[r] = g.end[r] = -1;
    const unsigned char *tr = bufp->translate;
    auto folded = [&](int32_t i) { return tr ? tr[text.at(i)] : text.at(i); };
    failure_stack failures;
    int32_t pos = start, pc = 0;
    // A one-character test: consumes the character when it passes.
    auto consume = [&](bool passes) {
        if (passes) pos++;
        return passes;
    };
    for (unsigned steps = 1;; steps++) {
        if (steps % TIMEOUT_POLL_STEPS == 0 && task_timed_out) return -2;
        const unsigned char *code = bufp->buffer;
        const unsigned char op = code[pc];
        bool ok = true;
        switch (op) {
        case OP_SUCCESS:
            report_registers(bufp, g, start, pos, regs);
            return pos - start;
        case OP_BOL:
            ok = pos == 0 || text.at(pos - 1) == '\n';
            break;
        case OP_EOL:
            ok = pos == text.size || text.at(pos) == '\n';
            break;
        case OP_BEGBUF:
            ok = pos == 0;
            break;
        case OP_ENDBUF:
            ok = pos == text.size;
            break;
        case OP_WORD_START:
        case OP_WORD_END:
        case OP_WORD_BOUND:
        case OP_NOT_WORD_BOUND:
            ok = word_test(op, text, pos);
            break;
        case OP_SET:
        case OP_EXACT:
        case OP_ANY:
        case OP_CLASS:
        case OP_NOT_CLASS:
            ok = consume(pos < text.size && accepts(code + pc, folded(pos)));
            break;
        case OP_GROUP_START:
            g.pending[code[pc + 1]] = pos;
            break;
        case OP_GROUP_END:
            g.end[code[pc + 1]] = pos;
            g.start[code[pc + 1]] = g.pending[code[pc + 1]];
            break;
        case OP_BACKREF: {
            // A start left by an abandoned later pass can lie past the end (registers are
            // not restored on backtracking): such a span holds no text. Taken as a negative
            // length it would move the match backwards, before the subject's start.
            int r = code[pc + 1];
            int32_t len = std::max(0, g.end[r] - g.start[r]);
            ok = g.end[r] >= 0 && len <= text.size - pos;
            for (int32_t i = 0; ok && i < len; i++) ok = folded(g.start[r] + i) == folded(pos + i);
            if (ok) pos += len;
            break;
        }
        case OP_JUMP:
            pc = jump_target(code, pc);
            continue;
        case OP_LOOP_JUMP:
            resolve_loop_jump(bufp, pc);
            if (task_timed_out) return -2;
            continue; // run it as rewritten
        case OP_FAILURE_JUMP:
            if (!failures.push(pos, jump_target(code, pc))) return -2;
            pc += JUMP_SIZE;
            continue;
        case OP_UPDATE_FAILURE_JUMP:
            assert(!failures.empty());
            failures.top().pos = pos;
            pc = jump_target(code, pc);
            continue;
        case OP_DUMMY_FAILURE_JUMP:
            assert(code[pc + JUMP_SIZE] == OP_FAILURE_JUMP);
            if (!failures.push(-1, jump_target(code, pc + JUMP_SIZE))) return -2;
            pc = jump_target(code, pc);
            continue;
        default:
            assert(!"unknown operation in a compiled pattern");
            return -1;
        }
        if (ok) {
            pc += op_size[op];
            continue;
        }
        for (;;) {
            if (failures.empty()) return -1;
            failure_point f = failures.pop();
            if (f.pos < 0) continue;
            pos = f.pos;
            pc = f.target;
            break;
        }
    }
}

// ---- What the search knows before it runs ----

// Where control can go from the operation at pc, each way with the number of failure points
// it leaves that stay while the position stays: the next operation, jump targets, and the
// targets that failure points send back to. An unresolved loop jump may become a plain jump
// or an update failure jump, so the ways of both are listed.
struct successor {
    int32_t pc;
    int points;
};
struct successor_list {
    successor to[3];
    int count = 0;
    void add(int32_t pc, int points) { to[count++] = {pc, points}; }
};

successor_list successors_of(const unsigned char *code, int32_t pc) {
    successor_list s;
    const unsigned char op = code[pc];
    switch (op) {
    case OP_SUCCESS:
        break;
    case OP_JUMP:
        s.add(jump_target(code, pc), 0);
        break;
    case OP_FAILURE_JUMP:
        s.add(pc + JUMP_SIZE, 1);
        s.add(jump_target(code, pc), 0);
        break;
    case OP_DUMMY_FAILURE_JUMP:
        s.add(jump_target(code, pc), 1);
        break;
    case OP_LOOP_JUMP: {
        int32_t loop = jump_target(code, pc);
        s.add(loop, 0);
        s.add(loop + JUMP_SIZE, 1);
        s.add(jump_target(code, loop), 0);
        break;
    }
    case OP_UPDATE_FAILURE_JUMP: {
        int32_t body = jump_target(code, pc);
        s.add(body, 1);
        s.add(jump_target(code, body - JUMP_SIZE), 0);
        break;
    }
    default:
        s.add(pc + op_size[op], 0);
    }
    return s;
}

// The most failure points one position of the subject can hold at once. A point stays at
// the position where it was pushed or last updated, and between two points at one position
// the match consumed nothing, so those points lie along one path of operations that consume
// no character: the answer is the largest count of points along such a path. -1 when such a
// path can come back to where it was (a loop whose body may match the empty string), which
// bounds nothing; counts past the stack's limit stop just past it.
int32_t points_per_position(const unsigned char *code, int32_t used) {
    enum : unsigned char { UNSEEN, OPEN, DONE };
    std::vector<unsigned char> state(used, UNSEEN); // per program byte, read at operations
    std::vector<int32_t> most(used, 0);
    std::vector<std::pair<int32_t, int>> stack; // an operation and how many ways it has tried
    auto counts = [&](int32_t pc) { return !is_consuming(code[pc]); };
    int32_t result = 0;
    for (int32_t root = 0; root < used; root += op_size[code[root]]) {
        if (state[root] != UNSEEN || !counts(root)) continue;
        state[root] = OPEN;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            const int32_t pc = stack.back().first;
            const successor_list ways = successors_of(code, pc);
            if (stack.back().second < ways.count) {
                int32_t to = ways.to[stack.back().second++].pc;
                if (!counts(to) || state[to] == DONE) continue;
                if (state[to] == OPEN) return -1;
                state[to] = OPEN;
                stack.push_back({to, 0});
                continue;
            }
            int32_t best = 0;
            for (int i = 0; i < ways.count; i++) {
                const successor &w = ways.to[i];
                int32_t after = counts(w.pc) ? most[w.pc] : 0;
                best = std::max(best, std::min(w.points + after, MAX_FAILURE_POINTS + 1));
            }
            most[pc] = best;
            state[pc] = DONE;
            result = std::max(result, best);
            stack.pop_back();
        }
    }
    return result;
}

// Fills out with up to max distinct characters of exact operations that every path from the
// start to success passes; returns how many. A path that misses an operation first passes
// it by a jump from before it to beyond it, so an operation that no such jump spans is on
// every path. An operation after an unconditional jump is reached only by jumps to it, so
// a jump away from it spans only what lies past the earliest of those.
int required_characters(const unsigned char *code, int32_t used, unsigned char *out, int max) {
    std::vector<int32_t> earliest_entry(used, INT32_MAX); // per program byte
    for (int32_t pc = 0; pc < used; pc += op_size[code[pc]]) {
        successor_list ways = successors_of(code, pc);
        for (int i = 0; i < ways.count; i++) {
            int32_t to = ways.to[i].pc;
            if (to != pc + op_size[code[pc]]) earliest_entry[to] = std::min(earliest_entry[to], pc);
        }
    }
    std::vector<int32_t> spans(used + 1, 0); // +1 where spanning starts, -1 where it stops
    for (int32_t pc = 0, prev = -1; pc < used; prev = pc, pc += op_size[code[pc]]) {
        int32_t from = pc;
        if (prev >= 0 && is_unconditional(code[prev])) from = std::max(pc, earliest_entry[pc]);
        successor_list ways = successors_of(code, pc);
        for (int i = 0; i < ways.count; i++) {
            int32_t to = ways.to[i].pc;
            if (from == INT32_MAX || to - from < 2) continue;
            spans[from + 1]++;
            spans[to]--;
        }
    }
    int found = 0;
    int32_t spanned = 0, addr = 0;
    for (int32_t pc = 0; pc < used && found < max; pc += op_size[code[pc]]) {
        while (addr <= pc)
            spanned += spans[addr++];
        if (spanned == 0 && code[pc] == OP_EXACT && !std::count(out, out + found, code[pc + 1]))
            out[found++] = code[pc + 1];
    }
    return found;
}

// The pc of the one-character body of a loop that begins the program, or -1. Group starts
// before it are passed over when no back-reference can read where they were set.
int32_t leading_loop_body(const unsigned char *code, bool has_backrefs) {
    int32_t pc = 0;
    if (!has_backrefs)
        while (code[pc] == OP_GROUP_START)
            pc += op_size[OP_GROUP_START];
    if (code[pc] == OP_DUMMY_FAILURE_JUMP) {
        if (jump_target(code, pc) != pc + 2 * JUMP_SIZE) return -1;
        pc += JUMP_SIZE;
    }
    if (code[pc] != OP_FAILURE_JUMP) return -1;
    const int32_t body = pc + JUMP_SIZE;
    if (!is_consuming(code[body])) return -1;
    const int32_t back = body + op_size[code[body]];
    if (jump_target(code, pc) != back + JUMP_SIZE || !is_jump(code[back])) return -1;
    const int32_t to = jump_target(code, back);
    switch (code[back]) {
    case OP_LOOP_JUMP:
    case OP_JUMP:
        return to == pc ? body : -1;
    case OP_UPDATE_FAILURE_JUMP:
        return to == body ? body : -1;
    default:
        return -1;
    }
}

// Fills the record's shortcut fields; none of them depends on how loop jumps get resolved.
void analyse_program(re_pattern *bufp) {
    const unsigned char *code = bufp->buffer;
    bool has_backrefs = false;
    for (int32_t pc = 0; pc < bufp->used; pc += op_size[code[pc]])
        has_backrefs |= code[pc] == OP_BACKREF;
    bufp->lead_loop = leading_loop_body(code, has_backrefs);
    bufp->points_per_position = points_per_position(code, bufp->used);
    bufp->num_required = required_characters(code, bufp->used, bufp->required,
                                             static_cast<int>(sizeof bufp->required));
}

// The last position at or after `from` whose character folds to c, or -1.
int64_t last_folding_to(const subject_text &text, const unsigned char *tr, unsigned char c,
                        int32_t from) {
    int64_t last = -1;
    for (int b = 0; b < 256; b++) {
        if ((tr ? tr[b] : b) != c) continue;
        int32_t from2 = std::max(from - text.size1, 0), size2 = text.size - text.size1;
        const void *at = from2 < size2
                             ? memrchr(text.s2 + from2, b, static_cast<size_t>(size2 - from2))
                             : nullptr;
        if (at) {
            last = std::max(last, text.size1 + (static_cast<const unsigned char *>(at) - text.s2));
            continue;
        }
        at = from < text.size1 ? memrchr(text.s1 + from, b, static_cast<size_t>(text.size1 - from))
                               : nullptr;
        if (at) last = std::max<int64_t>(last, static_cast<const unsigned char *>(at) - text.s1);
    }
    return last;
}

// The first position from which no try can match, since a character every match holds does
// not occur from there on, nor run out of failure points (at most points_per_position at each
// of the positions from there to the end): the end of the subject plus one when none is.
int64_t hopeless_from(const re_pattern *bufp, const subject_text &text) {
    const int64_t none = int64_t{text.size} + 1;
    const int32_t per_position = bufp->points_per_position;
    if (bufp->num_required == 0 || per_position < 0) return none;
    int64_t safe =
        per_position == 0 ? 0 : std::max<int64_t>(0, none - MAX_FAILURE_POINTS / per_position);
    if (safe >= none) return none;
    int64_t held = INT64_MAX; // the last position from safe on where every required one is
    for (int i = 0; i < bufp->num_required; i++)
        held = std::min(held, last_folding_to(text, bufp->translate, bufp->required[i],
                                              static_cast<int32_t>(safe)));
    return std::max(safe, held + 1);
}

// Narrows the positions from start to last, in the direction dir, to those not hopeless;
// false when none is left.
bool drop_hopeless(const re_pattern *bufp, const subject_text &text, int dir, int32_t &start,
                   int64_t &last) {
    const int64_t hopeless = hopeless_from(bufp, text);
    if (dir > 0) {
        last = std::min(last, hopeless - 1);
        return last >= start;
    }
    start = static_cast<int32_t>(std::min<int64_t>(start, hopeless - 1));
    return start >= last;
}

// Whether the loop that begins the program has been resolved to keep a single failure point.
bool lead_loop_keeps_one_point(const re_pattern *bufp) {
    const unsigned char *body = bufp->buffer + bufp->lead_loop;
    return body[op_size[body[0]]] == OP_UPDATE_FAILURE_JUMP;
}

// After a try at from failed, in a program that begins with a loop over one character: the
// positions from which the loop stops where it stopped from `from` fail too, and are passed
// over up to limit; returns the last of them. From a later position the try repeats the
// first of the tries that the continuation already failed, with fewer failure points below
// it. From an earlier one it makes one try more, unless the loop keeps a single point: then
// its continuation is tried only where the loop stops, in the same way from everywhere, so
// that going backwards the positions before `from` can be passed over too, once the loop
// took a character from `from` (else "+" never tried the continuation).
int64_t pass_lead_loop(const re_pattern *bufp, const subject_text &text, int32_t from,
                       int64_t limit, int dir) {
    const unsigned char *body = bufp->buffer + bufp->lead_loop;
    const unsigned char *tr = bufp->translate;
    auto loops_over = [&](int64_t i) {
        unsigned char c = text.at(static_cast<int32_t>(i));
        return accepts(body, tr ? tr[c] : c);
    };
    int64_t pos = from;
    if (dir > 0) {
        while (pos < limit && pos < text.size && loops_over(pos))
            pos++;
    } else if (pos < text.size && loops_over(pos) && lead_loop_keeps_one_point(bufp)) {
        while (pos > limit && loops_over(pos - 1))
            pos--;
    }
    return pos;
}

} // namespace

int re_set_syntax(int syntax) {
    // The operator tables above are those of this syntax; the engine has no other.
    assert(syntax == RE_CONTEXT_INDEPENDENT_OPS);
    int previous = selected_syntax;
    selected_syntax = syntax;
    return previous;
}

const char *re_compile_pattern(const char *regex, int length, re_pattern *bufp) {
    assert(selected_syntax == RE_CONTEXT_INDEPENDENT_OPS && length >= 0);
    re_free_buffers(bufp);
    bufp->buffer = static_cast<unsigned char *>(mymalloc(INITIAL_PROGRAM_SIZE, M_PATTERN));
    bufp->allocated = INITIAL_PROGRAM_SIZE;
    bufp->used = 0;
    bufp->fastmap_accurate = false;
    bufp->uses_registers = false;
    bufp->anchor = 0;
    compiler c;
    c.bufp = bufp;
    c.regex = reinterpret_cast<const unsigned char *>(regex);
    c.size = static_cast<size_t>(length);
    const char *err = compile(c);
    if (err) re_free_buffers(bufp);
    return err;
}

void re_compile_fastmap(re_pattern *bufp) {
    memset(bufp->fastmap, 0, sizeof bufp->fastmap);
    bufp->can_be_null = 0;
    walk_first_chars(bufp, 0, bufp->fastmap, &bufp->can_be_null);
    unsigned char first = bufp->buffer[0];
    bufp->anchor = first == OP_BOL ? 1 : first == OP_BEGBUF ? 2 : 0;
    analyse_program(bufp);
    bufp->fastmap_accurate = true;
}

int re_match_2(re_pattern *bufp, const char *s1, int size1, const char *s2, int size2,
               int pos, re_match_registers *regs) {
    if (task_timed_out) return -2;
    subject_text text;
    if (!make_subject(s1, size1, s2, size2, text) || pos < 0 || pos > text.size) return -1;
    return run_program(bufp, text, pos, regs);
}

namespace {

// The search of re_search_2. With shortcuts, positions whose outcome the record's analysis
// already tells are passed over: each of them would have failed without running out of
// failure points. A task already out of time takes no shortcut, so that its first try
// reports it as the plain search does.
int search(re_pattern *bufp, const char *s1, int size1, const char *s2, int size2, int start,
           int range, re_match_registers *regs, bool shortcuts) {
    subject_text text;
    if (!make_subject(s1, size1, s2, size2, text) || start < 0 || start > text.size) return -1;
    if (!bufp->fastmap_accurate) re_compile_fastmap(bufp);
    int64_t last = int64_t{start} + range;
    if (last < 0) last = 0;
    if (last > text.size) last = text.size;
    if (bufp->anchor == 2) {
        if (start != 0) return -1;
        last = start;
    }
    shortcuts = shortcuts && !task_timed_out;
    const int dir = last < start ? -1 : 1;
    int32_t pos = start;
    if (shortcuts && !drop_hopeless(bufp, text, dir, pos, last)) return -1;
    const bool skip_lead_loop = shortcuts && bufp->lead_loop >= 0;
    int64_t remaining = (last - pos) * dir;
    const unsigned char *tr = bufp->translate;
    auto candidate = [&](int32_t i) {
        return bufp->fastmap[tr ? tr[text.at(i)] : text.at(i)] != 0;
    };
    for (;;) {
        // Skip what cannot begin a match. An empty match is possible anywhere with class 1,
        // and at the end with class 2, so the end itself is always tried unless class is 0.
        if (bufp->can_be_null != 1) {
            while (remaining > 0 && pos < text.size && !candidate(pos)) {
                pos += dir;
                remaining--;
            }
            if (dir > 0 && pos == text.size && bufp->can_be_null == 0) return -1;
        }
        if (bufp->anchor != 1 || pos == 0 || text.at(pos - 1) == '\n') {
            int ret = re_match_2(bufp, s1, size1, s2, size2, pos, regs);
            if (ret >= 0) return pos;
            if (ret == -2) return -2;
            if (skip_lead_loop) {
                int64_t passed = pass_lead_loop(bufp, text, pos, last, dir);
                remaining -= (passed - pos) * dir;
                pos = static_cast<int32_t>(passed);
            }
        }
        if (remaining == 0) return -1;
        pos += dir;
        remaining--;
    }
}

} // namespace

int re_search_2(re_pattern *bufp, const char *s1, int size1, const char *s2, int size2, int start,
                int range, re_match_registers *regs) {
    return search(bufp, s1, size1, s2, size2, start, range, regs, true);
}

int re_search_2_plain(re_pattern *bufp, const char *s1, int size1, const char *s2, int size2,
                      int start, int range, re_match_registers *regs) {
    return search(bufp, s1, size1, s2, size2, start, range, regs, false);
}

int re_search(re_pattern *bufp, const char *s, int size, int start, int range,
              re_match_registers *regs) {
    return re_search_2(bufp, s, size, nullptr, 0, start, range, regs);
}

void re_free_buffers(re_pattern *bufp) {
    if (bufp->buffer) myfree(bufp->buffer, M_PATTERN);
    if (bufp->visited) myfree(bufp->visited, M_PATTERN);
    bufp->buffer = nullptr;
    bufp->visited = nullptr;
    bufp->allocated = bufp->used = 0;
}
