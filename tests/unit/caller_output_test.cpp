// Caller output: the screen filter as a transcript table, and toCaller's
// gate, count, pacing-free paths, capture log and carrier loss on a real
// pseudo-terminal.
#include "line/caller_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/relay.h"
#include "support/bytes.h"
#include "support/deadline.h"
#include "support/unit_support.h"

namespace {

using varneltest::freshRelay;
using varneltest::readFor;

// Feeds the chunks one call at a time through the same filter, so a sequence begun in one chunk
// can end in the next. Returns all calls' output joined; perCall, if given, also gets one entry
// per call, empty ones included, which shows when held bytes came out.
std::string filterChunks(ScreenFilter& filter, const std::vector<std::string>& chunks,
                         std::vector<std::string>* perCall = nullptr) {
    std::string shown;
    for (const std::string& chunk : chunks) {
        uint8_t out[filterBufferSize];
        const unsigned n =
            filterScreen(filter, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), out);
        // This bound holds for each call, not for the sum: a call may write bytes held from
        // earlier chunks as well as its own.
        EXPECT_LE(n, filterBufferSize);
        shown.append(reinterpret_cast<char*>(out), n);
        if (perCall) perCall->emplace_back(reinterpret_cast<char*>(out), n);
    }
    return shown;
}

// One transcript: the bytes in and the bytes that must reach the screen. The name becomes part of
// the gtest test name, so it must be unique and hold only letters, digits or underscores.
struct FilterCase {
    const char* name;
    std::string in;
    std::string shown;
};

const std::string thirteenDigits = "\x1b[?1234567890123h";

// The digit limit is tested from both sides: ESC [ ? with twelve digits and a final l vanishes,
// with thirteen every byte is shown. BEL is dropped even inside a candidate, without ending it.
// Some literals are broken after \x07 because a hex escape takes all hex digits that follow, so
// \x07b would be read as one escape.
const FilterCase filterCases[] = {
    {"queriesAndBel", std::string("\x1b[?25l\x1b[?7h\x1b>\x07"), ""},
    {"noDigits", "\x1b[?h", ""},
    {"semicolonEndsCandidate", "\x1b[?1;7h", "\x1b[?1;7h"},
    {"clearScreen", "\x1b[2J", "\x1b[2J"},
    {"colour", "\x1b[0m", "\x1b[0m"},
    {"reverseIndex", "\x1bM", "\x1bM"},
    {"belInsideCandidate", "\x1b[\x07?1h", ""},
    {"belInText",
     "a\x07"
     "b",
     "ab"},
    {"escEscShowsBoth", "\x1b\x1b[?1h", "\x1b\x1b[?1h"},
    {"trailingEscHeld", "ab\x1b", "ab"},
    {"twelveDigits",
     "x\x1b[?123456789012l"
     "y",
     "xy"},
    {"thirteenDigitsShown", thirteenDigits, thirteenDigits},
    {"manyDigitsShown", "\x1b[?" + std::string(40, '9') + "h",
     "\x1b[?" + std::string(40, '9') + "h"},
    {"plainText", "hello, world\r\n", "hello, world\r\n"},
};

class ScreenFilterTable : public ::testing::TestWithParam<FilterCase> {};

// The output must depend on the bytes alone, not on where the calls cut them. Each pass needs a
// fresh filter, since a row such as trailingEscHeld leaves a held byte that would leak into the
// next pass.
TEST_P(ScreenFilterTable, SameResultWholeSplitAndByteByByte) {
    const FilterCase& c = GetParam();
    {
        ScreenFilter filter;
        EXPECT_EQ(filterChunks(filter, {c.in}), c.shown);
    }
    // Both ends are included, so the first and last cuts also pass an empty chunk. The four bytes
    // of ESC [ 2 J give five splits.
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
        ScreenFilter filter;
        EXPECT_EQ(filterChunks(filter, {c.in.substr(0, cut), c.in.substr(cut)}), c.shown)
            << "split at " << cut;
    }
    std::vector<std::string> bytes;
    for (char ch : c.in) bytes.emplace_back(1, ch);
    ScreenFilter filter;
    EXPECT_EQ(filterChunks(filter, bytes), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Rows, ScreenFilterTable, ::testing::ValuesIn(filterCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ESC [ could still become a query, so the first call writes nothing. The 2 rules that out, and
// the second call writes all four bytes, the held two first.
TEST(ScreenFilter, HeldCandidateIsWrittenWhenItEnds) {
    ScreenFilter filter;
    std::vector<std::string> perCall;
    filterChunks(filter, {"\x1b[", "2J"}, &perCall);
    EXPECT_EQ(perCall, (std::vector<std::string>{"", "\x1b[2J"}));
}

// The worst case for the output buffer: 15 held bytes come out in the same call as a full relay
// buffer, so that one call writes relayBufferSize + 15 bytes.
TEST(ScreenFilter, FullBlockAfterLongestHeldCandidateFitsTheBuffer) {
    ScreenFilter filter;
    const std::string held = "\x1b[?123456789012";  // 15 bytes, still open
    const std::string block(relayBufferSize, 'x');
    std::vector<std::string> perCall;
    // The digit replaces the block's first x instead of being added, which keeps the second chunk
    // at exactly relayBufferSize.
    filterChunks(filter, {held, "3" + block.substr(1)}, &perCall);
    // The thirteenth digit releases the candidate: all of it and the block.
    ASSERT_EQ(perCall.size(), 2u);
    EXPECT_EQ(perCall[0], "");
    EXPECT_EQ(perCall[1], held + "3" + block.substr(1));
    // Once released, the candidate must be forgotten, or its bytes would be shown again by a later
    // call.
    EXPECT_EQ(filter.filterState, 0);
    EXPECT_EQ(filter.pendingLen, 0);
}

// --- toCaller ---------------------------------------------------------------

// Points the screen (handle 1) at a temporary file for the life of the object.
class ScreenCapture {
public:
    ScreenCapture() : file_(std::tmpfile()) {
        // Text still buffered in stdout belongs to the real screen; without the flush it could
        // later be written into the file.
        std::fflush(stdout);
        saved_ = dup(1);
        dup2(fileno(file_), 1);
    }
    ~ScreenCapture() {
        restore();
        std::fclose(file_);
    }
    // Tests call this before their expectations, so that gtest's failure messages go to the real
    // screen. The destructor calls it again, and saved_ at -1 makes the second call do nothing.
    // The file stays open until destruction, so text() still works afterwards.
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    std::string text() const { return readAll(fileno(file_)); }

    // Reads with pread from offset 0, which leaves the file position alone. The descriptor being
    // written shares that position, so a plain read would need a seek and could disturb later
    // writes.
    static std::string readAll(int fd) {
        std::string all;
        char chunk[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = pread(fd, chunk, sizeof chunk, at)) > 0) {
            all.append(chunk, n);
            at += n;
        }
        return all;
    }

private:
    std::FILE* file_;
    int saved_ = -1;
};

struct TempFile {
    TempFile() : file(std::tmpfile()), fd(fileno(file)) {}
    ~TempFile() { std::fclose(file); }
    std::string text() const { return ScreenCapture::readAll(fd); }
    // Must stay declared before fd: members are initialised in declaration order, and fd is taken
    // from file.
    std::FILE* file;
    int fd;
};

// Returns void because gtest's ASSERT macros require it. The screen starts switched off, so a test
// that wants it sets displayOn itself.
void setUpRelay() {
    ASSERT_EQ(freshRelay(), 0);
    relay.displayOn = 0;
}

TEST(ToCaller, ScreenFilterAppliesToScreenOnlyAndCountIsOfBytesPassed) {
    setUpRelay();
    TempFile log;
    relay.displayOn = 1;
    relay.filterQueries = 1;
    relay.outHandles[1] = HFILE(log.fd);
    const std::string queries = "\x1b[?25l\x1b[?7h\x1b>\x07";
    ScreenCapture screen;
    // The single | runs both calls whatever the first returns, and the result is 0 only if both
    // returned 0.
    const int result = say(relay, "A") | toCaller(relay, queries.data(), queries.size());
    screen.restore();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(screen.text(), "A");
    EXPECT_EQ(log.text(), "A" + queries);
    // One byte for A and 14 for the queries (6 + 5 + 2 + 1). The filter hid those 14 from the
    // screen, yet they count.
    EXPECT_EQ(relay.bytesToCaller, 15u);
}

TEST(ToCaller, WithoutFilterEverythingReachesTheScreen) {
    setUpRelay();
    relay.displayOn = 1;
    const std::string bytes = "\x07\x1b[?25l\x1b>";
    ScreenCapture screen;
    EXPECT_EQ(toCaller(relay, bytes.data(), bytes.size()), 0);
    screen.restore();
    EXPECT_EQ(screen.text(), bytes);
}

TEST(ToCaller, ZeroBytesAndNoOutputsOnlyCount) {
    setUpRelay();
    TempFile log;
    relay.outHandles[1] = HFILE(log.fd);
    EXPECT_EQ(toCaller(relay, "", 0), 0);
    EXPECT_EQ(relay.bytesToCaller, 0u);
    EXPECT_EQ(log.text(), "");

    // With the log handle cleared and the screen off, the four bytes have nowhere to go but are
    // still counted.
    relay.outHandles[1] = 0;
    EXPECT_EQ(say(relay, "four"), 0);
    EXPECT_EQ(relay.bytesToCaller, 4u);
}

TEST(ToCaller, GateRefusesAfterStopButNotBeforeSetUp) {
    setUpRelay();
    TempFile log;
    relay.outHandles[1] = HFILE(log.fd);
    // After the stop the gate returns 1 before anything is written or counted, which is why the
    // final count below is 5, for "early" alone.
    stop(relay, exitNormal, threadMain);
    EXPECT_EQ(say(relay, "late"), 1);
    EXPECT_EQ(relay.bytesToCaller, 0u);
    EXPECT_EQ(log.text(), "");

    relay.ready = 0;  // as before set-up: running 0 does not hold output back
    EXPECT_EQ(say(relay, "early"), 0);
    EXPECT_EQ(log.text(), "early");
    EXPECT_EQ(relay.bytesToCaller, 5u);
}

TEST(ToCaller, FailedScreenWriteStopsWithOutputError) {
    setUpRelay();
    TempFile log;
    relay.displayOn = 1;
    relay.outHandles[1] = HFILE(log.fd);
    // Writing to a descriptor opened for reading fails at once, which gives a screen error without
    // a broken terminal.
    const int readOnly = open("/dev/null", O_RDONLY);
    ASSERT_GE(readOnly, 0);
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(readOnly, 1);
    const int result = say(relay, "text");
    // Handle 1 goes back before the expectations, since gtest reports through it.
    dup2(saved, 1);
    close(saved);
    close(readOnly);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(relay.exitCode, exitOutput);
    EXPECT_EQ(relay.endingThread, threadAny);
    EXPECT_EQ(log.text(), "");  // the later outputs are not written
}

// Fills a pipe until it takes no more; the write end stays blocking.
void fillPipe(int writeEnd) {
    // The flags belong to the open pipe end, not to the descriptor number, so a dup of it shares
    // them. They are put back below so that the relay's write meets an ordinary blocking pipe.
    const int flags = fcntl(writeEnd, F_GETFL);
    fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'f');
    // A non-blocking write returns -1 once the pipe is full. At the usual Linux capacity of 65536
    // bytes, 16 blocks fill it exactly and leave no room even for a short text.
    while (write(writeEnd, block.data(), block.size()) > 0) {
    }
    fcntl(writeEnd, F_SETFL, flags);
}

// A screen that takes nothing holds the writer for as long as the relay runs
// and no longer: once another thread stops the relay the writer gives up, and
// the later outputs are not written.
TEST(ToCaller, AFullScreenIsGivenUpOnceTheRelayStops) {
    setUpRelay();
    TempFile log;
    relay.displayOn = 1;
    relay.outHandles[1] = HFILE(log.fd);
    int screen[2];
    ASSERT_EQ(pipe(screen), 0);
    fillPipe(screen[1]);
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(screen[1], 1);
    // A thread cannot be joined with a time limit, so the result travels through a future, which
    // can be waited on for a limited time.
    std::promise<int> said;
    std::future<int> result = said.get_future();
    std::thread writer([&] { said.set_value(say(relay, "text")); });
    // Outcomes are kept in variables until handle 1 is restored: a failure message printed now
    // would go into the full pipe and block the test.
    const bool waited =
        result.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
    stop(relay, exitCarrierLost, threadComm);
    const bool gaveUp = result.wait_for(varneltest::shortWait) == std::future_status::ready;
    // Only on failure: emptying the pipe lets a writer that is still stuck finish, so that the
    // join below returns and the test can report.
    if (!gaveUp) {
        char drain[65536];
        while (read(screen[0], drain, sizeof drain) > 0 &&
               result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        }
    }
    // Join before handle 1 is restored, because the writer uses it.
    writer.join();
    dup2(saved, 1);
    close(saved);
    close(screen[0]);
    close(screen[1]);
    EXPECT_TRUE(waited) << "the writer did not wait for the full screen";
    ASSERT_TRUE(gaveUp) << "the writer kept waiting after the stop";
    EXPECT_EQ(result.get(), 1);
    EXPECT_EQ(relay.exitCode, exitCarrierLost);  // the stop's codes, not an output error
    EXPECT_EQ(log.text(), "");
}

struct Pty {
    Pty() {
        // Raw mode stops the terminal from rewriting the bytes; with output processing on, the LF
        // of CR LF could arrive as another CR LF.
        termios raw{};
        cfmakeraw(&raw);
        EXPECT_EQ(openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    // Hangs up the line. The -1 keeps the destructor from closing a number that may by then belong
    // to another file.
    void closeMaster() {
        close(master);
        master = -1;
    }
    int master = -1;
    int slave = -1;
};

TEST(ToCaller, WritesToThePortAndTheCaptureLogInOrder) {
    setUpRelay();
    Pty line;
    TempFile log;
    relay.portHandle = HFILE(line.slave);
    relay.outHandles[0] = HFILE(line.slave);
    relay.outHandles[1] = HFILE(log.fd);
    EXPECT_EQ(say(relay, "hello\r\n"), 0);
    EXPECT_EQ(readFor(line.master, 7, std::chrono::seconds(5)), "hello\r\n");
    EXPECT_EQ(log.text(), "hello\r\n");
    EXPECT_EQ(relay.running, 1);
}

TEST(ToCaller, HungUpLineIsCarrierLossShownOnScreenAndLogOnly) {
    setUpRelay();
    Pty line;
    TempFile log;
    relay.displayOn = 1;
    relay.portHandle = HFILE(line.slave);
    relay.outHandles[0] = HFILE(line.slave);
    relay.outHandles[1] = HFILE(log.fd);
    // With the master closed, a write to the slave fails as on a dropped line.
    line.closeMaster();
    ScreenCapture screen;
    const int result = say(relay, "data");
    screen.restore();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(relay.exitCode, exitCarrierLost);
    EXPECT_EQ(relay.endingThread, threadAny);
    EXPECT_EQ(relay.outHandles[0], 0u);
    // The order of outputs shows here: the screen took "data" before the line failed, then the
    // notice followed. Clearing the line's handle keeps the notice off the dead line.
    EXPECT_EQ(screen.text(), "dataCarrier lost.\r\n");
    // The block that met the lost carrier never reaches the log.
    EXPECT_EQ(log.text(), "Carrier lost.\r\n");
}

// --- a caller's line that speaks telnet ------------------------------------

using namespace std::string_literals;
using varneltest::printable;

// Six three-byte telnet commands, 18 bytes. The s suffix is needed because option 0 puts NUL bytes
// inside, where a plain literal would be cut short.
const std::string offersGraphics =
    "\xff\xfb\x01\xff\xfb\x03\xff\xfb\x00\xff\xfd\x00\xff\xfd\x18\xff\xfd\x1f"s;

// A socket pair as the caller's telnet line: the door's end is set up as
// option processing leaves it, the test reads the other.
struct TelnetLine {
    // Sets fields of the global relay, so setUpRelay must run first. The door's end is duplicated
    // to number 3 or above, clear of the standard handles and of 0, which means no output.
    TelnetLine() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        door = fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
        close(ends[1]);
        relay.portHandle = HFILE(door);
        relay.outHandles[0] = HFILE(door);
        relay.callerTelnet = 1;
        relay.ansiCaller = 1;
    }
    ~TelnetLine() {
        // The relay lets go of the handles before they are closed, so it does not keep a number
        // that the system may reuse.
        relay.outHandles[0] = 0;
        relay.portHandle = 0;
        relay.callerTelnet = 0;
        close(ends[0]);
        close(door);
    }
    int ends[2] = {-1, -1};
    int door = -1;
};

// The caller's client sees 0xFF doubled, after the door's offers; the screen,
// the capture log and the count get the data as it was.
TEST(ToCallerTelnet, LineGetsOffersFirstAndDoubledIacOthersThePlainData) {
    setUpRelay();
    TelnetLine line;
    TempFile log;
    relay.displayOn = 1;
    relay.outHandles[1] = HFILE(log.fd);
    const std::string data = "art \xff\xdb\xff end"s;
    ScreenCapture screen;
    const int result = toCaller(relay, data.data(), uint32_t(data.size()));
    screen.restore();
    EXPECT_EQ(result, 0);
    // The two 0xFF bytes become four: 11 bytes of data are 13 on the line, after 18 of offers,
    // while the count stays 11.
    const std::string onLine = offersGraphics + "art \xff\xff\xdb\xff\xff end"s;
    EXPECT_EQ(printable(readFor(line.ends[0], onLine.size(), std::chrono::seconds(5))),
              printable(onLine));
    EXPECT_EQ(printable(screen.text()), printable(data));
    EXPECT_EQ(printable(log.text()), printable(data));
    EXPECT_EQ(relay.bytesToCaller, data.size());

    // Answers go to the line alone, as they are, and are not counted.
    const std::string reply = "\xff\xfe\x1f"s;
    // An answer is already telnet, so its 0xFF must not be doubled: three bytes in, three on the
    // line.
    EXPECT_EQ(toCallerLine(relay, reinterpret_cast<const uint8_t*>(reply.data()), 3), 0);
    EXPECT_EQ(printable(readFor(line.ends[0], 3, std::chrono::seconds(5))), printable(reply));
    EXPECT_EQ(printable(log.text()), printable(data));
    EXPECT_EQ(relay.bytesToCaller, data.size());
}

// Blocks of data from one thread, answers from another: on the line every
// answer stands between two whole blocks, never inside one.
// A UTF-8 caller: the line, the screen and the capture log get UTF-8 and the
// count is of it; a block longer than a relay buffer is converted whole.
TEST(ToCallerTelnet, Utf8CallerSeesCp437AsUtf8Everywhere) {
    setUpRelay();
    TelnetLine line;
    TempFile log;
    relay.displayOn = 1;
    relay.utf8Caller = 1;
    relay.outHandles[1] = HFILE(log.fd);
    // The first nine bytes become 17 in UTF-8, and each shade byte becomes three. CP437 0xFF turns
    // into C2 A0, so no 0xFF is left to double on the line.
    const std::string data =
        "\xc9\xcd\xbb A\x82\xff\r\n"s + std::string(2 * relayBufferSize, '\xb0');
    const std::string utf8 = "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97 A\xc3\xa9\xc2\xa0\r\n"s + [] {
        std::string shade;
        for (unsigned i = 0; i < 2 * relayBufferSize; ++i) shade += "\xe2\x96\x91";
        return shade;
    }();
    ScreenCapture screen;
    const int result = toCaller(relay, data.data(), uint32_t(data.size())) | say(relay, "ok");
    screen.restore();
    EXPECT_EQ(result, 0);
    const std::string onLine = offersGraphics + utf8 + "ok";
    // Reading starts only after both calls have returned, so the socket must hold everything. Much
    // longer data would need a reader thread, as in the next test.
    EXPECT_EQ(printable(readFor(line.ends[0], onLine.size(), std::chrono::seconds(5))),
              printable(onLine));
    EXPECT_EQ(printable(screen.text()), printable(utf8 + "ok"));
    EXPECT_EQ(printable(log.text()), printable(utf8 + "ok"));
    EXPECT_EQ(relay.bytesToCaller, utf8.size() + 2);
}

TEST(ToCallerTelnet, AnswersNeverLandInsideABlock) {
    setUpRelay();
    TelnetLine line;
    constexpr int blocks = 200;
    constexpr int answers = 2000;
    // A block larger than the line takes at once, so it goes in several writes.
    const std::string block(4 * relayBufferSize, '\xff');
    const int small = 4096;
    ASSERT_EQ(setsockopt(line.door, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string onLine;
    // The reader must run before the blocks are sent: nobody else empties the small socket buffer,
    // and the writers would wait forever.
    std::thread reader([&] {
        const size_t total = offersGraphics.size() + blocks * 2 * block.size() + answers * 3;
        onLine = readFor(line.ends[0], total, std::chrono::seconds(60));
    });
    std::thread answering([] {
        const uint8_t reply[3] = {0xff, 0xfc, 0x05};
        for (int i = 0; i < answers; ++i) toCallerLine(relay, reply, 3);
    });
    for (int i = 0; i < blocks; ++i) toCaller(relay, block.data(), uint32_t(block.size()));
    // Both threads are joined before the checks: onLine is filled by the reader, and an ASSERT
    // returns from the test, which must not leave a running thread behind.
    answering.join();
    reader.join();

    ASSERT_EQ(onLine.compare(0, offersGraphics.size(), offersGraphics), 0);
    size_t run = 0;  // data bytes since the last answer
    int seenBlocks = 0, seenAnswers = 0;
    // Steps one pair at a time, each pair being one data byte. An answer that split a pair would
    // read as FF FF, FC 05 and fail the comparison below.
    for (size_t i = offersGraphics.size(); i + 1 < onLine.size(); i += 2) {
        if (onLine[i + 1] == '\xff') {
            ++run;
            continue;
        }
        ASSERT_EQ(onLine.substr(i, 3), "\xff\xfc\x05"s) << "at " << i;
        // Several blocks may pass between two answers, or none, so the run must be a whole
        // multiple of the block size; zero is fine.
        ASSERT_EQ(run % block.size(), 0u) << "an answer inside a block, at " << i;
        seenBlocks += int(run / block.size());
        run = 0;
        ++seenAnswers;
        ++i;  // the answer is three bytes
    }
    // Blocks sent after the last answer have no answer behind them to count them.
    seenBlocks += int(run / block.size());
    EXPECT_EQ(run % block.size(), 0u);
    EXPECT_EQ(seenBlocks, blocks);
    EXPECT_EQ(seenAnswers, answers);
}

}  // namespace
