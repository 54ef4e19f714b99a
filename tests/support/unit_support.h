// Helpers for unit tests that drive the shared `relay` and real descriptors.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace varneltest {

// Closes the lookup semaphores of the global relay, so that setting it up
// again (setUp creates them anew) leaks nothing.
void closeLookupSemaphores();

// Sets the global relay up afresh for one test. setUp creates the lookup
// semaphores anew, so the previous ones are closed first and nothing leaks.
int freshRelay();

// The whole content of a file, read from its start whatever its offset.
std::string fileText(int fd);

// Everything readable from fd until `want` bytes came or `limit` passed.
std::string readFor(int fd, size_t want, std::chrono::milliseconds limit);

}  // namespace varneltest
