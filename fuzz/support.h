// What every fuzz target shares: invariant checks that abort (so libFuzzer
// keeps the input), scratch files in memory, descriptors kept clear of 0 to 2
// (0 means "no handle" to the relay and 1 is the screen), and a quiet relay.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/relay.h"

#define FUZZ_CHECK(condition)                                                            \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #condition, __FILE__, \
                         __LINE__);                                                      \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

namespace fuzzsupport {

inline int aboveStandard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// An anonymous file in memory; it needs no clean-up when a run is cut short.
inline int scratchFile(const char* name) {
    const int fd = aboveStandard(memfd_create(name, MFD_CLOEXEC));
    FUZZ_CHECK(fd > 2);
    return fd;
}

inline void clearFile(int fd) {
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
}

inline std::string readFile(int fd) {
    std::string got;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
        at += n;
    }
    return got;
}

// Everything waiting on a socket now; the writer has finished.
inline std::string drain(int fd) {
    std::string got;
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
    }
    return got;
}

// The relay as set up, with nothing shown on the screen and no output handle:
// a target opens only what it checks.
inline void quietRelay(Relay& r) {
    r.reset();
    r.running = 1;
    r.ready = 1;
    r.displayOn = 0;
    r.outHandles[0] = 0;
    r.outHandles[1] = 0;
}

// Block lengths drawn from a seed the input chose, so a failing split is
// reproduced by the input alone.
class Splitter {
public:
    Splitter(uint32_t seed, uint32_t longest)
        : state_(seed | 1u), longest_(longest ? longest : 1) {}
    uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return 1 + state_ % longest_;
    }

private:
    uint32_t state_;
    uint32_t longest_;
};

}  // namespace fuzzsupport
