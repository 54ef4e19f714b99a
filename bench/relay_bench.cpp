// Measures the door against socat on the same loopback set-up: the relay gets
// the slave side of a pseudo-terminal (or, with --line socket, one end of a
// socket pair) as descriptor 3 (the caller's line, as a BBS hands it over)
// and connects to a small telnet host inside this program. Each relay is
// measured for throughput both ways, CPU time per MiB, the echo latency of
// single keystrokes, peak resident memory and idle wake-ups, and kernel calls
// per MiB each way (strace -c attached during one extra transfer each way,
// "not measured" without strace), and a table of the medians with their
// ratios is printed. Then the door alone: a telnet caller's flood of IAC IP
// beside the same caller's plain data, CPU per MiB from the caller; and the
// door's CPU per MiB host to caller with its recordings (LT= and LA=) on
// against the same without.
//
// Usage: relay_bench --varnel PATH [--socat PATH] [--strace PATH|none]
//                    [--line pty|socket] [--mib N] [--calls-mib N]
//                    [--up-mib N] [--up-seconds N] [--reps N]
//                    [--idle-seconds N] [--keys120 N] [--keys20 N]
//                    [--zmodem-mib N] [--commands-mib N] [--recording-mib N]
//                    [--only down|up|keys|zmodem|commands|recording]
//                    [--check] [--verbose]
// --mib is the size of the host-to-caller transfer (large, so that the CPU
// time, counted in 10 ms ticks, is long enough to compare); --calls-mib that
// of the traced one. The caller-to-host transfer stops at --up-mib or after
// --up-seconds, whichever comes first, so that a relay that paces the
// caller's line (the door does on a serial device) can't hold the run up.
// --zmodem-mib is the size of the file each ZMODEM row moves (lrzsz);
// --commands-mib what the telnet caller sends in each command-cost run
// (which also stops at --up-seconds); --recording-mib the size of each
// host-to-caller transfer with and without recordings (each recording is
// written to a scratch folder and removed after the run).
// With --check the exit status is 1 when a target is missed.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The byte values the door itself uses; this file is built apart from the
// door's library, so it takes them by their path.
#include "../src/net/telnet_codes.h"

namespace {

using Clock = std::chrono::steady_clock;

using telnet::DO;
using telnet::DONT;
using telnet::IAC;
using telnet::optBinary;
using telnet::optEcho;
using telnet::SB;
using telnet::SE;
using telnet::WILL;
using telnet::WONT;

constexpr char readyMarker[] = "\x02relay-bench-ready\x03";
constexpr size_t mib = 1u << 20;
constexpr unsigned patternPeriod = 251;  // data bytes cycle through 0..250: never IAC
constexpr size_t ioChunk = 64 * 1024;    // bytes per read or send of the benchmark's own

// The data pattern, long enough to compare any read against it from any
// phase without a division per byte (which would slow the reading side).
const std::vector<uint8_t>& pattern() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(ioChunk + patternPeriod);
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i % patternPeriod);
        return b;
    }();
    return bytes;
}

// True when n bytes read after `offset` bytes of the stream are the pattern.
bool matchesPattern(const void* bytes, size_t n, size_t offset) {
    return n <= ioChunk && std::memcmp(bytes, pattern().data() + offset % patternPeriod, n) == 0;
}
constexpr int setupTimeoutMs = 10000;
constexpr int transferTimeoutMs = 120000;
constexpr int exitTimeoutMs = 5000;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int msUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "relay_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

bool sendAll(int fd, const uint8_t* bytes, size_t n) {
    while (n > 0) {
        ssize_t sent = ::send(fd, bytes, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        n -= size_t(sent);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The host: one connection, one job. In telnet mode it agrees to BINARY both
// ways and offers to echo, so the door passes every byte unchanged and does
// not echo by itself; in raw mode (for socat) it is a plain TCP peer.

// count: counts every byte that arrives after the option talk, as it comes
// (for a caller's telnet commands, which reach a telnet host as themselves).
enum class HostJob { stream, sink, echo, count };

class Host {
public:
    Host(bool telnet, HostJob job, size_t bytes) : telnet_(telnet), job_(job), bytes_(bytes) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) fail("socket");
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) fail("bind");
        if (listen(listener_, 1) != 0) fail("listen");
        if (getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
            fail("getsockname");
        }
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Host() {
        finish();
        thread_.join();
        if (listener_ >= 0) close(listener_);
    }

    int port() const { return port_; }
    void go() { signal(go_); }
    void finish() { signal(finish_); }
    bool failed() const { return failed_; }
    // Sink: data bytes received so far, and when the last awaited one came.
    size_t received() const { return received_; }
    std::optional<Clock::time_point> doneAt() {
        std::lock_guard<std::mutex> held(lock_);
        return doneAt_;
    }

private:
    void signal(bool& flag) {
        std::lock_guard<std::mutex> held(lock_);
        flag = true;
        changed_.notify_all();
    }
    bool finishing() {
        std::lock_guard<std::mutex> held(lock_);
        return finish_;
    }

    void run() {
        pollfd p{listener_, POLLIN, 0};
        int fd = -1;
        auto deadline = Clock::now() + std::chrono::milliseconds(setupTimeoutMs);
        while (fd < 0 && !finishing() && msUntil(deadline) > 0) {
            if (poll(&p, 1, 100) > 0) fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0) {
            failed_ = true;
            return;
        }
        if (!negotiate(fd) ||
            !sendAll(fd, reinterpret_cast<const uint8_t*>(readyMarker), sizeof readyMarker - 1)) {
            failed_ = true;
        } else if (job_ == HostJob::stream) {
            stream(fd);
        } else {
            receive(fd);
        }
        {
            std::unique_lock<std::mutex> held(lock_);
            changed_.wait(held, [this] { return finish_; });
        }
        close(fd);
    }

    // Offers WILL ECHO, WILL BINARY and DO BINARY and waits for the three
    // agreements. Raw mode has nothing to agree on.
    bool negotiate(int fd) {
        if (!telnet_) return true;
        const uint8_t offer[] = {IAC, WILL, optEcho, IAC, WILL, optBinary, IAC, DO, optBinary};
        usAsked_[optEcho] = usAsked_[optBinary] = himAsked_[optBinary] = true;
        if (!sendAll(fd, offer, sizeof offer)) return false;
        auto deadline = Clock::now() + std::chrono::milliseconds(setupTimeoutMs);
        uint8_t buffer[512];
        while (!(us_[optEcho] && us_[optBinary] && him_[optBinary])) {
            pollfd p{fd, POLLIN, 0};
            if (msUntil(deadline) == 0 || finishing()) return false;
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) return false;
            uint8_t data[512];
            size_t count = 0;
            if (!decode(fd, buffer, size_t(n), data, &count) || count != 0) return false;
        }
        return true;
    }

    void answer(int fd, uint8_t verb, uint8_t option) {
        const uint8_t reply[] = {IAC, verb, option};
        sendAll(fd, reply, sizeof reply);
    }

    // The host's side of the option talk, enough for BINARY and ECHO: agrees
    // to those, refuses the rest, and never answers an agreement it asked for.
    void command(int fd, uint8_t verb, uint8_t option) {
        const bool wanted = option == optBinary || (option == optEcho && verb != WILL);
        switch (verb) {
            case DO:
                if (!wanted) {
                    answer(fd, WONT, option);
                } else if (!us_[option]) {
                    us_[option] = true;
                    if (!usAsked_[option]) answer(fd, WILL, option);
                }
                usAsked_[option] = false;
                break;
            case DONT:
                if (us_[option]) answer(fd, WONT, option);
                us_[option] = usAsked_[option] = false;
                break;
            case WILL:
                if (!wanted) {
                    answer(fd, DONT, option);
                } else if (!him_[option]) {
                    him_[option] = true;
                    if (!himAsked_[option]) answer(fd, DO, option);
                }
                himAsked_[option] = false;
                break;
            default:  // WONT
                if (him_[option]) answer(fd, DONT, option);
                him_[option] = himAsked_[option] = false;
                break;
        }
    }

    // Strips telnet commands (answering them) and leaves the data bytes.
    bool decode(int fd, const uint8_t* in, size_t n, uint8_t* out, size_t* count) {
        *count = 0;
        if (!telnet_) {
            std::memcpy(out, in, n);
            *count = n;
            return true;
        }
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = in[i];
            switch (state_) {
                case State::data:
                    if (b == IAC) {
                        state_ = State::iac;
                    } else {
                        out[(*count)++] = b;
                    }
                    break;
                case State::iac:
                    if (b == IAC) {
                        out[(*count)++] = b;
                        state_ = State::data;
                    } else if (b >= WILL && b <= DONT) {
                        verb_ = b;
                        state_ = State::verb;
                    } else {
                        state_ = b == SB ? State::sb : State::data;
                    }
                    break;
                case State::verb:
                    command(fd, verb_, b);
                    state_ = State::data;
                    break;
                case State::sb:
                    if (b == IAC) state_ = State::sbIac;
                    break;
                case State::sbIac:
                    state_ = b == SE ? State::data : State::sb;
                    break;
            }
        }
        return true;
    }

    void stream(int fd) {
        {
            std::unique_lock<std::mutex> held(lock_);
            changed_.wait(held, [this] { return go_ || finish_; });
            if (!go_) return;
        }
        const size_t chunk = ioChunk / patternPeriod * patternPeriod;  // ends where it starts
        size_t left = bytes_;
        while (left > 0 && !finishing()) {
            const size_t n = std::min(left, chunk);
            if (!sendAll(fd, pattern().data(), n)) {
                failed_ = true;
                return;
            }
            left -= n;
        }
    }

    // Sink or echo: counts (and checks) the data, or sends every byte back.
    void receive(int fd) {
        uint8_t buffer[ioChunk];
        uint8_t data[ioChunk];
        while (!finishing()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            if (job_ == HostJob::count) {
                received_ += size_t(n);
                if (received_ >= bytes_) {
                    std::lock_guard<std::mutex> held(lock_);
                    if (!doneAt_) doneAt_ = Clock::now();
                }
                continue;
            }
            size_t count = 0;
            decode(fd, buffer, size_t(n), data, &count);
            if (job_ == HostJob::echo) {
                if (count > 0 && !sendAll(fd, data, count)) return;
                continue;
            }
            if (!matchesPattern(data, count, received_)) corrupt_ = true;
            received_ += count;
            if (corrupt_) failed_ = true;
            if (received_ >= bytes_) {
                std::lock_guard<std::mutex> held(lock_);
                if (!doneAt_) doneAt_ = Clock::now();
            }
        }
    }

    enum class State { data, iac, verb, sb, sbIac };

    bool telnet_;
    HostJob job_;
    size_t bytes_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool go_ = false;
    bool finish_ = false;
    std::optional<Clock::time_point> doneAt_;
    std::atomic<bool> failed_{false};
    std::atomic<size_t> received_{0};
    bool corrupt_ = false;
    State state_ = State::data;
    uint8_t verb_ = 0;
    bool us_[256] = {};
    bool him_[256] = {};
    bool usAsked_[256] = {};
    bool himAsked_[256] = {};
};

// ---------------------------------------------------------------------------
// The relay process and what /proc tells about it.

enum class RelayKind { varnel, socat };

struct Paths {
    std::string varnel;
    std::string socat = "socat";
    std::string strace = "strace";       // empty: kernel calls are not counted
    bool socketLine = false;             // the caller's line is a socket, not a pty
    std::vector<std::string> doorWords;  // more option words for the door
};

struct Relay {
    pid_t pid = -1;
    int master = -1;
};

// An exec argument vector over args, which must outlive it.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// hostKind: the door's kind prefix for the host ("raw:" for a program's
// plain TCP); telnetCaller: the door speaks telnet on the caller's line (O=t).
Relay startRelay(RelayKind kind, const Paths& paths, int port, const std::string& hostKind = "",
                 bool telnetCaller = false) {
    int master, slave;
    if (paths.socketLine) {
        // A caller on a network line, handed over as a connected socket.
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("socketpair");
        master = ends[0];
        slave = ends[1];
        fcntl(slave, F_SETFD, 0);
    } else {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) fail("openpty");
        // Both relays get the same raw line; the door would set it so itself.
        termios t;
        if (tcgetattr(slave, &t) != 0) fail("tcgetattr");
        cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (tcsetattr(slave, TCSANOW, &t) != 0) fail("tcsetattr");
        fcntl(master, F_SETFD, FD_CLOEXEC);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    const std::string host = "127.0.0.1";
    const std::string portText = std::to_string(port);
    std::vector<std::string> args;
    if (kind == RelayKind::varnel) {
        args = {paths.varnel, telnetCaller ? "O=ct" : "O=c", "H=3",
                "A=" + hostKind + host + "+" + portText};
        args.insert(args.end(), paths.doorWords.begin(), paths.doorWords.end());
    } else {
        args = {paths.socat, "FD:3", "TCP:" + host + ":" + portText};
    }
    std::vector<char*> argv = argvOf(args);

    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        setsid();
#ifdef PR_SET_PTRACER
        // Lets the kernel-call count attach where ptrace is limited to
        // descendants (Yama); the relay is the benchmark's child, not strace's.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
#endif
        int line = slave == 3 ? 3 : dup2(slave, 3);
        int quiet = open("/dev/null", O_RDWR);
        if (line != 3 || quiet < 0) _exit(127);
        dup2(quiet, 0);
        dup2(quiet, 1);
        dup2(quiet, 2);
        if (quiet > 3) close(quiet);
        if (slave != 3) close(slave);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(slave);
    return Relay{pid, master};
}

void endRelay(Relay& relay) {
    close(relay.master);
    auto deadline = Clock::now() + std::chrono::milliseconds(exitTimeoutMs);
    int status;
    while (waitpid(relay.pid, &status, WNOHANG) == 0) {
        if (msUntil(deadline) == 0) {
            kill(relay.pid, SIGKILL);
            waitpid(relay.pid, &status, 0);
            break;
        }
        usleep(10000);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// utime + stime of the whole process (every thread), in seconds.
double cpuSeconds(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t nameEnd = stat.rfind(')');  // the name may hold anything, even ')'
    if (nameEnd == std::string::npos) return NAN;
    std::istringstream fields(stat.substr(nameEnd + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long statusField(const std::string& status, const char* name) {
    size_t at = status.find(name);
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + std::strlen(name), nullptr, 10);
}

long peakResidentKiB(pid_t pid) {
    return statusField(readFile("/proc/" + std::to_string(pid) + "/status"), "VmHWM:");
}

// Voluntary and involuntary context switches of every thread of the process.
long contextSwitches(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return -1;
    long total = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string status = readFile(tasks + "/" + entry->d_name + "/status");
        long voluntary = statusField(status, "\nvoluntary_ctxt_switches:");
        long involuntary = statusField(status, "nonvoluntary_ctxt_switches:");
        if (voluntary >= 0) total += voluntary;
        if (involuntary >= 0) total += involuntary;
    }
    closedir(dir);
    return total;
}

// Every thread of the process is being traced.
bool allThreadsTraced(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return false;
    bool all = true, any = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        any = true;
        if (statusField(readFile(tasks + "/" + entry->d_name + "/status"), "TracerPid:") <= 0) {
            all = false;
        }
    }
    closedir(dir);
    return any && all;
}

// The kernel calls of a relay while the counter is attached: `strace -f -c`
// on every thread of the running process, so start-up and shutdown are left
// out. Where strace is missing or can't attach, nothing is counted.
struct CallCounts {
    long total = -1;                                   // -1: not counted
    std::vector<std::pair<std::string, long>> byCall;  // most frequent first
};

class CallCounter {
public:
    CallCounter(const std::string& strace, pid_t relay) {
        if (strace.empty()) return;
        char name[] = "/tmp/relay-bench-strace-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        close(fd);
        output_ = name;
        const std::string target = std::to_string(relay);
        pid_ = fork();
        if (pid_ < 0) return;
        if (pid_ == 0) {
            const int quiet = open("/dev/null", O_RDWR);
            if (quiet >= 0) {
                dup2(quiet, 0);
                dup2(quiet, 1);
                dup2(quiet, 2);
            }
            execlp(strace.c_str(), strace.c_str(), "-f", "-c", "-q", "-o", output_.c_str(), "-p",
                   target.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(setupTimeoutMs);
        while (!allThreadsTraced(relay)) {
            int status;
            if (msUntil(deadline) == 0 || waitpid(pid_, &status, WNOHANG) != 0) {
                stopTracer();
                return;
            }
            usleep(10000);
        }
        attached_ = true;
    }
    ~CallCounter() {
        stopTracer();
        if (!output_.empty()) unlink(output_.c_str());
    }

    // Detaches and reads strace's table.
    CallCounts finish() {
        CallCounts counts;
        const bool wasAttached = attached_;
        stopTracer();
        if (!wasAttached) return counts;
        std::ifstream in(output_);
        std::string line;
        while (std::getline(in, line)) {
            // "% time seconds usecs/call calls [errors] syscall"; the errors
            // column is blank when there were none.
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string w; fields >> w;) words.push_back(w);
            if (words.size() < 5 ||
                words[0].find_first_not_of("0123456789.") != std::string::npos) {
                continue;
            }
            const long calls = std::strtol(words[3].c_str(), nullptr, 10);
            if (words.back() == "total") {
                counts.total = calls;
            } else {
                counts.byCall.emplace_back(words.back(), calls);
            }
        }
        std::sort(counts.byCall.begin(), counts.byCall.end(),
                  [](const auto& a, const auto& b) { return a.second > b.second; });
        return counts;
    }

private:
    void stopTracer() {
        attached_ = false;
        if (pid_ <= 0) return;
        kill(pid_, SIGINT);  // strace detaches and writes its table
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::string output_;
    pid_t pid_ = -1;
    bool attached_ = false;
};

// Reads the caller's side until the host's ready marker went past; whatever
// the relay said before it (the door's connect line) is dropped.
bool awaitReady(int master) {
    std::string seen;
    auto deadline = Clock::now() + std::chrono::milliseconds(setupTimeoutMs);
    char buffer[4096];
    while (msUntil(deadline) > 0) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, msUntil(deadline)) <= 0) continue;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) return false;
        seen.append(buffer, size_t(n));
        size_t at = seen.find(readyMarker);
        if (at != std::string::npos) return at + sizeof readyMarker - 1 == seen.size();
        if (seen.size() > 4096) seen.erase(0, seen.size() - 64);
    }
    return false;
}

// ---------------------------------------------------------------------------
// The measurements. Every one runs a fresh relay process against a fresh host.

struct Transfer {
    double mbPerSecond = NAN;
    double cpuPerMib = NAN;
    long peakKiB = -1;
    bool complete = false;
    int gaps = -1;     // host-to-caller: times the caller got nothing for gapMs or longer
    CallCounts calls;  // when counted: the relay's kernel calls during the transfer
    double mib = NAN;  // data moved
    // Kernel calls per MiB moved, NAN when not counted.
    double callsPerMib() const {
        return calls.total >= 0 && mib > 0 ? double(calls.total) / mib : NAN;
    }
};

constexpr int gapMs = 50;
// One recv and one write per 1 KiB block is 2048; what is left over is the
// line's own waits when the caller reads more slowly than the door writes.
constexpr double maxDownCallsPerMib = 300;

struct Session {
    // telnetCaller: the door speaks telnet on the caller's line (O=t).
    Session(RelayKind kind, const Paths& paths, HostJob job, size_t bytes,
            bool telnetCaller = false)
        : host(kind == RelayKind::varnel, job, bytes),
          relay(startRelay(kind, paths, host.port(), "", telnetCaller)) {
        ready = awaitReady(relay.master) && !host.failed();
    }
    ~Session() {
        host.finish();
        endRelay(relay);
    }
    Host host;
    Relay relay;
    bool ready = false;
};

// With countCalls the relay's kernel calls are counted during the transfer
// (and its timing, slowed by the tracing, means nothing).
Transfer hostToCaller(RelayKind kind, const Paths& paths, size_t bytes, bool countCalls = false) {
    Transfer result;
    Session s(kind, paths, HostJob::stream, bytes);
    if (!s.ready) return result;
    std::optional<CallCounter> counter;
    if (countCalls) counter.emplace(paths.strace, s.relay.pid);
    std::vector<char> buffer(ioChunk);
    size_t got = 0;
    bool corrupt = false;
    const double cpuBefore = cpuSeconds(s.relay.pid);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(transferTimeoutMs);
    s.host.go();
    auto lastData = start;
    result.gaps = 0;
    while (got < bytes && msUntil(deadline) > 0) {
        pollfd p{s.relay.master, POLLIN, 0};
        if (poll(&p, 1, msUntil(deadline)) <= 0) continue;
        const auto now = Clock::now();
        if (got > 0 && now - lastData >= std::chrono::milliseconds(gapMs)) ++result.gaps;
        lastData = now;
        ssize_t n = read(s.relay.master, buffer.data(), buffer.size());
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) break;
        if (!matchesPattern(buffer.data(), size_t(n), got)) corrupt = true;
        got += size_t(n);
    }
    const double elapsed = secondsSince(start);
    const double cpu = cpuSeconds(s.relay.pid) - cpuBefore;
    if (counter) result.calls = counter->finish();
    result.mib = double(got) / double(mib);
    result.peakKiB = peakResidentKiB(s.relay.pid);
    result.complete = got >= bytes && !corrupt;
    if (corrupt) std::fprintf(stderr, "relay_bench: host-to-caller data corrupted\n");
    result.mbPerSecond = double(got) / 1e6 / elapsed;
    result.cpuPerMib = got > 0 ? cpu / (double(got) / double(mib)) : NAN;
    return result;
}

// Up to `bytes`, or as much as the relay delivers in `seconds`, so that a
// slow relay can't hold the run up.
Transfer callerToHost(RelayKind kind, const Paths& paths, size_t bytes, int seconds,
                      bool countCalls = false) {
    Transfer result;
    Session s(kind, paths, HostJob::sink, bytes);
    if (!s.ready) return result;
    std::optional<CallCounter> counter;
    if (countCalls) counter.emplace(paths.strace, s.relay.pid);
    const size_t period = 4096 / patternPeriod * patternPeriod;  // writes of up to 4 KiB
    size_t written = 0;
    size_t offset = 0;  // into the pattern, which repeats seamlessly after `period`
    char drain[4096];
    const double cpuBefore = cpuSeconds(s.relay.pid);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    while (!s.host.doneAt() && msUntil(deadline) > 0 && !s.host.failed()) {
        pollfd p{s.relay.master, short(written < bytes ? POLLIN | POLLOUT : POLLIN), 0};
        if (poll(&p, 1, std::min(msUntil(deadline), 20)) <= 0) continue;
        if (p.revents & POLLIN) {
            if (read(s.relay.master, drain, sizeof drain) == 0) break;
        }
        if ((p.revents & POLLOUT) && written < bytes) {
            const size_t n = std::min(period - offset, bytes - written);
            ssize_t put = write(s.relay.master, pattern().data() + offset, n);
            if (put > 0) {
                written += size_t(put);
                offset = (offset + size_t(put)) % period;
            }
        }
    }
    auto done = s.host.doneAt();
    const double elapsed =
        std::chrono::duration<double>((done ? *done : Clock::now()) - start).count();
    const double cpu = cpuSeconds(s.relay.pid) - cpuBefore;
    if (counter) result.calls = counter->finish();
    const size_t got = s.host.received();
    result.mib = double(got) / double(mib);
    result.peakKiB = peakResidentKiB(s.relay.pid);
    result.complete = got > 0 && !s.host.failed();
    if (s.host.failed()) std::fprintf(stderr, "relay_bench: caller-to-host data corrupted\n");
    result.mbPerSecond = double(got) / 1e6 / elapsed;
    result.cpuPerMib = got > 0 ? cpu / (double(got) / double(mib)) : NAN;
    return result;
}

// A telnet caller (O=t) sends `bytes`, up to `seconds`: plain data, or
// nothing but IAC IP (interrupt process), which the door passes to the telnet
// host as the same two bytes. The door's CPU per MiB from the caller, so the
// two can be set side by side: a command must not cost much more than a data
// byte, or a caller's flood of them keeps a core busy.
Transfer telnetCallerToHost(const Paths& paths, bool interrupts, size_t bytes, int seconds) {
    Transfer result;
    Session s(RelayKind::varnel, paths, HostJob::count, bytes, true);
    if (!s.ready) return result;
    const size_t period = 4096 / patternPeriod * patternPeriod;  // writes of up to 4 KiB
    std::vector<uint8_t> flood(period);
    for (size_t i = 0; i < period; i += 2) {
        flood[i] = IAC;
        flood[i + 1] = 244;  // IP
    }
    const uint8_t* source = interrupts ? flood.data() : pattern().data();
    size_t written = 0;
    size_t offset = 0;  // into the source, which repeats seamlessly after `period`
    char drain[4096];
    const double cpuBefore = cpuSeconds(s.relay.pid);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    while (!s.host.doneAt() && msUntil(deadline) > 0 && !s.host.failed()) {
        pollfd p{s.relay.master, short(written < bytes ? POLLIN | POLLOUT : POLLIN), 0};
        if (poll(&p, 1, std::min(msUntil(deadline), 20)) <= 0) continue;
        if (p.revents & POLLIN) {
            if (read(s.relay.master, drain, sizeof drain) == 0) break;
        }
        if ((p.revents & POLLOUT) && written < bytes) {
            // Whole commands only, so that the stream stays in step.
            const size_t n = std::min(period - offset, bytes - written) & ~size_t(1);
            ssize_t put = write(s.relay.master, source + offset, n);
            if (put > 0) {
                written += size_t(put);
                offset = (offset + size_t(put)) % period;
            }
        }
    }
    const auto done = s.host.doneAt();
    const double elapsed =
        std::chrono::duration<double>((done ? *done : Clock::now()) - start).count();
    const double cpu = cpuSeconds(s.relay.pid) - cpuBefore;
    const size_t got = s.host.received();
    result.mib = double(got) / double(mib);
    result.peakKiB = peakResidentKiB(s.relay.pid);
    result.complete = got > 0 && !s.host.failed();
    result.mbPerSecond = double(got) / 1e6 / elapsed;
    result.cpuPerMib = got > 0 ? cpu / (double(got) / double(mib)) : NAN;
    return result;
}

struct Interactive {
    double wakeupsPerSecond = NAN;
    std::vector<double> latency120Ms;
    std::vector<double> latency20Ms;
    long peakKiB = -1;
    bool complete = false;
};

// Types `keys` single keystrokes `spacingMs` apart, on a fixed schedule as a
// person types (not waiting for the echo), and returns the delay of each
// echo in milliseconds; empty when an echo never came.
std::vector<double> typeKeys(int master, int keys, int spacingMs) {
    std::vector<Clock::time_point> sentAt;
    std::vector<double> delays;
    const auto spacing = std::chrono::milliseconds(spacingMs);
    auto next = Clock::now();
    const auto deadline = next + spacing * keys + std::chrono::milliseconds(setupTimeoutMs);
    char buffer[256];
    while (int(delays.size()) < keys && msUntil(deadline) > 0) {
        if (int(sentAt.size()) < keys && Clock::now() >= next) {
            const char key = char('a' + sentAt.size() % 26);
            sentAt.push_back(Clock::now());
            if (write(master, &key, 1) != 1) return {};
            next += spacing;
            continue;
        }
        const auto wait = int(sentAt.size()) < keys ? next : deadline;
        pollfd p{master, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(wait - Clock::now()).count();
        timespec timeout{0, 0};
        if (left > 0) timeout = {time_t(left / 1000000), long(left % 1000000) * 1000};
        if (ppoll(&p, 1, &timeout, nullptr) <= 0) continue;
        const auto now = Clock::now();
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) return {};
        for (ssize_t i = 0; i < n; ++i) {
            const size_t index = delays.size();
            if (index >= sentAt.size() || buffer[i] != char('a' + index % 26)) return {};
            delays.push_back(
                std::chrono::duration<double, std::milli>(now - sentAt[index]).count());
        }
    }
    if (int(delays.size()) < keys) return {};
    return delays;
}

Interactive interactive(RelayKind kind, const Paths& paths, int idleSeconds, int keys120,
                        int keys20) {
    Interactive result;
    Session s(kind, paths, HostJob::echo, 0);
    if (!s.ready) return result;
    // Let start-up settle (the door's first pauses, its negotiation), then
    // count the wake-ups of a line that carries nothing.
    usleep(1000000);
    const long before = contextSwitches(s.relay.pid);
    const auto start = Clock::now();
    usleep(useconds_t(idleSeconds) * 1000000);
    const long after = contextSwitches(s.relay.pid);
    result.wakeupsPerSecond = double(after - before) / secondsSince(start);
    result.latency120Ms = typeKeys(s.relay.master, keys120, 120);
    result.latency20Ms = typeKeys(s.relay.master, keys20, 20);
    result.peakKiB = peakResidentKiB(s.relay.pid);
    result.complete =
        before >= 0 && after >= 0 && !result.latency120Ms.empty() && !result.latency20Ms.empty();
    return result;
}

// ---------------------------------------------------------------------------
// ZMODEM (lrzsz) through the relay: the caller's sz or rz on one side, the
// host's rz or sz on a plain TCP connection on the other (a raw host for the
// door), one file each way. The caller's program talks to the line through
// this program, which on a telnet caller's line plays the caller's telnet
// client: it agrees to BINARY both ways, refuses every other option and
// doubles and undoubles IAC. Timed from the start of both programs until both
// have ended; the received file is compared with the one sent.

constexpr int zmodemTimeoutMs = 180000;

struct ZmodemRun {
    double seconds = NAN;
    bool identical = false;
};

pid_t startProgram(const std::string& dir, int stdio, std::vector<std::string> args) {
    std::vector<char*> argv = argvOf(args);
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        int quiet = open("/dev/null", O_RDWR);
        if (chdir(dir.c_str()) != 0 || quiet < 0) _exit(127);
        dup2(stdio, 0);
        dup2(stdio, 1);
        dup2(quiet, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Bytes waiting to be written to a non-blocking descriptor.
struct Outgoing {
    std::vector<uint8_t> bytes;
    size_t at = 0;
    bool empty() const { return at == bytes.size(); }
    void put(const uint8_t* b, size_t n) {
        if (empty()) {
            bytes.clear();
            at = 0;
        }
        bytes.insert(bytes.end(), b, b + n);
    }
    bool flush(int fd) {
        while (!empty()) {
            ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n > 0) {
                at += size_t(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return true;
            } else {
                return false;
            }
        }
        return true;
    }
};

// The caller's telnet client, as far as a file transfer needs one.
class CallerClient {
public:
    explicit CallerClient(bool telnet) : telnet_(telnet) {}
    // From the line: data for the program into toProgram, answers into toLine.
    void fromLine(const uint8_t* in, size_t n, Outgoing& toProgram, Outgoing& toLine) {
        if (!telnet_) {
            toProgram.put(in, n);
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = in[i];
            switch (state_) {
                case 0:
                    if (b == IAC) {
                        state_ = 1;
                    } else {
                        toProgram.put(&b, 1);
                    }
                    break;
                case 1:
                    if (b == IAC) {
                        toProgram.put(&b, 1);
                        state_ = 0;
                    } else if (b >= WILL && b <= DONT) {
                        verb_ = b;
                        state_ = 2;
                    } else {
                        state_ = b == SB ? 3 : 0;
                    }
                    break;
                case 2: {
                    state_ = 0;
                    uint8_t reply = 0;
                    if (verb_ == DO) reply = b == optBinary ? WILL : WONT;
                    if (verb_ == WILL) reply = b == optBinary ? DO : DONT;
                    bool& answered = verb_ == DO ? doneUs_[b] : doneHim_[b];
                    if (reply != 0 && !answered) {
                        answered = true;
                        const uint8_t answer[] = {IAC, reply, b};
                        toLine.put(answer, 3);
                    }
                    break;
                }
                case 3:
                    if (b == IAC) state_ = 4;
                    break;
                default:
                    state_ = b == SE ? 0 : 3;
                    break;
            }
        }
    }
    // From the program: its bytes for the line.
    void fromProgram(const uint8_t* in, size_t n, Outgoing& toLine) {
        if (!telnet_) {
            toLine.put(in, n);
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            toLine.put(&in[i], 1);
            if (in[i] == IAC) toLine.put(&in[i], 1);
        }
    }
    // Ready for binary data: BINARY agreed both ways (or no telnet at all).
    bool ready() const { return !telnet_ || (doneUs_[optBinary] && doneHim_[optBinary]); }

private:
    bool telnet_;
    int state_ = 0;
    uint8_t verb_ = 0;
    bool doneUs_[256] = {};
    bool doneHim_[256] = {};
};

bool sameFile(const std::string& a, const std::string& b) {
    const std::string x = readFile(a);
    return !x.empty() && x == readFile(b);
}

ZmodemRun zmodemTransfer(RelayKind kind, Paths paths, bool socketLine, bool upload,
                         const std::string& dir) {
    ZmodemRun result;
    paths.socketLine = socketLine;
    const bool telnetCaller = socketLine && kind == RelayKind::varnel;
    const std::string callerDir = dir + "/caller", hostDir = dir + "/host";
    std::remove((callerDir + "/file.bin").c_str());
    std::remove((hostDir + "/file.bin").c_str());
    const std::string source = dir + "/source.bin";
    if (std::system(
            ("cp " + source + " " + (upload ? callerDir : hostDir) + "/file.bin").c_str()) != 0) {
        return result;
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        fail("zmodem host");
    }
    Relay relay = startRelay(kind, paths, ntohs(at.sin_port), "raw:", telnetCaller);
    pollfd accepting{listener, POLLIN, 0};
    int hostFd = -1;
    if (poll(&accepting, 1, setupTimeoutMs) > 0) hostFd = accept4(listener, nullptr, nullptr, 0);
    close(listener);
    if (hostFd < 0) {
        endRelay(relay);
        return result;
    }
    const std::vector<std::string> receiver = {"rz", "-b", "-y", "-q"};
    const std::vector<std::string> sender = {"sz", "-b", "-q", "file.bin"};

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("socketpair");
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    CallerClient client(telnetCaller);
    Outgoing toLine, toProgram;
    pid_t callerPid = -1, hostPid = -1;
    int callerStatus = -1, hostStatus = -1;
    Clock::time_point start;
    const auto deadline = Clock::now() + std::chrono::milliseconds(zmodemTimeoutMs);
    std::vector<uint8_t> buffer(ioChunk);
    bool lineOpen = true, programOpen = true;
    // The door's banner and connect line come first; a sender that read
    // them could take a letter in them for another protocol's request, so
    // the programs start after them, as a caller's would.
    std::string opening;
    bool openingSeen = kind != RelayKind::varnel;
    while (msUntil(deadline) > 0) {
        if (callerPid < 0 && openingSeen && client.ready()) {
            // Both programs start together, once the line carries binary data.
            start = Clock::now();
            hostPid = startProgram(hostDir, hostFd, upload ? receiver : sender);
            close(hostFd);
            hostFd = -1;
            callerPid = startProgram(callerDir, ends[1], upload ? sender : receiver);
            close(ends[1]);
            ends[1] = -1;
        }
        if (callerPid > 0 && callerStatus < 0 && waitpid(callerPid, &callerStatus, WNOHANG) == 0) {
            callerStatus = -1;
        }
        if (hostPid > 0 && hostStatus < 0 && waitpid(hostPid, &hostStatus, WNOHANG) == 0) {
            hostStatus = -1;
        }
        if (callerStatus >= 0 && hostStatus >= 0) {
            result.seconds = secondsSince(start);
            break;
        }
        pollfd p[2] = {{relay.master, short(lineOpen ? POLLIN : 0), 0},
                       {ends[0], short(programOpen ? POLLIN : 0), 0}};
        if (!toLine.empty()) p[0].events |= POLLOUT;
        if (!toProgram.empty()) p[1].events |= POLLOUT;
        if (poll(p, 2, 20) <= 0) continue;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(relay.master, buffer.data(), buffer.size());
            if (n > 0) {
                client.fromLine(buffer.data(), size_t(n), toProgram, toLine);
                if (!openingSeen) {
                    opening.append(toProgram.bytes.begin() + long(toProgram.at),
                                   toProgram.bytes.end());
                    toProgram = Outgoing{};
                    const size_t connected = opening.find("Connected to ");
                    openingSeen = connected != std::string::npos &&
                                  opening.find("\r\n", connected) != std::string::npos;
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                lineOpen = false;
            }
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(ends[0], buffer.data(), buffer.size());
            if (n > 0) {
                client.fromProgram(buffer.data(), size_t(n), toLine);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                programOpen = false;
            }
        }
        if (!toLine.flush(relay.master)) lineOpen = false;
        if (!toProgram.flush(ends[0])) programOpen = false;
    }
    for (pid_t* pid : {&callerPid, &hostPid}) {
        int* status = pid == &callerPid ? &callerStatus : &hostStatus;
        if (*pid > 0 && *status < 0) {
            kill(*pid, SIGKILL);
            waitpid(*pid, status, 0);
        }
    }
    if (hostFd >= 0) close(hostFd);
    close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
    endRelay(relay);
    result.identical = sameFile(source, (upload ? hostDir : callerDir) + "/file.bin");
    if (!result.identical) result.seconds = NAN;
    return result;
}

// A file of `bytes` bytes of every value, IAC and ZMODEM's own escapes
// included, in a fixed pseudo-random order.
bool writeZmodemSource(const std::string& dir, size_t bytes) {
    if (std::system(("mkdir -p " + dir + "/caller " + dir + "/host").c_str()) != 0) return false;
    std::vector<char> data(bytes);
    uint32_t x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x >> 24);
    }
    std::ofstream out(dir + "/source.bin", std::ios::binary);
    out.write(data.data(), std::streamsize(data.size()));
    return bool(out);
}

// ---------------------------------------------------------------------------
// Report.

double median(std::vector<double> values) {
    values.erase(
        std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
        values.end());
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // Nearest rank.
    size_t rank = size_t(std::ceil(p / 100.0 * double(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// One entry per run for each measure (the runs of the two relays alternate,
// so entry i of one relay and entry i of the other make a pair), and every
// key's echo delay of all runs.
struct Results {
    std::vector<double> downMbs, downCpu, downGaps, upMbs, upCpu, wakeups, peakKiB;
    std::vector<double> p50At120, p99At120, p50At20, p99At20;
    std::vector<double> latency120, latency20;
    int failures = 0;
};

void collect(Results& r, const Transfer& down, const Transfer& up, const Interactive& keys) {
    r.downMbs.push_back(down.mbPerSecond);
    r.downCpu.push_back(down.cpuPerMib);
    r.downGaps.push_back(down.gaps < 0 ? NAN : double(down.gaps));
    r.upMbs.push_back(up.mbPerSecond);
    r.upCpu.push_back(up.cpuPerMib);
    r.wakeups.push_back(keys.wakeupsPerSecond);
    r.peakKiB.push_back(double(std::max({down.peakKiB, up.peakKiB, keys.peakKiB})));
    r.p50At120.push_back(percentile(keys.latency120Ms, 50));
    r.p99At120.push_back(percentile(keys.latency120Ms, 99));
    r.p50At20.push_back(percentile(keys.latency20Ms, 50));
    r.p99At20.push_back(percentile(keys.latency20Ms, 99));
    r.latency120.insert(r.latency120.end(), keys.latency120Ms.begin(), keys.latency120Ms.end());
    r.latency20.insert(r.latency20.end(), keys.latency20Ms.begin(), keys.latency20Ms.end());
    r.failures += !down.complete + !up.complete + !keys.complete;
}

std::string firstLine(const char* command) {
    FILE* pipe = popen(command, "r");
    if (!pipe) return "?";
    char line[256] = "";
    if (!std::fgets(line, sizeof line, pipe)) line[0] = '\0';
    pclose(pipe);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "?" : text;
}

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "?";
}

struct Row {
    const char* name;
    double varnel;
    double socat;
    const char* format;
    const char* target;
    std::optional<bool> met;
    const std::vector<double>& varnelRuns;
    const std::vector<double>& socatRuns;
};

// The smallest and largest ratio of paired runs, as "a-b", or "-".
std::string runRatios(const std::vector<double>& v, const std::vector<double>& s) {
    double low = INFINITY, high = -INFINITY;
    for (size_t i = 0; i < v.size() && i < s.size(); ++i) {
        const double ratio = v[i] / s[i];
        if (!std::isfinite(ratio) || s[i] <= 0) continue;
        low = std::min(low, ratio);
        high = std::max(high, ratio);
    }
    if (low > high) return "-";
    char text[48];
    std::snprintf(text, sizeof text, "%.2f-%.2f", low, high);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    Paths paths;
    int mibs = 128, upMibs = 32, upSeconds = 15, reps = 3, idleSeconds = 10, keys120 = 60,
        keys20 = 250, callsMibs = 8, zmodemMib = 10, commandsMib = 32, recordingMib = 64;
    bool straceGiven = false;
    bool check = false, verbose = false;
    std::string only;  // one group of measurements: down, up or keys
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto number = [&](int& into) {
            if (!value || std::atoi(value) <= 0) {
                std::fprintf(stderr, "relay_bench: %s needs a positive number\n", a.c_str());
                std::exit(2);
            }
            into = std::atoi(value);
            ++i;
        };
        if (a == "--varnel" && value) {
            paths.varnel = value;
            ++i;
        } else if (a == "--socat" && value) {
            paths.socat = value;
            ++i;
        } else if (a == "--strace" && value) {
            paths.strace = std::strcmp(value, "none") ? value : "";
            straceGiven = true;
            ++i;
        } else if (a == "--line" && value &&
                   (!std::strcmp(value, "pty") || !std::strcmp(value, "socket"))) {
            paths.socketLine = !std::strcmp(value, "socket");
            ++i;
        } else if (a == "--calls-mib") {
            number(callsMibs);
        } else if (a == "--recording-mib") {
            number(recordingMib);
        } else if (a == "--mib") {
            number(mibs);
        } else if (a == "--up-mib") {
            number(upMibs);
        } else if (a == "--up-seconds") {
            number(upSeconds);
        } else if (a == "--reps") {
            number(reps);
        } else if (a == "--idle-seconds") {
            number(idleSeconds);
        } else if (a == "--keys120") {
            number(keys120);
        } else if (a == "--keys20") {
            number(keys20);
        } else if (a == "--zmodem-mib") {
            number(zmodemMib);
        } else if (a == "--commands-mib") {
            number(commandsMib);
        } else if (a == "--only" && value &&
                   (!std::strcmp(value, "down") || !std::strcmp(value, "up") ||
                    !std::strcmp(value, "keys") || !std::strcmp(value, "zmodem") ||
                    !std::strcmp(value, "commands") || !std::strcmp(value, "recording"))) {
            only = value;
            ++i;
        } else if (a == "--check") {
            check = true;
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            std::fprintf(stderr,
                         "usage: relay_bench --varnel PATH [--socat PATH] [--strace PATH|none] "
                         "[--line pty|socket] [--mib N] [--calls-mib N] [--up-mib N] "
                         "[--up-seconds N] [--reps N] [--idle-seconds N] [--keys120 N] "
                         "[--keys20 N] [--zmodem-mib N] [--commands-mib N] [--recording-mib N] "
                         "[--only down|up|keys|zmodem|commands|recording] [--check] "
                         "[--verbose]\n");
            return 2;
        }
    }
    if (paths.varnel.empty()) {
        std::fprintf(stderr, "relay_bench: --varnel PATH is required\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (!straceGiven) paths.strace = firstLine("command -v strace 2>/dev/null");
    if (paths.strace == "?") paths.strace.clear();

    utsname machine{};
    uname(&machine);
    std::printf("machine: %s, %ld cores, %s %s\n", cpuModel().c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), machine.sysname, machine.release);
    std::printf(
        "socat:   %s\n",
        firstLine((paths.socat + " -V 2>/dev/null | grep 'socat version'").c_str()).c_str());
    std::printf("load:    %s (1, 5, 15 min) at start\n",
                firstLine("cut -d' ' -f1-3 /proc/loadavg").c_str());
    std::printf(
        "runs:    %d of each; %d MiB host-to-caller, caller-to-host %d MiB or %d s, %d s idle, "
        "%d keys at 120 ms, %d at 20 ms\n\n",
        reps, mibs, upMibs, upSeconds, idleSeconds, keys120, keys20);
    std::fflush(stdout);

    const size_t bytes = size_t(mibs) * mib;
    Results results[2];
    const RelayKind kinds[2] = {RelayKind::varnel, RelayKind::socat};
    const char* names[2] = {"varnel", "socat"};
    // Alternate the two relays so that a change in the machine's load hits both.
    for (int rep = 0; rep < reps; ++rep) {
        for (int k = 0; k < 2; ++k) {
            Transfer down, up;
            Interactive keys;
            down.complete = up.complete = keys.complete = true;  // when not measured
            if (only.empty() || only == "down") down = hostToCaller(kinds[k], paths, bytes);
            if (only.empty() || only == "up") {
                up = callerToHost(kinds[k], paths, size_t(upMibs) * mib, upSeconds);
            }
            if (only.empty() || only == "keys") {
                keys = interactive(kinds[k], paths, idleSeconds, keys120, keys20);
            }
            collect(results[k], down, up, keys);
            if (verbose) {
                std::printf(
                    "run %d %-6s  down %7.1f MB/s %6.4f s/MiB %d gaps  up %7.2f MB/s %6.4f "
                    "s/MiB  idle %5.2f/s  echo120 p50 %6.2f ms  echo20 p50 %6.2f ms  peak %ld "
                    "KiB%s\n",
                    rep + 1, names[k], down.mbPerSecond, down.cpuPerMib, down.gaps, up.mbPerSecond,
                    up.cpuPerMib, keys.wakeupsPerSecond, percentile(keys.latency120Ms, 50),
                    percentile(keys.latency20Ms, 50),
                    std::max({down.peakKiB, up.peakKiB, keys.peakKiB}),
                    down.complete && up.complete && keys.complete ? "" : "  (incomplete)");
                std::fflush(stdout);
            }
        }
    }

    // ZMODEM both ways on a pseudo-terminal line and on a telnet caller's
    // socket line; [transfer][relay], seconds per run (NAN: failed).
    const char* zmodemNames[4] = {"upload, pty line", "download, pty line",
                                  "upload, telnet caller socket", "download, telnet caller socket"};
    std::vector<double> zmodemRuns[4][2];
    bool zmodemIdentical = true;
    const bool zmodemWanted =
        (only.empty() || only == "zmodem") &&
        firstLine("{ command -v sz && command -v rz; } 2>/dev/null | wc -l") == "2";
    if (zmodemWanted) {
        char dirTemplate[] = "/tmp/relay-bench-XXXXXX";
        const char* dir = mkdtemp(dirTemplate);
        if (dir == nullptr || !writeZmodemSource(dir, size_t(zmodemMib) * mib)) fail("zmodem file");
        for (int rep = 0; rep < reps; ++rep) {
            for (int t = 0; t < 4; ++t) {
                for (int k = 0; k < 2; ++k) {
                    const ZmodemRun run = zmodemTransfer(kinds[k], paths, t >= 2, t % 2 == 0, dir);
                    if (!run.identical) zmodemIdentical = false;
                    zmodemRuns[t][k].push_back(run.seconds);
                    if (verbose) {
                        std::printf("run %d %-6s  zmodem %-31s %7.2f s%s\n", rep + 1, names[k],
                                    zmodemNames[t], run.seconds,
                                    run.identical ? "" : "  (FILES DIFFER or failed)");
                        std::fflush(stdout);
                    }
                }
            }
        }
        std::system(("rm -rf " + std::string(dir)).c_str());
    } else if (only.empty() || only == "zmodem") {
        std::printf("ZMODEM rows not measured: sz and rz (lrzsz) are not installed\n");
    }
    double zmodemMedian[4][2];
    bool zmodemMet[4];
    for (int t = 0; t < 4; ++t) {
        for (int k = 0; k < 2; ++k) zmodemMedian[t][k] = median(zmodemRuns[t][k]);
        zmodemMet[t] = zmodemIdentical && zmodemMedian[t][0] <= 2.0 * zmodemMedian[t][1];
    }
    char zmodemRowNames[4][64];
    for (int t = 0; t < 4; ++t) {
        std::snprintf(zmodemRowNames[t], sizeof zmodemRowNames[t], "ZMODEM %d MiB %s (s)",
                      zmodemMib, zmodemNames[t]);
    }

    // A telnet caller's IAC IP flood against the same caller's plain data:
    // the door alone (socat speaks no telnet), CPU per MiB from the caller.
    std::vector<double> commandCpu[2];  // [0 plain data, 1 IAC IP flood]
    bool commandsComplete = true;
    if (only.empty() || only == "commands") {
        for (int rep = 0; rep < reps; ++rep) {
            for (int flood = 0; flood < 2; ++flood) {
                const Transfer t =
                    telnetCallerToHost(paths, flood == 1, size_t(commandsMib) * mib, upSeconds);
                if (!t.complete) commandsComplete = false;
                commandCpu[flood].push_back(t.cpuPerMib);
                if (verbose) {
                    std::printf("run %d varnel  telnet caller %-12s %7.2f MB/s %6.4f s/MiB\n",
                                rep + 1, flood == 1 ? "IAC IP flood" : "plain data", t.mbPerSecond,
                                t.cpuPerMib);
                    std::fflush(stdout);
                }
            }
        }
    }

    // Host to caller with the door's recordings on (a ttyrec and an asciicast
    // in a scratch folder) against the same with them off: the door alone.
    std::vector<double> recordingCpu[2];  // [0 off, 1 LT= and LA= on]
    bool recordingComplete = true;
    if (only.empty() || only == "recording") {
        char dirTemplate[] = "/tmp/relay-bench-XXXXXX";
        const char* dir = mkdtemp(dirTemplate);
        if (dir == nullptr) fail("recording folder");
        for (int rep = 0; rep < reps; ++rep) {
            for (int on = 0; on < 2; ++on) {
                Paths recorded = paths;
                if (on == 1) {
                    recorded.doorWords = {"LT=" + std::string(dir) + "/call.ttyrec",
                                          "LA=" + std::string(dir) + "/call.cast"};
                }
                const Transfer t =
                    hostToCaller(RelayKind::varnel, recorded, size_t(recordingMib) * mib);
                if (!t.complete) recordingComplete = false;
                recordingCpu[on].push_back(t.cpuPerMib);
                if (verbose) {
                    std::printf(
                        "run %d varnel  host to caller, recordings %-3s %7.1f MB/s %6.4f "
                        "s/MiB\n",
                        rep + 1, on == 1 ? "on" : "off", t.mbPerSecond, t.cpuPerMib);
                    std::fflush(stdout);
                }
                std::system(("rm -f " + std::string(dir) + "/call.ttyrec " + std::string(dir) +
                             "/call.cast")
                                .c_str());
            }
        }
        rmdir(dir);
    }

    // One traced transfer each way per relay: the counts hardly move from run
    // to run, and tracing slows the relay too much to time it at once.
    Transfer counted[2][2];  // [relay][0 host-to-caller, 1 caller-to-host]
    if (!paths.strace.empty()) {
        for (int k = 0; k < 2; ++k) {
            if (only.empty() || only == "down") {
                counted[k][0] = hostToCaller(kinds[k], paths, size_t(callsMibs) * mib, true);
            }
            if (only.empty() || only == "up") {
                counted[k][1] =
                    callerToHost(kinds[k], paths, size_t(upMibs) * mib, upSeconds, true);
            }
        }
    }
    const double downCalls[2] = {counted[0][0].callsPerMib(), counted[1][0].callsPerMib()};
    const double upCalls[2] = {counted[0][1].callsPerMib(), counted[1][1].callsPerMib()};
    const std::vector<double> downCallRuns[2] = {{downCalls[0]}, {downCalls[1]}};
    const std::vector<double> upCallRuns[2] = {{upCalls[0]}, {upCalls[1]}};

    const Results& v = results[0];
    const Results& s = results[1];
    const double v120 = percentile(v.latency120, 50), s120 = percentile(s.latency120, 50);
    const double downRatio = median(v.downMbs) / median(s.downMbs);
    const double cpuRatio = median(v.downCpu) / median(s.downCpu);
    const double upRatio = median(v.upMbs) / median(s.upMbs);
    const double v20 = percentile(v.latency20, 50), s20 = percentile(s.latency20, 50);
    // A peak of -1 was not measured (--only zmodem).
    auto measured = [](double kib) { return kib > 0 ? kib : NAN; };
    const Row rows[] = {
        {"host-to-caller throughput (MB/s)", median(v.downMbs), median(s.downMbs), "%10.2f",
         ">= 1.0x", downRatio >= 1.0, v.downMbs, s.downMbs},
        {"host-to-caller CPU (s/MiB)", median(v.downCpu), median(s.downCpu), "%10.4f", "<= 1.2x",
         cpuRatio <= 1.2, v.downCpu, s.downCpu},
        {"host-to-caller kernel calls per MiB", downCalls[0], downCalls[1], "%10.0f", "<= 300",
         downCalls[0] <= maxDownCallsPerMib, downCallRuns[0], downCallRuns[1]},
        {"host-to-caller gaps of 50 ms+",
         median(v.downGaps),
         median(s.downGaps),
         "%10.0f",
         "",
         {},
         v.downGaps,
         s.downGaps},
        {"caller-to-host throughput (MB/s)", median(v.upMbs), median(s.upMbs), "%10.2f", ">= 0.8x",
         upRatio >= 0.8, v.upMbs, s.upMbs},
        {"caller-to-host CPU (s/MiB)",
         median(v.upCpu),
         median(s.upCpu),
         "%10.4f",
         "",
         {},
         v.upCpu,
         s.upCpu},
        {"caller-to-host kernel calls per MiB",
         upCalls[0],
         upCalls[1],
         "%10.0f",
         "",
         {},
         upCallRuns[0],
         upCallRuns[1]},
        {"echo p50, keys 120 ms apart (ms)", v120, s120, "%10.2f", "<= socat + 1 ms",
         v120 <= s120 + 1.0, v.p50At120, s.p50At120},
        {"echo p99, keys 120 ms apart (ms)",
         percentile(v.latency120, 99),
         percentile(s.latency120, 99),
         "%10.2f",
         "",
         {},
         v.p99At120,
         s.p99At120},
        {"echo p50, keys 20 ms apart (ms)", v20, s20, "%10.2f", "<= socat + 1 ms", v20 <= s20 + 1.0,
         v.p50At20, s.p50At20},
        {"echo p99, keys 20 ms apart (ms)",
         percentile(v.latency20, 99),
         percentile(s.latency20, 99),
         "%10.2f",
         "",
         {},
         v.p99At20,
         s.p99At20},
        {"peak resident memory (KiB)", measured(median(v.peakKiB)), measured(median(s.peakKiB)),
         "%10.0f", "< socat", median(v.peakKiB) < median(s.peakKiB), v.peakKiB, s.peakKiB},
        {"idle wake-ups (per s)", median(v.wakeups), median(s.wakeups), "%10.2f", "<= 2/s",
         median(v.wakeups) <= 2.0, v.wakeups, s.wakeups},
        {zmodemRowNames[0], zmodemMedian[0][0], zmodemMedian[0][1], "%10.2f", "<= 2x, same file",
         zmodemMet[0], zmodemRuns[0][0], zmodemRuns[0][1]},
        {zmodemRowNames[1], zmodemMedian[1][0], zmodemMedian[1][1], "%10.2f", "<= 2x, same file",
         zmodemMet[1], zmodemRuns[1][0], zmodemRuns[1][1]},
        {zmodemRowNames[2], zmodemMedian[2][0], zmodemMedian[2][1], "%10.2f", "<= 2x, same file",
         zmodemMet[2], zmodemRuns[2][0], zmodemRuns[2][1]},
        {zmodemRowNames[3], zmodemMedian[3][0], zmodemMedian[3][1], "%10.2f", "<= 2x, same file",
         zmodemMet[3], zmodemRuns[3][0], zmodemRuns[3][1]},
    };

    std::printf("| %-50s | %12s | %12s | %8s | %-13s | %-16s | %-6s |\n", "measure", "varnel",
                "socat", "ratio", "run ratios", "target", "");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(52, '-').c_str(),
                std::string(14, '-').c_str(), std::string(14, '-').c_str(),
                std::string(10, '-').c_str(), std::string(15, '-').c_str(),
                std::string(18, '-').c_str(), std::string(8, '-').c_str());
    bool allMet = true;
    for (const Row& row : rows) {
        char a[32], b[32], ratio[32];
        // A figure that wasn't measured (--only, no strace) says so.
        auto figure = [&row](char* into, size_t size, double value) {
            if (std::isfinite(value)) {
                char number[32];
                std::snprintf(number, sizeof number, row.format, value);
                std::snprintf(into, size, "%12s", number);
            } else {
                std::snprintf(into, size, "%12s", "not measured");
            }
        };
        figure(a, sizeof a, row.varnel);
        figure(b, sizeof b, row.socat);
        if (row.socat > 0 && std::isfinite(row.varnel / row.socat)) {
            std::snprintf(ratio, sizeof ratio, "%7.2fx", row.varnel / row.socat);
        } else {
            std::snprintf(ratio, sizeof ratio, "%8s", "-");
        }
        // A row that wasn't measured has no verdict.
        const bool judged = row.met && std::isfinite(row.varnel) && std::isfinite(row.socat);
        const char* verdict = !judged ? "" : *row.met ? "met" : "MISSED";
        if (judged && !*row.met) allMet = false;
        std::printf("| %-50s | %s | %s | %s | %-13s | %-16s | %-6s |\n", row.name, a, b, ratio,
                    runRatios(row.varnelRuns, row.socatRuns).c_str(), row.target, verdict);
    }
    // The caller's commands: the door against itself.
    const double plainCpu = median(commandCpu[0]), floodCpu = median(commandCpu[1]);
    constexpr double maxCommandCostRatio = 4.0;  // "a few times" a data byte's cost
    if (std::isfinite(plainCpu) && std::isfinite(floodCpu) && plainCpu > 0) {
        const double ratio = floodCpu / plainCpu;
        const bool met = commandsComplete && ratio <= maxCommandCostRatio;
        if (!met) allMet = false;
        std::printf(
            "\n| %-50s | %12s | %12s | %8s | %-13s | %-16s | %-6s |\n"
            "| %-50s | %12.4f | %12.4f | %7.2fx | %-13s | %-16s | %-6s |\n",
            "telnet caller to host, varnel CPU (s/MiB)", "IAC IP flood", "plain data", "ratio",
            "run ratios", "target", "", "  (the caller's bytes, each way the same count)", floodCpu,
            plainCpu, ratio, runRatios(commandCpu[1], commandCpu[0]).c_str(), "<= 4x",
            met ? "met" : "MISSED");
    }

    // The recordings: the door against itself.
    const double offCpu = median(recordingCpu[0]), onCpu = median(recordingCpu[1]);
    constexpr double maxRecordingCostRatio = 1.10;  // at most 10 % more CPU per MiB
    if (std::isfinite(offCpu) && std::isfinite(onCpu) && offCpu > 0) {
        const double ratio = onCpu / offCpu;
        const bool met = recordingComplete && ratio <= maxRecordingCostRatio;
        if (!met) allMet = false;
        std::printf(
            "\n| %-50s | %12s | %12s | %8s | %-13s | %-16s | %-6s |\n"
            "| %-50s | %12.4f | %12.4f | %7.2fx | %-13s | %-16s | %-6s |\n",
            "host to caller, varnel CPU (s/MiB)", "LT= LA= on", "off", "ratio", "run ratios",
            "target", "", "  (a ttyrec and an asciicast of every byte)", onCpu, offCpu, ratio,
            runRatios(recordingCpu[1], recordingCpu[0]).c_str(), "<= 1.10x",
            met ? "met" : "MISSED");
    }

    // Which calls make up the counts.
    const char* directions[2] = {"host-to-caller", "caller-to-host"};
    for (int d = 0; d < 2; ++d) {
        for (int k = 0; k < 2; ++k) {
            const Transfer& t = counted[k][d];
            if (!std::isfinite(t.callsPerMib())) continue;
            std::printf("%s %s, kernel calls per MiB over %.1f MiB: %.0f =", directions[d],
                        names[k], t.mib, t.callsPerMib());
            size_t shown = 0;
            for (const auto& [call, count] : t.calls.byCall) {
                const double perMib = double(count) / t.mib;
                if (shown++ == 6 || perMib < 1) break;
                std::printf(" %s %.0f", call.c_str(), perMib);
            }
            std::printf("\n");
        }
    }
    std::printf(
        "\nmedians of %d runs, latency percentiles over all keys of all runs; ratio: of those "
        "figures;\nrun ratios: lowest and highest ratio of the paired runs (the relays "
        "alternate)\n",
        reps);
    std::printf("load:    %s (1, 5, 15 min) at end\n",
                firstLine("cut -d' ' -f1-3 /proc/loadavg").c_str());
    const int failures = v.failures + s.failures;
    if (failures > 0) {
        std::printf("%d measurement(s) did not complete (see above)\n", failures);
        return 1;
    }
    return check && !allMet ? 1 : 0;
}
