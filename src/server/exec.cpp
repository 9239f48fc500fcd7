// Child processes. Owns process_table (the children that exec() started, until each has
// exited), sigchild_interrupt and the SIGCHLD set that is blocked around every use of the
// table outside the signal handler.
#include "server/exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "interpreter/execute.h"
#include "interpreter/server_hooks.h"
#include "runtime/hooks.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "server/network.h"
#include "server/tasks.h"

namespace {

constexpr int PROCESS_SLOTS = 256;
constexpr const char *EXECUTABLES_DIRECTORY = "executables/";
constexpr const char *CHILD_PATH = "PATH=/bin:/usr/bin";
constexpr int OUTPUT_TEXT_SIZE = 1000;
constexpr size_t READ_CHUNK_BYTES = 1000;
// What one network pass reads from one output pipe, so that a child writing without pause
// does not hold up the server.
constexpr size_t READ_BYTES_PER_PASS = 65536;
constexpr size_t WRITE_BYTES_PER_PASS = 65536;
constexpr int CHILD_FAILURE_STATUS = 255;

constexpr const char *INVALID_PATH_TEXT = "Invalid path";
constexpr const char *MISSING_TEXT = "Does not exist";
constexpr const char *NOT_A_FILE_TEXT = "Is not a file";
constexpr const char *PIPE_FAILURE_TEXTS[] = {"EXEC: Couldn't create pipe - in",
                                              "EXEC: Couldn't create pipe - out",
                                              "EXEC: Couldn't create pipe - err"};
constexpr const char *FORK_FAILURE_TEXT = "EXEC: Couldn't fork";
constexpr const char *INPUT_FAILURE_TEXT = "EXEC: Couldn't write input";
constexpr const char *STARTED_FORMAT = "EXEC: %s (%d)";
constexpr const char *EXCESS_FORMAT =
    "EXEC: %s (%d) wrote more than %d bytes to standard %s; the rest is discarded\n";

struct task_waiting_on_exec;

// One output pipe of a child and the text collected from it, in binary-string form.
struct child_output {
    task_waiting_on_exec *owner;
    const char *name; // "output" or "error"
    int fd;           // -1 once closed
    Stream *text;
    bool capped; // the text reached the string limit; the rest is read and dropped
};

// One child: made by exec(), in a slot from its fork until deal_with_child_exit has seen its
// exit. Only pid, exited and code are touched by the signal handler.
struct task_waiting_on_exec {
    const char *cmd;                  // "executables/" and the program name
    std::vector<std::string> args;    // the command's elements
    std::vector<std::string> env;     // CHILD_PATH, then the environment's elements
    std::vector<char *> argv, envp;   // null-terminated, pointing into args and env
    std::string input;                // the bytes for standard input
    size_t input_written;
    volatile pid_t pid;               // 0 before the fork
    volatile sig_atomic_t exited;     // the child has exited: code holds its exit code
    volatile sig_atomic_t code;
    int in;                           // the server's end of standard input, -1 once closed
    child_output out, err;
    vmstruct *vm;                     // null once the task is killed (or never suspended)
};

task_waiting_on_exec *process_table[PROCESS_SLOTS];
volatile sig_atomic_t sigchild_interrupt = 0;
sigset_t sigchld_set;

// SIGCHLD blocked for the life of the guard, so that the handler never sees a half-changed
// table.
class sigchld_blocked {
  public:
    sigchld_blocked() { sigprocmask(SIG_BLOCK, &sigchld_set, &saved); }
    ~sigchld_blocked() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
    sigchld_blocked(const sigchld_blocked &) = delete;
    sigchld_blocked &operator=(const sigchld_blocked &) = delete;

  private:
    sigset_t saved;
};

// ---- records ----

void close_fd(int *fd) {
    if (*fd < 0) return;
    network_unregister_fd(*fd);
    close(*fd);
    *fd = -1;
}

task_waiting_on_exec *new_record(const char *path, std::vector<std::string> args,
                                 std::vector<std::string> env, std::string input) {
    auto *r = new task_waiting_on_exec{};
    r->cmd = str_dup(path);
    r->args = std::move(args);
    r->env = std::move(env);
    r->input = std::move(input);
    for (std::string &a : r->args) r->argv.push_back(a.data());
    r->argv.push_back(nullptr);
    for (std::string &e : r->env) r->envp.push_back(e.data());
    r->envp.push_back(nullptr);
    r->in = -1;
    r->out = {r, "output", -1, new_stream(OUTPUT_TEXT_SIZE), false};
    r->err = {r, "error", -1, new_stream(OUTPUT_TEXT_SIZE), false};
    return r;
}

void free_record(task_waiting_on_exec *r) {
    for (int *fd : {&r->in, &r->out.fd, &r->err.fd}) close_fd(fd);
    free_stream(r->out.text);
    free_stream(r->err.text);
    free_str(r->cmd);
    delete r;
}

// ---- output and input ----

// Appends a chunk in binary-string form, while the text stays within the string limit; the
// first chunk that would pass it is logged and dropped, and so is all that follows.
void collect(child_output *o, const char *bytes, int n) {
    if (o->capped) return;
    const char *binary = raw_bytes_to_binary(bytes, n);
    size_t length = strlen(binary);
    Num limit = server_int_option_cached(SVO_MAX_STRING_CONCAT);
    if (static_cast<Num>(stream_length(o->text)) + static_cast<Num>(length) > limit) {
        o->capped = true;
        errlog(EXCESS_FORMAT, o->owner->cmd, static_cast<int>(o->owner->pid),
               stream_length(o->text), o->name);
        return;
    }
    stream_add_bytes(o->text, binary, length);
}

// Reads at most `budget` bytes; the pipe is closed (and no longer watched) at its end or on
// an error, so that a closed pipe is never polled again.
void read_output(child_output *o, size_t budget) {
    char chunk[READ_CHUNK_BYTES];
    for (size_t taken = 0; o->fd >= 0 && taken < budget;) {
        ssize_t n = read(o->fd, chunk, sizeof chunk);
        if (n > 0) {
            collect(o, chunk, static_cast<int>(n));
            taken += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0 || errno != EAGAIN) close_fd(&o->fd);
            return;
        }
    }
}

void output_readable(int, void *data) {
    read_output(static_cast<child_output *>(data), READ_BYTES_PER_PASS);
}

// What is left in a pipe once its child has exited: at most the pipe's capacity, since a
// descendant of the child may still be writing to it.
void read_rest(child_output *o) {
    if (o->fd < 0) return;
    int capacity = fcntl(o->fd, F_GETPIPE_SZ);
    read_output(o, capacity > 0 ? static_cast<size_t>(capacity) : READ_BYTES_PER_PASS);
}

// Writes what the pipe takes now, at most `budget` bytes: -1 on an error, 1 once all input is
// written, 0 while some remains.
int write_input(task_waiting_on_exec *r, size_t budget) {
    for (size_t given = 0; r->input_written < r->input.size() && given < budget;) {
        size_t want = std::min(r->input.size() - r->input_written, budget - given);
        ssize_t n = write(r->in, r->input.data() + r->input_written, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN ? 0 : -1;
        r->input_written += static_cast<size_t>(n);
        given += static_cast<size_t>(n);
    }
    return r->input_written == r->input.size() ? 1 : 0;
}

// Input larger than the pipe goes on as the child reads it. A child that stops reading (its
// end closed) simply gets no more.
void input_writable(int, void *data) {
    auto *r = static_cast<task_waiting_on_exec *>(data);
    int done = write_input(r, WRITE_BYTES_PER_PASS);
    if (done < 0) log_perror(INPUT_FAILURE_TEXT);
    if (done != 0) close_fd(&r->in);
}

// ---- the child ----

void child_write(const char *text) {
    for (size_t left = strlen(text); left > 0;) {
        ssize_t n = write(2, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// In the child only async-signal-safe calls are made: the parent may have other threads.
[[noreturn]] void child_fails(const char *what) {
    const char *reason = strerrordesc_np(errno);
    child_write(what);
    child_write(": ");
    child_write(reason ? reason : "Unknown error");
    child_write("\n");
    _exit(CHILD_FAILURE_STATUS);
}

// The child's three pipe ends become 0, 1 and 2. They are first moved above 2, since any of
// them may itself be 0, 1 or 2 when the server runs with those closed.
void connect_standard_descriptors(const int ends[3]) {
    int moved[3];
    for (int i = 0; i < 3; i++)
        if ((moved[i] = fcntl(ends[i], F_DUPFD, 3)) < 0) child_fails("dup2");
    for (int i = 0; i < 3; i++)
        if (dup2(moved[i], i) < 0) child_fails("dup2");
}

void close_descriptors_from_3(long open_max) {
    if (close_range(3, ~0U, 0) == 0) return;
    for (long fd = 3; fd < open_max; fd++) close(static_cast<int>(fd));
}

[[noreturn]] void run_child(const task_waiting_on_exec *r, const int ends[3], long open_max) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    connect_standard_descriptors(ends);
    close_descriptors_from_3(open_max);
    execve(r->cmd, r->argv.data(), r->envp.data());
    child_fails("execve");
}

// ---- starting a child ----

int first_free_slot() {
    for (int i = 0; i < PROCESS_SLOTS; i++)
        if (!process_table[i]) return i;
    return -1;
}

// pipes[0] is standard input (the child reads), 1 and 2 its output and error (the server
// reads); the server's ends are closed in every child. False after the failing pipe's log
// line, with the ones made closed.
bool make_pipes(int pipes[3][2]) {
    for (int i = 0; i < 3; i++) {
        if (pipe2(pipes[i], O_CLOEXEC) == 0) continue;
        log_perror(PIPE_FAILURE_TEXTS[i]);
        for (int j = 0; j < i; j++)
            for (int fd : pipes[j]) close(fd);
        return false;
    }
    return true;
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void log_start(const task_waiting_on_exec *r) {
    std::string line = str_printf(STARTED_FORMAT, r->cmd, static_cast<int>(r->pid));
    // Names only: values may carry secrets.
    for (const std::string &e : r->env) line += " [" + e.substr(0, e.find('=')) + "]";
    oklog("%s\n", line.c_str());
}

// Forks the child with its pipes; false (logged, nothing left open) on a failure.
bool start_child(task_waiting_on_exec *r) {
    int pipes[3][2];
    if (!make_pipes(pipes)) return false;
    long open_max = sysconf(_SC_OPEN_MAX);
    const int child_ends[3] = {pipes[0][0], pipes[1][1], pipes[2][1]};
    pid_t pid = fork();
    if (pid == 0) run_child(r, child_ends, open_max);
    for (int fd : child_ends) close(fd);
    r->in = pipes[0][1];
    r->out.fd = pipes[1][0];
    r->err.fd = pipes[2][0];
    if (pid < 0) {
        log_perror(FORK_FAILURE_TEXT);
        for (int *fd : {&r->in, &r->out.fd, &r->err.fd}) close_fd(fd);
        return false;
    }
    r->pid = pid;
    log_start(r);
    for (int fd : {r->in, r->out.fd, r->err.fd}) set_nonblocking(fd);
    return true;
}

// Input that fits in the pipe is written at once and the pipe closed; the rest waits for the
// pipe to take it. -1 when the first write fails.
int start_input(task_waiting_on_exec *r) {
    int done = write_input(r, r->input.size());
    if (done < 0) {
        log_perror(INPUT_FAILURE_TEXT);
        close_fd(&r->in);
        return -1;
    }
    if (done == 1) close_fd(&r->in);
    else network_register_fd(r->in, nullptr, input_writable, r);
    return 0;
}

// A record whose first input write failed stays in its slot, without a task, until its child
// exits, so that the exit is still claimed and its pipes are still drained.
error exec_waiter_suspender(vmstruct *vm, void *data) {
    auto *r = static_cast<task_waiting_on_exec *>(data);
    sigchld_blocked guard;
    int slot = first_free_slot();
    if (slot < 0 || !start_child(r)) {
        free_record(r);
        return slot < 0 ? E_QUOTA : E_EXEC;
    }
    process_table[slot] = r;
    bool input_failed = start_input(r) < 0;
    network_register_fd(r->out.fd, output_readable, nullptr, &r->out);
    network_register_fd(r->err.fd, output_readable, nullptr, &r->err);
    if (input_failed) return E_EXEC;
    r->vm = vm;
    return E_NONE;
}

// ---- the built-in ----

bool valid_program_name(const char *name) {
    return name[0] != '\0' && name[0] != '/' && strncmp(name, "..", 2) != 0 &&
           !strstr(name, "/.") && !strstr(name, "./");
}

bool all_strings(Var list) {
    for (Num i = 1; i <= list_length(list); i++)
        if (list.v.list[i].type != TYPE_STR) return false;
    return true;
}

std::vector<std::string> strings_of(Var list) {
    std::vector<std::string> strings;
    for (Num i = 1; i <= list_length(list); i++) strings.emplace_back(list.v.list[i].v.str);
    return strings;
}

package bf_exec(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var command = args[1];
    if (list_length(command) == 0 || !all_strings(command)) return make_error_pack(E_INVARG);
    const char *name = command.v.list[1].v.str;
    if (!valid_program_name(name)) return make_raise_pack(E_INVARG, INVALID_PATH_TEXT, zero);
    if (args.has(3) && !all_strings(args[3])) return make_error_pack(E_INVARG);
    std::string path = std::string(EXECUTABLES_DIRECTORY) + name;
    std::string input;
    if (args.has(2)) {
        int length;
        const char *bytes = binary_to_raw_bytes(args.str(2), &length);
        if (!bytes) return make_error_pack(E_INVARG);
        input.assign(bytes, static_cast<size_t>(length));
    }
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return make_raise_pack(E_INVARG, MISSING_TEXT, zero);
    if (!S_ISREG(st.st_mode)) return make_raise_pack(E_INVARG, NOT_A_FILE_TEXT, zero);
    std::vector<std::string> env{CHILD_PATH};
    if (args.has(3))
        for (std::string &e : strings_of(args[3])) env.push_back(std::move(e));
    task_waiting_on_exec *r =
        new_record(path.c_str(), strings_of(command), std::move(env), std::move(input));
    return make_suspend_pack(exec_waiter_suspender, r);
}

// {exit code, standard output, standard error}, with what was left in the pipes.
Var exec_result(task_waiting_on_exec *r) {
    read_rest(&r->out);
    read_rest(&r->err);
    Var result = new_list(3);
    result.v.list[1] = int_var(r->code);
    result.v.list[2] = str_var(str_dup_n(stream_contents(r->out.text),
                                         static_cast<size_t>(stream_length(r->out.text))));
    result.v.list[3] = str_var(str_dup_n(stream_contents(r->err.text),
                                         static_cast<size_t>(stream_length(r->err.text))));
    return result;
}

// Offers the tasks that still wait, in slot order. A killed task's child is not signalled: its
// record stays until the child exits.
task_enum_action exec_waiter_enumerator(task_closure closure, void *data) {
    sigchld_blocked guard;
    for (task_waiting_on_exec *r : process_table) {
        if (!r || !r->vm) continue;
        task_enum_action action = closure(r->vm, r->cmd, data);
        if (action == TEA_KILL) r->vm = nullptr; // the closure has freed it
        if (action != TEA_CONTINUE) return action;
    }
    return TEA_CONTINUE;
}

constexpr bf_spec exec_builtins[] = {
    {"exec", 1, 3, bf_exec, {TYPE_LIST, TYPE_STR, TYPE_LIST}},
};

} // namespace

int exec_exit_code(int wait_status) {
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

int exec_complete(pid_t pid, int code) {
    for (task_waiting_on_exec *r : process_table) {
        if (!r || r->pid != pid || r->exited) continue;
        r->code = code;
        r->exited = 1;
        sigchild_interrupt = 1;
        return 1;
    }
    return 0;
}

void deal_with_child_exit() {
    if (!sigchild_interrupt) return;
    sigchld_blocked guard;
    sigchild_interrupt = 0;
    for (task_waiting_on_exec *&slot : process_table) {
        if (!slot || !slot->exited) continue;
        task_waiting_on_exec *r = slot;
        slot = nullptr;
        if (r->vm) resume_task(r->vm, exec_result(r));
        free_record(r);
    }
}

void register_exec() {
    sigemptyset(&sigchld_set);
    sigaddset(&sigchld_set, SIGCHLD);
    register_task_queue(exec_waiter_enumerator);
    register_builtins(exec_builtins);
}
