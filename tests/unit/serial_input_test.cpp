// Serial input: the text and binary conversions as tables (block sizes
// included), and the thread itself between a pseudo-terminal and a socket pair.
#include "line/serial_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/relay.h"
#include "support/unit_support.h"

namespace {

using varneltest::freshRelay;
using varneltest::readFor;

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

// Runs reads through a converter; the output buffer is exactly one relay
// buffer on the heap so that any overrun is caught by the sanitizers.
Blocks convert(bool binary, const std::vector<std::string>& reads, int* crPending = nullptr,
               int startPending = 0) {
    Blocks blocks;
    LineConverter converter;
    converter.crPending = startPending;
    auto out = std::make_unique<uint8_t[]>(relayBufferSize);
    for (const std::string& read : reads) {
        const auto* in = reinterpret_cast<const uint8_t*>(read.data());
        const int result = binary
                               ? converter.binary(in, read.size(), out.get(), Blocks::sink, &blocks)
                               : converter.text(in, read.size(), out.get(), Blocks::sink, &blocks);
        EXPECT_EQ(result, 0);
    }
    for (const std::string& b : blocks.sent) EXPECT_LE(b.size(), relayBufferSize);
    if (crPending) *crPending = converter.crPending;
    return blocks;
}

struct ConversionCase {
    const char* name;
    bool binary;
    std::vector<std::string> reads;
    std::string host;
    int crPendingAfter;
};

const ConversionCase conversionCases[] = {
    {"textCrLfNotDoubled", false, {"ab\r\ncd"}, "ab\r\ncd", 0},
    {"textCrCrHoldsSecond", false, {"\r\r"}, "\r\n", 1},
    {"textCrThenLfAcrossReads", false, {"x\r", "\ny"}, "x\r\ny", 0},
    {"textCrThenLetterAcrossReads", false, {"x\r", "y"}, "x\r\ny", 0},
    {"textLoneLfPasses", false, {"a\nb"}, "a\nb", 0},
    {"textSevenBits", false, {"\xe1\x8d\x0a"}, "a\r\n", 0},
    {"binaryIacDoubled", true, {"\x41\xff\x42"}, "\x41\xff\xff\x42", 0},
    {"binaryCrUnchanged", true, {"\r", "\r\n"}, "\r\r\n", 0},
};

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, HostReceives) {
    const ConversionCase& c = GetParam();
    int pending = -1;
    EXPECT_EQ(convert(c.binary, c.reads, &pending).joined(), c.host);
    EXPECT_EQ(pending, c.crPendingAfter);
}

INSTANTIATE_TEST_SUITE_P(Rows, Conversion, ::testing::ValuesIn(conversionCases),
                         [](const auto& row) { return std::string(row.param.name); });

std::string crLfs(size_t pairs) {
    std::string s;
    for (size_t i = 0; i < pairs; ++i) s += "\r\n";
    return s;
}

TEST(Conversion, FullReadOfIacIsSentAsTwoBlocks) {
    const Blocks blocks = convert(true, {std::string(serialReadMax, '\xff')});
    ASSERT_EQ(blocks.sent.size(), 2u);
    EXPECT_EQ(blocks.sent[0], std::string(1024, '\xff'));
    EXPECT_EQ(blocks.sent[1], std::string(1018, '\xff'));
}

TEST(Conversion, FullReadOfCrStaysWithinTheBuffer) {
    // With a CR already held every CR of the read gives CR LF: 2042 bytes.
    int pending = 0;
    Blocks blocks = convert(false, {std::string(serialReadMax, '\r')}, &pending, 1);
    EXPECT_EQ(blocks.joined(), crLfs(serialReadMax));
    EXPECT_EQ(blocks.sent.size(), 2u);
    EXPECT_EQ(pending, 1);

    blocks = convert(false, {std::string(serialReadMax, '\r')}, &pending, 0);
    EXPECT_EQ(blocks.joined(), crLfs(serialReadMax - 1));
    EXPECT_EQ(pending, 1);
}

TEST(Conversion, HeldCrAtTheBlockLimitDoesNotOverrun) {
    // 1022 bytes, then a held CR completed by a letter: three bytes for one.
    const std::string read = std::string(1022, 'a') + "\rx";
    const Blocks blocks = convert(false, {read});
    EXPECT_EQ(blocks.joined(), std::string(1022, 'a') + "\r\nx");
}

TEST(Conversion, SinkFailureEndsTheConversion) {
    Blocks blocks;
    blocks.failAfter = 0;
    LineConverter converter;
    auto out = std::make_unique<uint8_t[]>(relayBufferSize);
    const std::string read(serialReadMax, '\xff');
    EXPECT_EQ(converter.binary(reinterpret_cast<const uint8_t*>(read.data()), read.size(),
                               out.get(), Blocks::sink, &blocks),
              1);
    EXPECT_TRUE(blocks.sent.empty());
}

// --- the thread -------------------------------------------------------------

// A caller on a pseudo-terminal, a host on a socket pair, and the relay set
// up between them with the screen off.
class SerialThread : public ::testing::Test {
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
    std::unique_ptr<uint8_t[]> in = std::make_unique<uint8_t[]>(relayBufferSize);
    std::unique_ptr<uint8_t[]> out = std::make_unique<uint8_t[]>(relayBufferSize);
    std::thread thread;
};

constexpr auto deadline = std::chrono::seconds(10);

TEST_F(SerialThread, TextModeLoneCrBecomesCrLfAndIsEchoedAsRead) {
    start();
    type("a\xe1\r");
    // The held CR goes out once a read comes back empty.
    EXPECT_EQ(readFor(host[1], 4, deadline), "aa\r\n");
    EXPECT_EQ(readFor(master, 5, deadline), "a\xe1\r\r\n");
    EXPECT_EQ(relay.bytesFromCaller, 5u);
}

TEST_F(SerialThread, HangUpIsCarrierLossOfThisThread) {
    relay.echo.in = 1;  // nothing is written to the line, so only this thread can notice
    start();
    hangUpAndJoin();
    EXPECT_EQ(relay.exitCode, exitCarrierLost);
    EXPECT_EQ(relay.endingThread, threadComm);
}

TEST_F(SerialThread, BinaryModeDoublesIacAndHostEchoMeansNoLocalEcho) {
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

TEST_F(SerialThread, FailedSendStopsWithSerialError) {
    std::FILE* log = std::tmpfile();
    relay.outHandles[1] = HFILE(fileno(log));
    close(host[1]);
    host[1] = -1;
    start();
    type("x");
    thread.join();
    EXPECT_EQ(relay.exitCode, exitSerialPort);
    EXPECT_EQ(relay.endingThread, threadComm);
    char text[128] = {};
    pread(fileno(log), text, sizeof text - 1, 0);
    EXPECT_STREQ(text, "Error sending from serial input thread.\r\n");
    std::fclose(log);
}

TEST_F(SerialThread, ReadErrorStopsWithSerialError) {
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

}  // namespace
