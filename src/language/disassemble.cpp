// The bytecode listing. Mnemonics, operands and tick marks come from the opcode table; the
// line formats are the constants below.
#include "language/disassemble.h"

#include <cstdarg>
#include <string>

#include "language/unparse.h"
#include "runtime/package.h"
#include "runtime/list.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

namespace {

// Turns a program into text lines, handing each to a callback in order: version and first line
// number, then the main vector, then the fork vectors by index. One lister travels through the
// whole run, carrying the program, the callback and a single line buffer. Instruction text
// accumulates in that buffer until send prints and empties it, while sendf replaces the buffer
// outright, so it may be called only when no partial line is waiting. The file and stderr entry
// points are the same walk with a callback that writes to a stream.
constexpr const char *VERSION_LINE = "Language version number: %d";
constexpr const char *FIRST_LINE_LINE = "First line number: %d";
constexpr const char *MAIN_HEADING = "Main code vector:";
constexpr const char *FORK_HEADING = "Forked code vector %d:";
constexpr const char *WIDTHS_LINE = "[Bytes for labels = %d, literals = %d, "
                                    "forks = %d, variables = %d, stack refs = %d]";
constexpr const char *MAX_STACK_LINE = "[Maximum stack size = %d]";
constexpr const char *UNKNOWN_OPCODE = "*** Unknown opcode ***";
constexpr const char *UNKNOWN_EXTENDED = "*** Unknown extended opcode ***";
constexpr const char *UNKNOWN_VARIABLE = "*** Unknown variable ***";
constexpr unsigned BYTES_PER_LINE = 5;

struct lister {
    const Program *prog;
    void (*print)(const char *line, void *data);
    void *data;
    // The line under construction. The callback gets a pointer into it, good only until the
    // callback returns.
    std::string line;
};

// The attribute makes the compiler check the arguments against the format, counting fmt as
// parameter 2.
void appendf(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Any length: operands include variable names, which are as long as their identifiers.
void appendf(std::string &s, const char *fmt, ...) {
    va_list args, again;
    va_start(args, fmt);
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    if (n > 0) {
        size_t at = s.size();
        // vsnprintf also writes a terminating NUL, so one extra byte is made and then trimmed. For
        // " %u" with 12, n is 3: the string grows by 4, then shrinks by 1.
        s.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(s.data() + at, static_cast<size_t>(n) + 1, fmt, again);
        s.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

void send(lister &l) {
    l.print(l.line.c_str(), l.data);
    l.line.clear();
}

void sendf(lister &l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void sendf(lister &l, const char *fmt, ...) {
    // Longer text would be cut at 159 characters. WIDTHS_LINE, the longest format, needs at most
    // 128 even with five 11-character numbers; text of unbounded length goes through appendf.
    char buffer[160];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    l.line = buffer;
    send(l);
}

// A slot beyond the name table yields a placeholder, so the listing carries on.
const char *var_name(const Program *prog, uint32_t slot) {
    return slot < prog->num_var_names ? prog->var_names[slot] : UNKNOWN_VARIABLE;
}

void append_literal(std::string &s, Var v) {
    switch (v.type) {
    case TYPE_INT:
        appendf(s, " %ld", static_cast<long>(v.v.num));
        break;
    case TYPE_OBJ:
        appendf(s, " #%ld", static_cast<long>(v.v.obj));
        break;
    case TYPE_ERR:
        appendf(s, " %s", error_name(v.v.err));
        break;
    case TYPE_FLOAT: {
        Stream *text = new_stream(40);
        // Floats borrow the unparser's formatting; the text is copied into s before the stream is
        // freed.
        unparse_value(text, v);
        s += ' ';
        s += stream_contents(text);
        free_stream(text);
        break;
    }
    case TYPE_STR:
        s += ' ';
        append_quoted(s, v.v.str);
        break;
    default:
        // Other types show only their type number, not their value.
        appendf(s, " <literal type = %d>", v.type);
        break;
    }
}

void append_operand(const lister &l, std::string &s, decoded_operand o) {
    switch (o.kind) {
    case OPND_VAR:
        appendf(s, " %s", var_name(l.prog, o.value));
        break;
    case OPND_FUNC:
        appendf(s, " %s", name_func_by_num(o.value));
        break;
    case OPND_LITERAL:
        // An index outside the literal table is printed as a bare number instead of being
        // followed.
        if (o.value < l.prog->num_literals)
            append_literal(s, l.prog->literals[o.value]);
        else
            appendf(s, " %u", o.value);
        break;
    default:
        appendf(s, " %u", o.value);
        break;
    }
}

// SCATTER: nargs/nreq/rest:, then variable/label for each target, then the end label.
void append_scatter(const lister &l, std::string &s, const Bytecodes &bc, const instruction &ins) {
    appendf(s, " %u/%u/%u:", instruction_operand(bc, ins, 0).value,
            instruction_operand(bc, ins, 1).value, instruction_operand(bc, ins, 2).value);
    // Pairs start at operand 3, and the bound keeps the final end label out. With two targets
    // there are 8 operands: i takes 3 and 5, stops at 7, and operand 7 is printed last.
    for (unsigned i = 3; i + 1 < ins.num_operands; i += 2)
        appendf(s, " %s/%u", var_name(l.prog, instruction_operand(bc, ins, i).value),
                instruction_operand(bc, ins, i + 1).value);
    appendf(s, " %u", instruction_operand(bc, ins, ins.num_operands - 1).value);
}

void append_text(const lister &l, std::string &s, const Bytecodes &bc, const instruction &ins) {
    const opcode_spec &info = *ins.info;
    switch (info.form) {
    case FORM_UNASSIGNED:
        // extended is 0 or more for an extended opcode, which selects the message.
        s += ins.extended >= 0 ? UNKNOWN_EXTENDED : UNKNOWN_OPCODE;
        return;
    case FORM_NUM:
        // The number is held in the opcode itself: an opcode of bias + 3 prints 3.
        appendf(s, "%s %d", info.mnemonic, ins.opcode - info.bias);
        return;
    case FORM_SHORT_VAR:
        appendf(s, "%s %s", info.mnemonic, var_name(l.prog, ins.opcode - info.bias));
        return;
    default:
        break;
    }
    s += info.mnemonic;
    if (info.rule == SR_SCATTER) {
        append_scatter(l, s, bc, ins);
        return;
    }
    for (unsigned i = 0; i < ins.num_operands; i++)
        append_operand(l, s, instruction_operand(bc, ins, i));
}

// "pc:", up to five bytes a line (continuation lines start with four blanks), the byte
// columns padded, the tick mark, then the text.
void list_instruction(lister &l, const Bytecodes &bc, const instruction &ins) {
    appendf(l.line, "%3u:", ins.pc);
    unsigned on_line = 0;
    for (unsigned i = 0; i < ins.size; i++, on_line++) {
        // Wrapping waits until another byte is due, so an instruction of exactly five bytes leaves
        // no empty continuation line.
        if (on_line == BYTES_PER_LINE) {
            send(l);
            l.line = "    ";
            on_line = 0;
        }
        appendf(l.line, " %03d", bc.code[ins.pc + i]);
    }
    // Each byte takes four columns. Seven bytes put two on the second line, which is padded by 4 *
    // (5 - 2) = 12 blanks so the tick column lines up.
    l.line.append(4 * (BYTES_PER_LINE - on_line), ' ');
    l.line += ins.info->ticks ? " * " : "   ";
    append_text(l, l.line, bc, ins);
    send(l);
}

void list_vector(lister &l, const Bytecodes &bc) {
    sendf(l, WIDTHS_LINE, bc.label_width, bc.literal_width, bc.fork_width, bc.var_width,
          bc.stack_width);
    sendf(l, MAX_STACK_LINE, static_cast<int>(bc.max_stack));
    instruction ins;
    // Each step advances by the decoded size, so pc stays on instruction starts until decoding
    // reports false.
    for (unsigned pc = 0; decode_instruction(bc, pc, &ins); pc += ins.size)
        list_instruction(l, bc, ins);
}

void heading(lister &l, const std::string &title) {
    sendf(l, "%s", "");
    // The title is passed as an argument, never as the format. The rule beneath matches its
    // length: 17 signs for "Main code vector:".
    sendf(l, "%s", title.c_str());
    sendf(l, "%s", std::string(title.size(), '=').c_str());
}

void print_to_file(const char *line, void *data) {
    FILE *f = static_cast<FILE *>(data);
    fputs(line, f);
    fputc('\n', f);
}

} // namespace

void disassemble(Program *prog, void (*print)(const char *line, void *data), void *data) {
    lister l{prog, print, data, {}};
    sendf(l, VERSION_LINE, static_cast<int>(prog->version));
    sendf(l, FIRST_LINE_LINE, static_cast<int>(prog->first_line));
    heading(l, MAIN_HEADING);
    list_vector(l, prog->main_vector);
    for (uint32_t i = 0; i < prog->num_fork_vectors; i++) {
        // The longest possible title, with an 11-character number, takes 32 bytes including the
        // NUL.
        char title[40];
        snprintf(title, sizeof title, FORK_HEADING, static_cast<int>(i));
        heading(l, title);
        list_vector(l, prog->fork_vectors[i]);
    }
}

void disassemble_to_file(FILE *f, Program *prog) {
    disassemble(prog, print_to_file, f);
}

void disassemble_to_stderr(Program *prog) {
    disassemble_to_file(stderr, prog);
}
