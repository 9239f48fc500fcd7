// Running a test body on a thread with a small stack.
#include "support/small_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>

namespace {

// Thread entry point; body points at the caller's function object, which stays alive because
// run_on_small_stack joins before it returns.
void *run_body(void *body) {
    (*static_cast<const std::function<void()> *>(body))();
    return nullptr;
}

} // namespace

void run_on_small_stack(const std::function<void()> &body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int fault = pthread_attr_setstacksize(&attr, small_stack_bytes);
    pthread_t thread;
    // Pthread calls return their error number instead of setting errno, so fault keeps the first
    // failure for strerror below.
    if (fault == 0)
        fault =
            pthread_create(&thread, &attr, run_body, const_cast<std::function<void()> *>(&body));
    pthread_attr_destroy(&attr);
    if (fault != 0) {
        ADD_FAILURE() << "no thread with a small stack: " << strerror(fault);
        return;
    }
    pthread_join(thread, nullptr);
}
