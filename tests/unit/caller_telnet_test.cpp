// The caller's side of telnet as transcripts: what the caller's client sends
// -> the data that goes on and the door's answers. Every transcript runs
// whole, split at every offset and byte by byte, and must not change. Then
// the option states after a transcript, the opening offers, 0xFF doubling and
// a subnegotiation that never ends.
#include "line/caller_telnet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/telnet.h"
#include "support/bytes.h"

using namespace std::string_literals;
using varneltest::printable;

namespace {

std::string cmd(uint8_t verb, uint8_t option) {
    return {static_cast<char>(telnet::IAC), static_cast<char>(verb), static_cast<char>(option)};
}

const std::string willEcho = cmd(telnet::WILL, telnet::optEcho);
const std::string willSga = cmd(telnet::WILL, telnet::optSuppressGoAhead);
const std::string willBinary = cmd(telnet::WILL, telnet::optBinary);
const std::string doBinary = cmd(telnet::DO, telnet::optBinary);
const std::string naws80x24 = "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0"s;
const std::string sendTermType = "\xff\xfa\x18\x01\xff\xf0"s;
const std::string askTerminal =
    cmd(telnet::DO, telnet::optTerminalType) + cmd(telnet::DO, telnet::optNaws);

struct Decoded {
    std::string data;
    std::string replies;
    std::string commands;  // for the host, in the order they came
};

// Runs the chunks through a machine that has made its offers.
Decoded run(CallerTelnet& machine, const std::vector<std::string>& chunks) {
    Decoded got;
    for (const std::string& chunk : chunks) {
        const auto* in = reinterpret_cast<const uint8_t*>(chunk.data());
        const auto n = static_cast<uint32_t>(chunk.size());
        std::vector<uint8_t> data(n + 1);
        std::vector<uint8_t> replies(callerRepliesMax(n));
        for (uint32_t at = 0; at < n;) {
            const CallerDecoded result =
                machine.decode(in + at, n - at, data.data(), replies.data());
            EXPECT_GT(result.consumed, 0u);
            EXPECT_LE(result.dataCount, result.consumed);
            EXPECT_LE(result.replyCount, callerRepliesMax(n - at));
            got.data.append(reinterpret_cast<char*>(data.data()), result.dataCount);
            got.replies.append(reinterpret_cast<char*>(replies.data()), result.replyCount);
            if (result.command != 0) got.commands += char(result.command);
            at += result.consumed;
        }
    }
    return got;
}

CallerTelnet started(bool graphics) {
    CallerTelnet machine;
    uint8_t offers[callerOffersMax];
    machine.start(graphics, offers);
    return machine;
}

struct Transcript {
    const char* name;
    bool graphics;
    std::string fromCaller;
    std::string data;        // what goes on to the host and the echo
    std::string replies;     // what the door answers on the line
    std::string commands{};  // handed on for the host
};

const Transcript transcripts[] = {
    {"PlainData", true, "dir *.txt\r\n", "dir *.txt\r\n", ""},
    {"DoubledIacIsOneDataByte", true,
     "a\xff\xff"
     "b",
     "a\xff"
     "b",
     ""},
    // The client accepts every offer: answers are not answered.
    {"AcceptedOffersGetNoAnswer", true,
     cmd(telnet::DO, telnet::optEcho) + cmd(telnet::DO, telnet::optSuppressGoAhead) + doBinary +
         willBinary + "x",
     "x", ""},
    {"NawsReportNeverReachesTheHost", true, "a" + naws80x24 + "b", "ab", ""},
    {"SubnegotiationWithDoubledIacInside", true,
     "\xff\xfa\x18\x00xterm\xff\xff\xff\xf0"
     "z"s,
     "z", ""},
    // The client agrees to tell its size and type: the type is asked for, once.
    {"TerminalTypeAndNawsAgreed", true,
     cmd(telnet::WILL, telnet::optNaws) + cmd(telnet::WILL, telnet::optTerminalType) +
         cmd(telnet::WILL, telnet::optTerminalType),
     "", sendTermType},
    {"TerminalTypeOfferedAfterRefusalIsAskedFor", false,
     cmd(telnet::WONT, telnet::optTerminalType) + cmd(telnet::WILL, telnet::optTerminalType), "",
     cmd(telnet::DO, telnet::optTerminalType) + sendTermType},
    {"UnknownRequestForOurSideRefused", true, cmd(telnet::DO, 5), "", cmd(telnet::WONT, 5)},
    // Turning off what is off changes nothing and is not answered.
    {"TurningOffWhatIsOffGetsNoAnswer", true,
     cmd(telnet::WONT, 5) + cmd(telnet::DONT, 5) + cmd(telnet::WONT, telnet::optEcho), "", ""},
    {"ClientMayNotEcho", true, cmd(telnet::WILL, telnet::optEcho), "",
     cmd(telnet::DONT, telnet::optEcho)},
    {"ClientMaySuppressGoAhead", true, willSga + willSga, "",
     cmd(telnet::DO, telnet::optSuppressGoAhead)},
    // Once on, a repeated request changes nothing; turning it off is answered once.
    {"EchoOnThenOff", true,
     cmd(telnet::DO, telnet::optEcho) + cmd(telnet::DO, telnet::optEcho) +
         cmd(telnet::DONT, telnet::optEcho) + cmd(telnet::DONT, telnet::optEcho),
     "", cmd(telnet::WONT, telnet::optEcho)},
    {"DeclinedOfferIsNotAnswered", true, cmd(telnet::DONT, telnet::optBinary), "", ""},
    {"PlainCallerRefusesBinary", false, willBinary + doBinary, "",
     cmd(telnet::DONT, telnet::optBinary) + cmd(telnet::WONT, telnet::optBinary)},
    {"OtherCommandsDropped", true,
     "a\xff\xf1"
     "b\xff\xf9"
     "c\xff\xf2\xff\xf0"
     "d"s,
     "abcd", ""},
    {"CommandsForTheHostHandedOn", false, "a\xff\xf4\xff\xf3\xff\xf5\xff\xf6\xff\xf7\xff\xf8z"s,
     "az", "", "\xf4\xf3\xf5\xf6\xf7\xf8"},
    // CR NUL is a bare CR while the client sends text, NUL and all in binary.
    {"CrNulIsCrInText", false, "a\r\0b\r\n"s, "a\rb\r\n", ""},
    {"CrNulStaysInBinary", true, willBinary + "a\r\0b"s, "a\r\0b"s, ""},
    {"NulAloneIsData", false, "a\0b"s, "a\0b"s, ""},
    // A command inside a subnegotiation ends it and counts as a command.
    {"CommandEndsAnUnfinishedSubnegotiation", true, "\xff\xfa\x1f\x00" + cmd(telnet::WILL, 5) + "q",
     "q", cmd(telnet::DONT, 5)},
};

void PrintTo(const Transcript& row, std::ostream* out) {
    *out << row.name;
}

class CallerTranscript : public ::testing::TestWithParam<Transcript> {};

TEST_P(CallerTranscript, SameResultWholeSplitAndByteByByte) {
    const Transcript& row = GetParam();
    std::vector<std::vector<std::string>> splits = {{row.fromCaller}};
    for (size_t at = 1; at < row.fromCaller.size(); ++at) {
        splits.push_back({row.fromCaller.substr(0, at), row.fromCaller.substr(at)});
    }
    std::vector<std::string> bytes;
    for (char c : row.fromCaller) bytes.push_back(std::string(1, c));
    splits.push_back(bytes);

    for (const auto& chunks : splits) {
        CallerTelnet machine = started(row.graphics);
        const Decoded got = run(machine, chunks);
        EXPECT_EQ(printable(got.data), printable(row.data)) << chunks.size() << " chunks";
        EXPECT_EQ(printable(got.replies), printable(row.replies)) << chunks.size() << " chunks";
        EXPECT_EQ(printable(got.commands), printable(row.commands)) << chunks.size() << " chunks";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CallerTranscript, ::testing::ValuesIn(transcripts),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(CallerTelnet, OffersEchoAndSuppressGoAheadAndBinaryOnlyForGraphics) {
    CallerTelnet machine;
    uint8_t offers[callerOffersMax];
    uint32_t n = machine.start(true, offers);
    EXPECT_EQ(printable(std::string(reinterpret_cast<char*>(offers), n)),
              printable(willEcho + willSga + willBinary + doBinary + askTerminal));
    n = machine.start(false, offers);
    EXPECT_EQ(printable(std::string(reinterpret_cast<char*>(offers), n)),
              printable(willEcho + willSga + askTerminal));
}

// The client's window size and terminal type, once it agreed to tell them:
// taken whatever the split (the transcripts above check that splits agree),
// 0xFF inside doubled; the first type stays; what was not agreed to, or is
// longer than a name may be, or not a name, changes nothing.
TEST(CallerTelnet, TakesTheClientsSizeAndType) {
    CallerTelnet machine = started(true);
    EXPECT_TRUE(machine.typeExpected());
    EXPECT_TRUE(machine.sizeExpected());
    // Before its agreement a report counts for nothing.
    run(machine, {naws80x24});
    EXPECT_EQ(machine.reportedCols(), 0);
    run(machine,
        {cmd(telnet::WILL, telnet::optNaws) + "\xff\xfa\x1f\x00\xff\xff\x00\x21\xff\xf0"s});
    EXPECT_EQ(machine.reportedCols(), 255);
    EXPECT_EQ(machine.reportedRows(), 33);
    EXPECT_FALSE(machine.sizeExpected());
    run(machine, {"\xff\xfa\x1f\x00\x50\x00\x18\x00\xff\xf0"s});  // five bytes: no report
    EXPECT_EQ(machine.reportedCols(), 255);

    run(machine, {cmd(telnet::WILL, telnet::optTerminalType)});
    const std::string tooLong = "\xff\xfa\x18\x00"s + std::string(41, 'X') + "\xff\xf0";
    const std::string blank = "\xff\xfa\x18\x00VT 100\xff\xf0"s;
    run(machine, {tooLong + blank});
    EXPECT_STREQ(machine.reportedType(), "");
    EXPECT_FALSE(machine.typeExpected());  // it answered, if with no usable name
    const Decoded got = run(
        machine, {"\xff\xfa\x18\x00XTERM-256COLOR\xff\xf0ok"s, "\xff\xfa\x18\x00VT100\xff\xf0"s});
    EXPECT_EQ(got.data, "ok");
    EXPECT_STREQ(machine.reportedType(), "XTERM-256COLOR");
    EXPECT_FALSE(machine.typeExpected());
}

TEST(CallerTelnet, RefusalsEndTheWait) {
    CallerTelnet machine = started(false);
    run(machine, {cmd(telnet::WONT, telnet::optTerminalType) + cmd(telnet::WONT, telnet::optNaws)});
    EXPECT_FALSE(machine.typeExpected());
    EXPECT_FALSE(machine.sizeExpected());
}

TEST(CallerTelnet, OptionStatesFollowTheAnswers) {
    CallerTelnet machine = started(true);
    EXPECT_EQ(machine.ours(telnet::optEcho), OptionSide::WantYes);
    EXPECT_FALSE(machine.callerBinary());
    run(machine, {cmd(telnet::DO, telnet::optEcho) + willBinary +
                  cmd(telnet::DONT, telnet::optSuppressGoAhead)});
    EXPECT_EQ(machine.ours(telnet::optEcho), OptionSide::Yes);
    EXPECT_EQ(machine.ours(telnet::optSuppressGoAhead), OptionSide::No);
    EXPECT_EQ(machine.ours(telnet::optBinary), OptionSide::WantYes);
    EXPECT_TRUE(machine.callerBinary());
    // The client leaves binary: it is answered, and CR NUL is a bare CR again.
    const Decoded got = run(machine, {cmd(telnet::WONT, telnet::optBinary) + "\r\0"s});
    EXPECT_FALSE(machine.callerBinary());
    EXPECT_EQ(printable(got.replies), printable(cmd(telnet::DONT, telnet::optBinary)));
    EXPECT_EQ(printable(got.data), "\\r");
}

// An answer read by line input ends with CR; the LF of CR LF or the NUL of
// CR NUL that completes it is not typed data for the host, wherever the read
// that brings it ends.
TEST(CallerTelnet, TheLineEndOfAnAnswerIsTakenWhole) {
    for (const std::string& end : {"\n"s, "\0"s, ""s}) {
        CallerTelnet machine = started(true);
        run(machine, {"2\r"});
        machine.lineEnded();
        const Decoded got = run(machine, {end, "go"});
        EXPECT_EQ(printable(got.data), "go") << printable(end);
    }
}

// The commands a client sends for the far end are handed on in their place:
// decoding stops after each, so the data before it goes first. The others
// vanish.
TEST(CallerTelnet, CommandsForTheHostStopTheDecode) {
    CallerTelnet machine = started(false);
    const std::string in =
        "ab\xff\xf4"
        "cd\xff\xf1\xff\xf3\xff\xf6"
        "e"s;
    uint8_t data[16];
    uint8_t replies[32];
    const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
    CallerDecoded got = machine.decode(bytes, uint32_t(in.size()), data, replies);
    EXPECT_EQ(got.command, telnet::IP);
    EXPECT_EQ(got.consumed, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), got.dataCount), "ab");
    got = machine.decode(bytes + 4, uint32_t(in.size() - 4), data, replies);
    EXPECT_EQ(got.command, telnet::BRK);  // NOP went
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), got.dataCount), "cd");
    const Decoded rest = run(machine, {in.substr(4 + got.consumed)});
    EXPECT_EQ(printable(rest.commands), printable("\xf6"));
    EXPECT_EQ(rest.data, "e");
}

// An NVT client's Enter: the NUL of CR NUL is protocol and goes; the LF of
// CR LF is left for the line-end rule towards the host.
TEST(CallerTelnet, NvtLineEnds) {
    CallerTelnet machine = started(false);
    EXPECT_EQ(printable(run(machine, {"a\r\0b\r\nc"s}).data), printable("a\rb\r\nc"));
}

TEST(CallerTelnet, EscapeDoublesEvery0xFF) {
    const std::string all = varneltest::everyByteValue(1);
    std::vector<uint8_t> out(2 * all.size());
    const uint32_t n = CallerTelnet::escape(reinterpret_cast<const uint8_t*>(all.data()),
                                            static_cast<uint32_t>(all.size()), out.data());
    EXPECT_EQ(printable(std::string(reinterpret_cast<char*>(out.data()), n)),
              printable(varneltest::doubledIac(all)));
}

// A subnegotiation that never ends costs no memory: the machine keeps none of
// it, and data flows again once it is closed.
TEST(CallerTelnet, EndlessSubnegotiationIsSkippedUnstored) {
    CallerTelnet machine = started(true);
    const std::string block(4096, 'x');
    run(machine, {"\xff\xfa\x1f"s});
    for (int i = 0; i < 256; ++i) {
        const Decoded got = run(machine, {block});
        ASSERT_EQ(got.data, "");
    }
    EXPECT_EQ(machine.state(), CallerTelnetState::Sb);
    EXPECT_EQ(run(machine, {"\xff\xf0ok"s}).data, "ok");
    static_assert(sizeof(CallerTelnet) < 128,
                  "the machine keeps a few bytes, and a bounded report");
}

}  // namespace

// A client that turns TERMINAL-TYPE off and on again without end: each WILL
// after a WONT would buy a 6-byte request on top of the 3-byte answer, twice
// the bytes it came in. It is answered every time, asked a few times at most,
// and the answers of one decode stay within callerRepliesMax however the
// flood is cut (the buffer is guarded past that bound).
TEST(CallerTelnet, TerminalTypeToggleFloodIsAskedForAFewTimesOnly) {
    const std::string willType = cmd(telnet::WILL, telnet::optTerminalType);
    const std::string toggle = cmd(telnet::WONT, telnet::optTerminalType) + willType;
    std::string flood = willType;
    for (int i = 0; i < 2800; ++i) flood += toggle;
    flood += "ok";
    std::string expected = sendTermType;
    for (int i = 0; i < 2800; ++i) {
        expected += cmd(telnet::DONT, telnet::optTerminalType) +
                    cmd(telnet::DO, telnet::optTerminalType) +
                    (i + 1 < int(callerTypeRequestsMax) ? sendTermType : "");
    }

    for (bool graphics : {false, true}) {
        CallerTelnet machine = started(graphics);
        const auto n = uint32_t(flood.size());
        constexpr uint32_t guard = 64 * 1024;
        std::vector<uint8_t> replies(callerRepliesMax(n) + guard, 0xA5);
        std::vector<uint8_t> data(n);
        const CallerDecoded got = machine.decode(reinterpret_cast<const uint8_t*>(flood.data()), n,
                                                 data.data(), replies.data());
        ASSERT_LE(got.replyCount, callerRepliesMax(n));
        EXPECT_EQ(std::count(replies.end() - guard, replies.end(), 0xA5), guard)
            << "answers written past the bound";
        EXPECT_EQ(got.consumed, n);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data()), got.dataCount), "ok");
        EXPECT_EQ(printable(std::string(reinterpret_cast<char*>(replies.data()), got.replyCount)),
                  printable(expected));
        EXPECT_EQ(machine.theirs(telnet::optTerminalType), OptionSide::Yes);

        // In a TCP segment's worth at a time, and byte by byte: the same.
        for (size_t cut : {size_t(1448), size_t(1)}) {
            CallerTelnet again = started(graphics);
            std::vector<std::string> chunks;
            for (size_t at = 0; at < flood.size(); at += cut)
                chunks.push_back(flood.substr(at, cut));
            const Decoded split = run(again, chunks);
            EXPECT_EQ(split.data, "ok") << cut;
            EXPECT_EQ(split.replies == expected, true) << cut;
        }
    }
}
