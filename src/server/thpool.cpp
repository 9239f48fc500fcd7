// The worker pool: worker records, the alive and working counts under the count mutex, and the
// job queue guarded by its own mutex and woken through a binary semaphore that the pool closes
// when it stops.
#include "server/thpool.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <new>
#include <pthread.h>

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

// Value 0 or 1: a post sets 1, a wait sleeps until 1 and takes it back to 0. Once closed,
// every wait, present or future, returns at once, so that stopping needs one wake-up only.
struct binary_semaphore {
    std::mutex mutex;
    std::condition_variable cond;
    int value = 0;
    bool closed = false;

    void post() {
        std::lock_guard lock(mutex);
        value = 1;
        cond.notify_one();
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        cond.notify_all();
    }
    // False once the semaphore is closed.
    bool wait() {
        std::unique_lock lock(mutex);
        cond.wait(lock, [this] { return value == 1 || closed; });
        if (closed) return false;
        value = 0;
        return true;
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
    // The whole chain of queued jobs, which passes to the caller; the queue is left empty.
    pool_job *take_all() {
        std::lock_guard lock(mutex);
        pool_job *jobs = first;
        first = last = nullptr;
        length = 0;
        return jobs;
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
    // Guards both counts and `retired`; count_changed is signalled under it when a worker
    // comes alive, stops or leaves the working count at 0.
    std::mutex count_mutex;
    std::condition_variable count_changed;
    int alive = 0;
    int working = 0;
    bool retired = false; // destroyed: the last worker to stop frees the pool
    job_queue *queue = nullptr;
};

namespace {

void delete_jobs(pool_job *job) {
    for (pool_job *next; job; job = next) {
        next = job->next;
        delete job;
    }
}

void free_pool(thpool_ *pool) {
    delete_jobs(pool->queue->take_all());
    delete pool->queue;
    for (int i = 0; i < pool->worker_count; i++)
        delete pool->workers[i];
    delete[] pool->workers;
    delete pool;
}

void count_alive(thpool_ *pool) {
    std::lock_guard lock(pool->count_mutex);
    pool->alive++;
    pool->count_changed.notify_all();
}

// The worker leaves its pool's count; the last one out of a destroyed pool frees it. Neither
// the record nor the pool is touched after the count mutex is let go otherwise.
void count_stopped(thpool_ *pool) {
    bool last;
    {
        std::lock_guard lock(pool->count_mutex);
        pool->alive--;
        last = pool->retired && pool->alive == 0;
        pool->count_changed.notify_all();
    }
    if (last) free_pool(pool);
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

void *worker_main(void *record) {
    worker *self = static_cast<worker *>(record);
    thpool_ *pool = self->pool;
    name_this_thread(self->index);
    count_alive(pool);
    while (pool->queue->has_jobs.wait()) {
        count_working(pool, 1);
        if (pool_job *job = pool->queue->pull()) {
            job->function(job->argument);
            delete job;
        }
        count_working(pool, -1);
    }
    count_stopped(pool);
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

// Only the workers really started are waited for, so a failed start cannot hang the caller.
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
    if (n < 0) n = 0;
    thpool_ *pool = make_pool(n);
    if (!pool) return nullptr;
    bool started = true;
    {
        worker_signal_mask mask;
        for (int i = 0; i < n && started; i++)
            started = start_worker(pool, i);
    }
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

void thpool_move_work(thpool_ *from, thpool_ *to) {
    for (pool_job *job = from->queue->take_all(), *next; job; job = next) {
        next = job->next;
        if (to) {
            to->queue->push(job);
        } else {
            job->function(job->argument);
            delete job;
        }
    }
}

void thpool_destroy(thpool_ *pool) {
    if (!pool) return;
    pool->queue->has_jobs.close();
    delete_jobs(pool->queue->take_all());
    bool none_alive;
    {
        std::lock_guard lock(pool->count_mutex);
        pool->retired = true;
        none_alive = pool->alive == 0;
    }
    if (none_alive) free_pool(pool);
}

int thpool_threads_alive(thpool_ *pool) {
    std::lock_guard lock(pool->count_mutex);
    return pool->alive;
}
