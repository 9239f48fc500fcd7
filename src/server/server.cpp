// The server process: start-up and its command line, the main loop with its signals,
// checkpoints and panic, the server side of connections and listeners with the server
// options, the emergency console, and the server built-ins. Each section says which of its
// parts are still stand-ins.
#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "database/db_file.h"
#include "database/db_io.h"
#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "database/garbage.h"
#include "database/quota.h"
#include "database/waif.h"
#include "language/disassemble.h"
#include "language/parser.h"
#include "language/unparse.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/numbers.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/timers.h"
#include "runtime/utils.h"
#include "interpreter/execute.h"
#include "interpreter/functions.h"
#include "interpreter/task_hooks.h"
#include "server/background.h"
#include "server/exec.h"
#include "server/linenoise.h"
#include "server/network.h"
#include "server/net_proto.h"
#include "server/network_hooks.h"
#include "server/parse_cmd.h"
#include "server/tasks.h"
#include "server/version.h"

bool in_emergency_mode = false;

// ==== start-up, command line and shutdown ====
// No stand-ins.

namespace {

// The process's argument area, which process listings show.
char *cmdline_buffer = nullptr;
size_t cmdline_buflen = 0;

// The server's own process id, recorded before the start lines; a panicking checkpoint child
// signals it.
pid_t parent_pid = getpid();

bool shutdown_triggered = false;
std::string shutdown_message;

// ---- the command line ----

// One option letter: whether a word follows it, and what it does with that word (false: a
// usage error).
struct option_spec {
    char letter;
    bool takes_operand;
    bool (*apply)(startup_options *o, const char *operand);
};

bool read_type_code(const char *text, int32_t *code) {
    const char *end = text + strlen(text);
    auto [stop, ec] = std::from_chars(text, end, *code);
    return text != end && ec == std::errc() && stop == end;
}

constexpr option_spec option_specs[] = {
    {'c', true,
     [](startup_options *o, const char *line) {
         o->script_line = line;
         return true;
     }},
    {'e', false,
     [](startup_options *o, const char *) {
         o->emergency = true;
         return true;
     }},
    {'f', true,
     [](startup_options *o, const char *file) {
         if (!o->script_line) o->file_first = true;
         o->script_file = file;
         return true;
     }},
    {'l', true,
     [](startup_options *o, const char *file) {
         o->log_file = file;
         return true;
     }},
    {'m', false,
     [](startup_options *o, const char *) {
         o->clear_last_move = true;
         return true;
     }},
    {'v', false,
     [](startup_options *o, const char *) {
         o->version = true;
         return true;
     }},
    {'w', true, [](startup_options *o, const char *code) { return read_type_code(code, &o->waif_type); }},
};

const option_spec *find_option_spec(char letter) {
    for (const option_spec &spec : option_specs)
        if (letter && spec.letter == letter) return &spec;
    return nullptr;
}

constexpr char USAGE_FIRST_LINE[] =
    "Usage: %s [-e] [-f script-file] [-c script-line] [-l log-file] [-m] [-w waif-type] %s %s\n";
constexpr const char *USAGE_LINES[] = {
    "Options:\n",
    "\t-v\t\tcurrent version\n",
    "\t-e\t\temergency wizard mode\n",
    "\t-f\t\tfile to load and pass to `#0:do_start_script()'\n",
    "\t-c\t\tline to pass to `#0:do_start_script()'\n",
    "\t-l\t\toptional log file\n",
    "\t-m\t\tclear the last_move builtin property on all objects\n",
    "\t-w\t\tconvert waifs from the specified type to the proper type (check with typeof(waif) in "
    "your Vesk)\n\n",
    "The emergency mode switch (-e) may not be used with either the file (-f) or line (-c) "
    "options.\n\n",
    "Both the file and line options may be specified. Their order on the command line determines "
    "the order of their invocation.\n\n",
    "Examples: \n",
};
constexpr const char *USAGE_EXAMPLES[] = {
    "\t%s -c '$enable_logins()' -f start.vesk world.db world.db.new 7777\n",
    "\t%s world.db world.db.new\n",
};

void print_usage(const char *program) {
    fprintf(stderr, USAGE_FIRST_LINE, program, db_usage_string(), network_usage_string());
    for (const char *line : USAGE_LINES) fputs(line, stderr);
    for (const char *example : USAGE_EXAMPLES) fprintf(stderr, example, program);
}

// Which address families the network words restrict with -4 or -6 (the TCP layer reads the
// addresses themselves): the words that take an operand are skipped with it.
listener_families restricted_families(int argc, char **argv) {
    listener_families given{false, false};
    for (int i = 0; i < argc; i++) {
        if (!strcmp(argv[i], "-4")) given.ipv4 = true;
        if (!strcmp(argv[i], "-6")) given.ipv6 = true;
        if (!strcmp(argv[i], "-4") || !strcmp(argv[i], "-6") || !strcmp(argv[i], "-p")) i++;
    }
    return given;
}

// ---- the log, the standard streams and the start lines ----

bool open_log(const startup_options &o) {
    if (!o.log_file) {
        set_log_file(stderr);
        return true;
    }
    FILE *f = fopen(o.log_file, "a");
    if (!f) {
        perror("Error opening specified log file");
        return false;
    }
    set_log_file(f);
    set_log_file_name(o.log_file);
    return true;
}

constexpr const char *BANNER[] = {
    " __      __        _                   _",
    " \\ \\    / /_ _ _ _| |_ ___ _ _ ___ _ | |",
    "  \\ \\/\\/ / _` | ' \\  _/ _ \\ '_/ -_) || |",
    "   \\_/\\_/\\__,_|_||_\\__\\___/_| \\___|_||_|",
};

void log_banner() {
    for (const char *line : BANNER) applog(1, "%s\n", line);
    applog(1, "    version %s\n", server_version_string());
    applog(1, "\n");
}

// Closing standard output or error would let the next socket or file take descriptor 1 or 2
// and receive stray output; they are pointed at /dev/null instead.
void silence_standard_streams(bool out, bool err) {
    if (!out && !err) return;
    fflush(stdout);
    fflush(stderr);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        log_perror("Opening /dev/null");
        return;
    }
    if (out) dup2(null, STDOUT_FILENO);
    if (err) dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) close(null);
}

void log_start_lines() {
    applog(1, "STARTING: Version %s (%ld-bit) of the Vantorel/Ostrevan server\n", server_version_string(),
           static_cast<long>(sizeof(Num) * CHAR_BIT));
    oklog("          (Using %s protocol)\n", network_protocol_name());
    oklog("          (Task timeouts measured in %s seconds.)\n",
          virtual_timer_available() ? "server CPU" : "wall-clock");
    oklog("          (Process id %ld)\n", static_cast<long>(parent_pid));
    if (waif_conversion_type != 13)
        applog(6, "(Using type '%i' for waifs; will convert to '%i' at next checkpoint)\n", waif_conversion_type,
               13);
}

// ---- listeners ----

struct initial_listeners {
    slistener *ipv4 = nullptr;
    slistener *ipv6 = nullptr;
};

// Bound, not yet listening; false when none of the wanted ones could be made.
bool create_initial_listeners(Var desc, listener_families wanted, initial_listeners *made) {
    error e = E_NONE;
    if (wanted.ipv4 && !(made->ipv4 = new_slistener(SYSTEM_OBJECT, desc, 1, &e, false)))
        errlog("Error creating IPv4 listener.\n");
    if (wanted.ipv6 && !(made->ipv6 = new_slistener(SYSTEM_OBJECT, desc, 1, &e, true)))
        errlog("Error creating IPv6 listener.\n");
    if (made->ipv4 || made->ipv6) return true;
    errlog("Can't create initial connection point!\n");
    return false;
}

// IPv4 first; one that does not start is released. False when none starts.
bool start_initial_listeners(initial_listeners *made) {
    bool any = false;
    for (slistener **l : {&made->ipv4, &made->ipv6}) {
        if (!*l) continue;
        if (start_listener(*l)) {
            any = true;
            continue;
        }
        free_slistener(*l);
        *l = nullptr;
    }
    return any;
}

void free_initial_listeners(initial_listeners *made) {
    for (slistener **l : {&made->ipv4, &made->ipv6}) {
        if (*l) free_slistener(*l);
        *l = nullptr;
    }
}

// ---- the random generators ----

constexpr size_t SEED_BYTES = 32;

bool seed_random_generators() {
    oklog("RANDOM: seeding from /dev/random\n");
    int fd = open("/dev/random", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errlog("Can't open /dev/random!\n");
        return false;
    }
    unsigned char seed[SEED_BYTES];
    size_t have = 0;
    while (have < SEED_BYTES) {
        ssize_t n = read(fd, seed + have, SEED_BYTES - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            errlog("Can't read /dev/random!\n");
            close(fd);
            return false;
        }
        have += static_cast<size_t>(n);
        if (have < SEED_BYTES) oklog("RANDOM: seeding ... (more bytes required)\n");
    }
    close(fd);
    key_random_keystream(seed, sizeof seed);
    return true;
}

// ---- the start-up scripts ----

Var clean_line(const char *bytes, size_t length) {
    return str_dup_var(raw_bytes_to_clean(bytes, static_cast<int>(std::min<size_t>(length, INT_MAX))));
}

// Consumes lines.
void run_do_start_script(Var lines) {
    Var result = none;
    switch (run_server_task(NOTHING, obj_var(SYSTEM_OBJECT), "do_start_script", lines, "", &result)) {
    case OUTCOME_FINISHED: {
        Stream *s = new_stream(100);
        unparse_value(s, result);
        oklog("SCRIPT: => %s\n", stream_contents(s));
        free_stream(s);
        free_var(result);
        break;
    }
    case OUTCOME_ABORTED: oklog("SCRIPT: *Aborted*\n"); break;
    case OUTCOME_SUSPENDED: oklog("SCRIPT: *Suspended*\n"); break;
    }
}

void do_script_line(const char *text) {
    Var lines = new_list(1);
    lines.v.list[1] = clean_line(text, strlen(text));
    run_do_start_script(lines);
}

void do_script_file(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) panic_vesk("%s", strerror(errno));
    Var lines = new_list(0);
    char *line = nullptr;
    size_t size = 0;
    for (ssize_t n; (n = getline(&line, &size, f)) >= 0;) {
        size_t length = static_cast<size_t>(n);
        if (length > 0 && line[length - 1] == '\n') length--;
        lines = listappend(lines, clean_line(line, length));
    }
    int failure = ferror(f) ? errno : 0;
    free(line);
    fclose(f);
    if (failure) panic_vesk("%s", strerror(failure));
    run_do_start_script(lines);
}

// ---- after the console: what the file kept and the start-up hooks ----

void queue_pending_values() {
    Var pending = take_pending_list();
    for (Num i = 1; i <= list_length(pending); i++) queue_anonymous_object(pending.v.list[i]);
    free_var(pending);
}

void disconnect_checkpointed_connections() {
    Var pairs = take_checkpointed_connections();
    for (Num i = 1; i <= list_length(pairs); i++) {
        Var pair = pairs.v.list[i];
        Var args = new_list(1);
        args.v.list[1] = var_ref(pair.v.list[1]);
        run_server_task(pair.v.list[1].v.obj, pair.v.list[2], "user_disconnected", args, "", nullptr);
    }
    free_var(pairs);
}

// Steps 1 to 3: false after the version, a message or the usage text, for an exit with
// status 1.
bool read_command_line(int argc, char **argv, startup_options *options, Var *desc,
                       listener_families *families) {
    const char *program = argv[0];
    bool ok = parse_startup_options(&argc, &argv, options);
    if (ok && options->version) {
        fprintf(stderr, "Vantorel version %s\n", server_version_string());
        return false;
    }
    if (!open_log(*options)) return false;
    log_banner();
    ok = ok && db_initialize(&argc, &argv);
    if (ok) {
        *families = initial_listener_families(argc, argv);
        ok = network_initialize(argc, argv, desc);
    }
    if (!ok) print_usage(program);
    return ok;
}

// Steps 6 to 10: false after a message, for an exit with status 1.
bool prepare_world(Var desc, listener_families families, initial_listeners *listeners) {
    register_bi_functions();
    if (!create_initial_listeners(desc, families, listeners) || !db_load()) return false;
    free_reordered_rt_env_values();
    load_server_options();
    set_system_object_integer_limits();
    if (!seed_random_generators()) return false;
    install_signal_handlers();
    return true;
}

// A start that fails once the built-ins are registered: what it made goes, for an exit with
// status 1 that leaves nothing behind.
int abandon_start(initial_listeners *listeners) {
    free_initial_listeners(listeners);
    unregister_bi_functions();
    return 1;
}

// The console's "abort" and the end of its input exit inside the console. The exit destroys
// the registry's tables, whose entries would then be lost rather than released: they are
// released first, as every other exit releases them.
void release_builtins_at_console_exit() {
    if (in_emergency_mode) unregister_bi_functions();
}

// Step 13: false for "quit", after which the shutdown goes on from its collection.
bool run_emergency_console() {
    atexit(release_builtins_at_console_exit);
    return emergency_mode() == CONSOLE_CONTINUE;
}

// Steps 15 to 18, once the listeners listen.
void open_for_business() {
    queue_pending_values();
    disconnect_checkpointed_connections();
    run_server_task(NOTHING, obj_var(SYSTEM_OBJECT), "server_started", new_list(0), "", nullptr);
    set_checkpoint_timer();
}

} // namespace

bool parse_startup_options(int *argc, char ***argv, startup_options *o) {
    int left = *argc - 1;
    char **word = *argv + 1;
    bool ok = true;
    for (; ok && left > 0 && word[0][0] == '-'; left--, word++) {
        const option_spec *spec = find_option_spec(word[0][1]);
        const char *operand = nullptr;
        if (spec && spec->takes_operand && left < 2) spec = nullptr;
        if (spec && spec->takes_operand) {
            operand = *++word;
            left--;
        }
        ok = spec && spec->apply(o, operand);
        if (ok && o->version) break;
    }
    *argc = left;
    *argv = word;
    return ok && (o->version || !(o->emergency && (o->script_file || o->script_line)));
}

// With exactly one family restricted, only that family listens: "-4 127.0.0.1" alone must
// keep the server local. With neither or both, both do.
listener_families initial_listener_families(int argc, char **argv) {
    listener_families restricted = restricted_families(argc, argv);
    if (restricted.ipv4 != restricted.ipv6) return restricted;
    return {true, true};
}

void record_argument_area(int argc, char **argv) {
    cmdline_buffer = nullptr;
    if (argc < 1 || !argv[0]) return;
    char *end = argv[0] + strlen(argv[0]);
    for (int i = 1; i < argc && argv[i] == end + 1; i++) end = argv[i] + strlen(argv[i]);
    cmdline_buffer = argv[0];
    cmdline_buflen = static_cast<size_t>(end - argv[0]) + 1;
}

void set_server_cmdline(const char *text) {
    if (!cmdline_buffer) return;
    size_t last = cmdline_buflen - 1;
    size_t length = strnlen(text, last);
    memcpy(cmdline_buffer, text, length);
    memset(cmdline_buffer + length, ' ', last - length);
    cmdline_buffer[last] = '\0';
}

void run_start_scripts(const startup_options &options) {
    std::pair<const char *, void (*)(const char *)> scripts[] = {{options.script_file, do_script_file},
                                                                  {options.script_line, do_script_line}};
    if (!options.file_first) std::swap(scripts[0], scripts[1]);
    for (auto [text, run] : scripts)
        if (text) run(text);
}

void request_shutdown(const char *reason) {
    shutdown_message += reason;
    shutdown_triggered = true;
}

int shutdown_server(shutdown_entry entry) {
    if (entry == SHUTDOWN_FROM_START) {
        std::string reason = std::exchange(shutdown_message, {});
        applog(6, "SHUTDOWN: %s\n", reason.c_str());
        send_shutdown_message(reason.c_str());
        network_shutdown();
    }
    shutdown_triggered = false;
    free_closed_task_queues();
    gc_collect();
    int written = db_shutdown();
    db_clear_ancestor_cache();
    sqlite_shutdown();
    curl_shutdown();
    pcre_shutdown();
    unregister_bi_functions();
    return written ? 0 : 1;
}

int server_main(int argc, char **argv) {
    record_argument_area(argc, argv);
    startup_options options;
    Var desc = none;
    listener_families families{true, true};
    if (!read_command_line(argc, argv, &options, &desc, &families)) return 1;
    clear_last_move = options.clear_last_move;
    waif_conversion_type = options.waif_type;
    silence_standard_streams(!options.emergency, options.log_file != nullptr);
    parent_pid = getpid();
    log_start_lines();
    initial_listeners listeners;
    bool prepared = prepare_world(desc, families, &listeners);
    free_var(desc);
    if (!prepared) return abandon_start(&listeners);
    reset_command_history();
    run_start_scripts(options);
    if (options.emergency && !run_emergency_console()) {
        free_initial_listeners(&listeners);
        return shutdown_server(SHUTDOWN_FROM_COLLECTION);
    }
    if (!start_initial_listeners(&listeners)) return abandon_start(&listeners);
    open_for_business();
    while (main_loop_pass()) {}
    return shutdown_server(SHUTDOWN_FROM_START);
}

// ==== main loop, signals, checkpoints and panic ====
// No stand-ins.

int (*fork_server_fault)() = nullptr;

namespace {

// Why a checkpoint was asked for.
enum checkpoint_request : sig_atomic_t {
    CHECKPOINT_NONE = 0,
    CHECKPOINT_BY_TIMER = 1,
    CHECKPOINT_BY_SIGNAL = 2,
    CHECKPOINT_BY_BUILTIN = 3,
};
// What the reaped checkpoint child did; the hook is told the value less one.
enum checkpoint_result : sig_atomic_t {
    CHECKPOINT_NOT_FINISHED = 0,
    CHECKPOINT_FAILED = 1,
    CHECKPOINT_SUCCEEDED = 2,
};

// Written by the signal handlers (and the checkpoint timer), read and cleared by the loop.
volatile sig_atomic_t shutdown_signal_received = 0;
volatile sig_atomic_t usr1_received = 0;
volatile sig_atomic_t usr2_received = 0;
volatile sig_atomic_t checkpoint_requested = CHECKPOINT_NONE;
volatile sig_atomic_t checkpoint_finished = CHECKPOINT_NOT_FINISHED;
// The checkpoint child that fork_server made, 0 when none runs: only its exit reports a
// checkpoint, whatever other children the handler reaps.
static_assert(sizeof(sig_atomic_t) >= sizeof(pid_t));
volatile sig_atomic_t checkpoint_pid = 0;
// The writing end of the wake-up pipe, -1 when there is none.
volatile sig_atomic_t wake_fd = -1;

bool reopen_logfile_requested = false;
timer_id last_checkpoint_timer = -1;
bool in_child = false;
bool in_panic = false;
int wake_pipe[2] = {-1, -1};

// The thread that runs the loop, the tasks and the panic dump; captured while statics
// initialise, as the timers do.
const pthread_t server_main_thread = pthread_self();

// ---- the signal handlers: they record, reap or panic, nothing else ----

// A signal that arrives between the loop's checks and its wait would otherwise wait out the
// whole timeout: each handler makes the network pass return at once.
void wake_main_loop() {
    int fd = wake_fd;
    if (fd >= 0 && write(fd, "", 1) < 0) {} // a full pipe is awake already
}

void shutdown_signal(int) {
    int saved = errno;
    shutdown_signal_received = 1;
    wake_main_loop();
    errno = saved;
}

void handle_user_defined_signal(int sig) {
    int saved = errno;
    (sig == SIGUSR1 ? usr1_received : usr2_received) = 1;
    wake_main_loop();
    errno = saved;
}

void child_completed_signal(int) {
    int saved = errno;
    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
        if (exec_complete(pid, exec_exit_code(status)) || pid != checkpoint_pid) continue;
        checkpoint_pid = 0;
        checkpoint_finished = status == 0 ? CHECKPOINT_SUCCEEDED : CHECKPOINT_FAILED;
    }
    wake_main_loop();
    errno = saved;
}

void panic_signal(int sig) { panic_vesk("Caught signal %d", sig); }

void checkpoint_timer(timer_id, void *) {
    checkpoint_requested = CHECKPOINT_BY_TIMER;
    wake_main_loop();
}

struct signal_entry {
    int sig;
    void (*handler)(int);
};
constexpr signal_entry signal_table[] = {
    {SIGINT, shutdown_signal},
    {SIGTERM, shutdown_signal},
    {SIGUSR1, handle_user_defined_signal},
    {SIGUSR2, handle_user_defined_signal},
    {SIGCHLD, child_completed_signal},
    {SIGILL, panic_signal},
    {SIGQUIT, panic_signal},
    {SIGSEGV, panic_signal},
    {SIGBUS, panic_signal},
};
constexpr int default_signals[] = {SIGINT, SIGTERM, SIGFPE,  SIGHUP,  SIGILL, SIGQUIT,
                                   SIGSEGV, SIGBUS, SIGUSR1, SIGUSR2, SIGCHLD};

void install_handler(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    // A fault inside the panic must reach the panic again, which then aborts at once; the
    // recording handlers run with every other signal held off.
    bool panics = handler == panic_signal;
    if (panics) sigemptyset(&action.sa_mask);
    else sigfillset(&action.sa_mask);
    action.sa_flags = panics ? SA_NODEFER : SA_RESTART;
    sigaction(sig, &action, nullptr);
}

void drain_wake_pipe(int fd, void *) {
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {}
}

void open_wake_pipe() {
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        log_perror("Making the main loop's wake-up pipe");
        return;
    }
    network_unregister_fd(wake_pipe[0]);
    network_register_fd(wake_pipe[0], drain_wake_pipe, nullptr, nullptr);
    wake_fd = wake_pipe[1];
}

// ---- the passes' steps ----

outcome run_system_hook(const char *verb, Var args, Var *result = nullptr) {
    return run_server_task(NOTHING, obj_var(SYSTEM_OBJECT), verb, args, "", result);
}

Var one_value_list(Var v) {
    Var list = new_list(1);
    list.v.list[1] = v;
    return list;
}

void reopen_log_on_request() { reopen_logfile_requested = true; }
void checkpoint_on_request() { checkpoint_requested = CHECKPOINT_BY_SIGNAL; }

// Each recorded user signal goes to #0:handle_signal; a false value takes the default action.
void offer_user_signals() {
    struct user_signal {
        volatile sig_atomic_t *received;
        const char *name;
        void (*default_action)();
    };
    static const user_signal user_signals[] = {
        {&usr1_received, "SIGUSR1", reopen_log_on_request},
        {&usr2_received, "SIGUSR2", checkpoint_on_request},
    };
    for (const user_signal &s : user_signals) {
        if (!*s.received) continue;
        *s.received = 0;
        Var result = none;
        outcome o = run_system_hook("handle_signal", one_value_list(str_dup_var(s.name)), &result);
        if (o == OUTCOME_FINISHED && !is_true(result)) s.default_action();
        free_var(result);
    }
}

void reopen_log_file() {
    reopen_logfile_requested = false;
    oklog("LOGFILE: Closing due to remote request signal.\n");
    const char *name = get_log_file_name();
    errno = ENOENT; // no name: the log is standard error, which cannot be reopened
    FILE *f = name ? fopen(name, "a") : nullptr;
    if (!f) {
        perror("Error reopening log file.");
        return;
    }
    FILE *old = get_log_file();
    set_log_file(f);
    if (old && old != stderr) fclose(old);
    oklog("LOGFILE: Reopening due to remote request signal.\n");
}

void start_requested_checkpoint() {
    if (checkpoint_requested == CHECKPOINT_BY_SIGNAL) oklog("CHECKPOINTING due to remote request signal.\n");
    checkpoint_requested = CHECKPOINT_NONE;
    run_system_hook("checkpoint_started", new_list(0));
    network_process_io(0); // queued output goes out before the fork
    if (!db_flush(FLUSH_CHECKPOINT)) run_system_hook("checkpoint_finished", one_value_list(int_var(0)));
    set_checkpoint_timer();
}

void report_finished_checkpoint() {
    Num succeeded = checkpoint_finished - 1;
    checkpoint_finished = CHECKPOINT_NOT_FINISHED;
    run_system_hook("checkpoint_finished", one_value_list(int_var(succeeded)));
}

// Newest first: each is marked recycled, its recycle verb runs, its owner gets the quota back
// and it is destroyed; the queue's reference then goes.
void finalize_pending_anonymous() {
    for (Var v : take_values_pending_finalization()) {
        Object *o = v.v.anon;
        dbpriv_set_object_flag(o, OBJFLAG_RECYCLED);
        run_server_task(NOTHING, v, "recycle", new_list(0), "", nullptr);
        incr_quota(dbpriv_object_owner(o));
        db_destroy_anonymous_object(o);
        free_var(v);
    }
}

// A waif's verbs are its class's verbs whose names begin with a colon.
constexpr char WAIF_RECYCLE_VERB[] = ":recycle";

void run_waif_recycle_verb(Var waif) {
    run_server_task(NOTHING, waif, WAIF_RECYCLE_VERB, new_list(0), "", nullptr);
}

// Each destroyed waif's recycle verb runs once; the waifs nothing holds afterwards are freed.
void recycle_waifs() { sweep_destroyed_waifs(run_waif_recycle_verb); }

// Microseconds the network pass may wait: until the next task is due, or a second when none
// waits.
int64_t loop_wait() {
    unsigned next = next_task_start();
    return next == UINT_MAX ? 1000000 : next;
}

constexpr int32_t GC_ROOTS_THRESHOLD = 2000;

// ---- the checkpoint child ----

// A checkpoint whose server died must not rename its file over the newer one a restarted
// server writes: the child dies with its parent, and gives up when the parent is gone already.
void become_checkpoint_child(pid_t parent) {
    in_child = true;
    wake_fd = -1; // the descriptor is closed and its number may go to the file being written
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
}

} // namespace

void request_checkpoint() {
    checkpoint_requested = CHECKPOINT_BY_BUILTIN;
    wake_main_loop();
}

void install_signal_handlers() {
    for (const signal_entry &e : signal_table) install_handler(e.sig, e.handler);
    struct sigaction hangup {};
    sigaction(SIGHUP, nullptr, &hangup);
    if (hangup.sa_handler != SIG_IGN) install_handler(SIGHUP, panic_signal);
    signal(SIGFPE, SIG_IGN);
    open_wake_pipe();
}

void restore_default_signal_handlers() {
    for (int sig : default_signals) signal(sig, SIG_DFL);
}

bool main_loop_pass() {
    if (shutdown_signal_received) {
        shutdown_signal_received = 0;
        request_shutdown("shutdown signal received");
    }
    if (shutdown_triggered) return false;
    offer_user_signals();
    int64_t wait = loop_wait();
    // A checkpoint put off while another ran starts once that one's end has been reported.
    if (checkpoint_requested == CHECKPOINT_NONE && checkpoint_finished == CHECKPOINT_NOT_FINISHED &&
        db_deferred_checkpoint_due())
        checkpoint_requested = CHECKPOINT_BY_TIMER;
    if (gc_roots_count() > GC_ROOTS_THRESHOLD || checkpoint_requested != CHECKPOINT_NONE || gc_run_called())
        gc_collect();
    if (reopen_logfile_requested) reopen_log_file();
    if (checkpoint_requested != CHECKPOINT_NONE) start_requested_checkpoint();
    if (checkpoint_finished != CHECKPOINT_NOT_FINISHED) report_finished_checkpoint();
    finalize_pending_anonymous();
    recycle_waifs();
    network_process_io(wait);
    run_ready_tasks();
    deal_with_child_exit();
    sweep_connections(time(nullptr));
    return true;
}

unsigned checkpoint_interval() {
    int interval = server_int_option("dump_interval", 0);
    return interval < 60 ? 3600 : static_cast<unsigned>(interval);
}

void set_checkpoint_timer() {
    if (last_checkpoint_timer >= 0) cancel_timer(last_checkpoint_timer);
    last_checkpoint_timer = set_timer(checkpoint_interval(), checkpoint_timer, nullptr);
}

int fork_server(const char *subject, pid_t *child) {
    // SIGCHLD waits until the pid is recorded: a child that ends at once is still known.
    sigset_t chld, saved;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &saved);
    pid_t parent = getpid();
    int fault = fork_server_fault ? fork_server_fault() : 0;
    pid_t pid = fault ? -1 : fork();
    int failure = fault ? fault : errno;
    if (pid == 0) become_checkpoint_child(parent);
    if (pid > 0) checkpoint_pid = *child = pid;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid == 0) return 1;
    if (pid > 0) return 0;
    errno = failure;
    log_perror((std::string("Forking ") + subject).c_str());
    return 2;
}

[[noreturn]] void abort_server() {
    restore_default_signal_handlers();
    abort();
}

void panic_vesk(const char *fmt, ...) {
    char message[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    // A worker owns none of what the dump reads, and the main thread goes on meanwhile.
    if (!pthread_equal(pthread_self(), server_main_thread)) {
        errlog("PANIC: %s\n", message);
        abort_server();
    }
    errlog("PANIC%s: %s\n", in_child ? " (in child)" : "", message);
    if (in_panic) {
        errlog("RECURSIVE PANIC: aborting\n");
        abort_server();
    }
    in_panic = true;
    log_command_history();
    if (in_child) {
        errlog("Child shutting down parent via INT signal\n");
        kill(parent_pid, SIGINT);
        _exit(1);
    }
    print_error_backtrace("server panic", [](const char *line) { errlog("%s\n", line); });
    send_shutdown_message("server panic");
    network_shutdown();
    // The file being loaded is the one a recovery needs: a panic dump would replace it.
    if (!db_load_in_progress()) db_flush(FLUSH_PANIC);
    abort_server();
}

// ==== connections, listeners and server options ====
// No stand-ins.

// ---- values pending finalization ----

namespace {

// One queued value with a reference of its own, so that an object the collector queued
// outlives the release of its cycle while it is destroyed, and counts as held should a
// collection run before it is finalized.
struct pending_node {
    pending_node *next;
    Var value;
};

pending_node *pending_head = nullptr; // newest first
uint32_t pending_count = 0;
pending_node *pending_free = nullptr; // spare nodes, used before new ones

pending_node *new_pending_node() {
    if (!pending_free) return new pending_node{};
    pending_node *n = pending_free;
    pending_free = n->next;
    return n;
}

} // namespace

void queue_anonymous_object(Var v) {
    pending_node *n = new_pending_node();
    n->value = var_ref(v);
    n->next = pending_head;
    pending_head = n;
    pending_count++;
}

std::vector<Var> take_values_pending_finalization() {
    std::vector<Var> taken;
    taken.reserve(pending_count);
    while (pending_node *n = pending_head) {
        pending_head = n->next;
        taken.push_back(n->value);
        n->next = pending_free;
        pending_free = n;
    }
    pending_count = 0;
    return taken;
}

// ---- the connection records ----

namespace {

shandle *all_shandles = nullptr;
slistener *all_slisteners = nullptr;
Objid next_unconnected_player = -2;

// How many walks over all_shandles are under way: closed records are freed only when none is,
// so that a hook run from a walk cannot free the record the walk stands on.
int walks_under_way = 0;

void free_closed_shandles() {
    if (walks_under_way > 0) return;
    for (shandle *h = all_shandles, *next; h; h = next) {
        next = h->next;
        if (!h->closed) continue;
        unlink_record(h);
        delete h;
    }
}

// Held while the list is walked or a record is used across a hook.
struct walk_guard {
    walk_guard() { walks_under_way++; }
    ~walk_guard() {
        walks_under_way--;
        free_closed_shandles();
    }
    walk_guard(const walk_guard &) = delete;
    walk_guard &operator=(const walk_guard &) = delete;
};

// The first open record of id, or null.
shandle *find_shandle(Objid id) {
    for (shandle *h = all_shandles; h; h = h->next)
        if (!h->closed && h->player == id) return h;
    return nullptr;
}

shandle *find_unbooted_shandle(Objid id) {
    shandle *h = find_shandle(id);
    return h && !h->boot_requested ? h : nullptr;
}

// The network side goes at once (its queued output written once), the queue is let go; the
// record itself waits on the list, marked closed, until no walk stands on it.
void close_shandle(shandle *h) {
    if (h->closed) return;
    h->closed = true;
    network_close(h->nhandle);
    h->nhandle = nullptr;
    if (h->queue) free_task_queue(h->queue);
    h->queue = nullptr;
}

// The connection's name, copied under its lock.
std::string connection_name(shandle *h) {
    lock_connection_name_mutex(h->nhandle);
    std::string name = network_connection_name(h->nhandle);
    unlock_connection_name_mutex(h->nhandle);
    return name;
}

Var single_object_list(Objid id) {
    Var args = new_list(1);
    args.v.list[1] = obj_var(id);
    return args;
}

// Runs hook on the connection's listener as a server task for player, with {argument}.
void run_listener_hook(Objid listener, const char *hook, Objid player, Objid argument) {
    run_server_task(player, obj_var(listener), hook, single_object_list(argument), "", nullptr);
}

void send_if_printing(shandle *h, const char *option, std::initializer_list<const char *> defaults) {
    if (h->print_messages && h->nhandle) send_message(h->listener, h->nhandle, option, defaults);
}

constexpr const char *SERVER_FULL_LINES[] = {
    "*** Sorry, but the server cannot accept any more connections right now.",
    "*** Please try again later.",
};

void log_new_connection(shandle *h) {
    if (!h->outbound) {
        oklog("ACCEPT: #%ld on %s\n", static_cast<long>(h->player),
              full_network_connection_name(h->nhandle, false).c_str());
        return;
    }
    std::string ip = network_ip_address(h->nhandle);
    lock_connection_name_mutex(h->nhandle);
    oklog("CONNECT: #%ld to %s [%s], port %i\n", static_cast<long>(h->player),
          network_connection_name(h->nhandle), ip.c_str(), network_port(h->nhandle));
    unlock_connection_name_mutex(h->nhandle);
}

shandle *new_connection(slistener *l, nhandle *nh, bool outbound) {
    shandle *h = new shandle{};
    link_at_head(all_shandles, h);
    h->nhandle = nh;
    h->last_input_time = time(nullptr);
    h->player = next_unconnected_player--;
    h->outbound = outbound;
    h->listener = l ? l->oid : SYSTEM_OBJECT;
    h->print_messages = l && l->print_messages;
    h->queue = new_task_queue(h->player, h->listener);
    if (l) {
        // The listener's login verb sees an empty command before any line of the client's.
        new_input_task(h->queue, "", 0, false);
        task_suspend_input(h->queue);
    }
    log_new_connection(h);
    return h;
}

void refuse_connection(slistener *l, nhandle *nh) {
    if (l && l->print_messages)
        send_message(l->oid, nh, "server_full_msg", {SERVER_FULL_LINES[0], SERVER_FULL_LINES[1]});
    lock_connection_name_mutex(nh);
    errlog("SERVER FULL: refusing connection on %s from %s\n", l ? l->name.c_str() : "",
           network_connection_name(nh));
    unlock_connection_name_mutex(nh);
}

constexpr char PROXY_WORD[] = "PROXY";

void receive_line(shandle *h, const char *line, bool out_of_band) {
    if (h->closed) return;
    h->last_input_time = time(nullptr);
    // Telnet negotiation comes out of band and does not count: a proxy's announcement is text.
    if (!out_of_band && !h->client_has_spoken) {
        h->client_has_spoken = true;
        h->proxy_allowed = strncmp(line, PROXY_WORD, sizeof PROXY_WORD - 1) == 0;
    }
    if (h->queue) new_input_task(h->queue, line, h->binary, out_of_band);
}

void close_from_network(shandle *h) {
    if (!h || h->closed) return;
    walk_guard guard;
    lock_connection_name_mutex(h->nhandle);
    oklog("CLIENT DISCONNECTED: %s on %s\n", object_name(h->player), network_connection_name(h->nhandle));
    unlock_connection_name_mutex(h->nhandle);
    h->boot_requested = true;
    run_listener_hook(h->listener, "user_client_disconnected", h->player, h->player);
    close_shandle(h);
}

int find_network_handle_of(Objid player, nhandle **connection) {
    shandle *h = find_unbooted_shandle(player);
    if (!h) return -1;
    *connection = h->nhandle;
    return 0;
}

} // namespace

const connection_events real_connection_events = {
    new_connection, refuse_connection, receive_line, close_from_network, find_network_handle_of,
};
connection_events connection_layer = real_connection_events;

shandle *server_new_connection(slistener *listener, nhandle *connection, bool outbound) {
    return connection_layer.new_connection(listener, connection, outbound);
}

void server_refuse_connection(slistener *listener, nhandle *connection) {
    connection_layer.refuse(listener, connection);
}

void server_receive_line(shandle *connection, const char *line, bool out_of_band) {
    connection_layer.receive_line(connection, line, out_of_band);
}

void server_close(shandle *connection) {
    connection_layer.close(connection);
}

int find_network_handle(Objid player, nhandle **connection) {
    return connection_layer.find_network_handle(player, connection);
}

shandle *all_connections() { return all_shandles; }
slistener *all_listeners() { return all_slisteners; }

void forget_connections() {
    for (shandle *h = all_shandles; h; h = h->next) close_shandle(h);
    int walks = walks_under_way;
    walks_under_way = 0;
    free_closed_shandles();
    walks_under_way = walks;
}

// ---- the events of a connection's life ----

namespace {

// An older connection of the player gives way to the new one h.
const char *redirect(shandle *h, shandle *older, Objid new_id) {
    std::string was = connection_name(older);
    lock_connection_name_mutex(h->nhandle);
    oklog("REDIRECTED: %s, was %s, now %s\n", object_name(new_id), was.c_str(),
          network_connection_name(h->nhandle));
    unlock_connection_name_mutex(h->nhandle);
    send_if_printing(older, "redirect_from_msg", {"*** Redirecting connection to new port ***"});
    send_if_printing(h, "redirect_to_msg", {"*** Redirecting old connection to this port ***"});
    Objid old_listener = older->listener;
    close_shandle(older);
    if (old_listener == h->listener) return "user_reconnected";
    h->boot_requested = true;
    run_listener_hook(old_listener, "user_client_disconnected", new_id, new_id);
    h->boot_requested = false;
    return "user_connected";
}

const char *first_login(shandle *h, Objid new_id, bool created) {
    oklog("%s: %s on %s\n", created ? "CREATED" : "CONNECTED", object_name(new_id),
          full_network_connection_name(h->nhandle, false).c_str());
    if (created) {
        send_if_printing(h, "create_msg", {"*** Created ***"});
        return "user_created";
    }
    send_if_printing(h, "connect_msg", {"*** Connected ***"});
    return "user_connected";
}

shandle *connected_shandle(Objid old_id) {
    shandle *h = find_shandle(old_id);
    if (!h) panic_vesk("Non-existent shandle connected");
    return h;
}

} // namespace

void player_connected(Objid old_id, Objid new_id, bool created) {
    walk_guard guard;
    shandle *older = find_shandle(new_id);
    shandle *h = connected_shandle(old_id);
    h->player = new_id;
    h->login_time = time(nullptr);
    const char *hook = older ? redirect(h, older, new_id) : first_login(h, new_id, created);
    if (!h->closed) run_listener_hook(h->listener, hook, new_id, new_id);
}

void player_connected_silent(Objid old_id, Objid new_id) {
    std::string old_name = object_name(old_id);
    shandle *other = find_shandle(new_id);
    shandle *h = connected_shandle(old_id);
    h->switched_from = old_id;
    h->player = new_id;
    h->login_time = time(nullptr);
    if (other) close_shandle(other);
    lock_connection_name_mutex(h->nhandle);
    oklog("%s %s is now %s on %s\n", old_id < 0 ? "CONNECTED:" : "SWITCHED:", old_name.c_str(),
          object_name(new_id), network_connection_name(h->nhandle));
    unlock_connection_name_mutex(h->nhandle);
    free_closed_shandles();
}

void boot_player(Objid id) {
    if (shandle *h = find_shandle(id)) h->boot_requested = true;
}

int notify(Objid id, const char *line) {
    if (in_emergency_mode) {
        printf("#%ld <- %s\n", static_cast<long>(id), line);
        return 1;
    }
    shandle *h = find_unbooted_shandle(id);
    return h ? network_send_line(h->nhandle, line, true, true) : 1;
}

int is_player_connected(Objid id) { return find_unbooted_shandle(id) ? 1 : 0; }

int is_localhost(Objid id) {
    shandle *h = find_shandle(id);
    return h && network_is_localhost(h->nhandle) ? 1 : 0;
}

void server_suspend_input(Objid player) {
    if (shandle *h = find_shandle(player)) network_suspend_input(h->nhandle);
}

void server_resume_input(Objid player) {
    if (shandle *h = find_shandle(player)) network_resume_input(h->nhandle);
}

void send_shutdown_message(const char *reason) {
    std::string line = std::string("*** Shutting down: ") + reason + " ***";
    for (shandle *h = all_shandles; h; h = h->next)
        if (!h->closed) network_send_line(h->nhandle, line.c_str(), true, true);
}

// ---- the sweep ----

namespace {

constexpr int DEFAULT_CONNECT_TIMEOUT = 300;

// Seconds an unlogged inbound connection may go without input; 0 for no limit.
int64_t connect_timeout(Objid listener) {
    Var v = none;
    if (!get_server_option(listener, "connect_timeout", &v)) return DEFAULT_CONNECT_TIMEOUT;
    return v.type == TYPE_INT && v.v.num > 0 ? v.v.num : 0;
}

// Closes h with its log line and, when it prints them, its message.
void close_with(shandle *h, const char *tag, const char *who, const char *option, const char *default_line) {
    lock_connection_name_mutex(h->nhandle);
    oklog("%s: %s on %s\n", tag, who, network_connection_name(h->nhandle));
    unlock_connection_name_mutex(h->nhandle);
    send_if_printing(h, option, {default_line});
    close_shandle(h);
}

// Appended rather than concatenated: GCC's Release build misreads "#" + std::to_string().
std::string id_text(Objid id) { return std::string("#").append(std::to_string(id)); }

// Each step answers whether it closed h; a hook may have closed it too.
bool sweep_timed_out(shandle *h, time_t now) {
    if (h->outbound || h->login_time != 0) return false;
    int64_t limit = connect_timeout(h->listener);
    if (limit <= 0 || now - h->last_input_time <= limit) return false;
    run_listener_hook(h->listener, "user_disconnected", h->player, h->player);
    if (!h->closed) close_with(h, "TIMEOUT", id_text(h->player).c_str(), "timeout_msg", "*** Timed-out waiting for login. ***");
    return true;
}

bool sweep_recycled(shandle *h) {
    if (h->login_time == 0 || valid(h->player)) return false;
    close_with(h, "RECYCLED", id_text(h->player).c_str(), "recycle_msg", "*** Recycled ***");
    return true;
}

bool sweep_booted(shandle *h) {
    if (!h->boot_requested) return false;
    run_listener_hook(h->listener, "user_disconnected", h->player, h->player);
    if (!h->closed) close_with(h, "DISCONNECTED", object_name(h->player), "boot_msg", "*** Disconnected ***");
    return true;
}

void sweep_switched(shandle *h) {
    Objid from = h->switched_from;
    if (from == 0) return;
    if (is_user(from)) run_listener_hook(h->listener, "user_disconnected", from, from);
    if (!h->closed && is_user(h->player)) run_listener_hook(h->listener, "user_connected", h->player, h->player);
    h->switched_from = 0;
}

} // namespace

void sweep_connections(time_t now) {
    walk_guard guard;
    for (shandle *h = all_shandles; h; h = h->next) {
        // A name lookup holds the network record: it is left alone until the lookup is done.
        if (h->closed || nhandle_refcount(h->nhandle) > 1) continue;
        if (sweep_timed_out(h, now) || sweep_recycled(h) || sweep_booted(h)) continue;
        sweep_switched(h);
    }
}

// ---- listeners ----

slistener *new_slistener(Objid oid, Var desc, int print_messages, error *ee, bool ipv6) {
    slistener *l = new slistener{};
    error e = network_make_listener(l, desc, &l->nlistener, &l->name, &l->ip, &l->port, ipv6);
    if (e != E_NONE) {
        delete l;
        *ee = e;
        return nullptr;
    }
    l->oid = oid;
    l->desc = var_ref(desc);
    l->print_messages = print_messages != 0;
    l->ipv6 = ipv6;
    link_at_head(all_slisteners, l);
    return l;
}

int start_listener(slistener *l) {
    if (!network_listen(l->nlistener)) {
        errlog("LISTEN: Can't start #%ld listening on %s [%s], port %i\n", static_cast<long>(l->oid),
               l->name.c_str(), l->ip.c_str(), l->port);
        return 0;
    }
    oklog("LISTEN: #%ld now listening on %s [%s], port %i\n", static_cast<long>(l->oid),
          l->name.c_str(), l->ip.c_str(), l->port);
    return 1;
}

void free_slistener(slistener *l) {
    network_close_listener(l->nlistener);
    oklog("UNLISTEN: #%ld no longer listening on %s\n", static_cast<long>(l->oid), l->name.c_str());
    unlink_record(l);
    free_var(l->desc);
    delete l;
}

// ---- the database file's server sections ----

void write_values_pending_finalization() {
    dbio_printf("%ld values pending finalization\n", static_cast<long>(pending_count));
    for (pending_node *n = pending_head; n; n = n->next) dbio_write_var(n->value);
}

void write_active_connections() {
    long count = 0;
    for (shandle *h = all_shandles; h; h = h->next) count += h->closed ? 0 : 1;
    dbio_printf("%ld active connections with listeners\n", count);
    for (shandle *h = all_shandles; h; h = h->next)
        if (!h->closed) dbio_printf("%ld %ld\n", static_cast<long>(h->player), static_cast<long>(h->listener));
}

// The values read from the file, until start-up queues them.
static Var pending_list = none;

// Reads a line that must be a decimal count followed by exactly `tail`.
static bool read_counted_line(const char *tail, Num *count) {
    const char *line = dbio_read_string();
    if (dbio_input_failed() || !(isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-')) return false;
    char *end;
    errno = 0;
    long long n = strtoll(line, &end, 10);
    if (errno || strcmp(end, tail) != 0) return false;
    *count = n;
    return true;
}

int read_values_pending_finalization() {
    Num count;
    if (!read_counted_line(" values pending finalization", &count) || count < 0 || count > dbio_input_remaining() / 2) {
        errlog("READ_VALUES_PENDING_FINALIZATION: Bad count.\n");
        return 0;
    }
    free_var(pending_list);
    pending_list = new_list(0);
    for (Num i = 0; i < count && !dbio_input_failed(); i++) pending_list = listappend(pending_list, dbio_read_var());
    return !dbio_input_failed();
}

// The saved connections read from the file, {connection, listener} pairs, until start-up
// reports them.
static Var checkpointed_connections = none;

// Reads the next signed decimal object number of *text into *n, moving past it.
static bool read_objid_field(const char **text, Objid *n) {
    char *end;
    errno = 0;
    long long value = strtoll(*text, &end, 10);
    if (end == *text || errno) return false;
    *n = value;
    *text = end;
    return true;
}

// One line of the section: a connection and a listener, or in the older form the
// connection alone, whose listener is #0.
static bool read_connection_pair(bool with_listeners, Var *pair) {
    const char *line = dbio_read_string();
    Objid connection, listener = SYSTEM_OBJECT;
    if (dbio_input_failed() || !read_objid_field(&line, &connection) ||
        (with_listeners && !read_objid_field(&line, &listener)))
        return false;
    *pair = new_list(2);
    pair->v.list[1] = obj_var(connection);
    pair->v.list[2] = obj_var(listener);
    return true;
}

// The count line's tail after "connections" tells the form: " with listeners", or nothing
// in the older one.
int read_active_connections() {
    if (dbio_input_remaining() == 0) return 1;
    const char *line = dbio_read_string();
    int count;
    int consumed = 0;
    if (dbio_input_failed() || sscanf(line, "%d active connections%n", &count, &consumed) != 1 || consumed == 0 ||
        count < 0 || count > dbio_input_remaining() / 2) {
        errlog("READ_ACTIVE_CONNECTIONS: Bad active connections count.\n");
        return 0;
    }
    const char *tail = line + consumed;
    if (*tail != '\0' && *tail != ' ') {
        errlog("READ_ACTIVE_CONNECTIONS: Bad EOL.\n");
        return 0;
    }
    bool with_listeners = *tail == ' ';
    if (with_listeners && strcmp(tail, " with listeners") != 0) {
        errlog("READ_ACTIVE_CONNECTIONS: Bad listeners tag.\n");
        return 0;
    }
    Var pairs = new_list(0);
    for (int i = 0; i < count; i++) {
        Var pair;
        if (!read_connection_pair(with_listeners, &pair)) {
            errlog("READ_ACTIVE_CONNECTIONS: Bad conn/listener pair.\n");
            free_var(pairs);
            return 0;
        }
        pairs = listappend(pairs, pair);
    }
    free_var(checkpointed_connections);
    checkpointed_connections = pairs;
    return 1;
}

void discard_loaded_server_sections() {
    discard_waiting_tasks();
    free_var(pending_list);
    pending_list = none;
    free_var(checkpointed_connections);
    checkpointed_connections = none;
}

Var take_checkpointed_connections() {
    Var taken = checkpointed_connections.type == TYPE_LIST ? checkpointed_connections : new_list(0);
    checkpointed_connections = none;
    return taken;
}

Var take_pending_list() {
    Var taken = pending_list.type == TYPE_LIST ? pending_list : new_list(0);
    pending_list = none;
    return taken;
}

// ---- server options ----

// The options object oid reads through: its own "server_options" when it has that
// property, else #0's; false when that value is not a valid object.
static bool options_object(Objid oid, Objid *options) {
    static const char property[] = "server_options";
    Objid holder = valid(oid) && db_find_property(obj_var(oid), property, nullptr).ptr ? oid : SYSTEM_OBJECT;
    if (!valid(holder)) return false;
    Var v = none;
    db_prop_handle h = db_find_property(obj_var(holder), property, &v);
    if (!h.ptr || h.built_in || v.type != TYPE_OBJ || !valid(v.v.obj)) return false;
    *options = v.v.obj;
    return true;
}

int get_server_option(Objid oid, const char *name, Var *value) {
    Objid options;
    if (!options_object(oid, &options)) return 0;
    Var v = none;
    db_prop_handle h = db_find_property(obj_var(options), name, &v);
    // A built-in field has no slot to lend its value from: it is no option.
    if (!h.ptr) return 0;
    if (h.built_in) {
        free_var(v);
        return 0;
    }
    *value = v;
    return 1;
}

// The option of #0's options object, borrowed into *v; false when missing.
static bool find_option(const char *name, Var *v) { return get_server_option(SYSTEM_OBJECT, name, v); }

int server_flag_option(const char *name, int defallt) {
    Var v = none;
    return find_option(name, &v) ? is_true(v) : defallt;
}

int server_int_option(const char *name, int defallt) {
    Var v = none;
    if (!find_option(name, &v) || v.type != TYPE_INT) return defallt;
    return static_cast<int32_t>(static_cast<uint32_t>(v.v.num));
}

double server_float_option(const char *name, double defallt) {
    Var v = none;
    return find_option(name, &v) && v.type == TYPE_FLOAT ? v.v.fnum : defallt;
}

const char *server_string_option(const char *name, const char *defallt) {
    Var v = none;
    if (!find_option(name, &v)) return defallt;
    return v.type == TYPE_STR ? v.v.str : nullptr;
}

void set_system_object_integer_limits() {
    static const std::pair<const char *, Num> limits[] = {
        {"maxint", INT64_MAX},
        {"minint", -INT64_MAX}, // not INT64_MIN: its negation would overflow
    };
    if (!valid(SYSTEM_OBJECT)) return;
    for (const auto &[name, value] : limits) {
        db_prop_handle h = db_find_property(obj_var(SYSTEM_OBJECT), name, nullptr);
        if (h.ptr && !h.built_in) db_set_property_value(h, int_var(value));
    }
}

// ---- messages to connections ----

const char *object_name(Objid id) {
    static std::string text;
    text.clear();
    if (valid(id)) text.append(db_object_name(id)).append(" (");
    text.append("#").append(std::to_string(id));
    if (valid(id)) text.append(")");
    return text.c_str();
}

void send_message(Objid listener, nhandle *h, const char *option, std::initializer_list<const char *> defaults) {
    Var message = none;
    if (!get_server_option(listener, option, &message)) {
        for (const char *line : defaults) network_send_line(h, line, true, true);
    } else if (message.type == TYPE_STR) {
        network_send_line(h, message.v.str, true, true);
    } else if (message.type == TYPE_LIST) {
        for (Num i = 1; i <= list_length(message); i++)
            if (message.v.list[i].type == TYPE_STR) network_send_line(h, message.v.list[i].v.str, true, true);
    }
}

// ---- the PROXY line ----

// How much of a client's PROXY line goes into the log.
constexpr int proxy_log_limit = 200;

// The words of a PROXY line: "PROXY", protocol, source and destination addresses, source and
// destination ports; false when there are fewer, when the protocol names another family than
// either address's, or when the source port is no number (the destination port is the
// rewrite's to check). Only numeric forms are taken: the text comes from the client.
static bool split_proxy_line(const char *line, std::vector<std::string> *words) {
    for (const char *at = line; *at;) {
        size_t length = strcspn(at, " ");
        if (length > 0) words->emplace_back(at, length);
        at += length;
        at += strspn(at, " ");
    }
    if (words->size() < 6) return false;
    static const std::pair<const char *, int> families[] = {{"TCP4", AF_INET}, {"TCP6", AF_INET6}};
    unsigned char address[sizeof(in6_addr)];
    uint16_t port;
    for (const auto &[protocol, family] : families)
        if ((*words)[1] == protocol)
            return inet_pton(family, (*words)[2].c_str(), address) == 1 &&
                   inet_pton(family, (*words)[3].c_str(), address) == 1 && parse_port((*words)[4].c_str(), &port);
    return false;
}

int proxy_rewrite_connection(nhandle *h, const char *line) {
    applog(3, "PROXY: Proxy command detected: %.*s\n", proxy_log_limit, line);
    std::vector<std::string> words;
    if (!split_proxy_line(line, &words)) {
        errlog("PROXY: Proxy command parsing failed!\n");
        return 1;
    }
    lock_connection_name_mutex(h);
    std::string old_name = network_connection_name(h);
    unlock_connection_name_mutex(h);
    if (rewrite_connection_name(h, words[2].c_str(), words[3].c_str(), words[2].c_str(), words[5].c_str()) != 0) {
        errlog("PROXY: Proxy rewrite failed.\n");
        return 1;
    }
    lock_connection_name_mutex(h);
    applog(3, "PROXY: connection_name changed from `%s` to `%s`\n", old_name.c_str(), network_connection_name(h));
    unlock_connection_name_mutex(h);
    return 0;
}

// Only the client's first line may announce a proxy, once: a later one would let the client
// rename itself at will.
int proxy_connected(Objid id, const char *line) {
    shandle *h = find_shandle(id);
    if (!h) return -1;
    if (!h->proxy_allowed) {
        errlog("PROXY: Proxy command refused: not the connection's first line.\n");
        return 1;
    }
    h->proxy_allowed = false;
    return proxy_rewrite_connection(h->nhandle, line);
}

// ==== the emergency console ====
// The operator's console between the start-up scripts and the listeners: code evaluated as a
// wizard, verbs listed, disassembled and programmed, and the three ways out. Lines come from
// read_stdin_line. Stand-ins: none.

namespace {

constexpr const char *CONSOLE_BANNER[] = {
    "\nOstrevan Emergency Holographic Wizard Mode",
    "-------------------------------------------",
    "\"Please state the nature of the wizardly emergency...\"",
    "(Type `help' for assistance.)\n",
};

constexpr const char *CONSOLE_HELP[] = {
    ";EXPR                 Evaluate Vesk expression, print result.",
    ";;CODE                Execute whole Vesk verb, print result.",
    "    (For above, omitting EXPR or CODE lets you enter several lines",
    "     of input at once; type a period alone on a line to finish.)",
    "program OBJ:VERB      Set the Vesk code of an existing verb.",
    "list OBJ:VERB         List the Vesk code of an existing verb.",
    "disassemble OBJ:VERB  List the internal form of an existing verb.",
    "debug                 Toggle evaluation with(out) `d' bit.",
    "wizard #XX            Execute future commands as wizard #XX.",
    "continue              End emergency mode, continue start-up.",
    "quit                  Exit server normally, saving database.",
    "abort                 Exit server *without* saving database.",
    "help, ?               Print this text.\n",
    "NOTE: *NO* forked or suspended tasks will run until you exit this mode.\n",
};

constexpr char ENTERING_LOG[] = "EMERGENCY_MODE: Entering mode...\n";
constexpr char LEAVING_LOG[] = "EMERGENCY_MODE: Leaving mode; %s continue...\n";
constexpr char INPUT_ENDED_LOG[] = "EMERGENCY_MODE: Input ended%s; leaving without saving...\n";
constexpr char ENTRY_DROPPED_NOTE[] = " (the unfinished entry is dropped)";

constexpr char NOT_A_WIZARD[] = "** Object #%ld is not a wizard...\n";
constexpr char WIZZED[] = "** No wizards in database; wizzed #%ld.\n";
constexpr char CREATED[] = "** No objects in database; created #%ld.\n";
constexpr char NOW_RUNNING[] = "** Now running emergency commands as #%ld ...\n\n";
constexpr char PROMPT[] = "(#%ld)%s: ";
constexpr char NO_DEBUG_MARK[] = "[!d]";
constexpr char ENTRY_PROMPT[] = " ";
constexpr char TYPE_CODE[] = "Type one or more lines of code, ending with `.' ";
constexpr char ALONE_ON_A_LINE[] = "alone on a line.";
constexpr char PARSE_ERRORS[] = "** %ld errors during parsing:\n";
constexpr char PARSE_ERROR[] = "  %s\n";
constexpr char RESULT[] = "=> %s\n";
constexpr char ABORTED[] = "=> *Aborted*";
constexpr char SUSPENDED[] = "=> *Suspended*";
constexpr char PROGRAMMED[] = "Verb programmed.";
constexpr char NOT_PROGRAMMED[] = "Verb not programmed.";
constexpr char SWITCHING[] = "** Switching to wizard #%ld...\n";
constexpr char MALFORMED[] = "** Unknown or malformed command.";
constexpr char BYE[] = "Bye.  (%s)\n\n";
// A line the reader could not hold is dropped whole; an entry that lost one is not used.
constexpr char LINE_DROPPED[] = "** Line longer than 4095 bytes dropped.";
constexpr char ENTRY_DROPPED[] = "** This entry lost an over-long line, so it is not used.";

constexpr char CODE_VERB_NAME[] = "emergency_mode";

struct console_state {
    Objid wizard = NOTHING;
    bool debug = true;
};

// What a command leaves to do.
enum class console_step { next_round, malformed, continue_startup, quit_server };

void print_lines(const char *const *lines, size_t count) {
    for (size_t i = 0; i < count; i++) printf("%s\n", lines[i]);
}

// "abort": the server ends at once.
[[noreturn]] void leave_without_saving() {
    printf(BYE, "NOT saving database");
    exit(1);
}

// The input ended: nothing typed so far is used and, as with "abort", nothing is saved.
[[noreturn]] void leave_at_end_of_input(bool in_entry) {
    oklog(INPUT_ENDED_LOG, in_entry ? ENTRY_DROPPED_NOTE : "");
    leave_without_saving();
}

// A line for the console; false for a line that was too long, which is dropped with a message.
// Does not return at the end of the input.
bool read_console_line(const char *prompt, bool in_entry, std::string *line) {
    const char *text = read_stdin_line(prompt);
    switch (last_stdin_ending()) {
    case stdin_ending::input_ended:
        leave_at_end_of_input(in_entry);
    case stdin_ending::too_long:
        puts(LINE_DROPPED);
        return false;
    default:
        *line = text;
        return true;
    }
}

// Appends the lines typed up to one that is exactly "." to *lines; false (with a message) when
// one of them was dropped as too long.
bool read_entry(Var *lines) {
    bool whole = true;
    std::string line;
    for (;;) {
        if (!read_console_line(ENTRY_PROMPT, true, &line)) {
            whole = false;
            continue;
        }
        if (line == ".") break;
        *lines = listappend(*lines, str_dup_var(line.c_str()));
    }
    if (!whole) puts(ENTRY_DROPPED);
    return whole;
}

// The program of lines (borrowed), or null after its errors are printed.
Program *compile_entry(Var lines) {
    Var errors;
    Program *prog = parse_list_as_program(lines, &errors);
    if (!prog) {
        printf(PARSE_ERRORS, static_cast<long>(list_length(errors)));
        for (int i = 1; i <= list_length(errors); i++) printf(PARSE_ERROR, errors.v.list[i].v.str);
    }
    free_var(errors);
    return prog;
}

void print_value(Var v) {
    thread_local local_stream text;
    Stream *s = text.take();
    unparse_value(s, v);
    printf(RESULT, stream_contents(s));
}

void run_code(const console_state &c, Program *prog) {
    Var result;
    outcome o = run_server_program_task(nothing, CODE_VERB_NAME, new_list(0), nothing,
                                        CODE_VERB_NAME, prog, c.wizard, c.debug, c.wizard, "",
                                        &result);
    if (o == OUTCOME_FINISHED) {
        print_value(result);
        free_var(result);
    } else {
        puts(o == OUTCOME_ABORTED ? ABORTED : SUSPENDED);
    }
}

// A line that begins with ";": ";;" and a verb body, or ";" and an expression; with nothing
// after the semicolons the code is typed on the lines that follow.
void evaluate(const console_state &c, const std::string &line) {
    bool whole_verb = line.starts_with(";;");
    size_t start = line.find_first_not_of(' ', whole_verb ? 2 : 1);
    Var lines = new_list(0);
    if (!whole_verb) lines = listappend(lines, str_dup_var("return"));
    bool whole = true;
    if (start == std::string::npos) {
        fputs(TYPE_CODE, stdout);
        puts(ALONE_ON_A_LINE);
        whole = read_entry(&lines);
    } else {
        lines = listappend(lines, str_dup_var(line.c_str() + start));
    }
    lines = listappend(lines, str_dup_var(";"));
    Program *prog = whole ? compile_entry(lines) : nullptr;
    free_var(lines);
    if (!prog) return;
    run_code(c, prog);
    free_program(prog);
}

// The verb that words[2] names, or null after the lookup's message is printed; with
// always_tell the message is printed either way.
db_verb_handle find_console_verb(const console_state &c, Var words, bool always_tell) {
    const char *message = "", *name = nullptr;
    db_verb_handle h = find_verb_for_programming(c.wizard, words.v.list[2].v.str, &message, &name);
    if (!h || always_tell) puts(message);
    return h;
}

console_step program_command(console_state &c, Var words) {
    db_verb_handle h = find_console_verb(c, words, true);
    if (!h) return console_step::next_round;
    Var lines = new_list(0);
    Program *prog = read_entry(&lines) ? compile_entry(lines) : nullptr;
    free_var(lines);
    if (prog) db_set_verb_program(h, prog);
    puts(prog ? PROGRAMMED : NOT_PROGRAMMED);
    return console_step::next_round;
}

console_step list_command(console_state &c, Var words) {
    if (db_verb_handle h = find_console_verb(c, words, false))
        unparse_to_file(stdout, db_verb_program(h), 0, 1, -1);
    return console_step::next_round;
}

console_step disassemble_command(console_state &c, Var words) {
    if (db_verb_handle h = find_console_verb(c, words, false))
        disassemble_to_file(stdout, db_verb_program(h));
    return console_step::next_round;
}

console_step debug_command(console_state &c, Var) {
    c.debug = !c.debug;
    return console_step::next_round;
}

// "#" and a decimal number, nothing else.
bool parse_object_number(const char *word, Objid *out) {
    if (word[0] != '#' || word[1] == '\0') return false;
    const char *end = word + strlen(word);
    std::from_chars_result r = std::from_chars(word + 1, end, *out);
    return r.ec == std::errc() && r.ptr == end;
}

console_step wizard_command(console_state &c, Var words) {
    Objid id;
    if (!parse_object_number(words.v.list[2].v.str, &id)) return console_step::malformed;
    c.wizard = id;
    printf(SWITCHING, static_cast<long>(id));
    return console_step::next_round;
}

// Standard output closes with the operator's session. /dev/null takes descriptor 1, so that
// no file opened later becomes standard output and a stray print reaches no one.
void close_standard_output() {
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    if (null < 0) {
        close(STDOUT_FILENO);
        return;
    }
    dup2(null, STDOUT_FILENO);
    close(null);
}

void leave_console(const char *bye, const char *will) {
    printf(BYE, bye);
    close_standard_output();
    in_emergency_mode = false;
    oklog(LEAVING_LOG, will);
}

console_step continue_command(console_state &, Var) {
    leave_console("continuing", "will");
    return console_step::continue_startup;
}

console_step quit_command(console_state &, Var) {
    leave_console("saving database", "won't");
    return console_step::quit_server;
}

console_step abort_command(console_state &, Var) { leave_without_saving(); }

console_step help_command(console_state &, Var) {
    print_lines(CONSOLE_HELP, std::size(CONSOLE_HELP));
    return console_step::next_round;
}

constexpr int ANY_WORDS = -1;

struct console_command {
    const char *name;
    int further_words; // or ANY_WORDS
    console_step (*run)(console_state &, Var words);
};

constexpr console_command CONSOLE_COMMANDS[] = {
    {"program", 1, program_command},  {".program", 1, program_command},
    {"list", 1, list_command},        {"disassemble", 1, disassemble_command},
    {"debug", 0, debug_command},      {"wizard", 1, wizard_command},
    {"continue", 0, continue_command}, {"quit", 0, quit_command},
    {"abort", 0, abort_command},      {"help", ANY_WORDS, help_command},
    {"?", ANY_WORDS, help_command},
};

// A command line's words (a LIST of STR, borrowed) run as their command.
console_step run_command(console_state &c, Var words) {
    int further = list_length(words) - 1;
    for (const console_command &command : CONSOLE_COMMANDS)
        if (strcasecmp(command.name, words.v.list[1].v.str) == 0 &&
            (command.further_words == ANY_WORDS || command.further_words == further))
            return command.run(c, words);
    return console_step::malformed;
}

// The first valid object with the wizard flag, NOTHING when none has it.
Objid first_wizard() {
    for (Objid id = 0; id <= db_last_used_objid(); id++)
        if (valid(id) && is_wizard(id)) return id;
    return NOTHING;
}

// The first valid object, made when there is none, gets the wizard flag.
Objid make_wizard() {
    Objid id = 0;
    while (id <= db_last_used_objid() && !valid(id)) id++;
    if (id > db_last_used_objid()) {
        id = db_create_object(NOTHING);
        db_set_object_owner(id, id);
        db_change_parents(obj_var(id), nothing, none);
        printf(CREATED, static_cast<long>(id));
    }
    db_set_object_flag(id, OBJFLAG_WIZARD);
    printf(WIZZED, static_cast<long>(id));
    return id;
}

void choose_wizard(console_state &c) {
    if (is_wizard(c.wizard)) return;
    if (c.wizard >= 0) printf(NOT_A_WIZARD, static_cast<long>(c.wizard));
    c.wizard = first_wizard();
    if (c.wizard == NOTHING) c.wizard = make_wizard();
    printf(NOW_RUNNING, static_cast<long>(c.wizard));
}

// One prompt and its line: the step the line leaves.
console_step console_round(console_state &c) {
    choose_wizard(c);
    char prompt[64];
    snprintf(prompt, sizeof prompt, PROMPT, static_cast<long>(c.wizard),
             c.debug ? "" : NO_DEBUG_MARK);
    std::string line;
    if (!read_console_line(prompt, false, &line)) return console_step::next_round;
    if (line.starts_with(";")) {
        evaluate(c, line);
        return console_step::next_round;
    }
    Var words = parse_into_wordlist(line.c_str());
    console_step step = list_length(words) > 0 ? run_command(c, words) : console_step::next_round;
    free_var(words);
    return step;
}

} // namespace

console_outcome emergency_mode() {
    oklog(ENTERING_LOG);
    in_emergency_mode = true;
    print_lines(CONSOLE_BANNER, std::size(CONSOLE_BANNER));
    console_state c;
    for (;;) {
        switch (console_round(c)) {
        case console_step::next_round:
            break;
        case console_step::malformed:
            puts(MALFORMED);
            break;
        case console_step::continue_startup:
            return CONSOLE_CONTINUE;
        case console_step::quit_server:
            return CONSOLE_QUIT;
        }
    }
}

// ==== server built-ins ====
// The built-ins of the server process, and those of connections and listeners. No
// stand-ins.

namespace {

package bf_server_version(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (!args.has(1)) return make_var_pack(str_dup_var(server_version_string()));
    Var found;
    if (!server_version_full(args[1], &found)) return make_error_pack(E_INVARG);
    return make_var_pack(found);
}

package bf_renumber(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!valid(args.obj(1))) return make_error_pack(E_INVARG);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    return make_var_pack(obj_var(db_renumber_object(args.obj(1))));
}

package bf_reset_max_object(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    db_reset_last_used_objid();
    return make_int_pack(0);
}

// The process's size, resident, shared, text and data pages: the first, second, third,
// fourth and sixth of the seven numbers of the file.
package bf_memory_usage(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return make_error_pack(E_FILE);
    double pages[7];
    int read = fscanf(f, "%lf %lf %lf %lf %lf %lf %lf", &pages[0], &pages[1], &pages[2], &pages[3],
                      &pages[4], &pages[5], &pages[6]);
    fclose(f);
    if (read != 7) return make_error_pack(E_NACC);
    Var r = new_list(5);
    const int picked[] = {0, 1, 2, 3, 5};
    for (int i = 0; i < 5; i++) r.v.list[i + 1] = float_var(pages[picked[i]]);
    return make_var_pack(r);
}

double seconds_of(timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// {the load averages over 1, 5 and 15 minutes (zeros when unknown), then this process's CPU
// seconds, page faults, block reads and writes, context switches and signals}.
package bf_usage(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    struct sysinfo info {};
    bool loads = sysinfo(&info) == 0;
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    Var averages = new_list(3);
    for (int i = 0; i < 3; i++) averages.v.list[i + 1] = int_var(loads ? static_cast<Num>(info.loads[i]) : 0);
    const Var values[] = {
        averages,
        float_var(seconds_of(self.ru_utime)),
        float_var(seconds_of(self.ru_stime)),
        int_var(self.ru_minflt),
        int_var(self.ru_majflt),
        int_var(self.ru_inblock),
        int_var(self.ru_oublock),
        int_var(self.ru_nvcsw),
        int_var(self.ru_nivcsw),
        int_var(self.ru_nsignals),
    };
    Var r = new_list(static_cast<int>(std::size(values)));
    for (size_t i = 0; i < std::size(values); i++) r.v.list[i + 1] = values[i];
    return make_var_pack(r);
}

package bf_panic(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    panic_vesk("%s", args.has(1) ? args.str(1) : "");
}

package bf_shutdown(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    std::string reason = std::string("shutdown() called by ") + object_name(progr);
    if (args.has(1)) reason.append(": ").append(args.str(1));
    request_shutdown(reason.c_str());
    return make_int_pack(0);
}

package bf_dump_database(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    request_checkpoint();
    return make_int_pack(0);
}

constexpr char NO_DATABASE_FILE[] = "No database file(s) available";

package bf_db_disk_size(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Num size = db_disk_size();
    if (size < 0) return make_raise_pack(E_QUOTA, NO_DATABASE_FILE, int_var(0));
    return make_int_pack(size);
}

// ---- connections ----

bool is_self_or_wizard(Objid progr, Objid player) { return progr == player || is_wizard(progr); }

// Seconds from t to now, false when t lies ahead (the clock was set back).
bool seconds_since(time_t t, Num *seconds) {
    time_t now = time(nullptr);
    if (now < t) return false;
    *seconds = static_cast<Num>(now - t);
    return true;
}

// connected_players([include_all]): newest first; without include_all only logged-in ones.
package bf_connected_players(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    bool all = args.flag(1);
    Var players = new_list(0);
    for (shandle *h = all_connections(); h; h = h->next)
        if (!h->closed && !h->boot_requested && (all || h->login_time != 0))
            players = listappend(players, obj_var(h->player));
    return make_var_pack(players);
}

package bf_connected_seconds(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    shandle *h = find_unbooted_shandle(args.obj(1));
    Num seconds;
    if (!h || h->login_time == 0 || !seconds_since(h->login_time, &seconds)) return make_error_pack(E_INVARG);
    return make_int_pack(seconds);
}

package bf_idle_seconds(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    shandle *h = find_unbooted_shandle(args.obj(1));
    Num seconds;
    if (!h || h->login_time == 0 || !seconds_since(h->last_input_time, &seconds)) return make_error_pack(E_INVARG);
    return make_int_pack(seconds);
}

// connection_name(player[, mode]): the peer's host name; mode 1 its numeric address; any
// other mode the local port with the peer's name, address and port.
package bf_connection_name(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    shandle *h = find_unbooted_shandle(args.obj(1));
    if (!is_self_or_wizard(progr, args.obj(1))) return make_error_pack(E_PERM);
    if (!h) return make_error_pack(E_INVARG);
    if (!args.has(2)) return make_var_pack(str_dup_var(connection_name(h).c_str()));
    if (args.num(2) == 1) return make_var_pack(str_dup_var(network_ip_address(h->nhandle).c_str()));
    return make_var_pack(str_dup_var(full_network_connection_name(h->nhandle, true).c_str()));
}

// notify(player, line[, no_flush[, no_newline]]): 1 queued (or nowhere to go), 0 refused.
package bf_notify(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Objid player = args.obj(1);
    if (!is_self_or_wizard(progr, player)) return make_error_pack(E_PERM);
    if (in_emergency_mode) return make_int_pack(notify(player, args.str(2)));
    shandle *h = find_unbooted_shandle(player);
    if (!h) return make_int_pack(1);
    bool flush_ok = !args.flag(3);
    if (!h->binary) return make_int_pack(network_send_line(h->nhandle, args.str(2), flush_ok, !args.flag(4)));
    int length;
    const char *bytes = binary_to_raw_bytes(args.str(2), &length);
    if (!bytes) return make_error_pack(E_INVARG);
    return make_int_pack(network_send_bytes(h->nhandle, bytes, length, flush_ok));
}

package bf_boot_player(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_self_or_wizard(progr, args.obj(1))) return make_error_pack(E_PERM);
    boot_player(args.obj(1));
    return make_int_pack(0);
}

constexpr char BINARY_OPTION[] = "binary";

package bf_set_connection_option(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_self_or_wizard(progr, args.obj(1))) return make_error_pack(E_PERM);
    shandle *h = find_unbooted_shandle(args.obj(1));
    if (!h) return make_error_pack(E_INVARG);
    const char *option = args.str(2);
    if (ascii_strcasecmp(option, BINARY_OPTION) == 0) {
        h->binary = is_true(args[3]);
        network_set_connection_binary(h->nhandle, h->binary);
    } else if (!tasks_set_connection_option(h->queue, option, args[3]) &&
               !network_set_connection_option(h->nhandle, option, args[3])) {
        return make_error_pack(E_INVARG);
    }
    return make_int_pack(0);
}

Var option_pair(const char *name, Var value) {
    Var pair = new_list(2);
    pair.v.list[1] = str_dup_var(name);
    pair.v.list[2] = value;
    return pair;
}

// connection_options(player[, option]): one option's value, or every {name, value} pair.
package bf_connection_options(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    shandle *h = find_unbooted_shandle(args.obj(1));
    if (!h) return make_error_pack(E_INVARG);
    if (!is_self_or_wizard(progr, args.obj(1))) return make_error_pack(E_PERM);
    if (!args.has(2)) {
        Var all = new_list(1);
        all.v.list[1] = option_pair(BINARY_OPTION, int_var(h->binary));
        return make_var_pack(network_connection_options(h->nhandle, tasks_connection_options(h->queue, all)));
    }
    const char *option = args.str(2);
    Var value;
    if (ascii_strcasecmp(option, BINARY_OPTION) == 0) return make_int_pack(h->binary);
    if (tasks_connection_option(h->queue, option, &value) || network_connection_option(h->nhandle, option, &value))
        return make_var_pack(value);
    return make_error_pack(E_INVARG);
}

package bf_connection_info(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    shandle *h = find_unbooted_shandle(args.obj(1));
    if (!h) return make_error_pack(E_INVARG);
    if (!is_self_or_wizard(progr, args.obj(1))) return make_error_pack(E_PERM);
    nhandle *n = h->nhandle;
    std::string destination_ip = network_ip_address(n);
    uint16_t source_port = network_source_port(n);
    lock_connection_name_mutex(n);
    const std::pair<const char *, Var> fields[] = {
        {"source_address", str_dup_var(network_source_connection_name(n))},
        {"source_port", int_var(source_port)},
        {"source_ip", str_dup_var(network_source_ip_address(n))},
        {"destination_address", str_dup_var(network_connection_name(n))},
        {"destination_port", int_var(network_port(n))},
        {"destination_ip", str_dup_var(destination_ip.c_str())},
        {"protocol", str_dup_var(network_protocol(n))},
    };
    unlock_connection_name_mutex(n);
    Var info = new_map();
    for (const auto &[key, value] : fields) info = mapinsert(info, str_dup_var(key), value);
    return make_var_pack(info);
}

// ---- the name lookup job ----

// The job's arguments: {the network record with the reference taken for the job (0 when
// there is no connection), the player, whether to rewrite the name}.
nhandle *job_record(Var args) {
    return reinterpret_cast<nhandle *>(static_cast<intptr_t>(args.v.list[1].v.num));
}

// On a worker: touches only the record it was handed, under its lock, and gives back the
// reference, which never frees the record here.
void name_lookup_job(Var args, Var *result) {
    nhandle *h = job_record(args);
    if (!h) {
        make_error_map(E_INVARG, "Invalid connection", result);
        return;
    }
    std::string name;
    bool found = lookup_network_connection_name(h, &name) == 0;
    *result = str_dup_var(name.c_str());
    if (found && args.v.list[3].v.num &&
        network_name_lookup_rewrite(h, args.v.list[2].v.num, name.c_str()) != 0) {
        free_var(*result);
        make_error_map(E_INVARG, "Failed to rewrite connection name.", result);
    }
    decrement_nhandle_refcount(h);
}

package bf_connection_name_lookup(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Objid player = args.obj(1);
    if (!is_self_or_wizard(progr, player)) return make_error_pack(E_PERM);
    shandle *h = find_unbooted_shandle(player);
    if (h) increment_nhandle_refcount(h->nhandle);
    Var job = new_list(3);
    job.v.list[1] = int_var(h ? static_cast<Num>(reinterpret_cast<intptr_t>(h->nhandle)) : 0);
    job.v.list[2] = int_var(player);
    job.v.list[3] = int_var(args.flag(2));
    std::string title = "name_lookup for #" + std::to_string(player);
    return background_thread(name_lookup_job, job, str_dup(title.c_str()));
}

// ---- listeners ----

slistener *listener_at(Var point, bool ipv6) {
    for (slistener *l = all_listeners(); l; l = l->next)
        if (l->ipv6 == ipv6 && equality(l->desc, point, 0)) return l;
    return nullptr;
}

// listen(object, point[, print_messages[, ipv6]]): the point.
package bf_listen(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    Objid oid = args.obj(1);
    bool ipv6 = args.flag(4);
    if (!valid(oid) || listener_at(args[2], ipv6)) return make_error_pack(E_INVARG);
    error e = E_NONE;
    slistener *l = new_slistener(oid, args[2], args.flag(3), &e, ipv6);
    if (!l) return make_error_pack(e);
    if (!start_listener(l)) {
        free_slistener(l);
        return make_error_pack(E_QUOTA);
    }
    return make_var_pack(var_ref(l->desc));
}

package bf_unlisten(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    slistener *l = listener_at(args[1], args.flag(2));
    if (!l) return make_error_pack(E_INVARG);
    free_slistener(l);
    return make_int_pack(0);
}

Var listener_map(const slistener *l) {
    const std::pair<const char *, Var> fields[] = {
        {"object", obj_var(l->oid)},
        {"port", var_ref(l->desc)},
        {"print_messages", int_var(l->print_messages)},
        {"ipv6", int_var(l->ipv6)},
    };
    Var map = new_map();
    for (const auto &[key, value] : fields) map = mapinsert(map, str_dup_var(key), value);
    return map;
}

// listeners([find]): newest first; with find only those of that object (an OBJ) or point.
package bf_listeners(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var found = new_list(0);
    for (const slistener *l = all_listeners(); l; l = l->next) {
        bool wanted = !args.has(1) || (args[1].type == TYPE_OBJ ? l->oid == args.obj(1) : equality(l->desc, args[1], 0));
        if (wanted) found = listappend(found, listener_map(l));
    }
    return make_var_pack(found);
}

package bf_buffered_output_length(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!args.has(1)) return make_int_pack(MAX_QUEUED_OUTPUT);
    if (!is_self_or_wizard(progr, args.obj(1))) return make_error_pack(E_PERM);
    shandle *h = find_shandle(args.obj(1));
    if (!h) return make_error_pack(E_INVARG);
    return make_int_pack(network_buffered_output_length(h->nhandle));
}

// ---- outbound connections ----

constexpr char OUTBOUND_LISTENER_NAME[] = "open_network_connection";

slistener *listener_of(Objid oid) {
    for (slistener *l = all_listeners(); l; l = l->next)
        if (l->oid == oid) return l;
    return nullptr;
}

// open_network_connection(host, port[, ipv6[, listener]]): the new connection's id.
package bf_open_network_connection(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    int count = args.count();
    bool ipv6 = count >= 3 && is_true(args[3]);
    if (count == 4 && args[4].type != TYPE_OBJ) return make_error_pack(E_TYPE);
    if (count != 2 && count != 3 && count != 4) return make_error_pack(E_ARGS);
    slistener stand_in{};
    slistener *listener = nullptr;
    if (count == 4) {
        listener = listener_of(args.obj(4));
        if (!listener) {
            // No listener record of that object: one in its place, with no messages.
            stand_in.oid = args.obj(4);
            stand_in.desc = int_var(0);
            stand_in.name = OUTBOUND_LISTENER_NAME;
            listener = &stand_in;
        }
    }
    Var request = new_list(2);
    request.v.list[1] = var_ref(args[1]);
    request.v.list[2] = var_ref(args[2]);
    shandle *newest = all_connections();
    error e = network_open_connection(request, listener, ipv6);
    free_var(request);
    if (e != E_NONE) return make_error_pack(e);
    if (all_connections() == newest) return make_error_pack(E_QUOTA);
    return make_var_pack(obj_var(all_connections()->player));
}

constexpr bf_spec server_builtins[] = {
    {"server_version", 0, 1, bf_server_version, {TYPE_ANY}},
    {"renumber", 1, 1, bf_renumber, {TYPE_OBJ}},
    {"reset_max_object", 0, 0, bf_reset_max_object},
    {"memory_usage", 0, 0, bf_memory_usage},
    {"usage", 0, 0, bf_usage},
    {"panic", 0, 1, bf_panic, {TYPE_STR}},
    {"shutdown", 0, 1, bf_shutdown, {TYPE_STR}},
    {"dump_database", 0, 0, bf_dump_database},
    {"db_disk_size", 0, 0, bf_db_disk_size},
    {"open_network_connection", 0, -1, bf_open_network_connection},
    {"connected_players", 0, 1, bf_connected_players, {TYPE_ANY}},
    {"connected_seconds", 1, 1, bf_connected_seconds, {TYPE_OBJ}},
    {"idle_seconds", 1, 1, bf_idle_seconds, {TYPE_OBJ}},
    {"connection_name", 1, 2, bf_connection_name, {TYPE_OBJ, TYPE_INT}},
    {"notify", 2, 4, bf_notify, {TYPE_OBJ, TYPE_STR, TYPE_ANY, TYPE_ANY}},
    {"boot_player", 1, 1, bf_boot_player, {TYPE_OBJ}},
    {"set_connection_option", 3, 3, bf_set_connection_option, {TYPE_OBJ, TYPE_STR, TYPE_ANY}},
    {"connection_options", 1, 2, bf_connection_options, {TYPE_OBJ, TYPE_STR}},
    {"connection_info", 1, 1, bf_connection_info, {TYPE_OBJ}},
    {"connection_name_lookup", 1, 2, bf_connection_name_lookup, {TYPE_OBJ, TYPE_ANY}},
    {"listen", 2, 4, bf_listen, {TYPE_OBJ, TYPE_ANY, TYPE_ANY, TYPE_ANY}},
    {"unlisten", 1, 2, bf_unlisten, {TYPE_ANY, TYPE_ANY}},
    {"listeners", 0, 1, bf_listeners, {TYPE_ANY}},
    {"buffered_output_length", 0, 1, bf_buffered_output_length, {TYPE_OBJ}},
};

} // namespace

void register_server() { register_builtins(server_builtins); }
