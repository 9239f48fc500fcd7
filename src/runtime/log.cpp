// The server's log. Owns the destination and its name, the lock under which each line is
// written (worker threads log too) and the command history stream (main thread).
#include "runtime/log.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "runtime/hooks.h"
#include "runtime/list.h"
#include "runtime/package.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

static FILE *log_file = nullptr;
static std::string log_file_name;
static bool log_file_named = false;
static std::mutex log_lock;
static Stream *command_history = nullptr;

// A child forked while another thread is writing a line (a checkpoint, an exec) would inherit
// the lock held by a thread it does not have, and hang on its first line: the fork waits for
// the line to end, and both processes go on unlocked.
static void lock_for_fork() { log_lock.lock(); }
static void unlock_after_fork() { log_lock.unlock(); }
static const int fork_handlers_registered =
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);

constexpr int LOG_LEVELS = 8;
constexpr int ERROR_LEVEL = 7;
constexpr const char *level_colours[LOG_LEVELS] = {
    "", "\033[1m", "\033[36;1m", "\033[35;1m", "\033[34;1m", "\033[32;1m", "\033[33;1m", "\033[31;1m",
};
constexpr const char *level_prefixes[LOG_LEVELS] = {"", "", "", "", "", "!!! ", "### ", "*** "};
constexpr const char *colour_reset = "\033[0m";

void set_log_file(FILE *f) {
    std::lock_guard<std::mutex> guard(log_lock);
    log_file = f;
}

FILE *get_log_file() {
    std::lock_guard<std::mutex> guard(log_lock);
    return log_file;
}

void set_log_file_name(const char *name) {
    log_file_named = name != nullptr;
    log_file_name = name ? name : "";
}

const char *get_log_file_name() { return log_file_named ? log_file_name.c_str() : nullptr; }

// Month, day and time of day, as the 15 characters after the weekday of a ctime text.
static void format_time_stamp(char (&stamp)[32]) {
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local) || strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local) == 0)
        stamp[0] = '\0';
}

static void vlog(int level, const char *fmt, va_list args) {
    level = std::clamp(level, 0, LOG_LEVELS - 1);
    char stamp[32];
    format_time_stamp(stamp);
    std::lock_guard<std::mutex> guard(log_lock);
    FILE *out = log_file ? log_file : stderr;
    if (log_file) fprintf(out, "%s: ", stamp);
    if (isatty(fileno(out))) {
        fputs(level_colours[level], out);
        vfprintf(out, fmt, args);
        fputs(colour_reset, out);
    } else {
        fputs(level_prefixes[level], out);
        vfprintf(out, fmt, args);
    }
    fflush(out);
}

void oklog(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vlog(0, fmt, args);
    va_end(args);
}

void errlog(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vlog(ERROR_LEVEL, fmt, args);
    va_end(args);
}

void applog(int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vlog(level, fmt, args);
    va_end(args);
}

void log_perror(const char *what) {
    char buffer[256];
    const char *text = strerror_r(errno, buffer, sizeof buffer);
    errlog("%s: %s\n", what, text);
}

static Stream *history() {
    if (!command_history) command_history = new_stream(1024);
    return command_history;
}

void reset_command_history() { reset_stream(history()); }

void add_command_to_history(Objid player, const char *command) {
    char stamp[32];
    format_time_stamp(stamp);
    stream_printf(history(), "%s: #%lld: %s\n", stamp, (long long)player, command);
}

void log_command_history() { errlog("COMMAND HISTORY:\n%s", stream_contents(history())); }

// An INT level from 0 to 7 stands; any other level argument is 7 when true, 0 when not.
static int server_log_level(Var arglist) {
    if (list_length(arglist) < 2) return 0;
    Var level = arglist.v.list[2];
    if (level.type == TYPE_INT && level.v.num >= 0 && level.v.num < LOG_LEVELS)
        return static_cast<int>(level.v.num);
    return is_true(level) ? ERROR_LEVEL : 0;
}

void log_server_message(Var arglist) {
    applog(server_log_level(arglist), "> %s\n", arglist.v.list[1].v.str);
}

static package bf_server_log(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    log_server_message(args.list());
    return no_var_pack();
}

constexpr bf_spec log_builtins[] = {
    {"server_log", 1, 2, bf_server_log, {TYPE_STR, TYPE_ANY}},
};

void register_log() { register_builtins(log_builtins); }
