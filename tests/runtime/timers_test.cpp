// Wall-clock and CPU-time timers with real, short signals; timer_sleep; thread signal masks.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

#include "runtime/timers.h"

namespace {

constexpr int MAX_FIRES = 16;
// Written inside the signal handlers and polled by the wait loops, so volatile makes each pass of
// a loop read it afresh. SetUp puts it back to 0 for each test of the fixture.
volatile sig_atomic_t fire_count = 0;
// Ids in firing order. Slots at or past fire_count may hold ids from an earlier test, so check the
// count before reading one.
timer_id fired_ids[MAX_FIRES];
// Taken inside the CPU-time handler: the thread it ran on and the CPU clocks at that moment.
volatile pid_t fired_on_tid = 0;
timespec main_cpu_at_fire, other_cpu_at_fire;
// The default is the calling thread's own clock, which lets record_cpu_fire run in tests that have
// no second thread. CpuTimerCountsOnlyTheMainThreadsTime points it at its worker and must put it
// back afterwards.
clockid_t other_thread_clock = CLOCK_THREAD_CPUTIME_ID;

void record_fire(timer_id id, void *) {
    // A seventeenth fire would not be stored but is still counted, so a runaway timer shows up as
    // a wrong count instead of writing past the array.
    if (fire_count < MAX_FIRES) fired_ids[fire_count] = id;
    fire_count = fire_count + 1;
}

void record_cpu_fire(timer_id id, void *data) {
    fired_on_tid = gettid();
    // This clock belongs to whichever thread runs the handler, so the sample is the main thread's
    // CPU time only if fired_on_tid names the main thread. The samples are taken before
    // record_fire raises the count that the tests wait for.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &main_cpu_at_fire);
    clock_gettime(other_thread_clock, &other_cpu_at_fire);
    record_fire(id, data);
}

struct Timers_Test : ::testing::Test {
    void SetUp() override { fire_count = 0; }
};

double seconds_of(const timespec &t) { return t.tv_sec + t.tv_nsec / 1e9; }

double clock_seconds(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return seconds_of(t);
}

double thread_cpu() { return clock_seconds(CLOCK_THREAD_CPUTIME_ID); }

// Waits (without using CPU) until `count` timers have fired or `limit` seconds have passed.
bool wait_for_fires(int count, double limit) {
    double until = clock_seconds(CLOCK_MONOTONIC) + limit;
    // Naps of 5 ms bound how late a fire is noticed. A handler that runs during nanosleep also
    // ends the nap early.
    timespec nap{0, 5000000};
    while (fire_count < count && clock_seconds(CLOCK_MONOTONIC) < until) nanosleep(&nap, nullptr);
    // The count is tested again here, so a fire that lands just as the limit passes still counts
    // as success.
    return fire_count >= count;
}

// Burns the main thread's CPU until `count` timers have fired or `limit` wall seconds passed.
bool spin_for_fires(int count, double limit) {
    // The limit is wall time although the timers under test count CPU time, so a timer that fails
    // to fire cannot keep the loop going.
    double until = clock_seconds(CLOCK_MONOTONIC) + limit;
    while (fire_count < count && clock_seconds(CLOCK_MONOTONIC) < until) {
    }
    return fire_count >= count;
}

void spin_cpu(double seconds) {
    // The target is CPU time of this thread, so being preempted lengthens the wait but does not
    // reduce the CPU time burnt.
    double until = thread_cpu() + seconds;
    while (thread_cpu() < until) {
    }
}

// Holds SIGALRM blocked on the calling thread, so that timers can be set without firing.
struct Alarm_Blocked {
    sigset_t saved;
    Alarm_Blocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGALRM);
        // The old mask is kept and put back whole, so a SIGALRM that was already blocked before
        // the scope stays blocked after it.
        pthread_sigmask(SIG_BLOCK, &set, &saved);
    }
    // A SIGALRM raised during the scope stays pending, and is delivered before this call returns
    // if the saved mask lets it through. Signals of this kind do not queue: several alarms raised
    // meanwhile arrive as one.
    ~Alarm_Blocked() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
};

TEST_F(Timers_Test, ZeroSecondTimerFiresBeforeSetTimerReturns) {
    timer_id a = set_timer(0, record_fire, nullptr);
    // There is no wait between setting and checking, so the callback must have run inside
    // set_timer.
    ASSERT_EQ(fire_count, 1);
    EXPECT_EQ(fired_ids[0], a);
    timer_id b = set_timer(0, record_fire, nullptr);
    ASSERT_EQ(fire_count, 2);
    EXPECT_GT(b, a);
    EXPECT_EQ(cancel_timer(a), 0) << "a fired timer is gone";
}

TEST_F(Timers_Test, WallClockTimersFireInDueOrderFirstInFirstOut) {
    timer_id late = -1, dropped = -1, first = -1, second = -1, third = -1;
    unsigned late_interval = 0, first_interval = 0;
    {
        Alarm_Blocked blocked;
        // Timers set within one second share their due time; retry if a second boundary
        // fell between them.
        for (int attempt = 0; attempt < 5; ++attempt) {
            time_t start = time(nullptr);
            // The two later timers are set before the three that are due at once, so the expected
            // order can come only from due times, with setting order deciding among equals.
            late = set_timer(1, record_fire, nullptr);
            dropped = set_timer(1, record_fire, nullptr);
            first = set_timer(0, record_fire, nullptr);
            second = set_timer(0, record_fire, nullptr);
            third = set_timer(0, record_fire, nullptr);
            late_interval = timer_wakeup_interval(late);
            first_interval = timer_wakeup_interval(first);
            // If the second is unchanged since start, all five timers and both intervals belong to
            // it. Otherwise `late` might be due at 101 and `dropped` at 102, so all are cancelled
            // and set again.
            if (time(nullptr) == start) break;
            for (timer_id id : {late, dropped, first, second, third}) cancel_timer(id);
        }
        EXPECT_EQ(late_interval, 1u);
        EXPECT_EQ(first_interval, 0u);
        // cancel_timer answers 1 for a pending timer and 0 for one that is gone, whether
        // cancelled, as here, or fired, as at the end of the test.
        EXPECT_EQ(cancel_timer(dropped), 1);
        EXPECT_EQ(cancel_timer(dropped), 0);
        EXPECT_EQ(timer_wakeup_interval(dropped), 0u);
        EXPECT_EQ(fire_count, 0) << "nothing fires while SIGALRM is blocked";
    }
    ASSERT_TRUE(wait_for_fires(3, 1));
    EXPECT_EQ(fire_count, 3);
    ASSERT_TRUE(wait_for_fires(4, 3));
    // The cancelled timer had the same due time as `late`; it would have followed at once.
    EXPECT_EQ(fire_count, 4);
    const timer_id expected[] = {first, second, third, late};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fired_ids[i], expected[i]) << i;
    EXPECT_EQ(cancel_timer(late), 0);
}

void record_wall_fire(timer_id id, void *data) {
    fired_on_tid = gettid();
    record_fire(id, data);
}

// alarm()'s signal goes to whichever thread does not block it; a thread that some library
// started without blocking it must not run the timers' handler beside the main thread.
TEST_F(Timers_Test, AlarmTakenByAnotherThreadFiresOnTheMainThread) {
    int waited = 0;
    {
        Alarm_Blocked blocked;
        set_timer(1, record_wall_fire, nullptr);
        // The other thread inherits the blocked mask and takes SIGALRM only inside ppoll.
        std::thread other([&waited] {
            sigset_t open;
            // ppoll swaps in this empty mask for the length of the wait and restores the old one
            // in a single step. An alarm that came earlier is still pending and ends the wait at
            // once, so it cannot be missed.
            sigemptyset(&open);
            timespec limit{5, 0};
            // 1 means that a signal handler interrupted the wait; -1 covers the 5 second timeout
            // and any other error.
            waited = ppoll(nullptr, 0, &limit, &open) == -1 && errno == EINTR ? 1 : -1;
        });
        other.join();
        ASSERT_EQ(waited, 1) << "the alarm never reached the other thread";
        EXPECT_EQ(fire_count, 0) << "the handler ran on the other thread";
    }
    // Leaving the scope unblocked SIGALRM on this thread. The fire is expected without a wait, so
    // the alarm taken by the other thread must already be pending here.
    ASSERT_EQ(fire_count, 1);
    EXPECT_EQ(fired_on_tid, gettid());
}

TEST_F(Timers_Test, OverdueTimerHasZeroInterval) {
    Alarm_Blocked blocked;
    time_t start = time(nullptr);
    timer_id overdue = set_timer(0, record_fire, nullptr);
    timer_id later = set_timer(30, record_fire, nullptr);
    timespec nap{0, 10000000};
    // Waits up to 3 seconds for the clock to pass into the next second, so that the first timer is
    // overdue and not merely due now.
    for (int i = 0; i < 300 && time(nullptr) <= start; ++i) nanosleep(&nap, nullptr);
    ASSERT_GT(time(nullptr), start);
    EXPECT_EQ(timer_wakeup_interval(overdue), 0u);
    unsigned left = timer_wakeup_interval(later);
    // At least one whole second of the 30 has passed, so at most 29 remain; the lower bound of 27
    // leaves room for a slow run.
    EXPECT_TRUE(left >= 27 && left <= 29) << left;
    // Both are cancelled while SIGALRM is still blocked, so neither can fire when the scope ends.
    // The overdue one still counts as pending because its callback has not run.
    EXPECT_EQ(cancel_timer(overdue), 1);
    EXPECT_EQ(cancel_timer(later), 1);
}

TEST_F(Timers_Test, CpuTimerIsSingleAndCancellable) {
    ASSERT_EQ(virtual_timer_available(), 1);
    timer_id id = set_virtual_timer(100, record_fire, nullptr);
    ASSERT_NE(id, -1);
    // A second CPU-time timer is refused with -1 while the first is pending, and the first keeps
    // its 100 seconds.
    EXPECT_EQ(set_virtual_timer(1, record_fire, nullptr), -1);
    unsigned left = timer_wakeup_interval(id);
    EXPECT_TRUE(left == 99 || left == 100) << left;
    EXPECT_EQ(cancel_timer(id), 1);
    EXPECT_EQ(cancel_timer(id), 0);
    EXPECT_EQ(timer_wakeup_interval(id), 0u);
    // Cancelling freed the single place, so a new timer is accepted. Its id is larger than the
    // cancelled one's, so ids are not reused here.
    timer_id now = set_virtual_timer(0, record_fire, nullptr);
    ASSERT_EQ(fire_count, 1) << "a CPU-time timer of 0 seconds fires at once";
    EXPECT_EQ(fired_ids[0], now);
    EXPECT_GT(now, id);
}

TEST_F(Timers_Test, CpuTimerCountsOnlyTheMainThreadsTime) {
    std::atomic<bool> stop{false};
    std::atomic<bool> spinning{false};
    std::thread other([&] {
        block_async_signals();
        // Raised after the signals are blocked, so by the time the main thread sets the timer this
        // thread can no longer take its signal.
        spinning = true;
        while (!stop) {
        }
    });
    ASSERT_EQ(pthread_getcpuclockid(other.native_handle(), &other_thread_clock), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!spinning && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (!spinning) {
        // FAIL returns from the test, and destroying a thread that is still joinable would
        // terminate the process, so it is stopped and joined first.
        stop = true;
        other.join();
        FAIL() << "the spinning thread never started";
    }
    double main_start = thread_cpu();
    double other_start = clock_seconds(other_thread_clock);
    ASSERT_NE(set_virtual_timer(1, record_cpu_fire, nullptr), -1);
    // The result is kept and asserted later, because the spinning thread must be joined before an
    // assertion can leave the test.
    bool fired = spin_for_fires(1, 20);
    stop = true;
    other.join();
    // The worker's clock ends with the worker, and later tests use record_cpu_fire too.
    other_thread_clock = CLOCK_THREAD_CPUTIME_ID;
    ASSERT_TRUE(fired);
    EXPECT_EQ(fired_on_tid, gettid());
    // If both threads' time counted, two spinning threads could use up the second after about 0.5
    // seconds of main thread time, well under 0.99.
    EXPECT_GE(seconds_of(main_cpu_at_fire) - main_start, 0.99);
    // Shows that the other thread really ran. Had it been idle, a timer counting the whole process
    // would pass the check above as well.
    EXPECT_GT(seconds_of(other_cpu_at_fire) - other_start, 0.3) << "the other thread spun meanwhile";
}

TEST_F(Timers_Test, ReArmingKeepsTheCpuTimersFraction) {
    double start = thread_cpu();
    timer_id cpu = set_virtual_timer(1, record_cpu_fire, nullptr);
    ASSERT_NE(cpu, -1);
    spin_cpu(0.3);
    // Setting and cancelling a wall-clock timer must leave the running CPU-time timer its
    // remaining 0.7 seconds. If they were cut to whole seconds, 0 would be left and it would be
    // due at once.
    timer_id wall = set_timer(100, record_fire, nullptr);
    EXPECT_EQ(cancel_timer(wall), 1);
    EXPECT_EQ(cancel_timer(wall), 0);
    EXPECT_EQ(fire_count, 0) << "0.7 seconds were left";
    // Intervals are whole seconds rounded down, so 0.7 reads as 0 although the timer is still
    // pending.
    EXPECT_EQ(timer_wakeup_interval(cpu), 0u);
    ASSERT_TRUE(spin_for_fires(1, 20));
    EXPECT_EQ(fired_ids[0], cpu);
    EXPECT_GE(seconds_of(main_cpu_at_fire) - start, 0.99);
}

TEST_F(Timers_Test, SleepReturnsWhenItsSignalCameBeforeTheWait) {
    timer_sleep(0);
    timer_id next = set_timer(0, record_fire, nullptr);
    EXPECT_EQ(fire_count, 1) << "timer_sleep left SIGALRM blocked";
    EXPECT_EQ(fired_ids[0], next);
}

// A checkpoint child that cannot write waits with timer_sleep: the timers follow the fork.
TEST_F(Timers_Test, SleepWorksInAForkedChild) {
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        timer_sleep(0);
        set_timer(0, record_fire, nullptr);
        // The child reports through its exit status, and _exit keeps it from running the exit
        // handlers it inherited from the test program.
        _exit(fire_count == 1 ? 0 : 1);
    }
    int status = 0;
    timespec nap{0, 5000000};
    pid_t done = 0;
    // Polls for up to about 5 seconds (1000 naps of 5 ms); waitpid with WNOHANG answers 0 while
    // the child still runs.
    for (int i = 0; i < 1000 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i) nanosleep(&nap, nullptr);
    if (done == 0) {
        // A hung child is killed and reaped so that it does not outlive the test; `done` stays 0,
        // which the assertion below reports.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_EQ(done, child) << "the child hung in timer_sleep";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

volatile sig_atomic_t usr1_count = 0;
void count_usr1(int) { usr1_count = usr1_count + 1; }

TEST_F(Timers_Test, SleepOutlastsOtherSignals) {
    // The empty braces zero sa_flags, so SA_RESTART is off and the signal can cut short a blocking
    // call.
    struct sigaction action {}, saved;
    action.sa_handler = count_usr1;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &saved);
    usr1_count = 0;
    pthread_t main_thread = pthread_self();
    std::thread sender([main_thread] {
        block_async_signals();
        timespec nap{0, 100000000};
        for (int i = 0; i < 2; ++i) {
            nanosleep(&nap, nullptr);
            // Aimed at the main thread at about 0.1 and 0.2 seconds, so both signals arrive inside
            // its one second sleep. A sleep that ended at the first would last about 0.1 seconds
            // and fail the check of 0.95.
            pthread_kill(main_thread, SIGUSR1);
        }
    });
    double start = clock_seconds(CLOCK_MONOTONIC);
    timer_sleep(1);
    double slept = clock_seconds(CLOCK_MONOTONIC) - start;
    sender.join();
    sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_EQ(usr1_count, 2);
    EXPECT_GE(slept, 0.95);
}

bool blocked_in(const sigset_t &mask, int sig) { return sigismember(&mask, sig) == 1; }

TEST(Timer_Signals, BlockAsyncSignalsBlocksOnlyInTheCallingThread) {
    set_timer(0, nullptr, nullptr); // installs the timer handlers
    struct sigaction before, after;
    sigaction(SIGALRM, nullptr, &before);
    sigset_t main_before, main_after, worker;
    // With no new set given, pthread_sigmask changes nothing and only reports the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &main_before);
    std::thread([&worker] {
        block_async_signals();
        pthread_sigmask(SIG_SETMASK, nullptr, &worker);
    }).join();
    pthread_sigmask(SIG_SETMASK, nullptr, &main_after);
    sigaction(SIGALRM, nullptr, &after);
    for (int sig : {SIGALRM, SIGVTALRM, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) {
        EXPECT_TRUE(blocked_in(worker, sig)) << sig;
        // Compared with the mask from before and not with "unblocked", because the test process
        // may have been started with some of these signals blocked.
        EXPECT_EQ(blocked_in(main_after, sig), blocked_in(main_before, sig)) << sig;
    }
    // These are raised by a faulting instruction. A fault while its signal is blocked has
    // undefined results, so the worker must leave them open.
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) EXPECT_FALSE(blocked_in(worker, sig)) << sig;
    // Handlers are shared by the whole process, so one replaced in the worker would show here.
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(Timer_Signals, ReenableTimersUnblocksBothTimerSignals) {
    sigset_t set, now;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGVTALRM);
    // Blocks both signals by hand, so the checks below can pass only if reenable_timers opened
    // them again.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    reenable_timers();
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE(blocked_in(now, SIGALRM));
    EXPECT_FALSE(blocked_in(now, SIGVTALRM));
}

} // namespace
