// Background jobs: the job table and its numbering, the hand-over of a finished job to the
// main thread, and the built-ins threads(), thread_info() and thread_pool().
#include "server/background.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "extensions/call_file.h"
#include "runtime/storage.h"
#include "server/thpool.h"

namespace {

using call_file::call;
using call_file::PROGRAMMER;
using call_file::WIZARD;

// Builds its result on whichever thread runs it, as real jobs do.
void describe_args(Var args, Var *result) {
    *result = str_dup_var(("done with " + std::to_string(args.v.num)).c_str());
}

background_waiter *make_job(const char *title, Num arg = 0) {
    return make_background_waiter(describe_args, int_var(arg), str_dup(title), nullptr);
}

// True once the job's read end has its byte; bounded. The byte is left for network_callback.
bool byte_arrives(const background_waiter *job) {
    pollfd readable{job->pipe[0], POLLIN, 0};
    return poll(&readable, 1, 5000) == 1 && (readable.revents & POLLIN);
}

// Takes the byte as the main loop would, after which the job's result may be read.
bool take_byte(const background_waiter *job) {
    char byte = 0;
    return byte_arrives(job) && read(job->pipe[0], &byte, 1) == 1 && byte == '1';
}

class Background : public call_file::Wizard_Builtins {};

TEST_F(Background, HandlesCountUpAndStartAgainWhenTheTableEmpties) {
    std::vector<background_waiter *> jobs;
    for (const char *title : {"first", "second", "third"})
        jobs.push_back(make_job(title));
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(jobs[i], nullptr);
        EXPECT_EQ(jobs[i]->handle, i + 1);
    }
    EXPECT_EQ(call("threads()", WIZARD), "{1, 2, 3}");
    deallocate_background_waiter(jobs[1]);
    EXPECT_EQ(call("threads()", WIZARD), "{1, 3}");

    background_waiter *fourth = make_job("fourth");
    EXPECT_EQ(fourth->handle, 4) << "a freed handle is not reused while others remain";
    for (background_waiter *job : {jobs[0], jobs[2], fourth})
        deallocate_background_waiter(job);
    EXPECT_EQ(call("threads()", WIZARD), "{}");

    background_waiter *fresh = make_job("fresh");
    EXPECT_EQ(fresh->handle, 1);
    deallocate_background_waiter(fresh);
}

TEST_F(Background, ThreadsAndThreadInfoAreForWizards) {
    background_waiter *job = make_job("sort: 3 elements");
    ASSERT_NE(job, nullptr);
    std::vector<builtin_calls::call_case> cases = {
        {"info of a waiting job", "thread_info(1)", "{\"sort: 3 elements\", 0}"},
        {"unknown handle", "thread_info(2)", "raises E_INVARG"},
        {"handle 0", "thread_info(0)", "raises E_INVARG"},
        {"handle past int32", "thread_info(4294967297)", "raises E_INVARG"},
        {"no arguments", "thread_info()", "raises E_ARGS"},
        {"a string handle", "thread_info(\"1\")", "raises E_TYPE"},
        {"threads", "threads()", "{1}"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(builtin_calls::call(c.call, WIZARD), c.expected) << c.id << ": " << c.call;
    EXPECT_EQ(builtin_calls::call("threads()", PROGRAMMER), "raises E_PERM");
    EXPECT_EQ(builtin_calls::call("thread_info(1)", PROGRAMMER), "raises E_INVARG");
    deallocate_background_waiter(job);
}

TEST_F(Background, AFinishedJobIsReleasedWhenTheMainThreadSeesItsByte) {
    background_waiter *job = make_job("describe", 7);
    ASSERT_NE(job, nullptr);
    background_hand_off(job);
    EXPECT_EQ(builtin_calls::call("thread_info(1)", WIZARD), "{\"describe\", 1}");
    ASSERT_TRUE(take_byte(job));
    EXPECT_EQ(job->result.type, TYPE_STR);
    EXPECT_STREQ(job->result.v.str, "done with 7");
    network_callback(job->pipe[0], job); // hands a reference to the task, then frees the job
    EXPECT_EQ(call("threads()", WIZARD), "{}");
}

TEST_F(Background, WithoutAPoolAJobRunsAtOnceAndStillSignalsItsEnd) {
    ASSERT_EQ(call("thread_pool(\"INIT\", \"MAIN\", 0)", WIZARD), "1");
    EXPECT_EQ(background_pool, nullptr);
    background_waiter *job = make_job("inline", 3);
    ASSERT_NE(job, nullptr);
    background_hand_off(job);
    ASSERT_TRUE(byte_arrives(job)); // written on this thread: network_callback takes it
    EXPECT_STREQ(job->result.v.str, "done with 3");
    network_callback(job->pipe[0], job);
    EXPECT_EQ(call("threads()", WIZARD), "{}");
}

TEST_F(Background, ThreadPoolReplacesTheMainPool) {
    ASSERT_NE(background_pool, nullptr);
    EXPECT_EQ(thpool_threads_alive(background_pool), 2);
    EXPECT_EQ(call("thread_pool(\"INIT\", \"MAIN\", 4)", WIZARD), "1");
    ASSERT_NE(background_pool, nullptr);
    EXPECT_EQ(thpool_threads_alive(background_pool), 4);
    EXPECT_EQ(call("thread_pool(\"INIT\", \"MAIN\")", WIZARD), "1");
    EXPECT_EQ(background_pool, nullptr);
    EXPECT_EQ(call("thread_pool(\"INIT\", \"MAIN\", 1)", WIZARD), "1");
    ASSERT_NE(background_pool, nullptr);
    EXPECT_EQ(thpool_threads_alive(background_pool), 1);
}

TEST_F(Background, APoolThatCannotStartLeavesNone) {
    thpool_start_fault = [](int) { return true; };
    testing::internal::CaptureStderr();
    std::string answer = call("thread_pool(\"INIT\", \"MAIN\", 3)", WIZARD);
    testing::internal::GetCapturedStderr();
    thpool_start_fault = nullptr;
    EXPECT_EQ(answer, "raises E_QUOTA \"Resource limit exceeded\" 0");
    EXPECT_EQ(background_pool, nullptr);
}

TEST_F(Background, ThreadPoolRefusals) {
    const std::vector<builtin_calls::call_case> cases = {
        {"pool in lower case", "thread_pool(\"INIT\", \"main\", 4)",
         "raises E_INVARG \"Invalid thread pool\" \"main\""},
        {"both wrong: the pool is checked first", "thread_pool(\"init\", \"other\")",
         "raises E_INVARG \"Invalid thread pool\" \"other\""},
        {"function in lower case", "thread_pool(\"init\", \"MAIN\", 4)",
         "raises E_INVARG \"Invalid function\" \"init\""},
        {"negative count", "thread_pool(\"INIT\", \"MAIN\", -1)",
         "raises E_INVARG \"Invalid number of threads\" -1"},
        {"count past any thread count", "thread_pool(\"INIT\", \"MAIN\", 4294967296)",
         "raises E_INVARG \"Invalid number of threads\" 4294967296"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(call(c.call, WIZARD), c.expected) << c.id << ": " << c.call;
    EXPECT_EQ(call("thread_pool(\"INIT\", \"MAIN\", 4)", PROGRAMMER),
              "raises E_PERM \"Permission denied\" 0");
    EXPECT_EQ(thpool_threads_alive(background_pool), 2) << "a refused call keeps the pool";
}

} // namespace
