// Serial port: naming and opening the caller's line, and the carrier check
// on a real pseudo-terminal.
#include "line/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/relay.h"
#include "support/unit_support.h"

namespace {

using varneltest::fileText;

using varneltest::freshRelay;

// The relay with the screen off and a capture log that shows what was said.
class SerialPort : public ::testing::Test {
protected:
    // The log already exists here, since its member initializer runs before SetUp. The terminal is
    // raw so that bytes cross it unchanged, and openpty stores the slave's path in slaveName for
    // the tests that open the line by name.
    void SetUp() override {
        ASSERT_EQ(freshRelay(), 0);
        relay.displayOn = 0;
        relay.outHandles[1] = HFILE(fileno(log));
        termios raw{};
        cfmakeraw(&raw);
        ASSERT_EQ(openpty(&master, &slave, slaveName, &raw, nullptr), 0);
    }
    void TearDown() override {
        std::fclose(log);
        // A test that hangs up closes the master itself and sets it to -1, so that its number
        // isn't closed a second time here.
        if (master >= 0) close(master);
        close(slave);
        // openPort may have opened a descriptor of its own. When a test handed over the slave
        // instead, the two are equal and the close above has already dealt with it.
        if (HFILE opened = relay.portHandle; opened != 0 && opened != HFILE(slave))
            close(int(opened));
        // The environment belongs to the whole process, so a device set by one test would
        // otherwise still be there for the next.
        unsetenv("VARNEL_COM3");
    }
    std::string said() const { return fileText(fileno(log)); }

    std::FILE* log = std::tmpfile();
    int master = -1;
    int slave = -1;
    // openpty takes no length for the name, so this has to be ample for any slave path.
    char slaveName[128] = {};
};

TEST_F(SerialPort, PortNameFromNumber) {
    const std::pair<uint16_t, const char*> rows[] = {
        {1, "COM1"}, {7, "COM7"}, {12, "COM12"}, {99, "COM99"}};
    for (const auto& [number, name] : rows) {
        relay.comPort = number;
        relay.makePortName();
        EXPECT_STREQ(relay.portName, name);
    }
    relay.comPort = 65535;  // never built by openPort; must stay inside portName
    relay.makePortName();
    // A length of one less than the array means the text fills it and the terminator is still
    // inside.
    EXPECT_EQ(std::string(relay.portName).size(), sizeof relay.portName - 1);
}

TEST_F(SerialPort, OpenFailures) {
    struct Row {
        uint16_t comPort;
        const char* device;
        const char* message;
    };
    // An empty message stands for success: number 0 expects a return of 0 and silence, while 100
    // expects 1 and its message.
    const Row rows[] = {
        {0, nullptr, ""},  // no handle and no number: nothing to open
        {100, nullptr, "Bad com port number.\r\n"},
        {3, "/nonexistent/varnel-line", "Can't open serial port.\r\n"},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(freshRelay(), 0);
        relay.displayOn = 0;
        relay.outHandles[1] = HFILE(fileno(log));
        ASSERT_EQ(ftruncate(fileno(log), 0), 0);
        // ftruncate doesn't move the file offset. After the 22 bytes of the bad number message,
        // the next write would otherwise start at 22, behind 22 zero bytes.
        lseek(fileno(log), 0, SEEK_SET);
        if (row.device) setenv("VARNEL_COM3", row.device, 1);
        relay.comPort = row.comPort;
        EXPECT_EQ(relay.openPort(), row.message[0] ? 1 : 0) << row.comPort;
        EXPECT_EQ(said(), row.message);
        EXPECT_EQ(relay.outHandles[0], 0u);
        EXPECT_EQ(relay.running, 1);  // openPort leaves stopping to its callers
    }
}

TEST_F(SerialPort, OpensByNumberThroughTheEnvironment) {
    // The number 3 selects this variable, so the relay opens the test's terminal a second time, on
    // its own descriptor.
    setenv("VARNEL_COM3", slaveName, 1);
    relay.comPort = 3;
    relay.portIsOpen = 0;
    ASSERT_EQ(relay.openPort(), 0) << said();
    EXPECT_STREQ(relay.portName, "COM3");
    EXPECT_NE(relay.portHandle, 0u);
    EXPECT_EQ(relay.outHandles[0], relay.portHandle);
    EXPECT_EQ(checkCarrier(relay, threadComm), 0);

    // Bytes written to the new handle and read from the master show that it really is this
    // terminal's slave.
    const char probe[] = "ok";
    ASSERT_EQ(write(int(relay.portHandle.load()), probe, 2), 2);
    char got[2] = {};
    ASSERT_EQ(read(master, got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "ok");
}

TEST_F(SerialPort, HandedOverPortBecomesTheOutput) {
    relay.portHandle = HFILE(slave);
    ASSERT_EQ(relay.openPort(), 0) << said();
    EXPECT_EQ(relay.outHandles[0], HFILE(slave));
    EXPECT_EQ(said(), "");
}

TEST_F(SerialPort, NoPortControlNeverChecksTheCarrier) {
    relay.portHandle = HFILE(slave);
    relay.noPortControl = 1;
    ASSERT_EQ(relay.openPort(), 0);
    EXPECT_EQ(relay.outHandles[0], HFILE(slave));
    close(master);
    master = -1;
    // The same hang-up gives 1 in CarrierLossLeavesTheLineAndStops; here noPortControl makes the
    // result 0.
    EXPECT_EQ(checkCarrier(relay, threadComm), 0);
    EXPECT_EQ(relay.running, 1);
}

TEST_F(SerialPort, NoPortIsReportedWithoutStopping) {
    EXPECT_EQ(checkCarrier(relay, threadAny), 1);
    EXPECT_EQ(relay.running, 1);
    EXPECT_EQ(said(), "");
}

TEST_F(SerialPort, CarrierLossLeavesTheLineAndStops) {
    relay.portHandle = HFILE(slave);
    ASSERT_EQ(relay.openPort(), 0);
    // This check passes while the master is open, so the 1 below can only come from the hang-up.
    EXPECT_EQ(checkCarrier(relay, threadComm), 0);
    close(master);
    master = -1;
    EXPECT_EQ(checkCarrier(relay, threadComm), 1);
    EXPECT_EQ(relay.outHandles[0], 0u);
    EXPECT_EQ(said(), "Carrier lost.\r\n");
    EXPECT_EQ(relay.exitCode, exitCarrierLost);
    EXPECT_EQ(relay.endingThread, threadComm);
}

TEST_F(SerialPort, UnreadableStatusIsSaidOnceAndNotOnTheLine) {
    // A plain file in place of the line: its modem status can't be read, and
    // every write to it would ask again.
    std::FILE* notALine = std::tmpfile();
    const int fd = fileno(notALine);
    relay.portHandle = HFILE(fd);
    relay.outHandles[0] = HFILE(fd);
    EXPECT_EQ(checkCarrier(relay, threadAny), 1);
    EXPECT_EQ(relay.exitCode, exitSerialPort);
    EXPECT_EQ(relay.endingThread, threadAny);
    EXPECT_EQ(relay.outHandles[0], 0u);
    // Comparing the whole log also catches a repeat of the message.
    EXPECT_EQ(said(), "Error in getting serial port status.\r\n");
    EXPECT_EQ(fileText(fd), "");
    // TearDown closes a port handle that isn't the slave, but fclose already closes this one, so
    // it's cleared first.
    relay.portHandle = 0;
    std::fclose(notALine);
}

}  // namespace
