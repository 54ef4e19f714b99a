// What the door sends to its host when the two ends get in each other's way:
// a caller pasting while the host reads slowly and asks for options, a host
// that writes to us while it does not read, and hosts that confirm every
// answer or offer what they refused before. The host decodes what arrives as
// any telnet host would: the caller's bytes must come out exactly, and each
// request must get exactly the answers it is due.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "caller_line.h"
#include "support/fault_host.h"
#include "support/fault_line.h"

namespace e2e {
namespace {

// The door's stream as the host reads it: data (IAC IAC is one 0xFF) and
// the commands between, each IAC verb option as three bytes.
struct HostReads {
    std::string data;
    std::vector<std::string> commands;
    std::string garbage;  // IAC followed by a byte that is no verb we send
};

HostReads decode(const std::string& stream) {
    HostReads reads;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        if (uint8_t(stream[i]) != 0xFF) {
            reads.data += stream[i];
        } else if (i + 1 < stream.size() && uint8_t(stream[i + 1]) == 0xFF) {
            reads.data += stream[++i];
        } else if (i + 2 < stream.size() && uint8_t(stream[i + 1]) >= 0xFB) {
            reads.commands.push_back(stream.substr(i, 3));
            i += 2;
        } else {
            reads.garbage += stream.substr(i, 3);
            i += 2;
        }
    }
    return reads;
}

std::string commandsText(const std::vector<std::string>& commands) {
    std::string all;
    for (const std::string& c : commands) all += printable(c) + " ";
    return all;
}

// IAC DO x for options we don't know, and the refusals they are due.
std::string request(int i) {
    return "\xff\xfd"s + char(32 + i % 64);
}
std::string refusal(int i) {
    return "\xff\xfc"s + char(32 + i % 64);
}

// A paste of 0x61 0xFF, the bytes that the door doubles to 0x61 0xFF 0xFF.
std::string paste(std::size_t pairs) {
    std::string bytes;
    for (std::size_t i = 0; i < pairs; ++i) bytes += "a\xff"s;
    return bytes;
}

// The door between a quiet caller's line and a host with narrow buffers, in
// binary mode both ways, the host echoing: the door sends the host nothing
// but the caller's bytes and its answers (and its one DO ECHO).
class HostSendingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ProcessOptions options;
        options.fds.push_back({lineFd, line.slave()});
        door = startDoor({"A=" + host.hostSpec(), "H=3", "O=8"}, options);
        line.closeSlave();
        callerSees = &line.startReading();
        ASSERT_TRUE(host.accept(within(longWait)));
        ASSERT_TRUE(host.send(willEcho + "ready\r\n", within(longWait)));
        ASSERT_TRUE(callerSees->waitFor("ready\r\n", within(longWait)))
            << printable(callerSees->text());
    }

    void TearDown() override {
        line.stopTyping();
        if (typist.joinable()) typist.join();
        host.cancelSends();
        if (hostWriter.joinable()) hostWriter.join();
    }

    void startTyping(std::string bytes) {
        if (typist.joinable()) typist.join();
        typing = std::move(bytes);
        typist = std::thread([this] { line.type(typing, within(std::chrono::seconds(120))); });
    }

    // Reads until the host has decoded `data` bytes and `commands` commands,
    // or the deadline passes.
    HostReads readUntilDecoded(std::size_t data, std::size_t commands,
                               std::size_t readSize = 64 * 1024) {
        const Deadline deadline = within(std::chrono::seconds(60));
        HostReads reads = decode(got);
        while ((reads.data.size() < data || reads.commands.size() < commands) &&
               Clock::now() < deadline) {
            got += host.readSome(readSize, within(std::chrono::milliseconds(200)));
            reads = decode(got);
        }
        return reads;
    }

    int finish() {
        host.closeWrite();
        return finishDoor(*door);
    }

    RawHost host{RawHost::Buffers::narrow};
    QuietLine line;
    std::unique_ptr<Process> door;
    StreamReader* callerSees = nullptr;
    std::string typing;
    std::thread typist;
    std::thread hostWriter;
    std::string got;  // everything the host has read
};

// The caller pastes 0x61 0xFF while the host has stopped reading, so that
// the door's blocks go out in slices; then the host asks for options and
// reads again, a little at a time, four times over. No answer may land
// between two slices of a block, or the host decodes `IAC a` as a command
// and the paste comes out wrong.
TEST_F(HostSendingTest, PasteStaysWholeAndEachRequestGetsOneAnswerWhileTheHostReadsSlowly) {
    constexpr int rounds = 4;
    constexpr std::size_t pairsPerRound = 64 * 1024;
    constexpr int requestsPerRound = 300;
    std::string pasted;
    std::vector<std::string> expected = {doEcho};
    int requests = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string bytes = paste(pairsPerRound);
        startTyping(bytes);
        pasted += bytes;
        ASSERT_TRUE(waitStalled([this] { return line.typed(); }, std::chrono::milliseconds(500),
                                within(longWait)))
            << "the host took the whole paste without reading";
        for (int i = 0; i < requestsPerRound; ++i, ++requests) {
            ASSERT_TRUE(host.send(request(requests), within(longWait)));
            expected.push_back(refusal(requests));
            if (i % 10 == 9) got += host.readSome(1000, within(std::chrono::milliseconds(20)));
        }
        const HostReads reads = readUntilDecoded(pasted.size(), expected.size(), 1000);
        ASSERT_EQ(printable(reads.garbage.substr(0, 30)), "") << "round " << round;
        typist.join();
    }

    const HostReads reads = decode(got);
    EXPECT_EQ(printable(reads.garbage.substr(0, 30)), "");
    EXPECT_TRUE(reads.data == pasted)
        << reads.data.size() << " bytes decoded of " << pasted.size() << " pasted";
    EXPECT_EQ(commandsText(reads.commands), commandsText(expected));
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(splitStatistics(door->stdoutText()).fromCaller, pasted.size());
}

// The caller keeps the door's side full while the host stops reading, and
// the host then writes a megabyte with requests in it before it reads again.
// The door must go on reading the host while its answers wait, or the host's
// write never ends and neither does the relay.
TEST_F(HostSendingTest, HostBlockedWritingToUsWhileNotReadingIsNeverStuck) {
    const std::string bytes = paste(128 * 1024);
    startTyping(bytes);
    ASSERT_TRUE(waitStalled([this] { return line.typed(); }, std::chrono::milliseconds(500),
                            within(longWait)))
        << "the host took the whole paste without reading";
    std::string hostData;
    std::string hostSends;
    std::vector<std::string> expected = {doEcho};
    for (int i = 0; hostData.size() < 1024 * 1024; ++i) {
        const std::string text = "line " + std::to_string(i) + " of what the host writes\r\n";
        hostData += text;
        hostSends += text;
        if (i % 16 == 0) {
            hostSends += request(i);
            expected.push_back(refusal(i));
        }
    }
    std::atomic<bool> written{false};
    hostWriter =
        std::thread([&] { written = host.send(hostSends, within(std::chrono::seconds(90))); });
    // Everything the host wrote reaches the caller while the host reads nothing.
    EXPECT_TRUE(callerSees->waitFor(hostData.substr(hostData.size() - 64),
                                    within(std::chrono::seconds(90))))
        << callerSees->text().size() << " bytes reached the caller";
    hostWriter.join();
    ASSERT_TRUE(written) << "the host's write never finished";

    const HostReads reads = readUntilDecoded(bytes.size(), expected.size());
    typist.join();
    EXPECT_EQ(printable(reads.garbage), "");
    EXPECT_TRUE(reads.data == bytes) << reads.data.size() << " bytes decoded of " << bytes.size();
    EXPECT_EQ(commandsText(reads.commands), commandsText(expected));
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(printable(afterOpening(splitStatistics(callerSees->text()).relay, host.port())),
              printable("ready\r\n" + hostData));
}

// ---------------------------------------------------------------------------
// Negotiation with hosts that answer our answers.

const std::string wontBinary = "\xff\xfc\x00"s;
const std::string dontBinary = "\xff\xfe\x00"s;
const std::string doNaws = "\xff\xfd\x1f";
const std::string dontNaws = "\xff\xfe\x1f";
const std::string willNaws = "\xff\xfb\x1f";
const std::string wontNaws = "\xff\xfc\x1f";
const std::string doMarker = "\xff\xfd\x63";  // an option nobody knows: its refusal ends a step
const std::string wontMarker = "\xff\xfc\x63";

// Runs the door against the script and returns everything it sent the host.
std::string runAgainst(std::vector<HostStep> script) {
    TempDir dir;
    ScriptedTelnetHost host(std::move(script));
    auto door = startDoor({"A=" + host.hostSpec(), "D=" + dir.file("debug.log")});
    EXPECT_TRUE(host.waitScriptDone(within(longWait)));
    EXPECT_EQ(host.failure(), "");
    EXPECT_EQ(finishDoor(*door), 0);
    return host.received();
}

// A host that confirms each of our refusals (WONT after our DONT, DONT after
// our WONT) and our agreement to send the terminal type (DO again after our
// WILL) gets one answer per request, not an endless exchange. The marker's
// refusal comes after anything the door could have said to a confirmation.
TEST(HostNegotiation, ConfirmationsOfOurAnswersAreNotAnswered) {
    const std::string sent = runAgainst({
        hostSends("Welcome\r\n"),
        hostExpects(doBinary + willBinary),
        hostSends(willBinary + doBinary),
        hostExpects(doEcho),
        hostSends(doNaws),
        hostExpects(wontNaws),
        hostSends(dontNaws + willNaws),
        hostExpects(dontNaws),
        hostSends(wontNaws + doTermType),
        hostExpects(willTermType),
        hostSends(doTermType + wontTermType + doMarker),
        hostExpects(wontMarker),
        hostCloses(),
    });
    EXPECT_EQ(printable(sent), printable(doBinary + willBinary + doEcho + wontNaws + dontNaws +
                                         willTermType + wontMarker));
}

// The host refuses our DO BINARY and WILL BINARY and later offers BINARY
// itself both ways, as a host does that follows its terminal's mode: each
// offer is answered, so both ends switch. Only then, both ways settled, do we
// ask the host to echo.
TEST(HostNegotiation, OffersAfterARefusalAreAnswered) {
    const std::string sent = runAgainst({
        hostSends("Welcome\r\n"),
        hostExpects(doBinary + willBinary),
        hostSends(wontBinary + dontBinary + doMarker),
        hostExpects(wontMarker),
        hostSends(willBinary),
        hostExpects(doBinary),
        hostSends(doBinary),
        hostExpects(willBinary + doEcho),
        hostSends(willEcho + doMarker),
        hostExpects(wontMarker),
        hostCloses(),
    });
    EXPECT_EQ(printable(sent), printable(doBinary + willBinary + wontMarker + doBinary +
                                         willBinary + doEcho + wontMarker));
}

}  // namespace
}  // namespace e2e
