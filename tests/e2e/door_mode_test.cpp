// The door run by a BBS for a caller on a line of their own: a pseudo-terminal
// handed over as descriptor 3 (H=3) or opened by name (C=n), or a socket. What
// passes both ways in text and in binary mode, the door's own echo, the host
// menu on the caller's line, and a caller who hangs up.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "caller_line.h"

namespace e2e {
namespace {

// Every byte value, sixteen times over, with line ends of every kind between:
// CR LF, a CR that the next byte (a NUL) completes, and a lone LF inside the run.
std::string callerTyping() {
    std::string typed;
    for (int round = 0; round < 16; ++round) {
        for (int b = 0; b < 256; ++b) typed += static_cast<char>(b);
        typed += "line\r\nlone\r";
    }
    return typed + "end\r\n";
}

// What a text-mode host must receive for what the caller typed: 7 bits, and
// every CR, alone or followed by LF, as one CR LF.
std::string textToHost(const std::string& typed) {
    std::string out;
    bool crHeld = false;
    for (char c : typed) {
        const char b = static_cast<char>(c & 0x7f);
        if (crHeld) {
            out += "\r\n";
            crHeld = false;
            if (b == '\n') continue;
        }
        if (b == '\r') {
            crHeld = true;
        } else {
            out += b;
        }
    }
    if (crHeld) out += "\r\n";
    return out;
}

// What a plain caller (O=7) must read for text-mode host data sent with IAC
// doubled: NUL dropped, 7 bits, but a doubled IAC arrives as the byte 0xFF. A
// graphics caller reads the data as it was (it holds no CR NUL).
std::string sevenBitsToCaller(const std::string& data) {
    std::string out;
    for (char c : data) {
        if (c == '\xff') {
            out += c;
        } else if (c != '\0') {
            out += static_cast<char>(c & 0x7f);
        }
    }
    return out;
}

// Everything the caller read on a pty line, once the door has ended: the
// test's own copy of the slave is closed, so the master sees the end.
std::string lineAfterExit(Pty& line) {
    line.closeSlave();
    EXPECT_TRUE(line.output().waitEnd(within(shortWait)));
    return line.output().text();
}

struct RelayMode {
    const char* name;
    std::vector<std::string> options;
    std::string doorRequests;  // what the door sends for the host's first block, WILL ECHO
    std::string hostAnswers;   // what the host answers to them
    bool binary;
    bool plainCaller = false;  // O=7
};

const RelayMode relayModes[] = {
    // The host never answers our BINARY requests: text mode both ways.
    {"TextWhenTheHostIgnoresBinary", {}, doEcho + doBinary + willBinary, "", false},
    {"TextForAPlainCaller", {"O=7"}, doEcho, "", false, true},
    {"BinaryWhenTheHostAgrees", {}, doEcho + doBinary + willBinary, willBinary + doBinary, true},
    {"BinaryFromTheStartWithO8", {"O=8"}, doEcho, "", true},
};

void PrintTo(const RelayMode& row, std::ostream* out) {
    *out << row.name;
}

class RelayModeTest : public ::testing::TestWithParam<RelayMode> {};

// A few kilobytes of every byte value each way at once, nothing lost or
// added. The host echoes (WILL ECHO first), so the line carries only its data.
TEST_P(RelayModeTest, CarriesEveryByteBothWays) {
    const RelayMode& row = GetParam();
    Pty line;
    ScriptedTelnetHost host({hostSends(willEcho), hostExpects(row.doorRequests),
                             hostSends(row.hostAnswers + "go\r\n")});
    std::vector<std::string> args = {"A=" + host.hostSpec(), "H=3"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    auto door = startDoorOnLine(args, line.slave());
    // "go" comes after the host's answers: from here on the mode holds.
    ASSERT_TRUE(line.output().waitFor("go\r\n", within(longWait)))
        << printable(line.output().text()) << host.failure();

    const std::string typed = callerTyping();
    const std::string data = everyByteValue(16);
    ASSERT_TRUE(host.send(doubledIac(data)));
    line.type(typed);
    const std::string toHost = row.binary ? doubledIac(typed) : textToHost(typed);
    const std::string toCaller = row.plainCaller ? sevenBitsToCaller(data) : data;
    EXPECT_TRUE(host.waitReceived(toHost, within(longWait)));
    EXPECT_TRUE(line.output().waitFor("go\r\n" + toCaller, within(longWait)));
    host.closeConnection();

    ASSERT_EQ(finishDoor(*door), 0);
    EXPECT_EQ(printable(host.received()), printable(row.doorRequests + toHost));
    const ScreenParts onLine = splitStatistics(lineAfterExit(line));
    EXPECT_EQ(printable(afterOpening(onLine.relay, host.port())), printable("go\r\n" + toCaller));
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayModeTest, ::testing::ValuesIn(relayModes),
                         [](const auto& row) { return std::string(row.param.name); });

// While the host doesn't echo, the door echoes what the caller types, as it
// came (8 bits), with each Enter as CR LF; once the host has said WILL ECHO
// it doesn't.
TEST(DoorEcho, EchoesTheCallersTypingUntilTheHostEchoes) {
    Pty line;
    ScriptedTelnetHost host({hostSends("hello\r\n"), hostExpects(doBinary + willBinary)});
    const auto started = std::chrono::steady_clock::now();
    auto door = startDoorOnLine({"A=" + host.hostSpec(), "H=3"}, line.slave());
    ASSERT_TRUE(host.waitScriptDone(within(longWait))) << host.failure();

    line.type("ab\xe1\r\n");
    ASSERT_TRUE(host.waitReceived("aba\r\n", within(longWait)));
    // A CR alone goes out, and is echoed, as CR LF at once.
    line.type("cd\r");
    ASSERT_TRUE(host.waitReceived("cd\r\n", within(longWait)));
    ASSERT_TRUE(line.output().waitFor("cd\r\n", within(longWait)));

    ASSERT_TRUE(host.send(willEcho));
    ASSERT_TRUE(host.waitReceived(doEcho, within(longWait)));
    line.type("ef\r\n");
    ASSERT_TRUE(host.waitReceived("ef\r\n", within(longWait)));
    // The door's echo follows its send at once; the host's "bye" takes a round
    // trip and the receive loop's pause, so a wrong echo would come first.
    ASSERT_TRUE(host.send("bye\r\n"));
    ASSERT_TRUE(line.output().waitFor("bye\r\n", within(longWait)));
    // A run of a second or more ends with a statistics line, whose count is
    // checked below.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(1100));
    host.closeConnection();

    ASSERT_EQ(finishDoor(*door), 0);
    EXPECT_EQ(printable(host.received()),
              printable(doBinary + willBinary + "aba\r\ncd\r\n" + doEcho + "ef\r\n"));
    const ScreenParts onLine = splitStatistics(lineAfterExit(line));
    EXPECT_EQ(printable(afterOpening(onLine.relay, host.port())),
              printable("hello\r\nab\xe1\r\ncd\r\nbye\r\n"));
    ASSERT_NE(onLine.statistics, "");
    EXPECT_EQ(onLine.toCaller, onLine.relay.size());
    EXPECT_EQ(onLine.fromCaller, 12u);  // what the caller typed, each byte once
}

// The host menu on the caller's line: three hosts under different names, the
// caller's answer, and the host that answer reaches.
struct MenuAnswer {
    const char* name;
    std::string typed;
    std::string echo;
    int chosen;  // 1..3, or 0 when the run ends without connecting
};

const MenuAnswer menuAnswers[] = {
    {"First", "1\r", "1\r\n", 1},
    {"SecondAfterABackspace", "21\b\r", "21\b \b\r\n", 2},
    {"Third", "3\r", "3\r\n", 3},
    {"ZeroEndsTheRun", "0\r", "0\r\n", 0},
    {"OutOfRangeEndsTheRun", "4\r", "4\r\n", 0},
};

void PrintTo(const MenuAnswer& row, std::ostream* out) {
    *out << row.name;
}

class HostMenuTest : public ::testing::TestWithParam<MenuAnswer> {};

TEST_P(HostMenuTest, TheAnswerChoosesTheHost) {
    const MenuAnswer& row = GetParam();
    Pty line;
    std::vector<std::unique_ptr<ScriptedTelnetHost>> hosts;
    for (int k = 1; k <= 3; ++k) {
        hosts.push_back(std::make_unique<ScriptedTelnetHost>(
            std::vector<HostStep>{hostSends("host " + std::to_string(k) + "\r\n"), hostCloses()}));
    }
    const std::string names[] = {"127.0.0.1", "127.1", "localhost"};
    std::vector<std::string> args;
    for (int k = 0; k < 3; ++k) {
        args.push_back("A=" + names[k] + "+" + std::to_string(hosts[k]->port()));
    }
    args.push_back("H=3");
    auto door = startDoorOnLine(args, line.slave());

    // Two to a line; a right-hand entry starts in column 44. Each shows its
    // port, which isn't telnet's own.
    std::string shown[3];
    for (int k = 0; k < 3; ++k) shown[k] = names[k] + ":" + std::to_string(hosts[k]->port());
    const std::string menu = " 1:    " + shown[0] + std::string(36 - shown[0].size(), ' ') +
                             " 2:    " + shown[1] + "\r\n" + " 3:    " + shown[2] + "\r\n" +
                             menuPrompt;
    ASSERT_TRUE(line.output().waitFor(menu, within(longWait))) << printable(line.output().text());
    line.type(row.typed);

    const int code = finishDoor(*door);
    const ScreenParts onLine = splitStatistics(lineAfterExit(line));
    ASSERT_EQ(printable(onLine.relay.substr(0, menu.size() + row.echo.size())),
              printable(menu + row.echo));
    const std::string afterMenu = onLine.relay.substr(menu.size() + row.echo.size());
    if (row.chosen == 0) {
        EXPECT_EQ(code, 254);
        EXPECT_EQ(printable(afterMenu), "");
    } else {
        EXPECT_EQ(code, 0);
        const ScriptedTelnetHost& chosen = *hosts[static_cast<std::size_t>(row.chosen - 1)];
        EXPECT_EQ(printable(afterOpening(afterMenu, chosen.port())),
                  printable("host " + std::to_string(row.chosen) + "\r\n"));
    }
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(hosts[static_cast<std::size_t>(k - 1)]->waitConnected(
                      within(std::chrono::milliseconds(0))),
                  k == row.chosen)
            << "host " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, HostMenuTest, ::testing::ValuesIn(menuAnswers),
                         [](const auto& row) { return std::string(row.param.name); });

// The caller hangs up while the host is sending. On a pty the line goes dead
// with its master; a socket line is shut for writing only, so the test can
// still read what the door writes to it afterwards: nothing.
enum class LineKind { ptyHandedOver, ptyOpenedByName, socketHandedOver, telnetSocketHandedOver };

struct HangUpCase {
    const char* name;
    LineKind kind;
};

const HangUpCase hangUps[] = {
    {"PtyHandedOver", LineKind::ptyHandedOver},
    {"PtyOpenedByName", LineKind::ptyOpenedByName},
    {"SocketHandedOver", LineKind::socketHandedOver},
    // A line that speaks telnet: the door's writes to it are serialised.
    {"TelnetSocketHandedOver", LineKind::telnetSocketHandedOver},
};

void PrintTo(const HangUpCase& row, std::ostream* out) {
    *out << row.name;
}

class HangUpTest : public ::testing::TestWithParam<HangUpCase> {};

TEST_P(HangUpTest, CarrierLostEndsTheRunWithCodeTwo) {
    const HangUpCase& row = GetParam();
    TempDir dir;
    ScriptedTelnetHost host({hostSends("welcome\r\n")});
    std::vector<std::string> args = {"A=" + host.hostSpec(), "L=" + dir.file("capture.log")};
    ProcessOptions options;
    std::unique_ptr<Pty> pty;
    std::unique_ptr<StreamReader> socketLine;
    int doorEnd = -1;
    const bool telnetLine = row.kind == LineKind::telnetSocketHandedOver;
    if (telnetLine) args.push_back("O=t");
    if (row.kind == LineKind::socketHandedOver || telnetLine) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        socketLine = std::make_unique<StreamReader>(ends[0]);
        doorEnd = ends[1];
        args.push_back("H=3");
        options.fds.push_back({lineFd, doorEnd});
    } else {
        pty = std::make_unique<Pty>();
        if (row.kind == LineKind::ptyHandedOver) {
            args.push_back("H=3");
            options.fds.push_back({lineFd, pty->slave()});
        } else {
            args.push_back("C=4");
            options.env.push_back("VARNEL_COM4=" + pty->slaveName());
        }
    }
    StreamReader& lineOutput = pty ? pty->output() : *socketLine;
    auto door = startDoor(args, options);
    if (doorEnd >= 0) close(doorEnd);
    ASSERT_TRUE(lineOutput.waitFor("welcome\r\n", within(longWait)))
        << printable(lineOutput.text());

    std::atomic<bool> stopSending{false};
    std::thread sender([&] {
        for (int i = 1; i <= 1500 && !stopSending; ++i) {
            if (!host.send("data " + std::to_string(i) + "\r\n")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Past a second of relaying, so that the run earns a statistics line.
    const bool relayed = lineOutput.waitFor("data 120\r\n", within(longWait));
    if (pty) {
        pty->hangUp();
    } else {
        shutdown(socketLine->fd(), SHUT_WR);
    }
    const int code = door->waitExit(within(longWait));
    stopSending = true;
    sender.join();
    ASSERT_TRUE(relayed) << printable(lineOutput.text());
    ASSERT_EQ(code, 2) << printable(door->stdoutText());
    EXPECT_TRUE(door->out()->waitEnd(within(shortWait)));
    expectNoSanitizerReport(*door);
    EXPECT_TRUE(host.waitPeerClosed(within(shortWait)));

    // Two threads may notice the hang-up at the same moment; one says so, and
    // the message ends the screen output and the capture log exactly once.
    const std::string carrierLost = "Carrier lost.\r\n";
    auto withoutMessage = [&carrierLost](std::string text) {
        int copies = 0;
        while (text.size() >= carrierLost.size() &&
               text.compare(text.size() - carrierLost.size(), carrierLost.size(), carrierLost) ==
                   0) {
            text.resize(text.size() - carrierLost.size());
            ++copies;
        }
        EXPECT_EQ(copies, 1) << printable(carrierLost);
        return text;
    };
    const ScreenParts screen = splitStatistics(door->stdoutText());
    ASSERT_NE(screen.statistics, "") << printable(door->stdoutText());
    const std::string shown = withoutMessage(screen.relay);

    // The capture log holds what the screen showed, except perhaps the block
    // whose write to the line found the carrier gone; then the message, the
    // statistics line and the closing line.
    const std::string capture = dir.read("capture.log");
    const std::string tail = "\r\n" + screen.statistics + closedNormally;
    ASSERT_GE(capture.size(), tail.size()) << printable(capture);
    EXPECT_EQ(printable(capture.substr(capture.size() - tail.size())), printable(tail));
    const std::string captured = withoutMessage(capture.substr(0, capture.size() - tail.size()));
    EXPECT_NE(captured.find("welcome\r\n"), std::string::npos) << printable(captured);
    EXPECT_EQ(printable(shown.substr(0, captured.size())), printable(captured));

    // The line never got the message or the statistics line: for the socket,
    // which stays readable, this covers everything the door wrote.
    if (socketLine) {
        EXPECT_TRUE(socketLine->waitEnd(within(shortWait)));
    }
    std::string onLine = lineOutput.text();
    if (telnetLine) {
        // The door's offers come first; the text holds no 0xFF to double.
        EXPECT_EQ(printable(onLine.substr(0, offersGraphics.size())), printable(offersGraphics));
        onLine.erase(0, offersGraphics.size());
    }
    EXPECT_EQ(printable(shown.substr(0, onLine.size())), printable(onLine));
    EXPECT_EQ(onLine.find("Carrier lost"), std::string::npos);
    EXPECT_EQ(onLine.find("TD="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lines, HangUpTest, ::testing::ValuesIn(hangUps),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e
