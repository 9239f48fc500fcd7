// The worker pool: every queued job runs once, destroy drops what is queued and returns without
// waiting for what runs, queued work moves between pools, and workers carry their names and
// block the signals meant for the main thread.
#include "server/thpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::seconds;

// A flag that one thread raises and others wait for, with a bound.
class event {
  public:
    void raise() {
        std::lock_guard lock(mutex);
        raised = true;
        cond.notify_all();
    }
    bool wait(seconds bound = seconds(5)) {
        std::unique_lock lock(mutex);
        return cond.wait_for(lock, bound, [this] { return raised; });
    }

  private:
    std::mutex mutex;
    std::condition_variable cond;
    bool raised = false;
};

// Counts the runs of each of its jobs and raises `all_done` once every job has run.
struct run_counts {
    explicit run_counts(int jobs) : runs(jobs) {}
    std::vector<std::atomic<int>> runs;
    std::atomic<int> finished{0};
    event all_done;
};

struct counted_job {
    run_counts *counts;
    int index;
};

void count_run(void *data) {
    counted_job *job = static_cast<counted_job *>(data);
    // The size is read first: once the last job is counted the test may go on and reuse the
    // counts.
    int total = static_cast<int>(job->counts->runs.size());
    job->counts->runs[job->index]++;
    if (++job->counts->finished == total) job->counts->all_done.raise();
}

// The workers of any pool in this process, counted by name as the kernel lists its threads.
int worker_thread_count() {
    int n = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name.rfind("thread-pool-", 0) == 0;
    }
    return n;
}

// Polls, with a bound of about five seconds, until the workers that were stopped have left.
bool workers_have_left() {
    using clock = std::chrono::steady_clock;
    const clock::time_point until = clock::now() + seconds(5);
    while (clock::now() < until) {
        if (worker_thread_count() == 0) return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(Thpool, EveryJobRunsExactlyOnce) {
    constexpr int jobs = 2000;
    for (int workers : {1, 2, 8}) {
        SCOPED_TRACE(workers);
        thpool_ *pool = thpool_init(workers);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(thpool_threads_alive(pool), workers);
        run_counts counts(jobs);
        std::vector<counted_job> args(jobs);
        for (int i = 0; i < jobs; i++) {
            args[i] = {&counts, i};
            ASSERT_EQ(thpool_add_work(pool, count_run, &args[i]), 0);
        }
        EXPECT_TRUE(counts.all_done.wait());
        thpool_destroy(pool);
        for (int i = 0; i < jobs; i++)
            EXPECT_EQ(counts.runs[i], 1) << "job " << i;
    }
}

TEST(Thpool, PoolsWithoutWorkersDropTheirQueueUnrun) {
    for (int n : {0, -1, -2147483647 - 1}) {
        SCOPED_TRACE(n);
        thpool_ *pool = thpool_init(n);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(thpool_threads_alive(pool), 0);
        run_counts counts(3);
        counted_job args[3] = {{&counts, 0}, {&counts, 1}, {&counts, 2}};
        for (counted_job &a : args)
            ASSERT_EQ(thpool_add_work(pool, count_run, &a), 0);
        thpool_destroy(pool); // the dropped jobs' records are freed: the leak check sees it
        EXPECT_EQ(counts.finished, 0);
    }
}

TEST(Thpool, DestroyingNothingDoesNothing) {
    thpool_destroy(nullptr);
}

// A job that holds its worker until released.
struct held_job {
    event started;
    event release;
    std::atomic<bool> finished{false};
};

void hold(void *data) {
    held_job *job = static_cast<held_job *>(data);
    job->started.raise();
    job->release.wait();
    job->finished = true;
}

// Queues `n` counted jobs behind whatever the pool already has.
void queue_counted(thpool_ *pool, run_counts &counts, std::vector<counted_job> &args) {
    for (size_t i = 0; i < args.size(); i++) {
        args[i] = {&counts, static_cast<int>(i)};
        ASSERT_EQ(thpool_add_work(pool, count_run, &args[i]), 0);
    }
}

TEST(Thpool, DestroyReturnsAtOnceDroppingTheQueuedAndLeavingTheRunningJobToEnd) {
    thpool_ *pool = thpool_init(1);
    ASSERT_NE(pool, nullptr);
    held_job held;
    ASSERT_EQ(thpool_add_work(pool, hold, &held), 0);
    ASSERT_TRUE(held.started.wait());
    run_counts queued(4);
    std::vector<counted_job> args(4);
    queue_counted(pool, queued, args);
    thpool_destroy(pool); // would never return if it waited for the held job
    EXPECT_FALSE(held.finished);
    held.release.raise();
    EXPECT_TRUE(workers_have_left()) << "the busy worker stops once its job ends";
    EXPECT_TRUE(held.finished);
    EXPECT_EQ(queued.finished, 0);
}

TEST(Thpool, MovedWorkRunsOnTheNewPoolOrHere) {
    thpool_ *old = thpool_init(1);
    ASSERT_NE(old, nullptr);
    held_job held;
    ASSERT_EQ(thpool_add_work(old, hold, &held), 0);
    ASSERT_TRUE(held.started.wait());

    run_counts moved(4);
    std::vector<counted_job> args(4);
    queue_counted(old, moved, args);
    thpool_ *fresh = thpool_init(2);
    ASSERT_NE(fresh, nullptr);
    thpool_move_work(old, fresh);
    EXPECT_TRUE(moved.all_done.wait()) << "the jobs ran on the new pool";

    run_counts here(3);
    std::vector<counted_job> more(3);
    queue_counted(old, here, more);
    thpool_move_work(old, nullptr);
    EXPECT_EQ(here.finished, 3) << "the jobs ran before the move returned";
    thpool_destroy(old);
    thpool_destroy(fresh);
    EXPECT_FALSE(held.finished);
    held.release.raise();
    EXPECT_TRUE(workers_have_left());
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(moved.runs[i], 1) << "job " << i;
}

// Jobs that wait for one another, so each holds a different worker; each notes its thread's
// name and whether the main thread's signals are blocked there.
struct gathering {
    explicit gathering(int n) : expected(n) {}
    int expected;
    std::mutex mutex;
    std::condition_variable cond;
    int arrived = 0;
    std::set<std::string> names;
    int with_signals_blocked = 0;
};

bool main_thread_signals_blocked() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int sig : {SIGALRM, SIGVTALRM, SIGCHLD, SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        if (!sigismember(&mask, sig)) return false;
    return true;
}

void gather(void *data) {
    gathering *g = static_cast<gathering *>(data);
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    bool blocked = main_thread_signals_blocked();
    std::unique_lock lock(g->mutex);
    g->names.insert(name);
    g->with_signals_blocked += blocked;
    g->arrived++;
    g->cond.notify_all();
    g->cond.wait_for(lock, seconds(5), [g] { return g->arrived == g->expected; });
}

TEST(Thpool, WorkersAreNamedAndBlockTheMainThreadsSignals) {
    sigset_t before, after;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    thpool_ *pool = thpool_init(8);
    ASSERT_NE(pool, nullptr);
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGALRM), sigismember(&before, SIGALRM));
    EXPECT_EQ(sigismember(&after, SIGCHLD), sigismember(&before, SIGCHLD));

    gathering g(8);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(thpool_add_work(pool, gather, &g), 0);
    {
        std::unique_lock lock(g.mutex);
        EXPECT_TRUE(g.cond.wait_for(lock, seconds(5), [&g] { return g.arrived == 8; }));
    }
    thpool_destroy(pool);
    // Woken jobs still take g's mutex on their way out: g must outlive them.
    ASSERT_TRUE(workers_have_left());
    std::set<std::string> expected;
    for (int i = 0; i < 8; i++)
        expected.insert("thread-pool-" + std::to_string(i));
    EXPECT_EQ(g.names, expected);
    EXPECT_EQ(g.with_signals_blocked, 8);
}

TEST(Thpool, AWorkerThatCannotStartStopsTheOthersAndMakesNoPool) {
    ASSERT_TRUE(workers_have_left()) << "the workers of earlier pools are still leaving";
    thpool_start_fault = [](int index) { return index == 2; };
    testing::internal::CaptureStderr();
    thpool_ *pool = thpool_init(4);
    std::string err = testing::internal::GetCapturedStderr();
    thpool_start_fault = nullptr;
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(err, "thread_init(): Could not start thread\n");
    EXPECT_TRUE(workers_have_left());
}

} // namespace
