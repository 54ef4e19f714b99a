// The line-end stage of the road of typed keys, as a table: the same keys
// from the caller's line and from the console, for a text and a binary host.
#include "line/typed_keys.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
