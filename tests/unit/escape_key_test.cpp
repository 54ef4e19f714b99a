// The escape key ("E="): its values and names, and the door's own keys on the
// road of typed keys as a table: the same reads from a plain line, a telnet
// caller in binary and in NVT, and the console (one key at a time), what the
// host gets, what the caller reads and whether the caller left the host.
#include "line/escape_key.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/relay.h"
#include "line/caller_output.h"
#include "line/caller_telnet.h"
#include "line/serial_input.h"
#include "line/typed_keys.h"
#include "net/telnet.h"
#include "support/bytes.h"
#include "support/unit_support.h"

namespace {

using varneltest::freshRelay;
using varneltest::printable;
using namespace std::string_literals;

TEST(EscapeKeyValue, CaretFormAndCodes) {
    const struct {
        const char* text;
        int key;  // noEscapeKey: refused
    } rows[] = {
        {"^]", 29},
        {"^@", 0},
        {"^A", 1},
        {"^a", 1},
        {"^z", 26},
        {"^[", 27},
        {"^\\", 28},
        {"^^", 30},
        {"^_", 31},
        {"1", 1},
        {"29", 29},
        {"031", 31},
        {"31", 31},
        {"", noEscapeKey},
        {"^", noEscapeKey},
        {"^]]", noEscapeKey},
        {"^`", noEscapeKey},
        {"^?", noEscapeKey},
        {"^{", noEscapeKey},
        {"0", noEscapeKey},
        {"32", noEscapeKey},
        {"4294967325", noEscapeKey},
        {"29 ", noEscapeKey},
        {"+29", noEscapeKey},
        {"-1", noEscapeKey},
        {"]", noEscapeKey},
        {"Ctrl-]", noEscapeKey},
    };
    for (const auto& row : rows) {
        int key = 77;
        const int accepted = parseEscapeKey(row.text, &key);
        EXPECT_EQ(accepted, row.key != noEscapeKey ? 1 : 0) << row.text;
        EXPECT_EQ(key, row.key != noEscapeKey ? row.key : 77) << row.text;
    }
}

TEST(EscapeKeyValue, NamesAndTexts) {
    const struct {
        int key;
        const char* name;
    } rows[] = {{0, "Ctrl-@"},   {1, "Ctrl-A"},  {26, "Ctrl-Z"},
                {28, "Ctrl-\\"}, {29, "Ctrl-]"}, {31, "Ctrl-_"}};
    for (const auto& row : rows) {
        char name[escapeKeyNameSize];
        EXPECT_EQ(escapeKeyName(row.key, name), int(std::strlen(row.name)));
        EXPECT_STREQ(name, row.name);
    }
    char text[escapeTextSize];
    int length = escapeAnnouncement(29, text);
    EXPECT_EQ(length, int(std::strlen(text)));
    EXPECT_STREQ(text, "Press Ctrl-] to leave the host.\r\n");
    length = escapePrompt(29, text);
    EXPECT_EQ(length, int(std::strlen(text)));
    EXPECT_STREQ(text, "\r\n[D]isconnect, Ctrl-] to send it, any other key to go on: ");
    // The longest name fits both texts.
    EXPECT_LT(escapePrompt(28, text), int(escapeTextSize));
    EXPECT_LT(escapeAnnouncement(28, text), int(escapeTextSize));
}

const std::string key = "\x1d";  // Ctrl-], E=^]
const std::string prompt = "\r\n[D]isconnect, Ctrl-] to send it, any other key to go on: ";
const std::string wiped = "\r\x1b[K";  // an ANSI caller's prompt, answered

enum class Source { plainLine, telnetBinary, telnetNvt, console };
const char* const sourceNames[] = {"plain line", "telnet caller in binary", "telnet caller in NVT",
                                   "console"};

// The caller's line and the host each a socket pair; the relay between them
// with the screen off and a host that echoes (so the caller's line carries
// only the door's own words). A read of the line goes down the road as the
// serial input thread takes it; a read of the console goes one key at a time.
class DoorKeys : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, line), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, host), 0);
        ASSERT_EQ(freshRelay(), 0);
        relay.displayOn = 0;
        relay.noPortControl = 1;
        relay.outHandles[0] = HFILE(line[0]);
        relay.socket = host[0];
        relay.socketOpen = 1;
        relay.serialOutBuf = out.get();
        relay.echo.in = 1;
        relay.escapeKey = 29;
        machine = CallerTelnet{};
        converter = LineConverter{};
    }
    void TearDown() override {
        relay.outHandles[0] = 0;
        relay.socketOpen = 0;
        for (int fd : {line[0], line[1], host[0], host[1]}) close(fd);
    }
    void callAs(Source source) {
        source_ = source;
        if (source != Source::telnetBinary && source != Source::telnetNvt) return;
        relay.callerTelnet = 1;
        // The door's own offers go to the line first (and are drained below).
        ASSERT_EQ(startCallerTelnet(relay), 0);
        uint8_t offers[callerOffersMax];
        machine.start(source == Source::telnetBinary, offers);
        if (source == Source::telnetBinary) {
            take("\xff\xfd\x01\xff\xfd\x03\xff\xfd\x00\xff\xfb\x00"s);
            ASSERT_TRUE(machine.callerBinary());
        }
        drain(line[1]);
    }
    // One read of the line (or the console's keys): 0, or 1 once the relay stopped.
    int take(const std::string& bytes) {
        if (source_ == Source::console) {
            for (const char c : bytes) {
                const auto b = uint8_t(c);
                ++typedCount;
                uint8_t keyOut[8];
                uint8_t keyEcho[2];
                if (typeKeys(relay, consoleKeys, converter, &b, 1, false, keyOut, keyEcho) != 0)
                    return 1;
            }
            return 0;
        }
        std::memcpy(in, bytes.data(), bytes.size());
        typedCount += uint32_t(bytes.size());
        return takeTyped(relay, converter, relay.callerTelnet != 0 ? &machine : nullptr, in,
                         uint32_t(bytes.size()), echo);
    }
    static std::string drain(int fd) {
        std::string got;
        char chunk[4096];
        ssize_t n;
        while ((n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) got.append(chunk, size_t(n));
        return got;
    }
    // The door's words on the caller's line as P (the prompt) and W (the
    // prompt wiped); anything else as it came.
    std::string callerRead() {
        std::string text = drain(line[1]);
        for (const auto& [from, to] : {std::pair{prompt, "P"s}, std::pair{wiped, "W"s}}) {
            for (size_t at; (at = text.find(from)) != std::string::npos;)
                text.replace(at, from.size(), to);
        }
        return text;
    }

    static int sendFailed(Relay&) { return 1; }
    static int stillSending(Relay& r) { return r.running == 0 ? 1 : 0; }
    static constexpr HostSendRules consoleRules{100, stillSending, sendFailed};
    static constexpr KeySource consoleKeys{.sendRules = consoleRules,
                                           .echoFailedExit = exitKeyboard,
                                           .thread = threadKeyboard,
                                           .charsetApplies = false,
                                           .enterMayBringLf = false,
                                           .echoAsSent = true};

    Source source_ = Source::plainLine;
    uint32_t typedCount = 0;  // bytes handed to the road
    int line[2] = {-1, -1};
    int host[2] = {-1, -1};
    CallerTelnet machine;
    LineConverter converter;
    uint8_t in[serialReadMax] = {};
    uint8_t echo[2 * serialReadMax] = {};
    std::unique_ptr<uint8_t[]> out = std::make_unique<uint8_t[]>(relayBufferSize);
};

struct EscapeCase {
    const char* what;
    int escapeKey;
    std::vector<std::string> reads;
    // [0] from the caller's line (plain, telnet binary, telnet NVT alike),
    // [1] from the console, whose every key is a read of its own.
    std::string host[2];
    std::string caller[2];
    bool left[2];
};

const EscapeCase escapeCases[] = {
    {"alone: the prompt, nothing to the host", 29, {key}, {"", ""}, {"P", "P"}, {false, false}},
    {"inside a read: data",
     29,
     {"a" + key + "b"},
     {"a" + key + "b", "ab"},
     {"", "PW"},
     {false, false}},
    {"twice: one key to the host", 29, {key, key}, {key, key}, {"PW", "PW"}, {false, false}},
    {"another key: it goes on, and what follows",
     29,
     {key, "x", "y"},
     {"xy", "xy"},
     {"PW", "PW"},
     {false, false}},
    {"an answer read goes whole, its line end too",
     29,
     {key, "ls\r"},
     {"ls\r\n", "ls\r\n"},
     {"PW", "PW"},
     {false, false}},
    {"D: the caller leaves the host", 29, {key, "D"}, {"", ""}, {"PW", "PW"}, {true, true}},
    {"d leaves too; the rest of its read is dropped",
     29,
     {key, "dir\r"},
     {"", ""},
     {"PW", "PW"},
     {true, true}},
    {"the key and D in one read: data",
     29,
     {key + "D"},
     {key + "D", ""},
     {"", "PW"},
     {false, true}},
    {"D with no prompt up: data", 29, {"D"}, {"D", "D"}, {"", ""}, {false, false}},
    {"prompt answered, the next key alone prompts again",
     29,
     {key, "x", key, "D"},
     {"x", "x"},
     {"PWPW", "PWPW"},
     {true, true}},
    {"another escape key: Ctrl-] is data",
     1,
     {key, "D"},
     {key + "D", key + "D"},
     {"", ""},
     {false, false}},
    {"no escape key: every key goes",
     noEscapeKey,
     {key, "D"},
     {key + "D", key + "D"},
     {"", ""},
     {false, false}},
};

TEST_F(DoorKeys, EscapeKeyForEveryKindOfCaller) {
    for (const EscapeCase& c : escapeCases) {
        for (const Source source :
             {Source::plainLine, Source::telnetBinary, Source::telnetNvt, Source::console}) {
            TearDown();
            SetUp();
            relay.escapeKey = c.escapeKey;
            callAs(source);
            const int column = source == Source::console ? 1 : 0;
            const std::string where = std::string(c.what) + ", " + sourceNames[int(source)];
            bool stopped = false;
            typedCount = 0;
            for (const std::string& read : c.reads) {
                ASSERT_FALSE(stopped) << where << ": a read after the run ended";
                stopped = take(read) != 0;
            }
            EXPECT_EQ(printable(drain(host[1])), printable(c.host[column])) << where;
            EXPECT_EQ(printable(callerRead()), printable(c.caller[column])) << where;
            EXPECT_EQ(stopped, c.left[column]) << where;
            // The prompt is no data of the host's; the keys were the caller's.
            EXPECT_EQ(relay.bytesToCaller, 0u) << where;
            EXPECT_EQ(relay.bytesFromCaller, typedCount) << where;
            if (c.left[column]) {
                // As the host's close: exit code 0; the host's connection is
                // shut down (its end reads the end of the stream), the
                // caller's line is left alone.
                EXPECT_EQ(relay.running, 0) << where;
                EXPECT_EQ(relay.exitCode, exitNormal) << where;
                EXPECT_EQ(relay.stopCause, StopCause::callerLeft) << where;
                EXPECT_EQ(relay.endingThread,
                          source == Source::console ? threadKeyboard : threadComm)
                    << where;
                char b = 0;
                EXPECT_EQ(recv(host[1], &b, 1, MSG_DONTWAIT), 0) << where;
                EXPECT_EQ(send(line[1], "k", 1, MSG_DONTWAIT), 1) << where;
            } else {
                EXPECT_EQ(relay.running, 1) << where;
                EXPECT_EQ(relay.stopCause, StopCause::none) << where;
            }
        }
    }
}

// A telnet caller's commands are not data: the key with only commands beside
// it is alone. A command for the host after it makes it data, sent before
// the command as typed; one the host never gets changes nothing.
TEST_F(DoorKeys, TelnetCommandsBesideTheKey) {
    const struct {
        const char* what;
        std::string read;
        std::string host;
        std::string caller;
    } rows[] = {
        {"NOP before the key", "\xff\xf1" + key, "", "P"},
        {"NOP after the key", key + "\xff\xf1", "", "P"},
        {"interrupt before the key", "\xff\xf4" + key, "\xff\xf4", "P"},
        {"interrupt after the key", key + "\xff\xf4", key + "\xff\xf4", ""},
        {"window size after the key", key + "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0"s, "", "P"},
    };
    for (const auto& row : rows) {
        TearDown();
        SetUp();
        callAs(Source::telnetNvt);
        ASSERT_EQ(take(row.read), 0) << row.what;
        EXPECT_EQ(printable(drain(host[1])), printable(row.host)) << row.what;
        EXPECT_EQ(printable(callerRead()), printable(row.caller)) << row.what;
    }
}

// The key typed while the door waited for a telnet caller's terminal, before
// the caller was told of the escape key, goes to the host.
TEST_F(DoorKeys, KeyTypedBeforeTheRunIsTheHosts) {
    TypedBatch early(relay, consoleKeys, converter, out.get(), echo, false);
    const auto b = uint8_t(key[0]);
    ASSERT_EQ(early.keys(&b, 1, false), 0);
    ASSERT_EQ(early.finish(), 0);
    EXPECT_EQ(printable(drain(host[1])), printable(key));
    EXPECT_EQ(callerRead(), "");
}

// A caller who can't show ANSI gets the prompt ended with a new line.
TEST_F(DoorKeys, PlainCallerPromptEndsWithANewLine) {
    relay.ansiCaller = 0;
    ASSERT_EQ(take(key), 0);
    ASSERT_EQ(take("x"), 0);
    EXPECT_EQ(printable(callerRead()), printable("P\r\n"));
    EXPECT_EQ(drain(host[1]), "x");
}

}  // namespace
