// Recordings of a call: the ttyrec record, the asciicast writer (escaping,
// characters cut by a block's end, resizes), the name's date and time, and
// the recordings fed by toCaller in a set-up relay.
#include "supervise/recording.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "config/options.h"
#include "core/relay.h"
#include "line/caller_output.h"
#include "supervise/logs.h"
#include "support/temp_dir.h"
#include "support/unit_support.h"

namespace {

using varneltest::closeLookupSemaphores;
using varneltest::TempDir;
using namespace std::string_literals;

std::string bytes(const uint8_t* data, size_t n) {
    return std::string(reinterpret_cast<const char*>(data), n);
}

// The text of each "o" event of a cast's lines (none of these hold an
// escaped quote), in order.
std::vector<std::string> outputTexts(const std::string& lines) {
    static const std::regex event(R"re(\[\d+\.\d{6}, "o", "(.*)"\]\n)re");
    std::vector<std::string> texts;
    for (std::sregex_iterator it(lines.begin(), lines.end(), event), end; it != end; ++it) {
        texts.push_back((*it)[1]);
    }
    return texts;
}

// The C library's own reading of UTF-8, as an independent judge.
bool validUtf8(const std::string& text) {
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    if (cd == iconv_t(-1)) return false;
    std::string in = text;
    std::vector<char> out(4 * text.size() + 4);
    char* from = in.data();
    size_t left = in.size();
    char* to = out.data();
    size_t room = out.size();
    const size_t rc = iconv(cd, &from, &left, &to, &room);
    iconv_close(cd);
    return rc != size_t(-1) && left == 0;
}

std::string castOf(const std::vector<std::string>& blocks) {
    CastWriter writer;
    std::string out;
    uint64_t micros = 0;
    for (const std::string& block : blocks) {
        writer.output(micros += 1000, reinterpret_cast<const uint8_t*>(block.data()), block.size(),
                      out);
    }
    writer.finish(micros + 1000, out);
    return out;
}

TEST(TtyrecHeader, SecondsMicrosecondsAndLengthLittleEndian) {
    uint8_t header[ttyrecHeaderSize];
    ttyrecHeader(1766000000123456ull, 0x01020304u, header);
    // 1766000000 = 0x69430580; 123456 = 0x0001E240.
    EXPECT_EQ(bytes(header, sizeof header), "\x80\x05\x43\x69\x40\xE2\x01\x00\x04\x03\x02\x01"s);
}

// The text of one block as the event shows it.
struct EscapeCase {
    const char* name;
    std::string in;
    std::string text;
};

const EscapeCase escapeCases[] = {
    {"Plain", "hello, world", "hello, world"},
    {"QuoteAndBackslash", "say \"a\\b\"", "say \\\"a\\\\b\\\""},
    {"LineEndsTabBackspaceFormFeed", "a\r\n\tb\b\f", "a\\r\\n\\tb\\b\\f"},
    {"EscapeNulAndDel", "\x1b[1;31mX\x7f"s + '\0', "\\u001b[1;31mX\\u007f\\u0000"},
    {"WholeCharacters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x96\x88", "é€😀█"},
    {"StrayContinuation", "a\x80z", "a\uFFFDz"},
    {"NotALeadByte", "\xC0\x80\xF5\xFF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"Surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
    {"PastTheLastCodePoint", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"Overlong", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
    {"BrokenOffThenAscii",
     "\xE2\x82"
     "A",
     "\uFFFD"
     "A"},
};

class CastEscaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(CastEscaping, OneEventWithTheTextEscaped) {
    const EscapeCase& row = GetParam();
    CastWriter writer;
    std::string out;
    writer.output(1500000, reinterpret_cast<const uint8_t*>(row.in.data()), row.in.size(), out);
    EXPECT_EQ(out, "[1.500000, \"o\", \"" + row.text + "\"]\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, CastEscaping, ::testing::ValuesIn(escapeCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A character cut by the end of a block, anywhere, comes whole in one event:
// the text is the same however the bytes are cut, and no event holds part of
// a character (each is valid UTF-8, as a player needs).
TEST(CastWriter, CharacterCutByABlockIsJoined) {
    const std::string whole = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x96\x88z";
    const std::string expected = "aé€😀█z";
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        for (size_t second = cut; second <= whole.size(); ++second) {
            const std::vector<std::string> blocks = {
                whole.substr(0, cut), whole.substr(cut, second - cut), whole.substr(second)};
            std::string joined;
            for (const std::string& text : outputTexts(castOf(blocks))) {
                EXPECT_TRUE(validUtf8(text)) << cut << " " << second;
                joined += text;
            }
            EXPECT_EQ(joined, expected) << "cut at " << cut << " and " << second;
        }
    }
}

// One byte a block: the same text, and a character only ever shown whole.
TEST(CastWriter, OneByteBlocksGiveTheSameText) {
    const std::string whole = "\xF0\x9F\x98\x80 \xE2\x96\x88\xE2\x96\x88";
    std::vector<std::string> blocks;
    for (char c : whole) blocks.emplace_back(1, c);
    const std::vector<std::string> texts = outputTexts(castOf(blocks));
    EXPECT_EQ(texts, (std::vector<std::string>{"😀", " ", "█", "█"}));
}

// Cut short and never finished: a U+FFFD, not a lost byte nor a stray one.
TEST(CastWriter, CharacterLeftCutIsReplaced) {
    EXPECT_EQ(outputTexts(castOf({"ab\xE2\x96", "\xE2\x96"})),
              (std::vector<std::string>{"ab", "\uFFFD", "\uFFFD"}));
    // Broken off by the next block's first byte, which is shown itself.
    EXPECT_EQ(outputTexts(castOf({"\xF0\x9F", "x"})), (std::vector<std::string>{"\uFFFDx"}));
}

TEST(CastWriter, ResizeAndHeaderLines) {
    CastWriter writer;
    std::string out;
    writer.resize(61000001, 132, 43, out);
    EXPECT_EQ(out, "[61.000001, \"r\", \"132x43\"]\n");

    CastHeader header;
    header.timestamp = 1766000000;
    header.title = "Door \"games\" \\ \xE2\x96\x88";
    out.clear();
    CastWriter::header(header, out);
    EXPECT_EQ(out,
              "{\"version\": 2, \"width\": 80, \"height\": 24, \"timestamp\": 1766000000, "
              "\"title\": \"Door \\\"games\\\" \\\\ █\"}\n");

    header.columns = 100;
    header.rows = 30;
    header.term = "xterm-256color";
    header.title = "bbs\xFF";
    out.clear();
    CastWriter::header(header, out);
    EXPECT_EQ(out,
              "{\"version\": 2, \"width\": 100, \"height\": 30, \"timestamp\": 1766000000, "
              "\"env\": {\"TERM\": \"xterm-256color\"}, \"title\": \"bbs\uFFFD\"}\n");
}

struct NameCase {
    const char* pattern;
    const char* expanded;  // nullptr: refused
    char bad;
};

TEST(RecordingName, DateAndTimeExpandedOnce) {
    DATETIME now{};
    now.year = 2026;
    now.month = 3;
    now.day = 7;
    now.hours = 9;
    now.minutes = 5;
    now.seconds = 1;
    const NameCase cases[] = {
        {"/var/log/bbs/node1-%Y%m%d-%H%M%S.cast", "/var/log/bbs/node1-20260307-090501.cast", 0},
        {"plain.ttyrec", "plain.ttyrec", 0},
        {"100%%-%d%%", "100%-07%", 0},
        {"", "", 0},
        {"call-%j.cast", nullptr, 'j'},
        {"call-%y.cast", nullptr, 'y'},
        {"call-%", nullptr, '\0'},
    };
    for (const NameCase& row : cases) {
        std::string out;
        char bad = 'x';
        const bool expanded = expandRecordingName(row.pattern, now, &out, &bad);
        EXPECT_EQ(expanded, row.expanded != nullptr) << row.pattern;
        if (expanded) {
            EXPECT_EQ(out, row.expanded) << row.pattern;
        } else {
            EXPECT_EQ(bad, row.bad) << row.pattern;
        }
    }
    now.year = 812;  // a clock far off still gives four digits
    std::string out;
    char bad = 0;
    ASSERT_TRUE(expandRecordingName("%Y", now, &out, &bad));
    EXPECT_EQ(out, "0812");
}

// The relay set up with its caller output going to a pipe that stands in for
// the caller's line; the recordings opened from their option words in a
// fresh directory.
class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        closeLookupSemaphores();
        ASSERT_EQ(setUp(relay), 0);
        relay.displayOn = 0;
        ASSERT_EQ(pipe2(line, O_NONBLOCK), 0);
        relay.outHandles[0] = static_cast<HFILE>(line[1]);
    }
    void TearDown() override {
        relay.closingDown = 1;
        closeRecordings(relay);
        relay.closingDown = 0;
        for (std::atomic<HFILE>* h : {&relay.outHandles[0], &relay.outHandles[1],
                                      &relay.debugHandle, &relay.rawLogHandle}) {
            *h = 0;
        }
        relay.running = 0;
        relay.hostCount = 0;
        close(line[0]);
        close(line[1]);
    }
    int open(const std::string& word) {
        words = {"varnel", word};
        argv = {words[0].data(), words[1].data(), nullptr};
        sources = OptionSources{};
        sources.argCount = 2;
        sources.args = argv.data();
        sources.envCount = 1;
        return openRecording(word.substr(0, 3).c_str(), relay, sources);
    }
    void chooseHost(const char* shown) {
        static char name[] = "bbs.example.org";
        relay.hosts[0] = HostEntry{};
        relay.hosts[0].name = name;
        relay.hosts[0].shown = shown;
        relay.hostCount = 1;
        relay.chosenHost = 0;
    }
    int send(const std::string& text) {
        return toCaller(relay, text.data(), static_cast<uint32_t>(text.size()));
    }

    TempDir dir;
    int line[2] = {-1, -1};
    std::vector<std::string> words;
    std::vector<char*> argv;
    OptionSources sources;
};

// One ttyrec record: its time and its block.
struct TtyrecRecord {
    uint64_t micros;
    std::string block;
};

std::vector<TtyrecRecord> ttyrecRecords(const std::string& file, bool* whole) {
    std::vector<TtyrecRecord> records;
    size_t at = 0;
    auto field = [&](size_t offset) {
        uint32_t value = 0;
        for (int b = 3; b >= 0; --b) value = value << 8 | uint8_t(file[at + offset + size_t(b)]);
        return value;
    };
    while (at + ttyrecHeaderSize <= file.size()) {
        const uint32_t length = field(8);
        if (at + ttyrecHeaderSize + length > file.size()) break;
        records.push_back(
            {uint64_t(field(0)) * 1000000u + field(4), file.substr(at + ttyrecHeaderSize, length)});
        at += ttyrecHeaderSize + length;
    }
    *whole = at == file.size();
    return records;
}

// Only what the caller is sent from the start on is recorded, a block a
// record (ttyrec) or an event (asciicast, as UTF-8 from the caller's CP437),
// a change of the caller's size an "r" event; the same size told again is no
// change. The header tells what was known at the start.
TEST_F(RecordingTest, BlocksFromTheStartAndEachSizeChange) {
    ASSERT_EQ(open("LT=" + dir.file("call.ttyrec")), 0);
    ASSERT_EQ(open("LA=" + dir.file("call.cast")), 0);
    relay.callerTerminal.setSize(30, 100);
    relay.callerTerminal.setType("XTERM");
    chooseHost("Games \"R\" Us");

    ASSERT_EQ(send("before the start\r\n"), 0);
    const uint64_t before = wallClockMicros();
    startRecording(relay);
    ASSERT_EQ(send("\xC9\xCD\xBB art \"x\"\r\n"), 0);
    noteCallerSize(relay, 40, 132);
    noteCallerSize(relay, 40, 132);
    noteCallerSize(relay, 0, 0);
    ASSERT_EQ(send("\x1b[0m\xDB"), 0);
    const uint64_t after = wallClockMicros();
    closeRecordings(relay);

    bool whole = false;
    const std::vector<TtyrecRecord> records = ttyrecRecords(dir.read("call.ttyrec"), &whole);
    EXPECT_TRUE(whole);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].block, "\xC9\xCD\xBB art \"x\"\r\n");
    EXPECT_EQ(records[1].block, "\x1b[0m\xDB");
    for (const TtyrecRecord& record : records) {
        EXPECT_GE(record.micros, before / 1000000u * 1000000u);
        EXPECT_LE(record.micros, after);
    }

    const std::string cast = dir.read("call.cast");
    static const std::regex expected(
        R"(\{"version": 2, "width": 100, "height": 30, "timestamp": (\d+), )"
        R"("env": \{"TERM": "xterm"\}, "title": "Games \\"R\\" Us"\}\n)"
        R"(\[0\.\d{6}, "o", "╔═╗ art \\"x\\"\\r\\n"\]\n)"
        R"(\[0\.\d{6}, "r", "132x40"\]\n)"
        R"(\[0\.\d{6}, "o", "\\u001b\[0m█"\]\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(cast, match, expected)) << cast;
    EXPECT_GE(std::stoull(match[1]), before / 1000000u);
    EXPECT_LE(std::stoull(match[1]), after / 1000000u);
}

// A UTF-8 caller is sent UTF-8 already: the cast takes it as it is, the
// ttyrec too (what the line got), and a character split between two writes
// is joined. Without a menu the title is the host as given.
TEST_F(RecordingTest, Utf8CallerIsNotConvertedTwice) {
    ASSERT_EQ(open("LT=" + dir.file("call.ttyrec")), 0);
    ASSERT_EQ(open("LA=" + dir.file("call.cast")), 0);
    relay.utf8Caller = 1;
    chooseHost(nullptr);
    startRecording(relay);
    ASSERT_EQ(send("\xDB\xB0"), 0);
    // Blocks as toCaller passes them on for this caller: UTF-8 already.
    ASSERT_EQ(recordToCaller(relay, reinterpret_cast<const uint8_t*>("\xE2\x96"), 2), 0);
    ASSERT_EQ(recordToCaller(relay, reinterpret_cast<const uint8_t*>("\x88!"), 2), 0);
    closeRecordings(relay);
    bool whole = false;
    const std::vector<TtyrecRecord> records = ttyrecRecords(dir.read("call.ttyrec"), &whole);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].block, "\xE2\x96\x88\xE2\x96\x91");
    const std::string cast = dir.read("call.cast");
    EXPECT_NE(cast.find("\"width\": 80, \"height\": 24"), std::string::npos) << cast;
    EXPECT_NE(cast.find("\"title\": \"bbs.example.org\"}"), std::string::npos) << cast;
    EXPECT_EQ(outputTexts(cast), (std::vector<std::string>{"█░", "█!"}));
}

// The files open as the logs do: owner-only, a ttyrec appended with "+",
// the name's date and time expanded; a cast can't be appended to, and a
// name with an unknown "%" is refused before anything is opened.
TEST_F(RecordingTest, OpeningLikeTheLogs) {
    dir.write("old.ttyrec", "old records");
    ASSERT_EQ(open("LT=+" + dir.file("old.ttyrec")), 0);
    startRecording(relay);
    ASSERT_EQ(send("new"), 0);
    closeRecordings(relay);
    const std::string appended = dir.read("old.ttyrec");
    EXPECT_EQ(appended.substr(0, 11), "old records");
    EXPECT_EQ(appended.size(), 11 + ttyrecHeaderSize + 3);

    relay.recording.reset();
    ASSERT_EQ(open("LA=" + dir.file("node1-%Y%m%d.cast")), 0);
    DATETIME now{};
    DosGetDateTime(&now);
    char day[16];
    std::snprintf(day, sizeof day, "%04u%02u%02u", unsigned(now.year), unsigned(now.month),
                  unsigned(now.day));
    const std::string made = dir.file("node1-" + std::string(day) + ".cast");
    struct stat info {};
    ASSERT_EQ(stat(made.c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_STREQ(relay.logNames[4], made.c_str());
    closeRecordings(relay);
    // Never started, still a cast a player takes: the header alone.
    EXPECT_EQ(
        std::string(dir.read("node1-" + std::string(day) + ".cast")).rfind("{\"version\": 2", 0),
        0u);

    relay.recording.reset();
    EXPECT_EQ(open("LA=+" + dir.file("more.cast")), 1);
    EXPECT_EQ(open("LT=" + dir.file("call-%q.ttyrec")), 1);
    EXPECT_EQ(open("LT="), 0);
    EXPECT_FALSE(dir.exists("more.cast"));
    EXPECT_EQ(relay.recording.castHandle, 0u);
    EXPECT_EQ(relay.recording.ttyrecHandle, 0u);
}

// A recording that fails in the middle of the run (a full disk) is named,
// leaves the outputs and ends the run with exit code 5, as a log does.
TEST_F(RecordingTest, ARecordingThatFailsMidRunIsNamedAndEndsTheRun) {
    struct Row {
        const char* option;
        std::atomic<HFILE>* handle;
        const char* message;
    };
    const Row rows[] = {
        {"LT=/dev/full", &relay.recording.ttyrecHandle,
         "Can't write to ttyrec file \"/dev/full\".\r\n"},
        {"LA=/dev/full", &relay.recording.castHandle,
         "Can't write to asciicast file \"/dev/full\".\r\n"},
    };
    for (const Row& row : rows) {
        closeLookupSemaphores();
        ASSERT_EQ(setUp(relay), 0);
        relay.displayOn = 0;
        relay.outHandles[0] = static_cast<HFILE>(line[1]);
        ASSERT_EQ(open(row.option), 0) << row.option;
        const std::string debugPath = dir.file("debug.txt");
        const int debug = ::open(debugPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(debug, 0);
        relay.debugHandle = static_cast<HFILE>(debug);
        const HFILE failing = *row.handle;
        startRecording(relay);
        send("hello\r\n");
        EXPECT_EQ(relay.running, 0) << row.option;
        EXPECT_EQ(relay.exitCode, exitOutput) << row.option;
        EXPECT_EQ(*row.handle, 0u) << row.option;
        EXPECT_EQ(dir.read("debug.txt"), row.message) << row.option;
        close(debug);
        relay.debugHandle = 0;
        DosClose(failing);
        char drain[256];
        while (read(line[0], drain, sizeof drain) > 0) {
        }
    }
}

}  // namespace
