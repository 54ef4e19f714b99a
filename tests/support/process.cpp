// Child processes for the end-to-end tests; see process.h.
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace varneltest {
namespace {

constexpr int scratchFdBase = 100;  // handed-over descriptors pass through here

bool isDoorVariable(const char* entry) {
    return strncasecmp(entry, "VARNEL", 6) == 0;
}

// In the child, before exec: takes away every way to real-time scheduling.
// Root keeps the capability across exec unless it leaves the bounding and
// inheritable sets, so it goes from all of them.
void dropRealtimePriority() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_RTPRIO, &none);
    prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) == 0) {
        const unsigned bit = 1u << (CAP_SYS_NICE % 32);
        __user_cap_data_struct& word = data[CAP_SYS_NICE / 32];
        word.effective &= ~bit;
        word.permitted &= ~bit;
        word.inheritable &= ~bit;
        syscall(SYS_capset, &header, data);
    }
}

using Resource = decltype(RLIMIT_NICE);

// In the child, before exec: a resource limit, soft and hard (-1: unchanged).
bool setLimit(Resource resource, long value) {
    if (value < 0) return true;
    const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    return setrlimit(resource, &limit) == 0;
}

// Whether the test's hard limit lets a child have value, or the test may raise it.
bool mayHaveLimit(Resource resource, long value) {
    rlimit now{};
    if (value < 0 || hasCapability(CAP_SYS_RESOURCE)) return true;
    return getrlimit(resource, &now) == 0 &&
           (now.rlim_max == RLIM_INFINITY || now.rlim_max >= static_cast<rlim_t>(value));
}

// In the child, before exec: becomes the account for good. Leaving every id
// of root behind clears the capabilities as well.
bool becomeAccount(const Account& account) {
    return setgroups(0, nullptr) == 0 && setresgid(account.gid, account.gid, account.gid) == 0 &&
           setresuid(account.uid, account.uid, account.uid) == 0;
}

void closeBoth(int fds[2]) {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
}

}  // namespace

Process::Process(const std::string& path, ProcessOptions options) {
    // Everything the child needs is built before fork: after it, in a
    // multi-threaded parent, only async-signal-safe calls are allowed.
    std::vector<std::string> argStore;
    argStore.push_back(path);
    for (const std::string& arg : options.args) argStore.push_back(arg);
    std::vector<char*> argv;
    for (std::string& arg : argStore) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // A variable the options set replaces the test's own of that name.
    const auto setByOptions = [&options](const char* entry) {
        const std::string_view text(entry);
        for (const std::string& set : options.env) {
            const size_t name = set.find('=');
            if (name != std::string::npos && text.substr(0, name + 1) == set.substr(0, name + 1)) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> envStore;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!isDoorVariable(*entry) && !setByOptions(*entry)) envStore.emplace_back(*entry);
    }
    for (const std::string& entry : options.env) envStore.push_back(entry);
    std::vector<char*> envp;
    for (std::string& entry : envStore) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if ((options.in.kind == Stdio::Kind::pipe && pipe2(inPipe, O_CLOEXEC) != 0) ||
        (options.out.kind == Stdio::Kind::pipe && pipe2(outPipe, O_CLOEXEC) != 0) ||
        (options.err.kind == Stdio::Kind::pipe && pipe2(errPipe, O_CLOEXEC) != 0)) {
        closeBoth(inPipe);
        closeBoth(outPipe);
        closeBoth(errPipe);
        return;
    }
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    auto childSide = [&](const Stdio& stdio, int pipeFds[2], bool input) {
        switch (stdio.kind) {
            case Stdio::Kind::pipe:
                return input ? pipeFds[0] : pipeFds[1];
            case Stdio::Kind::fd:
                return stdio.fd;
            case Stdio::Kind::null:
                break;
        }
        return devNull;
    };
    const int childIn = childSide(options.in, inPipe, true);
    const int childOut = childSide(options.out, outPipe, false);
    const int childErr = childSide(options.err, errPipe, false);
    const char* workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
    const int netnsFd = options.netns.empty()
                            ? -1
                            : open(("/run/netns/" + options.netns).c_str(), O_RDONLY | O_CLOEXEC);

    pid_ = fork();
    if (pid_ == 0) {
        // First, before any descriptor is moved onto the namespace's number.
        if (!options.netns.empty() && (netnsFd < 0 || setns(netnsFd, CLONE_NEWNET) != 0)) {
            _exit(124);
        }
        // A session of its own: the door is nobody's foreground job, and a
        // Ctrl-C at the test's terminal doesn't reach it.
        setsid();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGHUP, SIGTERM, SIGINT}) signal(s, SIG_DFL);
        // Move every source out of the way first, so that one target number
        // can't overwrite the source of another.
        const int sources[3] = {childIn, childOut, childErr};
        int scratch[3];
        for (int i = 0; i < 3; ++i) scratch[i] = fcntl(sources[i], F_DUPFD, scratchFdBase);
        int extraScratch[32];
        const std::size_t extraCount = options.fds.size() < 32 ? options.fds.size() : 32;
        for (std::size_t i = 0; i < extraCount; ++i) {
            extraScratch[i] = fcntl(options.fds[i].second, F_DUPFD, scratchFdBase);
        }
        for (int i = 0; i < 3; ++i) dup2(scratch[i], i);
        for (std::size_t i = 0; i < extraCount; ++i) dup2(extraScratch[i], options.fds[i].first);
        // The session of its own (above) has no terminal yet: this one becomes it.
        if (options.controllingTerminal >= 0 &&
            ioctl(options.controllingTerminal, TIOCSCTTY, 0) != 0) {
            _exit(123);
        }
        // Nothing else of the test leaks into the child.
        for (int fd = 3; fd < 1024; ++fd) {
            bool keep = false;
            for (std::size_t i = 0; i < extraCount; ++i) keep = keep || options.fds[i].first == fd;
            if (!keep) close(fd);
        }
        if (options.noRealtimePriority) dropRealtimePriority();
        if (!setLimit(RLIMIT_RTPRIO, options.realtimeLimit) ||
            !setLimit(RLIMIT_NICE, options.niceLimit)) {
            _exit(125);
        }
        // Never run the child as the test's own user by mistake.
        if (options.runAs && !becomeAccount(*options.runAs)) _exit(126);
        if (workDir != nullptr && chdir(workDir) != 0) _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    if (devNull >= 0) close(devNull);
    if (netnsFd >= 0) close(netnsFd);
    if (inPipe[0] >= 0) close(inPipe[0]);
    if (outPipe[1] >= 0) close(outPipe[1]);
    if (errPipe[1] >= 0) close(errPipe[1]);
    if (pid_ < 0) {
        if (inPipe[1] >= 0) close(inPipe[1]);
        if (outPipe[0] >= 0) close(outPipe[0]);
        if (errPipe[0] >= 0) close(errPipe[0]);
        return;
    }
    inFd_ = inPipe[1];
    if (outPipe[0] >= 0) out_ = std::make_unique<StreamReader>(outPipe[0]);
    if (errPipe[0] >= 0) err_ = std::make_unique<StreamReader>(errPipe[0]);
}

Process::~Process() {
    if (pid_ > 0 && status_ == -1) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    closeInput();
}

bool Process::readUntil(std::string_view pattern, Deadline deadline) {
    return out_ != nullptr && out_->readUntil(pattern, deadline);
}

std::string Process::stdoutText() const {
    return out_ != nullptr ? out_->text() : std::string();
}

std::string Process::stderrText() const {
    return err_ != nullptr ? err_->text() : std::string();
}

void Process::writeInput(std::string_view bytes) {
    std::size_t done = 0;
    while (inFd_ >= 0 && done < bytes.size()) {
        const ssize_t n = write(inFd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void Process::closeInput() {
    if (inFd_ >= 0) close(inFd_);
    inFd_ = -1;
}

void Process::kill(int signal) {
    if (pid_ > 0 && status_ == -1) ::kill(pid_, signal);
}

int Process::waitExit(Deadline deadline) {
    if (pid_ <= 0) return timedOut;
    // Polls, but only until the deadline: the child's end has no descriptor
    // to wait on that every kernel offers.
    while (status_ == -1) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) status_ = signalled + WTERMSIG(status);
            break;
        }
        if (done < 0 && errno != EINTR) break;
        if (Clock::now() >= deadline) return timedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
}

bool hasCapability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

std::string limitsUnavailable(long realtimeLimit, long niceLimit) {
    if (!mayHaveLimit(RLIMIT_RTPRIO, realtimeLimit)) {
        return "the test may not grant RLIMIT_RTPRIO " + std::to_string(realtimeLimit) +
               " (its hard limit is lower, and it lacks CAP_SYS_RESOURCE)";
    }
    if (!mayHaveLimit(RLIMIT_NICE, niceLimit)) {
        return "the test may not grant RLIMIT_NICE " + std::to_string(niceLimit) +
               " (its hard limit is lower, and it lacks CAP_SYS_RESOURCE)";
    }
    return {};
}

std::optional<Account> unprivilegedAccount(std::string* whyNot) {
    if (geteuid() != 0) {
        *whyNot = "the tests don't run as root, so they can't start the door as another user";
        return std::nullopt;
    }
    const passwd* user = getpwnam("nobody");
    if (user == nullptr) {
        *whyNot = "this system has no account \"nobody\" to run the door as";
        return std::nullopt;
    }
    Account account{user->pw_uid, user->pw_gid, user->pw_name};
    if (const group* nogroup = getgrnam("nogroup")) account.gid = nogroup->gr_gid;
    if (account.uid == 0) {
        *whyNot = "the account \"nobody\" is root here";
        return std::nullopt;
    }
    return account;
}

std::string sanitizerReport(const std::string& stderrText) {
    for (const char* marker : {"Sanitizer", "runtime error:"}) {
        const std::size_t at = stderrText.find(marker);
        if (at != std::string::npos) return stderrText.substr(at > 200 ? at - 200 : 0);
    }
    return {};
}

}  // namespace varneltest
