// The value record shared by every area: Var, its type tags, object numbers and error codes.
// A Var is a plain 16-byte record (8-byte payload, 32-bit tag) copied by value everywhere.
#pragma once

#include <cstdint>

typedef int64_t Objid;
typedef int64_t Num;

constexpr Objid SYSTEM_OBJECT = 0;
constexpr Objid NOTHING = -1;
constexpr Objid AMBIGUOUS = -2;
constexpr Objid FAILED_MATCH = -3;

enum error : int32_t {
    E_NONE,
    E_TYPE,
    E_DIV,
    E_PERM,
    E_PROPNF,
    E_VERBNF,
    E_VARNF,
    E_INVIND,
    E_RECMOVE,
    E_MAXREC,
    E_RANGE,
    E_ARGS,
    E_NACC,
    E_INVARG,
    E_QUOTA,
    E_FLOAT,
    E_FILE,
    E_EXEC,
    E_INTRPT
};

constexpr int32_t TYPE_COMPLEX_FLAG = 0x80;

enum var_type : int32_t {
    TYPE_INT = 0,
    TYPE_OBJ = 1,
    TYPE_STR = 2 | TYPE_COMPLEX_FLAG,
    TYPE_ERR = 3,
    TYPE_LIST = 4 | TYPE_COMPLEX_FLAG,
    TYPE_CLEAR = 5,
    TYPE_NONE = 6,
    TYPE_CATCH = 7,
    TYPE_FINALLY = 8,
    TYPE_FLOAT = 9,
    TYPE_MAP = 10 | TYPE_COMPLEX_FLAG,
    TYPE_ITER = 11 | TYPE_COMPLEX_FLAG,
    TYPE_ANON = 12 | TYPE_COMPLEX_FLAG,
    TYPE_WAIF = 13 | TYPE_COMPLEX_FLAG,
    TYPE_BOOL = 14,
    // Argument-specification codes of built-ins; never the tag of a value.
    TYPE_NUMERIC = -2,
    TYPE_ANY = -1,
};

// The type code the language sees: the tag without the complex flag.
constexpr int32_t TYPE_CODE_MASK = 0x7f;
inline int32_t language_type_code(int32_t tag) { return tag < 0 ? tag : (tag & TYPE_CODE_MASK); }

struct Object;
struct Waif;
struct rbtree;
struct rbtrav;
struct Var;

struct Var {
    union {
        const char *str; // STR: the characters of a refcounted string block
        Num num;         // INT
        Objid obj;       // OBJ
        error err;       // ERR
        Var *list;       // LIST: slot 0 holds the length as an INT
        double fnum;     // FLOAT
        rbtree *tree;    // MAP
        rbtrav *trav;    // ITER
        Object *anon;    // ANON (null when hidden from the programmer)
        Waif *waif;      // WAIF
        bool truth;      // BOOL
        void *ptr;       // any complex payload, for code that does not care which
    } v;
    var_type type;

    bool is_complex() const { return (type & TYPE_COMPLEX_FLAG) != 0; }
    bool is_collection() const { return type == TYPE_LIST || type == TYPE_MAP; }
};

static_assert(sizeof(Var) == 16, "Var is the 16-byte record frames and parsers copy by value");
static_assert(__is_trivially_copyable(Var), "Var must stay trivially copyable");

// Each maker sets the whole payload, so values compare and print the same however made.
constexpr Var int_var(Num n) { Var r{}; r.v.num = n; r.type = TYPE_INT; return r; }
constexpr Var obj_var(Objid o) { Var r{}; r.v.obj = o; r.type = TYPE_OBJ; return r; }
constexpr Var err_var(error e) { Var r{}; r.v.num = 0; r.v.err = e; r.type = TYPE_ERR; return r; }
constexpr Var float_var(double d) { Var r{}; r.v.fnum = d; r.type = TYPE_FLOAT; return r; }
constexpr Var bool_var(bool b) { Var r{}; r.v.num = 0; r.v.truth = b; r.type = TYPE_BOOL; return r; }
constexpr Var none_var() { Var r{}; r.v.num = 0; r.type = TYPE_NONE; return r; }
constexpr Var clear_var() { Var r{}; r.v.num = 0; r.type = TYPE_CLEAR; return r; }

// Shared constants, fixed at compile time so that every thread may read them.
inline constexpr Var zero = int_var(0);
inline constexpr Var nothing = obj_var(NOTHING);
inline constexpr Var clear = clear_var();
inline constexpr Var none = none_var();
