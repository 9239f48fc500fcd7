// The worker pool: worker records, the alive and working counts under the count mutex, and the
// job queue guarded by its own mutex and woken through a binary semaphore.
#include "server/thpool.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <new>
#include <pthread.h>

std::atomic<bool> threads_keepalive{false};
bool (*thpool_start_fault)(int index) = nullptr;

namespace {

constexpr const char *POOL_MEMORY_TEXT =
    "thpool_init(): Could not allocate memory for thread pool\n";
constexpr const char *QUEUE_MEMORY_TEXT =
    "thpool_init(): Could not allocate memory for job queue\n";
constexpr const char *THREADS_MEMORY_TEXT =
    "thpool_init(): Could not allocate memory for threads\n";
constexpr const char *THREAD_MEMORY_TEXT = "thread_init(): Could not allocate memory for thread\n";
constexpr const char *THREAD_START_TEXT = "thread_init(): Could not start thread\n";
constexpr const char *JOB_MEMORY_TEXT =
    "thpool_add_work(): Could not allocate memory for new job\n";

// Value 0 or 1: a post sets 1, a wait sleeps until 1 and takes it back to 0.
struct binary_semaphore {
    std::mutex mutex;
    std::condition_variable cond;
    int value = 0;

    void post() {
        std::lock_guard lock(mutex);
        value = 1;
        cond.notify_one();
    }
    void post_all() {
        std::lock_guard lock(mutex);
        value = 1;
        cond.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        cond.wait(lock, [this] { return value == 1; });
        value = 0;
    }
};

struct pool_job {
    pool_job *next;
    thpool_function function;
    void *argument;
};

struct job_queue {
    std::mutex mutex;
    pool_job *first = nullptr;
    pool_job *last = nullptr;
    int length = 0;
    binary_semaphore has_jobs;

    void push(pool_job *job) {
        std::lock_guard lock(mutex);
        job->next = nullptr;
        (last ? last->next : first) = job;
        last = job;
        length++;
        has_jobs.post();
    }
    // The first job or null; re-posts the semaphore while more remain, so that one post
    // wakes one worker per job.
    pool_job *pull() {
        std::lock_guard lock(mutex);
        pool_job *job = first;
        if (!job) return nullptr;
        first = job->next;
        if (!first) last = nullptr;
        if (--length > 0) has_jobs.post();
        return job;
    }
    void drop_all() {
        while (pool_job *job = pull())
            delete job;
    }
};

struct worker {
    int index;
    pthread_t thread;
    thpool_ *pool;
};

} // namespace

struct thpool_ {
    worker **workers = nullptr;
    int worker_count = 0;
    // Guards both counts; count_changed is signalled under it when a worker comes alive, dies
    // or leaves the working count at 0.
    std::mutex count_mutex;
    std::condition_variable count_changed;
    int alive = 0;
    int working = 0;
    job_queue *queue = nullptr;
};

namespace {

void count_alive(thpool_ *pool, int change) {
    std::lock_guard lock(pool->count_mutex);
    pool->alive += change;
    pool->count_changed.notify_all();
}

void count_working(thpool_ *pool, int change) {
    std::lock_guard lock(pool->count_mutex);
    pool->working += change;
    if (pool->working == 0) pool->count_changed.notify_all();
}

void name_this_thread(int index) {
    char name[16]; // the kernel keeps 15 characters
    snprintf(name, sizeof name, "thread-pool-%d", index);
    pthread_setname_np(pthread_self(), name);
}

// A worker never touches its record or its pool after counting itself dead: thpool_destroy
// frees both as soon as the alive count reaches 0.
void *worker_main(void *record) {
    worker *self = static_cast<worker *>(record);
    thpool_ *pool = self->pool;
    name_this_thread(self->index);
    count_alive(pool, 1);
    while (threads_keepalive) {
        pool->queue->has_jobs.wait();
        if (!threads_keepalive) break;
        count_working(pool, 1);
        if (pool_job *job = pool->queue->pull()) {
            job->function(job->argument);
            delete job;
        }
        count_working(pool, -1);
    }
    count_alive(pool, -1);
    return nullptr;
}

// Workers are made with every asynchronous signal blocked, so that alarms, child exits and
// shutdown requests reach the main thread's handlers; faults raised by a worker's own
// instructions stay deliverable, since blocking them would only turn a report into a kill.
class worker_signal_mask {
  public:
    worker_signal_mask() {
        sigset_t blocked;
        sigfillset(&blocked);
        for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
            sigdelset(&blocked, fault);
        pthread_sigmask(SIG_SETMASK, &blocked, &saved);
    }
    ~worker_signal_mask() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
    worker_signal_mask(const worker_signal_mask &) = delete;
    worker_signal_mask &operator=(const worker_signal_mask &) = delete;

  private:
    sigset_t saved;
};

// Starts worker `index`; false (after a line on standard error) when it cannot be made.
bool start_worker(thpool_ *pool, int index) {
    worker *w = new (std::nothrow) worker{index, {}, pool};
    if (!w) {
        fputs(THREAD_MEMORY_TEXT, stderr);
        return false;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    bool failed = (thpool_start_fault && thpool_start_fault(index)) ||
                  pthread_create(&w->thread, &attributes, worker_main, w) != 0;
    pthread_attr_destroy(&attributes);
    if (failed) {
        fputs(THREAD_START_TEXT, stderr);
        delete w;
        return false;
    }
    pool->workers[pool->worker_count++] = w;
    return true;
}

void wait_until_alive(thpool_ *pool, int n) {
    std::unique_lock lock(pool->count_mutex);
    pool->count_changed.wait(lock, [pool, n] { return pool->alive == n; });
}

} // namespace

// The pool with its empty queue and room for n worker records; null after its text on
// standard error, with what was made released.
static thpool_ *make_pool(int n) {
    thpool_ *pool = new (std::nothrow) thpool_;
    if (!pool) {
        fputs(POOL_MEMORY_TEXT, stderr);
        return nullptr;
    }
    pool->queue = new (std::nothrow) job_queue;
    if (!pool->queue) {
        fputs(QUEUE_MEMORY_TEXT, stderr);
        delete pool;
        return nullptr;
    }
    pool->workers = new (std::nothrow) worker *[n > 0 ? n : 1];
    if (!pool->workers) {
        fputs(THREADS_MEMORY_TEXT, stderr);
        delete pool->queue;
        delete pool;
        return nullptr;
    }
    return pool;
}

thpool_ *thpool_init(int n) {
    threads_keepalive = true;
    if (n < 0) n = 0;
    thpool_ *pool = make_pool(n);
    if (!pool) return nullptr;
    bool started = true;
    {
        worker_signal_mask mask;
        for (int i = 0; i < n && started; i++)
            started = start_worker(pool, i);
    }
    // Waiting for all n when one could not start would never end: the ones that did start
    // are stopped again and the pool is not made.
    wait_until_alive(pool, pool->worker_count);
    if (!started) {
        thpool_destroy(pool);
        return nullptr;
    }
    return pool;
}

int thpool_add_work(thpool_ *pool, thpool_function function, void *argument) {
    pool_job *job = new (std::nothrow) pool_job{nullptr, function, argument};
    if (!job) {
        fputs(JOB_MEMORY_TEXT, stderr);
        return -1;
    }
    pool->queue->push(job);
    return 0;
}

// For the first second the waiting workers are woken again whenever one has stopped (each
// wake lets one through the binary semaphore); after that once a second, since the ones left
// are busy with a job and stop when it ends.
static void stop_workers(thpool_ *pool) {
    using clock = std::chrono::steady_clock;
    const clock::time_point eager_until = clock::now() + std::chrono::seconds(1);
    std::unique_lock lock(pool->count_mutex);
    while (pool->alive > 0) {
        int alive = pool->alive;
        lock.unlock();
        pool->queue->has_jobs.post_all();
        lock.lock();
        auto pause = clock::now() < eager_until ? std::chrono::milliseconds(10)
                                                : std::chrono::milliseconds(1000);
        pool->count_changed.wait_for(lock, pause, [pool, alive] { return pool->alive != alive; });
    }
}

void thpool_destroy(thpool_ *pool) {
    if (!pool) return;
    threads_keepalive = false;
    stop_workers(pool);
    pool->queue->drop_all();
    delete pool->queue;
    for (int i = 0; i < pool->worker_count; i++)
        delete pool->workers[i];
    delete[] pool->workers;
    delete pool;
}

int thpool_threads_alive(thpool_ *pool) {
    std::lock_guard lock(pool->count_mutex);
    return pool->alive;
}
