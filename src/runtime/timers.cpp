// Timers: the sorted wall-clock list behind alarm(), the one CPU-time timer on a POSIX timer
// of the main thread's CPU clock, the free list of records and the id counter. The lists
// change only while both timer signals are blocked, or inside their handlers (which block both).
#include "runtime/timers.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>

#include "runtime/panic.h"

struct timer_entry {
    timer_entry *next;
    // Wall-clock: the due time in seconds since the epoch. CPU-time: the nanoseconds of the
    // main thread's CPU time that remain, so that re-arming never drops a fraction.
    int64_t when;
    timer_proc proc;
    void *data;
    timer_id id;
};

static timer_entry *active_timers = nullptr;
static timer_entry *virtual_timer = nullptr;
static timer_entry *free_timers = nullptr;
static uint64_t next_timer_id = 0;

// The thread that owns the timers: the process's initial thread, captured while statics
// initialise, or in a forked child (a checkpoint) the thread that forked.
static pthread_t main_thread = pthread_self();
static pid_t main_tid = gettid();

enum cpu_timer_status { CPU_TIMER_UNTRIED, CPU_TIMER_READY, CPU_TIMER_UNAVAILABLE };
static timer_t cpu_timer;
static cpu_timer_status cpu_timer_state = CPU_TIMER_UNTRIED;

constexpr int64_t NANOS_PER_SECOND = 1000000000;

constexpr int async_signals[] = {SIGALRM, SIGVTALRM, SIGCHLD, SIGHUP, SIGINT,
                                 SIGQUIT, SIGTERM,   SIGUSR1, SIGUSR2};

static sigset_t timer_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGVTALRM);
    return set;
}

// Keeps both timer signals blocked for its lifetime, so that no handler runs mid-change.
struct timer_signals_blocked {
    sigset_t saved;
    timer_signals_blocked() {
        sigset_t set = timer_signals();
        pthread_sigmask(SIG_BLOCK, &set, &saved);
    }
    ~timer_signals_blocked() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
    timer_signals_blocked(const timer_signals_blocked &) = delete;
    timer_signals_blocked &operator=(const timer_signals_blocked &) = delete;
};

static bool cpu_timer_ready() {
    if (cpu_timer_state == CPU_TIMER_UNTRIED) {
        clockid_t clock;
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGVTALRM;
        event._sigev_un._tid = main_tid;
        bool ok = pthread_getcpuclockid(main_thread, &clock) == 0 && timer_create(clock, &event, &cpu_timer) == 0;
        cpu_timer_state = ok ? CPU_TIMER_READY : CPU_TIMER_UNAVAILABLE;
    }
    return cpu_timer_state == CPU_TIMER_READY;
}

static timer_entry *new_timer_entry(timer_proc proc, void *data) {
    // Beyond INT64_MAX an id would turn negative; at a billion timers a second that is
    // three centuries away, so running out is a broken invariant.
    if (next_timer_id > INT64_MAX) panic_vesk("timer ids exhausted");
    timer_entry *t = free_timers;
    if (t)
        free_timers = t->next;
    else
        t = new timer_entry;
    t->next = nullptr;
    t->proc = proc;
    t->data = data;
    t->id = static_cast<timer_id>(next_timer_id++);
    return t;
}

static void free_timer_entry(timer_entry *t) {
    t->next = free_timers;
    free_timers = t;
}

// A child keeps the lists but not the POSIX timer, and its only thread is the forking one.
static void adopt_forking_thread() {
    main_thread = pthread_self();
    main_tid = gettid();
    cpu_timer_state = CPU_TIMER_UNTRIED;
    if (virtual_timer) free_timer_entry(virtual_timer);
    virtual_timer = nullptr;
}
static const int fork_handler_registered = pthread_atfork(nullptr, nullptr, adopt_forking_thread);

// "Fire now" goes to the main thread only, never to whichever thread the kernel picks.
static void fire_now(int sig) { tgkill(getpid(), main_tid, sig); }

static void wall_clock_handler(int sig);
static void cpu_time_handler(int sig);

// Passing through SIG_IGN discards a signal still pending from before the stop. No
// SA_RESTART: a wait that a timer is meant to cut short must see EINTR.
static void reinstall_handler(int sig, void (*handler)(int)) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_IGN;
    sigaction(sig, &action, nullptr);
    action.sa_handler = handler;
    action.sa_mask = timer_signals();
    sigaction(sig, &action, nullptr);
}

static void stop_timers() {
    alarm(0);
    reinstall_handler(SIGALRM, wall_clock_handler);
    if (cpu_timer_state == CPU_TIMER_READY) {
        itimerspec off{}, left{};
        timer_settime(cpu_timer, 0, &off, &left);
        if (virtual_timer) virtual_timer->when = left.it_value.tv_sec * NANOS_PER_SECOND + left.it_value.tv_nsec;
    }
    reinstall_handler(SIGVTALRM, cpu_time_handler);
}

static void restart_timers() {
    if (active_timers) {
        time_t now = time(nullptr);
        if (active_timers->when > now)
            alarm(static_cast<unsigned>(std::min<int64_t>(active_timers->when - now, UINT_MAX)));
        else
            fire_now(SIGALRM);
    }
    if (virtual_timer) {
        if (virtual_timer->when <= 0) {
            fire_now(SIGVTALRM);
        } else {
            itimerspec left{};
            left.it_value.tv_sec = virtual_timer->when / NANOS_PER_SECOND;
            left.it_value.tv_nsec = virtual_timer->when % NANOS_PER_SECOND;
            timer_settime(cpu_timer, 0, &left, nullptr);
        }
    }
}

static void run_proc(const timer_entry *t) {
    timer_proc proc = t->proc;
    timer_id id = t->id;
    void *data = t->data;
    if (proc) proc(id, data);
}

// alarm()'s signal is process-directed: a thread that does not block it (one that a library
// started from the main thread) may take it, and must not touch the lists beside the main
// thread. It hands the signal on to the main thread instead.
static bool handed_to_main_thread(int sig) {
    if (gettid() == main_tid) return false;
    int saved_errno = errno;
    fire_now(sig);
    errno = saved_errno;
    return true;
}

static void wall_clock_handler(int sig) {
    if (handed_to_main_thread(sig)) return;
    int saved_errno = errno;
    timer_entry *t = active_timers;
    if (t) {
        active_timers = t->next;
        timer_entry fired = *t;
        free_timer_entry(t);
        stop_timers();
        restart_timers();
        run_proc(&fired);
    }
    errno = saved_errno;
}

static void cpu_time_handler(int sig) {
    if (handed_to_main_thread(sig)) return;
    int saved_errno = errno;
    timer_entry *t = virtual_timer;
    if (t) {
        virtual_timer = nullptr;
        timer_entry fired = *t;
        free_timer_entry(t);
        run_proc(&fired);
    }
    errno = saved_errno;
}

timer_id set_timer(unsigned seconds, timer_proc proc, void *data) {
    timer_signals_blocked blocked;
    stop_timers();
    timer_entry *t = new_timer_entry(proc, data);
    t->when = static_cast<int64_t>(time(nullptr)) + seconds;
    // After every timer due at the same time: equal timers fire in the order they were set.
    timer_entry **slot = &active_timers;
    while (*slot && (*slot)->when <= t->when) slot = &(*slot)->next;
    t->next = *slot;
    *slot = t;
    restart_timers();
    return t->id;
}

timer_id set_virtual_timer(unsigned seconds, timer_proc proc, void *data) {
    timer_signals_blocked blocked;
    if (virtual_timer || !cpu_timer_ready()) return -1;
    stop_timers();
    virtual_timer = new_timer_entry(proc, data);
    virtual_timer->when = static_cast<int64_t>(seconds) * NANOS_PER_SECOND;
    restart_timers();
    return virtual_timer->id;
}

int cancel_timer(timer_id id) {
    timer_signals_blocked blocked;
    stop_timers();
    int found = 0;
    if (virtual_timer && virtual_timer->id == id) {
        free_timer_entry(virtual_timer);
        virtual_timer = nullptr;
        found = 1;
    } else {
        for (timer_entry **slot = &active_timers; *slot; slot = &(*slot)->next) {
            if ((*slot)->id != id) continue;
            timer_entry *t = *slot;
            *slot = t->next;
            free_timer_entry(t);
            found = 1;
            break;
        }
    }
    restart_timers();
    return found;
}

unsigned timer_wakeup_interval(timer_id id) {
    timer_signals_blocked blocked;
    if (virtual_timer && virtual_timer->id == id) {
        itimerspec left{};
        timer_gettime(cpu_timer, &left);
        return static_cast<unsigned>(left.it_value.tv_sec);
    }
    for (const timer_entry *t = active_timers; t; t = t->next) {
        if (t->id != id) continue;
        int64_t now = time(nullptr);
        return t->when > now ? static_cast<unsigned>(std::min<int64_t>(t->when - now, UINT_MAX)) : 0;
    }
    return 0;
}

static void mark_fired(timer_id, void *data) { *static_cast<volatile sig_atomic_t *>(data) = 1; }

// The timer is set while its signal is blocked and the wait unblocks it atomically, so a
// signal that comes early is taken by sigsuspend instead of being missed.
void timer_sleep(unsigned seconds) {
    volatile sig_atomic_t fired = 0;
    timer_signals_blocked blocked;
    set_timer(seconds, mark_fired, const_cast<sig_atomic_t *>(&fired));
    sigset_t waiting = blocked.saved;
    sigdelset(&waiting, SIGALRM);
    while (!fired) sigsuspend(&waiting);
}

// Both, since each timer handler blocks the other signal too.
void reenable_timers() {
    sigset_t set = timer_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int virtual_timer_available() {
    timer_signals_blocked blocked;
    return cpu_timer_ready();
}

void block_async_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : async_signals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
