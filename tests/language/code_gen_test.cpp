// The code generator: exact instruction sequences per construct, last uses, the literal pool,
// fork numbering, operand widths, and the internal faults. Every program compiled here also
// passes the bytecode checker (tree::compile).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "language/tree_build.h"
#include "runtime/utils.h"
#include "support/small_stack.h"

namespace {

using namespace tree;
using code_bytes = std::vector<uint8_t>;

// Builds statement trees with the tree helpers, compiles them and compares the emitted bytes with
// hand-written vectors. The usual path is a table row, its build(), compile, which frees the tree,
// then the bytes and max_stack of the main vector, and last free_program. Short opcodes carry
// their variable slot in the opcode byte itself, so the expected bytes are put together from a
// base and a slot. Later tests inspect the shared literal pool, grow programs until an operand
// width changes, and end with trees on which the generator must abort.
constexpr uint8_t push(int slot) {
    return static_cast<uint8_t>(OP_PUSH_SHORT + slot);
}
// Holds for slots 0 to 31. put(31) is 65; slot 32 takes OP_PUT and an operand byte instead.
constexpr uint8_t put(int slot) {
    return static_cast<uint8_t>(OP_PUT_SHORT + slot);
}
// The push that also empties the variable, used for a last read. It exists for slots 0 to 31 only,
// and the forms with an operand byte never clear.
constexpr uint8_t clr(int slot) {
    return static_cast<uint8_t>(OP_PUSH_CLEAR_SHORT + slot);
}
// Covers -10 to 97: n(-10) is 148 and n(97) is 255, the largest byte. The neighbours -11 and 98
// have no opcode of their own and go through the literal pool.
constexpr uint8_t n(int value) {
    return static_cast<uint8_t>(OP_NUM_ZERO + value);
}
constexpr uint8_t E = OP_EXTENDED;
constexpr int FUNC = 17; // a built-in number; the generator only encodes it

// A row holds a builder and not a tree, because compile frees the tree it is given. build is a
// plain function pointer, so the lambdas in the tables cannot capture anything.
struct code_case {
    const char *id;
    Stmt *(*build)();
    code_bytes code;
    uint32_t max_stack;
};

// Compares the main vector only, so the fork rows say nothing about the code of the fork's body.
// The checks are non-fatal, which lets both mismatches show and still reaches free_program.
void expect_main(const code_case &c) {
    Program *p = compile(c.build());
    EXPECT_EQ(bytes_of(p->main_vector), c.code) << c.id;
    EXPECT_EQ(p->main_vector.max_stack, c.max_stack) << c.id;
    free_program(p);
}

TEST(CodeGen, Statements) {
    // Labels are byte offsets from the start of the vector. An if arm closes with a jump to the
    // end even when nothing follows: in if-jump-past-itself the jump at 6 goes to 8, the very next
    // instruction. In the while row the condition keeps X because the body reads it, while the
    // body's own read may clear X, as the put at 6 refills it before the loop returns to 0.
    const code_case cases[] = {
        {"empty", [] { return seq({}); }, {OP_DONE}, 0},
        {"expression", [] { return set(X, num(1)); }, {n(1), put(X), OP_POP, OP_DONE}, 1},
        {"if-jump-past-itself",
         [] { return if_stmt(var(Z), set(X, num(1))); },
         {push(Z), OP_IF, 8, n(1), put(X), OP_POP, OP_JUMP, 8, OP_DONE},
         1},
        {"if-elseif-else",
         [] {
             // A false first condition goes to 7, the second test, and a false second one to 14,
             // the else part. The jumps to 16 are emitted after each arm although the RETURN
             // before them already leaves.
             return if_arms({{var(X), ret(num(1))}, {var(Y), ret(num(2))}}, ret(num(3)));
         },
         {push(X), OP_IF, 7, n(1), OP_RETURN, OP_JUMP, 16, push(Y), OP_ELSEIF, 14, n(2), OP_RETURN,
          OP_JUMP, 16, n(3), OP_RETURN, OP_DONE},
         1},
        {"while",
         [] { return while_stmt(-1, var(X), set(X, bin(EK_SUB, var(X), num(1)))); },
         {push(X), OP_WHILE, 10, clr(X), n(1), OP_SUBTRACT, put(X), OP_POP, OP_JUMP, 0, OP_DONE},
         2},
        {"named-while-break-continue",
         [] {
             // The break names its loop and becomes EXIT_ID with the slot, a stack depth of 0 and
             // label 21, the DONE. The unnamed continue is a plain EXIT to 0, where the condition
             // is evaluated again.
             return while_stmt(Z, num(1), seq({if_stmt(var(X), brk(Z)), cont()}));
         },
         {n(1), E,  EOP_WHILE_ID, Z,  21, push(X),  OP_IF, 15, E,       EOP_EXIT_ID, Z,
          0,    21, OP_JUMP,      15, E,  EOP_EXIT, 0,     0,  OP_JUMP, 0,           OP_DONE},
         1},
        {"for-list",
         [] { return for_list(X, -1, var(L), set(Y, var(X))); },
         {push(L), OP_PUSH_LITERAL, 0, E, EOP_FOR_LIST_1, X, 12, push(X), put(Y), OP_POP, OP_JUMP,
          3, OP_DONE},
         3},
        {"for-list-two-variables",
         [] { return for_list(X, Z, var(L), nullptr); },
         {push(L), OP_PUSH_LITERAL, 0, E, EOP_FOR_LIST_2, X, Z, 10, OP_JUMP, 3, OP_DONE},
         2},
        {"for-range",
         [] { return for_range(X, num(1), var(Y), set(Z, var(X))); },
         {n(1), push(Y), OP_FOR_RANGE, X, 10, push(X), put(Z), OP_POP, OP_JUMP, 2, OP_DONE},
         3},
        {"break-and-continue-depths",
         [] {
             // The two range bounds stay on the stack while the loop runs. Break therefore cuts
             // the stack to depth 0 and goes to 15, whereas continue keeps depth 2 and returns to
             // the FOR_RANGE at 2, which still needs both.
             return for_range(X, num(1), num(3), seq({brk(), cont()}));
         },
         {n(1), n(3), OP_FOR_RANGE, X, 15, E, EOP_EXIT, 0, 15, E, EOP_EXIT, 2, 2, OP_JUMP, 2,
          OP_DONE},
         2},
        {"fork",
         [] { return fork_stmt(-1, num(5), set(X, num(1))); },
         {n(5), OP_FORK, 0, OP_DONE},
         1},
        {"fork-named",
         [] { return fork_stmt(Z, num(0), nullptr); },
         {n(0), OP_FORK_NAMED, 0, Z, OP_DONE},
         1},
        {"return", [] { return ret(); }, {OP_RETURN0, OP_DONE}, 0},
        {"return-value", [] { return ret(var(X)); }, {clr(X), OP_RETURN, OP_DONE}, 1},
        {"try-except",
         [] {
             // Every arm pushes its error codes, with 0 standing for any error, and then its
             // handler label: 21 for the first arm, 27 for the second. The deepest stack is 6: two
             // values for each of two arms, the marker of TRY_EXCEPT, and X. The first handler
             // stores the value it finds on the stack in Z, the second just pops it.
             return try_except(ret(var(X)),
                               {{Z, args({el(errlit(E_TYPE)), el(errlit(E_DIV))}), ret(var(Z))},
                                {-1, nullptr, nullptr}});
         },
         {OP_PUSH_LITERAL,
          0,
          OP_MAKE_SINGLETON_LIST,
          OP_PUSH_LITERAL,
          1,
          OP_LIST_ADD_TAIL,
          E,
          EOP_PUSH_LABEL,
          21,
          n(0),
          E,
          EOP_PUSH_LABEL,
          27,
          E,
          EOP_TRY_EXCEPT,
          2,
          push(X),
          OP_RETURN,
          E,
          EOP_END_EXCEPT,
          28,
          put(Z),
          OP_POP,
          clr(Z),
          OP_RETURN,
          OP_JUMP,
          28,
          OP_POP,
          OP_DONE},
         6},
        {"try-finally",
         [] { return try_finally(set(X, num(1)), set(Y, num(2))); },
         {E, EOP_TRY_FINALLY, 8, n(1), put(X), OP_POP, E, EOP_END_FINALLY, n(2), put(Y), OP_POP, E,
          EOP_CONTINUE, OP_DONE},
         3},
    };
    for (const code_case &c : cases)
        expect_main(c);
}

TEST(CodeGen, Expressions) {
    // A read that feeds a branching instruction stays a plain push even when it is the only one,
    // as push(Y) before OP_IF_EXPR. In catch-any the handler at 10 indexes the value left by the
    // error with 1, while catch-default pops that value and evaluates the default. The operand of
    // FIRST and LAST is the position of the indexed value counted from the bottom of the stack: in
    // nested-dollar Y is at 0 and Z at 1, so the dollar refers to 1.
    const code_case cases[] = {
        {"int-97", [] { return set(X, num(97)); }, {255, put(X), OP_POP, OP_DONE}, 1},
        {"int-minus-10", [] { return set(X, num(-10)); }, {148, put(X), OP_POP, OP_DONE}, 1},
        {"int-98",
         [] { return set(X, num(98)); },
         {OP_PUSH_LITERAL, 0, put(X), OP_POP, OP_DONE},
         1},
        {"int-minus-11",
         [] { return set(X, num(-11)); },
         {OP_PUSH_LITERAL, 0, put(X), OP_POP, OP_DONE},
         1},
        {"property",
         [] { return set(X, prop(var(Y), str("name"))); },
         {clr(Y), OP_PUSH_LITERAL, 0, OP_GET_PROP, put(X), OP_POP, OP_DONE},
         2},
        {"put-property",
         [] { return set(prop(var(Y), str("name")), num(1)); },
         {clr(Y), OP_PUSH_LITERAL, 0, n(1), OP_PUT_PROP, OP_POP, OP_DONE},
         3},
        {"verb-call",
         [] {
             // The arguments are gathered into one list on top of the object and the verb name.
             // The peak of 4 comes when Z is pushed above that list, just before LIST_APPEND.
             return stmt(verb(var(Y), str("foo"), args({el(num(1)), at(var(Z))})));
         },
         {clr(Y), OP_PUSH_LITERAL, 0, n(1), OP_MAKE_SINGLETON_LIST, clr(Z), OP_LIST_APPEND,
          OP_CALL_VERB, OP_POP, OP_DONE},
         4},
        {"built-in-call",
         [] { return stmt(call(FUNC, nullptr)); },
         {OP_MAKE_EMPTY_LIST, OP_CALL_FUNC, FUNC, OP_POP, OP_DONE},
         1},
        {"conditional",
         [] { return set(X, cond(var(Y), num(1), num(2))); },
         {push(Y), OP_IF_EXPR, 6, n(1), OP_JUMP, 7, n(2), put(X), OP_POP, OP_DONE},
         1},
        {"and-then-or",
         [] { return set(X, bin(EK_OR, bin(EK_AND, var(Y), var(Z)), num(1))); },
         {push(Y), OP_AND, 4, push(Z), OP_OR, 7, n(1), put(X), OP_POP, OP_DONE},
         1},
        {"catch-any",
         [] { return set(X, catch_expr(var(Y), nullptr, nullptr)); },
         {n(0), E, EOP_PUSH_LABEL, 10, E, EOP_CATCH, push(Y), E, EOP_END_CATCH, 12, n(1), OP_INDEX,
          put(X), OP_POP, OP_DONE},
         4},
        {"catch-default",
         [] { return set(X, catch_expr(var(Y), args({el(errlit(E_TYPE))}), num(3))); },
         {OP_PUSH_LITERAL, 0, OP_MAKE_SINGLETON_LIST, E, EOP_PUSH_LABEL, 12, E, EOP_CATCH, push(Y),
          E, EOP_END_CATCH, 14, OP_POP, n(3), put(X), OP_POP, OP_DONE},
         4},
        {"list-empty",
         [] { return set(X, list(nullptr)); },
         {OP_MAKE_EMPTY_LIST, put(X), OP_POP, OP_DONE},
         1},
        {"list-splices",
         [] {
             // The first element starts the list as a singleton; later ones are added by
             // LIST_APPEND if spliced and by LIST_ADD_TAIL if not.
             return set(X, list(args({el(num(1)), at(var(Y)), el(num(2))})));
         },
         {n(1), OP_MAKE_SINGLETON_LIST, clr(Y), OP_LIST_APPEND, n(2), OP_LIST_ADD_TAIL, put(X),
          OP_POP, OP_DONE},
         2},
        {"list-first-spliced",
         [] { return set(X, list(args({at(var(Y))}))); },
         {clr(Y), OP_CHECK_LIST_FOR_SPLICE, put(X), OP_POP, OP_DONE},
         1},
        {"map-empty", [] { return set(X, map({})); }, {OP_MAP_CREATE, put(X), OP_POP, OP_DONE}, 1},
        {"map-value-before-key",
         [] {
             // The value is pushed before its key, so the value expression also runs first. The
             // map stays underneath, which makes the peak 3.
             return set(X, map({{num(1), var(Y)}, {str("k"), num(2)}}));
         },
         {OP_MAP_CREATE, clr(Y), n(1), OP_MAP_INSERT, n(2), OP_PUSH_LITERAL, 0, OP_MAP_INSERT,
          put(X), OP_POP, OP_DONE},
         3},
        {"range-first-last",
         [] { return set(X, range(var(Y), first(), last())); },
         {clr(Y), E, EOP_FIRST, 0, E, EOP_LAST, 0, OP_RANGE, put(X), OP_POP, OP_DONE},
         3},
        {"nested-dollar",
         [] { return set(X, idx(var(Y), idx(var(Z), last()))); },
         {clr(Y), clr(Z), E, EOP_LAST, 1, OP_INDEX, OP_INDEX, put(X), OP_POP, OP_DONE},
         3},
        {"scatter",
         [] {
             // The operands 3, 1, 3 are the number of targets, the number of required ones and the
             // position of the rest target. A slot and a label follow for each target: 0 for
             // required and rest, 13 for the default code of Y. A label of 1 marks an optional
             // target without a default, as in the next row. The last label, 16, is where
             // execution resumes when no default has to run.
             return set(scatter({req(X), opt(Y, num(5)), rest(Z)}), var(L));
         },
         {push(L), E, EOP_SCATTER, 3, 1, 3, X, 0, Y, 13, Z, 0, 16, n(5), put(Y), OP_POP, OP_POP,
          OP_DONE},
         2},
        {"scatter-optional-without-default",
         [] { return set(scatter({opt(X)}), var(L)); },
         {push(L), E, EOP_SCATTER, 1, 0, 2, X, 1, 9, OP_POP, OP_DONE},
         1},
    };
    for (const code_case &c : cases)
        expect_main(c);
}

TEST(CodeGen, IndexedAssignment) {
    // PUT_TEMP saves the assigned value, since INDEXSET uses it up, and PUSH_TEMP brings it back
    // at the end as the result of the expression. In a chain, PUSH_INDEX leaves the container and
    // index in place and adds the element, so that the stores can run from the inside out. In
    // chain-with-dollar the element lies at position 2, above L and 1, hence LAST 2; with the
    // dollar's value and 5 on top the peak is 5.
    const code_case cases[] = {
        {"index",
         [] { return set(idx(var(L), num(1)), num(5)); },
         {clr(L), n(1), n(5), OP_PUT_TEMP, OP_INDEXSET, put(L), OP_POP, OP_PUSH_TEMP, OP_POP,
          OP_DONE},
         3},
        {"range",
         [] { return set(range(var(L), num(2), num(3)), var(Y)); },
         {clr(L), n(2), n(3), clr(Y), OP_PUT_TEMP, E, EOP_RANGESET, put(L), OP_POP, OP_PUSH_TEMP,
          OP_POP, OP_DONE},
         4},
        {"chain-with-dollar",
         [] { return set(idx(idx(var(L), num(1)), last()), num(5)); },
         {clr(L), n(1), OP_PUSH_INDEX, E, EOP_LAST, 2, n(5), OP_PUT_TEMP, OP_INDEXSET, OP_INDEXSET,
          put(L), OP_POP, OP_PUSH_TEMP, OP_POP, OP_DONE},
         5},
        {"chain-ending-in-range",
         [] { return set(range(idx(var(L), num(1)), num(2), last()), num(0)); },
         {clr(L), n(1), OP_PUSH_INDEX, n(2), E, EOP_LAST, 2, n(0), OP_PUT_TEMP, E, EOP_RANGESET,
          OP_INDEXSET, put(L), OP_POP, OP_PUSH_TEMP, OP_POP, OP_DONE},
         6},
        {"property-base",
         [] { return set(idx(prop(var(Y), str("p")), num(1)), num(2)); },
         {clr(Y), OP_PUSH_LITERAL, 0, OP_PUSH_GET_PROP, n(1), n(2), OP_PUT_TEMP, OP_INDEXSET,
          OP_PUT_PROP, OP_POP, OP_PUSH_TEMP, OP_POP, OP_DONE},
         5},
    };
    for (const code_case &c : cases)
        expect_main(c);
}

TEST(CodeGen, Operators) {
    const struct {
        Expr_Kind kind;
        // One byte, or two when the operator sits behind the extended prefix.
        code_bytes op;
    } binary[] = {
        {EK_ADD, {OP_ADD}},
        {EK_SUB, {OP_SUBTRACT}},
        {EK_MUL, {OP_MULTIPLY}},
        {EK_DIV, {OP_DIVIDE}},
        {EK_MOD, {OP_MOD}},
        {EK_POW, {E, EOP_EXPONENT}},
        {EK_EQ, {OP_EQ}},
        {EK_NE, {OP_NE}},
        {EK_LT, {OP_LT}},
        {EK_LE, {OP_LE}},
        {EK_GT, {OP_GT}},
        {EK_GE, {OP_GE}},
        {EK_IN, {OP_IN}},
        {EK_BITOR, {E, EOP_BITOR}},
        {EK_BITAND, {E, EOP_BITAND}},
        {EK_BITXOR, {E, EOP_BITXOR}},
        {EK_BITSHL, {E, EOP_BITSHL}},
        {EK_BITSHR, {E, EOP_BITSHR}},
    };
    for (const auto &b : binary) {
        Program *p = compile(set(X, bin(b.kind, var(Y), var(Z))));
        // The left operand is pushed first. Both variables are read once and in a straight line,
        // so both reads clear.
        code_bytes expected = {clr(Y), clr(Z)};
        expected.insert(expected.end(), b.op.begin(), b.op.end());
        expected.insert(expected.end(), {put(X), OP_POP, OP_DONE});
        EXPECT_EQ(bytes_of(p->main_vector), expected) << "kind " << b.kind;
        EXPECT_EQ(p->main_vector.max_stack, 2u) << "kind " << b.kind;
        free_program(p);
    }
    const struct {
        Expr_Kind kind;
        code_bytes op;
    } unary[] = {
        {EK_NEGATE, {OP_NEGATE}}, {EK_NOT, {OP_NOT}}, {EK_COMPLEMENT, {E, EOP_COMPLEMENT}}};
    for (const auto &u : unary) {
        Program *p = compile(set(X, un(u.kind, var(Y))));
        code_bytes expected = {clr(Y)};
        expected.insert(expected.end(), u.op.begin(), u.op.end());
        expected.insert(expected.end(), {put(X), OP_POP, OP_DONE});
        EXPECT_EQ(bytes_of(p->main_vector), expected) << "kind " << u.kind;
        free_program(p);
    }
}

// The last-use pass, and the command variables that a new verb frame copies: every instruction
// that can start one (verb calls, built-ins such as pass(), indexing a waif) keeps them, also
// inside a try.
TEST(CodeGen, LastUses) {
    const code_case cases[] = {
        {"only-read-clears", [] { return set(X, var(Y)); }, {clr(Y), put(X), OP_POP, OP_DONE}, 1},
        {"read-again-keeps-first",
         [] {
             // Only the second read may clear Y; clearing at the first would leave nothing to
             // return.
             return seq({set(X, var(Y)), ret(var(Y))});
         },
         {push(Y), put(X), OP_POP, clr(Y), OP_RETURN, OP_DONE},
         1},
        {"try-body-put-does-not-count",
         [] {
             // Y is assigned after the read, which elsewhere would let the read clear it. Inside a
             // try body an error can leave before the assignment is reached, so the read must keep
             // the value.
             return try_except(seq({set(X, var(Y)), set(Y, num(1))}), {{-1, nullptr, nullptr}});
         },
         {n(0), E, EOP_PUSH_LABEL, 16, E, EOP_TRY_EXCEPT, 1, push(Y), put(X), OP_POP, n(1), put(Y),
          OP_POP, E, EOP_END_EXCEPT, 17, OP_POP, OP_DONE},
         4},
        {"slot-31-short-forms",
         [] {
             // The opcodes are written as numbers, 98 for the push and 131 for the clearing push,
             // so a shift in the opcode table fails here even though the helpers would follow it.
             return seq({set(X, var(31)), ret(var(31))});
         },
         {98, put(X), OP_POP, 131, OP_RETURN, OP_DONE},
         1},
        {"slot-31-put", [] { return set(31, num(1)); }, {n(1), 65, OP_POP, OP_DONE}, 1},
        {"slot-32-operand-forms-never-clear",
         [] {
             // The second read is the last use, yet it is the same OP_PUSH as the first.
             return seq({set(32, num(1)), set(X, var(32)), ret(var(32))});
         },
         {n(1), OP_PUT, 32, OP_POP, OP_PUSH, 32, put(X), OP_POP, OP_PUSH, 32, OP_RETURN, OP_DONE},
         1},
        {"verb-call-keeps-argstr",
         [] {
             // The read of argstr is the only one in the code, but the later verb call counts as
             // another. The object variable Y has no such reader and is cleared.
             return seq({set(X, var(SLOT_ARGSTR)), stmt(verb(var(Y), str("foo"), nullptr))});
         },
         {push(SLOT_ARGSTR), put(X), OP_POP, clr(Y), OP_PUSH_LITERAL, 0, OP_MAKE_EMPTY_LIST,
          OP_CALL_VERB, OP_POP, OP_DONE},
         3},
        {"pass-keeps-argstr",
         [] {
             // args is read for the last time just before the call and is cleared, unlike argstr,
             // which the call keeps.
             return seq({set(X, var(SLOT_ARGSTR)), ret(call(FUNC, args({at(var(SLOT_ARGS))})))});
         },
         {push(SLOT_ARGSTR), put(X), OP_POP, clr(SLOT_ARGS), OP_CHECK_LIST_FOR_SPLICE, OP_CALL_FUNC,
          FUNC, OP_RETURN, OP_DONE},
         1},
        {"index-keeps-argstr",
         [] {
             return seq({set(X, var(SLOT_ARGSTR)), ret(idx(var(L), num(1)))});
         },
         {push(SLOT_ARGSTR), put(X), OP_POP, clr(L), n(1), OP_INDEX, OP_RETURN, OP_DONE},
         2},
        {"indexset-keeps-player",
         [] {
             // The read of player comes before any indexing, and the indexing that follows is
             // enough to keep it.
             return seq({set(X, var(SLOT_PLAYER)), set(idx(idx(var(L), num(1)), num(2)), num(3))});
         },
         {push(SLOT_PLAYER), put(X), OP_POP, clr(L), n(1), OP_PUSH_INDEX, n(2), n(3), OP_PUT_TEMP,
          OP_INDEXSET, OP_INDEXSET, put(L), OP_POP, OP_PUSH_TEMP, OP_POP, OP_DONE},
         5},
        {"call-in-try-keeps-argstr",
         [] {
             // The finally code overwrites argstr, but the call in between may still copy it, so
             // the read does not clear.
             return try_finally(seq({set(Z, var(SLOT_ARGSTR)), stmt(call(FUNC, nullptr))}),
                                set(SLOT_ARGSTR, num(0)));
         },
         {E, EOP_TRY_FINALLY, 12, push(SLOT_ARGSTR), put(Z), OP_POP, OP_MAKE_EMPTY_LIST,
          OP_CALL_FUNC, FUNC, OP_POP, E, EOP_END_FINALLY, n(0), put(SLOT_ARGSTR), OP_POP, E,
          EOP_CONTINUE, OP_DONE},
         3},
        {"other-variables-still-clear",
         [] {
             // A call protects the command variables only; an ordinary variable is still cleared.
             return seq({set(X, var(Y)), stmt(call(FUNC, nullptr))});
         },
         {clr(Y), put(X), OP_POP, OP_MAKE_EMPTY_LIST, OP_CALL_FUNC, FUNC, OP_POP, OP_DONE},
         1},
    };
    for (const code_case &c : cases)
        expect_main(c);
}

TEST(CodeGen, ForkVectorsNumberedAsTheyFinish) {
    // fork (0) fork (1) x = 1; endfork endfork fork (2) endfork
    Program *p = compile(seq({fork_stmt(-1, num(0), fork_stmt(-1, num(1), set(X, num(1)))),
                              fork_stmt(-1, num(2), nullptr)}));
    // Fatal, because the checks below index fork_vectors up to 2.
    ASSERT_EQ(p->num_fork_vectors, 3u);
    // The main vector refers to 1 and 2 only; vector 0 is started from within vector 1.
    EXPECT_EQ(bytes_of(p->main_vector), (code_bytes{n(0), OP_FORK, 1, n(2), OP_FORK, 2, OP_DONE}));
    EXPECT_EQ(bytes_of(p->fork_vectors[0]), (code_bytes{n(1), put(X), OP_POP, OP_DONE}));
    EXPECT_EQ(bytes_of(p->fork_vectors[1]), (code_bytes{n(1), OP_FORK, 0, OP_DONE}));
    EXPECT_EQ(bytes_of(p->fork_vectors[2]), (code_bytes{OP_DONE}));
    EXPECT_EQ(p->fork_vectors[0].max_stack, 1u);
    EXPECT_EQ(p->fork_vectors[2].max_stack, 0u);
    free_program(p);
}

TEST(CodeGen, LiteralPoolSharedAndExact) {
    // x = "a"; fork (0) y = "a"; z = "A"; endfork x = 0.0; x = -0.0; x = 0.0; x = 5.0; x = #5; x =
    // E_PERM;
    Program *p = compile(
        seq({set(X, str("a")), fork_stmt(-1, num(0), seq({set(Y, str("a")), set(Z, str("A"))})),
             set(X, flt(0.0)), set(X, flt(-0.0)), set(X, flt(0.0)), set(X, flt(5.0)),
             set(X, obj(5)), set(X, errlit(E_PERM))}));
    // Eight assignments and the two in the fork yield seven literals: "a" and 0.0 each occur
    // twice, and the final 0 of neither fork needs an entry.
    ASSERT_EQ(p->num_literals, 7u);
    EXPECT_STREQ(p->literals[0].v.str, "a");
    EXPECT_STREQ(p->literals[1].v.str, "A");
    // The two zeros compare equal, so only the sign bit can show which one was stored.
    EXPECT_FALSE(std::signbit(p->literals[2].v.fnum));
    EXPECT_TRUE(std::signbit(p->literals[3].v.fnum));
    EXPECT_EQ(p->literals[4].v.fnum, 5.0);
    EXPECT_EQ(p->literals[5].type, TYPE_OBJ);
    EXPECT_EQ(p->literals[6].type, TYPE_ERR);
    // The fork reuses index 0 for "a" and adds "A" as 1, so the pool is shared by the vectors and
    // numbered in order of first use.
    EXPECT_EQ(bytes_of(p->fork_vectors[0]),
              (code_bytes{OP_PUSH_LITERAL, 0, put(Y), OP_POP, OP_PUSH_LITERAL, 1, put(Z), OP_POP,
                          OP_DONE}));
    code_bytes main = bytes_of(p->main_vector);
    std::vector<int> indexes;
    // The inner ++pc steps over the operand so that an index is not taken for an opcode. This
    // works only while literal operands are one byte wide.
    for (size_t pc = 0; pc + 1 < main.size(); pc++)
        if (main[pc] == OP_PUSH_LITERAL) indexes.push_back(main[++pc]);
    // The second 0.0 returns to index 2 after -0.0 took 3. Index 1 is missing because only the
    // fork uses it.
    EXPECT_EQ(indexes, (std::vector<int>{0, 2, 3, 2, 4, 5, 6}));
    free_program(p);
}

// With the pool's hash, -0.0 probes the slots of 2.5, 5.5 and then 0.0: meeting 0.0 there
// must not make it the same literal.
TEST(CodeGen, NegativeZeroStaysApartWhenItsProbeMeetsZero) {
    // return {0.0, 2.5, 5.5, -0.0};
    Program *p = compile(
        ret(list(args({el(flt(0.0)), el(flt(2.5)), el(flt(5.5)), el(flt(-0.0))}))));
    const double expected[] = {0.0, 2.5, 5.5, -0.0};
    ASSERT_EQ(p->num_literals, std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        ASSERT_EQ(p->literals[i].type, TYPE_FLOAT) << i;
        // This comparison alone would accept 0.0 in place of -0.0, hence the sign check after it.
        EXPECT_EQ(p->literals[i].v.fnum, expected[i]) << i;
        EXPECT_EQ(std::signbit(p->literals[i].v.fnum), std::signbit(expected[i])) << i;
    }
    EXPECT_EQ(bytes_of(p->main_vector),
              (code_bytes{OP_PUSH_LITERAL, 0, OP_MAKE_SINGLETON_LIST, OP_PUSH_LITERAL, 1,
                          OP_LIST_ADD_TAIL, OP_PUSH_LITERAL, 2, OP_LIST_ADD_TAIL, OP_PUSH_LITERAL,
                          3, OP_LIST_ADD_TAIL, OP_RETURN, OP_DONE}));
    free_program(p);
}

TEST(CodeGen, LiteralStringsAreCopiesTheTreeDoesNotOwn) {
    // The test holds one reference of its own, and the tree gets a second one below.
    const char *text = str_dup("shared text");
    Expr *lit = alloc_var(TYPE_STR);
    lit->e.value.v.str = str_ref(text);
    Program *p = compile(set(X, lit)); // the tree, and its reference, are freed here
    // Back to the test's single reference. Had the pool kept this string instead of a copy, the
    // count would be 2.
    EXPECT_EQ(refcount_of(text), 1u);
    EXPECT_STREQ(p->literals[0].v.str, "shared text");
    free_program(p);
    // Releases the test's own reference; the program's copy went with free_program.
    free_str(text);
}

// Overwrites s->next, so s must be a single statement; anything already linked behind it would be
// lost.
Stmt *prepend(Stmt *s, Stmt *list) {
    s->next = list;
    return s;
}

Stmt *assign_strings(int count) {
    Stmt *all = nullptr;
    // Runs from the last number down to 0, because each statement is put in front. The strings
    // then enter the pool in ascending order. A count of 0 gives a null list.
    for (int i = count; i-- > 0;)
        all = prepend(set(X, str(numbered("s", i).c_str())), all);
    return all;
}

// `slot = 1;' count times.
Stmt *assign_ones(int slot, int count) {
    Stmt *all = nullptr;
    for (int i = 0; i < count; i++)
        all = prepend(set(slot, num(1)), all);
    return all;
}

TEST(Widths, LiteralsPast256) {
    // Indexes 0 to 255 fit one byte. The 257th literal has index 256 and widens the operands of
    // the whole vector, including those of small indexes.
    Program *p = compile(assign_strings(256));
    EXPECT_EQ(p->main_vector.literal_width, 1);
    free_program(p);
    p = compile(assign_strings(257));
    EXPECT_EQ(p->main_vector.literal_width, 2);
    code_bytes main = bytes_of(p->main_vector);
    // Operands are stored high byte first: index 0 is 0, 0 and index 1 is 0, 1.
    EXPECT_EQ(
        code_bytes(main.begin(), main.begin() + 10),
        (code_bytes{OP_PUSH_LITERAL, 0, 0, put(X), OP_POP, OP_PUSH_LITERAL, 0, 1, put(X), OP_POP}));
    free_program(p);
    // A fork finished before the 257th literal keeps one-byte literal operands.
    p = compile(seq({fork_stmt(-1, num(0), set(Y, str("early"))), assign_strings(300)}));
    EXPECT_EQ(p->fork_vectors[0].literal_width, 1);
    EXPECT_EQ(p->main_vector.literal_width, 2);
    free_program(p);
}

// n nested range loops; the innermost body is `x = 1; continue;' (or only `continue;').
Stmt *nested_loops(int levels, bool assign_first) {
    // Without the assignment the body pushes nothing, so the peak comes from the loops alone.
    Stmt *body = seq({assign_first ? set(X, num(1)) : nullptr, cont()});
    // Every level keeps its two range bounds on the stack, so the innermost body runs at depth 2 *
    // levels.
    for (int i = 0; i < levels; i++)
        body = for_range(X, num(1), num(2), body);
    return body;
}

// The stack operand of the only EXIT in the vector.
decoded_operand exit_depth(const Bytecodes &bc) {
    instruction ins;
    // Steps by the decoded size, so operand bytes are never mistaken for an EXIT. The walk ends
    // when no instruction can be decoded at pc.
    for (unsigned pc = 0; decode_instruction(bc, pc, &ins); pc += ins.size)
        if (ins.extended == EOP_EXIT) return instruction_operand(bc, ins, 0);
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and an empty operand returned.
    ADD_FAILURE() << "no EXIT";
    return {};
}

TEST(Widths, StackOperands) {
    // With 127 levels the bounds take 254 entries, and the 1 pushed by the assignment makes 255,
    // the largest depth one byte can hold. With 128 levels the continue itself must name depth
    // 256, so two bytes are needed. The continue depth ignores the assignment, whose value is
    // popped by then.
    const struct {
        const char *id;
        int levels;
        bool assign_first;
        uint32_t max_stack;
        uint8_t width;
        uint32_t continue_depth;
    } cases[] = {
        {"max-254", 127, false, 254, 1, 254},
        {"max-255", 127, true, 255, 1, 254},
        {"max-256-continue-at-max", 128, false, 256, 2, 256},
        {"max-257", 128, true, 257, 2, 256},
    };
    for (const auto &c : cases) {
        Program *p = compile(nested_loops(c.levels, c.assign_first));
        EXPECT_EQ(p->main_vector.max_stack, c.max_stack) << c.id;
        EXPECT_EQ(p->main_vector.stack_width, c.width) << c.id;
        decoded_operand depth = exit_depth(p->main_vector);
        EXPECT_EQ(depth.value, c.continue_depth) << c.id;
        EXPECT_EQ(depth.width, c.width) << c.id;
        free_program(p);
    }
}

TEST(Widths, LabelsPast256Bytes) {
    // if (x) y = 1; ... (100 times) endif: 306 one-byte-layout bytes, so two-byte labels.
    Program *p = compile(if_stmt(var(X), assign_ones(Y, 100)));
    EXPECT_EQ(p->main_vector.label_width, 2);
    // With two-byte labels the head takes 4 bytes, the body 300 and the jump 3, so DONE is at 307,
    // which is 1 * 256 + 51.
    code_bytes expected = {push(X), OP_IF, 1, 51};
    for (int i = 0; i < 100; i++)
        expected.insert(expected.end(), {n(1), put(Y), OP_POP});
    expected.insert(expected.end(), {OP_JUMP, 1, 51, OP_DONE});
    EXPECT_EQ(bytes_of(p->main_vector), expected);
    free_program(p);
}

TEST(Widths, FourByteLabels) {
    // The body is 22000 * 3 = 66000 bytes, beyond the 65535 that a two-byte label can express.
    Program *p = compile(while_stmt(-1, var(X), assign_ones(Y, 22000)));
    EXPECT_EQ(p->main_vector.label_width, 4);
    code_bytes main = bytes_of(p->main_vector);
    // WHILE's exit is the DONE at the end; the closing jump goes back to 0.
    uint32_t exit = p->main_vector.size - 1;
    EXPECT_EQ(code_bytes(main.begin(), main.begin() + 6),
              (code_bytes{push(X), OP_WHILE, static_cast<uint8_t>(exit >> 24),
                          static_cast<uint8_t>(exit >> 16), static_cast<uint8_t>(exit >> 8),
                          static_cast<uint8_t>(exit)}));
    EXPECT_EQ(code_bytes(main.end() - 6, main.end()), (code_bytes{OP_JUMP, 0, 0, 0, 0, OP_DONE}));
    free_program(p);
}

TEST(Widths, VariableOperands) {
    // The second argument provides 301 variable names, so that slot 300 is in range for the
    // checker.
    Program *p = compile(set(300, num(1)), 301);
    EXPECT_EQ(p->main_vector.var_width, 2);
    // Slot 300 is 1 * 256 + 44, high byte first.
    EXPECT_EQ(bytes_of(p->main_vector), (code_bytes{n(1), OP_PUT, 1, 44, OP_POP, OP_DONE}));
    free_program(p);
    // The width also covers the count of variable operands in the whole program.
    p = compile(assign_ones(33, 257));
    // Slot 33 would fit one byte but has no short form, so each of the 257 assignments carries a
    // variable operand.
    EXPECT_EQ(p->main_vector.var_width, 2);
    free_program(p);
}

TEST(Widths, TryWith255Clauses) {
    Stmt *s = alloc_stmt(SK_TRY_EXCEPT);
    // Points at the link to fill next, so the arms are appended in order without walking the list
    // each time.
    Except_Arm **tail = &s->s.catch_stmt.clauses;
    for (int i = 0; i < 255; i++) {
        *tail = alloc_except(-1, args({el(errlit(E_TYPE))}), nullptr);
        tail = &(*tail)->next;
    }
    Program *p = compile(s);
    instruction ins;
    bool found = false;
    for (unsigned pc = 0; decode_instruction(p->main_vector, pc, &ins); pc += ins.size)
        if (ins.extended == EOP_TRY_EXCEPT) {
            EXPECT_EQ(instruction_operand(p->main_vector, ins, 0).value, 255u);
            found = true;
        }
    EXPECT_TRUE(found);
    // Each arm leaves its code list and its handler label, 255 * 2 = 510 values, and the marker of
    // TRY_EXCEPT adds one.
    EXPECT_EQ(p->main_vector.max_stack, 511u);
    free_program(p);
}

TEST(Widths, ScatterOf255TargetsWithoutRest) {
    Expr *targets = alloc_expr(EK_SCATTER);
    // Appends through the link to fill next, as above, and keeps the targets in order.
    Scatter **tail = &targets->e.targets;
    for (int i = 0; i < 255; i++) {
        *tail = req(X);
        tail = &(*tail)->next;
    }
    Program *p = compile(set(targets, var(L)));
    code_bytes main = bytes_of(p->main_vector);
    // Without a rest target the third operand is the number of targets plus one. Here that is 256,
    // which wraps to 0 in a single byte, while both counts still fit at 255.
    EXPECT_EQ(code_bytes(main.begin(), main.begin() + 6),
              (code_bytes{push(L), E, EOP_SCATTER, 255, 255, 0}));
    free_program(p);
}

TEST(CodeGen, DeepTreesWithoutRecursion) {
    // The trees are deep enough to overflow this stack if building, compiling, checking or freeing
    // them used a call per level.
    run_on_small_stack([] {
        Expr *chain = num(0);
        // The chain grows on its left side, so each sum is finished before the next Y is pushed
        // and the stack never exceeds 2.
        for (int i = 1; i < overflowing_depth; i++)
            chain = bin(EK_ADD, chain, var(Y));
        Program *p = compile(set(X, chain));
        EXPECT_EQ(p->main_vector.max_stack, 2u);
        // One byte for the 0, two for each push of Y with its ADD, and three for the put, POP and
        // DONE.
        EXPECT_EQ(p->main_vector.size, 1 + 2 * (overflowing_depth - 1) + 3u);
        free_program(p);
        Stmt *nested = set(X, num(1));
        for (int i = 0; i < overflowing_depth; i++)
            nested = if_stmt(var(Y), nested);
        p = compile(nested);
        // Each condition is popped by its IF before the body runs, so nesting does not deepen the
        // stack.
        EXPECT_EQ(p->main_vector.max_stack, 1u);
        free_program(p);
    });
}

// Each statement runs in a child process that is expected to die, so its tree needs no cleanup
// here. The messages are regular expressions, which is why the caret and the dollar are escaped.
TEST(CodeGenDeathTest, InternalFaults) {
    // 256 is the first number that does not fit the one-byte operand of CALL_FUNC.
    EXPECT_DEATH(generate_code(stmt(call(256, nullptr)), CURRENT_DB_VERSION),
                 "Built-in function number too large in GENERATE_EXPR");
    EXPECT_DEATH(generate_code(brk(), CURRENT_DB_VERSION), "No loop to exit, in CODE_GEN!");
    EXPECT_DEATH(generate_code(cont(), CURRENT_DB_VERSION), "Can't find loop in CONTINUE_LOOP!");
    // Outside an index or a range there is no value on the stack whose first or last position
    // could be meant.
    EXPECT_DEATH(generate_code(set(X, first()), CURRENT_DB_VERSION),
                 "Missing saved stack for `\\^' in GENERATE_EXPR");
    EXPECT_DEATH(generate_code(set(X, last()), CURRENT_DB_VERSION),
                 "Missing saved stack for `\\$' in GENERATE_EXPR");
    EXPECT_DEATH(generate_code(set(num(1), num(2)), CURRENT_DB_VERSION),
                 "Bad lvalue in GENERATE_EXPR");
    // Here the faulty target is the base of an index, which is reported from the descent through
    // the chain and so with a different message.
    EXPECT_DEATH(generate_code(set(idx(num(1), num(2)), num(3)), CURRENT_DB_VERSION),
                 "Bad lvalue in PUSH_LVALUE");
    // The cast makes a kind for which the generator has no case; the statement kind below does the
    // same.
    EXPECT_DEATH(generate_code(stmt(alloc_expr(static_cast<Expr_Kind>(28))), CURRENT_DB_VERSION),
                 "Can't happen in GENERATE_EXPR");
    EXPECT_DEATH(generate_code(alloc_stmt(static_cast<Stmt_Kind>(42)), CURRENT_DB_VERSION),
                 "Can't happen in GENERATE_STMT");
}

} // namespace
