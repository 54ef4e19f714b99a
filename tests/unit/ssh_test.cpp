// SSH hosts: the names A= may give, the SO= settings, ssh's argument vector,
// its TERM, and how a run ends when ssh does.
#include "net/ssh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The arguments both expected vectors open with. Each flag and its value are separate elements,
// which puts the port value at index 5; the arguments test overwrites it by that index, so adding
// or moving anything before it breaks that test. With these values ssh gives up on a silent host
// after about 15 * 4 = 60 seconds.
const std::vector<std::string> doorOwn = {
    "ssh", "-tt",
    "-e",  "none",
    "-p",  "22",
    "-o",  "BatchMode=yes",
    "-o",  "StrictHostKeyChecking=yes",
    "-o",  "ConnectTimeout=30",
    "-o",  "ServerAliveInterval=15",
    "-o",  "ServerAliveCountMax=4",
};

// Takes the head by value, so appending never changes the shared doorOwn; an empty tail gives the
// head back as it is.
std::vector<std::string> withTail(std::vector<std::string> head,
                                  const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

TEST(SshNames, UsersAndHosts) {
    struct Row {
        const char* text;
        bool user;
        bool host;
    };
    // With '@' refused in both columns, a joined user@host can be split in just one way. The host
    // column is wider because addresses need colons and brackets.
    const Row rows[] = {
        {"bbs", true, true},
        {"door_1.x-y", true, true},
        {"A9", true, true},
        {"", false, false},
        {"-oProxyCommand=sh", false, false},  // would be an option to ssh
        {"a b", false, false},
        {"a\tb", false, false},
        {"a@b", false, false},
        {"%a", false, true},
        {"a;b", false, true},  // never seen by a shell: only the user is this strict
        {"a/b", false, false},
        {"[::1]+22", false, true},
        {"::1", false, true},
        {"\x1b[2J", false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(sshUserAccepted(row.text), row.user) << row.text;
        EXPECT_EQ(sshHostAccepted(row.text), row.host) << row.text;
    }
    // Both sides of the user's length limit: 64 characters pass, 65 don't.
    EXPECT_TRUE(sshUserAccepted(std::string(64, 'u')));
    EXPECT_FALSE(sshUserAccepted(std::string(65, 'u')));
}

TEST(SshSettings, Parsing) {
    struct Row {
        const char* text;
        bool accepted;
        std::vector<std::string> settings;
    };
    // A comma ends a setting, and its first '=' ends the name, so "A=b=c" is the name A with the
    // value "b=c". Spaces are allowed in a value but not in a name. Empty text is valid and adds
    // nothing.
    const Row rows[] = {
        {"", true, {}},
        {"IdentityFile=/srv/bbs/.ssh/door_key", true, {"IdentityFile=/srv/bbs/.ssh/door_key"}},
        {"ProxyJump=gate@jump.example.org,Port=2222",
         true,
         {"ProxyJump=gate@jump.example.org", "Port=2222"}},
        {"IdentityFile=/srv/my keys/k", true, {"IdentityFile=/srv/my keys/k"}},
        {"A=b=c", true, {"A=b=c"}},
        {"IdentityFile", false, {}},
        {"=value", false, {}},
        {"Name=", false, {}},
        {"Name=v,", false, {}},
        {",Name=v", false, {}},
        {"Na me=v", false, {}},
        {"-oX=v", false, {}},
        {"Name=v\nProxyCommand=x", false, {}},
        {"Good=1,Bad", false, {}},  // nothing of a malformed text is kept
    };
    for (const Row& row : rows) {
        // The entry already there shows that parsing appends instead of replacing. It also catches
        // a parser that stores as it goes: "Good=1,Bad" must leave just "kept", so nothing may be
        // added before the whole text has passed.
        std::vector<std::string> settings = {"kept"};
        EXPECT_EQ(parseSshSettings(row.text, &settings), row.accepted) << row.text;
        EXPECT_EQ(settings, withTail({"kept"}, row.settings)) << row.text;
    }
}

// The order carries meaning: ssh keeps the first value it gets for an option, so a sysop's later
// StrictHostKeyChecking=no can't override the door's yes. The "--" ends the options, so the
// destination can't be read as one.
TEST(SshArguments, DoorSettingsFirstThenSysopsThenTheDestination) {
    struct Row {
        SshTarget target;
        std::vector<std::string> sysop;
        std::vector<std::string> expected;
    };
    std::vector<std::string> on2222 = doorOwn;
    on2222[5] = "2222";
    // A null user gives the bare host, otherwise user@host. The IPv6 address needs no brackets
    // because the port travels in "-p".
    const Row rows[] = {
        {{nullptr, "shell.example.org", 22}, {}, withTail(doorOwn, {"--", "shell.example.org"})},
        {{"bbs", "::1", 2222},
         {"IdentityFile=/k", "StrictHostKeyChecking=no"},
         withTail(on2222,
                  {"-o", "IdentityFile=/k", "-o", "StrictHostKeyChecking=no", "--", "bbs@::1"})},
    };
    for (const Row& row : rows) EXPECT_EQ(sshArguments(row.target, row.sysop), row.expected);
}

TEST(SshTerminal, TypeOrDefault) {
    struct Row {
        const char* reported;
        const char* sysop;  // TT=
        // Consulted last, when neither the reported type nor the sysop's can be used: true gives
        // "ansi", false "dumb".
        bool ansi;
        const char* expected;
    };
    // A reported type is used whole or not at all: "vt100 x" isn't trimmed to "vt100" but gives
    // way to the sysop's type or the default.
    const Row rows[] = {
        {nullptr, nullptr, true, "ansi"},
        {nullptr, nullptr, false, "dumb"},
        {"xterm-256color", nullptr, false, "xterm-256color"},
        {"", nullptr, true, "ansi"},
        {"vt100 x", nullptr, true, "ansi"},
        {"vt100\x1b", nullptr, false, "dumb"},
        {"\xc3\xa9", nullptr, true, "ansi"},
        {"$(reboot)", nullptr, false, "$(reboot)"},  // only TERM's value: never a command line
        // The sysop's type stands in for an unknown one, never for a known one.
        {nullptr, "vt220", true, "vt220"},
        {nullptr, "vt220", false, "vt220"},
        {"vt100 x", "vt220", true, "vt220"},
        {"xterm", "vt220", true, "xterm"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(sshTerminalType(row.reported, row.sysop, row.ansi), row.expected)
            << (row.reported ? row.reported : "(none)");
    }
    // Forty characters are the longest type accepted; one more falls back to "dumb" instead of
    // being cut to fit.
    EXPECT_EQ(sshTerminalType(std::string(40, 'v').c_str(), nullptr, false), std::string(40, 'v'));
    EXPECT_EQ(sshTerminalType(std::string(41, 'v').c_str(), nullptr, false), "dumb");
    for (const char* refused : {"", "vt 100", "vt100\t", "\xc3\xa9", "x\x7f"}) {
        EXPECT_FALSE(terminalTypeAccepted(refused)) << refused;
    }
    EXPECT_FALSE(terminalTypeAccepted(std::string(41, 'v')));
}

TEST(SshEnding, Table) {
    struct Row {
        bool exited;
        // The exit code if ssh exited by itself, otherwise the number of the signal that ended it.
        int status;
        uint64_t relayed;
        SshEnding expected;
    };
    // ssh exits with 255 for its own errors and otherwise passes on the remote command's status.
    // So connectFailed takes all three: a normal exit, status 255 and nothing relayed. A single
    // relayed byte turns the same 255 into hostClosed.
    const Row rows[] = {
        {true, 255, 0, SshEnding::connectFailed},  // refused, key refused, no login
        {true, 255, 1, SshEnding::hostClosed},     // the session had begun: a lost host
        {true, 0, 0, SshEnding::hostClosed},       // the remote side ended without a word
        {true, 0, 500, SshEnding::hostClosed},
        {true, 1, 0, SshEnding::hostClosed},   // the remote command's own status
        {false, 9, 0, SshEnding::hostClosed},  // killed from outside
        {false, 15, 10, SshEnding::hostClosed},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(sshEnding(row.exited, row.status, row.relayed), row.expected)
            << row.exited << " " << row.status << " " << row.relayed;
    }
}

TEST(SshMessages, LastLine) {
    struct Row {
        const char* errors;
        const char* expected;
    };
    // Trailing lines that are empty or blank are skipped, so the third row yields the ssh line
    // before them, without its carriage return. Control bytes are dropped one by one, not as whole
    // sequences: ESC goes, but the "[31m" after it stays as text.
    const Row rows[] = {
        {"", ""},
        {"Host key verification failed.\r\n", "Host key verification failed."},
        {"Warning: x\r\nssh: connect to host h port 2: Connection refused\r\n\r\n  \n",
         "ssh: connect to host h port 2: Connection refused"},
        {"no newline at the end", "no newline at the end"},
        {"bell\a and \x1b[31mcolour\n", "bell and [31mcolour"},
    };
    for (const Row& row : rows) EXPECT_EQ(lastMessageLine(row.errors), row.expected);
}
