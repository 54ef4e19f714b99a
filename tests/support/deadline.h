// Deadlines for the end-to-end harness: every wait in a test is bounded by
// one of these, never by a fixed sleep.
#pragma once

#include <chrono>

namespace varneltest {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A deadline the given time from now.
inline Deadline within(std::chrono::milliseconds timeout) {
    return Clock::now() + timeout;
}

// Generous defaults: they only bound a failing test, a passing one never waits
// for them. Sanitizer builds and a busy machine make everything slower.
constexpr std::chrono::milliseconds shortWait{5000};
constexpr std::chrono::milliseconds longWait{20000};

}  // namespace varneltest
