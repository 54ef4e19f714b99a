// Runs a binary under test as a child process: its arguments and
// environment, where its standard streams go, and descriptors handed over at
// fixed numbers (a BBS passes the caller's line that way).
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/deadline.h"
#include "support/stream_reader.h"

namespace varneltest {

// Where one standard stream of the child goes.
struct Stdio {
    enum class Kind { pipe, fd, null };
    Kind kind = Kind::null;
    int fd = -1;

    // A pipe to the test: stdin can be written with Process::writeInput, stdout
    // and stderr are read in the background (Process::out, Process::err).
    static Stdio pipe() { return {Kind::pipe, -1}; }
    // A descriptor of the test, for example a pty slave.
    static Stdio from(int fd) { return {Kind::fd, fd}; }
    // /dev/null.
    static Stdio null() { return {Kind::null, -1}; }
};

// An account to run a child under (ProcessOptions::runAs).
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

// The account "nobody" (group "nogroup", else its own group) for runAs, or
// nothing when this test can't switch to it; whyNot then says why.
std::optional<Account> unprivilegedAccount(std::string* whyNot);

// Whether the test has the capability (CAP_SYS_NICE, say) in force.
bool hasCapability(int capability);

// Why a child can't be given these resource limits (see ProcessOptions; -1:
// not asked for): the test's own hard limit is lower and it may not raise it
// (no CAP_SYS_RESOURCE). Empty when it can.
std::string limitsUnavailable(long realtimeLimit, long niceLimit);

struct ProcessOptions {
    std::vector<std::string> args;  // the words after the program name
    // Added to the environment, each "NAME=value" (in place of the test's own
    // variable of that name). The test's own environment
    // is inherited except every variable whose name begins with VARNEL (any
    // case), so nothing in the test's surroundings can pass the door options.
    std::vector<std::string> env;
    Stdio in = Stdio::null();
    Stdio out = Stdio::pipe();
    Stdio err = Stdio::pipe();
    // {number in the child (3..99), descriptor of the test}: e.g. {3, pty.slave()}.
    std::vector<std::pair<int, int>> fds;
    std::string workDir;  // empty: the test's own
    // A descriptor of the child (one of fds, say 3) that is a terminal and
    // becomes the child's controlling terminal, as when a BBS runs a door on
    // the node's pseudo-terminal: the child is its foreground process group
    // and gets SIGWINCH when its window size changes. -1: none. A child that
    // can't have it ends with 123 before it runs.
    int controllingTerminal = -1;
    // The child may not raise a thread to real-time priority, even as root
    // (no CAP_SYS_NICE, RLIMIT_RTPRIO 0): for what the door does when it can't.
    bool noRealtimePriority = false;
    // RLIMIT_RTPRIO and RLIMIT_NICE of the child, soft and hard, as a sysop's
    // `ulimit -r` and `ulimit -e` set them; -1 leaves the test's own. A child
    // that can't have them ends with 125 before it runs (limitsUnavailable).
    long realtimeLimit = -1;
    long niceLimit = -1;
    // Runs the child under this account instead of the test's (no
    // supplementary groups, no capabilities), as a BBS runs its doors. Needs a
    // test that runs as root; see unprivilegedAccount.
    std::optional<Account> runAs;
    // Runs the child in this named network namespace (`ip netns add`), as a
    // door on a machine whose link to the host the test can cut. Needs root.
    std::string netns;
};

class Process {
public:
    // Exit results of waitExit besides 0..255.
    static constexpr int timedOut = -1;
    static constexpr int signalled = 256;  // + the signal number

    Process(const std::string& path, ProcessOptions options);
    ~Process();  // kills the child (SIGKILL) if it still runs, and reaps it
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The child's stdout and stderr when they are pipes (else null).
    StreamReader* out() { return out_.get(); }
    StreamReader* err() { return err_.get(); }
    // Shorthands on the stdout pipe.
    bool readUntil(std::string_view pattern, Deadline deadline);
    std::string stdoutText() const;
    std::string stderrText() const;

    // Writes to the child's stdin pipe / closes it.
    void writeInput(std::string_view bytes);
    void closeInput();

    void kill(int signal);
    // The exit code (0..255); signalled + n when signal n ended it; timedOut
    // when it still runs at the deadline.
    int waitExit(Deadline deadline);

private:
    pid_t pid_ = -1;
    int status_ = -1;  // waitExit's result once the child has been reaped
    int inFd_ = -1;
    std::unique_ptr<StreamReader> out_;
    std::unique_ptr<StreamReader> err_;
};

// Sanitizer reports in a child's stderr, empty when there are none.
std::string sanitizerReport(const std::string& stderrText);

}  // namespace varneltest
