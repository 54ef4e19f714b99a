// Recordings of a call (LT= ttyrec, LA= asciicast) made by the real door for
// a telnet caller and played back by the real players: termrec's termcat
// and asciinema. Also the option's refusals and a recording that fails.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "caller_line.h"
#include "real_servers.h"

namespace e2e {
namespace {

// CP437 box art in two parts, and the same as UTF-8, written out by hand
// from the code page's chart (an oracle apart from the door's table).
const std::string artTop = "\xC9\xCD\xCD\xBB\r\n\xBA\xB0\xB1\xB2\xBA\r\n";
const std::string artTopUtf8 = "╔══╗\r\n║░▒▓║\r\n";
const std::string artBottom = "\xC8\xCD\xCD\xBC\r\n\xDB\xDB done\r\n";
const std::string artBottomUtf8 = "╚══╝\r\n██ done\r\n";
constexpr auto hostPause = std::chrono::milliseconds(400);

const std::string willNaws = "\xff\xfb\x1f"s;
// The client's window: 100 columns, 40 rows.
const std::string naws100x40 = "\xff\xfa\x1f\x00\x64\x00\x28\xff\xf0"s;

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The names in dir that match pattern.
std::vector<std::string> filesMatching(const std::string& dir, const std::regex& pattern) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            if (std::regex_match(entry->d_name, pattern)) names.push_back(entry->d_name);
        }
        closedir(d);
    }
    return names;
}

// Runs a player and returns its standard output once it has ended (code in
// *exitCode). asciinema reads keys from /dev/tty, so each player gets a
// terminal of its own as its controlling terminal (util-linux's setsid -c)
// and standard input; its output comes through a pipe, as the bytes are.
std::string runPlayer(const std::string& program, std::vector<std::string> args, int* exitCode) {
    Pty terminal(Pty::Mode::raw);
    ProcessOptions options;
    args.insert(args.begin(), {"-w", "-c", program});
    options.args = std::move(args);
    options.in = Stdio::from(terminal.slave());
    // asciinema reads and writes UTF-8 whatever the test's locale.
    options.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TERM=xterm"};
    Process player(findProgram("setsid"), std::move(options));
    EXPECT_TRUE(player.started()) << program;
    *exitCode = player.waitExit(within(longWait));
    EXPECT_TRUE(player.out()->waitEnd(within(shortWait)));
    EXPECT_EQ(player.stderrText(), "") << program;
    return player.stdoutText();
}

// Seconds from the start of the ttyrec's first record to each record, and
// each record's bytes.
struct TtyrecRecord {
    double seconds;
    std::string block;
};

std::vector<TtyrecRecord> ttyrecRecords(const std::string& file) {
    std::vector<TtyrecRecord> records;
    auto field = [&](size_t at) {
        uint32_t value = 0;
        for (int b = 3; b >= 0; --b) value = value << 8 | uint8_t(file[at + size_t(b)]);
        return value;
    };
    double first = -1;
    for (size_t at = 0; at + 12 <= file.size();) {
        const double when = field(at) + field(at + 4) / 1e6;
        if (first < 0) first = when;
        const uint32_t length = field(at + 8);
        records.push_back({when - first, file.substr(at + 12, length)});
        at += 12 + length;
    }
    return records;
}

// The time of the first line of the cast that holds text (-1: none).
double castTimeOf(const std::string& cast, const std::string& text) {
    static const std::regex event(R"re(^\[(\d+\.\d{6}), "[or]", "(.*)"\]$)re");
    size_t from = 0;
    while (from < cast.size()) {
        size_t end = cast.find('\n', from);
        if (end == std::string::npos) end = cast.size();
        const std::string line = cast.substr(from, end - from);
        from = end + 1;
        std::smatch match;
        if (std::regex_match(line, match, event) && match.str(2).find(text) != std::string::npos) {
            return std::stod(match.str(1));
        }
    }
    return -1;
}

// A telnet caller is sent CP437 art in two parts with a pause between, then
// resizes its window. The ttyrec (named with the date and time) holds the
// capture log's bytes, timed, and termcat plays exactly them; asciinema
// plays the same as UTF-8; the pause shows in both; the resize is an "r"
// event; the files are the owner's alone.
TEST(RealRecordingPlayers, CallWithArtAndPausesPlaysBack) {
    const std::string termcat = findProgram("termcat");
    const std::string asciinema = findProgram("asciinema");
    if (termcat.empty() || asciinema.empty() || findProgram("setsid").empty()) {
        if (!mustHavePrograms()) GTEST_SKIP() << "termcat (termrec) or asciinema is missing";
        FAIL() << "termcat (termrec) or asciinema is missing";
    }
    TempDir dir;
    BbsListener bbs;
    const int caller = bbs.connectCaller();
    ASSERT_GE(caller, 0);
    const int doorEnd = bbs.accept();
    StreamReader line(caller, true);

    ScriptedTelnetHost host({hostSends(willEcho), hostExpects(doEcho + doBinary + willBinary),
                             hostSends(willBinary + doBinary + artTop)});
    ProcessOptions options;
    options.fds.push_back({doorEnd, doorEnd});
    auto door =
        startDoor({"A=" + host.hostSpec(), "O=t", "H=" + std::to_string(doorEnd),
                   "L=" + dir.file("capture.log"), "LT=" + dir.file("call-%Y%m%d-%H%M%S.ttyrec"),
                   "LA=" + dir.file("call.cast")},
                  std::move(options));
    close(doorEnd);
    const auto started = Clock::now();

    ASSERT_TRUE(line.waitFor(artTop, within(longWait))) << printable(line.text());
    std::this_thread::sleep_for(hostPause);  // the host's pause, part of the call
    ASSERT_TRUE(host.send(artBottom));
    ASSERT_TRUE(line.waitFor(artBottom, within(longWait))) << printable(line.text());
    // The window changes; the key after it shows the door has read it.
    const std::string resize = willNaws + naws100x40 + "k";
    ASSERT_EQ(send(caller, resize.data(), resize.size(), MSG_NOSIGNAL), ssize_t(resize.size()));
    ASSERT_TRUE(host.waitReceived("k", within(longWait))) << printable(host.received());
    // A statistics line needs a run of a second or more.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(1100));
    host.closeConnection();
    ASSERT_EQ(finishDoor(*door), 0);

    std::string capture = dir.read("capture.log");
    ASSERT_TRUE(capture.ends_with(closedNormally)) << printable(capture);
    capture.resize(capture.size() - closedNormally.size());
    ASSERT_NE(splitStatistics(capture).statistics, "") << printable(capture);
    ASSERT_TRUE(capture.starts_with(banner)) << printable(capture);

    const std::vector<std::string> ttyrecs =
        filesMatching(dir.path(), std::regex(R"(call-\d{8}-\d{6}\.ttyrec)"));
    ASSERT_EQ(ttyrecs.size(), 1u);
    const std::string ttyrecPath = dir.file(ttyrecs[0]);
    for (const std::string& path : {ttyrecPath, dir.file("call.cast")}) {
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 077, 0u) << path;
    }

    // termcat writes a recording's bytes to "-" as they were played.
    int code = -1;
    const std::string played = runPlayer(termcat, {ttyrecPath, "-"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(printable(played), printable(capture));

    const std::vector<TtyrecRecord> records = ttyrecRecords(dir.read(ttyrecs[0]));
    double top = -1;
    double bottom = -1;
    for (const TtyrecRecord& record : records) {
        if (top < 0 && record.block.find(artTop.substr(0, 4)) != std::string::npos) {
            top = record.seconds;
        }
        if (bottom < 0 && record.block.find(artBottom.substr(0, 4)) != std::string::npos) {
            bottom = record.seconds;
        }
    }
    ASSERT_GE(top, 0);
    ASSERT_GE(bottom, 0);
    EXPECT_GE(bottom - top, 0.35);

    const std::string cast = dir.read("call.cast");
    const std::string castPath = dir.file("call.cast");
    const std::string shown = runPlayer(asciinema, {"cat", castPath}, &code);
    EXPECT_EQ(code, 0);
    const std::string expected =
        replaceAll(replaceAll(capture, artTop, artTopUtf8), artBottom, artBottomUtf8);
    EXPECT_EQ(printable(shown), printable(expected));

    static const std::regex header(
        R"re(\{"version": 2, "width": 80, "height": 24, "timestamp": \d+, "title": "127\.0\.0\.1[^"]*"\}\n[\s\S]*)re");
    EXPECT_TRUE(std::regex_match(cast, header)) << cast.substr(0, 200);
    const double castTop = castTimeOf(cast, "╔");
    const double castBottom = castTimeOf(cast, "╚");
    const double resized = castTimeOf(cast, "100x40");
    ASSERT_GE(castTop, 0) << cast;
    EXPECT_GE(castBottom - castTop, 0.35) << cast;
    EXPECT_GE(resized, castBottom) << cast;
    EXPECT_NE(cast.find(", \"r\", \"100x40\"]\n"), std::string::npos) << cast;
}

// A cast can't be appended to, and a name's "%" must be one the door knows:
// both refused at the start with the usage text, before anything is opened.
TEST(RecordingOptions, RefusedWithTheUsageText) {
    TempDir dir;
    for (const std::string& word :
         {"LA=+" + dir.file("calls.cast"), "LT=" + dir.file("call-%F.ttyrec")}) {
        auto door = startDoor({word, "A=127.0.0.1+1"});
        EXPECT_EQ(door->waitExit(within(longWait)), 1) << word;
        EXPECT_NE(door->stdoutText().find(usageText), std::string::npos) << word;
        EXPECT_NE(door->stderrText().find(word.substr(0, 3)), std::string::npos)
            << door->stderrText();
    }
    EXPECT_FALSE(dir.exists("calls.cast"));
}

// A recording the disk can't take ends the run as a failing log does: named
// on the screen, exit code 5.
TEST(RecordingOptions, RecordingThatFailsEndsTheRun) {
    ScriptedTelnetHost host({hostSends("welcome\r\n"), hostWaitsForClose()});
    auto door = startDoor({"A=" + host.hostSpec(), "LT=/dev/full"});
    EXPECT_EQ(door->waitExit(within(longWait)), 5);
    EXPECT_NE(door->stdoutText().find("Can't write to ttyrec file \"/dev/full\".\r\n"),
              std::string::npos)
        << printable(door->stdoutText());
}

}  // namespace
}  // namespace e2e
