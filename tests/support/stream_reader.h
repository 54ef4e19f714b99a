// A background reader of one descriptor (a pipe, a pty master, a socket): it
// collects everything that arrives, so the writer never blocks on a full
// buffer, and lets a test wait for expected bytes with a deadline.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/deadline.h"

namespace varneltest {

class StreamReader {
public:
    // Starts reading fd at once. With ownsFd the descriptor is closed when the
    // reader is destroyed.
    explicit StreamReader(int fd, bool ownsFd = true);
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Waits until pattern shows up after the cursor, then moves the cursor past
    // it. False when the deadline passes or the stream ends first; the cursor
    // then stays. Successive calls thus check that patterns come in order.
    bool readUntil(std::string_view pattern, Deadline deadline);
    // Waits until pattern shows up anywhere; the cursor does not move.
    bool waitFor(std::string_view pattern, Deadline deadline);
    // Waits until the other end closed (end of file, or EIO on a pty master).
    bool waitEnd(Deadline deadline);

    std::string text() const;  // everything read so far
    std::string rest() const;  // everything after the cursor
    bool ended() const;

    // Stops the reading thread (it reads nothing more); the descriptor stays
    // open until destruction or, when not owned, for its owner to close.
    void stopReading();
    int fd() const { return fd_; }

private:
    void run();
    // Waits until ready(text) holds; false at the deadline or at the end.
    template <typename Ready>
    bool waitUntil(Deadline deadline, Ready ready);

    int fd_;
    bool ownsFd_;
    int wakePipe_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string data_;
    std::size_t cursor_ = 0;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace varneltest
