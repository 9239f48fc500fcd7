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
#include <algorithm>
#include <random>
#include <string>

#include "database/db_file.h"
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
#include "support/memory_files.h"

namespace {

// Checks the value codec in both directions by comparing exact bytes. Writers send their output to
// a Sink, whose text is compared with expected lines; readers take their input from a temporary
// file filled by Source, and what they return is usually written again and compared with the text
// that went in. The codec keeps its output stream, input stream and log file as global settings,
// so constructing one of the helper structs redirects it, and the scope of that object decides
// which test sees what. The environment registered here belongs to GoogleTest and is set up before
// the first test runs.
const auto *registry = ::testing::AddGlobalTestEnvironment(new builtin_registry);

// A refusing stream the codec writes to while it lives.
struct Sink : Refusing_Output {
    // The room is the number of bytes taken before the stream refuses more; the default is in
    // effect no limit. Construction redirects the codec at once and this struct never puts an
    // earlier stream back, so the newest Sink is the one written to. A test that calls written()
    // while its own Sink lives must not expect later output in its own.
    explicit Sink(size_t room = std::numeric_limits<size_t>::max()) : Refusing_Output(room) {
        dbpriv_set_dbio_output(file);
    }
};

// The log of the test's body.
struct Captured_Log {
    FILE *file = tmpfile();
    // The member initializer has already opened the temporary file when this body runs, so the log
    // goes to a valid stream from the first message on.
    Captured_Log() { set_log_file(file); }
    ~Captured_Log() {
        // The log is detached before the file is closed; in the other order the logger would be
        // left with a closed stream.
        set_log_file(nullptr);
        fclose(file);
    }
    std::string text() {
        // Messages may still sit in the stdio buffer, and pread goes past that buffer to the
        // descriptor, so they must be flushed first.
        fflush(file);
        std::string all;
        char buffer[4096];
        ssize_t n;
        // Reading at explicit offsets leaves the descriptor's position alone, so text() can be
        // called in the middle of a test and later messages still go to the end of the log.
        for (off_t at = 0; (n = pread(fileno(file), buffer, sizeof buffer, at)) > 0; at += n) all.append(buffer, n);
        return all;
    }
};

// Writes to a Sink of its own and returns a copy of the bytes. The caller keeps its reference to v
// and must free it. A refused write would leave as an exception, but the default room refuses
// nothing.
std::string written(Var v) {
    Sink sink;
    dbio_write_var(v);
    return sink.text;
}

// Builds a value by setting its tag and number directly, which gives the tests CATCH and FINALLY
// markers and even a tag that no type has.
Var tagged(var_type type, Num payload) {
    Var v;
    v.type = type;
    v.v.num = payload;
    return v;
}

// The pointer is stored as it is and no reference is counted here; the tests use it with null,
// which is written as object number -1.
Var anon_var(Object *o) {
    Var v;
    v.type = TYPE_ANON;
    v.v.anon = o;
    return v;
}

// ---- values ----------------------------------------------------------------------------------

TEST(ValueWriter, EveryTypeCodeAndPayload) {
    // Each value's text is its type code on one line and then its payload. For {1, "two", {#3}}
    // that is 4 and 3 for a list of three, 0 and 1, 2 and two, then 4 and 1 for the inner list and
    // 1 and 3 for its object. CLEAR and NONE have no payload line.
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
    // The rows own their values, so each is freed right after its comparison; EXPECT rather than
    // ASSERT lets the loop go on and free the remaining ones.
    for (const row &r : rows) {
        EXPECT_EQ(written(r.value), r.text) << r.id;
        free_var(r.value);
    }
}

// Maps of every height are walked in key order; a value that is not a leaf (first, inside or
// last) hands the entries after it to the writer's frames.
TEST(ValueWriter, MapsOfAnySizeInKeyOrderWithANestedValueAnywhere) {
    std::mt19937 random(5);
    for (int size : {1, 2, 3, 5, 64, 1000}) {
        std::vector<int> keys(size);
        // Keys are multiples of 3 and plain values are one more than their key, so a key and a
        // value mixed up by the writer can't produce the same text.
        for (int k = 0; k < size; k++) keys[k] = 3 * k;
        // Shuffled insertion makes the expected order depend on the map's own ordering and not on
        // the order of the calls. The constant seed repeats the same orders on each run.
        std::shuffle(keys.begin(), keys.end(), random);
        // Here -1 means no nested value, since no key equals -3. For a map of 5 entries the others
        // put the list at entry 0, 2 or 4; for small sizes some of these places coincide.
        for (int nested : {-1, 0, size / 2, size - 1}) {
            Var map = new_map();
            for (int key : keys) {
                Var value = key == 3 * nested ? list_of({int_var(key)}) : int_var(key + 1);
                map = mapinsert(map, int_var(key), value);
            }
            std::string expected = "10\n" + std::to_string(size) + "\n";
            for (int k = 0; k < size; k++) {
                std::string key = std::to_string(3 * k);
                expected += "0\n" + key + "\n";
                expected += k == nested ? "4\n1\n0\n" + key + "\n" : "0\n" + std::to_string(3 * k + 1) + "\n";
            }
            EXPECT_EQ(written(map), expected) << size << " entries, nested at " << nested;
            free_var(map);
        }
    }
}

// Strings the runtime made, whose blocks hold their lengths: one grown in place has spare
// room after its text, and a line feed is dropped and logged as in any string.
TEST(LineWriters, StringsOfTheRuntimeByTheirLength) {
    Captured_Log log;
    char *grown = str_dup("grown");
    // Appending may return a different block, so the result must replace the old pointer. The 9
    // counts the bytes of the appended text with its leading space.
    grown = str_append_unshared(grown, " in place", 9);
    std::string long_text(300, 'n');
    struct row {
        const char *id;
        const char *s;
        std::string text;
    } rows[] = {
        {"empty", str_dup(""), "\n"},
        {"plain", str_dup("look l*ook"), "look l*ook\n"},
        {"long", str_dup(long_text.c_str()), long_text + "\n"},
        {"grown", grown, "grown in place\n"},
        {"line feed", str_dup("two\nlines"), "twolines\n"},
        {"null", nullptr, "\n"},
    };
    // Each row gets a new Sink, so its text is compared alone. The null row expects an empty line
    // and has nothing to free.
    for (const row &r : rows) {
        Sink sink;
        dbio_write_str(r.s);
        EXPECT_EQ(sink.text, r.text) << r.id;
        if (r.s) free_str(r.s);
    }
    // The logged count is the length before the drop: three letters, the line feed and five
    // letters make 9, though only 8 are written.
    EXPECT_NE(log.text().find("DBIO_WRITE_STRING: A string of 9 bytes holds line feeds"), std::string::npos);
    // Even an empty string needs one byte for its line end, so a stream with no room must make
    // this call throw.
    Sink full(0);
    EXPECT_THROW(dbio_write_str(empty_string()), dbpriv_dbio_failed);
}

TEST(ValueWriter, AnIteratorIsWrittenAsTheKeyItStandsOn) {
    Var map = map_of({{str_dup_var("k1"), int_var(10)}, {str_dup_var("k2"), list_of({})}});
    Var iter = new_iter(map);
    EXPECT_EQ(written(iter), "2\nk1\n");
    iternext(iter);
    // The list holds a second reference to the same iterator, not a copy, so the list is written
    // with the key the iterator stands on at the time of writing.
    Var in_list = list_of({var_ref(iter)});
    EXPECT_EQ(written(in_list), "4\n1\n2\nk2\n") << "inside a list as well";
    // The map has two keys, so this second step moves past the last one and leaves no key to
    // write.
    iternext(iter);
    EXPECT_EQ(written(iter), "5\n") << "a finished iterator is CLEAR";
    free_var(in_list);
    free_var(iter);
    free_var(map);
}

TEST(ValueWriter, AWaifIsWrittenOnceAndReferredToAfter) {
    // The expected text takes the class number from c, because the number a new object gets
    // depends on what the database holds at that moment. The record is closed by a line with a
    // dot, and so is the short reference to it.
    Objid c = db_create_object(0);
    Var v = new_waif(c, 2);
    std::string record = "13\nc 0\n" + std::to_string(c) + "\n2\n0\n-1\n.\n";
    // Whether a waif was already written is remembered between this call and waif_after_saving,
    // across separate calls of the writer. That is why the second write below gives only the
    // reference r 0.
    waif_before_saving();
    Sink sink;
    dbio_write_var(v);
    dbio_write_var(v);
    EXPECT_EQ(sink.text, record + "13\nr 0\n.\n");
    waif_after_saving();
    waif_before_saving();
    // The Sink gathers everything written to it, so it is emptied to compare the third write
    // alone.
    sink.text.clear();
    dbio_write_var(v);
    EXPECT_EQ(sink.text, record) << "a new dump writes it whole again";
    waif_after_saving();
    free_var(v);
    free_waif(v.v.waif);
    db_destroy_object(c);
    db_reset_last_used_objid();
}

// The record's own formatted lines join the text of the value around them, in order.
TEST(ValueWriter, AWaifRecordKeepsItsPlaceInsideAValue) {
    Objid c = db_create_object(0);
    Var w = new_waif(c, 2);
    // The waif appears twice, once directly and once inside an inner list, each with its own
    // reference. The first place must get the whole record and the inner one only r 0, with the
    // string after both.
    Var v = list_of({int_var(1), var_ref(w), list_of({var_ref(w)}), str_dup_var("after")});
    waif_before_saving();
    std::string text = written(v);
    waif_after_saving();
    EXPECT_EQ(text, "4\n4\n0\n1\n13\nc 0\n" + std::to_string(c) + "\n2\n0\n-1\n.\n4\n1\n13\nr 0\n.\n2\nafter\n");
    free_var(v);
    free_var(w);
    free_waif(w.v.waif);
    db_destroy_object(c);
    db_reset_last_used_objid();
}

TEST(ValueWriter, AnUnknownTagIsLoggedAfterItsCode) {
    Captured_Log log;
    // Only the code line comes out: without a known type the writer can't tell what the payload
    // is, so the 1 is not written.
    EXPECT_EQ(written(tagged(static_cast<var_type>(99), 1)), "99\n");
    EXPECT_NE(log.text().find("DBIO_WRITE_VAR: Unknown type (99)"), std::string::npos);
}

// Printing with the C library's "%.19g" is the definition the file format keeps.
TEST(ValueWriter, FloatsMatchPrintfWithNineteenDigits) {
    std::mt19937_64 random(20);
    std::vector<double> values = {0.0,     -0.0,    1.0,          0.1,          1.0 / 3,       DBL_MAX, -DBL_MAX,
                                  DBL_MIN, 4.9e-324, 123456789012345678.0, 1e19, 1e-5, 9.999999999999999e22};
    // Random bit patterns cover the whole range of exponents, including very small and very large
    // magnitudes, while the quotients give numbers of more ordinary size. Both come from one
    // seeded generator, so a mismatch can be repeated.
    for (int i = 0; i < 20000; i++) {
        uint64_t bits = random();
        double d;
        // Copying the bytes is the defined way to view an integer's bits as a double; a pointer
        // cast would break the aliasing rules.
        memcpy(&d, &bits, sizeof d);
        // Patterns that stand for infinity or NaN are left out, because they have no finite
        // decimal form to compare.
        if (std::isfinite(d)) values.push_back(d);
        // The divisor runs from 1 to 1000, so it is never zero and the quotient is always finite.
        values.push_back(static_cast<double>(static_cast<int64_t>(bits)) / (1 + (bits % 1000)));
    }
    Sink sink;
    std::string expected;
    for (double d : values) {
        // A sign, 19 digits, a point, an exponent such as e-308, the line feed and the terminator
        // fit well within 64 bytes, so snprintf never cuts a line.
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
    // 15 is the length with all four line feeds counted: 3 + 1 + 3 + 2 + 5 + 1.
    EXPECT_NE(log.text().find("DBIO_WRITE_STRING: A string of 15 bytes holds line feeds"), std::string::npos);
    Sink sink;
    dbio_write_string("\n");
    dbio_write_string(nullptr);
    EXPECT_EQ(sink.text, "\n\n") << "a line feed alone, and a null name";
}

// Lists and maps inside each other, deeper than the writer could go if it recursed.
TEST(ValueWriter, DeepNestingNeedsNoStack) {
    // Four times the depth that would overflow the small stack, so a writer that used even a
    // modest frame per level would not get through.
    const int levels = 4 * overflowing_depth;
    Var v = new_list(0);
    std::vector<std::string> heads, tails; // of each level, from the innermost out
    for (int depth = 0; depth < levels; depth++) {
        std::string number = "0\n" + std::to_string(depth) + "\n";
        if (depth % 2) {
            // Each new container takes over the reference to the old v, so no level is freed here
            // and the one free_var at the end releases them all.
            v = map_of({{int_var(depth), v}});
            // A map writes its key before the value, so an odd level puts everything ahead of the
            // nested value and has an empty tail. A list of {v, depth} has its number after v, so
            // that number goes to the tail.
            heads.push_back("10\n1\n" + number);
            tails.push_back("");
        } else {
            v = list_of({v, int_var(depth)});
            heads.push_back("4\n2\n");
            tails.push_back(number);
        }
    }
    std::string expected;
    // Heads run from the outermost level in, then comes the empty list at the centre, then the
    // tails from the innermost out. Two levels give 10, 1, 0, 1 for the map and its key, 4, 2 for
    // the list, 4, 0 for the centre and 0, 0 for the tail.
    for (int depth = levels - 1; depth >= 0; depth--) expected += heads[depth];
    expected += "4\n0\n";
    for (const std::string &tail : tails) expected += tail;
    std::string text;
    // Only the writing runs on the small stack; building, comparing and freeing the value happen
    // on the ordinary one and so have no part in the result.
    run_on_small_stack([&] { text = written(v); });
    EXPECT_EQ(text, expected);
    free_var(v);
}

// Every prefix of a value's text: the write fails at that byte, and the next write, on a
// sound stream, starts afresh.
TEST(ValueWriter, AFailingStreamThrowsAtEveryByte) {
    Var map = map_of({{str_dup_var("key"), list_of({float_var(0.5), str_dup_var("text")})}});
    // The value mixes leaves, a filled map, empty containers, an empty string and an iterator over
    // the same map, so the failing byte falls in as many different parts of the writer as
    // possible.
    Var v = list_of({int_var(1), var_ref(map), list_of({new_map(), str_dup_var("")}), new_iter(map)});
    std::string whole = written(v);
    // The room stays below the full length, so at least one byte is refused in every round and the
    // write must throw.
    for (size_t room = 0; room < whole.size(); room++) {
        Sink sink(room);
        try {
            dbio_write_var(v);
            ADD_FAILURE() << "no failure with room for " << room << " bytes";
        } catch (const dbpriv_dbio_failed &e) {
            EXPECT_EQ(e.error_number, ENOSPC);
            EXPECT_STREQ(e.what(), "dbio failed");
        }
        // What did arrive has to be the beginning of the sound text: nothing out of order and
        // nothing written twice. The comparison uses the received length, so it does not demand
        // that every byte with room arrived.
        EXPECT_EQ(sink.text, whole.substr(0, sink.text.size()));
        // This write goes to a new Sink. Text or pending frames kept from the failed attempt would
        // show up here as extra or missing lines.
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
        // Lambdas without captures convert to plain function pointers, so one signature serves all
        // writers; only the last row uses the program it is given.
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
    // Having no stream is reported in the same way as a stream that refuses, so callers have one
    // exception to handle.
    dbpriv_set_dbio_output(nullptr);
    EXPECT_THROW(dbio_write_num(1), dbpriv_dbio_failed) << "no stream at all";
    free_program(prog);
}

// ---- programs --------------------------------------------------------------------------------

TEST(ProgramWriter, MainAndForkVectorsAsText) {
    std::vector<std::string> errors;
    // The text comes back in the unparser's form and not as typed: the product gets parentheses
    // and the indentation is gone. The fork's body stands inside the main program's text, and it
    // can also be written alone by its index, again closed by a dot line.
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

// A line feed inside a literal would end the line early and shift every line after it.
TEST(ProgramWriter, ALineFeedInALiteralIsDroppedAndLogged) {
    Program *prog = compile_source("x = \"ab\";\nreturn x;\n");
    ASSERT_NE(prog, nullptr);
    ASSERT_EQ(prog->num_literals, 1u);
    // The program owns its literals, so the old string is freed before the new one takes its
    // place; free_program later releases the new one. The assertion above makes sure that index 0
    // is the string to replace.
    free_var(prog->literals[0]);
    prog->literals[0] = str_dup_var("a\nb");
    Captured_Log log;
    Sink sink;
    dbio_write_program(prog);
    EXPECT_EQ(sink.text, "x = \"ab\";\nreturn x;\n.\n");
    // The count is for the whole line and not for the literal: x = "a, the line feed and b"; make
    // 10 bytes, without the line's own end.
    EXPECT_NE(log.text().find("DBIO_WRITE_STRING: A string of 10 bytes holds line feeds; written without them\n"),
              std::string::npos)
        << log.text();
    free_program(prog);
}

// The unparser writes into the writers' own text. Written in blocks, among other text: a text
// larger than a block grows the room, and one with a line feed is taken back, back to where it
// began however long it grew, before its lines go one by one.
TEST(ProgramWriter, InBlocksAmongOtherTextTheSameBytesAsOneByOne) {
    std::string lines;
    // More than a thousand bytes a line over 1200 lines gives well over a megabyte of text. The
    // number at the end keeps each literal different, so replacing one of them changes just one
    // line.
    for (int i = 0; i < 1200; i++) lines += "x = \"" + std::string(1000, 'a') + std::to_string(i) + "\";\n";
    Program *large = compile_source(lines);
    Program *small = compile_source("return {1, \"b\"};\n");
    ASSERT_NE(large, nullptr);
    ASSERT_NE(small, nullptr);
    Program *fed = compile_source(lines);
    ASSERT_NE(fed, nullptr);
    // This literal lies in the middle of the table, so a great deal of text has already been
    // produced when the line feed turns up.
    free_var(fed->literals[600]);
    fed->literals[600] = str_dup_var("a\nb");
    auto write_all = [&] {
        // The order puts small programs before and after both large ones, and repeats each, so
        // text left over or lost when one is taken back would disturb a neighbour. The plain
        // string marks the borders.
        for (Program *p : {small, large, small, fed, small, fed, large, small}) {
            dbio_write_string("between programs");
            dbio_write_program(p);
        }
    };
    Captured_Log log;
    std::string one_by_one;
    {
        // This Sink ends with its block, after its text has been copied; the next one starts empty
        // and takes the same sequence in blocks.
        Sink sink;
        write_all();
        one_by_one = sink.text;
    }
    EXPECT_NE(one_by_one.find("x = \"ab\";\n"), std::string::npos);
    Sink sink;
    dbpriv_set_dbio_output_in_blocks(sink.file);
    write_all();
    // In block mode the last part may still be waiting in the codec's own room, so the Sink's text
    // is complete only after this flush.
    dbio_flush_output();
    EXPECT_EQ(sink.text, one_by_one);
    for (Program *p : {large, small, fed}) free_program(p);
}

TEST(ProgramWriter, AFailureInsideTheTextThrowsAfterTheUnparserEnds) {
    Program *prog = compile_source("a = 1;\nb = 2;\nc = 3;\nreturn a;\n");
    ASSERT_NE(prog, nullptr);
    Sink whole;
    dbio_write_program(prog);
    std::string text = whole.text;
    // Steps of three bytes still reach each of these short lines several times while keeping the
    // number of rounds low.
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
        // A second number follows each tested line. Reading it afterwards shows that a bad line
        // was consumed to its end and no further.
        fputs("5\n", f);
        rewind(f);
        dbpriv_set_dbio_input(f);
        Captured_Log log;
        EXPECT_EQ(dbio_read_num(), r.value) << r.id;
        EXPECT_EQ(log.text().find("DBIO_READ_NUM: Bad number") != std::string::npos, r.logged) << r.id;
        EXPECT_EQ(dbio_read_objid(), 5) << r.id << ": the next line is the next number";
        // The codec must let go of the stream before it is closed, since the input setting is
        // global and outlives this loop.
        dbpriv_set_dbio_input(nullptr);
        fclose(f);
    }
}

// ---- the value and line readers -------------------------------------------------------------

// The given text as the input, from its start, until the end of the scope.
struct Source {
    FILE *file = tmpfile();
    // Rewinding moves back to the start and is also what C requires between writing and reading
    // one stream. A failure left by an earlier input must not carry over: tables below read sound
    // text right after refused text and expect no failure.
    explicit Source(const std::string &text) {
        fwrite(text.data(), 1, text.size(), file);
        rewind(file);
        dbpriv_set_dbio_input(file);
    }
    ~Source() {
        dbpriv_set_dbio_input(nullptr);
        fclose(file);
    }
    std::string rest() {
        std::string all;
        for (int c; (c = getc(file)) != EOF;) all += static_cast<char>(c);
        return all;
    }
};

// Reading text and writing the value again gives the text back.
std::string rewritten(const std::string &text) {
    Source source(text);
    Var v = dbio_read_var();
    EXPECT_FALSE(dbio_input_failed()) << text;
    std::string again = written(v);
    free_var(v);
    return again;
}

// A value of every type a list or map may hold, the shapes the writer's table shows.
Var every_type() {
    return list_of({int_var(INT64_MIN), int_var(INT64_MAX), obj_var(12), nothing, str_dup_var("hello, world"),
                    str_dup_var(""), err_var(E_INTRPT), new_list(0), none, float_var(0.1), float_var(-0.0), float_var(DBL_MAX), float_var(4.9e-324),
                    new_map(), anon_var(nullptr), bool_var(true), bool_var(false),
                    map_of({{str_dup_var("b"), list_of({int_var(1), new_map()})},
                            {int_var(7), map_of({{float_var(1.5), err_var(E_PERM)}})},
                            {obj_var(3), str_dup_var(std::string(5000, 'x').c_str())},
                            {bool_var(true), none}})});
}

TEST(ValueReader, EveryTypeRoundTrips) {
    Var v = every_type();
    std::string text = written(v);
    EXPECT_EQ(rewritten(text), text);
    // Two more numbers follow the value, so reading too far or stopping too early would show in
    // the next two reads.
    Source source(text + "0\n99\n");
    Var back = dbio_read_var();
    // Elements are counted from 1, since slot 0 of a list holds its length, so index 10 is the
    // tenth value. The comparison is exact on purpose.
    EXPECT_EQ(back.v.list[10].v.fnum, 0.1) << "19 digits give the same double";
    EXPECT_EQ(dbio_read_num(), 0) << "the reader stops at the value's end";
    EXPECT_EQ(dbio_read_num(), 99);
    free_var(back);
    free_var(v);
}

// The number and float lines around the forms the readers convert in place: the value and
// whether the line is logged as bad must not depend on which conversion took it.
TEST(LineReader, NumbersAroundTheCommonForm) {
    // The rows sit on both sides of 18 digits, at the limits of the type and around stray signs
    // and blanks. A plus sign and -0 are accepted quietly, while a last line without its line feed
    // gives its number but is logged.
    struct num_row {
        const char *line;
        Num value;
        bool logged;
    } nums[] = {
        {"0\n", 0, false},
        {"-0\n", 0, false},
        {"123456789012345678\n", 123456789012345678, false},
        {"-123456789012345678\n", -123456789012345678, false},
        {"1234567890123456789\n", 1234567890123456789, false},
        {"-9223372036854775808\n", INT64_MIN, false},
        {"+5\n", 5, false},
        {"-\n", 0, true},
        {"\n", 0, true},
        {"12a\n", 12, true},
        {"1-2\n", 1, true},
        {"5 \n", 5, true},
        {"7", 7, true},
    };
    // A value too small for a double, 1e-400, becomes 0 without a message, while inf also becomes
    // 0 but is logged. Text after a number leaves the value intact and logs the line.
    struct float_row {
        const char *line;
        double value;
        bool logged;
    } floats[] = {
        {"1.5\n", 1.5, false},
        {"-2.25e3\n", -2250.0, false},
        {"0.1000000000000000055511\n", 0.1, false},
        {"4.940656458412465442e-324\n", 4.9e-324, false},
        {"+1.5\n", 1.5, false},
        {"0x1p3\n", 8.0, false},
        {"1e-400\n", 0.0, false},
        {"inf\n", 0.0, true},
        {"1.5 \n", 1.5, true},
        {"2.5", 2.5, true},
    };
    // The tables are taken by reference, so they stay arrays and the loop knows their length. Each
    // row has a new log, so a message from one row can't satisfy the next.
    auto check = [](const auto &rows, auto read, const char *bad_line_log) {
        for (const auto &r : rows) {
            Captured_Log log;
            Source source(r.line);
            EXPECT_EQ(read(), r.value) << r.line;
            EXPECT_EQ(log.text().find(bad_line_log) != std::string::npos, r.logged) << r.line;
        }
    };
    check(nums, dbio_read_num, "DBIO_READ_NUM: Bad number");
    check(floats, dbio_read_float, "DBIO_READ_FLOAT: Bad number");
}

// The expected text is what the value becomes after reading, which shows how each odd form is
// understood. In the first row K equals k, so one entry remains, with the later key and the later
// value. In the unknown code row, 15 uses up only its own line, and the 0 and 3 after it are read
// as the next element.
TEST(ValueReader, TheCodesAWriterNeverProduces) {
    struct row {
        const char *id;
        const char *text;
        const char *rewritten; // the value written again
        const char *logged;    // or ""
    } rows[] = {
        {"equal keys keep the later value", "10\n2\n2\nk\n0\n1\n2\nK\n0\n2\n", "10\n1\n2\nK\n0\n2\n", ""},
        {"an iterator code stands for the next value", "4\n1\n11\n11\n0\n5\n", "4\n1\n0\n5\n", ""},
        {"an iterator as a map key", "10\n1\n11\n2\nk\n0\n1\n", "10\n1\n2\nk\n0\n1\n", ""},
        {"an unknown code is INT 0", "4\n2\n15\n0\n3\n", "4\n2\n0\n0\n0\n3\n", "DBIO_READ_VAR: Unknown type (15) at DB file pos. "},
        {"-1 outside version 0", "-1\n", "0\n0\n", "DBIO_READ_VAR: Unknown type (-1)"},
        {"a padded number", "0\n 7\n", "0\n7\n", "DBIO_READ_NUM: Bad number: \" 7\n\""},
        {"a number out of range", "0\n99999999999999999999\n", "0\n9223372036854775807\n", "DBIO_READ_NUM: Bad number"},
        {"a float with a letter", "9\n1.5x\n", "9\n1.5\n", "DBIO_READ_FLOAT: Bad number: \"1.5x\n\""},
        {"a float too large", "9\n1e999\n", "9\n0\n", "DBIO_READ_FLOAT: Bad number"},
        {"a float that is none", "9\nnan\n", "9\n0\n", "DBIO_READ_FLOAT: Bad number"},
        {"a true BOOL of 5", "14\n5\n", "14\n1\n", ""},
        {"a last line without newline", "2\nabc", "2\nabc\n", ""},
    };
    for (const row &r : rows) {
        Captured_Log log;
        EXPECT_EQ(rewritten(r.text), r.rewritten) << r.id;
        std::string text = log.text();
        // An empty entry demands that nothing at all was logged, so an unexpected complaint about
        // an accepted form fails the row.
        if (*r.logged) EXPECT_NE(text.find(r.logged), std::string::npos) << r.id << ": " << text;
        else EXPECT_EQ(text, "") << r.id;
    }
}

// CLEAR, CATCH and FINALLY stand only at the top of a property slot or a saved stack's value.
TEST(ValueReader, MarkersOnlyWhereTheyBelong) {
    // These names index both the array of readers and the three columns of each row, so all three
    // must keep the same order.
    enum { PLAIN, SLOT, STACK };
    Var (*const readers[])() = {dbio_read_var, dbio_read_slot_var, dbio_read_stack_var};
    struct row {
        const char *id;
        const char *text;
        const char *read[3]; // by the plain, slot and stack readers: the value rewritten, or null
    } rows[] = {
        {"clear", "5\n", {nullptr, "5\n", "5\n"}},
        {"catch", "7\n3\n", {nullptr, nullptr, "7\n3\n"}},
        {"finally", "8\n4\n", {nullptr, nullptr, "8\n4\n"}},
        {"clear in a list", "4\n1\n5\n", {nullptr, nullptr, nullptr}},
        {"catch as a map value", "10\n1\n0\n1\n7\n3\n", {nullptr, nullptr, nullptr}},
        {"finally deep down", "4\n1\n4\n1\n8\n0\n", {nullptr, nullptr, nullptr}},
        {"none anywhere", "4\n1\n6\n", {"4\n1\n6\n", "4\n1\n6\n", "4\n1\n6\n"}},
    };
    for (const row &r : rows)
        for (int reader : {PLAIN, SLOT, STACK}) {
            Captured_Log log;
            Source source(r.text);
            Var v = readers[reader]();
            // A null column means that this reader must refuse the text. CLEAR is accepted at the
            // top by the slot and stack readers and CATCH by the stack reader alone, but one level
            // down none of the three accepts them.
            if (r.read[reader]) {
                EXPECT_FALSE(dbio_input_failed()) << r.id << " by reader " << reader;
                EXPECT_EQ(written(v), r.read[reader]) << r.id << " by reader " << reader;
            } else {
                EXPECT_TRUE(dbio_input_failed()) << r.id << " by reader " << reader;
                EXPECT_NE(log.text().find("out of place at file pos."), std::string::npos) << r.id << ": " << log.text();
            }
            free_var(v);
        }
}

TEST(ValueReader, VersionZeroReadsMinusOneAsNone) {
    dbio_input_version = 0;
    EXPECT_EQ(rewritten("4\n1\n-1\n"), "4\n1\n6\n");
    // The version is a global setting, so it has to be put back, or the tests after this one would
    // read -1 as NONE instead of reporting an unknown type.
    dbio_input_version = CURRENT_DB_VERSION;
}

TEST(ValueReader, DeepNestingNeedsNoStack) {
    Var v = new_list(0);
    for (int depth = 0; depth < 4 * overflowing_depth; depth++)
        v = depth % 2 ? map_of({{int_var(depth), v}}) : list_of({v, int_var(depth)});
    std::string text = written(v);
    free_var(v);
    std::string again;
    // Reading, writing again and freeing all happen inside this call, so all three must manage
    // without a stack frame per level.
    run_on_small_stack([&] { again = rewritten(text); });
    EXPECT_EQ(again, text);
}

// Each damaged input fails with its line; nothing leaks (the sanitizer checks) and the
// value is INT 0.
TEST(ValueReader, DamagedInputFailsCleanly) {
    std::string deep;
    // Each level is a list that announces one element, and the last has nothing after it. A level
    // is 4 bytes long, so the position 80000 expected below corresponds to 20000 levels and must
    // change along with overflowing_depth.
    for (int i = 0; i < 4 * overflowing_depth; i++) deep += "4\n1\n";
    // A length is compared with what remains in the file before elements are read: 5 elements
    // can't fit in the 4 bytes left, whereas 3 in 8 bytes pass and fail only at the end. Positions
    // for bad lengths lie after the length line, as 5 for a list of -1; those for bad keys and
    // error codes are where that item starts.
    struct row {
        const char *id;
        std::string text;
        const char *logged;
    } rows[] = {
        {"no type line", "", "DBIO_READ: Unexpected end of file at pos. 0"},
        {"no payload", "0\n", "DBIO_READ: Unexpected end of file"},
        {"a list cut short", "4\n3\n0\n1\n2\nx\n", "DBIO_READ: Unexpected end of file"},
        {"a map without its last value", "10\n1\n2\nk\n", "DBIO_READ: Unexpected end of file"},
        {"a string at the end", "2\n", "DBIO_READ: Unexpected end of file"},
        {"a negative length", "4\n-1\n", "DBIO_READ_VAR: Bad list length -1 at file pos. 5"},
        {"a length the file cannot hold", "4\n5\n0\n1\n", "DBIO_READ_VAR: Bad list length 5"},
        {"a huge length", "4\n9000000000000000000\n", "DBIO_READ_VAR: Bad list length"},
        {"a huge map", "10\n2000000000\n0\n1\n0\n1\n", "DBIO_READ_VAR: Bad map length 2000000000"},
        {"a list as key", "10\n1\n4\n0\n0\n1\n", "DBIO_READ_VAR: Bad map key (type 4) at file pos. 5"},
        {"a map as key", "10\n1\n10\n0\n0\n1\n", "DBIO_READ_VAR: Bad map key (type 10)"},
        {"CLEAR as key", "10\n1\n5\n0\n1\n", "DBIO_READ_VAR: Bad map key (type 5)"},
        {"NONE as key", "10\n1\n6\n0\n1\n", "DBIO_READ_VAR: Bad map key (type 6)"},
        {"an error code past the table", "4\n1\n3\n19\n", "DBIO_READ_VAR: Bad error code 19 at file pos. 4"},
        {"a negative error code", "3\n-1\n", "DBIO_READ_VAR: Bad error code -1"},
        {"a reference to an unread waif", "4\n1\n13\nr 0\n.\n", "DBIO_READ_VAR: waif ref to unsaved waif!"},
        {"an anonymous number past the limit", "12\n100000\n", "DB_READ_ANONYMOUS: Bad anonymous object number 100000"},
        {"deep nesting cut short", deep, "DBIO_READ_VAR: Bad list length 1 at file pos. 80000"},
    };
    // With the limit lowered, the number 100000 in the table is past it. The limit is global and
    // is raised again after the loop.
    dbpriv_anonymous_limit = 1000;
    for (const row &r : rows) {
        Captured_Log log;
        Source source(r.text);
        Var v;
        run_on_small_stack([&] { v = dbio_read_var(); });
        EXPECT_TRUE(dbio_input_failed()) << r.id;
        EXPECT_EQ(v.type, TYPE_INT) << r.id;
        std::string text = log.text();
        EXPECT_NE(text.find(r.logged), std::string::npos) << r.id << ": " << text;
        // Levels that are abandoned after the first failure must stay silent, even in the deep
        // case, so the log holds exactly one line.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << r.id << ": one line explains: " << text;
        EXPECT_EQ(dbio_read_num(), 0) << r.id << ": a failed input reads nothing more";
        free_var(v);
    }
    dbpriv_anonymous_limit = INT64_MAX;
}

// Every prefix of a sound value's text is refused, never read as a shorter value.
TEST(ValueReader, EveryTruncationFails) {
    Var v = every_type();
    std::string text = written(v);
    free_var(v);
    // The cuts start with the empty text and advance by 7 bytes, which is enough to land in type
    // lines, lengths, keys and payloads of this value.
    for (size_t cut = 0; cut < text.size(); cut += 7) {
        Captured_Log log;
        Source source(text.substr(0, cut));
        Var back = dbio_read_var();
        EXPECT_TRUE(dbio_input_failed()) << cut;
        free_var(back);
    }
}

TEST(LineReaders, StringsOfAnyLengthAndFloats) {
    std::string long_line(5000, 'y');
    Captured_Log log;
    Source source(long_line + "\n\nlast");
    // The results of dbio_read_string are compared at once and not freed, while the interned
    // string below belongs to the caller and goes back through free_str.
    EXPECT_EQ(dbio_read_string(), long_line);
    EXPECT_STREQ(dbio_read_string(), "");
    const char *interned = dbio_read_string_intern();
    EXPECT_STREQ(interned, "last");
    free_str(interned);
    EXPECT_FALSE(dbio_input_failed());
    // The last line without a line feed was still a good string; only a read with no bytes left
    // fails, and it yields an empty string rather than null.
    EXPECT_STREQ(dbio_read_string(), "");
    EXPECT_TRUE(dbio_input_failed()) << "the end of the file";
    // 5000 letters and their line feed, the empty line's feed and the four letters of the last
    // word add up to 5006.
    EXPECT_NE(log.text().find("DBIO_READ: Unexpected end of file at pos. 5006"), std::string::npos);
}

TEST(LineReaders, ScanAndTheRestOfALine) {
    Captured_Log log;
    Source source("#12:3\n#7 recycled\nabcdefgh\n");
    long object = 0, verb = 0;
    // White space in a scanf format matches any run of it, so the final line feed here consumes
    // the end of the first line. The next call has none and leaves the rest of its line to be
    // read.
    EXPECT_EQ(dbio_scanf("#%ld:%ld\n", &object, &verb), 2);
    EXPECT_EQ(object, 12);
    EXPECT_EQ(verb, 3);
    EXPECT_EQ(dbio_scanf("#%ld", &object), 1);
    char rest[21];
    ASSERT_TRUE(dbio_read_line(rest, sizeof rest));
    // The line feed is kept in the buffer, as with fgets, so a caller can tell a whole line from a
    // piece of one.
    EXPECT_STREQ(rest, " recycled\n");
    char piece[5];
    ASSERT_TRUE(dbio_read_line(piece, sizeof piece));
    // Five bytes of room hold four letters and the terminator. The remainder is not lost: the next
    // call continues in the middle of the line.
    EXPECT_STREQ(piece, "abcd") << "at most size - 1 bytes";
    ASSERT_TRUE(dbio_read_line(rest, sizeof rest));
    EXPECT_STREQ(rest, "efgh\n");
    EXPECT_FALSE(dbio_read_line(rest, sizeof rest));
    EXPECT_STREQ(rest, "");
    EXPECT_TRUE(dbio_input_failed());
    EXPECT_EQ(dbio_scanf("#%ld", &object), EOF) << "a failed input scans nothing";
}

// ---- the program reader ----------------------------------------------------------------------

const char *program_name(void *data) { return static_cast<const char *>(data); }

TEST(ProgramReader, ReadsUpToTheDotLine) {
    Program *prog = compile_source("x = 1;\nif (x)\nreturn \"a\\n.b\";\nendif\n");
    ASSERT_NE(prog, nullptr);
    Sink sink;
    dbio_write_program(prog);
    free_program(prog);
    // The numbers after the program's text must stay unread: the reader has to stop right after
    // the dot line, not at the end of what it has buffered.
    Source source(sink.text + "0\n42\n");
    char name[] = "#1:test";
    Program *back = dbio_read_program(CURRENT_DB_VERSION, program_name, name);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(dbio_read_num(), 0) << "the next item of the file";
    Sink again;
    dbio_write_program(back);
    EXPECT_EQ(again.text, sink.text);
    free_program(back);
}

// The text is taken from the stream's buffer a block at a time: lines longer than a block,
// and a dot line or a line's end falling at every place around a refill, read the same.
TEST(ProgramReader, TextsAcrossTheStreamsBlocks) {
    // The first line's end is at offset pad + 10, the dot at pad + 20 and its line feed at pad +
    // 21. With blocks of 4096 bytes, a pad of 4075 puts the dot last in the first block and its
    // line feed first in the next, and the range tries about twenty places on either side.
    for (size_t pad = 4070; pad <= 4110; pad++) {
        std::string text = "return \"" + std::string(pad, 'a') + "\";\nx = \".\";\n";
        // The line of 9000 letters follows at once and is longer than two such blocks, so the
        // string reader must pick up exactly where the program reader left the stream.
        Source source(text + ".\n" + std::string(9000, 'b') + "\n42\n");
        char name[] = "#1:test";
        Program *prog = dbio_read_program(CURRENT_DB_VERSION, program_name, name);
        ASSERT_NE(prog, nullptr) << pad;
        Sink sink;
        dbio_write_program(prog);
        free_program(prog);
        EXPECT_EQ(sink.text, text + ".\n") << pad;
        EXPECT_STREQ(dbio_read_string(), std::string(9000, 'b').c_str()) << pad;
        EXPECT_EQ(dbio_read_num(), 42) << pad;
    }
}

TEST(ProgramReader, ErrorsAndTheMissingDot) {
    // The second row would compile by itself, but a missing dot line means the text was cut, so it
    // is refused too. All rows return null and leave no program to free.
    struct row {
        const char *id;
        const char *text;
        const char *logged;
    } rows[] = {
        {"does not compile", "x = ;\n.\n", "PARSER: Error in #1:test:\n"},
        {"cut at a statement boundary", "x = 1;\n", "           Unexpected EOF\n"},
        {"nothing at all", "", "           Unexpected EOF\n"},
    };
    for (const row &r : rows) {
        Captured_Log log;
        Source source(r.text);
        char name[] = "#1:test";
        EXPECT_EQ(dbio_read_program(CURRENT_DB_VERSION, program_name, name), nullptr) << r.id;
        EXPECT_NE(log.text().find(r.logged), std::string::npos) << r.id << ": " << log.text();
    }
}

// The end of a cut text is logged where the parser meets it among its own messages: before
// an error found at the end, after one that stopped the parse early.
TEST(ProgramReader, TheCutIsLoggedInTheParsersOrder) {
    struct row {
        const char *id;
        const char *text;
        bool eof_first;
    } rows[] = {
        {"the parse stops before the end", "x = ;\ny = 2;\n", false},
        {"the end leaves a statement open", "if (x)\ny = 2;\n", true},
    };
    for (const row &r : rows) {
        Captured_Log log;
        Source source(r.text);
        char name[] = "#1:test";
        EXPECT_EQ(dbio_read_program(CURRENT_DB_VERSION, program_name, name), nullptr) << r.id;
        size_t eof = log.text().find("Unexpected EOF"), error = log.text().find("syntax error");
        // Both messages have to be present before their positions are compared, because a missing
        // one would give npos and make the order meaningless.
        ASSERT_NE(eof, std::string::npos) << r.id << ": " << log.text();
        ASSERT_NE(error, std::string::npos) << r.id << ": " << log.text();
        EXPECT_EQ(eof < error, r.eof_first) << r.id << ": " << log.text();
    }
}

// A NUL byte ends what the parser sees, and the rest up to the dot line is still skipped.
TEST(ProgramReader, ANulByteEndsTheText) {
    Captured_Log log;
    // The length is given because a constructor without it would stop at the NUL: 10 bytes up to
    // and including it, 8 and 10 for the junk, 2 for the dot line and 2 for the number make 32.
    // The open parenthesis would not compile, so a program that comes back proves the parser never
    // saw it.
    Source source(std::string("return 5;\0 junk (\nmore junk\n.\n7\n", 32));
    char name[] = "#1:test";
    Program *prog = dbio_read_program(CURRENT_DB_VERSION, program_name, name);
    ASSERT_NE(prog, nullptr) << log.text();
    free_program(prog);
    EXPECT_EQ(dbio_read_num(), 7);
}

} // namespace
