// What a sysop meets setting the door up from a shell: --help and --version,
// a broken drop file or a shared log named on standard error while the
// screen (often a file with O=c) keeps its bytes, host:port, options from
// VARNEL_<KEY> variables, and a menu that tells its entries apart.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "caller_line.h"

namespace e2e {
namespace {

// Runs the door to its end; its exit code, with both outputs complete.
int runToEnd(Process& door) {
    const int code = finishDoor(door);
    EXPECT_TRUE(door.err()->waitEnd(within(shortWait)));
    return code;
}

// What "varnel --help" prints.
std::string helpText() {
    auto door = startDoor({"--help"});
    EXPECT_EQ(runToEnd(*door), 0);
    return door->stdoutText();
}

// The option words of one column of text: each part of it (parts split at
// ", " and blanks) that starts with a key ("KEY=", "--word", "-?" or "?"),
// in capitals.
void addOptionWords(const std::string& column, std::set<std::string>* words) {
    static const std::regex key("^(--[a-z]+|-\\?|\\?|[A-Za-z0-9]+=)");
    std::istringstream parts(std::regex_replace(column, std::regex(","), " "));
    std::string part;
    while (parts >> part) {
        std::smatch found;
        if (!std::regex_search(part, found, key)) continue;
        std::string word = found[1];
        for (char& c : word) c = char(std::toupper(static_cast<unsigned char>(c)));
        words->insert(word);
    }
}

// The words --help names: the first column of each line (up to two blanks),
// the usage text's "Options:" taken off.
std::set<std::string> helpWords(const std::string& help) {
    std::set<std::string> words;
    std::istringstream lines(help);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("Options:")) line = line.substr(8);
        // Prose (a heading, the banner) starts at the margin.
        const size_t start = line.find_first_not_of(' ');
        if (start == 0 || start == std::string::npos) continue;
        const size_t gap = line.find("  ", start);
        addOptionWords(line.substr(start, gap == std::string::npos ? gap : gap - start), &words);
    }
    return words;
}

// The words the man page's OPTIONS name: the tag line after each .TP, the
// roff escapes taken off.
std::set<std::string> manPageWords() {
    std::ifstream in(std::string(VARNEL_TEST_DATA) + "/../../man/varnel.1");
    EXPECT_TRUE(in.good());
    std::set<std::string> words;
    std::string line;
    bool inOptions = false;
    bool tagNext = false;
    while (std::getline(in, line)) {
        if (line.starts_with(".SH")) inOptions = line == ".SH OPTIONS";
        if (!inOptions) continue;
        if (line == ".TP") {
            tagNext = true;
            continue;
        }
        if (!tagNext) continue;
        tagNext = false;
        line = std::regex_replace(line, std::regex("\\\\f[BIRP]"), " ");
        line = std::regex_replace(line, std::regex("\\\\-"), "-");
        line = std::regex_replace(line, std::regex("^\\.[A-Z]+ "), "");
        addOptionWords(line, &words);
    }
    return words;
}

// --help names every option word the man page explains, and no other: a
// word added to one and not the other fails here.
TEST(SysopStart, HelpAndManPageNameTheSameOptions) {
    const std::set<std::string> help = helpWords(helpText());
    const std::set<std::string> page = manPageWords();
    EXPECT_GE(page.size(), 20u);  // the parse found the page's options
    std::string onlyHelp;
    std::string onlyPage;
    for (const std::string& word : help) {
        if (!page.count(word)) onlyHelp += word + " ";
    }
    for (const std::string& word : page) {
        if (!help.count(word)) onlyPage += word + " ";
    }
    EXPECT_EQ(onlyHelp, "") << "in --help, not in the man page's OPTIONS";
    EXPECT_EQ(onlyPage, "") << "in the man page's OPTIONS, not in --help";
}

// Asked for at a shell: each answer on standard output, exit code 0, nothing
// else done, whatever the other words say.
TEST(SysopStart, HelpAndVersion) {
    struct Row {
        std::vector<std::string> words;
        std::string out;
    };
    const std::string help = helpText();
    const Row rows[] = {
        {{"--help"}, help},
        {{"A=h", "O=zz", "--help"}, help},
        {{"--version"}, "varnel " VARNEL_VERSION "\n"},
        {{"T=x", "--version"}, "varnel " VARNEL_VERSION "\n"},
    };
    for (const Row& row : rows) {
        auto door = startDoor(row.words);
        EXPECT_EQ(runToEnd(*door), 0) << row.words.back();
        EXPECT_EQ(printable(door->stdoutText()), printable(row.out));
        EXPECT_EQ(printable(door->stderrText()), "");
    }
    // The usage text first, as it always was, the banner last.
    EXPECT_TRUE(help.starts_with(usageText)) << printable(help);
    EXPECT_TRUE(help.ends_with(banner)) << printable(help);
    // The banner's version and --version's agree.
    EXPECT_TRUE(banner.starts_with("Varnel V" VARNEL_VERSION "\r\n"));
}

// A DOOR32.SYS with a bad line, in the documented setup (O=c, the screen to a
// file): the screen gets what it always got, standard error names the file,
// the line and the fault; the host is never called.
TEST(SysopStart, BrokenDropFileIsNamedOnStandardError) {
    TempDir dir;
    ScriptedTelnetHost host;
    struct Row {
        std::string content;
        std::string screen;
        std::string why;
    };
    const Row rows[] = {
        {door32("2", "x", "60", "1"), "DOOR32.SYS line 2: the handle is not a number.\r\n",
         "line 2: the handle is not a number"},
        {door32("7", "3", "60", "1"), "DOOR32.SYS line 1: the comm type must be 0, 1 or 2.\r\n",
         "line 1: the comm type must be 0, 1 or 2"},
        {door32("0", "0", "sixty", "1"),
         "DOOR32.SYS line 9: the minutes left are not a number.\r\n",
         "line 9: the minutes left are not a number"},
        {"2\r\n5\r\n", "Error reading doorfile.\r\n", "line 3: missing (the file ends before it)"},
        {door32("2", "9", "60", "1"),
         "DOOR32.SYS line 2: the handle is not a connected socket of 3 or above.\r\n",
         "line 2: the handle is not a connected socket of 3 or above"},
    };
    for (const Row& row : rows) {
        dir.write("DOOR32.SYS", row.content);
        const std::string path = dir.file("DOOR32.SYS");
        auto door = startDoor({"O=c", "A=" + host.hostSpec(), "F3=" + path});
        EXPECT_EQ(runToEnd(*door), 1) << row.why;
        EXPECT_EQ(printable(door->stdoutText()), printable(row.screen + banner));
        EXPECT_EQ(printable(door->stderrText()),
                  printable("varnel: DOOR32.SYS " + path + " " + row.why + "\n"));
    }
    EXPECT_FALSE(host.waitConnected(within(std::chrono::milliseconds(0))));
}

// A log another node holds: the second door names it and the reason.
TEST(SysopStart, SharedLogIsNamedOnStandardError) {
    TempDir dir;
    const std::string path = dir.file("node.cap");
    ScriptedTelnetHost firstHost({hostSends("first\r\n")});
    auto first = startDoor({"O=c", "A=" + firstHost.hostSpec(), "L=+" + path});
    // The log is open before the door calls its host.
    ASSERT_TRUE(firstHost.waitConnected(within(longWait)));

    auto second = startDoor({"O=c", "A=" + firstHost.hostSpec(), "L=+" + path});
    EXPECT_EQ(runToEnd(*second), 1);
    EXPECT_EQ(printable(second->stdoutText()),
              printable("Can't open log file \"" + path + "\"\r\n" + usageText + banner + banner));
    EXPECT_EQ(second->stderrText(), "varnel: L=+" + path +
                                        ": can't open the log file: another door (or another "
                                        "option of this one) has it open\n");
    firstHost.closeConnection();
    EXPECT_EQ(runToEnd(*first), 0);
}

// host:port reaches the port; a VARNEL_T variable sets the time limit (its
// short-limit warning follows the connect line), and the command line beats it.
TEST(SysopStart, HostColonPortAndShellVariables) {
    struct Row {
        std::vector<std::string> words;
        std::vector<std::string> env;
        std::string afterConnect;
    };
    const Row rows[] = {
        {{}, {}, ""},
        {{}, {"VARNEL_T=3"}, "3 minutes to go.\r\n"},
        {{}, {"VARNEL_T=4", "VARNEL.T=2"}, "2 minutes to go.\r\n"},
        {{"T=1"}, {"VARNEL_T=4", "VARNEL.T=2"}, "1 minute to go.\r\n"},
    };
    for (const Row& row : rows) {
        ScriptedTelnetHost host({hostSends("hello\r\n"), hostCloses()});
        std::vector<std::string> words = row.words;
        words.push_back("A=127.0.0.1:" + std::to_string(host.port()));
        ProcessOptions options;
        options.env = row.env;
        auto door = startDoor(words, options);
        EXPECT_EQ(runToEnd(*door), 0);
        const ScreenParts screen = splitStatistics(door->stdoutText());
        EXPECT_EQ(printable(afterOpening(screen.relay, host.port())),
                  printable(row.afterConnect + "hello\r\n"));
        EXPECT_EQ(printable(door->stderrText()), "");
    }
}

// Labels stand for their entries; an entry without one shows its port when it
// isn't the kind's own, so two entries on one host differ. Each still reaches
// its own host.
TEST(SysopStart, MenuShowsLabelsAndPorts) {
    for (int choice = 1; choice <= 3; ++choice) {
        SCOPED_TRACE(choice);
        std::vector<std::unique_ptr<ScriptedTelnetHost>> hosts;
        std::vector<std::string> ports;
        for (int k = 1; k <= 3; ++k) {
            hosts.push_back(std::make_unique<ScriptedTelnetHost>(std::vector<HostStep>{
                hostSends("host " + std::to_string(k) + "\r\n"), hostCloses()}));
            ports.push_back(std::to_string(hosts.back()->port()));
        }
        const std::string left = "127.0.0.1:" + ports[0];
        const std::string menu = " 1:    " + left + std::string(36 - left.size(), ' ') +
                                 " 2:    Lakeside games\r\n" + " 3:    raw:127.0.0.1:" + ports[2] +
                                 "\r\n" + menuPrompt;
        Pty line;
        auto door = startDoorOnLine(
            {"A=127.0.0.1+" + ports[0], "A=127.0.0.1:" + ports[1] + "=Lakeside games",
             "A=raw:127.0.0.1+" + ports[2], "H=3"},
            line.slave());
        ASSERT_TRUE(line.output().waitFor(menu, within(longWait)))
            << printable(line.output().text());
        line.type(std::to_string(choice) + "\r");
        const std::string greeting = "host " + std::to_string(choice) + "\r\n";
        EXPECT_TRUE(line.output().readUntil(greeting, within(longWait)))
            << printable(line.output().text());
        EXPECT_EQ(runToEnd(*door), 0);
        for (int k = 1; k <= 3; ++k) {
            EXPECT_EQ(hosts[size_t(k - 1)]->waitConnected(within(std::chrono::milliseconds(0))),
                      k == choice)
                << "host " << k;
        }
    }
}

}  // namespace
}  // namespace e2e
