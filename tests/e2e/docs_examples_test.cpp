// Every door command in the README, the manual page's examples and the
// sysop's guide (those that name a host of example.org), run as written by a
// shell, as root and as an ordinary account: only the host names (each
// becomes a scripted host on loopback) and the sysop's paths (/bbs,
// /var/log/bbs, /srv/bbs, /dev/ttyS0, /dev/ttyUSB0: a scratch folder and a
// pseudo-terminal) are put in place. The caller's line is the pty on standard
// input, or for a DOOR32.SYS the socket it names; a menu is answered with 1.
// Each must start without a word on standard error, reach its host and end as
// the host closes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "caller_line.h"

namespace e2e {
namespace {

const std::string sourceDir = std::string(VARNEL_TEST_DATA) + "/../..";
constexpr int door32Socket = 5;  // the handle the test's DOOR32.SYS names

std::string readSource(const std::string& name) {
    std::ifstream in(sourceDir + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The commands among the lines of a code block: continuation lines joined,
// comments and other programs left out.
void takeCommands(const std::vector<std::string>& block, std::vector<std::string>* commands) {
    std::string command;
    for (std::string line : block) {
        const bool continued = line.ends_with("\\");
        if (continued) line.pop_back();
        command += line;
        if (continued) continue;
        const size_t first = command.find_first_not_of(' ');
        if (first != std::string::npos) {
            const std::string text = command.substr(first);
            if (text.starts_with("varnel ") || text.starts_with("VARNEL_")) {
                commands->push_back(text);
            }
        }
        command.clear();
    }
}

// The commands in the code blocks of a text: a block starts with the line
// `open` and ends with `close`. In the manual page "\e" prints a backslash.
std::vector<std::string> blockCommands(const std::string& text, const std::string& open,
                                       const std::string& close, bool roff) {
    std::vector<std::string> commands;
    std::vector<std::string> block;
    bool inBlock = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (inBlock ? line == close : line == open) {
            if (inBlock) takeCommands(block, &commands);
            inBlock = !inBlock;
            block.clear();
        } else if (inBlock) {
            for (size_t at = line.find("\\e"); roff && at != std::string::npos;
                 at = line.find("\\e", at + 1)) {
                line.replace(at, 2, "\\");
            }
            block.push_back(line);
        }
    }
    return commands;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

struct Example {
    std::string source;
    std::string command;
};

void PrintTo(const Example& example, std::ostream* out) {
    *out << example.source << ": " << example.command;
}

std::vector<Example> allExamples() {
    std::vector<Example> examples;
    for (const std::string& command :
         blockCommands(readSource("README.md"), "```sh", "```", false)) {
        examples.push_back({"README.md", command});
    }
    for (const std::string& command :
         blockCommands(readSource("man/varnel.1"), ".EX", ".EE", true)) {
        examples.push_back({"man/varnel.1", command});
    }
    // The guide also shows addresses only a real network has (2001:db8::7,
    // fe80::1%eth0): its commands for a host of example.org are the ones a
    // sysop copies.
    for (const std::string& command :
         blockCommands(readSource("docs/sysop.md"), "```sh", "```", false)) {
        if (command.find(".example.org") != std::string::npos) {
            examples.push_back({"docs/sysop.md", command});
        }
    }
    return examples;
}

// A sysop's files, as the examples name them, in a scratch folder that the
// door's account may read, with a log folder it may write in.
void writeSysopFiles(TempDir& dir) {
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    for (const char* folder :
         {"bbs", "bbs/node1", "bbs/etc", "log", "srv", "srv/bbs", "srv/bbs/.ssh"}) {
        ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0755), 0) << folder;
    }
    ASSERT_EQ(chmod(dir.file("log").c_str(), 01777), 0);
    std::string dorinfo;
    for (const char* line : {"BBS", "SYSOP", "NAME", "COM0", "19200 BAUD,N,8,1", "0", "MARTA",
                             "KOENIG", "DULUTH, MN", "1", "50", "30"}) {
        dorinfo += std::string(line) + "\r\n";
    }
    dir.write("bbs/node1/DORINFO1.DEF", dorinfo);
    std::string doorSys;
    for (int i = 1; i <= 36; ++i) {
        doorSys += i == 1    ? "COM0:"
                   : i == 10 ? "Marta Koenig"
                   : i == 20 ? "GR"
                   : i == 36 ? "marta"
                             : "0";
        doorSys += "\r\n";
    }
    dir.write("bbs/node1/DOOR.SYS", doorSys);
    dir.write("bbs/node1/door32.sys", door32("2", std::to_string(door32Socket), "60", "1"));
    dir.write("bbs/etc/doors.secret", "s3cret\n");
    dir.write("srv-bbs/.ssh/door_key", "not a key\n");
}

// Root, or the ordinary account a BBS runs its doors as.
class DocsExample : public ::testing::TestWithParam<std::tuple<Example, bool>> {};

TEST_P(DocsExample, RunsAsWritten) {
    const auto& [example, ordinary] = GetParam();
    std::optional<Account> account;
    if (ordinary) {
        std::string whyNot;
        account = unprivilegedAccount(&whyNot);
        if (!account) GTEST_SKIP() << "not run as an ordinary account: " << whyNot;
    }
    TempDir dir;
    writeSysopFiles(dir);
    Pty line;
    if (account) {
        ASSERT_EQ(fchown(line.slave(), account->uid, account->gid), 0);
    }
    BbsListener bbs;
    const int callerSocket = bbs.connectCaller();
    const int handedSocket = bbs.accept();

    std::string command = replaceAll(example.command, "/var/log/bbs/", dir.file("log") + "/");
    command = replaceAll(command, "/srv/bbs/", dir.file("srv-bbs") + "/");
    command = replaceAll(command, "/bbs/", dir.file("bbs") + "/");
    command = replaceAll(command, "/dev/ttyS0", line.slaveName());
    command = replaceAll(command, "/dev/ttyUSB0", line.slaveName());

    // Each host named becomes a scripted host on loopback; an rlogin host's
    // first byte is the NUL of its handshake.
    std::vector<std::unique_ptr<ScriptedTelnetHost>> hosts;
    const std::regex hostName(R"([A-Za-z0-9.-]+\.example\.org([+:][0-9A-Za-z-]+)?)");
    std::string placed;
    std::smatch match;
    std::string rest = command;
    bool ssh = false;
    bool anyRlogin = false;
    while (std::regex_search(rest, match, hostName)) {
        const std::string before = placed + rest.substr(0, size_t(match.position(0)));
        const size_t key = before.rfind("A=");
        const std::string entry = key == std::string::npos ? before : before.substr(key);
        const bool rlogin = entry.find("rlogin:") != std::string::npos;
        ssh = ssh || entry.find("ssh:") != std::string::npos;
        anyRlogin = anyRlogin || rlogin;
        const std::string greeting = "greeting from host " + std::to_string(hosts.size() + 1);
        hosts.push_back(std::make_unique<ScriptedTelnetHost>(std::vector<HostStep>{
            hostSends((rlogin ? std::string(1, '\0') : "") + greeting + "\r\n"), hostCloses()}));
        placed = before + "127.0.0.1:" + std::to_string(hosts.back()->port());
        rest = match.suffix();
    }
    command = placed + rest;
    ASSERT_FALSE(hosts.empty()) << command;

    ProcessOptions options;
    options.args = {"-c", command};
    options.in = Stdio::from(line.slave());
    options.fds.push_back({door32Socket, handedSocket});
    options.workDir = dir.path();
    options.runAs = account;
    const std::string binDir = varnelPath.substr(0, varnelPath.rfind('/'));
    const char* path = std::getenv("PATH");
    options.env = {"PATH=" + binDir + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
    Process shell("/bin/sh", options);
    ASSERT_TRUE(shell.started());
    close(handedSocket);

    if (hosts.size() > 1) {
        ASSERT_TRUE(line.output().readUntil(menuPrompt, within(longWait)))
            << printable(line.output().text()) << "\n"
            << command;
        line.type("1\r");
    }
    EXPECT_TRUE(hosts[0]->waitConnected(within(longWait))) << command;
    const int code = shell.waitExit(within(longWait));
    EXPECT_TRUE(shell.err()->waitEnd(within(shortWait)));
    close(callerSocket);
    // The door took every word: nothing of its own on standard error but
    // the notes a sysop should read: an ssh host it couldn't reach, and an
    // rlogin host reached from an ordinary port by an ordinary account.
    std::string told;
    std::istringstream errLines(shell.stderrText());
    for (std::string errLine; std::getline(errLines, errLine);) {
        const bool sshNote = ssh && errLine.starts_with("varnel: can't connect to host \"ssh:");
        const bool portNote = anyRlogin && account &&
                              errLine.find("may not bind a port below 1024") != std::string::npos;
        if (!sshNote && !portNote) told += errLine + "\n";
    }
    EXPECT_EQ(told.find("varnel:"), std::string::npos) << told << "\n" << command;
    if (ssh) {
        EXPECT_NE(shell.stderrText().find("varnel: can't connect to host \"ssh:"),
                  std::string::npos)
            << shell.stderrText();
    }
    if (ssh) {
        // ssh reached a host that speaks no SSH and gave up: to the door a
        // host it couldn't connect to (exit code 1), after every word was
        // taken (no usage text).
        EXPECT_EQ(code, 1) << command;
        const std::string screen = shell.stdoutText() + dir.read("log/node1.screen");
        EXPECT_TRUE(line.output().waitFor("Can't connect to host 127.0.0.1.", within(shortWait)))
            << printable(line.output().text());
        EXPECT_EQ(screen.find("Usage:"), std::string::npos) << printable(screen);
    } else {
        EXPECT_EQ(code, 0) << printable(shell.stdoutText()) << "\n" << command;
        EXPECT_EQ(hosts[0]->failure(), "");
    }
}

// Combine varies the account fastest: each example's two rows are neighbours.
INSTANTIATE_TEST_SUITE_P(ReadmeManualAndGuide, DocsExample,
                         ::testing::Combine(::testing::ValuesIn(allExamples()), ::testing::Bool()),
                         [](const auto& row) {
                             const std::string& source = std::get<0>(row.param).source;
                             return (source == "README.md"      ? std::string("Readme")
                                     : source == "man/varnel.1" ? std::string("Manual")
                                                                : std::string("Guide")) +
                                    std::to_string(row.index / 2) +
                                    (std::get<1>(row.param) ? "AsOrdinaryAccount" : "AsRoot");
                         });

}  // namespace
}  // namespace e2e
