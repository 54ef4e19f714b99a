// The pacing of the caller's line: what each kind of line gets, and what the
// real descriptors a BBS hands over are taken for.
#include "line/line_pacing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "line/serial_input.h"
#include "support/unit_support.h"

namespace {

struct PacingCase {
    const char* name;
    bool hasLine;
    LineDevice device;
    bool pauses;
    uint32_t lineRead;
    uint32_t hostBlock;
};

// A serial device, the local console (no line) and a FIFO keep a modem's
// pauses, its 1,021-byte reads of the line and 1,024-byte reads of the host;
// a pseudo-terminal and a socket pause nowhere and move 16 KiB at a time.
const PacingCase pacingCases[] = {
    {"SerialDevice", true, LineDevice::serialDevice, true, 1021, 1024},
    {"NoLine", false, LineDevice::other, true, 1021, 1024},
    {"NoLineWhateverTheDevice", false, LineDevice::socket, true, 1021, 1024},
    {"OtherLine", true, LineDevice::other, true, 1021, 1024},
    {"PseudoTerminal", true, LineDevice::pseudoTerminal, false, 16384, 16384},
    {"Socket", true, LineDevice::socket, false, 16384, 16384},
};

class PacingFor : public ::testing::TestWithParam<PacingCase> {};

TEST_P(PacingFor, LineKindDecidesPausesAndSizes) {
    const PacingCase& c = GetParam();
    const LinePacing pacing = pacingFor(c.hasLine, c.device);
    EXPECT_EQ(pacing.pauses, c.pauses);
    EXPECT_EQ(pacing.lineRead, c.lineRead);
    EXPECT_EQ(pacing.hostBlock, c.hostBlock);
    // Every read and block fits the relay buffers and the thread's own.
    EXPECT_LE(pacing.lineRead, lineReadMax);
    EXPECT_LE(pacing.hostBlock, relayBufferMax);
}

INSTANTIATE_TEST_SUITE_P(Lines, PacingFor, ::testing::ValuesIn(pacingCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(LinePacing, SerialPacingIsTheModemsOwn) {
    EXPECT_EQ(LinePacing{}.lineRead, serialReadMax);
    EXPECT_EQ(serialReadMax, 1021u);
    EXPECT_EQ(LinePacing{}.hostBlock, relayBufferSize);
    EXPECT_EQ(relayBufferSize, 1024u);
}

// What a handle the BBS hands over is taken for, and the pacing the relay
// chooses from it.
TEST(LinePacing, ChosenFromTheRealLine) {
    ASSERT_EQ(varneltest::freshRelay(), 0);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    // A character device that is no pseudo-terminal stands for a serial
    // device: the door can't tell it from one without modem lines.
    const int device = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(device, 0);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);

    struct {
        int fd;
        LineDevice device;
        bool pauses;
    } const lines[] = {
        {slave, LineDevice::pseudoTerminal, false}, {ends[0], LineDevice::socket, false},
        {pipeEnds[0], LineDevice::other, true},     {device, LineDevice::serialDevice, true},
        {fileno(file), LineDevice::other, true},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line.fd);
        EXPECT_EQ(lineDeviceOf(HFILE(line.fd)), line.device);
        relay.portHandle = HFILE(line.fd);
        relay.pacing = LinePacing{!line.pauses, 1, 1};  // anything else
        choosePacing(relay);
        EXPECT_EQ(relay.pacing.pauses, line.pauses);
        EXPECT_EQ(relay.pacing.hostBlock, line.pauses ? relayBufferSize : relayBufferMax);
    }
    relay.portHandle = 0;
    choosePacing(relay);
    EXPECT_TRUE(relay.pacing.pauses) << "the local console keeps the pauses";
    EXPECT_EQ(lineDeviceOf(0), LineDevice::other);

    for (int fd : {master, slave, ends[0], ends[1], pipeEnds[0], pipeEnds[1], device}) close(fd);
    std::fclose(file);
}

}  // namespace
