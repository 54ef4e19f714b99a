// A caller's line for the fault tests: a raw pseudo-terminal whose master the
// test reads only when it chooses, so the door's writes to the line can be
// made to stall, and types at without ever blocking the test. Also the door's
// use of the machine as /proc shows it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/deadline.h"
#include "support/stream_reader.h"

namespace varneltest {

class QuietLine {
public:
    QuietLine();
    ~QuietLine();
    QuietLine(const QuietLine&) = delete;
    QuietLine& operator=(const QuietLine&) = delete;

    // The door's end; hand it over, then closeSlave().
    int slave() const { return slave_; }
    void closeSlave();

    // Reads the master from now on; before this call nothing reads it.
    StreamReader& startReading();
    StreamReader* reader() { return reader_.get(); }

    // Types as much of bytes as the line takes before the deadline, or until
    // stopTyping(); returns the count typed. The master never blocks the test.
    std::size_t type(std::string_view bytes, Deadline deadline);
    void stopTyping() { stopTyping_ = true; }
    std::size_t typed() const { return typed_; }

    // Closes the master: the caller hangs up.
    void hangUp();

private:
    int master_ = -1;
    int slave_ = -1;
    std::atomic<bool> stopTyping_{false};
    std::atomic<std::size_t> typed_{0};
    std::unique_ptr<StreamReader> reader_;
};

// Waits until value() has not changed for `quiet`: what was moving (bytes
// typed, bytes sent) has stalled. False at the deadline.
bool waitStalled(const std::function<std::size_t()>& value, std::chrono::milliseconds quiet,
                 Deadline deadline);

// CPU time (user and system, all threads) the process has used, in clock
// ticks (sysconf(_SC_CLK_TCK) a second); -1 when it can't be read.
long cpuTicks(pid_t pid);
// The process's resident memory (VmRSS) in kB; -1 when it can't be read.
long residentKb(pid_t pid);

}  // namespace varneltest
