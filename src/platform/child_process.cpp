// The program on a pseudo-terminal; see child_process.h.
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int termWaitMs = 2000;  // between SIGTERM and SIGKILL
constexpr int pollStepMs = 10;
constexpr size_t errorsKept = 4096;      // bytes: the last of the program's standard error
constexpr size_t errorsReadSize = 4096;  // bytes per read of its pipe
// Once the program has ended, what its pipe still holds is read, but no
// more than this: something it left running may go on writing.
constexpr size_t errorsLastDrain = 1 << 20;  // bytes

// The program's standard error: a pipe that a thread of the door empties as
// fast as it fills, keeping only the last errorsKept bytes. However much a
// program (or the host it relays) writes there, the door holds no more.
struct ErrorRing {
    std::mutex lock;
    char bytes[errorsKept];
    size_t next = 0;       // where the next byte goes
    bool wrapped = false;  // the ring has been filled at least once
};

struct Program {
    std::mutex lock;
    pid_t pid = 0;  // 0: none started
    bool reaped = false;
    ProgramEnd end{};
    int master = -1;
    int errors = -1;  // the reading end of the program's standard error
    int wake = -1;    // an eventfd that tells the reading thread to finish
    pthread_t reader{};
    bool reading = false;  // the reading thread runs (or ended and is not joined yet)
    ErrorRing ring;
};

// Never destroyed: the reading thread may still run while the process ends.
Program& program() {
    static Program* p = new Program;
    return *p;
}

void keep(ErrorRing& ring, const char* bytes, size_t count) {
    std::lock_guard<std::mutex> held(ring.lock);
    if (count >= errorsKept) {
        bytes += count - errorsKept;
        count = errorsKept;
    }
    const size_t first = std::min(count, errorsKept - ring.next);
    std::memcpy(ring.bytes + ring.next, bytes, first);
    std::memcpy(ring.bytes, bytes + first, count - first);
    if (ring.next + count >= errorsKept) ring.wrapped = true;
    ring.next = (ring.next + count) % errorsKept;
}

// Reads what the pipe holds without waiting, at most `most` bytes; false
// once the pipe has ended (every writer gone) or failed.
bool drain(int errors, ErrorRing& ring, size_t most) {
    char chunk[errorsReadSize];
    for (size_t taken = 0; taken < most;) {
        const ssize_t n = read(errors, chunk, sizeof chunk);
        if (n > 0) {
            keep(ring, chunk, size_t(n));
            taken += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// The reading thread: empties the pipe until every writer closed it, or the
// program ended and `wake` was posted (then once more, what is there).
void* readErrors(void* arg) {
    Program& p = *static_cast<Program*>(arg);
    // Set before the thread starts and not changed until it is joined.
    const int errors = p.errors;
    const int wake = p.wake;
    ErrorRing* ring = &p.ring;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // the door's signals go to its signal thread
    for (;;) {
        pollfd waits[2] = {{errors, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        if (waits[1].revents != 0) {
            drain(errors, *ring, errorsLastDrain);
            return nullptr;
        }
        if (!drain(errors, *ring, errorsLastDrain)) return nullptr;
    }
}

// With the lock: the reading thread has read all the ended program wrote
// and is gone; the pipe is closed.
void finishErrors(Program& p) {
    if (p.reading) {
        const uint64_t one = 1;
        // An eventfd takes a post unless it holds 2^64 - 2 of them already.
        [[maybe_unused]] const ssize_t posted = write(p.wake, &one, sizeof one);
        pthread_join(p.reader, nullptr);
        p.reading = false;
    }
    if (p.errors >= 0) close(p.errors);
    if (p.wake >= 0) close(p.wake);
    p.errors = -1;
    p.wake = -1;
}

// Whether an environment entry is one of the door's own settings
// ("VARNEL.<option>", "VARNEL_<option>", "VARNEL_COM<n>", in any case):
// they may hold a secret (the rlogin client name) and are nothing to the
// program.
bool doorSetting(const char* entry) {
    static constexpr char prefix[] = "VARNEL";
    for (size_t i = 0; i + 1 < sizeof prefix; ++i) {
        const char c = entry[i];
        if (c == '\0' || (c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c) != prefix[i]) {
            return false;
        }
    }
    return true;
}

winsize toWinsize(const TerminalSize& size) {
    winsize w{};
    w.ws_row = size.rows;
    w.ws_col = size.columns;
    w.ws_xpixel = size.xPixels;
    w.ws_ypixel = size.yPixels;
    return w;
}

void sleepMs(int ms) {
    timespec t{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

ProgramEnd endOf(int status) {
    if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
    return {false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// With the lock: true once the leader has ended (not reaped yet: its
// number still names the group).
bool leaderEnded(const Program& p) {
    siginfo_t info{};
    if (waitid(P_PID, id_t(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == p.pid;
}

// With the lock, the leader ended: whatever else of its group still runs is
// killed, then the leader is reaped and what it wrote on its standard error
// is read to the end.
void reap(Program& p) {
    kill(-p.pid, SIGKILL);
    int status = 0;
    pid_t got;
    do {
        got = waitpid(p.pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    p.end = got == p.pid ? endOf(status) : ProgramEnd{false, SIGKILL};
    p.reaped = true;
    finishErrors(p);
}

// The program's terminal master closes; its number stays taken.
void closeMaster(Program& p) {
    if (p.master < 0) return;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, p.master);
        close(null);
    }
}

}  // namespace

ProgramStart startProgram(const char* const* argv, const char* term, const TerminalSize& size,
                          int* master) {
    Program& p = program();
    std::lock_guard<std::mutex> held(p.lock);
    if (p.pid != 0) return ProgramStart::failed;

    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) return ProgramStart::failed;
    const char* slave = nullptr;
    if (grantpt(m) != 0 || unlockpt(m) != 0 || (slave = ptsname(m)) == nullptr) {
        close(m);
        return ProgramStart::failed;
    }
    const std::string slavePath = slave;
    const winsize w = toWinsize(size);
    ioctl(m, TIOCSWINSZ, &w);
    int errors[2] = {-1, -1};
    if (pipe2(errors, O_CLOEXEC) != 0) {
        close(m);
        return ProgramStart::failed;
    }
    const int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        close(m);
        close(errors[0]);
        close(errors[1]);
        return ProgramStart::failed;
    }
    fcntl(errors[0], F_SETFL, fcntl(errors[0], F_GETFL) | O_NONBLOCK);
    p.errors = errors[0];
    p.wake = wake;
    {
        std::lock_guard<std::mutex> ringHeld(p.ring.lock);
        p.ring.next = 0;
        p.ring.wrapped = false;
    }
    // The reading thread first: a program whose standard error nobody
    // would empty is not started.
    p.reading = pthread_create(&p.reader, nullptr, readErrors, &p) == 0;
    if (!p.reading) {
        close(m);
        close(errors[1]);
        finishErrors(p);
        return ProgramStart::failed;
    }

    // The door's environment without its own settings, TERM replaced.
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "TERM=", 5) != 0 && !doorSetting(*e)) env.emplace_back(*e);
    }
    env.push_back(std::string("TERM=") + term);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // A session of its own first, so that opening the terminal makes it the
    // controlling one; then it is standard input and output.
    posix_spawn_file_actions_addopen(&actions, 0, slavePath.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    // Nothing else of the door's: its own descriptors are close-on-exec, but
    // one the BBS handed over (the caller's line) might not be.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);  // the door's threads block them all
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, argv[0], &actions, &attributes,
                                    const_cast<char* const*>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(errors[1]);  // the program's copy is the only writer left
    if (failed != 0) {
        close(m);
        finishErrors(p);
        return failed == ENOENT ? ProgramStart::notFound : ProgramStart::failed;
    }
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    p.pid = pid;
    p.reaped = false;
    p.master = m;
    *master = m;
    return ProgramStart::started;
}

TerminalWait waitTerminalRaw(ULONG waitMs) {
    Program& p = program();
    for (ULONG waited = 0;; waited += pollStepMs) {
        {
            std::lock_guard<std::mutex> held(p.lock);
            if (p.pid == 0 || p.reaped) return TerminalWait::ended;
            // The master reads the terminal's settings as the program left
            // them.
            termios modes{};
            if (tcgetattr(p.master, &modes) == 0 && (modes.c_lflag & (ISIG | ICANON)) == 0) {
                return TerminalWait::raw;
            }
            if (leaderEnded(p)) return TerminalWait::ended;
        }
        if (waited >= waitMs) return TerminalWait::notYet;
        sleepMs(pollStepMs);
    }
}

int resizeProgram(const TerminalSize& size) {
    Program& p = program();
    std::lock_guard<std::mutex> held(p.lock);
    if (p.pid == 0 || p.reaped) return -1;
    const winsize w = toWinsize(size);
    return ioctl(p.master, TIOCSWINSZ, &w) == 0 ? 0 : -1;
}

bool programEnded(ULONG waitMs, ProgramEnd* end) {
    Program& p = program();
    for (ULONG waited = 0;; waited += pollStepMs) {
        {
            std::lock_guard<std::mutex> held(p.lock);
            if (p.pid == 0) return false;
            if (!p.reaped && leaderEnded(p)) reap(p);
            if (p.reaped) {
                *end = p.end;
                return true;
            }
        }
        if (waited >= waitMs) return false;
        sleepMs(pollStepMs);
    }
}

bool stopProgram(ProgramEnd* end) {
    Program& p = program();
    std::lock_guard<std::mutex> held(p.lock);
    if (p.pid == 0) return false;
    if (!p.reaped) {
        closeMaster(p);
        kill(-p.pid, SIGTERM);
        for (int waited = 0; !leaderEnded(p) && waited < termWaitMs; waited += pollStepMs) {
            sleepMs(pollStepMs);
        }
        reap(p);  // SIGKILL to what is left of the group first
    }
    *end = p.end;
    return true;
}

uint32_t programErrors(char* buffer, uint32_t size) {
    if (size == 0) return 0;
    Program& p = program();
    buffer[0] = '\0';
    ErrorRing& ring = p.ring;
    std::lock_guard<std::mutex> held(ring.lock);
    const size_t length = ring.wrapped ? errorsKept : ring.next;
    const size_t count = std::min(length, size_t(size - 1));
    // The last `count` bytes, oldest first: they end just before `next`.
    const size_t from = (ring.next + errorsKept - count) % errorsKept;
    const size_t first = std::min(count, errorsKept - from);
    std::memcpy(buffer, ring.bytes + from, first);
    std::memcpy(buffer + first, ring.bytes, count - first);
    buffer[count] = '\0';
    return uint32_t(count);
}
