// Background jobs and their built-ins. Owns the job table (background_process_table), the
// numbering of its handles and the main pool. A job works on a private copy of its values
// made on the main thread, and its result is read only after its byte has been seen.
#include "server/background.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "interpreter/hooks.h"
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
constexpr const char *TOO_MANY_JOBS_TEXT = "Can't create a new thread\n";
constexpr const char *WAITING_STATUS = "waiting on thread %d";
constexpr int DEFAULT_MAX_BACKGROUND_THREADS = 20;

static package run_inline(background_callback callback, Var args, char *title) {
    Var result = none;
    callback(args, &result);
    free_var(args);
    free_str(title);
    return make_var_pack(result);
}

// More jobs than the option allows; compared unsigned, so that a negative option sets no limit.
static bool too_many_jobs() {
    auto limit = static_cast<int64_t>(
        server_int_option("max_background_threads", DEFAULT_MAX_BACKGROUND_THREADS));
    return static_cast<uint64_t>(background_process_table.size()) > static_cast<uint64_t>(limit);
}

package background_thread(background_callback callback, Var args, char *title) {
    if (!get_thread_mode()) return run_inline(callback, args, title);
    if (too_many_jobs()) {
        errlog("%s", TOO_MANY_JOBS_TEXT);
        free_var(args);
        free_str(title);
        return make_error_pack(E_QUOTA);
    }
    Var own = background_private_copy(args);
    free_var(args);
    background_waiter *job = make_background_waiter(callback, own, title, nullptr);
    if (!job) return make_error_pack(E_QUOTA);
    return make_suspend_pack(background_suspender, job);
}

void make_error_map(error code, const char *msg, Var *out) {
    Var map = new_map();
    map = mapinsert(map, str_dup_var("error"), err_var(code));
    *out = mapinsert(map, str_dup_var("message"), str_dup_var(msg));
}

// ---- private copies -----------------------------------------------------------------------

namespace {

// A list or map being copied: its parts (elements, or keys and values in turn; borrowed) and
// the copies of those done so far.
struct copy_in_progress {
    Var original;
    std::vector<Var> parts;
    std::vector<Var> copies;
};

std::vector<Var> parts_of(Var v) {
    std::vector<Var> parts;
    if (v.type == TYPE_LIST) {
        parts.assign(v.v.list + 1, v.v.list + 1 + list_length(v));
        return parts;
    }
    parts.reserve(2 * maplength(v));
    mapforeach(
        v,
        [](Var key, Var value, void *data, int) {
            static_cast<std::vector<Var> *>(data)->push_back(key);
            static_cast<std::vector<Var> *>(data)->push_back(value);
            return 0;
        },
        &parts);
    return parts;
}

// Consumes the copies; answers the new list or map.
Var built_from(const copy_in_progress &c) {
    if (c.original.type == TYPE_LIST) {
        Var list = new_list(static_cast<int>(c.copies.size()));
        std::copy(c.copies.begin(), c.copies.end(), list.v.list + 1);
        return list;
    }
    Var map = new_map();
    for (size_t i = 0; i < c.copies.size(); i += 2)
        map = mapinsert(map, c.copies[i], c.copies[i + 1]);
    return map;
}

// Walks the value with a work list of its own, since values nest without bound; every copy is
// remembered by the block it copies, holding one reference until the walk ends.
class private_copier {
  public:
    ~private_copier() {
        for (auto &entry : made)
            free_var(entry.second);
    }

    Var copy(Var root) {
        Var done;
        if (copied_at_once(root, &done)) return done;
        open(root);
        for (;;) {
            copy_in_progress &top = in_progress.back();
            if (top.copies.size() < top.parts.size()) {
                Var part = top.parts[top.copies.size()];
                if (copied_at_once(part, &done)) top.copies.push_back(done);
                else open(part); // top is not used again before this one closes
                continue;
            }
            done = built_from(top);
            made.emplace(top.original.v.ptr, var_ref(done));
            in_progress.pop_back();
            if (in_progress.empty()) return done;
            in_progress.back().copies.push_back(done);
        }
    }

  private:
    std::unordered_map<const void *, Var> made;
    std::vector<copy_in_progress> in_progress;

    // True, with a new reference in *out, for a value that needs no walk of its own: a scalar,
    // an object, a string, or a block copied before.
    bool copied_at_once(Var v, Var *out) {
        if (!v.is_complex() || !v.v.ptr) {
            *out = v;
            return true;
        }
        auto seen = made.find(v.v.ptr);
        if (seen != made.end()) {
            *out = var_ref(seen->second);
            return true;
        }
        if (v.type == TYPE_STR) {
            Var s = str_var(str_dup_n(v.v.str, static_cast<size_t>(memo_strlen(v.v.str))));
            made.emplace(v.v.ptr, s);
            *out = var_ref(s);
            return true;
        }
        if (v.type == TYPE_LIST || v.type == TYPE_MAP) return false;
        *out = var_ref(v);
        return true;
    }

    void open(Var v) {
        copy_in_progress c{v, parts_of(v), {}};
        c.copies.reserve(c.parts.size());
        in_progress.push_back(std::move(c));
    }
};

} // namespace

Var background_private_copy(Var v) {
    return private_copier().copy(v);
}

// ---- the job table ------------------------------------------------------------------------

// The next handle not in use. Handles wrap to 1 rather than overflow when the table never
// empties.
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

error background_suspender(vmstruct *vm, void *data) {
    background_waiter *job = static_cast<background_waiter *>(data);
    if (!check_user_task_limit(vm->activ_stack[0].progr)) {
        deallocate_background_waiter(job);
        return E_QUOTA;
    }
    background_hand_off(job, vm);
    return E_NONE;
}

void background_hand_off(background_waiter *job, vmstruct *vm) {
    job->vm = vm;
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
    if (job->active) {
        resume_task(job->vm, job->result);
        job->result = none;
    }
    deallocate_background_waiter(job);
}

task_enum_action background_enumerator(task_closure closure, void *data) {
    for (auto &[handle, job] : background_process_table) {
        if (!job->active) continue;
        char status[40];
        snprintf(status, sizeof status, WAITING_STATUS, handle);
        task_enum_action action = closure(job->vm, status, data);
        if (action == TEA_KILL) { // the closure has freed the task
            job->active = false;
            job->vm = nullptr;
        }
        if (action != TEA_CONTINUE) return action;
    }
    return TEA_CONTINUE;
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

// Replaces the main pool with one of count workers (none for 0); false, the old pool kept,
// when the new one cannot be made. Jobs still queued on the old pool move to the new one, or
// run here when there is none; the old pool retires without waiting for its busy workers.
static bool replace_background_pool(int count) {
    thpool_ *fresh = nullptr;
    if (count > 0 && !(fresh = thpool_init(count))) return false;
    thpool_ *old = background_pool;
    background_pool = fresh;
    if (old) {
        thpool_move_work(old, fresh);
        thpool_destroy(old);
    }
    return true;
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
    return replace_background_pool(static_cast<int>(count)) ? make_int_pack(1)
                                                              : make_error_pack(E_QUOTA);
}

constexpr bf_spec background_builtins[] = {
    {"threads", 0, 0, bf_threads},
    {"thread_info", 1, 1, bf_thread_info, {TYPE_INT}},
    {"thread_pool", 2, 3, bf_thread_pool, {TYPE_STR, TYPE_STR, TYPE_INT}},
};

// Before the first worker starts. A second registration (every test registers afresh)
// replaces the pool of the first.
void register_background() {
    replace_background_pool(2);
    register_task_queue(background_enumerator);
    register_builtins(background_builtins);
}
