// Helpers for unit tests that drive the shared `relay` and real descriptors.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace varneltest {

// Sets the global relay up afresh for one test. setUp creates the lookup
// semaphores anew, so the previous ones are closed first and nothing leaks.
int freshRelay();

// Everything readable from fd until `want` bytes came or `limit` passed.
std::string readFor(int fd, size_t want, std::chrono::milliseconds limit);

}  // namespace varneltest
