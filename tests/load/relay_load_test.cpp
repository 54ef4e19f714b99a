// A hundred relays at once on one machine: each a real door process with a
// pseudo-terminal of its own as the caller's line (H=3, O=c) and a loopback
// host of its own, all moving data both ways at the same time for a bounded
// while. Every byte must arrive, in order, at both ends, every run must end
// normally, and no door's resident memory may grow while it relays.
//
// The test plays all hundred hosts and callers from one thread that polls
// every descriptor, so it needs about two descriptors a relay and none of the
// harness's reader threads; it runs within the usual limit of 1024 open files,
// which it sets for itself and the doors to prove it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/door.h"
#include "support/fault_line.h"

namespace load {
namespace {

using namespace varneltest;

constexpr int relayCount = 100;
constexpr std::size_t bytesEachWay = 320 * 1024;
// The hosts and callers spread their bytes over this time; a slow machine
// only makes the run longer, nothing is timed.
constexpr auto sendingTime = std::chrono::seconds(20);
// Bounds a run that hangs; a passing run needs a fraction of it.
constexpr auto runLimit = std::chrono::minutes(5);
// How much a door's resident memory may grow between the two samples: a
// few pages for a thread's stack reaching a little deeper; a leak per
// block or per line would pass it within seconds.
constexpr long rssMarginKb = 64;
constexpr long fileLimit = 1024;  // the usual soft limit of open files

const std::string doEcho = "\xff\xfd\x01";
const std::string willEcho = "\xff\xfb\x01";

// Byte i of a stream: every byte value, no block repeating another, and no
// need to keep the stream in memory.
char streamByte(uint64_t seed, uint64_t i) {
    uint64_t z = seed + (i + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<char>((z ^ (z >> 31)) >> 56);
}

uint64_t hostSeed(int relay) {
    return 2 * static_cast<uint64_t>(relay) + 1;
}
uint64_t callerSeed(int relay) {
    return 2 * static_cast<uint64_t>(relay) + 2;
}

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// One relay: the host's and the caller's side of it, as the test plays them.
struct Relay {
    int index = 0;
    int listener = -1;
    uint16_t port = 0;
    int connection = -1;  // the host's end of the door's connection
    int master = -1;      // the caller's end of the line
    int slave = -1;       // the door's end, until it has been handed over
    std::unique_ptr<Process> door;

    // The host: WILL ECHO first, then its stream (IAC doubled) once the door
    // has answered DO ECHO; what it gets back is the caller's stream.
    bool answered = false;  // the door's DO ECHO has come
    std::string answer;
    Clock::time_point relayingSince;
    std::size_t hostSent = 0;  // stream bytes encoded for sending
    std::string hostPending;   // encoded, not yet taken by the socket
    std::size_t hostGot = 0;   // caller's stream bytes that arrived
    bool iacHeld = false;
    bool hostClosed = false;  // our side is shut
    bool connectionEnded = false;

    // The caller: the banner and the connect line, then the host's stream,
    // then the statistics line; what the caller types is its own stream.
    std::string opening;
    bool opened = false;
    std::size_t callerGot = 0;
    std::string trailer;
    std::size_t callerTyped = 0;
    bool lineEnded = false;

    long rssEarly = -1;
    long rssLate = -1;
    int exitCode = Process::timedOut;
    std::string failure;  // the first thing that went wrong

    void fail(const std::string& why) {
        if (failure.empty()) failure = why;
    }
    bool relaying() const { return answered && failure.empty(); }
    bool allMoved() const { return hostGot == bytesEachWay && callerGot == bytesEachWay; }
    bool finished() const { return exitCode != Process::timedOut && lineEnded && connectionEnded; }
    // Bytes each side may have sent by now: the run's bytes spread evenly
    // over sendingTime.
    std::size_t allowance(Clock::time_point now) const {
        const double share = std::chrono::duration<double>(now - relayingSince) / sendingTime;
        if (share <= 0) return 0;
        return share >= 1 ? bytesEachWay : static_cast<std::size_t>(bytesEachWay * share);
    }
};

bool makeListener(Relay& relay) {
    relay.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (relay.listener < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(relay.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(relay.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        listen(relay.listener, 1) != 0) {
        return false;
    }
    relay.port = ntohs(address.sin_port);
    return true;
}

bool makeLine(Relay& relay) {
    termios settings{};
    cfmakeraw(&settings);
    if (openpty(&relay.master, &relay.slave, nullptr, &settings, nullptr) != 0) return false;
    fcntl(relay.master, F_SETFD, FD_CLOEXEC);
    fcntl(relay.slave, F_SETFD, FD_CLOEXEC);
    fcntl(relay.master, F_SETFL, fcntl(relay.master, F_GETFL) | O_NONBLOCK);
    return true;
}

// What the host reads: the door's answer, then the caller's stream with every
// IAC doubled.
void hostReceived(Relay& relay, const char* bytes, std::size_t n) {
    std::size_t i = 0;
    while (!relay.answered && i < n) {
        relay.answer += bytes[i++];
        if (relay.answer.size() == doEcho.size()) {
            if (relay.answer != doEcho) relay.fail("the door answered " + printable(relay.answer));
            relay.answered = true;
            relay.relayingSince = Clock::now();
        }
    }
    for (; i < n && relay.failure.empty(); ++i) {
        const char b = bytes[i];
        if (b == '\xff' && !relay.iacHeld) {
            relay.iacHeld = true;
            continue;
        }
        if (relay.iacHeld && b != '\xff') {
            relay.fail("a telnet command from the door inside the caller's bytes");
            return;
        }
        relay.iacHeld = false;
        if (relay.hostGot >= bytesEachWay ||
            b != streamByte(callerSeed(relay.index), relay.hostGot)) {
            relay.fail("the host got a wrong byte at offset " + std::to_string(relay.hostGot));
            return;
        }
        ++relay.hostGot;
    }
}

const std::regex connectLineEnd("Connected to [^\r\n]*\r\n");

// What the caller reads: the opening, the host's stream, the statistics line.
void callerReceived(Relay& relay, const char* bytes, std::size_t n) {
    std::size_t i = 0;
    if (!relay.opened) {
        const std::size_t before = relay.opening.size();
        relay.opening.append(bytes, n);
        std::smatch match;
        if (!std::regex_search(relay.opening, match, connectLineEnd)) {
            if (relay.opening.size() > 4096) relay.fail("no connect line on the line");
            return;
        }
        const std::size_t end = static_cast<std::size_t>(match.position(0) + match.length(0));
        if (relay.opening.compare(0, e2e::banner.size(), e2e::banner) != 0 ||
            static_cast<std::size_t>(match.position(0)) != e2e::banner.size()) {
            relay.fail("the line began " + printable(relay.opening.substr(0, end)));
        }
        relay.opening.resize(end);
        relay.opened = true;
        i = end - before;
    }
    for (; i < n && relay.failure.empty(); ++i) {
        if (relay.callerGot == bytesEachWay) {
            relay.trailer += bytes[i];
            if (relay.trailer.size() > 256)
                relay.fail("more than the statistics line after the data");
            continue;
        }
        if (bytes[i] != streamByte(hostSeed(relay.index), relay.callerGot)) {
            relay.fail("the caller got a wrong byte at offset " + std::to_string(relay.callerGot));
            return;
        }
        ++relay.callerGot;
    }
}

void hostSends(Relay& relay, Clock::time_point now) {
    const std::size_t allowed = relay.allowance(now);
    for (;;) {
        while (relay.hostPending.size() < 4096 && relay.hostSent < allowed) {
            const char b = streamByte(hostSeed(relay.index), relay.hostSent++);
            relay.hostPending += b;
            if (b == '\xff') relay.hostPending += b;
        }
        if (relay.hostPending.empty()) return;
        const ssize_t n = send(relay.connection, relay.hostPending.data(), relay.hostPending.size(),
                               MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) relay.fail("the host's send failed");
            return;
        }
        relay.hostPending.erase(0, static_cast<std::size_t>(n));
    }
}

void callerTypes(Relay& relay, Clock::time_point now) {
    const std::size_t allowed = relay.allowance(now);
    char chunk[4096];
    while (relay.callerTyped < allowed) {
        const std::size_t count = std::min(sizeof chunk, allowed - relay.callerTyped);
        for (std::size_t k = 0; k < count; ++k) {
            chunk[k] = streamByte(callerSeed(relay.index), relay.callerTyped + k);
        }
        const ssize_t n = write(relay.master, chunk, count);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) relay.fail("typing at the line failed");
            return;
        }
        relay.callerTyped += static_cast<std::size_t>(n);
    }
}

// One pass over the events of one relay's descriptors.
void serve(Relay& relay, const pollfd* listenerEvents, const pollfd* connectionEvents,
           const pollfd* lineEvents, Clock::time_point now) {
    char buffer[65536];
    if (listenerEvents != nullptr && (listenerEvents->revents & POLLIN)) {
        relay.connection = accept4(relay.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (relay.connection >= 0) {
            closeFd(relay.listener);
            if (send(relay.connection, willEcho.data(), willEcho.size(), MSG_NOSIGNAL) != 3) {
                relay.fail("the host could not open with WILL ECHO");
            }
        }
    }
    if (connectionEvents != nullptr && connectionEvents->revents != 0) {
        const ssize_t n = recv(relay.connection, buffer, sizeof buffer, 0);
        if (n > 0) {
            hostReceived(relay, buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            relay.connectionEnded = true;
            closeFd(relay.connection);
        }
    }
    if (lineEvents != nullptr && lineEvents->revents != 0) {
        const ssize_t n = read(relay.master, buffer, sizeof buffer);
        if (n > 0) {
            callerReceived(relay, buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // EIO: the door has gone and nobody holds the line any more.
            relay.lineEnded = true;
            closeFd(relay.master);
        }
    }
    if (!relay.failure.empty() && relay.connection >= 0 && !relay.hostClosed) {
        // Nothing more to check here: the host ends the session, so that the
        // door ends too and the other relays need not wait for the time limit.
        shutdown(relay.connection, SHUT_WR);
        relay.hostClosed = true;
    }
    if (relay.relaying() && relay.connection >= 0 && !relay.hostClosed) {
        hostSends(relay, now);
        if (relay.master >= 0) callerTypes(relay, now);
        // Everything moved both ways: the host ends the session.
        if (relay.allMoved() && relay.hostPending.empty()) {
            shutdown(relay.connection, SHUT_WR);
            relay.hostClosed = true;
        }
    }
}

// Keeps the soft limit of open files at the usual 1024 for the test and the
// doors it starts, and puts the old limit back at the end.
class FileLimit {
public:
    FileLimit() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit usual = saved_;
        if (usual.rlim_cur == RLIM_INFINITY || usual.rlim_cur > rlim_t(fileLimit)) {
            usual.rlim_cur = rlim_t(fileLimit);
        }
        setrlimit(RLIMIT_NOFILE, &usual);
    }
    ~FileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST(RelayLoad, HundredRelaysMoveEveryByteBothWaysWithFlatMemory) {
    FileLimit limit;
    std::vector<Relay> relays(relayCount);
    for (int k = 0; k < relayCount; ++k) {
        Relay& relay = relays[static_cast<std::size_t>(k)];
        relay.index = k;
        ASSERT_TRUE(makeListener(relay)) << "relay " << k << ": " << std::strerror(errno);
        ASSERT_TRUE(makeLine(relay)) << "relay " << k << ": " << std::strerror(errno);
        ProcessOptions options;
        options.args = {"A=127.0.0.1+" + std::to_string(relay.port), "H=3", "O=8c"};
        options.out = Stdio::null();
        options.err = Stdio::null();
        options.fds = {{3, relay.slave}};
        relay.door = std::make_unique<Process>(e2e::varnelPath, options);
        ASSERT_TRUE(relay.door->started()) << "relay " << k;
        closeFd(relay.slave);
    }

    const Clock::time_point start = Clock::now();
    const Deadline deadline = start + runLimit;
    std::vector<pollfd> fds;
    std::vector<int> owner;
    for (;;) {
        const Clock::time_point now = Clock::now();
        bool allFinished = true;
        fds.clear();
        owner.clear();
        for (Relay& relay : relays) {
            if (relay.exitCode == Process::timedOut) {
                relay.exitCode = relay.door->waitExit(now);
                // A door that ended before it connected leaves nothing to wait for.
                if (relay.exitCode != Process::timedOut && relay.listener >= 0) {
                    relay.fail("the door ended before it connected");
                    closeFd(relay.listener);
                    relay.connectionEnded = true;
                }
            }
            if (relay.finished()) continue;
            allFinished = false;
            for (int fd : {relay.listener, relay.connection, relay.master}) {
                if (fd < 0) continue;
                fds.push_back({fd, POLLIN, 0});
                owner.push_back(relay.index);
            }
            // Memory, sampled once all of a door's paths have run for a while
            // and again near the end of the sending.
            if (relay.relaying()) {
                const auto relayed = now - relay.relayingSince;
                if (relay.rssEarly < 0 && relayed >= sendingTime / 4) {
                    relay.rssEarly = residentKb(relay.door->pid());
                }
                if (relay.rssLate < 0 && relayed >= sendingTime * 9 / 10) {
                    relay.rssLate = residentKb(relay.door->pid());
                }
            }
        }
        if (allFinished || now >= deadline) break;
        poll(fds.data(), fds.size(), 10);  // ms: also the pace of the sending
        const Clock::time_point after = Clock::now();
        std::size_t at = 0;
        for (Relay& relay : relays) {
            const pollfd* events[3] = {nullptr, nullptr, nullptr};
            for (int slot = 0; slot < 3; ++slot) {
                const int fd = slot == 0   ? relay.listener
                               : slot == 1 ? relay.connection
                                           : relay.master;
                if (fd >= 0 && at < fds.size() && owner[at] == relay.index && fds[at].fd == fd) {
                    events[slot] = &fds[at++];
                }
            }
            serve(relay, events[0], events[1], events[2], after);
        }
    }

    const std::regex statistics(
        R"(\r\nTD=(\d+), TCPS=\d+\.\d\d, RD=(\d+), RCPS=\d+\.\d\d, Time=(\d+D:)?(\d+H:)?\d+M:\d+S\r\n)");
    long rssMost = 0;
    long rssGrowthMost = 0;
    int failed = 0;
    for (Relay& relay : relays) {
        SCOPED_TRACE("relay " + std::to_string(relay.index));
        std::smatch match;
        const bool ok = relay.failure.empty() && relay.exitCode == 0 && relay.allMoved() &&
                        std::regex_match(relay.trailer, match, statistics) &&
                        std::stoul(match.str(1)) == relay.opening.size() + bytesEachWay &&
                        std::stoul(match.str(2)) == bytesEachWay && relay.rssEarly > 0 &&
                        relay.rssLate > 0 && relay.rssLate <= relay.rssEarly + rssMarginKb;
        if (!ok && ++failed <= 5) {
            ADD_FAILURE() << "exit code " << relay.exitCode << ", " << relay.hostGot
                          << " bytes reached the host and " << relay.callerGot << " the caller of "
                          << bytesEachWay << " each; resident " << relay.rssEarly << " kB, later "
                          << relay.rssLate << " kB; after the data: \"" << printable(relay.trailer)
                          << "\"" << (relay.failure.empty() ? "" : "; " + relay.failure);
        }
        rssMost = std::max(rssMost, relay.rssEarly);
        rssGrowthMost = std::max(rssGrowthMost, relay.rssLate - relay.rssEarly);
    }
    EXPECT_EQ(failed, 0) << "relays that went wrong (the first five are shown)";
    std::printf(
        "%d relays, %zu bytes each way each, in %.1f s; resident memory at most %ld kB, "
        "grown by at most %ld kB\n",
        relayCount, bytesEachWay, std::chrono::duration<double>(Clock::now() - start).count(),
        rssMost, rssGrowthMost);
}

}  // namespace
}  // namespace load
