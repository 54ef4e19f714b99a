// The telnet side as transcripts: what the host sends -> what goes back on the
// socket, what reaches the caller, the debug trace and the option state. The
// decoder transcripts run whole, split at every offset and byte by byte, and
// must not change. Then the negotiation sequence across blocks, the error
// paths, and the receive loop itself on a socket pair.
#include "net/telnet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/relay.h"
#include "support/bytes.h"
#include "support/telnet_setup.h"

using namespace std::string_literals;
using varneltest::printable;

namespace {

constexpr uint8_t TT = telnet::optTerminalType;

using varneltest::aboveStandard;
using Mode = varneltest::TelnetMode;
const auto cmd = varneltest::telnetCommand;
const std::string ttSend = varneltest::termTypeSend();
const auto ttIs = varneltest::termTypeIs;
const std::string unknown = " Unknown telnet command\r\n";

// Reads everything that is waiting on fd now; the writer has finished.
const auto drain = varneltest::drainNow;

std::string readFile(int fd) {
    std::string got;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return got;
}

int tempFile() {
    char path[] = "/tmp/varnel-telnet-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) unlink(path);
    return aboveStandard(fd);
}

void truncateFile(int fd) {
    EXPECT_EQ(ftruncate(fd, 0), 0);
    lseek(fd, 0, SEEK_SET);
}

// "B<in><out> E<in><out>": BINARY and ECHO, the host's side then ours.
std::string optionState() {
    return "B" + std::to_string(relay.binary.in.load()) + std::to_string(relay.binary.out.load()) +
           " E" + std::to_string(relay.echo.in.load()) + std::to_string(relay.echo.out.load());
}

struct Outcome {
    std::string sent;    // on the socket
    std::string data;    // decoded for the caller
    std::string debug;   // the debug trace
    std::string state;   // optionState()
    std::string caller;  // what say/toCaller wrote (capture log)
    int result = 0;
};

class TelnetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(varneltest::openHostPair(&mine, &peer));
        debugFile = tempFile();
        captureFile = tempFile();
        ASSERT_GE(debugFile, 0);
        ASSERT_GE(captureFile, 0);
    }

    void TearDown() override {
        relay.running = 0;
        relay.socketOpen = 0;
        relay.socket = 0;
        relay.debugHandle = 0;
        relay.rawLogHandle = 0;
        relay.outHandles[1] = 0;
        for (int fd : {mine, peer, debugFile, captureFile}) {
            if (fd >= 0) close(fd);
        }
    }

    // The relay as the receive loop finds it, with fresh files.
    void prepare(Mode mode, bool debug) {
        varneltest::relayForTelnet(mine, mode);
        relay.outHandles[1] = static_cast<HFILE>(captureFile);
        truncateFile(debugFile);
        truncateFile(captureFile);
        relay.debugHandle = debug ? static_cast<HFILE>(debugFile) : 0;
        drain(peer);
    }

    // Feeds the blocks to one decoder, as the receive loop would; with
    // negotiation the loop's negotiate step follows every block.
    Outcome feed(const std::vector<std::string>& blocks, bool negotiation = false) {
        Outcome o;
        TelnetDecoder decoder;
        for (const std::string& block : blocks) {
            uint8_t out[relayBufferSize];
            uint32_t count = 0;
            o.result = decodeBlock(relay, decoder, reinterpret_cast<const uint8_t*>(block.data()),
                                   static_cast<uint32_t>(block.size()), out, &count);
            EXPECT_LE(count, block.size()) << "decoded data longer than its block";
            o.data.append(reinterpret_cast<char*>(out), count);
            if (o.result != 0) break;
            if (negotiation && relay.negotiating != 0) {
                o.result = negotiate(relay, decoder.replyBuf);
                if (o.result != 0) break;
            }
        }
        o.sent = drain(peer);
        o.debug = readFile(debugFile);
        o.caller = readFile(captureFile);
        o.state = optionState();
        return o;
    }

    int mine = -1;
    int peer = -1;
    int debugFile = -1;
    int captureFile = -1;
};

// ---------------------------------------------------------------------------
// Decoder transcripts.

struct Transcript {
    const char* name;
    Mode mode;
    bool debug;
    std::string host;   // what the host sends
    std::string sent;   // what we answer on the socket
    std::string data;   // what reaches the caller
    std::string trace;  // the debug file afterwards (when debug)
    std::string state;  // optionState() afterwards; empty: not checked
};

const Transcript transcripts[] = {
    // Data bytes. In text mode a graphics caller gets every bit the host
    // sends, whether or not BINARY was ever on (busybox telnetd never offers
    // it, BBS hosts send CP437 art in text mode): only telnet's own text
    // encodings come out, IAC IAC as one 255 and the NUL of a bare CR (CR
    // NUL); a lone NUL is data. A plain caller (no graphics) gets 7 bits and
    // no NUL at all, 128 as 0. A CR or NUL on either side of a block's edge
    // changes nothing.
    {"textGraphicsCallerEightBits", Mode::standard, false,
     "A\x00"
     "B\xc1\x80\xff\xffZ\xc9\xcd\xbb\xb0\xb1\xb2"s,
     "",
     "A\x00"
     "B\xc1\x80\xffZ\xc9\xcd\xbb\xb0\xb1\xb2"s,
     "", "B00 E00"},
    {"textGraphicsCallerCrNul", Mode::standard, false,
     "a\r\x00"
     "b\r\x00\x00"
     "c\r\nd\x00\r\xff\xff\x00"
     "e\r\r\x00\x00"
     "f\r\xff\xf1\x00"s,
     "",
     "a\r"
     "b\r\x00"
     "c\r\nd\x00\r\xff\x00"
     "e\r\r\x00"
     "f\r"s,
     "", "B00 E00"},
    {"textPlainCallerSevenBits", Mode::plain, false,
     "A\x00"
     "B\xc1\x80\xff\xffZ\xc9\xcd\xbb\xb0\xb1\xb2"s,
     "", "AB\x41\x00\xffZIM;012"s, "", "B00 E00"},
    {"textPlainCallerCrNul", Mode::plain, false,
     "a\r\x00\x00"
     "b\x00\r\xff\xff\x00"s,
     "", "a\rb\r\xff"s, "", "B00 E00"},
    {"binaryModePassesAll", Mode::binary8, false, "\x00\x80\xc1\xff\xff\x7f"s, "",
     "\x00\x80\xc1\xff\x7f"s, "", "B11 E00"},
    {"otherCommandsDropped", Mode::standard, false,
     "a\xff\xf1"
     "b\xff\xf9"
     "c\xff\xf2"
     "d\xff\xf0"
     "e\xff\x01"
     "f\xff\xf4"s,
     "", "abcdef", "", ""},
    {"onlyCommandsNoData", Mode::standard, false, "\xff\xf1\xff\xf9"s, "", "", "", ""},
    {"willBinaryThenDataInSameBlock", Mode::standard, true, "\r\xff\xfb\x00\x00\x81\x00"s,
     cmd(telnet::DO, 0), "\r\x00\x81\x00"s, "Receive binary is on.\r\n", "B10 E00"},
    {"willBinaryPlainCallerRefused", Mode::plain, true, "\x81\xff\xfb\x00\x81\x00"s,
     cmd(telnet::DONT, 0), "\x01\x01"s, "Receive binary is off.\r\n", "B00 E00"},
    // A host that turns BINARY off after having it on (inetutils telnetd
    // does, while its program's terminal is still cooked) is a text host
    // like any other: 8 bits for a graphics caller, with CR NUL paired
    // across a block's edge and the commands between, and 7 bits for a plain
    // caller even when it had BINARY on from the start (O=7 with O=8).
    {"wontBinaryKeepsEightBits", Mode::binary8, true, "\x81\xff\xfc\x00\x81\x00"s,
     cmd(telnet::DONT, 0), "\x81\x81\x00"s, "Receive binary is off.\r\n", "B01 E00"},
    {"droppedBinaryIsEightBitText", Mode::standard, true,
     cmd(telnet::WILL, 0) + "\x81" + cmd(telnet::WONT, 0) +
         "a\x81\r\x00"
         "b\r\x00\x00"
         "c\r\nd\x00\r\xff\xff\x00"
         "e\r\r\x00\x00"s,
     cmd(telnet::DO, 0) + cmd(telnet::DONT, 0),
     "\x81"
     "a\x81\r"
     "b\r\x00"
     "c\r\nd\x00\r\xff\x00"
     "e\r\r\x00"s,
     "Receive binary is on.\r\nReceive binary is off.\r\n", "B00 E00"},
    {"binaryAgainThenDroppedAgain", Mode::standard, false,
     cmd(telnet::WILL, 0) + cmd(telnet::WONT, 0) + "\r" + cmd(telnet::WILL, 0) + "x\r" +
         cmd(telnet::WONT, 0) + "\x00\xc1"s,
     cmd(telnet::DO, 0) + cmd(telnet::DONT, 0) + cmd(telnet::DO, 0) + cmd(telnet::DONT, 0),
     "\rx\r\x00\xc1"s, "", "B00 E00"},
    {"crNulAcrossTheDrop", Mode::standard, false,
     "\r"s + cmd(telnet::WILL, 0) + cmd(telnet::WONT, 0) + "\x00x"s,
     cmd(telnet::DO, 0) + cmd(telnet::DONT, 0), "\rx", "", "B00 E00"},
    // A host that never had BINARY on is no different: its WONT changes
    // nothing, and its text keeps every bit.
    {"wontBinaryWhileOffIsEightBitText", Mode::standard, false,
     cmd(telnet::WONT, 0) + "\x81\r\x00x\x00\xc1"s, "", "\x81\rx\x00\xc1"s, "", "B00 E00"},
    {"droppedBinarySevenBitCaller", Mode::plainBinary8, false,
     "\x81"s + cmd(telnet::WONT, 0) + "\x81\r\x00x\x00"s, cmd(telnet::DONT, 0), "\x81\x01\rx"s, "",
     "B01 E00"},

    // BINARY and ECHO answered by the option table.
    {"doBinaryAgreed", Mode::standard, true, cmd(telnet::DO, 0), cmd(telnet::WILL, 0), "",
     "Transmit binary is on.\r\n", "B01 E00"},
    {"dontBinaryWhileOn", Mode::binary8, true, cmd(telnet::DONT, 0), cmd(telnet::WONT, 0), "",
     "Transmit binary is off.\r\n", "B10 E00"},
    {"binaryRefusedForPlainCaller", Mode::plain, true, cmd(telnet::WILL, 0) + cmd(telnet::DO, 0),
     cmd(telnet::DONT, 0) + cmd(telnet::WONT, 0), "",
     "Receive binary is off.\r\nTransmit binary is off.\r\n", "B00 E00"},
    {"willEchoUnaskedThenAgain", Mode::standard, true, cmd(telnet::WILL, 1) + cmd(telnet::WILL, 1),
     cmd(telnet::DO, 1), "", "Receive echo is on.\r\nReceive echo is on.\r\n", "B00 E10"},
    {"doEchoRefused", Mode::standard, true, cmd(telnet::DO, 1), cmd(telnet::WONT, 1), "",
     "Transmit echo is off.\r\n", "B00 E00"},
    {"wontEchoWhileOn", Mode::standard, true, cmd(telnet::WILL, 1) + cmd(telnet::WONT, 1),
     cmd(telnet::DO, 1) + cmd(telnet::DONT, 1), "",
     "Receive echo is on.\r\nReceive echo is off.\r\n", "B00 E00"},
    {"wontAndDontWhileOffUnanswered", Mode::standard, true,
     cmd(telnet::WONT, 1) + cmd(telnet::DONT, 0), "", "",
     "Receive echo is off.\r\nTransmit binary is off.\r\n", "B00 E00"},

    // TERMINAL-TYPE: WILL for DO while the caller has graphics, once: a
    // repeated DO changes nothing, DONT turns it off and a new DO on again.
    // The host's WILL speaks of its own side and is refused with DONT; its
    // WONT, like our WONT, confirms what is already off.
    {"terminalTypeEveryVerb", Mode::standard, false,
     cmd(telnet::DO, TT) + cmd(telnet::DO, TT) + cmd(telnet::WILL, TT) + cmd(telnet::WONT, TT) +
         cmd(telnet::DONT, TT) + cmd(telnet::DONT, TT) + cmd(telnet::DO, TT),
     cmd(telnet::WILL, TT) + cmd(telnet::DONT, TT) + cmd(telnet::WONT, TT) + cmd(telnet::WILL, TT),
     "", "", ""},
    {"terminalTypePlainCaller", Mode::plain, false,
     cmd(telnet::DO, TT) + cmd(telnet::WILL, TT) + cmd(telnet::DONT, TT) + cmd(telnet::DO, TT),
     cmd(telnet::WONT, TT) + cmd(telnet::DONT, TT) + cmd(telnet::WONT, TT), "", "", ""},
    {"terminalTypeNamesAlternate", Mode::standard, true,
     cmd(telnet::DO, TT) + ttSend + "x" + ttSend + ttSend,
     cmd(telnet::WILL, TT) + ttIs("vt100") + ttIs("DEC-VT100") + ttIs("vt100"), "x",
     "Terminal mode capabilities requested.\r\n"
     "vt100 is new terminal type.\r\nDEC-VT100 is new terminal type.\r\n"
     "vt100 is new terminal type.\r\n",
     ""},
    {"terminalTypeSendIgnoredForPlainCaller", Mode::plain, false, ttSend + "x", "", "x", "", ""},
    {"terminalTypeIsFromHostNotAnswered", Mode::standard, false, ttIs("abc"), "", "abc", "", ""},

    // Options we don't know: WILL refused with DONT, DO with WONT, each time
    // it is asked; WONT and DONT confirm that it is off and get no answer.
    // The raw option byte is in the trace for every one.
    {"unknownOptionEveryVerb", Mode::standard, true,
     cmd(telnet::DO, 31) + cmd(telnet::WILL, 31) + cmd(telnet::WONT, 31) + cmd(telnet::DONT, 31) +
         cmd(telnet::DO, 31),
     cmd(telnet::WONT, 31) + cmd(telnet::DONT, 31) + cmd(telnet::WONT, 31), "",
     "\x1f" + unknown + "\x1f" + unknown + "\x1f" + unknown + "\x1f" + unknown + "\x1f" + unknown,
     "B00 E00"},
    {"unknownOptionRefusalConfirmed", Mode::standard, false,
     cmd(telnet::WILL, 31) + cmd(telnet::WONT, 31) + cmd(telnet::DO, 32) + cmd(telnet::DONT, 32),
     cmd(telnet::DONT, 31) + cmd(telnet::WONT, 32), "", "", "B00 E00"},
    {"willEncryptRefusedWithDont", Mode::standard, false,
     cmd(telnet::WILL, 38) + "login:", cmd(telnet::DONT, 38), "login:", "", ""},
    {"unknownOptionByteIsRawInTrace", Mode::standard, true, cmd(telnet::DO, 255),
     cmd(telnet::WONT, 255), "", "\xff" + unknown, ""},

    // Subnegotiations other than TERMINAL-TYPE SEND: back to data at the
    // first byte that does not fit.
    {"unknownSubnegotiation", Mode::standard, false, "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0"s, "",
     "\x00\x50\x00\x18"s, "", ""},
    {"unknownSubnegotiationPlainCaller", Mode::plain, false,
     "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0"s, "", "\x50\x18"s, "", ""},
    {"unknownSubnegotiationBinary", Mode::binary8, false, "\xff\xfa\x1f\x00\x50\xff\xf0"s, "",
     "\x00\x50"s, "", ""},
    {"sendWithoutIacSe", Mode::standard, false,
     "\xff\xfa\x18\x01"
     "ab\xff\xf0"s,
     "", "b", "", ""},
};

class DecoderTranscript : public TelnetTest, public ::testing::WithParamInterface<Transcript> {
protected:
    void check(const std::vector<std::string>& blocks, const std::string& how) {
        const Transcript& t = GetParam();
        prepare(t.mode, t.debug);
        const Outcome o = feed(blocks);
        EXPECT_EQ(o.result, 0) << how;
        EXPECT_EQ(printable(o.sent), printable(t.sent)) << how;
        EXPECT_EQ(printable(o.data), printable(t.data)) << how;
        EXPECT_EQ(printable(o.debug), printable(t.trace)) << how;
        if (!t.state.empty()) {
            EXPECT_EQ(o.state, t.state) << how;
        }
        EXPECT_EQ(relay.running.load(), 1) << how;
    }
};

TEST_P(DecoderTranscript, WholeSplitAndByteByByteAgree) {
    const std::string& host = GetParam().host;
    check({host}, "whole");
    for (size_t cut = 1; cut < host.size(); ++cut) {
        check({host.substr(0, cut), host.substr(cut)}, "split at " + std::to_string(cut));
    }
    std::vector<std::string> single;
    for (char c : host) single.emplace_back(1, c);
    check(single, "byte by byte");
}

INSTANTIATE_TEST_SUITE_P(Rows, DecoderTranscript, ::testing::ValuesIn(transcripts),
                         [](const auto& row) { return std::string(row.param.name); });

// Arbitrary input, fixed seed: whatever the block boundaries, the decoder
// answers and passes exactly the same bytes and never grows a block.
TEST_F(TelnetTest, ArbitraryInputDecodesTheSameInAnyBlocks) {
    std::mt19937 random(1234);
    const uint8_t interesting[] = {0, 1, 24, 31, 128, 240, 250, 251, 252, 253, 254, 255, 'a'};
    for (int round = 0; round < 40; ++round) {
        std::string host;
        for (int i = 0; i < 300; ++i) {
            host += static_cast<char>(
                random() % 3 == 0 ? random() % 256 : interesting[random() % sizeof interesting]);
        }
        prepare(Mode::standard, true);
        const Outcome whole = feed({host});
        std::vector<std::string> blocks;
        for (size_t at = 0; at < host.size();) {
            const size_t n = 1 + random() % 7;
            blocks.push_back(host.substr(at, n));
            at += n;
        }
        prepare(Mode::standard, true);
        const Outcome pieces = feed(blocks);
        ASSERT_EQ(whole.result, 0);
        EXPECT_EQ(printable(pieces.sent), printable(whole.sent)) << "round " << round;
        EXPECT_EQ(printable(pieces.data), printable(whole.data)) << "round " << round;
        EXPECT_EQ(printable(pieces.debug), printable(whole.debug)) << "round " << round;
    }
}

// ---------------------------------------------------------------------------
// Our own requests across blocks: negotiate runs after each block.

struct Exchange {
    std::string host;  // one block from the host
    std::string sent;  // everything we send in reply to it
};

struct NegotiationCase {
    const char* name;
    Mode mode;
    std::vector<Exchange> exchanges;
    std::string trace;
    std::string state;
    int negotiatingAfter;
};

const NegotiationCase negotiationCases[] = {
    {"defaultSequence",
     Mode::standard,
     {{"Welcome", cmd(telnet::DO, 0) + cmd(telnet::WILL, 0)},
      {cmd(telnet::WILL, 0), ""},  // only one direction settled: no ECHO yet
      {cmd(telnet::DO, 0), cmd(telnet::DO, 1)},
      {cmd(telnet::WILL, 1), ""},
      {"more", ""}},
     "Receive binary is on.\r\nTransmit binary is on.\r\nReceive echo is on.\r\n",
     "B11 E10",
     0},
    {"hostRefusesBinary",
     Mode::standard,
     {{"Welcome", cmd(telnet::DO, 0) + cmd(telnet::WILL, 0)},
      {cmd(telnet::WONT, 0) + cmd(telnet::DO, 0), ""},
      {"more", ""},
      {"and more", ""}},
     "Receive binary is off.\r\nTransmit binary is on.\r\n",
     "B01 E00",
     1},
    // The host refuses our requests and later offers BINARY itself: the
    // offers are new requests and are answered; ECHO waits until both are settled.
    {"hostRefusesThenOffersBinary",
     Mode::standard,
     {{"Welcome", cmd(telnet::DO, 0) + cmd(telnet::WILL, 0)},
      {cmd(telnet::WONT, 0) + cmd(telnet::DONT, 0), ""},
      {cmd(telnet::WILL, 0), cmd(telnet::DO, 0)},
      {"more", ""},
      {cmd(telnet::DO, 0), cmd(telnet::WILL, 0) + cmd(telnet::DO, 1)},
      {cmd(telnet::WILL, 0) + cmd(telnet::DO, 0), ""}},
     "Receive binary is off.\r\nTransmit binary is off.\r\nReceive binary is on.\r\n"
     "Transmit binary is on.\r\nReceive binary is on.\r\nTransmit binary is on.\r\n",
     "B11 E00",
     0},
    {"hostOffersEchoFirst",
     Mode::standard,
     {{cmd(telnet::WILL, 1), cmd(telnet::DO, 1) + cmd(telnet::DO, 0) + cmd(telnet::WILL, 0)},
      {cmd(telnet::WILL, 0) + cmd(telnet::DO, 0), ""}},
     "Receive echo is on.\r\nReceive binary is on.\r\nTransmit binary is on.\r\n",
     "B11 E10",
     0},
    {"binaryFromTheStart",
     Mode::binary8,
     {{"Welcome", cmd(telnet::DO, 1)}, {"more", ""}},
     "",
     "B11 E00",
     0},
    // inetutils telnetd: agrees to BINARY both ways, then turns its own side
    // off when it finds its program's terminal cooked. The door confirms that
    // once and does not ask again: the host would agree and set its program's
    // terminal raw under it, and a cooked program's line ends would be lost.
    {"hostDropsBinaryAfterAgreeing",
     Mode::standard,
     {{"Welcome", cmd(telnet::DO, 0) + cmd(telnet::WILL, 0)},
      {cmd(telnet::WILL, 0) + cmd(telnet::DO, 0), cmd(telnet::DO, 1)},
      {cmd(telnet::WILL, 1) + cmd(telnet::DO, 6), cmd(telnet::WONT, 6)},
      {cmd(telnet::WONT, 0) + "rz\r\0"s, cmd(telnet::DONT, 0)},
      {"**\x18"s + "B0", ""},
      {cmd(telnet::WONT, 0), ""}},
     "Receive binary is on.\r\nTransmit binary is on.\r\nReceive echo is on.\r\n"
     "\x06 Unknown telnet command\r\nReceive binary is off.\r\nReceive binary is off.\r\n",
     "B01 E10",
     0},
    {"plainCaller",
     Mode::plain,
     {{"Welcome", cmd(telnet::DO, 1)}, {cmd(telnet::DO, 0), cmd(telnet::WONT, 0)}},
     "Transmit binary is off.\r\n",
     "B00 E00",
     0},
};

class Negotiation : public TelnetTest, public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(Negotiation, RequestsFollowTheHostsAnswers) {
    const NegotiationCase& c = GetParam();
    prepare(c.mode, true);
    TelnetDecoder decoder;
    for (size_t i = 0; i < c.exchanges.size(); ++i) {
        const std::string& block = c.exchanges[i].host;
        uint8_t out[relayBufferSize];
        uint32_t count = 0;
        ASSERT_EQ(decodeBlock(relay, decoder, reinterpret_cast<const uint8_t*>(block.data()),
                              static_cast<uint32_t>(block.size()), out, &count),
                  0);
        if (relay.negotiating != 0) {
            ASSERT_EQ(negotiate(relay, decoder.replyBuf), 0);
        }
        EXPECT_EQ(printable(drain(peer)), printable(c.exchanges[i].sent)) << "block " << i;
    }
    EXPECT_EQ(printable(readFile(debugFile)), printable(c.trace));
    EXPECT_EQ(optionState(), c.state);
    EXPECT_EQ(relay.negotiating.load(), c.negotiatingAfter);
}

INSTANTIATE_TEST_SUITE_P(Rows, Negotiation, ::testing::ValuesIn(negotiationCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Failures: the message, the codes, and nothing sent after a failed trace.

struct FailureCase {
    const char* name;
    std::string host;
    bool socketBroken;  // sends fail with the host still there
    bool debugBroken;   // the debug file can't be written
    bool negotiation;
    std::string message;
    int exitCode;
};

const FailureCase failureCases[] = {
    {"replyNotSent", cmd(telnet::DO, 31), true, false, false,
     "Socket protocol negotiation error.\r\n", exitNetwork},
    {"terminalTypeNotSent", ttSend, true, false, false, "Can't send.\r\n", exitNetwork},
    {"requestNotSent", "hello", true, false, true, "Can't send.\r\n", exitNetwork},
    {"unknownOptionTrace", cmd(telnet::WILL, 31), false, true, false,
     "Can't write to debug file.\r\n", exitOutput},
    {"terminalTypeTrace", cmd(telnet::DO, TT), false, true, false, "Can't write to debug file.\r\n",
     exitOutput},
    {"terminalTypeNameTrace", ttSend, false, true, false, "Can't write to debug file.\r\n",
     exitOutput},
    {"optionTrace", cmd(telnet::WILL, 1), false, true, false, "Can't write to debug file.\r\n",
     exitOutput},
};

class Failure : public TelnetTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, SaysWhyAndStops) {
    const FailureCase& c = GetParam();
    prepare(Mode::standard, false);
    // A plain file opened for reading only: every write to it fails.
    char path[] = "/tmp/varnel-readonly-XXXXXX";
    const int created = mkstemp(path);
    ASSERT_GE(created, 0);
    const int readOnly = aboveStandard(open(path, O_RDONLY | O_CLOEXEC));
    unlink(path);
    close(created);
    ASSERT_GE(readOnly, 3);
    if (c.debugBroken) relay.debugHandle = static_cast<HFILE>(readOnly);
    // As a socket it takes no send (it is none), though nothing says the
    // host has gone.
    if (c.socketBroken) relay.socket = readOnly;

    TelnetDecoder decoder;
    uint8_t out[relayBufferSize];
    uint32_t count = 0;
    int result = decodeBlock(relay, decoder, reinterpret_cast<const uint8_t*>(c.host.data()),
                             static_cast<uint32_t>(c.host.size()), out, &count);
    if (c.negotiation) result = negotiate(relay, decoder.replyBuf);
    relay.debugHandle = 0;
    close(readOnly);

    EXPECT_EQ(result, 1);
    EXPECT_EQ(relay.running.load(), 0);
    EXPECT_EQ(relay.exitCode.load(), c.exitCode);
    EXPECT_EQ(relay.endingThread.load(), threadMain);
    EXPECT_EQ(readFile(captureFile), c.message);
    EXPECT_EQ(printable(drain(peer)), "") << "no answer after a failed trace";
}

INSTANTIATE_TEST_SUITE_P(Rows, Failure, ::testing::ValuesIn(failureCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The host has closed: the first answer finds it gone. That is no failure:
// the rest of the block is decoded for the caller, every later answer and
// request is dropped, and nothing is said; the receive loop ends the run
// when its next read finds the close.
TEST_F(TelnetTest, HostGoneMidBlockStillDecodesTheRest) {
    prepare(Mode::standard, true);
    close(peer);
    peer = -1;
    const std::string text = "All nodes are busy, call back later\r\n";
    const Outcome o = feed({cmd(telnet::DO, 31) + cmd(telnet::DO, TT) + text + ttSend}, true);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(printable(o.data), printable(text));
    EXPECT_EQ(o.caller, "");
    EXPECT_TRUE(relay.hostSender.hostGone());
    EXPECT_EQ(relay.running.load(), 1);
    // The trace is as it would be with the host there.
    EXPECT_EQ(printable(o.debug),
              printable("\x1f" + unknown + "Terminal mode capabilities requested.\r\n" +
                        "vt100 is new terminal type.\r\n"));
}

// ---------------------------------------------------------------------------
// The receive loop on a socket pair, running on its own thread.

class ReceiveLoop : public TelnetTest, public ::testing::WithParamInterface<LinePacing> {
protected:
    void start() {
        prepare(Mode::standard, false);
        relay.pacing = GetParam();
        rawFile = tempFile();
        ASSERT_GE(rawFile, 0);
        relay.rawLogHandle = static_cast<HFILE>(rawFile);
        relay.netInBuf = inBuf;
        relay.netOutBuf = outBuf;
        relay.smallRead = 5;
        relay.idleSleepMs = 1;
        relay.netSleepMs = 1;
        relay.socketOpen = 1;
        loop = std::thread([this] { result = receiveLoop(relay); });
    }

    void TearDown() override {
        if (loop.joinable()) {
            stop(relay, exitNormal, threadMain);
            loop.join();
        }
        if (rawFile >= 0) close(rawFile);
        relay.netInBuf = nullptr;
        relay.netOutBuf = nullptr;
        TelnetTest::TearDown();
    }

    void hostSends(const std::string& bytes) {
        ASSERT_EQ(send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Waits until the loop has sent exactly `expected` (more would also fail).
    void expectSent(const std::string& expected) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) got += drain(peer);
        }
        EXPECT_EQ(printable(got), printable(expected));
    }

    void expectCaller(const std::string& expected) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((got = readFile(captureFile)).size() < expected.size() &&
               std::chrono::steady_clock::now() < deadline) {
            poll(nullptr, 0, 10);
        }
        EXPECT_EQ(printable(got), printable(expected));
    }

    int rawFile = -1;
    // Exactly the pacing's block, so that the sanitizers catch a read beyond it.
    std::unique_ptr<uint8_t[]> in = std::make_unique<uint8_t[]>(GetParam().hostBlock);
    std::unique_ptr<uint8_t[]> out = std::make_unique<uint8_t[]>(GetParam().hostBlock);
    uint8_t* inBuf = in.get();
    uint8_t* outBuf = out.get();
    std::thread loop;
    int result = -1;
};

TEST_P(ReceiveLoop, RelaysNegotiatesAndEndsWhenTheHostCloses) {
    start();
    // Text mode first: the NUL of CR NUL comes off. Binary next: every byte.
    const std::string first = "Hello\r\x00\xc1"s + cmd(telnet::DO, TT);
    hostSends(first);
    expectSent(cmd(telnet::WILL, TT) + cmd(telnet::DO, 0) + cmd(telnet::WILL, 0));
    expectCaller("Hello\r\xc1");

    const std::string second = cmd(telnet::WILL, 0) + cmd(telnet::DO, 0) + ttSend + "\r\x00\xc1"s;
    hostSends(second);
    expectSent(ttIs("vt100") + cmd(telnet::DO, 1));
    expectCaller("Hello\r\xc1\r\x00\xc1"s);

    shutdown(peer, SHUT_WR);
    loop.join();
    EXPECT_EQ(result, exitNormal);
    EXPECT_EQ(relay.exitCode.load(), exitNormal);
    EXPECT_EQ(relay.endingThread.load(), threadMain);
    EXPECT_EQ(printable(readFile(rawFile)), printable(first + second)) << "raw log is verbatim";
    EXPECT_EQ(printable(readFile(captureFile)), printable("Hello\r\xc1\r\x00\xc1"s))
        << "no message";
}

// A host that greets and hangs up at once: it asks for options, says why it
// can't take the call and closes before the loop's first read. The first
// answer finds it gone; the greeting still reaches the caller and the raw log
// whole, and the run ends as for the host's close.
TEST_P(ReceiveLoop, HostThatGreetsAndClosesAtOnceIsHeardToTheEnd) {
    const std::string greeting = cmd(telnet::DO, 31) + cmd(telnet::DO, 32) + cmd(telnet::WILL, 33) +
                                 "All nodes are busy, call back later\r\n";
    hostSends(greeting);
    close(peer);
    peer = -1;
    start();
    loop.join();
    EXPECT_EQ(result, exitNormal);
    EXPECT_EQ(relay.endingThread.load(), threadMain);
    EXPECT_EQ(printable(readFile(captureFile)),
              printable("All nodes are busy, call back later\r\n"));
    EXPECT_EQ(printable(readFile(rawFile)), printable(greeting));
}

TEST_P(ReceiveLoop, StopElsewhereEndsTheLoopWithThatCode) {
    start();
    hostSends("x");
    expectCaller("x");
    stop(relay, exitCarrierLost, threadComm);
    loop.join();
    EXPECT_EQ(result, exitCarrierLost);
    EXPECT_EQ(relay.endingThread.load(), threadComm);
    EXPECT_EQ(readFile(captureFile), "x") << "no receive error is reported";
}

// Far more than a block, with commands between the data: every data byte
// reaches the caller once and in order, and the raw log holds it all.
TEST_P(ReceiveLoop, LongOutputArrivesWholeWhateverTheBlockSize) {
    start();
    std::string sent = cmd(telnet::WILL, 0);
    std::string shown;
    for (int i = 0; sent.size() < 100000; ++i) {
        const char c = char('a' + i % 26);
        sent += c;
        shown += c;
        if (i % 5000 == 4999) sent += "\xff\xf1"s;  // NOP, dropped
    }
    hostSends(sent);
    expectCaller(shown);
    shutdown(peer, SHUT_WR);
    loop.join();
    EXPECT_EQ(result, exitNormal);
    EXPECT_EQ(readFile(rawFile).size(), sent.size());
}

constexpr LinePacing paced{};
constexpr LinePacing unpaced{false, relayBufferMax, relayBufferMax};
INSTANTIATE_TEST_SUITE_P(Pacings, ReceiveLoop, ::testing::Values(paced, unpaced),
                         [](const auto& row) {
                             return std::string(row.param.pauses ? "Paced" : "Unpaced");
                         });

TEST_F(TelnetTest, ReceiveErrorIsReportedAndStops) {
    prepare(Mode::standard, false);
    uint8_t in[relayBufferSize];
    uint8_t out[relayBufferSize];
    relay.netInBuf = in;
    relay.netOutBuf = out;
    relay.idleSleepMs = 1;
    // A directory: neither a socket nor anything a read takes (a program's
    // terminal is read where a socket is not), so the read fails.
    const int directory = aboveStandard(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    relay.socket = directory;
    const int result = receiveLoop(relay);
    close(directory);
    relay.netInBuf = nullptr;
    relay.netOutBuf = nullptr;
    EXPECT_EQ(result, exitNetwork);
    EXPECT_EQ(relay.endingThread.load(), threadMain);
    EXPECT_EQ(readFile(captureFile), "Receiving error on socket.\r\n");
}

TEST_F(TelnetTest, ReceiveLoopDoesNothingOnceStopped) {
    prepare(Mode::standard, false);
    stop(relay, exitKeyboard, threadKeyboard);
    EXPECT_EQ(receiveLoop(relay), exitKeyboard);
    EXPECT_EQ(drain(peer), "");
}

}  // namespace
