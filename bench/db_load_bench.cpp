// Load speed: db_load of the file a shutdown dump writes of the generated world of 100,000
// objects (bench/db_world.h; also of 10,000 for callgrind), with its programs compiled again; and the same world's file
// with its programs left out, the loader's own share without the compiler. Bytes per second
// of the file; --benchmark_repetitions=5 gives the median.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "database/db_file.h"
#include "database/db_objects.h"
#include "database/db_verbs.h"
#include "db_world.h"
#include "interpreter/functions.h"
#include "language/program.h"
#include "runtime/log.h"

namespace {

// The two files, written once from the generated world, which is then emptied away.
struct Setting {
    std::string dir, with_programs, without_programs, out;
    explicit Setting(Objid objects) {
        static const bool registered = (register_bi_functions(), true);
        (void)registered;
        set_log_file(fopen("/dev/null", "w"));
        char pattern[] = "/tmp/vantorel-bench-XXXXXX";
        dir = mkdtemp(pattern);
        with_programs = dir + "/programs.db";
        without_programs = dir + "/bare.db";
        out = dir + "/out.db";
        db_world::build_world(objects);
        write_to(with_programs);
        for (Objid n = 0; n <= db_last_used_objid(); n++)
            for (Verbdef *v = dbpriv_find_object(n)->verbdefs; v; v = v->next) {
                if (v->program) free_program(v->program);
                v->program = nullptr;
            }
        write_to(without_programs);
        dbpriv_clear_store();
    }

    ~Setting() {
        for (const std::string &file : {with_programs, without_programs, out}) unlink(file.c_str());
        rmdir(dir.c_str());
    }

    void write_to(const std::string &file) {
        fclose(fopen(file.c_str(), "w"));
        open_files(file);
        if (!dump_database(DUMPREASON_SHUTDOWN)) abort();
        rename(out.c_str(), file.c_str());
    }

    void open_files(const std::string &file) {
        std::vector<char *> args = {const_cast<char *>(file.c_str()), out.data()};
        int argc = 2;
        char **argv = args.data();
        if (!db_initialize(&argc, &argv)) abort();
    }
};

// One world at a time: a benchmark of another size replaces it.
Setting &setting(Objid objects) {
    static Setting *s;
    static Objid made;
    if (!s || made != objects) {
        if (s) dbpriv_clear_store();
        delete s;
        s = new Setting(objects);
        made = objects;
    }
    return *s;
}

void run_loads(benchmark::State &state, const std::string &file) {
    Setting &s = setting(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        dbpriv_clear_store();
        s.open_files(file);
        state.ResumeTiming();
        if (!db_load()) state.SkipWithError("the load failed");
    }
    struct stat st;
    stat(file.c_str(), &st);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * st.st_size);
    state.counters["file_bytes"] = static_cast<double>(st.st_size);
}

void BM_LoadDatabase(benchmark::State &state) { run_loads(state, setting(state.range(0)).with_programs); }
void BM_LoadDatabaseWithoutPrograms(benchmark::State &state) { run_loads(state, setting(state.range(0)).without_programs); }

// 10,000 objects for a run under callgrind; 100,000 is the measure.
BENCHMARK(BM_LoadDatabase)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadDatabaseWithoutPrograms)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
