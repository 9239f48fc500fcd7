// Dump speed: the whole shutdown dump of a generated world of 100,000 objects (a tree of ten
// under #0, each with a name, five property values of the common types, and two verbs, one
// with a program of fourteen lines compiled on its own), written, synced and renamed into
// place as the server writes it; and the same world with its programs set aside, which
// leaves out the decompiler. Bytes per second; --benchmark_repetitions=5 gives the median.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "database/db_file.h"
#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "interpreter/functions.h"
#include "language/parser.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

namespace {

constexpr const char *program_lines[] = {
    "{who, ?where = this.location} = args;",
    "if (who == #-1)",
    "  return E_INVARG;",
    "endif",
    "total = %d;",
    "for item in (this.contents)",
    "  total = total + item.weight * 2;",
    "endfor",
    "try",
    "  notice = tostr(\"There are \", length(this.contents), \" things here.\");",
    "except e (E_TYPE, E_RANGE)",
    "  notice = \"\";",
    "endtry",
    "return {total, notice, where};",
};

// Each object's program is compiled on its own, as verbs are, with its own number in it.
Program *compile_look(Objid n) {
    Var lines = new_list(0);
    for (const char *line : program_lines) {
        char text[200];
        snprintf(text, sizeof text, line, static_cast<int>(n));
        lines = listappend(lines, str_dup_var(text));
    }
    Var errors;
    Program *prog = parse_list_as_program(lines, &errors);
    for (Num i = 1; i <= list_length(errors); i++) fprintf(stderr, "%s\n", errors.v.list[i].v.str);
    free_var(lines);
    free_var(errors);
    if (!prog) abort();
    return prog;
}

Var text_of(const char *prefix, Objid n) { return str_dup_var((prefix + std::to_string(n)).c_str()); }

void set_value(Objid n, const char *property, Var value) {
    db_set_property_value(db_find_property(obj_var(n), property, nullptr), value);
}

void build_world(Objid objects) {
    clear_last_move = true;
    Objid root = db_create_object(-1);
    for (const char *name : {"description", "weight", "aliases", "attributes", "ratio"})
        db_add_propdef(obj_var(root), name, zero, root, PROPFLAG_READ);
    for (Objid n = 1; n < objects; n++) {
        db_create_object(-1);
        dbpriv_set_object_name(dbpriv_find_object(n), str_dup(("thing number " + std::to_string(n)).c_str()));
        db_set_object_owner(n, n % 100);
        db_change_parents(obj_var(n), obj_var((n - 1) / 10), none);
        set_value(n, "description", text_of("A thing of no particular importance, numbered ", n));
        set_value(n, "weight", int_var(n * 7 % 1000));
        Var aliases = listappend(listappend(new_list(0), text_of("thing", n)), obj_var(n));
        set_value(n, "aliases", aliases);
        Var attributes = mapinsert(new_map(), str_dup_var("colour"), str_dup_var("grey"));
        set_value(n, "attributes", mapinsert(attributes, str_dup_var("age"), int_var(n % 365)));
        set_value(n, "ratio", float_var(1.0 / (n + 1)));
        db_add_verb(obj_var(n), str_dup("look l*ook"), n % 100, VERBFLAG_READ | VERBFLAG_EXEC, ASPEC_THIS,
                    PREPSPEC_NONE, ASPEC_NONE);
        db_set_verb_program(db_find_indexed_verb(obj_var(n), 1), compile_look(n));
        db_add_verb(obj_var(n), str_dup("get take"), n % 100, VERBFLAG_READ, ASPEC_THIS, PREPSPEC_NONE, ASPEC_NONE);
    }
}

// The world and the files, made once for every repetition.
struct Setting {
    std::string dir, in, out;
    explicit Setting(Objid objects) {
        register_bi_functions();
        build_world(objects);
        char pattern[] = "/tmp/vantorel-bench-XXXXXX";
        dir = mkdtemp(pattern);
        in = dir + "/in.db";
        out = dir + "/out.db";
        fclose(fopen(in.c_str(), "w"));
        std::vector<char *> args = {in.data(), out.data()};
        int argc = 2;
        char **argv = args.data();
        db_initialize(&argc, &argv);
        set_log_file(fopen("/dev/null", "w"));
    }
    // The files are large: none is left behind.
    ~Setting() {
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *entry = readdir(d))
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    unlink((dir + "/" + entry->d_name).c_str());
            closedir(d);
        }
        rmdir(dir.c_str());
    }
};

void run_dumps(benchmark::State &state, const Setting &setting) {
    for (auto _ : state)
        if (!dump_database(DUMPREASON_SHUTDOWN)) state.SkipWithError("the dump failed");
    struct stat st;
    stat(setting.out.c_str(), &st);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * st.st_size);
    state.counters["file_bytes"] = static_cast<double>(st.st_size);
}

Setting &world(Objid objects) {
    static Setting setting(objects);
    return setting;
}

void BM_DumpDatabase(benchmark::State &state) { run_dumps(state, world(state.range(0))); }

// The same world with its programs set aside: the writer's own share, without the
// decompiler that turns bytecode back into text.
void BM_DumpDatabaseWithoutPrograms(benchmark::State &state) {
    const Setting &setting = world(state.range(0));
    std::vector<std::pair<Verbdef *, Program *>> programs;
    for (Objid n = 0; n <= db_last_used_objid(); n++)
        for (Verbdef *v = dbpriv_find_object(n)->verbdefs; v; v = v->next)
            if (v->program) programs.push_back({v, std::exchange(v->program, nullptr)});
    run_dumps(state, setting);
    for (auto [v, program] : programs) v->program = program;
}

BENCHMARK(BM_DumpDatabase)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DumpDatabaseWithoutPrograms)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
