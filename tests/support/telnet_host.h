// A telnet host that follows a script, for the end-to-end tests. It listens
// on 127.0.0.1 (or ::1) on a free port, takes one connection, and runs its steps in a
// thread of its own: send bytes, expect bytes within a deadline, close. It
// records everything it receives, so a test can also check afterwards what
// the door sent, and can send more bytes itself at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/deadline.h"
#include "support/stream_reader.h"

namespace varneltest {

struct HostStep {
    enum class Kind {
        send,           // send `bytes`
        expect,         // wait until `bytes` arrive (after what earlier steps matched)
        close,          // end our side (FIN); what the door still sends is recorded
        waitPeerClose,  // wait until the door closes its side
        sendUrgent,     // send `bytes` at once, the last one as TCP urgent data (rlogin)
    };
    Kind kind;
    std::string bytes;
    std::chrono::milliseconds timeout{shortWait};
};

inline HostStep hostSends(std::string bytes) {
    return {HostStep::Kind::send, std::move(bytes)};
}
inline HostStep hostExpects(std::string bytes, std::chrono::milliseconds timeout = shortWait) {
    return {HostStep::Kind::expect, std::move(bytes), timeout};
}
inline HostStep hostCloses() {
    return {HostStep::Kind::close, {}};
}
inline HostStep hostSendsUrgent(std::string bytes) {
    return {HostStep::Kind::sendUrgent, std::move(bytes)};
}
inline HostStep hostSendsUrgent(char byte) {
    return hostSendsUrgent(std::string(1, byte));
}
inline HostStep hostWaitsForClose(std::chrono::milliseconds timeout = longWait) {
    return {HostStep::Kind::waitPeerClose, {}, timeout};
}

// Which loopback address a test host takes.
enum class Loopback { ipv4, ipv6 };  // 127.0.0.1, ::1

class ScriptedTelnetHost {
public:
    // Listens at once; the script starts when the door connects. After the
    // last step the connection stays as it is (open, unless a step closed it).
    explicit ScriptedTelnetHost(std::vector<HostStep> script = {},
                                Loopback loopback = Loopback::ipv4);
    ~ScriptedTelnetHost();
    ScriptedTelnetHost(const ScriptedTelnetHost&) = delete;
    ScriptedTelnetHost& operator=(const ScriptedTelnetHost&) = delete;

    uint16_t port() const { return port_; }
    // The A= value that reaches this host: 127.0.0.1+<port> (::1+<port>).
    std::string hostSpec() const;

    bool waitConnected(Deadline deadline);
    // The door's end of the connection: its local port (0 before it connected).
    uint16_t peerPort() const;
    // True once every step has run; false at the deadline. failure() says
    // which step went wrong, empty when none did.
    bool waitScriptDone(Deadline deadline);
    std::string failure() const;

    // Waits until pattern shows up anywhere in what the door sent.
    bool waitReceived(std::string_view pattern, Deadline deadline);
    bool waitPeerClosed(Deadline deadline);
    std::string received() const;  // everything the door sent so far

    // Sends bytes from the test's thread (after the door has connected).
    bool send(std::string_view bytes);
    // Ends our side of the connection (FIN).
    void closeConnection();

private:
    void run();
    bool runStep(const HostStep& step, std::string& why);
    bool sendAll(std::string_view bytes);

    std::vector<HostStep> script_;
    Loopback loopback_;
    int listener_ = -1;
    std::atomic<int> connection_{-1};
    uint16_t port_ = 0;
    int wakePipe_[2] = {-1, -1};
    std::unique_ptr<StreamReader> reader_;  // the connection, once there is one
    mutable std::mutex mutex_;
    std::mutex sendMutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    uint16_t peerPort_ = 0;
    bool done_ = false;
    std::string failure_;
    std::thread thread_;
};

// A loopback port where nothing listens: bound but not listening, so a
// connection to it is refused and no other test can take the port meanwhile.
class ClosedPort {
public:
    explicit ClosedPort(Loopback loopback = Loopback::ipv4);
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

// A loopback port whose host never answers, as one that is down or behind a
// firewall: it listens with the smallest backlog and that backlog is filled
// with connections nobody accepts, so the kernel drops every further
// connection request (the SYN) without a word. ready() is true once a probe
// connection was seen to get no answer.
class UnansweredPort {
public:
    explicit UnansweredPort(Loopback loopback = Loopback::ipv4);
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;
    uint16_t port() const { return port_; }
    bool ready() const { return ready_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    uint16_t port_ = 0;
    bool ready_ = false;
};

}  // namespace varneltest
