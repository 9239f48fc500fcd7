// Running a test body on a thread with a small stack, for the trees that must be walked without
// recursion: a walk that recursed once per level of them would overflow that stack and crash.
#pragma once

#include <cstddef>
#include <functional>

constexpr size_t small_stack_bytes = 64 * 1024;

// Tree levels that overflow the small stack when walked by recursion: on x86-64 every call that
// does not return at once keeps 16 bytes at least (its return address, padded to the stack's
// 16-byte alignment), in any build. Far more than a parser accepts, far less than a test of
// 200,000 levels costs.
constexpr int overflowing_depth = 5000;
static_assert(overflowing_depth * 16 > static_cast<int>(small_stack_bytes));

// Runs body on a new thread of small_stack_bytes and waits for it to end.
void run_on_small_stack(const std::function<void()> &body);
