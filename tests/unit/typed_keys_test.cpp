// The line-end stage of the road of typed keys, as a table: the same keys
// from the caller's line and from the console, for a text and a binary host,
// and a telnet caller's Enter for every host kind's row.
#include "line/typed_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/host_kind.h"
#include "support/bytes.h"

namespace {

using varneltest::printable;

struct Collected {
    std::string sent;
    static int sink(void* context, const uint8_t* block, uint32_t count) {
        static_cast<Collected*>(context)->sent.append(reinterpret_cast<const char*>(block), count);
        return 0;
    }
};

struct Row {
    const char* what;
    bool console;
    bool hostBinary;
    std::string typed;
    std::string sent;
    std::string echo;
};

TEST(TypedKeys, LineEndRulesForTheLineAndTheConsole) {
    using namespace std::string_literals;
    const Row rows[] = {
        {"line, text: Enter as CR LF, its LF dropped", false, false, "a\r\nb", "a\r\nb", "a\r\nb"},
        {"line, text: eight bits echoed as typed", false, false, "\xe1", "a", "\xe1"},
        {"line, binary: IAC doubled, echoed once", false, true, "\xff\r", "\xff\xff\r", "\xff\r"},
        {"console, text: Enter as CR LF, a Ctrl-J after it is a key", true, false, "\r\n", "\r\n\n",
         "\r\n\n"},
        {"console, text: echoed as sent, seven bits", true, false, "\xe1\0"s, "a\0"s, "a\0"s},
        {"console, binary: IAC doubled in the echo too, CR alone", true, true, "\xff\r",
         "\xff\xff\r", "\xff\xff\r"},
    };
    for (const Row& row : rows) {
        LineConverter converter;
        LineModes modes;
        modes.hostBinary = row.hostBinary;
        modes.enterMayBringLf = !row.console;
        modes.echoAsSent = row.console;
        Collected collected;
        uint8_t out[relayBufferSize];
        uint8_t echo[64];
        uint32_t echoCount = 0;
        // The console's keys come one at a time; the line's in one read.
        const uint32_t step = row.console ? 1 : uint32_t(row.typed.size());
        for (uint32_t at = 0; at < row.typed.size(); at += step) {
            uint32_t count = 0;
            ASSERT_EQ(converter.convert(reinterpret_cast<const uint8_t*>(row.typed.data()) + at,
                                        step, modes, out, Collected::sink, &collected,
                                        echo + echoCount, &count),
                      0);
            echoCount += count;
        }
        EXPECT_EQ(printable(collected.sent), printable(row.sent)) << row.what;
        EXPECT_EQ(printable(std::string(reinterpret_cast<char*>(echo), echoCount)),
                  printable(row.echo))
            << row.what;
    }
}

// What one source of keys sends through a fresh converter, given in pieces
// (each one call, as the reads of the line came).
std::string sentFor(const std::vector<std::string>& pieces, LineModes modes, std::string* echoed) {
    LineConverter converter;
    Collected collected;
    uint8_t out[relayBufferSize];
    std::string echo;
    for (const std::string& piece : pieces) {
        uint8_t echoBuffer[2 * 64];
        uint32_t count = 0;
        EXPECT_LE(piece.size(), 64u);
        EXPECT_EQ(converter.convert(reinterpret_cast<const uint8_t*>(piece.data()),
                                    uint32_t(piece.size()), modes, out, Collected::sink, &collected,
                                    echoBuffer, &count),
                  0);
        echo.append(reinterpret_cast<char*>(echoBuffer), count);
    }
    if (echoed != nullptr) *echoed = echo;
    return collected.sent;
}

// A telnet caller's Enter for every host kind: an NVT client's CR LF and
// CR NUL (its NUL already taken off by the caller's telnet side, so a CR
// alone comes here), the two split between reads, and a binary client's
// bytes. rlogin and SSH hosts run a terminal that makes a line end of a CR
// and another of an LF: an NVT Enter must reach them as one CR, or every line
// typed or pasted counts twice. A raw host keeps the network's CR LF, and a
// telnet host its telnet rules.
TEST(TypedKeys, ACallersEnterForEveryHostKind) {
    struct Host {
        const char* name;
        HostKind kind;
        bool hostBinary;
    };
    const Host hosts[] = {{"telnet text", HostKind::telnet, false},
                          {"telnet binary", HostKind::telnet, true},
                          {"rlogin", HostKind::rlogin, false},
                          {"ssh", HostKind::ssh, false},
                          {"raw", HostKind::raw, false}};
    struct Typing {
        const char* name;
        bool callerNvt;
        std::vector<std::string> pieces;
        // What each host gets, in the order of hosts above.
        std::string sent[5];
    };
    using namespace std::string_literals;
    const Typing typings[] = {
        {"NVT CR LF",
         true,
         {"abc\r\ndef\r\n"},
         {"abc\r\ndef\r\n", "abc\rdef\r", "abc\rdef\r", "abc\rdef\r", "abc\r\ndef\r\n"}},
        {"NVT CR NUL (the NUL off)",
         true,
         {"abc\rdef\r"},
         {"abc\r\ndef\r\n", "abc\rdef\r", "abc\rdef\r", "abc\rdef\r", "abc\rdef\r"}},
        {"NVT CR LF split after the CR, then CR NUL, CR LF",
         true,
         {"abc\r", "\ndef\r", "ghi\r", "\n"},
         {"abc\r\ndef\r\nghi\r\n", "abc\rdef\rghi\r", "abc\rdef\rghi\r", "abc\rdef\rghi\r",
          "abc\r\ndef\rghi\r\n"}},
        {"NVT: an LF of its own is a key",
         true,
         {"a\n\nb\r\n\n"},
         {"a\n\nb\r\n\n", "a\n\nb\r\n", "a\n\nb\r\n", "a\n\nb\r\n", "a\n\nb\r\n\n"}},
        {"binary caller: as typed",
         false,
         {"abc\r", "\n\xff\r\0x"s},
         {"abc\r\n\x7f\r\n\0x"s, "abc\r\n\xff\xff\r\0x"s, "abc\r\n\xff\r\0x"s, "abc\r\n\xff\r\0x"s,
          "abc\r\n\xff\r\0x"s}},
    };
    for (const Typing& typing : typings) {
        for (size_t h = 0; h < std::size(hosts); ++h) {
            LineModes modes;
            modes.hostBinary = hosts[h].hostBinary;
            modes.callerNvt = typing.callerNvt;
            modes.lineEnds = handlerOf(hosts[h].kind).lineEnds;
            std::string echo;
            EXPECT_EQ(printable(sentFor(typing.pieces, modes, &echo)), printable(typing.sent[h]))
                << typing.name << " to " << hosts[h].name;
            // Only a telnet host leaves the echo to the door.
            if (hosts[h].kind != HostKind::telnet) {
                EXPECT_EQ(echo, "") << hosts[h].name;
            }
        }
    }
}

// An NVT paste to an rlogin or SSH host: every line once, whatever the reads'
// lengths, and never a read cut into several sends.
TEST(TypedKeys, AnNvtPasteReachesACrHostLineForLine) {
    std::string paste;
    std::string expected;
    for (int line = 0; line < 2000; ++line) {
        paste += "line " + std::to_string(line) + "\r\n";
        expected += "line " + std::to_string(line) + "\r";
    }
    LineModes modes;
    modes.callerNvt = true;
    modes.lineEnds = handlerOf(HostKind::rlogin).lineEnds;
    for (const uint32_t readSize : {1u, 7u, 1000u, uint32_t(lineReadMax)}) {
        LineConverter converter;
        Collected collected;
        uint32_t sends = 0;
        struct Counting {
            Collected* collected;
            uint32_t* sends;
            static int sink(void* context, const uint8_t* block, uint32_t count) {
                auto* self = static_cast<Counting*>(context);
                ++*self->sends;
                return Collected::sink(self->collected, block, count);
            }
        } counting{&collected, &sends};
        std::vector<uint8_t> out(relayBufferSize);
        std::vector<uint8_t> echo(2 * lineReadMax);
        uint32_t reads = 0;
        for (size_t at = 0; at < paste.size(); at += readSize, ++reads) {
            const uint32_t n = uint32_t(std::min<size_t>(readSize, paste.size() - at));
            uint32_t echoCount = 0;
            ASSERT_EQ(
                converter.convert(reinterpret_cast<const uint8_t*>(paste.data()) + at, n, modes,
                                  out.data(), Counting::sink, &counting, echo.data(), &echoCount),
                0);
        }
        EXPECT_EQ(collected.sent, expected) << readSize;
        EXPECT_LE(sends, reads) << readSize;  // a read that is all LF sends nothing
    }
}

}  // namespace
