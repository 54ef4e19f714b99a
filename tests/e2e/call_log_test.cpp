// The call log with the real binary: three calls that end three ways (the
// host closes, the caller hangs up, the time runs out) append three lines to
// one shared file, each a JSON object with every field, the caller's alias
// from DOOR32.SYS escaped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "caller_line.h"

namespace e2e {
namespace {

// The alias a stranger chose: a quote, a backslash and an escape byte.
const std::string hostileAlias = "ma\"r\\ta\x1b[2J";
const std::string hostileAliasWritten = "ma\\\"r\\\\ta\\u001b[2J";

std::string door32Of(const std::string& alias) {
    std::string text = door32("1", "3", "60", "1");
    const std::string plain = "\r\nmarta\r\n";
    text.replace(text.find(plain), plain.size(), "\r\n" + alias + "\r\n");
    return text;
}

// The line a call leaves: every field in its place, the ones that vary by
// the clock and the traffic as patterns.
std::regex expectedLine(uint16_t port, const std::string& ending, int exitCode) {
    const std::string portText = std::to_string(port);
    return std::regex(
        "\\{\"start\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[-+][0-9]{2}:[0-9]{2}"
        "\",\"seconds\":[0-9]+,\"node\":3,\"caller\":\"" +
        std::regex_replace(hostileAliasWritten, std::regex("[\\\\\\[\\]]"), "\\$&") +
        "\",\"host\":\"127\\.0\\.0\\.1\\+" + portText +
        "=Door\",\"label\":\"Door\",\"address\":\"127\\.0\\.0\\.1\",\"port\":" + portText +
        ",\"kind\":\"telnet\",\"to_caller\":[1-9][0-9]*,\"to_host\":[0-9]+,\"ending\":\"" + ending +
        "\",\"exit\":" + std::to_string(exitCode) + "\\}");
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(CallLog, OneLinePerCallAndHowItEnded) {
    TempDir dir;
    dir.write("door32.sys", door32Of(hostileAlias));
    const std::string callLog = "LC=" + dir.file("calls.json");
    std::vector<std::regex> expected;

    {  // The host says goodbye and closes.
        ScriptedTelnetHost host({hostSends("bye\r\n"), hostCloses()});
        Pty line;
        auto door = startDoorOnLine({"A=127.0.0.1+" + std::to_string(host.port()) + "=Door",
                                     "F3=" + dir.file("door32.sys"), callLog},
                                    line.slave());
        EXPECT_EQ(finishDoor(*door), 0) << printable(line.output().text());
        expected.push_back(expectedLine(host.port(), "host-closed", 0));
    }
    {  // The caller hangs up.
        ScriptedTelnetHost host({hostSends("welcome\r\n"), hostExpects("x", longWait)});
        Pty line;
        auto door = startDoorOnLine({"A=127.0.0.1+" + std::to_string(host.port()) + "=Door",
                                     "F3=" + dir.file("door32.sys"), callLog},
                                    line.slave());
        line.closeSlave();
        ASSERT_TRUE(line.output().waitFor("welcome\r\n", within(longWait)));
        line.hangUp();
        EXPECT_EQ(finishDoor(*door), 2);
        expected.push_back(expectedLine(host.port(), "carrier-lost", 2));
    }
    {  // The time runs out (a minute in a tenth of a second).
        ScriptedTelnetHost host;
        Pty line;
        ProcessOptions options;
        options.env = {"VARNEL_TEST_SLEEP_DIVISOR=600"};
        options.fds.push_back({lineFd, line.slave()});
        auto door = startDoor({"A=127.0.0.1+" + std::to_string(host.port()) + "=Door",
                               "F3=" + dir.file("door32.sys"), "T=1", callLog},
                              options, fastclockPath);
        EXPECT_EQ(finishDoor(*door), 0) << printable(line.output().text());
        expected.push_back(expectedLine(host.port(), "time-limit", 0));
    }

    const std::string text = dir.read("calls.json");
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), expected.size()) << text;
    EXPECT_EQ(text.back(), '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], expected[i])) << "line " << i << ": " << lines[i];
    }
    // Callers' sessions are the owner's alone.
    struct stat status {};
    ASSERT_EQ(stat(dir.file("calls.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 077, 0u);
}

// A call log name that is a symbolic link is refused, as for the other logs,
// and the file it points to is left alone.
TEST(CallLog, SymbolicLinkIsRefused) {
    TempDir dir;
    dir.write("target", "untouched\n");
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("calls.json").c_str()), 0);
    ScriptedTelnetHost host;
    auto door = startDoor({"A=" + host.hostSpec(), "LC=" + dir.file("calls.json")});
    EXPECT_EQ(finishDoor(*door), 1);
    EXPECT_NE(door->stderrText().find("can't open the call log: it is a symbolic link"),
              std::string::npos)
        << door->stderrText();
    EXPECT_EQ(dir.read("target"), "untouched\n");
}

}  // namespace
}  // namespace e2e
