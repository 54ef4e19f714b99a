// The door as a job of an interactive shell with job control: started in the
// background of the sysop's terminal it runs to its end by itself, however
// the terminal's job control is set, and leaves the terminal's settings to
// the foreground.
#include <gtest/gtest.h>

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

    // Whether the shell sees the door end or stop, "wait" reports it.
    terminal.type(row.before + varnelPath + " A=" + host.hostSpec() +
                  " & wait $!; echo \"door-exit:$?\"\n");
    // First the shell's echo of the command line, then the door's exit status.
    ASSERT_TRUE(terminal.output().readUntil("door-exit:", within(longWait)));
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

INSTANTIATE_TEST_SUITE_P(Shell, BackgroundJobTest, ::testing::ValuesIn(jobCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e
