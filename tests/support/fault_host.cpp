// Loopback host for the fault tests; see fault_host.h.
#include "support/fault_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace varneltest {
namespace {

// Poll slices, so that a cancel or a deadline is noticed soon.
constexpr int sliceMs = 20;

// The time left, cut to one slice: 3 s gives 20, 7 ms gives 7, a deadline that has passed gives 0.
// A poll that times out therefore doesn't mean the deadline is over, and callers have to loop and
// check the clock themselves.
int msUntil(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, sliceMs));
}

}  // namespace

// A failure at any step leaves listener_ at -1 and port_ at 0, which accept() then reports as
// false.
RawHost::RawHost(Buffers buffers) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (buffers == Buffers::narrow) {
        // Set on the listener, the accepted connection inherits them. A fixed
        // buffer size turns the kernel's growing of it off, and the segment
        // size we announce keeps the door's send buffer small too: the kernel
        // sizes it from the segment size, which on the loopback is 64 KiB.
        const int receiveBuffer = 4096;  // bytes
        const int sendBuffer = 16384;    // bytes
        const int segment = 536;         // bytes, the smallest every TCP takes
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, so the kernel picks a free one; getsockname writes it back into
    // address, where port_ is read from below.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        listen(fd, 1) != 0) {
        ::close(fd);
        return;
    }
    listener_ = fd;
    port_ = ntohs(address.sin_port);
}

RawHost::~RawHost() {
    // Must come before the lock: a send() in progress holds sendMutex_ and would otherwise keep it
    // until its own deadline. The two mutexes are taken in the same order as in drop(), so that
    // they can't deadlock.
    cancelSends();
    std::lock_guard<std::mutex> sending(sendMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    reader_.reset();
    if (connection_ >= 0) ::close(connection_);
    if (listener_ >= 0) ::close(listener_);
}

std::string RawHost::hostSpec() const {
    return "127.0.0.1+" + std::to_string(port_);
}

bool RawHost::accept(Deadline deadline) {
    if (listener_ < 0) return false;
    for (;;) {
        pollfd p{listener_, POLLIN, 0};
        const int ready = poll(&p, 1, msUntil(deadline));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0) break;
        // Checked after the poll, so a connection already waiting is accepted even when the
        // deadline has passed.
        if (Clock::now() >= deadline) return false;
    }
    // Non-blocking, so that send() and readSome() get EAGAIN instead of hanging and can look at
    // the deadline.
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = fd;
    return true;
}

// A false return may follow a partial send; sent() tells how much went out. The cancel flag is not
// cleared again, so after cancelSends() or drop() a later call with bytes to send fails at once.
bool RawHost::send(std::string_view bytes, Deadline deadline) {
    std::lock_guard<std::mutex> sending(sendMutex_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (cancelled_) return false;
        const int fd = connection_;
        if (fd < 0) return false;
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            sent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // Reached only when the socket takes nothing: as long as bytes keep moving, the deadline
        // doesn't stop the loop.
        if (Clock::now() >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, msUntil(deadline));
    }
    return true;
}

// Returns -1 without a connection or when the ioctl fails, so that 0 means only that everything
// was acknowledged.
int RawHost::unacknowledged() const {
    int queued = -1;
    const int fd = connection_;
    if (fd < 0 || ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
}

bool RawHost::waitAcknowledged(Deadline deadline) const {
    for (;;) {
        if (unacknowledged() == 0) return true;
        if (Clock::now() >= deadline) return false;
        // Poll has no event for an acknowledgement, so the count is asked for again every 5 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string RawHost::readSome(std::size_t most, Deadline deadline) {
    std::string got(most, '\0');
    for (;;) {
        const int fd = connection_;
        if (fd < 0) return {};
        const ssize_t n = ::recv(fd, got.data(), most, 0);
        // Zero means the door has closed its side; the result is then empty, just as after a
        // timeout or an error.
        if (n >= 0) {
            got.resize(static_cast<std::size_t>(n));
            return got;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return {};
        if (Clock::now() >= deadline) return {};
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, msUntil(deadline));
    }
}

StreamReader& RawHost::startReading() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated call returns the same reader, as two would split the stream between them.
    if (!reader_) reader_ = std::make_unique<StreamReader>(connection_.load(), false);
    return *reader_;
}

void RawHost::closeWrite() {
    const int fd = connection_;
    if (fd >= 0) shutdown(fd, SHUT_WR);
}

void RawHost::reset() {
    drop(true);
}

void RawHost::close() {
    drop(false);
}

void RawHost::drop(bool abortive) {
    // Nothing may use the number once it is closed: senders give up, the
    // reader stops (what it read stays available).
    cancelSends();
    // Waits for a running send() to leave its loop, as it works on its own copy of the descriptor
    // number.
    std::lock_guard<std::mutex> sending(sendMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (reader_) reader_->stopReading();
    // Swapping in -1 makes a second drop() return early and keeps the destructor from closing the
    // number again.
    const int fd = connection_.exchange(-1);
    if (fd < 0) return;
    if (abortive) {
        const linger noLinger{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    }
    ::close(fd);
}

}  // namespace varneltest
