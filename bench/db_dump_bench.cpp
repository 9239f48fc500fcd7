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

#include "db_world.h"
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

using db_world::build_world;

// The world and the files, made once for every repetition.
struct Setting {
    std::string dir, in, out;
    explicit Setting(Objid objects) {
        static const bool registered = (register_bi_functions(), true);
        (void)registered;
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
