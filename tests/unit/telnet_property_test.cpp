// Properties of the telnet decoder and its negotiation that single transcripts
// can't show: the same bytes in any blocks decode alike, long storms of
// option commands get exactly one well-formed answer where one is due while
// memory stays flat, an endless subnegotiation holds nothing back, and every
// two-byte command lands correctly in every decoder state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/relay.h"
#include "net/telnet.h"
#include "support/bytes.h"
#include "support/telnet_setup.h"

using namespace std::string_literals;
using varneltest::printable;

namespace {

constexpr uint8_t IAC = telnet::IAC;
constexpr uint8_t TT = telnet::optTerminalType;

using varneltest::aboveStandard;
using Mode = varneltest::TelnetMode;
const auto cmd = varneltest::telnetCommand;
const std::string ttSend = varneltest::termTypeSend();
const auto ttIs = varneltest::termTypeIs;

// How much resident memory a run may gain without keeping anything: room for
// allocator caches and sanitizer shadow, far below what a decoder that kept
// a command's worth per command (or the megabyte) would take.
constexpr long memoryMarginKiB = 8 * 1024;

long residentKiB() {
    long size = 0;
    long resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    const int got = std::fscanf(statm, "%ld %ld", &size, &resident);
    std::fclose(statm);
    return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Our replies parse as IAC verb option and TERMINAL-TYPE IS frames whose
// names alternate from "vt100"; a 7-bit caller agrees to neither BINARY nor
// TERMINAL-TYPE.
::testing::AssertionResult wellFormed(const std::string& sent, Mode mode) {
    const auto* s = reinterpret_cast<const uint8_t*>(sent.data());
    int names = 0;
    for (size_t i = 0; i < sent.size();) {
        if (sent.size() - i < 3 || s[i] != IAC) {
            return ::testing::AssertionFailure()
                   << "stray bytes at " << i << " of " << printable(sent);
        }
        if (s[i + 1] == telnet::SB) {
            const std::string expected = ttIs(names++ % 2 == 0 ? "vt100" : "DEC-VT100");
            if (mode == Mode::plain || sent.compare(i, expected.size(), expected) != 0) {
                return ::testing::AssertionFailure()
                       << "bad subnegotiation at " << i << " of " << printable(sent);
            }
            i += expected.size();
            continue;
        }
        const uint8_t verb = s[i + 1];
        const uint8_t option = s[i + 2];
        const bool agrees = verb == telnet::WILL || verb == telnet::DO;
        const bool ours =
            option == telnet::optEcho || (mode != Mode::plain && (option == 0 || option == TT));
        if (verb < telnet::WILL || (agrees && !ours)) {
            return ::testing::AssertionFailure()
                   << "bad command at " << i << " of " << printable(sent);
        }
        i += 3;
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> cutAt(const std::string& s, std::vector<size_t> cuts) {
    std::vector<std::string> blocks;
    size_t from = 0;
    cuts.push_back(s.size());
    for (size_t cut : cuts) {
        if (cut > from) blocks.push_back(s.substr(from, cut - from));
        from = cut;
    }
    return blocks;
}

std::vector<std::string> byteByByte(const std::string& s) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < s.size(); ++i) cuts.push_back(i);
    return cutAt(s, cuts);
}

// Every IAC ends its block, so each command is split right after its IAC.
std::vector<std::string> afterEveryIac(const std::string& s) {
    std::vector<size_t> cuts;
    for (size_t i = 0; i < s.size(); ++i) {
        if (uint8_t(s[i]) == IAC) cuts.push_back(i + 1);
    }
    return cutAt(s, cuts);
}

class TelnetProperty : public ::testing::Test {
protected:
    struct Outcome {
        std::string sent;
        std::string data;
        std::string trace;
        std::string state;
        int result = 0;
    };

    void SetUp() override {
        ASSERT_TRUE(varneltest::openHostPair(&mine, &peer));
        // Every reply is a send of its own, and a local socket counts each
        // against its buffer with its overhead: a block of 341 commands must
        // not fill it before the test drains it.
        const int sendBuffer = 1 << 20;
        ASSERT_EQ(setsockopt(mine, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
        char path[] = "/tmp/varnel-telnet-property-XXXXXX";
        debugFile = aboveStandard(mkstemp(path));
        ASSERT_GE(debugFile, 3);
        unlink(path);
    }

    void TearDown() override {
        relay.running = 0;
        relay.socketOpen = 0;
        relay.socket = 0;
        relay.debugHandle = 0;
        for (int fd : {mine, peer, debugFile}) {
            if (fd >= 0) close(fd);
        }
    }

    void prepare(Mode mode, bool debug = false) {
        varneltest::relayForTelnet(mine, mode);
        ASSERT_EQ(ftruncate(debugFile, 0), 0);
        lseek(debugFile, 0, SEEK_SET);
        relay.debugHandle = debug ? HFILE(debugFile) : 0;
        std::string stale;
        drain(&stale);
    }

    // Appends whatever we have sent so far to *sent.
    void drain(std::string* sent) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            sent->append(buffer, size_t(n));
        }
    }

    std::string trace() {
        std::string got;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(debugFile, buffer, sizeof buffer, at);
            if (n <= 0) break;
            got.append(buffer, size_t(n));
            at += n;
        }
        return got;
    }

    // One block through the decoder; the data is appended to *data.
    int decode(TelnetDecoder& decoder, const std::string& block, std::string* data) {
        uint8_t out[relayBufferSize];
        uint32_t count = 0;
        EXPECT_LE(block.size(), relayBufferSize);
        const int result =
            decodeBlock(relay, decoder, reinterpret_cast<const uint8_t*>(block.data()),
                        uint32_t(block.size()), out, &count);
        EXPECT_LE(count, block.size()) << "decoded data longer than its block";
        data->append(reinterpret_cast<const char*>(out), count);
        return result;
    }

    Outcome feed(const std::vector<std::string>& blocks) {
        Outcome o;
        TelnetDecoder decoder;
        for (const std::string& block : blocks) {
            o.result = decode(decoder, block, &o.data);
            drain(&o.sent);
            if (o.result != 0) break;
        }
        o.trace = trace();
        o.state = std::to_string(relay.binary.in) + std::to_string(relay.binary.out) +
                  std::to_string(relay.echo.in) + std::to_string(relay.echo.out);
        return o;
    }

    int mine = -1;
    int peer = -1;
    int debugFile = -1;
};

// ---------------------------------------------------------------------------
// Sessions built from the transcript shapes, decoded whole, cut at every
// offset, byte by byte and with every IAC ending its block, in every mode.

const std::string shapes[] = {
    "A\x00"
    "B\xc1\x80\xff\xffZ"s,  // 8 bits or masked, NUL, IAC IAC
    "e\r\x00\x00"
    "f\r\n"s,  // CR NUL, then a lone NUL
    "a\xff\xf1"
    "b\xff\xf9"
    "c\xff\xf0"
    "d\xff\x01"s,                 // commands that vanish
    "\x81\xff\xfb\x00\x81\x00"s,  // WILL BINARY, then data
    cmd(telnet::DO, 0) + cmd(telnet::DONT, 0) + cmd(telnet::WONT, 0),
    cmd(telnet::WILL, 1) + cmd(telnet::WILL, 1) + cmd(telnet::DO, 1) + cmd(telnet::WONT, 1),
    cmd(telnet::DO, TT) + ttSend + "x" + ttSend + cmd(telnet::WILL, TT) + ttSend,
    cmd(telnet::DO, 31) + cmd(telnet::WILL, 38) + cmd(telnet::DO, 255) + "login:",
    "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0"s +
        "\xff\xfa\x18\x01"
        "ab\xff\xf0"s,
    ttIs("abc"),
};

std::vector<std::string> sessions() {
    std::string forward;
    std::string backward;
    std::string interleaved;
    const size_t count = std::size(shapes);
    for (size_t i = 0; i < count; ++i) {
        forward += shapes[i];
        backward += shapes[count - 1 - i];
        interleaved += shapes[(i * 4) % count];
    }
    return {forward, backward, interleaved};
}

TEST_F(TelnetProperty, SessionsDecodeAlikeInAnyBlocks) {
    for (Mode mode : {Mode::standard, Mode::binary8, Mode::plain}) {
        for (const std::string& session : sessions()) {
            const std::string where = "mode " + std::to_string(int(mode)) + " session " +
                                      printable(session.substr(0, 12));
            prepare(mode, true);
            const Outcome whole = feed({session});
            ASSERT_EQ(whole.result, 0) << where;
            EXPECT_TRUE(wellFormed(whole.sent, mode)) << where;
            EXPECT_FALSE(whole.sent.empty()) << where;

            std::vector<std::pair<std::string, std::vector<std::string>>> ways = {
                {"byte by byte", byteByByte(session)}, {"after every IAC", afterEveryIac(session)}};
            for (size_t cut = 1; cut < session.size(); ++cut) {
                ways.push_back({"cut at " + std::to_string(cut), cutAt(session, {cut})});
            }
            for (const auto& [how, blocks] : ways) {
                prepare(mode, true);
                const Outcome o = feed(blocks);
                ASSERT_EQ(o.result, 0) << where << ", " << how;
                EXPECT_EQ(printable(o.sent), printable(whole.sent)) << where << ", " << how;
                EXPECT_EQ(printable(o.data), printable(whole.data)) << where << ", " << how;
                EXPECT_EQ(printable(o.trace), printable(whole.trace)) << where << ", " << how;
                EXPECT_EQ(o.state, whole.state) << where << ", " << how;
            }
        }
    }
}

// Each block ends in IAC: what follows in the next block completes it.
TEST_F(TelnetProperty, IacAtEveryBlockEnd) {
    prepare(Mode::standard);
    const Outcome o = feed({"a\xff"s,
                            "\xff"
                            "b\xff"s,
                            "\xfd\x01"
                            "c\xff"s,
                            "\xfa\x18\x01\xff"s,
                            "\xf0"
                            "d\xff"s,
                            "\xf1"
                            "e\xff"s});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(printable(o.data), printable("a\xff"
                                           "bcde"s));
    EXPECT_EQ(printable(o.sent), printable(cmd(telnet::WONT, 1) + ttIs("vt100")));
}

// ---------------------------------------------------------------------------
// Negotiation storms: 10^5 commands in the receive loop's 1024-byte blocks
// (so commands straddle blocks). Every command whose answer is due gets
// exactly one, in order; repeating the state in force gets none; resident
// memory does not grow with the storm.

struct Storm {
    const char* name;
    Mode mode;
    std::string setup;  // sent first, answered as `setupReplies`
    std::string setupReplies;
    std::vector<std::string> cycle;    // the storm repeats these commands
    std::vector<std::string> replies;  // the answer to each, "" for none
};

const Storm storms[] = {
    {"binaryHostSide",
     Mode::standard,
     "",
     "",
     {cmd(telnet::WILL, 0), cmd(telnet::WONT, 0)},
     {cmd(telnet::DO, 0), cmd(telnet::DONT, 0)}},
    {"binaryOurSide",
     Mode::standard,
     "",
     "",
     {cmd(telnet::DO, 0), cmd(telnet::DONT, 0)},
     {cmd(telnet::WILL, 0), cmd(telnet::WONT, 0)}},
    {"binaryPlainCallerRefusedEveryTime",
     Mode::plain,
     "",
     "",
     {cmd(telnet::WILL, 0), cmd(telnet::DO, 0)},
     {cmd(telnet::DONT, 0), cmd(telnet::WONT, 0)}},
    {"echoHostSide",
     Mode::standard,
     "",
     "",
     {cmd(telnet::WILL, 1), cmd(telnet::WONT, 1)},
     {cmd(telnet::DO, 1), cmd(telnet::DONT, 1)}},
    {"echoOurSideRefused",
     Mode::standard,
     "",
     "",
     {cmd(telnet::DO, 1), cmd(telnet::DONT, 1)},
     {cmd(telnet::WONT, 1), ""}},
    {"terminalType",
     Mode::standard,
     "",
     "",
     {cmd(telnet::DO, TT), cmd(telnet::DONT, TT), cmd(telnet::WILL, TT), cmd(telnet::WONT, TT)},
     {cmd(telnet::WILL, TT), cmd(telnet::WONT, TT), cmd(telnet::DONT, TT), ""}},
    {"terminalTypeAgreementConfirmed",
     Mode::standard,
     cmd(telnet::DO, TT),
     cmd(telnet::WILL, TT),
     {cmd(telnet::DO, TT)},
     {""}},
    // Each request is refused; its confirmation is not answered.
    {"unknownOptions",
     Mode::standard,
     "",
     "",
     {cmd(telnet::DO, 31), cmd(telnet::WONT, 31), cmd(telnet::WILL, 200), cmd(telnet::DONT, 200)},
     {cmd(telnet::WONT, 31), "", cmd(telnet::DONT, 200), ""}},
    {"unknownOptionRefusalsConfirmed",
     Mode::standard,
     "",
     "",
     {cmd(telnet::WONT, 31), cmd(telnet::DONT, 31)},
     {"", ""}},
    {"binaryInForceRepeated",
     Mode::standard,
     cmd(telnet::WILL, 0) + cmd(telnet::DO, 0),
     cmd(telnet::DO, 0) + cmd(telnet::WILL, 0),
     {cmd(telnet::WILL, 0), cmd(telnet::DO, 0)},
     {"", ""}},
    {"echoOffRepeated",
     Mode::standard,
     "",
     "",
     {cmd(telnet::WONT, 1), cmd(telnet::DONT, 1)},
     {"", ""}},
    {"binaryOffRepeatedInBinaryMode",
     Mode::binary8,
     cmd(telnet::WONT, 0) + cmd(telnet::DONT, 0),
     cmd(telnet::DONT, 0) + cmd(telnet::WONT, 0),
     {cmd(telnet::WONT, 0), cmd(telnet::DONT, 0)},
     {"", ""}},
};

void PrintTo(const Storm& storm, std::ostream* os) {
    *os << storm.name;
}

class NegotiationStorm : public TelnetProperty, public ::testing::WithParamInterface<Storm> {};

TEST_P(NegotiationStorm, OneWellFormedAnswerPerDueCommandAndFlatMemory) {
    const Storm& storm = GetParam();
    constexpr size_t commands = 100000;
    constexpr size_t commandSize = 3;
    prepare(storm.mode);
    TelnetDecoder decoder;
    std::string data;
    std::string sent;
    ASSERT_EQ(decode(decoder, storm.setup, &data), 0);
    drain(&sent);
    ASSERT_EQ(printable(sent), printable(storm.setupReplies));

    // The buffers of the storm are sized once, so the measurement sees only
    // what the decoder itself might keep.
    std::string block(relayBufferSize, '\0');
    std::string expected;
    expected.reserve(16 * relayBufferSize);
    sent.reserve(16 * relayBufferSize);
    const size_t total = commands * commandSize;
    long before = -1;
    size_t answered = 0;  // commands whose answer has been checked
    size_t replies = 0;
    for (size_t at = 0; at < total;) {
        if (at >= total / 10 && before < 0) before = residentKiB();  // after a warm-up
        const size_t n = std::min<size_t>(relayBufferSize, total - at);
        block.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const size_t k = (at + i) / commandSize;
            block[i] = storm.cycle[k % storm.cycle.size()][(at + i) % commandSize];
        }
        at += n;
        ASSERT_EQ(decode(decoder, block, &data), 0);
        sent.clear();
        drain(&sent);
        expected.clear();
        for (; answered < at / commandSize; ++answered) {
            const std::string& reply = storm.replies[answered % storm.replies.size()];
            expected += reply;
            replies += reply.empty() ? 0 : 1;
        }
        // Compared plainly first: building messages for every block would
        // itself grow the heap the measurement watches.
        if (sent != expected) {
            ASSERT_EQ(printable(sent), printable(expected)) << "block ending at byte " << at;
        }
    }
    const long after = residentKiB();
    EXPECT_EQ(data, "") << "commands are not data";
    EXPECT_EQ(relay.running.load(), 1);
    EXPECT_EQ(answered, commands);
    size_t due = 0;
    for (const std::string& reply : storm.replies) due += reply.empty() ? 0 : 1;
    EXPECT_EQ(replies, commands / storm.cycle.size() * due);
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, memoryMarginKiB)
        << "resident KiB before " << before << ", after " << after;
}

INSTANTIATE_TEST_SUITE_P(Rows, NegotiationStorm, ::testing::ValuesIn(storms),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// A megabyte of subnegotiation that never ends with IAC SE. The decoder
// keeps no subnegotiation buffer: it leaves the subnegotiation at the first
// byte that doesn't fit, so the rest is data and nothing piles up; what comes
// after is decoded as usual.

TEST_F(TelnetProperty, EndlessSubnegotiationHoldsNothingBack) {
    constexpr size_t payloadSize = 1 << 20;
    struct Opening {
        std::string bytes;  // IAC SB and what fits of the subnegotiation
        Mode mode;
    };
    const Opening openings[] = {
        {"\xff\xfa"s, Mode::binary8},               // an option other than TERMINAL-TYPE
        {"\xff\xfa\x18"s, Mode::standard},          // TERMINAL-TYPE, then no SEND
        {"\xff\xfa\x18\x01"s, Mode::binary8},       // SEND, then no IAC
        {"\xff\xfa\x18\x01\xff"s, Mode::standard},  // SEND IAC, then no SE
    };
    for (const Opening& opening : openings) {
        prepare(opening.mode);
        TelnetDecoder decoder;
        std::string data;
        ASSERT_EQ(decode(decoder, opening.bytes, &data), 0);
        ASSERT_EQ(data, "");
        // Payload bytes 2..254: no IAC, and the first fits none of the
        // openings, so it is dropped and everything after it is data. Each
        // block is checked and forgotten, so resident memory shows only what
        // the decoder might keep.
        std::string block;
        std::string expected;
        block.reserve(relayBufferSize);
        expected.reserve(relayBufferSize);
        data.reserve(relayBufferSize);
        const long before = residentKiB();
        for (size_t at = 0; at < payloadSize;) {
            block.clear();
            expected.clear();
            for (; block.size() < relayBufferSize && at < payloadSize; ++at) {
                const auto b = uint8_t(2 + at % 253);
                block += char(b);
                if (at == 0) continue;
                expected += char(b);  // a graphics caller's text keeps every bit
            }
            data.clear();
            ASSERT_EQ(decode(decoder, block, &data), 0);
            if (data != expected) {
                ASSERT_EQ(printable(data), printable(expected))
                    << "after " << printable(opening.bytes) << ", block ending at byte " << at;
            }
        }
        const long after = residentKiB();
        data.clear();
        ASSERT_EQ(decode(decoder, "hello"s + cmd(telnet::DO, 31), &data), 0);
        std::string sent;
        drain(&sent);
        EXPECT_EQ(data, "hello") << "after " << printable(opening.bytes);
        EXPECT_EQ(printable(sent), printable(cmd(telnet::WONT, 31)));
        EXPECT_LT(after - before, memoryMarginKiB)
            << "resident KiB before " << before << ", after " << after;
    }
}

// ---------------------------------------------------------------------------
// IAC x for every byte x, in each of the seven decoder states, followed by a
// probe ("z" then IAC DO 31) that shows which state the pair left behind.

struct StateEntry {
    const char* name;
    std::string prefix;  // drives a fresh decoder into the state
};

const StateEntry states[] = {
    {"Data", ""},
    {"Iac", "\xff"s},
    {"Verb", "\xff\xfd"s},
    {"Sb", "\xff\xfa"s},
    {"SbTermType", "\xff\xfa\x18"s},
    {"SbSend", "\xff\xfa\x18\x01"s},
    {"SbSendIac", "\xff\xfa\x18\x01\xff"s},
};

struct Effect {
    std::string data;
    std::string sent;
};

// A data byte as the caller gets it: a plain caller's text is cut to 7 bits.
char shown(uint8_t b, Mode mode) {
    return char(mode == Mode::plain ? b & 0x7F : b);
}

// What the decoder must do with IAC x after the prefix of `state`, then the probe.
Effect expectedEffect(const std::string& state, uint8_t x, Mode mode) {
    Effect e;
    const bool ansi = mode != Mode::plain;
    enum { data, iac, verb, sb } after = data;  // where the pair leaves the decoder
    uint8_t pendingVerb = 0;
    auto dataByte = [&](uint8_t b) {
        if (b == IAC) {
            after = iac;
        } else if (b != 0 || mode != Mode::plain) {  // no CR before it here
            e.data += shown(b, mode);
        }
    };
    if (state == "Data") {
        // IAC x is a command.
        if (x == telnet::SB) {
            after = sb;
        } else if (x >= telnet::WILL && x <= telnet::DONT) {
            after = verb;
            pendingVerb = x;
        } else if (x == IAC) {
            e.data += char(IAC);
        }
    } else if (state == "Iac") {
        e.data += char(IAC);  // IAC IAC, then x is data
        dataByte(x);
    } else if (state == "Verb") {
        e.sent += cmd(telnet::WONT, IAC);  // DO 255: an option we don't know
        dataByte(x);
    } else if (state == "SbSend") {
        // IAC SE completes the request; anything else is dropped.
        if (x == telnet::SE && ansi) e.sent += ttIs("vt100");
    } else {
        dataByte(x);  // IAC didn't fit the subnegotiation: dropped
    }
    // The probe.
    switch (after) {
        case data:
            e.data += "z";
            break;
        case verb:
            // 'z' is an option we don't know: WILL and DO of it are
            // refused, WONT and DONT of it confirm that it is off.
            if (pendingVerb == telnet::WILL) e.sent += cmd(telnet::DONT, 'z');
            if (pendingVerb == telnet::DO) e.sent += cmd(telnet::WONT, 'z');
            break;
        case iac:  // IAC z: a command we ignore
        case sb:   // SB z: a subnegotiation we don't know
            break;
    }
    e.sent += cmd(telnet::WONT, 31);
    return e;
}

TEST_F(TelnetProperty, EveryTwoByteCommandInEveryState) {
    const std::string probe = "z"s + cmd(telnet::DO, 31);
    for (Mode mode : {Mode::standard, Mode::binary8, Mode::plain}) {
        for (const StateEntry& state : states) {
            for (int x = 0; x < 256; ++x) {
                const std::string pair = {char(IAC), char(x)};
                const Effect expected = expectedEffect(state.name, uint8_t(x), mode);
                const std::string where = std::string(state.name) + " IAC " + std::to_string(x) +
                                          " mode " + std::to_string(int(mode));
                // Whole, then with the pair alone in its block, then its two
                // bytes apart.
                for (const auto& blocks :
                     {std::vector<std::string>{state.prefix + pair + probe},
                      cutAt(state.prefix + pair + probe,
                            {state.prefix.size(), state.prefix.size() + 2}),
                      cutAt(state.prefix + pair + probe, {state.prefix.size() + 1})}) {
                    prepare(mode);
                    const Outcome o = feed(blocks);
                    ASSERT_EQ(o.result, 0) << where;
                    ASSERT_EQ(printable(o.data), printable(expected.data)) << where;
                    ASSERT_EQ(printable(o.sent), printable(expected.sent)) << where;
                }
            }
        }
    }
}

}  // namespace
