// Background jobs and their built-ins. Owns the job table (background_process_table), the
// numbering of its handles and the main pool.
#include "server/background.h"

#include <cassert>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "server/network.h"
#include "server/thpool.h"

thpool_ *background_pool = nullptr;

static std::map<int32_t, background_waiter *> background_process_table;
static int32_t next_background_handle = 1;

constexpr const char *NO_PIPE_TEXT = "Failed to create pipe for background thread\n";

// Stand-in until saved tasks exist: resuming the task only releases the value it is given.
static void resume_task(void *, Var value) {
    free_var(value);
}

// Thread mode on needs the task's suspension (a background_suspender that stores the task and
// then hands the job off), which the task layer does not provide yet; until it does, every
// job runs inline, as it does when the calling frame's thread mode is off.
package background_thread(background_callback callback, Var args, char *title) {
    Var result = none;
    callback(args, &result);
    free_var(args);
    free_str(title);
    return make_var_pack(result);
}

void make_error_map(error code, const char *msg, Var *out) {
    Var map = new_map();
    map = mapinsert(map, str_dup_var("error"), err_var(code));
    *out = mapinsert(map, str_dup_var("message"), str_dup_var(msg));
}

// ---- the job table ------------------------------------------------------------------------

// The next handle not in use. Handles wrap to 1 rather than overflow when the table never
// empties (jobs dropped with a replaced pool stay listed).
static int32_t take_background_handle() {
    int32_t handle = next_background_handle;
    while (background_process_table.count(handle))
        handle = handle == INT32_MAX ? 1 : handle + 1;
    next_background_handle = handle == INT32_MAX ? 1 : handle + 1;
    return handle;
}

static background_waiter *find_background_waiter(Num handle) {
    if (handle < INT32_MIN || handle > INT32_MAX) return nullptr;
    auto found = background_process_table.find(static_cast<int32_t>(handle));
    return found == background_process_table.end() ? nullptr : found->second;
}

background_waiter *make_background_waiter(background_callback callback, Var args, char *title,
                                          thpool_ **pool) {
    background_waiter *job = new background_waiter{.vm = nullptr,
                                                   .handle = take_background_handle(),
                                                   .callback = callback,
                                                   .args = args,
                                                   .active = false,
                                                   .pipe = {-1, -1},
                                                   .result = none,
                                                   .title = title,
                                                   .pool = pool ? pool : &background_pool};
    background_process_table[job->handle] = job;
    if (pipe2(job->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        errlog("%s", NO_PIPE_TEXT);
        deallocate_background_waiter(job);
        return nullptr;
    }
    return job;
}

void deallocate_background_waiter(background_waiter *job) {
    for (int fd : job->pipe) {
        if (fd < 0) continue;
        network_unregister_fd(fd);
        close(fd);
    }
    free_var(job->result);
    free_var(job->args);
    free_str(job->title);
    background_process_table.erase(job->handle);
    if (background_process_table.empty()) next_background_handle = 1;
    delete job;
}

// ---- running a job ------------------------------------------------------------------------

void background_hand_off(background_waiter *job) {
    job->active = true;
    network_register_fd(job->pipe[0], network_callback, nullptr, job);
    thpool_ *pool = *job->pool;
    if (!pool || thpool_add_work(pool, run_callback, job) != 0) run_callback(job);
}

void run_callback(void *data) {
    background_waiter *job = static_cast<background_waiter *>(data);
    job->callback(job->args, &job->result);
    // A fresh pipe always has room for its one byte.
    ssize_t written = write(job->pipe[1], "1", 1);
    assert(written == 1);
    (void)written;
}

// Reading the byte is what orders the worker's writes to the job before the reads here; the
// read end does not block, so a caller that already took the byte is not held up.
void network_callback(int fd, void *data) {
    background_waiter *job = static_cast<background_waiter *>(data);
    char byte;
    ssize_t seen = read(fd, &byte, 1);
    (void)seen;
    if (job->active) resume_task(job->vm, var_ref(job->result));
    deallocate_background_waiter(job);
}

// ---- built-ins ----------------------------------------------------------------------------

static package bf_threads(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    Var handles = new_list(static_cast<int>(background_process_table.size()));
    int i = 1;
    for (const auto &[handle, job] : background_process_table)
        handles.v.list[i++] = int_var(handle);
    return make_var_pack(handles);
}

static package bf_thread_info(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    background_waiter *job = is_wizard(progr) ? find_background_waiter(args.num(1)) : nullptr;
    if (!job) return make_error_pack(E_INVARG);
    Var info = new_list(2);
    info.v.list[1] = str_var(str_ref(job->title));
    info.v.list[2] = int_var(job->active ? 1 : 0);
    return make_var_pack(info);
}

// Replaces the main pool. The old one is gone first, since stopping a pool clears the flag
// that every pool's workers obey.
static package replace_background_pool(Num count) {
    thpool_destroy(background_pool);
    background_pool = nullptr;
    if (count == 0) return make_int_pack(1);
    background_pool = thpool_init(static_cast<int>(count));
    return background_pool ? make_int_pack(1) : make_error_pack(E_QUOTA);
}

static package bf_thread_pool(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    if (strcmp(args.str(2), "MAIN") != 0)
        return make_raise_pack(E_INVARG, "Invalid thread pool", args.ref(2));
    if (strcmp(args.str(1), "INIT") != 0)
        return make_raise_pack(E_INVARG, "Invalid function", args.ref(1));
    Num count = args.has(3) ? args.num(3) : 0;
    if (count < 0 || count > INT_MAX)
        return make_raise_pack(E_INVARG, "Invalid number of threads", args.ref(3));
    return replace_background_pool(count);
}

constexpr bf_spec background_builtins[] = {
    {"threads", 0, 0, bf_threads},
    {"thread_info", 1, 1, bf_thread_info, {TYPE_INT}},
    {"thread_pool", 2, 3, bf_thread_pool, {TYPE_STR, TYPE_STR, TYPE_INT}},
};

// A second registration (every test registers afresh) replaces the pool of the first.
void register_background() {
    thpool_destroy(background_pool);
    background_pool = thpool_init(2);
    register_builtins(background_builtins);
}
