// The program on a pseudo-terminal; see child_process.h.
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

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

struct Program {
    std::mutex lock;
    pid_t pid = 0;  // 0: none started
    bool reaped = false;
    ProgramEnd end{};
    int master = -1;
    int errors = -1;  // an anonymous file holding its standard error
};

Program& program() {
    static Program p;
    return p;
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
// killed, then the leader is reaped.
void reap(Program& p) {
    kill(-p.pid, SIGKILL);
    int status = 0;
    pid_t got;
    do {
        got = waitpid(p.pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    p.end = got == p.pid ? endOf(status) : ProgramEnd{false, SIGKILL};
    p.reaped = true;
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
    const int errors = memfd_create("program-errors", MFD_CLOEXEC);
    if (errors < 0) {
        close(m);
        return ProgramStart::failed;
    }

    // The door's environment, TERM replaced.
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "TERM=", 5) != 0) env.emplace_back(*e);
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
    posix_spawn_file_actions_adddup2(&actions, errors, 2);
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
    if (failed != 0) {
        close(m);
        close(errors);
        return failed == ENOENT ? ProgramStart::notFound : ProgramStart::failed;
    }
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    p.pid = pid;
    p.reaped = false;
    p.master = m;
    p.errors = errors;
    *master = m;
    return ProgramStart::started;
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
    std::lock_guard<std::mutex> held(p.lock);
    buffer[0] = '\0';
    if (p.errors < 0) return 0;
    const off_t length = lseek(p.errors, 0, SEEK_END);
    if (length <= 0) return 0;
    const off_t from = length > off_t(size - 1) ? length - off_t(size - 1) : 0;
    const ssize_t n = pread(p.errors, buffer, size_t(length - from), from);
    const uint32_t count = n > 0 ? uint32_t(n) : 0;
    buffer[count] = '\0';
    return count;
}
