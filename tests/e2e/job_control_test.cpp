// The door as a job of an interactive shell with job control: started in the
// background of the sysop's terminal it runs to its end by itself, however
// the terminal's job control is set, and leaves the terminal's settings to
// the foreground.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <regex>

#include "door.h"

namespace e2e {
namespace {

const std::string setsidPath = "/usr/bin/setsid";

struct JobCase {
    const char* name;
    std::string before;  // shell commands before the door starts
};

void PrintTo(const JobCase& row, std::ostream* out) {
    *out << row.name;
}

const JobCase jobCases[] = {
    {"Plain", ""},
    // Writes of background jobs to the terminal raise SIGTTOU too.
    {"TerminalStopsBackgroundOutput", "stty tostop; "},
};

class BackgroundJobTest : public ::testing::TestWithParam<JobCase> {};

TEST_P(BackgroundJobTest, EndsByItselfAndLeavesTheTerminalAlone) {
    const JobCase& row = GetParam();
    ScriptedTelnetHost host({hostSends("hello from the host\r\n"), hostCloses()});
    Pty terminal(Pty::Mode::cooked);
    ProcessOptions options;
    // A new session whose controlling terminal is the pty, as a login gives.
    options.args = {"-c", "bash", "--norc", "--noprofile", "-i"};
    options.env = {"PS1=$ ", "TERM=dumb"};
    options.in = Stdio::from(terminal.slave());
    options.out = Stdio::from(terminal.slave());
    options.err = Stdio::from(terminal.slave());
    Process shell(setsidPath, options);
    ASSERT_TRUE(shell.started());
    ASSERT_TRUE(terminal.output().readUntil("$ ", within(longWait)))
        << printable(terminal.output().text());

    // Whether the shell sees the door end or stop, "wait" reports it. The
    // quotes keep "door-exit:" out of the echoed command line (which the
    // shell's line editor may also redraw in pieces): only the shell's answer
    // holds it.
    terminal.type(row.before + varnelPath + " A=" + host.hostSpec() +
                  " & wait $!; echo \"door\"-exit:$?\n");
    ASSERT_TRUE(terminal.output().readUntil("door-exit:", within(longWait)))
        << printable(terminal.output().text());
    ASSERT_TRUE(terminal.output().readUntil("\n", within(shortWait)));
    const std::string seen = terminal.output().text();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(seen, match, std::regex(R"(door-exit:(\d+))")))
        << printable(seen);
    EXPECT_EQ(match.str(1), "0") << printable(seen);
    EXPECT_EQ(seen.find("Stopped"), std::string::npos) << printable(seen);
    EXPECT_NE(seen.find("hello from the host\r\n"), std::string::npos) << printable(seen);
    EXPECT_TRUE(host.waitPeerClosed(within(shortWait)));

    terminal.type("exit\n");
    EXPECT_EQ(shell.waitExit(within(shortWait)), 0);
}

// While the door runs in the background the shell waits for it with the
// terminal in its ordinary line mode; the door must not switch it to raw keys
// under the foreground job. Brought to an end by SIGTERM as a BBS would.
TEST(BackgroundJob, RunningDoorLeavesTheTerminalsSettingsAlone) {
    ScriptedTelnetHost host({hostSends("hello from the host\r\n"), hostWaitsForClose()});
    Pty terminal(Pty::Mode::cooked);
    ProcessOptions options;
    options.args = {"-c", "bash", "--norc", "--noprofile", "-i"};
    options.env = {"PS1=$ ", "TERM=dumb"};
    options.in = Stdio::from(terminal.slave());
    options.out = Stdio::from(terminal.slave());
    options.err = Stdio::from(terminal.slave());
    Process shell(setsidPath, options);
    ASSERT_TRUE(shell.started());
    ASSERT_TRUE(terminal.output().readUntil("$ ", within(longWait)))
        << printable(terminal.output().text());

    terminal.type(varnelPath + " A=" + host.hostSpec() +
                  " & echo \"door\"-pid:$!\\;; wait $!; echo \"door\"-exit:$?\n");
    ASSERT_TRUE(terminal.output().readUntil("hello from the host\r\n", within(longWait)))
        << printable(terminal.output().text());
    // The door has its connection and its keyboard thread: the terminal must
    // still have line editing and echo, as the waiting shell left it.
    const termios settings = terminal.attributes();
    EXPECT_NE(settings.c_lflag & ICANON, 0u);
    EXPECT_NE(settings.c_lflag & ECHO, 0u);

    // The shell's own line with the door's pid (one write: it comes whole).
    ASSERT_TRUE(terminal.output().waitFor("door-pid:", within(longWait)))
        << printable(terminal.output().text());
    std::smatch match;
    const std::string started = terminal.output().text();
    ASSERT_TRUE(std::regex_search(started, match, std::regex(R"(door-pid:(\d+);)")))
        << printable(started);
    ASSERT_EQ(::kill(pid_t(std::stoi(match.str(1))), SIGTERM), 0);
    ASSERT_TRUE(terminal.output().readUntil("door-exit:254", within(longWait)))
        << printable(terminal.output().text());
    EXPECT_TRUE(host.waitPeerClosed(within(shortWait)));

    terminal.type("exit\n");
    EXPECT_EQ(shell.waitExit(within(shortWait)), 0);
}

INSTANTIATE_TEST_SUITE_P(Shell, BackgroundJobTest, ::testing::ValuesIn(jobCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e
