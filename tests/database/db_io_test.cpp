// The value codec's writers: the exact lines of every value type, floats beside printf's
// "%.19g", strings holding line feeds, nesting deeper than a recursive writer could take,
// programs and fork vectors as text, failures of the stream at every byte, and the number
// reader's checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "database/db_io.h"
#include "database/db_objects.h"
#include "database/waif.h"
#include "language/program.h"
#include "language/source_text.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "support/small_stack.h"
#include "support/values.h"

namespace {

const auto *registry = ::testing::AddGlobalTestEnvironment(new builtin_registry);

// A stream that keeps what it is given, refusing with ENOSPC every write past `room` bytes.
struct Sink {
    std::string text;
    size_t room = std::numeric_limits<size_t>::max();
    FILE *file;

    static ssize_t take(void *cookie, const char *bytes, size_t n) {
        Sink *s = static_cast<Sink *>(cookie);
        if (n > s->room) {
            s->room = 0; // a full disk stays full: the C library retries byte by byte
            errno = ENOSPC;
            return -1;
        }
        s->room -= n;
        s->text.append(bytes, n);
        return static_cast<ssize_t>(n);
    }
    explicit Sink(size_t room = std::numeric_limits<size_t>::max()) : room(room) {
        file = fopencookie(this, "w", {nullptr, take, nullptr, nullptr});
        setvbuf(file, nullptr, _IONBF, 0); // every write reaches take
        dbpriv_set_dbio_output(file);
    }
    ~Sink() {
        dbpriv_set_dbio_output(nullptr);
        fclose(file);
    }
};

// The log of the test's body.
struct Captured_Log {
    FILE *file = tmpfile();
    Captured_Log() { set_log_file(file); }
    ~Captured_Log() {
        set_log_file(nullptr);
        fclose(file);
    }
    std::string text() {
        fflush(file);
        std::string all;
        char buffer[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fileno(file), buffer, sizeof buffer, at)) > 0; at += n) all.append(buffer, n);
        return all;
    }
};

std::string written(Var v) {
    Sink sink;
    dbio_write_var(v);
    return sink.text;
}

Var tagged(var_type type, Num payload) {
    Var v;
    v.type = type;
    v.v.num = payload;
    return v;
}

Var anon_var(Object *o) {
    Var v;
    v.type = TYPE_ANON;
    v.v.anon = o;
    return v;
}

// ---- values ----------------------------------------------------------------------------------

TEST(ValueWriter, EveryTypeCodeAndPayload) {
    struct row {
        const char *id;
        Var value;
        const char *text;
    } rows[] = {
        {"int", int_var(-42), "0\n-42\n"},
        {"int min", int_var(INT64_MIN), "0\n-9223372036854775808\n"},
        {"int max", int_var(INT64_MAX), "0\n9223372036854775807\n"},
        {"obj", obj_var(12), "1\n12\n"},
        {"obj nothing", nothing, "1\n-1\n"},
        {"str", str_dup_var("hello, world"), "2\nhello, world\n"},
        {"empty str", str_dup_var(""), "2\n\n"},
        {"err", err_var(E_PERM), "3\n3\n"},
        {"err intrpt", err_var(E_INTRPT), "3\n18\n"},
        {"empty list", new_list(0), "4\n0\n"},
        {"list", list_of({int_var(1), str_dup_var("two"), list_of({obj_var(3)})}), "4\n3\n0\n1\n2\ntwo\n4\n1\n1\n3\n"},
        {"clear", clear, "5\n"},
        {"none", none, "6\n"},
        {"catch", tagged(TYPE_CATCH, 3), "7\n3\n"},
        {"finally", tagged(TYPE_FINALLY, 4), "8\n4\n"},
        {"float tenth", float_var(0.1), "9\n0.1000000000000000056\n"},
        {"float whole", float_var(2.0), "9\n2\n"},
        {"float exponent", float_var(1e20), "9\n1e+20\n"},
        {"float negative zero", float_var(-0.0), "9\n-0\n"},
        {"empty map", new_map(), "10\n0\n"},
        {"map in key order", map_of({{str_dup_var("b"), int_var(2)}, {int_var(7), list_of({})}, {str_dup_var("A"), int_var(1)}}),
         "10\n3\n0\n7\n4\n0\n2\nA\n0\n1\n2\nb\n0\n2\n"},
        {"anon without object", anon_var(nullptr), "12\n-1\n"},
        {"true", bool_var(true), "14\n1\n"},
        {"false", bool_var(false), "14\n0\n"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(written(r.value), r.text) << r.id;
        free_var(r.value);
    }
}

TEST(ValueWriter, AnIteratorIsWrittenAsTheKeyItStandsOn) {
    Var map = map_of({{str_dup_var("k1"), int_var(10)}, {str_dup_var("k2"), list_of({})}});
    Var iter = new_iter(map);
    EXPECT_EQ(written(iter), "2\nk1\n");
    iternext(iter);
    Var in_list = list_of({var_ref(iter)});
    EXPECT_EQ(written(in_list), "4\n1\n2\nk2\n") << "inside a list as well";
    iternext(iter);
    EXPECT_EQ(written(iter), "5\n") << "a finished iterator is CLEAR";
    free_var(in_list);
    free_var(iter);
    free_var(map);
}

TEST(ValueWriter, AWaifIsWrittenOnceAndReferredToAfter) {
    Waif w{};
    w.waif_class = 5;
    w.owner = 2;
    Var v;
    v.type = TYPE_WAIF;
    v.v.waif = &w;
    waif_before_saving();
    Sink sink;
    dbio_write_var(v);
    dbio_write_var(v);
    EXPECT_EQ(sink.text, "13\nc 0\n5\n2\n0\n-1\n.\n13\nr 0\n.\n");
    waif_after_saving();
    waif_before_saving();
    sink.text.clear();
    dbio_write_var(v);
    EXPECT_EQ(sink.text, "13\nc 0\n5\n2\n0\n-1\n.\n") << "a new dump writes it whole again";
    waif_after_saving();
}

TEST(ValueWriter, AnUnknownTagIsLoggedAfterItsCode) {
    Captured_Log log;
    EXPECT_EQ(written(tagged(static_cast<var_type>(99), 1)), "99\n");
    EXPECT_NE(log.text().find("DBIO_WRITE_VAR: Unknown type (99)"), std::string::npos);
}

// Printing with the C library's "%.19g" is the definition the file format keeps.
TEST(ValueWriter, FloatsMatchPrintfWithNineteenDigits) {
    std::mt19937_64 random(20);
    std::vector<double> values = {0.0,     -0.0,    1.0,          0.1,          1.0 / 3,       DBL_MAX, -DBL_MAX,
                                  DBL_MIN, 4.9e-324, 123456789012345678.0, 1e19, 1e-5, 9.999999999999999e22};
    for (int i = 0; i < 20000; i++) {
        uint64_t bits = random();
        double d;
        memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) values.push_back(d);
        values.push_back(static_cast<double>(static_cast<int64_t>(bits)) / (1 + (bits % 1000)));
    }
    Sink sink;
    std::string expected;
    for (double d : values) {
        char line[64];
        snprintf(line, sizeof line, "%.19g\n", d);
        expected += line;
        dbio_write_float(d);
    }
    EXPECT_EQ(sink.text, expected);
}

TEST(ValueWriter, LineFeedsAreDroppedFromStrings) {
    Captured_Log log;
    Var v = str_dup_var("one\ntwo\n\nthree\n");
    EXPECT_EQ(written(v), "2\nonetwothree\n");
    free_var(v);
    EXPECT_NE(log.text().find("DBIO_WRITE_STRING: A string of 15 bytes holds line feeds"), std::string::npos);
    Sink sink;
    dbio_write_string("\n");
    dbio_write_string(nullptr);
    EXPECT_EQ(sink.text, "\n\n") << "a line feed alone, and a null name";
}

// Lists and maps inside each other, deeper than the writer could go if it recursed.
TEST(ValueWriter, DeepNestingNeedsNoStack) {
    const int levels = 4 * overflowing_depth;
    Var v = new_list(0);
    std::vector<std::string> heads, tails; // of each level, from the innermost out
    for (int depth = 0; depth < levels; depth++) {
        std::string number = "0\n" + std::to_string(depth) + "\n";
        if (depth % 2) {
            v = map_of({{int_var(depth), v}});
            heads.push_back("10\n1\n" + number);
            tails.push_back("");
        } else {
            v = list_of({v, int_var(depth)});
            heads.push_back("4\n2\n");
            tails.push_back(number);
        }
    }
    std::string expected;
    for (int depth = levels - 1; depth >= 0; depth--) expected += heads[depth];
    expected += "4\n0\n";
    for (const std::string &tail : tails) expected += tail;
    std::string text;
    run_on_small_stack([&] { text = written(v); });
    EXPECT_EQ(text, expected);
    free_var(v);
}

// Every prefix of a value's text: the write fails at that byte, and the next write, on a
// sound stream, starts afresh.
TEST(ValueWriter, AFailingStreamThrowsAtEveryByte) {
    Var map = map_of({{str_dup_var("key"), list_of({float_var(0.5), str_dup_var("text")})}});
    Var v = list_of({int_var(1), var_ref(map), list_of({new_map(), str_dup_var("")}), new_iter(map)});
    std::string whole = written(v);
    for (size_t room = 0; room < whole.size(); room++) {
        Sink sink(room);
        try {
            dbio_write_var(v);
            ADD_FAILURE() << "no failure with room for " << room << " bytes";
        } catch (const dbpriv_dbio_failed &e) {
            EXPECT_EQ(e.error_number, ENOSPC);
            EXPECT_STREQ(e.what(), "dbio failed");
        }
        EXPECT_EQ(sink.text, whole.substr(0, sink.text.size()));
        EXPECT_EQ(written(v), whole) << "after a failure with room for " << room;
    }
    free_var(v);
    free_var(map);
}

TEST(LineWriters, NumbersObjectsAndFormattedLines) {
    Sink sink;
    dbio_write_num(0);
    dbio_write_num(-7);
    dbio_write_objid(NOTHING);
    dbio_printf("%d %s\n", 3, "queued tasks");
    EXPECT_EQ(sink.text, "0\n-7\n-1\n3 queued tasks\n");
}

TEST(LineWriters, EveryWriterThrowsOnAFailedStream) {
    Program *prog = compile_source("return 1;");
    ASSERT_NE(prog, nullptr);
    struct row {
        const char *id;
        void (*write)(Program *);
    } rows[] = {
        {"num", [](Program *) { dbio_write_num(1); }},
        {"objid", [](Program *) { dbio_write_objid(1); }},
        {"float", [](Program *) { dbio_write_float(1.5); }},
        {"string", [](Program *) { dbio_write_string("x"); }},
        {"printf", [](Program *) { dbio_printf("x\n"); }},
        {"var", [](Program *) { dbio_write_var(int_var(1)); }},
        {"program", [](Program *p) { dbio_write_program(p); }},
    };
    for (const row &r : rows) {
        Sink sink(0);
        EXPECT_THROW(r.write(prog), dbpriv_dbio_failed) << r.id;
    }
    dbpriv_set_dbio_output(nullptr);
    EXPECT_THROW(dbio_write_num(1), dbpriv_dbio_failed) << "no stream at all";
    free_program(prog);
}

// ---- programs --------------------------------------------------------------------------------

TEST(ProgramWriter, MainAndForkVectorsAsText) {
    std::vector<std::string> errors;
    Program *prog = compile_source(
        "x = 1 + 2 * 3;\n"
        "if (x > 2)\n"
        "  fork (5)\n"
        "    x = tostr(\"a \\\"quoted\\\" line\");\n"
        "  endfork\n"
        "endif\n"
        "return x;\n", &errors);
    ASSERT_NE(prog, nullptr) << (errors.empty() ? "" : errors[0]);
    Sink sink;
    dbio_write_program(prog);
    EXPECT_EQ(sink.text,
              "x = 1 + (2 * 3);\n"
              "if (x > 2)\n"
              "fork (5)\n"
              "x = tostr(\"a \\\"quoted\\\" line\");\n"
              "endfork\n"
              "endif\n"
              "return x;\n"
              ".\n");
    sink.text.clear();
    dbio_write_forked_program(prog, 0);
    EXPECT_EQ(sink.text, "x = tostr(\"a \\\"quoted\\\" line\");\n.\n");
    free_program(prog);
}

TEST(ProgramWriter, AFailureInsideTheTextThrowsAfterTheUnparserEnds) {
    Program *prog = compile_source("a = 1;\nb = 2;\nc = 3;\nreturn a;\n");
    ASSERT_NE(prog, nullptr);
    Sink whole;
    dbio_write_program(prog);
    std::string text = whole.text;
    for (size_t room = 0; room < text.size(); room += 3) {
        Sink sink(room);
        EXPECT_THROW(dbio_write_program(prog), dbpriv_dbio_failed) << room;
        EXPECT_EQ(sink.text, text.substr(0, sink.text.size()));
    }
    free_program(prog);
}

// ---- the number reader -----------------------------------------------------------------------

TEST(NumberReader, ChecksTheLine) {
    struct row {
        const char *id;
        const char *line;
        Num value;
        bool logged;
    } rows[] = {
        {"plain", "42\n", 42, false},
        {"leading zeros", "007\n", 7, false},
        {"negative", "-9223372036854775808\n", INT64_MIN, false},
        {"blank before", " 7\n", 7, true},
        {"letter after", "7a\n", 7, true},
        {"nothing", "\n", 0, true},
    };
    for (const row &r : rows) {
        FILE *f = tmpfile();
        fputs(r.line, f);
        fputs("5\n", f);
        rewind(f);
        dbpriv_set_dbio_input(f);
        Captured_Log log;
        EXPECT_EQ(dbio_read_num(), r.value) << r.id;
        EXPECT_EQ(log.text().find("DBIO_READ_NUM: Bad number") != std::string::npos, r.logged) << r.id;
        EXPECT_EQ(dbio_read_objid(), 5) << r.id << ": the next line is the next number";
        dbpriv_set_dbio_input(nullptr);
        fclose(f);
    }
}

} // namespace
