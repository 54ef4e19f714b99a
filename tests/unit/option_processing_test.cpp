// Option processing: what each option sets, what it refuses, the order in
// which port, logs and drop file are taken; the A= host syntax; the usage text.
#include "config/option_processing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/relay.h"
#include "platform/os2.h"
#include "support/bytes.h"
#include "support/deadline.h"
#include "support/unit_support.h"

#ifndef VARNEL_TEST_DATA
#error "VARNEL_TEST_DATA must name the test data directory"
#endif

using namespace std::string_literals;
using varneltest::printable;

namespace {

using varneltest::closeLookupSemaphores;

const char testBanner[] = "BANNER\r\n";
const char usageStart[] = "Usage: varnel [ OPTIONS ] A=host address\r\n\r\n";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Standard output (the usage text, and the local screen for what is said)
// goes to a file for the duration of one call.
class StdoutCapture {
public:
    explicit StdoutCapture(const std::string& path) : path_(path) {
        std::fflush(stdout);
        saved_ = dup(1);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    std::string finish() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        return readFile(path_);
    }

private:
    std::string path_;
    int saved_;
};

struct Result {
    int result;
    std::string out;  // standard output: usage text and local screen
};

class OptionProcessingTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/varnel-options-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        hArg = "H=" + std::to_string(slave);
    }
    void TearDown() override {
        DosExitList(EXLST_REMOVE, nullptr);  // not for the test process's own end
        for (std::atomic<HFILE>* h :
             {&relay.outHandles[1], &relay.debugHandle, &relay.rawLogHandle}) {
            if (*h != 0) DosClose(h->exchange(0));
        }
        // A port the door opened by number is its own; a handed-over one is ours.
        if (relay.portIsOpen == 0 && relay.portHandle != 0) DosClose(relay.portHandle);
        relay.portHandle = 0;
        relay.outHandles[0] = 0;
        relay.running = 0;
        close(master);
        close(slave);
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    Result run(std::vector<std::string> words, std::vector<std::string> env = {}) {
        argText = std::move(words);
        argText.insert(argText.begin(), "varnel");
        envText = std::move(env);
        argv.clear();
        envp.clear();
        for (auto& a : argText) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        sources = OptionSources{};
        sources.argCount = static_cast<int>(argText.size());
        sources.args = argv.data();
        collectEnvOptions(envp.data(), "VARNEL.", sources);
        addShellEnvOptions(envp.data(), "VARNEL_", sources);
        relay.banner = testBanner;

        StdoutCapture capture(dir + "/stdout");
        Result r{};
        closeLookupSemaphores();
        r.result = processOptions(relay, sources);
        r.out = capture.finish();
        return r;
    }
    // Was command-line word i (1 = the first option) taken by some option?
    bool consumed(int i) const { return sources.argUsed[i] != 0; }

    std::string dir;
    int master = -1, slave = -1;
    std::string hArg;
    std::vector<std::string> argText, envText;
    std::vector<char*> argv, envp;
    OptionSources sources;
};

TEST_F(OptionProcessingTest, OptionLetters) {
    struct Row {
        const char* letters;
        int result;
        int noPortControl, displayOn, ansi, binary, allowed, filter;
        int utf8 = 0;
    };
    const Row rows[] = {
        {"LCq78", 0, 1, 0, 0, 1, 0, 1},
        {"", 0, 0, 1, 2, 0, 1, 0},
        {"c", 0, 0, 0, 2, 0, 1, 0},
        {"7", 0, 0, 1, 0, 0, 0, 0},  // a plain caller: BINARY never allowed
        {"8", 0, 0, 1, 2, 1, 1, 0},
        {"Q", 0, 0, 1, 2, 0, 1, 1},
        {"u", 0, 0, 1, 2, 0, 1, 0, 1},
        {"lcq8u", 0, 1, 0, 2, 1, 1, 1, 1},
        {"7u", 2, 0, 0, 0, 0, 0, 0},        // UTF-8 needs eight bits
        {"lcq78tu", 2, 0, 0, 0, 0, 0, 0},   // seven letters, but 7 with u
        {"lcq8tul", 2, 0, 0, 0, 0, 0, 0},   // seven characters, l twice
        {"lcq78tuL", 2, 0, 0, 0, 0, 0, 0},  // eight characters
        {"lL", 2, 0, 0, 0, 0, 0, 0},        // a letter twice
        {"x", 2, 0, 0, 0, 0, 0, 0},
        {"l c", 2, 0, 0, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        const Result r = run({std::string("O=") + row.letters, hArg});
        ASSERT_EQ(r.result, row.result) << row.letters;
        EXPECT_TRUE(consumed(1)) << row.letters;
        if (row.result != 0) {
            EXPECT_EQ(r.out.rfind(usageStart, 0), 0u) << row.letters;
            EXPECT_TRUE(r.out.ends_with(testBanner)) << row.letters;
            continue;
        }
        EXPECT_EQ(r.out, "") << row.letters;
        EXPECT_EQ(relay.noPortControl, row.noPortControl) << row.letters;
        EXPECT_EQ(relay.displayOn, row.displayOn) << row.letters;
        EXPECT_EQ(relay.ansiCaller, row.ansi) << row.letters;
        EXPECT_EQ(relay.binary.out, row.binary) << row.letters;
        EXPECT_EQ(relay.binary.in, row.binary) << row.letters;
        EXPECT_EQ(relay.binary.outNeg, row.binary ? 2 : 0) << row.letters;
        EXPECT_EQ(relay.binary.inNeg, row.binary ? 2 : 0) << row.letters;
        EXPECT_EQ(relay.binary.outAllowed, row.allowed) << row.letters;
        EXPECT_EQ(relay.binary.inAllowed, row.allowed) << row.letters;
        EXPECT_EQ(relay.filterQueries, row.filter) << row.letters;
        EXPECT_EQ(relay.utf8Caller, row.utf8) << row.letters;
        EXPECT_EQ(relay.portHandle, static_cast<HFILE>(slave));
        EXPECT_EQ(relay.outHandles[0], static_cast<HFILE>(slave));
    }
}

TEST_F(OptionProcessingTest, NumericOptions) {
    struct Row {
        std::vector<std::string> words;
        int result;
        uint32_t minutes;
        uint16_t dnsMs;
    };
    const Row rows[] = {
        {{"T=30"}, 0, 30, 8000},     {{"t=0"}, 0, 0, 8000},        {{"DNS=65"}, 0, 0, 65000},
        {{"DNS=66"}, 0, 0, 65535},   {{"DNS=65535"}, 0, 0, 65535}, {{"DNS=0"}, 0, 0, 0},
        {{"DNS=65537"}, 0, 0, 1000},  // taken modulo 65536
        {{"T="}, 2, 0, 0},           {{"T=3x"}, 2, 0, 0},          {{"T=-1"}, 2, 0, 0},
        {{"DNS=5s"}, 2, 0, 0},       {{"H=abc"}, 2, 0, 0},         {{"H=3 "}, 2, 0, 0},
    };
    for (const Row& row : rows) {
        const Result r = run(row.words);
        const std::string what = row.words[0];
        ASSERT_EQ(r.result, row.result) << what;
        if (row.result != 0) {
            EXPECT_EQ(r.out.rfind(usageStart, 0), 0u) << what;
            continue;
        }
        EXPECT_EQ(relay.timeLimitMinutes, row.minutes) << what;
        EXPECT_EQ(relay.dnsTimeoutMs, row.dnsMs) << what;
    }
}

TEST_F(OptionProcessingTest, HandleZeroOpensNothingAndTheScreenStaysOn) {
    const Result r = run({"H=0", "O=c"});
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(relay.portHandle, 0u);
    EXPECT_EQ(relay.outHandles[0], 0u);
    EXPECT_EQ(relay.displayOn, 1);  // the local console is the caller
}

TEST_F(OptionProcessingTest, ComPortByNumber) {
    ASSERT_EQ(setenv("VARNEL_COM2", ptsname(master), 1), 0);
    for (const char* value : {"COM2:", "com2", "2", "2:"}) {
        const Result r = run({std::string("C=") + value});
        ASSERT_EQ(r.result, 0) << value << r.out;
        EXPECT_EQ(relay.comPort, 2) << value;
        EXPECT_EQ(relay.portIsOpen, 0) << value;
        EXPECT_NE(relay.portHandle, 0u) << value;
        EXPECT_EQ(relay.outHandles[0], relay.portHandle) << value;
        DosClose(relay.portHandle.exchange(0));
    }
    unsetenv("VARNEL_COM2");

    for (const char* value : {"COM2x", "COM", "", "2::", "2:x", ":2", " 2"}) {
        const Result r = run({std::string("C=") + value});
        EXPECT_EQ(r.result, 2) << value;
        EXPECT_EQ(r.out.rfind(usageStart, 0), 0u) << value;
        EXPECT_EQ(relay.portHandle, 0u) << value;
    }

    // Port 0: no port, no error.
    const Result none = run({"C=0"});
    EXPECT_EQ(none.result, 0);
    EXPECT_EQ(relay.portHandle, 0u);
    EXPECT_EQ(relay.displayOn, 1);

    // A number out of range is refused by the port, with its own message.
    const Result bad = run({"C=100"});
    EXPECT_EQ(bad.result, 2);
    EXPECT_NE(bad.out.find("Bad com port number.\r\n"), std::string::npos) << bad.out;
    EXPECT_EQ(bad.out.find(usageStart), std::string::npos);
}

TEST_F(OptionProcessingTest, HandleWinsOverComPort) {
    const Result r = run({hArg, "C=2"});
    ASSERT_EQ(r.result, 0);
    EXPECT_TRUE(consumed(1));
    EXPECT_FALSE(consumed(2));  // start-up then refuses the left-over word
    EXPECT_EQ(relay.comPort, 0);
    EXPECT_EQ(relay.portIsOpen, 1);
}

TEST_F(OptionProcessingTest, LogsOpen) {
    const std::string raw = dir + "/raw.txt", cap = dir + "/cap.txt", debug = dir + "/dbg.txt";
    const Result r = run({"D=" + debug, "L=" + cap, "LR=" + raw, hArg});
    ASSERT_EQ(r.result, 0);
    EXPECT_NE(relay.rawLogHandle, 0u);
    EXPECT_NE(relay.outHandles[1], 0u);
    EXPECT_NE(relay.debugHandle, 0u);
}

TEST_F(OptionProcessingTest, LogsStopAtTheFirstFailure) {
    // The capture log can't be opened: the raw log stays open, the debug
    // file is not even looked up.
    const std::string raw = dir + "/raw.txt", missing = dir + "/none/cap.txt";
    const Result r = run({"LR=" + raw, "L=" + missing, "D=" + dir + "/dbg.txt"});
    EXPECT_EQ(r.result, 2);
    EXPECT_NE(relay.rawLogHandle, 0u);
    EXPECT_EQ(relay.outHandles[1], 0u);
    EXPECT_EQ(relay.debugHandle, 0u);
    EXPECT_FALSE(consumed(3));
    EXPECT_EQ(r.out.rfind("Can't open log file \"" + missing + "\"\r\n" + usageStart, 0), 0u)
        << r.out;
}

// H= naming a descriptor that isn't open is refused before anything else is
// opened (a log would otherwise take that number and serve as the line), with
// the reason on the screen whatever O=l and O=c say.
TEST_F(OptionProcessingTest, HandleThatIsNotOpenIsRefusedOnTheScreen) {
    // A number far above what this test opens meanwhile (the capture of
    // standard output takes the lowest free one).
    const int closed = 987;
    ASSERT_EQ(fcntl(closed, F_GETFD), -1);
    const std::string cap = dir + "/cap.txt";
    for (const char* letters : {"O=lc", "O=c", "O=l", "O="}) {
        const Result r = run({letters, "H=" + std::to_string(closed), "L=" + cap});
        EXPECT_EQ(r.result, 2) << letters;
        EXPECT_EQ(r.out,
                  "The caller's line, handle " + std::to_string(closed) + ", is not open.\r\n")
            << letters;
        EXPECT_EQ(relay.portHandle, 0u) << letters;
        EXPECT_EQ(relay.outHandles[0], 0u) << letters;
        EXPECT_EQ(relay.outHandles[1], 0u) << letters;
        EXPECT_FALSE(consumed(3)) << letters;  // the log was never looked up
        EXPECT_EQ(access(cap.c_str(), F_OK), -1) << letters;
    }
}

// "O=c" turns the screen off only once option processing is done: a failure
// on the way (a log that can't be opened) still shows there.
TEST_F(OptionProcessingTest, ScreenOffOnlyOnceOptionsAreDone) {
    const std::string missing = dir + "/none/cap.txt";
    const Result refused = run({"O=c", hArg, "L=" + missing});
    EXPECT_EQ(refused.result, 2);
    EXPECT_EQ(refused.out.rfind("Can't open log file \"" + missing + "\"\r\n" + usageStart, 0), 0u)
        << refused.out;
    const Result fine = run({"O=c", hArg});
    EXPECT_EQ(fine.result, 0);
    EXPECT_EQ(relay.displayOn, 0);
}

// A log is opened without waiting: a FIFO that nobody reads is refused at
// once, like any log that can't be opened.
TEST_F(OptionProcessingTest, FifoLogWithoutReaderIsRefusedAtOnce) {
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    const Result r = run({hArg, "L=" + fifo});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(relay.outHandles[1], 0u);
    EXPECT_EQ(r.out.rfind("Can't open log file \"" + fifo + "\"\r\n" + usageStart, 0), 0u) << r.out;
}

TEST_F(OptionProcessingTest, DropFiles) {
    const std::string data = std::string(VARNEL_TEST_DATA) + "/dropfiles/";
    const std::string localDorinfo = dir + "/DORINFO1.DEF";
    {
        std::ofstream out(localDorinfo, std::ios::binary);
        for (const char* l :
             {"BBS", "A", "B", "COM0", "19200", "0", "C", "D", "E", "0", "10", "25"}) {
            out << l << "\r\n";
        }
    }
    struct Row {
        const char* what;
        std::vector<std::string> words;
        int result;
        std::string said;
        int ansi;
        uint32_t minutes;
    };
    const Row rows[] = {
        {"dorinfo, port given", {hArg, "FD=" + data + "DORINFO1-CRLF.DEF"}, 0, "", 1, 47},
        {"T= stays", {hArg, "T=10", "fd=" + data + "DORINFO1-LF.DEF"}, 0, "", 1, 10},
        {"T=0 takes the file's", {hArg, "T=0", "FD=" + data + "DORINFO1-LF.DEF"}, 0, "", 1, 47},
        {"door.sys graphics beats O=7", {hArg, "O=7", "fs=" + data + "DOOR52-LF.SYS"}, 0, "", 1, 0},
        {"local caller from the file", {"O=c", "FD=" + localDorinfo}, 0, "", 0, 25},
        {"unknown format letter", {"FX=" + localDorinfo}, 2, "", 2, 0},
        {"missing file", {"FD=" + dir + "/none.def"}, 2, "Doorfile not found.\r\n", 2, 0},
        {"a directory", {"FD=" + dir}, 2, "Doorfile not found.\r\n", 2, 0},
        {"too short", {"FD="}, 0, "", 2, 0},
        {"no equals", {"FDX" + localDorinfo}, 0, "", 2, 0},
    };
    for (const Row& row : rows) {
        const Result r = run(row.words);
        ASSERT_EQ(r.result, row.result) << row.what << ": " << r.out;
        EXPECT_EQ(r.out, row.said) << row.what;
        EXPECT_TRUE(consumed(static_cast<int>(row.words.size()))) << row.what;
        EXPECT_EQ(relay.ansiCaller, row.ansi) << row.what;
        EXPECT_EQ(relay.timeLimitMinutes, row.minutes) << row.what;
        if (row.result == 0) {
            // BINARY follows the graphics setting; no port means the screen.
            EXPECT_EQ(relay.binary.outAllowed, row.ansi != 0) << row.what;
            if (relay.portHandle == 0) {
                EXPECT_EQ(relay.displayOn, 1) << row.what;
            }
        }
    }

    // Only the first drop-file word is read; the second is left over.
    const Result both = run({hArg, "FS=" + data + "DOOR31-LF.SYS", "FD=" + localDorinfo});
    EXPECT_EQ(both.result, 0);
    EXPECT_TRUE(consumed(2));
    EXPECT_FALSE(consumed(3));
}

// The caller's line speaks telnet: by "O=t" on a handed-over socket, or by a
// DOOR32.SYS of comm type 2. The door's offers are the first bytes on it; a
// plain caller (emulation 0) is offered no BINARY. Without a line there is
// nothing to speak telnet on.
TEST_F(OptionProcessingTest, TelnetCallerLine) {
    const std::string offersGraphics =
        "\xff\xfb\x01\xff\xfb\x03\xff\xfb\x00\xff\xfd\x00\xff\xfd\x18\xff\xfd\x1f"s;
    const std::string offersPlain = "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x18\xff\xfd\x1f"s;
    const auto door32 = [this](const std::string& commType, int handle,
                               const std::string& emulation) {
        const std::string path = dir + "/door32.sys";
        std::ofstream out(path, std::ios::binary);
        for (const std::string& l :
             std::vector<std::string>{commType, std::to_string(handle), "28800", "Lakeside BBS",
                                      "7", "Marta Koenig", "marta", "100", "45", emulation, "1"}) {
            out << l << "\r\n";
        }
        return "F3=" + path;
    };
    struct Row {
        const char* what;
        std::function<std::vector<std::string>(int socketFd)> words;
        int telnet;
        std::string offers;
    };
    const Row rows[] = {
        {"O=t on H=",
         [](int fd) {
             return std::vector<std::string>{"O=ct", "H=" + std::to_string(fd)};
         },
         1, offersGraphics},
        {"O=t and O=7",
         [](int fd) {
             return std::vector<std::string>{"O=t7", "H=" + std::to_string(fd)};
         },
         1, offersPlain},
        {"O=t without a line", [](int) { return std::vector<std::string>{"O=t"}; }, 0, ""},
        {"DOOR32.SYS comm type 2",
         [&](int fd) { return std::vector<std::string>{door32("2", fd, "1")}; }, 1, offersGraphics},
        {"DOOR32.SYS comm type 2, plain",
         [&](int fd) { return std::vector<std::string>{"f3=" + door32("2", fd, "0").substr(3)}; },
         1, offersPlain},
        {"DOOR32.SYS serial line",
         [&](int fd) {
             return std::vector<std::string>{"O=l", door32("1", fd, "1")};
         },
         0, ""},
    };
    for (const Row& row : rows) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        const int doorEnd = fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
        close(ends[1]);
        const Result r = run(row.words(doorEnd));
        ASSERT_EQ(r.result, 0) << row.what << ": " << r.out;
        EXPECT_EQ(relay.callerTelnet, row.telnet) << row.what;
        EXPECT_EQ(relay.callerOffersSent, row.telnet) << row.what;
        // The offers are written before option processing returns: what is
        // there now is all there will be.
        EXPECT_EQ(printable(varneltest::readFor(ends[0], row.offers.size(), varneltest::shortWait)),
                  printable(row.offers))
            << row.what;
        char extra = 0;
        EXPECT_EQ(recv(ends[0], &extra, 1, MSG_DONTWAIT), -1)
            << row.what << ": more than the offers";
        relay.portHandle = 0;
        relay.outHandles[0] = 0;
        close(ends[0]);
        close(doorEnd);
    }
}

TEST_F(OptionProcessingTest, OptionsFromTheEnvironment) {
    const Result r = run({"T=5"}, {"VARNEL.T=9", "varnel.dns=2", "VARNEL.O=q"});
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(relay.timeLimitMinutes, 5u);
    EXPECT_EQ(relay.dnsTimeoutMs, 2000);
    EXPECT_EQ(relay.filterQueries, 1);
    EXPECT_EQ(sources.envUsed[1], 0);  // the command line's T= won
}

TEST(HostSpec, Syntax) {
    struct Row {
        const char* text;
        int accepted;
        int nameStart;
        int nameLength;
        const char* service;  // nullptr: none
        uint16_t port;
    };
    const Row rows[] = {
        {"bbs.example.org", 1, 0, 15, nullptr, 0},
        {"bbs.example.org+2323", 1, 0, 15, nullptr, 2323},
        {"10.0.0.1+telnet", 1, 0, 8, "telnet", 0},
        {"host+", 1, 0, 4, "", 0},
        {"host+70000", 1, 0, 4, nullptr, 70000 - 65536},
        {"", 1, 0, 0, nullptr, 0},
        {"+23", 0, 0, 0, nullptr, 0},
        {"+", 0, 0, 0, nullptr, 0},
        {"host+23+1", 0, 0, 0, nullptr, 0},
        {"host+telnet+x", 0, 0, 0, nullptr, 0},
        {"host+23x", 0, 0, 0, nullptr, 0},
        {"host+2telnet", 0, 0, 0, nullptr, 0},  // a service name can't begin with a digit
        // Names that begin with digits are names like any other here.
        {"20forbeers.com+23", 1, 0, 14, nullptr, 23},
        {"1984.is", 1, 0, 7, nullptr, 0},
        // IPv6, bare: the colons are part of the name, "+" still splits.
        {"::1", 1, 0, 3, nullptr, 0},
        {"2001:db8::7+2323", 1, 0, 11, nullptr, 2323},
        {"fe80::1%lo+telnet", 1, 0, 10, "telnet", 0},
        // IPv6 in brackets: the name is what is inside.
        {"[::1]", 1, 1, 3, nullptr, 0},
        {"[2001:db8::7]+telnet", 1, 1, 11, "telnet", 0},
        {"[::ffff:10.0.0.1]+23", 1, 1, 15, nullptr, 23},
        {"[::1]+", 1, 1, 3, "", 0},
        // Malformed brackets, or something other than IPv6 inside them.
        {"[::1", 0, 0, 0, nullptr, 0},
        {"[]", 0, 0, 0, nullptr, 0},
        {"[]+23", 0, 0, 0, nullptr, 0},
        {"[::1]23", 0, 0, 0, nullptr, 0},
        {"[::1]:23", 0, 0, 0, nullptr, 0},
        {"[::1]+23+4", 0, 0, 0, nullptr, 0},
        {"[::1]+telnet+x", 0, 0, 0, nullptr, 0},
        {"[10.0.0.1]+23", 0, 0, 0, nullptr, 0},
        {"[bbs.example.org]", 0, 0, 0, nullptr, 0},
        {"[2001:db8::zz]", 0, 0, 0, nullptr, 0},
        {"[1:2:3:4:5:6:7:8:9]", 0, 0, 0, nullptr, 0},
        {"[::1%]", 0, 0, 0, nullptr, 0},
        // Without a kind, "@" and a word before ":" are part of the name.
        {"marta@host+23", 1, 0, 10, nullptr, 23},
        {"shell:host", 1, 0, 10, nullptr, 0},
    };
    for (const Row& row : rows) {
        HostSpec spec{};
        spec.port = 9;
        ASSERT_EQ(parseHostSpec(row.text, &spec), row.accepted) << row.text;
        if (!row.accepted) continue;
        EXPECT_EQ(spec.kind, HostKind::telnet) << row.text;
        EXPECT_EQ(spec.kindGiven, 0) << row.text;
        EXPECT_EQ(spec.userStart, -1) << row.text;
        EXPECT_EQ(spec.nameStart, row.nameStart) << row.text;
        EXPECT_EQ(spec.nameLength, row.nameLength) << row.text;
        EXPECT_EQ(spec.port, row.port) << row.text;
        if (row.service == nullptr) {
            EXPECT_EQ(spec.serviceStart, -1) << row.text;
        } else {
            ASSERT_GE(spec.serviceStart, 0) << row.text;
            EXPECT_EQ(std::string(row.text + spec.serviceStart, spec.serviceLength), row.service)
                << row.text;
            // After the name, a closing bracket if it had an opening one, and "+".
            EXPECT_EQ(spec.serviceStart, 2 * row.nameStart + row.nameLength + 1) << row.text;
        }
    }
}

// Host kinds: telnet, rlogin (with a server user before the last "@") and
// raw (a port required), in either case of letters.
TEST(HostSpec, Kinds) {
    struct Row {
        const char* text;
        int accepted;
        HostKind kind;
        const char* user;  // nullptr: none
        const char* name;
        const char* service;  // nullptr: none
        uint16_t port;
        const char* shown;  // what the menu shows
    };
    const Row rows[] = {
        {"telnet:bbs.example.org", 1, HostKind::telnet, nullptr, "bbs.example.org", nullptr, 0,
         "telnet:bbs.example.org"},
        {"TELNET:bbs.example.org+2323", 1, HostKind::telnet, nullptr, "bbs.example.org", nullptr,
         2323, "TELNET:bbs.example.org"},
        {"rlogin:doors.example.org", 1, HostKind::rlogin, nullptr, "doors.example.org", nullptr, 0,
         "rlogin:doors.example.org"},
        {"RLogin:[XYZ]%a@doors.example.org+5130", 1, HostKind::rlogin, "[XYZ]%a",
         "doors.example.org", nullptr, 5130, "RLogin:[XYZ]%a@doors.example.org"},
        // The last "@" splits: a template may hold one.
        {"rlogin:%a@bbs@10.0.0.1+login", 1, HostKind::rlogin, "%a@bbs", "10.0.0.1", "login", 0,
         "rlogin:%a@bbs@10.0.0.1"},
        {"rlogin:@host", 1, HostKind::rlogin, "", "host", nullptr, 0, "rlogin:@host"},
        {"rlogin:guest@[2001:db8::7]+513", 1, HostKind::rlogin, "guest", "2001:db8::7", nullptr,
         513, "rlogin:guest@[2001:db8::7]"},
        {"rlogin:::1", 1, HostKind::rlogin, nullptr, "::1", nullptr, 0, "rlogin:::1"},
        {"rlogin:1984.example", 1, HostKind::rlogin, nullptr, "1984.example", nullptr, 0,
         "rlogin:1984.example"},
        {"raw:mud.example.org+4000", 1, HostKind::raw, nullptr, "mud.example.org", nullptr, 4000,
         "raw:mud.example.org"},
        {"RAW:[::1]+echo", 1, HostKind::raw, nullptr, "::1", "echo", 0, "RAW:[::1]"},
        {"raw:a@b+7", 1, HostKind::raw, nullptr, "a@b", nullptr, 7, "raw:a@b"},
        {"ssh:shell.example.org", 1, HostKind::ssh, nullptr, "shell.example.org", nullptr, 0,
         "ssh:shell.example.org"},
        {"SSH:door_1.x-y@games.example.org+2222", 1, HostKind::ssh, "door_1.x-y",
         "games.example.org", nullptr, 2222, "SSH:door_1.x-y@games.example.org"},
        {"ssh:bbs@[2001:db8::7]+22", 1, HostKind::ssh, "bbs", "2001:db8::7", nullptr, 22,
         "ssh:bbs@[2001:db8::7]"},
        {"ssh:::1+2200", 1, HostKind::ssh, nullptr, "::1", nullptr, 2200, "ssh:::1"},
    };
    for (const char* text :
         {"rlogin:", "telnet:", "raw:", "rlogin:user@", "rlogin:user@+513", "telnet:+23",
          "raw:mud.example.org", "raw:mud.example.org+", "raw:[::1]", "raw:host+0",
          "rlogin:host+513+1", "rlogin:[::1", "raw:host+4000x",
          // SSH: the user is plain text, the host no option and no second user.
          "ssh:", "ssh:user@", "ssh:-oProxyCommand=x", "ssh:-x@host", "ssh:@host", "ssh:a b@host",
          "ssh:a;b@host", "ssh:%a@host", "ssh:a@b@host", "ssh:user@-host", "ssh:host+ssh",
          "ssh:host+", "ssh:ssh://host", "ssh:host\t+22",
          "ssh:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@host"}) {
        HostSpec spec{};
        EXPECT_EQ(parseHostSpec(text, &spec), 0) << text;
    }
    for (const Row& row : rows) {
        HostSpec spec{};
        ASSERT_EQ(parseHostSpec(row.text, &spec), row.accepted) << row.text;
        if (!row.accepted) continue;
        EXPECT_EQ(spec.kind, row.kind) << row.text;
        EXPECT_EQ(spec.kindGiven, 1) << row.text;
        if (row.user == nullptr) {
            EXPECT_EQ(spec.userStart, -1) << row.text;
        } else {
            ASSERT_GE(spec.userStart, 0) << row.text;
            EXPECT_EQ(std::string(row.text + spec.userStart, spec.userLength), row.user)
                << row.text;
        }
        EXPECT_EQ(std::string(row.text + spec.nameStart, spec.nameLength), row.name) << row.text;
        if (row.service == nullptr) {
            EXPECT_EQ(spec.serviceStart, -1) << row.text;
        } else {
            ASSERT_GE(spec.serviceStart, 0) << row.text;
            EXPECT_EQ(std::string(row.text + spec.serviceStart, spec.serviceLength), row.service)
                << row.text;
        }
        EXPECT_EQ(spec.port, row.port) << row.text;
        EXPECT_EQ(std::string(row.text, spec.shownLength), row.shown) << row.text;
    }
}

// The entry may be a leading part of the text (so that a label can follow).
TEST(HostSpec, LengthBoundsTheSpec) {
    const char text[] = "rlogin:%a@doors.example.org+513=Door games";
    HostSpec spec{};
    ASSERT_EQ(parseHostSpec(text, 31, &spec), 1);
    EXPECT_EQ(spec.kind, HostKind::rlogin);
    EXPECT_EQ(std::string(text + spec.nameStart, spec.nameLength), "doors.example.org");
    EXPECT_EQ(spec.port, 513);
    EXPECT_EQ(parseHostSpec("raw:h+4000", 6, &spec), 0);  // "raw:h+": no port
}

// host:port, the form other BBS packages use, for a name or an IPv4 address
// after any kind; more colons are IPv6 as before, and a single colon with
// anything but a port of 1 to 65535 after it stays part of the name, as it
// always was (the lookup then names it).
TEST(HostSpec, HostColonPort) {
    struct Row {
        const char* text;
        HostKind kind;
        const char* name;
        uint16_t port;
        const char* shown;
    };
    const Row rows[] = {
        {"bbs.example.org:2323", HostKind::telnet, "bbs.example.org", 2323, "bbs.example.org"},
        {"10.0.0.1:23", HostKind::telnet, "10.0.0.1", 23, "10.0.0.1"},
        {"h:1", HostKind::telnet, "h", 1, "h"},
        {"raw:mud.example.org:4000", HostKind::raw, "mud.example.org", 4000, "raw:mud.example.org"},
        {"rlogin:%a@doors.example:5130", HostKind::rlogin, "doors.example", 5130,
         "rlogin:%a@doors.example"},
        {"ssh:bbs@shell.example:65535", HostKind::ssh, "shell.example", 65535,
         "ssh:bbs@shell.example"},
        {"::1", HostKind::telnet, "::1", 0, "::1"},
        {"2001:db8::7+2323", HostKind::telnet, "2001:db8::7", 2323, "2001:db8::7"},
        // Not a port: the whole text is the name.
        {"host:0", HostKind::telnet, "host:0", 0, "host:0"},
        {"host:65536", HostKind::telnet, "host:65536", 0, "host:65536"},
        {"host:123456", HostKind::telnet, "host:123456", 0, "host:123456"},
        {"host:", HostKind::telnet, "host:", 0, "host:"},
        {":23", HostKind::telnet, ":23", 0, ":23"},
        {"host:23x", HostKind::telnet, "host:23x", 0, "host:23x"},
        {"shell:host", HostKind::telnet, "shell:host", 0, "shell:host"},
        {"telnet::23", HostKind::telnet, ":23", 0, "telnet::23"},
        // With "+" the port comes from there.
        {"host:23+24", HostKind::telnet, "host:23", 24, "host:23"},
    };
    for (const Row& row : rows) {
        HostSpec spec{};
        ASSERT_EQ(parseHostSpec(row.text, &spec), 1) << row.text;
        EXPECT_EQ(spec.kind, row.kind) << row.text;
        EXPECT_EQ(std::string(row.text + spec.nameStart, spec.nameLength), row.name) << row.text;
        EXPECT_EQ(spec.port, row.port) << row.text;
        EXPECT_EQ(spec.serviceStart, -1) << row.text;
        EXPECT_EQ(std::string(row.text, spec.shownLength), row.shown) << row.text;
    }
    // A raw host still needs a port.
    for (const char* text : {"raw:host:", "raw:host:0", "raw:host:x"}) {
        HostSpec spec{};
        EXPECT_EQ(parseHostSpec(text, &spec), 0) << text;
    }
}

// A label after a second "=" is what the menu shows; without one the menu
// shows the entry as written, with the port or service when it isn't the
// kind's own, so two entries on one host tell apart.
TEST(HostSpec, MenuTextAndLabels) {
    const std::string forty(40, 'x');
    const std::string fortyOne = "host=" + forty + "y";
    struct Row {
        std::string text;
        std::string menu;
    };
    const Row rows[] = {
        {"bbs.example.org", "bbs.example.org"},
        {"bbs.example.org+23", "bbs.example.org"},
        {"bbs.example.org+2323", "bbs.example.org:2323"},
        {"bbs.example.org:2323", "bbs.example.org:2323"},
        {"bbs.example.org+telnet-alt", "bbs.example.org:telnet-alt"},
        {"::1+2323", "[::1]:2323"},
        {"[::1]+2323", "[::1]:2323"},
        {"[::1]", "::1"},
        {"telnet:[::1]+2323", "telnet:[::1]:2323"},
        {"rlogin:%a@doors.example+513", "rlogin:%a@doors.example"},
        {"rlogin:%a@doors.example+5130", "rlogin:%a@doors.example:5130"},
        {"raw:mud.example.org+4000", "raw:mud.example.org:4000"},
        {"ssh:bbs@shell.example+22", "ssh:bbs@shell.example"},
        {"ssh:bbs@shell.example:2222", "ssh:bbs@shell.example:2222"},
        {"rlogin:[XYZ]%a@doors.example+513=Door games", "Door games"},
        {"ssh:bbs@shell.example:2222=Shell", "Shell"},
        {"bbs.example.org=Main board = fun", "Main board = fun"},
        {"host=" + forty, forty},
    };
    for (const Row& row : rows) {
        HostSpec spec{};
        ASSERT_EQ(parseHostEntry(row.text.c_str(), &spec), 1) << row.text;
        char menu[64];
        const int length = hostMenuText(row.text.c_str(), spec, menu, sizeof menu);
        EXPECT_EQ(std::string(menu, length), row.menu) << row.text;
        EXPECT_STREQ(menu, row.menu.c_str()) << row.text;
    }
    // The host part of a labelled entry is parsed on its own.
    HostSpec spec{};
    ASSERT_EQ(parseHostEntry("raw:mud.example.org+4000=MUD", &spec), 1);
    EXPECT_EQ(spec.kind, HostKind::raw);
    EXPECT_EQ(spec.port, 4000);
    EXPECT_EQ(spec.nameLength, 15);  // mud.example.org

    // Refused, each with a reason for the sysop.
    for (const std::string& text :
         {std::string("host="), fortyOne, std::string("host=a\tb"), std::string("host=a\x7f"),
          std::string("raw:host=MUD"), std::string("=label"), std::string("bad+1+2=x")}) {
        const char* why = nullptr;
        EXPECT_EQ(parseHostEntry(text.c_str(), &spec, &why), 0) << text;
        EXPECT_NE(why, nullptr) << text;
    }

    // A short buffer cuts the text and still ends it.
    ASSERT_EQ(parseHostEntry("bbs.example.org+2323", &spec), 1);
    char small[8];
    EXPECT_EQ(hostMenuText("bbs.example.org+2323", spec, small, sizeof small), 7);
    EXPECT_STREQ(small, "bbs.exa");
}

// RC= and RT= are taken (from the command line or the environment) and kept
// as written: they are templates, expanded when an rlogin host is chosen.
TEST_F(OptionProcessingTest, RloginTemplatesAreTaken) {
    const Result r = run({"RC=[XYZ]%a"}, {"VARNEL.RT=xtrn=LORD"});
    ASSERT_EQ(r.result, 0);
    ASSERT_NE(relay.rlogin.clientTemplate, nullptr);
    EXPECT_STREQ(relay.rlogin.clientTemplate, "[XYZ]%a");
    ASSERT_NE(relay.rlogin.terminalTemplate, nullptr);
    EXPECT_STREQ(relay.rlogin.terminalTemplate, "xtrn=LORD");
    EXPECT_EQ(sources.argUsed[1], 1);
    EXPECT_EQ(sources.envUsed[1], 1);
}

// SO= is checked while the options are read: a malformed one is refused.
TEST_F(OptionProcessingTest, SshSettingsAreChecked) {
    const Result good = run({"SO=IdentityFile=/srv/bbs/key,ProxyJump=gate.example.org"}, {});
    ASSERT_EQ(good.result, 0);
    ASSERT_NE(relay.ssh.settings, nullptr);
    EXPECT_STREQ(relay.ssh.settings, "IdentityFile=/srv/bbs/key,ProxyJump=gate.example.org");
    EXPECT_EQ(run({"SO=IdentityFile"}, {}).result, 2);
    EXPECT_EQ(run({}, {"VARNEL.SO=Port=22,"}).result, 2);
}

// I= (the idle limit) is not in the usage text, so a malformed one is named
// in a message of its own; the environment's counts when the command line
// gives none.
TEST_F(OptionProcessingTest, IdleLimit) {
    const std::string malformed =
        "Malformed I= option: the idle limit is a whole number of minutes.\r\n";
    struct Row {
        std::vector<std::string> words;
        std::vector<std::string> env;
        int result;
        uint32_t minutes;
    };
    const Row rows[] = {
        {{}, {}, 0, 0},
        {{"I=10"}, {}, 0, 10},
        {{"i=0"}, {}, 0, 0},
        {{"I=2000"}, {}, 0, 2000},  // capped when the limit runs, as T= is
        {{}, {"VARNEL.I=15"}, 0, 15},
        {{"I=5"}, {"VARNEL.I=15"}, 0, 5},
        {{"I="}, {}, 2, 0},
        {{"I=10m"}, {}, 2, 0},
        {{"I=-1"}, {}, 2, 0},
        {{}, {"VARNEL.I= 5"}, 2, 0},
    };
    for (const Row& row : rows) {
        const Result r = run(row.words, row.env);
        const std::string what = row.words.empty() ? "env" : row.words[0];
        ASSERT_EQ(r.result, row.result) << what;
        if (row.result != 0) {
            EXPECT_EQ(printable(r.out), printable(malformed)) << what;
            continue;
        }
        EXPECT_EQ(relay.idleLimitMinutes, row.minutes) << what;
    }
}

TEST(Usage, LayoutOfTheText) {
    char pattern[] = "/tmp/varnel-usage-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    StdoutCapture capture(std::string(pattern) + "/out");
    showUsage("closing\r\n");
    const std::string out = capture.finish();
    std::system((std::string("rm -rf '") + pattern + "'").c_str());

    EXPECT_EQ(out.rfind(usageStart, 0), 0u);
    EXPECT_TRUE(out.ends_with(
        "If multiple hostnames are entered then a menu will be displayed.\r\nclosing\r\n"));
    EXPECT_EQ(out.find("LR="), std::string::npos);
    EXPECT_NE(out.find("*domain name*"), std::string::npos);
    // Every line ends in CR LF; option names start in column 10 and their
    // descriptions in column 30.
    int optionLines = 0;
    for (size_t start = 0; start < out.size();) {
        const size_t end = out.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        ASSERT_EQ(out.substr(start, end - start).find('\n'), std::string::npos);
        const std::string line = out.substr(start, end - start);
        const bool optionLine =
            line.starts_with("Options: ") || (line.starts_with("         ") && line[9] != ' ');
        if (optionLine) {
            ++optionLines;
            EXPECT_EQ(line[28], ' ') << line;
            EXPECT_NE(line[29], ' ') << line;
        }
        start = end + 2;
    }
    EXPECT_EQ(optionLines, 9);  // h c fd fs t d l dns o
}

}  // namespace
