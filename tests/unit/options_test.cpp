// Option lookup and consumption (command line and environment), and the text
// helpers every output line is built with.
#include "config/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds an OptionSources from a command line and an environment the way
// start-up does; keeps the strings alive for the test.
struct Sources {
    std::vector<std::string> argText, envText;
    std::vector<char*> argv, envp;
    OptionSources s;

    Sources(std::vector<std::string> args, std::vector<std::string> env)
        : argText(std::move(args)), envText(std::move(env)) {
        for (auto& a : argText) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        s.argCount = static_cast<int>(argText.size());
        s.args = argv.data();
        collectEnvOptions(envp.data(), "VARNEL.", s);
        addShellEnvOptions(envp.data(), "VARNEL_", s);
    }
    std::string take(const char* key) {
        const char* v = takeOption(key, s);
        return v ? v : "<none>";
    }
};

TEST(OptionSources, CollectsOnlyPrefixedEntriesWithARest) {
    Sources src({"varnel"}, {"PATH=/bin", "VARNEL.T", "VARNEL.T=", "varnel.O=c", "VARNELX.A=1",
                             "VaRnEl.D=x", "XVARNEL.A=1"});
    ASSERT_EQ(src.s.envCount, 4);
    EXPECT_EQ(src.s.envEntries[0], nullptr);
    EXPECT_STREQ(src.s.envEntries[1], "T=");
    EXPECT_STREQ(src.s.envEntries[2], "O=c");
    EXPECT_STREQ(src.s.envEntries[3], "D=x");
    // The entries point into the environment strings, not copies.
    EXPECT_EQ(src.s.envEntries[2], src.envp[3] + 7);
}

TEST(OptionSources, KeepsTheFirstNineteenEntries) {
    std::vector<std::string> env;
    for (int i = 0; i < 25; ++i) env.push_back("VARNEL.A=h" + std::to_string(i));
    Sources src({"varnel"}, env);
    ASSERT_EQ(src.s.envCount, maxOptionWords);
    for (int i = 1; i < maxOptionWords; ++i) {
        EXPECT_EQ(std::string(src.s.envEntries[i]), "A=h" + std::to_string(i - 1));
    }
    for (int i = 0; i < 19; ++i) EXPECT_EQ(src.take("A="), "h" + std::to_string(i));
    EXPECT_EQ(src.take("A="), "<none>");
}

TEST(OptionSources, RepeatedKeyIsReadOccurrenceByOccurrence) {
    Sources src({"varnel", "A=one", "a=two"}, {"VARNEL.A=three"});
    EXPECT_EQ(src.take("A="), "one");
    EXPECT_EQ(src.take("A="), "two");
    EXPECT_EQ(src.take("A="), "three");
    EXPECT_EQ(src.take("A="), "<none>");
    EXPECT_EQ(src.s.argUsed[1] + src.s.argUsed[2] + src.s.envUsed[1], 3);
}

// VARNEL_<KEY> is VARNEL.<KEY> in the form a shell can export. Where both
// name a key, in whatever order and case, the dotted one is taken and the
// other is not even collected, so a key read several times (A=) gets only
// the dotted entries; VARNEL_COM<n> names a device, not an option.
TEST(OptionSources, ShellFormEnvironmentEntries) {
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* key;
        std::vector<std::string> taken;  // every value in turn
    };
    const Row rows[] = {
        {{}, {"VARNEL_T=30"}, "T=", {"30"}},
        {{}, {"varnel_t=30"}, "T=", {"30"}},
        {{}, {"VARNEL.T=5", "VARNEL_T=30"}, "T=", {"5"}},
        {{}, {"VARNEL_T=30", "varnel.t=5"}, "T=", {"5"}},
        // The command line first; VARNEL_T is not even there to be read.
        {{"T=7"}, {"VARNEL_T=30", "VARNEL.T=5"}, "T=", {"7", "5"}},
        {{}, {"VARNEL_A=b", "VARNEL.A=a"}, "A=", {"a"}},
        {{"A=c"}, {"VARNEL_A=b"}, "A=", {"c", "b"}},
        // Different keys don't hide each other, "L=" and "LR=" included.
        {{}, {"VARNEL.LR=raw", "VARNEL_L=cap"}, "L=", {"cap"}},
        {{}, {"VARNEL_F3=/bbs/DOOR32.SYS"}, "F", {"3=/bbs/DOOR32.SYS"}},
        {{}, {"VARNEL_COM1=/dev/pts/3", "VARNEL_COM12=/dev/x"}, "C", {}},
        {{}, {"VARNEL_COMX=1", "VARNEL_T"}, "C", {"OMX=1"}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args{"varnel"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Sources src(args, row.env);
        std::vector<std::string> taken;
        for (std::string value = src.take(row.key); value != "<none>"; value = src.take(row.key)) {
            taken.push_back(value);
        }
        EXPECT_EQ(taken, row.taken) << row.env.front();
    }
}

// The nineteen slots are shared: dotted entries first, then the shell form.
TEST(OptionSources, ShellFormTakesTheSlotsLeft) {
    std::vector<std::string> env;
    for (int i = 0; i < 18; ++i) env.push_back("VARNEL.A" + std::to_string(i) + "=x");
    env.push_back("VARNEL_T=1");
    env.push_back("VARNEL_O=c");
    Sources src({"varnel"}, env);
    ASSERT_EQ(src.s.envCount, maxOptionWords);
    EXPECT_STREQ(src.s.envEntries[maxOptionWords - 1], "T=1");
}

TEST(OptionSources, CommandLineWinsAndEnvironmentStaysUnconsumed) {
    Sources src({"varnel", "T=30"}, {"VARNEL.T=10"});
    EXPECT_EQ(src.take("T="), "30");
    EXPECT_EQ(src.s.argUsed[1], 1);
    EXPECT_EQ(src.s.envUsed[1], 0);
}

TEST(OptionSources, KeysMatchByPrefixWithTheirEquals) {
    Sources src({"A=prog", "LR=raw.txt", "DNS=5", "T=", "fd=C:\\DORINFO1.DEF", "t"}, {});
    EXPECT_EQ(src.take("L="), "<none>");  // LR= is not L=
    EXPECT_EQ(src.take("D="), "<none>");  // DNS= is not D=
    EXPECT_EQ(src.take("A="), "<none>");  // slot 0 is the program name
    EXPECT_EQ(src.take("T="), "");        // present with an empty value
    EXPECT_EQ(src.take("F"), "d=C:\\DORINFO1.DEF");
    EXPECT_EQ(src.take("LR="), "raw.txt");
    EXPECT_EQ(src.take("DNS="), "5");
    // "t" alone is shorter than "T=" and stays unconsumed.
    EXPECT_EQ(src.s.argUsed[5], 0);
}

TEST(TextHelpers, ParseUnsigned) {
    struct Row {
        const char* text;
        int result;
        uint32_t value;
        int endOffset;
    };
    const Row rows[] = {
        {"12ab", 0, 12, 2},
        {"0", 0, 0, 1},
        {"", 1, 0, 0},
        {" 1", 1, 0, 0},
        {"+1", 1, 0, 0},
        {"-1", 1, 0, 0},
        {"4294967295", 0, 4294967295u, 10},
        {"4294967296", 0, 0, 10},  // wraps modulo 2^32
        {"007:", 0, 7, 3},
    };
    for (const Row& row : rows) {
        uint32_t value = 99;
        const char* end = nullptr;
        EXPECT_EQ(parseUnsigned(row.text, &value, &end), row.result) << row.text;
        EXPECT_EQ(value, row.value) << row.text;
        EXPECT_EQ(end - row.text, row.endOffset) << row.text;
    }
}

TEST(TextHelpers, ParseSigned) {
    struct Row {
        const char* text;
        int result;
        int32_t value;
        int endOffset;
    };
    const Row rows[] = {
        {"-7", 0, -7, 2},
        {"42z", 0, 42, 2},
        {"-", 1, 0, 1},
        {"-x", 1, 0, 1},
        {"+3", 1, 0, 0},
        {"--1", 1, 0, 1},
        {"-2147483648", 0, INT32_MIN, 11},
    };
    for (const Row& row : rows) {
        int32_t value = 99;
        const char* end = nullptr;
        EXPECT_EQ(parseSigned(row.text, &value, &end), row.result) << row.text;
        EXPECT_EQ(value, row.value) << row.text;
        EXPECT_EQ(end - row.text, row.endOffset) << row.text;
    }
}

TEST(TextHelpers, ParseUnsigned16TakesTheLowSixteenBits) {
    uint16_t value = 99;
    const char* end = nullptr;
    EXPECT_EQ(parseUnsigned16("65537", &value, &end), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(parseUnsigned16("x1", &value, &end), 1);
    EXPECT_EQ(value, 0);
}

TEST(TextHelpers, MatchPrefix) {
    struct Row {
        const char* text;
        const char* prefix;
        const char* rest;  // nullptr: no match
    };
    const Row rows[] = {
        {"COM2", "com", "2"},
        {"co", "com", nullptr},
        {"cOm", "com", ""},
        {"gr\r\n", "GR", "\r\n"},
        {"c0m1", "com", nullptr},
        // Only letters fold: '@'/'`' and '['/'{' differ by the case bit but
        // are not letters.
        {"@x", "`x", nullptr},
        {"[", "{", nullptr},
        {"", "", ""},
    };
    for (const Row& row : rows) {
        const char* rest = matchPrefix(row.text, row.prefix);
        if (row.rest == nullptr) {
            EXPECT_EQ(rest, nullptr) << row.text;
        } else {
            ASSERT_NE(rest, nullptr) << row.text;
            EXPECT_STREQ(rest, row.rest) << row.text;
            EXPECT_EQ(rest, row.text + std::strlen(row.prefix));
        }
    }
}

TEST(TextHelpers, FormatDecimal) {
    struct Row {
        uint32_t value;
        int width;
        const char* text;
    };
    const Row rows[] = {
        {0, 0, "0"},
        {0, 2, "00"},
        {7, 3, "007"},
        {12345, 3, "12345"},
        {4294967295u, 0, "4294967295"},
        {5, 2, "05"},
        {10, 0, "10"},
    };
    for (const Row& row : rows) {
        char out[16];
        std::memset(out, '#', sizeof out);
        const int n = formatDecimal(out, row.value, row.width);
        EXPECT_EQ(std::string(out, n), row.text);
        EXPECT_EQ(out[n], '#') << "no NUL or extra byte written";
    }
}

TEST(TextHelpers, CopyTextAndZeroFill) {
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(copyText(buffer, "abc"), 3);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], '#');
    EXPECT_EQ(copyText(buffer, ""), 0);
    EXPECT_EQ(buffer[0], '\0');

    std::memset(buffer, '#', sizeof buffer);
    zeroFill(buffer, 0);
    zeroFill(buffer, -3);
    EXPECT_EQ(buffer[0], '#');
    zeroFill(buffer, 5);
    EXPECT_EQ(std::string(buffer, 6), std::string(5, '\0') + "#");
}

TEST(TextHelpers, WriteStdoutGoesToHandleOne) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved = dup(1);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fds[1], 1), 1);
    writeStdout("hello\r\n");
    dup2(saved, 1);
    close(saved);
    close(fds[1]);
    char got[32] = {};
    const ssize_t n = read(fds[0], got, sizeof got);
    close(fds[0]);
    EXPECT_EQ(std::string(got, n > 0 ? n : 0), "hello\r\n");
}

}  // namespace
