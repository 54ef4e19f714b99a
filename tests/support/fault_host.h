// A loopback host under the test's direct control, for the fault tests. Unlike
// the scripted host it reads nothing until asked, so the door's sends can be
// made to block; it can end the connection with a reset instead of a close,
// and it tells how much of what it sent the door's side has not yet taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/deadline.h"
#include "support/stream_reader.h"

namespace varneltest {

class RawHost {
public:
    enum class Buffers {
        // The system's: on the loopback the kernel may hold megabytes in
        // flight before a send blocks.
        normal,
        // Small buffers and small segments, fixed before the door connects:
        // about a hundred kilobytes in flight each way, so the door's sends
        // block soon after the host stops reading, and the host's soon after
        // the door does.
        narrow,
    };

    explicit RawHost(Buffers buffers = Buffers::normal);
    ~RawHost();
    RawHost(const RawHost&) = delete;
    RawHost& operator=(const RawHost&) = delete;

    uint16_t port() const { return port_; }
    std::string hostSpec() const;  // 127.0.0.1+<port>

    // Waits for the door to connect.
    bool accept(Deadline deadline);

    // Sends every byte; false when the deadline passes, the connection fails
    // or cancelSends() was called first. Safe to call from one thread while
    // another reads, resets or cancels.
    bool send(std::string_view bytes, Deadline deadline);
    void cancelSends() { cancelled_ = true; }
    // Bytes handed to send() so far that the kernel accepted.
    std::size_t sent() const { return sent_; }
    // Bytes the kernel still holds for the door: sent but not acknowledged.
    int unacknowledged() const;
    // Waits until the door's side has acknowledged everything sent.
    bool waitAcknowledged(Deadline deadline) const;

    // Reads at most `most` bytes of what the door sent, waiting until some
    // arrive or the deadline passes (then ""): a host that reads slowly, a
    // little at a time. Only before startReading().
    std::string readSome(std::size_t most, Deadline deadline);

    // Starts reading the connection in the background (nothing reads it
    // before); returns the reader, which then collects everything the door sends.
    StreamReader& startReading();
    StreamReader* reader() { return reader_.get(); }

    // FIN: our side is done sending; the door may still send.
    void closeWrite();
    // RST: the connection is thrown away (SO_LINGER with a time of 0, then close).
    void reset();
    // The host's program ends: the connection is closed (close, a FIN after
    // what was sent), and anything the door sends after that is answered
    // with a reset.
    void close();

private:
    // Ends the connection as reset() or close() say.
    void drop(bool abortive);

    int listener_ = -1;
    std::atomic<int> connection_{-1};
    uint16_t port_ = 0;
    std::atomic<bool> cancelled_{false};
    std::atomic<std::size_t> sent_{0};
    std::mutex mutex_;      // guards reader_ creation and the connection's end
    std::mutex sendMutex_;  // held by send(), so reset() never closes under it
    std::unique_ptr<StreamReader> reader_;
};

}  // namespace varneltest
