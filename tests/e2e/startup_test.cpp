// The door's start-up as a sysop sees it: the usage text and the exit codes of
// a command line that can't be run, before any host is contacted, and the one
// line on standard error that says why.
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
    std::string why;     // stderr: one line after "varnel: ", or none
};

std::vector<std::string> repeated(const std::string& prefix, int count) {
    std::vector<std::string> words;
    for (int i = 1; i <= count; ++i) words.push_back(prefix + std::to_string(i));
    return words;
}

// An option refused by option processing: the usage text with the banner,
// then the banner once more, to the caller (here the screen).
const std::string refused = usageText + banner + banner;
const std::string notAHost = ": not a host: A=[kind:]host[+port][=label] or A=host:port";
const std::string letters = "\" (the letters are l c 7 8 q t u)";

const EarlyExit earlyExits[] = {
    {"TwentyWordsAfterTheName",
     repeated("A=h", 20),
     {},
     1,
     usageText + banner,
     "too many words on the command line: at most 19 (options may also come from VARNEL_<KEY> "
     "environment variables)"},
    // Asked for: no complaint.
    {"HelpDash", {"A=h", "-?"}, {}, 1, usageText + banner, ""},
    {"HelpQuestionMark", {"?"}, {}, 1, usageText + banner, ""},
    {"HelpByPrefix", {"-?x"}, {}, 1, usageText + banner, ""},
    {"HelpFromEnvironment", {"A=h"}, {"VARNEL.-?=1"}, 1, usageText + banner, ""},
    {"HostSpecStartingWithPlus", {"A=+23"}, {}, 2, usageText + banner, "A=+23" + notAHost},
    {"HostSpecWithTwoPlus", {"A=h+a+b"}, {}, 2, usageText + banner, "A=h+a+b" + notAHost},
    {"HostColonAndTwoPlus",
     {"O=c", "A=h:1+a+b"},
     {},
     2,
     usageText + banner,
     "A=h:1+a+b" + notAHost},
    {"HostLabelTooLong",
     {"A=h=" + std::string(41, 'x')},
     {},
     2,
     usageText + banner,
     "A=h=" + std::string(41, 'x') + ": a label after \"=\" has 1 to 40 characters"},
    {"WordNoOptionTakes", {"A=h", "X=1"}, {}, 1, usageText + banner, "unknown option word \"X=1\""},
    {"TwelveHostsLeaveOneOver",
     repeated("A=h", 12),
     {},
     1,
     usageText + banner,
     "\"A=h12\": more than 10 hosts (A=)"},
    {"NoHost",
     {},
     {},
     1,
     usageText + banner,
     "no host given: name one with A=host (several make a menu)"},
    {"NoHostButAnOption",
     {"T=5"},
     {},
     1,
     usageText + banner,
     "no host given: name one with A=host (several make a menu)"},
    {"UnknownOptionLetter",
     {"A=h", "O=x"},
     {},
     1,
     refused,
     "O=x: unknown or repeated letter \"x" + letters},
    {"SevenOptionLetters",
     {"A=h", "O=lcq78tl"},
     {},
     1,
     refused,
     "O=lcq78tl: unknown or repeated letter \"l" + letters},
    {"EightOptionLetters",
     {"A=h", "O=lcq78tuc"},
     {},
     1,
     refused,
     "O=lcq78tuc: more than 7 letters"},
    {"RepeatedOptionLetter",
     {"A=h", "O=ll"},
     {},
     1,
     refused,
     "O=ll: unknown or repeated letter \"l" + letters},
    {"TimeLimitNotANumber", {"A=h", "T=5m"}, {}, 1, refused, "T=5m: not a whole number of minutes"},
    {"DnsTimeoutNotANumber",
     {"A=h", "DNS=x"},
     {},
     1,
     refused,
     "DNS=x: not a whole number of seconds"},
    {"ComPortWithTrailingText",
     {"A=h", "C=COM2x"},
     {},
     1,
     refused,
     "C=COM2x: not a port number (C=1, C=COM1)"},
    {"ComPortWithoutNumber",
     {"A=h", "C=COM"},
     {},
     1,
     refused,
     "C=COM: not a port number (C=1, C=COM1)"},
    {"BadOptionFromEnvironment",
     {"A=h"},
     {"VARNEL.T=x"},
     1,
     refused,
     "T=x: not a whole number of minutes"},
    {"BadOptionFromShellEnvironment",
     {"A=h"},
     {"VARNEL_DNS=x"},
     1,
     refused,
     "DNS=x: not a whole number of seconds"},
    {"DebugFileCannotBeOpened",
     {"O=c", "A=h", "D=/nonexistent-varnel-dir/trace.txt"},
     {},
     1,
     "Can't open debug file \"/nonexistent-varnel-dir/trace.txt\"\r\n" + refused,
     "D=/nonexistent-varnel-dir/trace.txt: can't open the debug file: its folder does not exist "
     "(or it is a FIFO nobody reads)"},
    {"DropFileNotFound",
     {"O=c", "A=h", "F3=/nonexistent-varnel-dir/DOOR32.SYS"},
     {},
     1,
     "Doorfile not found.\r\n" + banner,
     "DOOR32.SYS /nonexistent-varnel-dir/DOOR32.SYS: not found"},
    {"DropFileIsAFolder",
     {"O=c", "A=h", "FS=/"},
     {},
     1,
     "Doorfile not found.\r\n" + banner,
     "DOOR.SYS /: a folder, not a file"},
    {"UnknownDropFileKind",
     {"O=c", "A=h", "FX=/bbs/DOOR.SYS"},
     {},
     1,
     banner,
     "FX=/bbs/DOOR.SYS: unknown drop file option (FD=, FS= or F3=)"},
    {"LineHandleNotOpen",
     {"O=c", "A=h", "H=7"},
     {},
     1,
     "The caller's line, handle 7, is not open.\r\n" + banner,
     "H=7: the caller's line, handle 7, is not open"},
    {"MalformedSshSettings",
     {"O=c", "A=h", "SO=x"},
     {},
     1,
     "Malformed SO= option: settings are Name=value, separated by commas.\r\n" + banner,
     "SO=x: settings are Name=value, separated by commas"},
    {"MalformedIdleLimit",
     {"O=c", "A=h", "I=ten"},
     {},
     1,
     "Malformed I= option: the idle limit is a whole number of minutes.\r\n" + banner,
     "I=ten: not a whole number of minutes"},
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
    ASSERT_TRUE(door->err()->waitEnd(within(shortWait)));
    EXPECT_EQ(printable(door->stderrText()),
              printable(row.why.empty() ? "" : "varnel: " + row.why + "\n"));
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
