// Scripted telnet host; see telnet_host.h.
#include "support/telnet_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/bytes.h"

namespace varneltest {
namespace {

// The socket address of the loopback of that family, port 0 (any).
socklen_t loopbackAddress(Loopback loopback, sockaddr_storage* address) {
    *address = sockaddr_storage{};
    if (loopback == Loopback::ipv6) {
        auto* six = reinterpret_cast<sockaddr_in6*>(address);
        six->sin6_family = AF_INET6;
        six->sin6_addr = in6addr_loopback;
        // The caller hands this length on to bind or connect, so it is the size of the family's
        // own structure, not that of sockaddr_storage.
        return sizeof *six;
    }
    auto* four = reinterpret_cast<sockaddr_in*>(address);
    four->sin_family = AF_INET;
    four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *four;
}

// The port is read from the field that fits the stored family, and turned from network to host
// order: the bytes 02 01 give 513.
uint16_t portOf(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then writes back into the
// same address. The socket is bound but not listening; that is left to the caller. On failure the
// result is -1 and *port stays as it was.
int loopbackSocket(uint16_t* port, Loopback loopback = Loopback::ipv4) {
    sockaddr_storage address;
    socklen_t length = loopbackAddress(loopback, &address);
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = portOf(address);
    return fd;
}

}  // namespace

ScriptedTelnetHost::ScriptedTelnetHost(std::vector<HostStep> script, Loopback loopback)
    : script_(std::move(script)), loopback_(loopback) {
    // The port is known and the socket listens before the constructor returns, so the door may
    // connect even before the thread reaches accept. The thread starts last because run() uses the
    // listener and the pipe.
    listener_ = loopbackSocket(&port_, loopback);
    if (listener_ >= 0 && listen(listener_, 4) != 0) {
        close(listener_);
        listener_ = -1;
    }
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) wakePipe_[0] = wakePipe_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

ScriptedTelnetHost::~ScriptedTelnetHost() {
    if (wakePipe_[1] >= 0) {
        const char wake = 'x';
        while (write(wakePipe_[1], &wake, 1) < 0 && errno == EINTR) {
        }
    }
    // The wake byte only ends the wait for a connection. Once the script runs, the join lasts
    // until its steps have finished or one has failed.
    thread_.join();
    // The reader goes before the descriptor is closed: it doesn't own it, and its thread must not
    // read from a number that may by then belong to another file.
    reader_.reset();
    if (connection_ >= 0) close(connection_);
    if (listener_ >= 0) close(listener_);
    if (wakePipe_[0] >= 0) close(wakePipe_[0]);
    if (wakePipe_[1] >= 0) close(wakePipe_[1]);
}

std::string ScriptedTelnetHost::hostSpec() const {
    return (loopback_ == Loopback::ipv6 ? "::1+" : "127.0.0.1+") + std::to_string(port_);
}

// The host's thread: it takes one connection, then runs the steps in order up to the first that
// fails. A missing listener is reported as a failure with done_ set, so waiting tests return at
// once.
void ScriptedTelnetHost::run() {
    if (listener_ < 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = "no listening socket";
        done_ = true;
        changed_.notify_all();
        return;
    }
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;  // the test is over
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd =
            accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // reader_ and connection_ are set under the lock before connected_, so whoever has seen
        // connected_ finds both in place.
        std::lock_guard<std::mutex> lock(mutex_);
        peerPort_ = portOf(peer);
        connection_ = fd;
        // Passing false leaves the descriptor with the host, which goes on sending through it and
        // closes it in its destructor.
        reader_ = std::make_unique<StreamReader>(fd, false);
        connected_ = true;
        changed_.notify_all();
        break;
    }
    for (std::size_t i = 0; i < script_.size(); ++i) {
        std::string why;
        if (!runStep(script_[i], why)) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Steps count from 1 here: when script_[1] fails, the text starts with "step 2: ".
            failure_ = "step " + std::to_string(i + 1) + ": " + why + "; received so far: \"" +
                       printable(reader_->text()) + "\"";
            // Let the door see the end rather than hang.
            shutdown(connection_, SHUT_RDWR);
            break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A failed step ends up here too, so done_ says only that the script is over; failure_,
    // written before it, tells how it went.
    done_ = true;
    changed_.notify_all();
}

// Runs without mutex_ held, so a test can ask for received() or failure() while a step waits. On
// false, why holds the reason.
bool ScriptedTelnetHost::runStep(const HostStep& step, std::string& why) {
    switch (step.kind) {
        case HostStep::Kind::send:
            if (sendAll(step.bytes)) return true;
            why = "could not send \"" + printable(step.bytes) + "\"";
            return false;
        case HostStep::Kind::expect:
            // The timeout counts from the start of this step, not from that of the script.
            if (reader_->readUntil(step.bytes, within(step.timeout))) return true;
            why = "expected \"" + printable(step.bytes) + "\" within " +
                  std::to_string(step.timeout.count()) + " ms";
            return false;
        case HostStep::Kind::close:
            closeConnection();
            return true;
        case HostStep::Kind::sendUrgent: {
            std::lock_guard<std::mutex> lock(sendMutex_);
            // One segment: the data before the urgent byte arrives with it.
            const auto size = static_cast<ssize_t>(step.bytes.size());
            // MSG_OOB marks the last byte of the call as urgent: of three bytes, the third. A
            // short send counts as a failure and is not continued, because the data has to go out
            // in one call.
            if (::send(connection_, step.bytes.data(), step.bytes.size(), MSG_OOB | MSG_NOSIGNAL) ==
                size) {
                return true;
            }
            why = "could not send \"" + printable(step.bytes) + "\" with its urgent byte";
            return false;
        }
        case HostStep::Kind::waitPeerClose:
            if (reader_->waitEnd(within(step.timeout))) return true;
            why = "the door did not close the connection within " +
                  std::to_string(step.timeout.count()) + " ms";
            return false;
    }
    return false;
}

// sendMutex_ is held for the whole text, so bytes from the script and from a test's send() don't
// mix. The kernel may take only part: if it takes 6 of 10 bytes, the next call offers 4 from
// offset 6. MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that would
// end the test process.
bool ScriptedTelnetHost::sendAll(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(connection_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ScriptedTelnetHost::waitConnected(Deadline deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // done_ ends the wait as well, so a host that couldn't listen answers false without using up
    // the deadline; the final check of connected_ tells the two cases apart.
    return changed_.wait_until(lock, deadline, [&] { return connected_ || done_; }) && connected_;
}

uint16_t ScriptedTelnetHost::peerPort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peerPort_;
}

bool ScriptedTelnetHost::waitScriptDone(Deadline deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return done_; });
}

std::string ScriptedTelnetHost::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

bool ScriptedTelnetHost::waitReceived(std::string_view pattern, Deadline deadline) {
    if (!waitConnected(deadline)) return false;
    // One deadline covers both the connection and the pattern. reader_ needs no lock here: it is
    // set once, before connected_, and stays until the destructor.
    return reader_->waitFor(pattern, deadline);
}

bool ScriptedTelnetHost::waitPeerClosed(Deadline deadline) {
    if (!waitConnected(deadline)) return false;
    return reader_->waitEnd(deadline);
}

std::string ScriptedTelnetHost::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reader_ != nullptr ? reader_->text() : std::string();
}

bool ScriptedTelnetHost::send(std::string_view bytes) {
    if (!waitConnected(within(shortWait))) return false;
    return sendAll(bytes);
}

void ScriptedTelnetHost::closeConnection() {
    // The door's connect completes in the kernel before this host's thread
    // has accepted; closing before then would close nothing.
    waitConnected(within(longWait));
    // Taking sendMutex_ keeps the FIN from falling into the middle of a text that sendAll is still
    // sending.
    std::lock_guard<std::mutex> lock(sendMutex_);
    const int fd = connection_;
    // Only the sending half is shut, so the reader still records what the door sends and later
    // steps can wait for it. Without a connection the descriptor is -1 and nothing happens.
    if (fd >= 0) shutdown(fd, SHUT_WR);
}

ClosedPort::ClosedPort(Loopback loopback) {
    socket_ = loopbackSocket(&port_, loopback);
}

ClosedPort::~ClosedPort() {
    if (socket_ >= 0) close(socket_);
}

UnansweredPort::UnansweredPort(Loopback loopback) {
    listener_ = loopbackSocket(&port_, loopback);
    // On this and the other early returns ready_ stays false, and the destructor closes whatever
    // was opened.
    if (listener_ < 0 || listen(listener_, 0) != 0) return;
    sockaddr_storage address;
    const socklen_t length = loopbackAddress(loopback, &address);
    if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port_);
    } else {
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port_);
    }
    // Linux queues backlog + 1 connections; a few more tries allow for
    // kernels that count otherwise. A connection still pending after the
    // probe time shows that requests are being dropped.
    constexpr int mostFillers = 16;
    constexpr int probeMs = 300;
    for (int i = 0; i < mostFillers && !ready_; ++i) {
        const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        // Stored before connect, so each filler, the unanswered probe included, stays open until
        // the destructor closes it.
        fillers_.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) continue;
        if (errno != EINPROGRESS) return;
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = poll(&p, 1, probeMs);
        } while (n < 0 && errno == EINTR);
        // Zero means the time ran out with the connection neither made nor refused. With backlog 0
        // on Linux the first filler connects and the second gets no answer, which sets ready_ and
        // ends the loop.
        if (n == 0) ready_ = true;
    }
}

UnansweredPort::~UnansweredPort() {
    for (const int fd : fillers_) close(fd);
    if (listener_ >= 0) close(listener_);
}

}  // namespace varneltest
