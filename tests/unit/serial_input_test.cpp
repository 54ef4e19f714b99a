// Serial input: the text and binary conversions as tables (block sizes
// included), and the thread itself between a pseudo-terminal and a socket pair.
#include "line/serial_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/relay.h"
#include "line/caller_telnet.h"
#include "net/telnet.h"
#include "support/bytes.h"
#include "support/unit_support.h"

namespace {

using varneltest::fileText;
using varneltest::freshRelay;
using varneltest::printable;
using varneltest::readFor;
using namespace std::string_literals;

struct Blocks {
    std::vector<std::string> sent;
    int failAfter = -1;  // fail the call with this index

    static int sink(void* context, const uint8_t* block, uint32_t count) {
        auto* self = static_cast<Blocks*>(context);
        if (int(self->sent.size()) == self->failAfter) return 1;
        self->sent.emplace_back(reinterpret_cast<const char*>(block), count);
        return 0;
    }
    std::string joined() const {
        std::string all;
        for (const std::string& b : sent) all += b;
        return all;
    }
};

// Runs one read through a converter; the output buffer is exactly one relay
// buffer on the heap so that any overrun is caught by the sanitizers.
Blocks convert(LineConverter& converter, LineModes modes, const std::string& read,
               std::string* echo = nullptr) {
    Blocks blocks;
    auto out = std::make_unique<uint8_t[]>(converter.blockSize);
    auto echoed = std::make_unique<uint8_t[]>(2 * read.size() + 1);
    uint32_t echoCount = 0;
    EXPECT_EQ(converter.convert(reinterpret_cast<const uint8_t*>(read.data()), read.size(), modes,
                                out.get(), Blocks::sink, &blocks, echoed.get(), &echoCount),
              0);
    for (const std::string& b : blocks.sent) EXPECT_LE(b.size(), converter.blockSize);
    if (echo) echo->assign(reinterpret_cast<char*>(echoed.get()), echoCount);
    return blocks;
}

std::string crLfs(size_t pairs) {
    std::string s;
    for (size_t i = 0; i < pairs; ++i) s += "\r\n";
    return s;
}

TEST(Conversion, FullReadOfIacIsSentAsTwoBlocks) {
    LineConverter converter;
    const Blocks blocks = convert(converter, {true, false}, std::string(serialReadMax, '\xff'));
    ASSERT_EQ(blocks.sent.size(), 2u);
    EXPECT_EQ(blocks.sent[0], std::string(1024, '\xff'));
    EXPECT_EQ(blocks.sent[1], std::string(1018, '\xff'));
}

TEST(Conversion, FullReadOfCrStaysWithinTheBuffer) {
    // Every CR is an Enter of its own: 2042 bytes for 1021, in two blocks.
    LineConverter converter;
    std::string echo;
    const Blocks blocks =
        convert(converter, {false, false}, std::string(serialReadMax, '\r'), &echo);
    EXPECT_EQ(blocks.joined(), crLfs(serialReadMax));
    EXPECT_EQ(blocks.sent.size(), 2u);
    EXPECT_EQ(echo, crLfs(serialReadMax));
}

TEST(Conversion, LineEndAtTheBlockLimitDoesNotOverrun) {
    // 1022 bytes, then a CR that becomes two: three bytes past the limit.
    LineConverter converter;
    const std::string read = std::string(1022, 'a') + "\rx";
    EXPECT_EQ(convert(converter, {false, false}, read).joined(), std::string(1022, 'a') + "\r\nx");
}

// The same limits hold for an unpaced line's blocks: a full read of IAC
// doubles into blocks of at most 16 KiB, one of CR into CR LF pairs, and a
// line end at the limit doesn't overrun.
TEST(Conversion, UnpacedLineBlocksStayWithinTheirSize) {
    LineConverter converter;
    converter.blockSize = relayBufferMax;
    const Blocks iacs = convert(converter, {true, false}, std::string(lineReadMax, '\xff'));
    ASSERT_EQ(iacs.sent.size(), 2u);
    EXPECT_EQ(iacs.sent[0], std::string(relayBufferMax, '\xff'));
    EXPECT_EQ(iacs.sent[1], std::string(relayBufferMax, '\xff'));

    std::string echo;
    const Blocks crs = convert(converter, {false, false}, std::string(lineReadMax, '\r'), &echo);
    EXPECT_EQ(crs.joined(), crLfs(lineReadMax));
    EXPECT_EQ(echo, crLfs(lineReadMax));

    const std::string read = std::string(relayBufferMax - 2, 'a') + "\rx";
    EXPECT_EQ(convert(converter, {false, false}, read).joined(),
              std::string(relayBufferMax - 2, 'a') + "\r\nx");
}

TEST(Conversion, SinkFailureEndsTheConversion) {
    Blocks blocks;
    blocks.failAfter = 0;
    LineConverter converter;
    auto out = std::make_unique<uint8_t[]>(relayBufferSize);
    auto echo = std::make_unique<uint8_t[]>(2 * serialReadMax);
    uint32_t echoCount = 0;
    const std::string read(serialReadMax, '\xff');
    EXPECT_EQ(
        converter.convert(reinterpret_cast<const uint8_t*>(read.data()), read.size(), {true, false},
                          out.get(), Blocks::sink, &blocks, echo.get(), &echoCount),
        1);
    EXPECT_TRUE(blocks.sent.empty());
}

// --- one read at a time, as the thread takes it -----------------------------

// The caller's line and the host each a socket pair; the relay between them
// with the screen off. takeTyped has sent everything when it returns, so
// what the host holds right after a read is what went without waiting.
class TakeTyped : public ::testing::Test {
protected:
    enum class Caller { plain, telnetBinary, telnetNvt };

    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, line), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, host), 0);
        ASSERT_EQ(freshRelay(), 0);
        relay.displayOn = 0;
        relay.noPortControl = 1;
        relay.outHandles[0] = HFILE(line[0]);
        relay.socket = host[0];
        relay.serialOutBuf = out.get();
        machine = CallerTelnet{};
        converter = LineConverter{};
    }
    void TearDown() override {
        relay.outHandles[0] = 0;
        for (int fd : {line[0], line[1], host[0], host[1]}) close(fd);
    }
    // A caller of the given kind whose client has settled its options.
    void callAs(Caller kind) {
        if (kind == Caller::plain) return;
        relay.callerTelnet = 1;
        uint8_t offers[callerOffersMax];
        machine.start(kind == Caller::telnetBinary, offers);
        if (kind == Caller::telnetBinary) {
            take("\xff\xfd\x01\xff\xfd\x03\xff\xfd\x00\xff\xfb\x00"s);
            ASSERT_TRUE(machine.callerBinary());
        }
        drain(line[1]);
    }
    void take(const std::string& bytes) {
        std::memcpy(in, bytes.data(), bytes.size());
        ASSERT_EQ(takeTyped(relay, converter, relay.callerTelnet != 0 ? &machine : nullptr, in,
                            uint32_t(bytes.size()), echo),
                  0);
    }
    static std::string drain(int fd) {
        std::string got;
        char chunk[4096];
        ssize_t n;
        while ((n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) got.append(chunk, size_t(n));
        return got;
    }

    int line[2] = {-1, -1};
    int host[2] = {-1, -1};
    CallerTelnet machine;
    LineConverter converter;
    uint8_t in[serialReadMax] = {};
    uint8_t echo[2 * serialReadMax] = {};
    std::unique_ptr<uint8_t[]> out = std::make_unique<uint8_t[]>(relayBufferSize);
};

// What the caller sends, read by read ("~" between reads: the host changes
// mode there), and what the host holds after each read, joined by "|", for
// each caller kind and the host's mode at the start.
struct LineEndCase {
    const char* name;
    std::vector<std::string> reads;
    // [caller: plain, telnet binary, telnet NVT][host at the start: binary, text]
    std::string host[3][2];
};

// A plain line and a telnet client in binary are the same here: both send
// the bytes of the caller's terminal as they are.
#define SAME_FOR_BINARY_CALLERS(binaryHost, textHost) \
    {binaryHost, textHost}, {                         \
        binaryHost, textHost                          \
    }

const LineEndCase lineEndCases[] = {
    {"Cr", {"a\r"}, {SAME_FOR_BINARY_CALLERS("a\r", "a\r\n"), {"a\r", "a\r\n"}}},
    {"CrLf", {"a\r\n"}, {SAME_FOR_BINARY_CALLERS("a\r\n", "a\r\n"), {"a\r", "a\r\n"}}},
    {"CrNul", {"a\r\0"s}, {SAME_FOR_BINARY_CALLERS("a\r\0"s, "a\r\n\0"s), {"a\r", "a\r\n"}}},
    {"LoneLf", {"a\nb"}, {SAME_FOR_BINARY_CALLERS("a\nb", "a\nb"), {"a\nb", "a\nb"}}},
    {"CrThenLfNextRead",
     {"a\r", "\nb"},
     {SAME_FOR_BINARY_CALLERS("a\r|\nb", "a\r\n|b"), {"a\r|b", "a\r\n|b"}}},
    {"CrThenNulNextRead",
     {"a\r", "\0b"s},
     {SAME_FOR_BINARY_CALLERS("a\r|\0b"s, "a\r\n|\0b"s), {"a\r|b", "a\r\n|b"}}},
    {"CrThenLetterNextRead",
     {"a\r", "b"},
     {SAME_FOR_BINARY_CALLERS("a\r|b", "a\r\n|b"), {"a\r|b", "a\r\n|b"}}},
    {"TwoEnters", {"\r\r"}, {SAME_FOR_BINARY_CALLERS("\r\r", "\r\n\r\n"), {"\r\r", "\r\n\r\n"}}},
    {"EnterThenLoneLf",
     {"\r\n\n"},
     {SAME_FOR_BINARY_CALLERS("\r\n\n", "\r\n\n"), {"\r\n", "\r\n\n"}}},
    {"EightBits",
     {"\xe1\x8d"},
     {SAME_FOR_BINARY_CALLERS("\xe1\x8d", "a\r\n"), {"\xe1\x8d", "a\r\n"}}},
    // The host changes mode between the CR and what follows: the Enter is
    // neither lost nor doubled.
    {"ModeChangeBetweenCrAndLf",
     {"a\r", "~", "\nb"},
     {SAME_FOR_BINARY_CALLERS("a\r|\nb", "a\r\n|b"), {"a\r|b", "a\r\n|b"}}},
    {"ModeChangeBetweenEnters",
     {"a\r", "~", "b\r"},
     {SAME_FOR_BINARY_CALLERS("a\r|b\r\n", "a\r\n|b\r"), {"a\r|b\r\n", "a\r\n|b\r"}}},
};

class LineEnds : public TakeTyped, public ::testing::WithParamInterface<LineEndCase> {};

TEST_P(LineEnds, HostGetsOneLineEndPerEnterAtOnce) {
    const LineEndCase& c = GetParam();
    const Caller kinds[3] = {Caller::plain, Caller::telnetBinary, Caller::telnetNvt};
    for (int kind = 0; kind < 3; ++kind) {
        for (int textHost = 0; textHost < 2; ++textHost) {
            if (kind + textHost != 0) {
                TearDown();
                SetUp();
            }
            callAs(kinds[kind]);
            relay.binary.out = textHost == 0 ? 1 : 0;
            std::string got;
            bool first = true;
            for (const std::string& read : c.reads) {
                if (read == "~") {
                    relay.binary.out = relay.binary.out != 0 ? 0 : 1;
                    continue;
                }
                take(read);
                if (!first) got += "|";
                first = false;
                got += drain(host[1]);
            }
            EXPECT_EQ(printable(got), printable(c.host[kind][textHost]))
                << "caller " << kind << (textHost != 0 ? ", text host" : ", binary host");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LineEnds, ::testing::ValuesIn(lineEndCases),
                         [](const auto& row) { return std::string(row.param.name); });

// While the door echoes, an Enter is echoed as a new line at once, and the
// LF that completes it is not echoed again; other bytes are echoed as typed,
// eight bits. The count is what the caller sent.
TEST_F(TakeTyped, EnterIsEchoedAsANewLine) {
    relay.binary.out = 0;
    take("a\xe1\r");
    take("\nb");
    EXPECT_EQ(printable(drain(host[1])), printable("aa\r\nb"));
    EXPECT_EQ(printable(drain(line[1])), printable("a\xe1\r\nb"));
    EXPECT_EQ(relay.bytesFromCaller, 5u);
}

TEST_F(TakeTyped, BinaryCallerToBinaryHostIsEchoedAsTyped) {
    relay.binary.out = 1;
    take("\x41\xff\r\n");
    EXPECT_EQ(printable(drain(host[1])), printable("\x41\xff\xff\r\n"));
    EXPECT_EQ(printable(drain(line[1])), printable("\x41\xff\r\n"));
}

TEST_F(TakeTyped, HostEchoMeansNoLocalEcho) {
    relay.echo.in = 1;
    take("ls\r");
    EXPECT_EQ(drain(host[1]), "ls\r\n");
    EXPECT_EQ(drain(line[1]), "");
}

// The client's commands for the far end go to the host as the same commands,
// whole and in their place between the data; the ones that mean nothing to a
// host are dropped.
TEST_F(TakeTyped, ClientCommandsGoToTheHostInOrder) {
    callAs(Caller::telnetNvt);
    relay.binary.out = 0;
    relay.echo.in = 1;
    std::string sent = "sleep 30\r\n";
    std::string expected = "sleep 30\r\n";
    for (uint8_t command :
         {telnet::IP, telnet::BRK, telnet::AO, telnet::AYT, telnet::EC, telnet::EL}) {
        sent += "\xff"s + char(command) + "x";
        expected += "\xff"s + char(command) + "x";
    }
    sent += "\xff\xf1\xff\xf9\xff\xf2y";  // NOP, GA, DM
    expected += "y";
    take(sent);
    EXPECT_EQ(printable(drain(host[1])), printable(expected));
    EXPECT_EQ(relay.bytesFromCaller, 17u);
}

// A whole unpaced read (lineReadMax bytes) of a client toggling TERMINAL-TYPE:
// the answers of the read go to the caller's line from the thread's own
// stack, so they must stay within their bound (the door died of this once).
// The client is answered and asked a few times at most, and typing after the
// flood still reaches the host.
TEST_F(TakeTyped, TerminalTypeToggleFloodInAWholeRead) {
    callAs(Caller::telnetNvt);
    relay.binary.out = 0;
    relay.echo.in = 1;
    const std::string willType = "\xff\xfb\x18"s;
    const std::string toggle = "\xff\xfc\x18"s + willType;
    std::string flood = willType;
    while (flood.size() + toggle.size() <= lineReadMax) flood += toggle;
    std::vector<uint8_t> whole(flood.begin(), flood.end());
    std::vector<uint8_t> wholeEcho(2 * lineReadMax);
    ASSERT_EQ(takeTyped(relay, converter, &machine, whole.data(), uint32_t(whole.size()),
                        wholeEcho.data()),
              0);
    take("ok\r\0"s);
    EXPECT_EQ(printable(drain(host[1])), "ok\\r\\n");
    // The line's first write brings the door's opening offers; the answers
    // to the flood start with the request for the first agreement.
    const std::string onLine = drain(line[1]);
    const std::string request = "\xff\xfa\x18\x01\xff\xf0"s;
    const std::string replies = onLine.substr(std::min(onLine.find(request), onLine.size()));
    size_t requests = 0;
    for (size_t at = 0; (at = replies.find(request, at)) != std::string::npos;
         at += request.size()) {
        ++requests;
    }
    EXPECT_EQ(requests, callerTypeRequestsMax);
    // Each pair answered DONT and DO, 6 bytes for 6, and nothing else.
    const size_t pairs = (flood.size() - willType.size()) / toggle.size();
    EXPECT_EQ(replies.size(), pairs * 6 + requests * request.size());
}

// The commands of one read go to the host with its data in one send, each in
// its place: a flood of IAC IP costs a send per read, not one per command.
// The host's end keeps each send apart (a packet socket) so the test sees
// how the bytes went.
TEST_F(TakeTyped, ClientCommandsOfAReadGoInOneSend) {
    close(host[0]);
    close(host[1]);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, host), 0);
    relay.socket = host[0];
    callAs(Caller::telnetNvt);
    relay.binary.out = 0;
    relay.echo.in = 1;
    std::string flood;
    while (flood.size() + 2 <= serialReadMax) flood += "\xff\xf4"s;
    struct Row {
        HostKind kind;
        std::string read;
        std::string sent;  // in one send
    } rows[] = {
        {HostKind::telnet, "ab\xff\xf4\xff\xf4"s + "c\xff\xf5\xff\xf6\xff\xf1"s + "d\r\n",
         "ab\xff\xf4\xff\xf4"s + "c\xff\xf5\xff\xf6"s + "d\r\n"},
        {HostKind::telnet, flood, flood},
        // Not telnet: an interrupt or a break is a Ctrl-C, the rest nothing;
        // the NVT client's Enter is one CR.
        {HostKind::rlogin, "ab\xff\xf4\xff\xf3"s + "c\xff\xf5\xff\xf6"s + "d\r\n",
         "ab\x03\x03"s + "cd\r"},
        {HostKind::rlogin, flood, std::string(flood.size() / 2, '\x03')},
    };
    for (const Row& row : rows) {
        relay.handler = &handlerOf(row.kind);
        take(row.read);
        std::vector<std::string> sends;
        char packet[4096];
        ssize_t got;
        while ((got = recv(host[1], packet, sizeof packet, MSG_DONTWAIT)) > 0) {
            sends.emplace_back(packet, size_t(got));
        }
        ASSERT_EQ(sends.size(), 1u) << printable(row.read.substr(0, 40));
        EXPECT_EQ(printable(sends[0]), printable(row.sent));
    }
    relay.handler = &handlerOf(HostKind::telnet);
}

// A client that goes into binary in the middle of a read: the Enter before
// is an NVT line end, the bytes after go as typed.
TEST_F(TakeTyped, ClientModeChangeInsideARead) {
    relay.callerTelnet = 1;
    uint8_t offers[callerOffersMax];
    machine.start(true, offers);  // a graphics caller whose client hasn't answered yet
    relay.binary.out = 1;
    relay.echo.in = 1;
    take("a\r\n\xff\xfb\x00"s + "b\r\n");
    EXPECT_EQ(printable(drain(host[1])), printable("a\rb\r\n"));
}

// A UTF-8 caller ("O=u"): the host gets CP437 (a character cut between
// reads joined, what CP437 lacks as '?'), then the binary host's rules
// (0xFF doubled); the door's echo shows each character once, as UTF-8, and
// the count is of the bytes on the line.
TEST_F(TakeTyped, Utf8CallerTypesCp437) {
    relay.utf8Caller = 1;
    relay.binary.out = 1;
    take("a\xc3");
    take("\xa9\xe2\x96");
    take("\x91\xe2\x82\xac\xc2\xa0\r\n"s);
    EXPECT_EQ(printable(drain(host[1])), printable("a\x82\xb0?\xff\xff\r\n"));
    EXPECT_EQ(printable(drain(line[1])), printable("a\xc3\xa9\xe2\x96\x91?\xc2\xa0\r\n"));
    EXPECT_EQ(relay.bytesFromCaller, 13u);

    // An NVT telnet client in front of a text host: the Enter's rules apply
    // to the CP437, and a full read that breaks a held character (one byte
    // more than was read) goes whole, echo included.
    converter = LineConverter{};
    callAs(Caller::telnetNvt);
    relay.binary.out = 0;
    const std::string full(serialReadMax - 1, 'x');
    const std::string next(serialReadMax, 'y');
    take(full + "\xc3");
    take(next);
    take("\r\0"s);
    const std::string expected = full + "?" + next + "\r\n";
    EXPECT_EQ(drain(host[1]), expected);
    // The door's opening offers (a graphics caller) came first.
    const std::string onLine =
        "\xff\xfb\x01\xff\xfb\x03\xff\xfb\x00\xff\xfd\x00\xff\xfd\x18\xff\xfd\x1f"s + expected;
    EXPECT_EQ(readFor(line[1], onLine.size(), std::chrono::seconds(5)), onLine);
}

// --- the thread -------------------------------------------------------------

// A caller on a pseudo-terminal, a host on a socket pair, and the relay set
// up between them with the screen off.
class SerialThread : public ::testing::TestWithParam<LinePacing> {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        termios raw{};
        cfmakeraw(&raw);
        ASSERT_EQ(openpty(&master, &slave, nullptr, &raw, nullptr), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, host), 0);
        ASSERT_EQ(freshRelay(), 0);
        relay.displayOn = 0;
        relay.portHandle = HFILE(slave);
        relay.outHandles[0] = HFILE(slave);
        relay.socket = host[0];
        relay.serialInBuf = in.get();
        relay.serialOutBuf = out.get();
        relay.pacing = GetParam();
    }
    void TearDown() override {
        if (thread.joinable()) {
            stop(relay, exitNormal, threadMain);
            thread.join();
        }
        if (master >= 0) close(master);
        close(slave);
        close(host[0]);
        if (host[1] >= 0) close(host[1]);
    }
    void start() {
        thread = std::thread([] { serialThreadMain(&relay); });
    }
    void type(const std::string& bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void hangUpAndJoin() {
        close(master);
        master = -1;
        thread.join();
    }

    int master = -1;
    int slave = -1;
    int host[2] = {-1, -1};
    // Exactly as large as the pacing's reads and blocks, so that the
    // sanitizers catch a read or block beyond them.
    std::unique_ptr<uint8_t[]> in = std::make_unique<uint8_t[]>(GetParam().lineRead);
    std::unique_ptr<uint8_t[]> out = std::make_unique<uint8_t[]>(GetParam().hostBlock);
    std::thread thread;
};

constexpr auto deadline = std::chrono::seconds(10);

TEST_P(SerialThread, TextModeLoneCrBecomesCrLfAndIsEchoedAsANewLine) {
    start();
    type("a\xe1\r");
    EXPECT_EQ(readFor(host[1], 4, deadline), "aa\r\n");
    EXPECT_EQ(readFor(master, 4, deadline), "a\xe1\r\n");
    EXPECT_EQ(relay.bytesFromCaller, 3u);
}

TEST_P(SerialThread, HangUpIsCarrierLossOfThisThread) {
    relay.echo.in = 1;  // nothing is written to the line, so only this thread can notice
    start();
    hangUpAndJoin();
    EXPECT_EQ(relay.exitCode, exitCarrierLost);
    EXPECT_EQ(relay.endingThread, threadComm);
}

TEST_P(SerialThread, BinaryModeDoublesIacAndHostEchoMeansNoLocalEcho) {
    relay.binary.out = 1;
    relay.echo.in = 1;
    start();
    type("\x41\xff\x42");
    EXPECT_EQ(readFor(host[1], 4, deadline), "\x41\xff\xff\x42");
    hangUpAndJoin();
    EXPECT_EQ(relay.bytesFromCaller, 3u);
    // Only the carrier message reached the caller: no echo.
    EXPECT_EQ(relay.bytesToCaller, std::string("Carrier lost.\r\n").size());
}

// A send that fails with the host still there: the descriptor takes no
// sends at all (not a socket, not writable).
TEST_P(SerialThread, FailedSendStopsWithSerialError) {
    std::FILE* log = std::tmpfile();
    relay.outHandles[1] = HFILE(fileno(log));
    const int refusing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(refusing, 3);
    relay.socket = refusing;
    start();
    type("x");
    thread.join();
    close(refusing);
    EXPECT_EQ(relay.exitCode, exitSerialPort);
    EXPECT_EQ(relay.endingThread, threadComm);
    // The door's echo goes to the caller before the host has the bytes.
    EXPECT_EQ(fileText(fileno(log)), "xError sending from serial input thread.\r\n");
    std::fclose(log);
}

// The host has closed: the caller's typing can't go, and that is the host's
// end, not a failure of this thread's. It ends without a word and without
// stopping the relay; the receive loop reads what the host sent before it
// closed and ends the run as for the host's close.
TEST_P(SerialThread, HostGoneEndsTheThreadQuietly) {
    std::FILE* log = std::tmpfile();
    relay.outHandles[1] = HFILE(fileno(log));
    relay.echo.in = 1;  // no echo: the log shows only what the thread says
    close(host[1]);
    host[1] = -1;
    start();
    type("x");
    thread.join();
    EXPECT_TRUE(relay.hostSender.hostGone());
    EXPECT_EQ(relay.running, 1);
    EXPECT_EQ(relay.exitCode, exitNeverStopped);
    EXPECT_EQ(fileText(fileno(log)), "");
    std::fclose(log);
}

TEST_P(SerialThread, ReadErrorStopsWithSerialError) {
    const int writeOnly = open("/dev/null", O_WRONLY);
    ASSERT_GE(writeOnly, 0);
    relay.portHandle = HFILE(writeOnly);
    relay.outHandles[0] = 0;
    relay.noPortControl = 1;
    start();
    thread.join();
    close(writeOnly);
    EXPECT_EQ(relay.exitCode, exitSerialPort);
    EXPECT_EQ(relay.endingThread, threadComm);
}

// A paste far longer than a block arrives whole and in order, converted
// (every IAC doubled for a binary host) in blocks no larger than the
// pacing's.
TEST_P(SerialThread, LongPasteArrivesWholeInBlocksOfThePacingsSize) {
    relay.binary.out = 1;
    relay.echo.in = 1;
    start();
    std::string paste;
    for (int i = 0; paste.size() < 100000; ++i) paste += char(i * 7 % 256);
    std::string expected;
    for (char c : paste) expected += c == '\xff' ? "\xff\xff"s : std::string(1, c);
    std::thread typist([&] {
        for (size_t at = 0; at < paste.size();) {
            const ssize_t n = write(master, paste.data() + at, paste.size() - at);
            if (n > 0) at += size_t(n);
            if (n < 0 && errno != EINTR && errno != EAGAIN) return;
        }
    });
    const std::string got = readFor(host[1], expected.size(), std::chrono::seconds(60));
    typist.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the paste arrived changed";
    EXPECT_EQ(relay.bytesFromCaller, paste.size());
}

constexpr LinePacing paced{};
constexpr LinePacing unpaced{false, relayBufferMax, relayBufferMax};
INSTANTIATE_TEST_SUITE_P(Pacings, SerialThread, ::testing::Values(paced, unpaced),
                         [](const auto& row) {
                             return std::string(row.param.pauses ? "Paced" : "Unpaced");
                         });

}  // namespace
