// Helpers for unit tests that drive the shared `relay` and real descriptors.
#include "support/unit_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "core/relay.h"
#include "platform/linetable.h"

namespace varneltest {
namespace {

// The platform learns what a descriptor is once and keeps it until DosClose.
// Tests close their descriptors with close(), behind its back, so each test
// starts with a platform that knows none: the next test may get the same
// numbers for other kinds of file.
class ForgetDescriptorsBetweenTests : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        for (int fd = 0; fd < platformDescriptorTableSize; ++fd) platform::forgetLine(fd);
    }
    static constexpr int platformDescriptorTableSize = 1024;
};

const bool forgetsDescriptors = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetDescriptorsBetweenTests);
    return true;
}();

}  // namespace

void closeLookupSemaphores() {
    for (HEV* event : {&relay.svcLookup.done, &relay.hostLookup.done}) {
        if (*event) DosCloseEventSem(*event);
        *event = nullptr;
    }
    for (HMTX* mutex : {&relay.svcLookup.lock, &relay.hostLookup.lock}) {
        if (*mutex) DosCloseMutexSem(*mutex);
        *mutex = nullptr;
    }
}

int freshRelay() {
    closeLookupSemaphores();
    return setUp(relay);
}

std::string fileText(int fd) {
    std::string all;
    char chunk[1024];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, chunk, sizeof chunk, at)) > 0) {
        all.append(chunk, size_t(n));
        at += n;
    }
    return all;
}

std::string readFor(int fd, size_t want, std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) break;
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, size_t(n));
    }
    return got;
}

}  // namespace varneltest
