// Test support for program text: compiling, unparsing and comparing programs.
#include "language/source_text.h"

#include <cstring>

#include "interpreter/functions.h"
#include "language/bytecode_check.h"
#include "language/parser.h"
#include "language/unparse.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

// The test framework calls SetUp before the first test and TearDown after the last, so a program
// compiled earlier, say in a static initializer, would run ahead of this registration.
void builtin_registry::SetUp() {
    register_bi_functions();
}

void builtin_registry::TearDown() {
    unregister_bi_functions();
}

namespace {

// A final newline adds no empty line, but a blank line inside the text is kept: "a\n\nb\n" gives
// "a", "" and "b", and empty text gives no lines.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The callback unparse_lines hands to unparse_program; data is its vector. A std::string is built
// from line, so the result does not depend on the unparser's buffer.
void collect_line(void *data, const char *line) {
    static_cast<std::vector<std::string> *>(data)->emplace_back(line);
}

std::string vector_difference(const Bytecodes &a, const Bytecodes &b) {
    const uint8_t wa[] = {a.label_width, a.literal_width, a.fork_width, a.var_width, a.stack_width};
    const uint8_t wb[] = {b.label_width, b.literal_width, b.fork_width, b.var_width, b.stack_width};
    if (memcmp(wa, wb, sizeof wa) != 0) return "operand widths";
    if (a.max_stack != b.max_stack) return "max_stack";
    if (a.size != b.size) return "size " + std::to_string(a.size) + " / " + std::to_string(b.size);
    // The sizes were found equal above, so one bound serves both code arrays.
    for (uint32_t pc = 0; pc < a.size; pc++)
        if (a.code[pc] != b.code[pc]) return "byte at pc " + std::to_string(pc);
    return "";
}

bool same_literal(Var a, Var b) {
    if (a.type != b.type) return false;
    // Floats are compared by their bits: 0.0 and -0.0, equal under ==, differ here, and a NaN
    // matches another with the same bits.
    if (a.type == TYPE_FLOAT) return memcmp(&a.v.fnum, &b.v.fnum, sizeof(double)) == 0;
    return equality(a, b, 1);
}

} // namespace

Program *compile_source(const std::string &text, std::vector<std::string> *errors) {
    std::vector<std::string> lines = split_lines(text);
    Var list = new_list(static_cast<int>(lines.size()));
    for (size_t i = 0; i < lines.size(); i++)
        list.v.list[i + 1] = str_dup_var(lines[i].c_str());
    Var messages;
    Program *prog = parse_list_as_program(list, &messages);
    free_var(list);
    if (errors) {
        errors->clear();
        // Read and freed whether or not a program came back, so the parser must set messages on
        // success too. The texts are copied out before free_var.
        for (Num i = 1; i <= list_length(messages); i++)
            errors->emplace_back(messages.v.list[i].v.str);
    }
    free_var(messages);
    // An expectation and not an assertion: the program is still returned after a fault, and the
    // caller must free it.
    if (prog) {
        EXPECT_EQ(check_program(prog), "") << text;
    }
    return prog;
}

std::vector<std::string> unparse_lines(Program *prog, bool fully_parenthesize, bool indent,
                                       int vector) {
    std::vector<std::string> lines;
    unparse_program(prog, collect_line, &lines, fully_parenthesize, indent, vector);
    return lines;
}

std::string unparse_text(Program *prog, bool fully_parenthesize, bool indent, int vector) {
    std::string text;
    for (const std::string &line : unparse_lines(prog, fully_parenthesize, indent, vector))
        text += line + "\n";
    return text;
}

// Counts are compared before the loops that index both programs. The answer names the place, such
// as "fork vector 0: byte at pc 5".
std::string program_difference(const Program *a, const Program *b) {
    std::string fault = vector_difference(a->main_vector, b->main_vector);
    if (!fault.empty()) return "main vector: " + fault;
    if (a->num_fork_vectors != b->num_fork_vectors) return "number of fork vectors";
    for (uint32_t i = 0; i < a->num_fork_vectors; i++) {
        fault = vector_difference(a->fork_vectors[i], b->fork_vectors[i]);
        if (!fault.empty()) return "fork vector " + std::to_string(i) + ": " + fault;
    }
    if (a->num_literals != b->num_literals) return "number of literals";
    for (uint32_t i = 0; i < a->num_literals; i++)
        if (!same_literal(a->literals[i], b->literals[i])) return "literal " + std::to_string(i);
    if (a->num_var_names != b->num_var_names) return "number of variable names";
    for (uint32_t i = 0; i < a->num_var_names; i++)
        if (strcmp(a->var_names[i], b->var_names[i]) != 0)
            return "variable name " + std::to_string(i);
    return "";
}

// Zero or a negative n gives "".
std::string repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}
