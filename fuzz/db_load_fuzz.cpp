// Fuzz target of the database loader. Every input is refused, leaving the store empty, or
// loaded into a store whose invariants hold; a loaded store is written, and that file loads
// again and is written again byte for byte.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "database/db_file.h"
#include "database/db_objects.h"
#include "database/garbage.h"
#include "database/hooks.h"
#include "interpreter/functions.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/utils.h"
#include "server/server.h"

namespace {

std::string in_name, out_name;

[[noreturn]] void fail(const char *what, const std::string &detail) {
    fprintf(stderr, "db_load_fuzz: %s\n%s\n", what, detail.c_str());
    abort();
}

std::string read_file(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int load(const std::string &text) {
    std::ofstream(in_name, std::ios::binary | std::ios::trunc) << text;
    std::vector<char *> args = {in_name.data(), out_name.data()};
    int argc = 2;
    char **argv = args.data();
    if (!db_initialize(&argc, &argv)) fail("cannot name the files", in_name);
    return db_load();
}

// Start-up's share: the values read as pending finalization are queued again. The number of
// them, whose order each write and load reverses.
Num requeue_pending() {
    Var pending = take_pending_list();
    Num count = list_length(pending);
    for (Num i = 1; i <= count; i++) queue_anonymous_object(pending.v.list[i]);
    free_var(pending);
    return count;
}

std::string dump() {
    if (!dump_database(DUMPREASON_SHUTDOWN)) fail("the dump failed", out_name);
    return read_file(out_name);
}

// Empties the store as a failed load does, finalizing the anonymous objects as the main loop
// would once their last references go.
void empty_store() {
    free_var(take_pending_list());
    dbpriv_clear_store();
    for (int round = 0; round < 100000; round++) {
        std::vector<Var> queued = take_values_pending_finalization();
        if (queued.empty()) break;
        for (Var v : queued) {
            db_destroy_anonymous_object(v.v.anon);
            free_var(v);
        }
    }
    gc_collect();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    register_bi_functions();
    atexit(unregister_bi_functions);
    set_log_file(fopen("/dev/null", "w"));
    // tmpfs where there is one: every dump syncs its file.
    std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string stem = dir + "/vantorel-db-load-fuzz-" + std::to_string(getpid());
    in_name = stem + ".in";
    out_name = stem + ".out";
    dbpriv_dump_retry_seconds = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    if (!load(text)) {
        if (db_last_used_objid() != -1 || list_length(db_all_users()) != 0) fail("a failed load left objects", text);
        if (dbpriv_next_anonymous_number(INT64_MIN) != INT64_MAX) fail("a failed load left anonymous objects", text);
        empty_store();
        return 0;
    }
    std::string broken = db_check_invariants();
    if (!broken.empty()) fail(("a loaded store is broken: " + broken).c_str(), text);
    Num pending = requeue_pending();
    std::string first = dump();
    empty_store();
    if (!load(first)) fail("a written file does not load", first);
    requeue_pending();
    std::string second = dump();
    empty_store();
    if (pending <= 1 && first != second) fail("a written file is written differently after loading", first + "\n----\n" + second);
    return 0;
}
