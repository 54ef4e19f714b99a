// The door's start-up as a sysop sees it: the usage text and the exit codes of
// a command line that can't be run, before any host is contacted.
#include <gtest/gtest.h>

#include "door.h"

namespace e2e {
namespace {

struct EarlyExit {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exitCode;
    std::string screen;  // stdout, without a statistics line
};

std::vector<std::string> repeated(const std::string& prefix, int count) {
    std::vector<std::string> words;
    for (int i = 1; i <= count; ++i) words.push_back(prefix + std::to_string(i));
    return words;
}

// An option refused by option processing: the usage text with the banner,
// then the banner once more, to the caller (here the screen).
const std::string refused = usageText + banner + banner;

const EarlyExit earlyExits[] = {
    {"TwentyWordsAfterTheName", repeated("A=h", 20), {}, 1, usageText + banner},
    {"HelpDash", {"A=h", "-?"}, {}, 1, usageText + banner},
    {"HelpQuestionMark", {"?"}, {}, 1, usageText + banner},
    {"HelpByPrefix", {"-?x"}, {}, 1, usageText + banner},
    {"HelpFromEnvironment", {"A=h"}, {"VARNEL.-?=1"}, 1, usageText + banner},
    {"HostSpecStartingWithPlus", {"A=+23"}, {}, 2, usageText + banner},
    {"HostSpecWithTwoPlus", {"A=h+a+b"}, {}, 2, usageText + banner},
    {"WordNoOptionTakes", {"A=h", "X=1"}, {}, 1, usageText + banner},
    {"TwelveHostsLeaveOneOver", repeated("A=h", 12), {}, 1, usageText + banner},
    {"NoHost", {}, {}, 1, usageText + banner},
    {"NoHostButAnOption", {"T=5"}, {}, 1, usageText + banner},
    {"UnknownOptionLetter", {"A=h", "O=x"}, {}, 1, refused},
    {"SevenOptionLetters", {"A=h", "O=lcq78tl"}, {}, 1, refused},
    {"RepeatedOptionLetter", {"A=h", "O=ll"}, {}, 1, refused},
    {"TimeLimitNotANumber", {"A=h", "T=5m"}, {}, 1, refused},
    {"DnsTimeoutNotANumber", {"A=h", "DNS=x"}, {}, 1, refused},
    {"ComPortWithTrailingText", {"A=h", "C=COM2x"}, {}, 1, refused},
    {"ComPortWithoutNumber", {"A=h", "C=COM"}, {}, 1, refused},
    {"BadOptionFromEnvironment", {"A=h"}, {"VARNEL.T=x"}, 1, refused},
    {"DebugFileCannotBeOpened",
     {"A=h", "D=/nonexistent-varnel-dir/trace.txt"},
     {},
     1,
     "Can't open debug file \"/nonexistent-varnel-dir/trace.txt\"\r\n" + refused},
};

// Failure messages name the row rather than dump its bytes.
void PrintTo(const EarlyExit& row, std::ostream* out) {
    *out << row.name;
}

class EarlyExitTest : public ::testing::TestWithParam<EarlyExit> {};

TEST_P(EarlyExitTest, ShowsUsageAndEndsWithItsCode) {
    const EarlyExit& row = GetParam();
    ProcessOptions options;
    options.env = row.env;
    auto door = startDoor(row.args, options);
    ASSERT_EQ(door->waitExit(within(longWait)), row.exitCode) << printable(door->stdoutText());
    ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
    const ScreenParts parts = splitStatistics(door->stdoutText());
    EXPECT_EQ(printable(parts.relay), printable(row.screen));
    // A refused start-up (exit code 1) never gets a statistics line.
    if (row.exitCode == 1) {
        EXPECT_EQ(parts.statistics, "");
    }
    expectNoSanitizerReport(*door);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, EarlyExitTest, ::testing::ValuesIn(earlyExits),
                         [](const auto& row) { return std::string(row.param.name); });

// Ten hosts are the most the menu holds: an eleventh A= is taken and ignored,
// so it is no stray word. Without a caller's line nobody can answer the menu,
// which ends the run with nothing stopped (254).
TEST(HostList, EleventhHostIsIgnoredAndTheMenuShowsTen) {
    auto door = startDoor(repeated("A=h", 11));
    ASSERT_EQ(door->waitExit(within(longWait)), 254) << printable(door->stdoutText());
    ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
    const std::string screen = door->stdoutText();
    EXPECT_NE(screen.find(" 9:    h9"), std::string::npos) << printable(screen);
    EXPECT_NE(screen.find("10:    h10\r\n" + menuPrompt), std::string::npos) << printable(screen);
    EXPECT_EQ(screen.find("h11"), std::string::npos) << printable(screen);
    EXPECT_EQ(screen.find("Usage"), std::string::npos) << printable(screen);
    expectNoSanitizerReport(*door);
}

}  // namespace
}  // namespace e2e
