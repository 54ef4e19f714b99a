// What a neighbour on the machine or a hostile SSH host can make of the door:
// logs named by a symbolic link, logs other accounts could read, an ssh that
// floods its standard error, what ssh inherits from the door, and a caller's
// Ctrl-C while ssh is still starting. ssh is a script of the test's, found
// first on the PATH, that plays its part and records what it got.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "caller_line.h"

namespace e2e {
namespace {

const std::string refusedStart = usageText + banner + banner;

std::string cantOpen(const std::string& kind, const std::string& path) {
    return "Can't open " + kind + " file \"" + path + "\"\r\n";
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// ---------------------------------------------------------------- logs

// Each way of naming a log, given a symbolic link that another account could
// have put in the log's folder: the start is refused as for a log that can't
// be opened, the sysop learns which name and why, and the file the link
// points to is left as it was (a link to a file not there yet creates none).
TEST(HostileLocal, ALogNamedByASymbolicLinkIsRefused) {
    struct Row {
        const char* what;
        std::string word;  // {link} stands for the link's path
        bool fromEnvironment;
        std::string kind;
        std::string key;  // as the sysop's line shows it
        bool dangling;    // the link points to a file that isn't there
    };
    const Row rows[] = {
        {"L=", "L={link}", false, "log", "L=", false},
        {"L=+", "L=+{link}", false, "log", "L=+", false},
        {"LR=", "LR={link}", false, "raw log", "LR=", false},
        {"D=", "D={link}", false, "debug", "D=", false},
        {"D=+", "D=+{link}", false, "debug", "D=+", false},
        {"VARNEL.L=", "VARNEL.L={link}", true, "log", "L=", false},
        {"VARNEL_LR=", "VARNEL_LR={link}", true, "raw log", "LR=", false},
        {"varnel_d=", "varnel_d=+{link}", true, "debug", "D=+", false},
        {"L= to no file", "L={link}", false, "log", "L=", true},
        {"D=+ to no file", "D=+{link}", false, "debug", "D=+", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const std::string target = dir.file("passwords");
        const std::string link = dir.file("node1.log");
        const std::string precious = "bbs:secret\n";
        if (!row.dangling) {
            dir.write("passwords", precious);
            ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        }
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        std::string word = row.word;
        word.replace(word.find("{link}"), 6, link);

        ProcessOptions options;
        std::vector<std::string> args = {"O=c", "A=h"};
        if (row.fromEnvironment) {
            options.env = {word};
        } else {
            args.push_back(word);
        }
        auto door = startDoor(args, options);
        ASSERT_EQ(door->waitExit(within(longWait)), 1) << printable(door->stdoutText());
        ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
        ASSERT_TRUE(door->err()->waitEnd(within(shortWait)));
        EXPECT_EQ(printable(door->stdoutText()),
                  printable(cantOpen(row.kind, link) + refusedStart));
        EXPECT_EQ(door->stderrText(), "varnel: " + row.key + link + ": can't open the " + row.kind +
                                          " file: it is a symbolic link (name the file itself)\n");
        if (row.dangling) {
            EXPECT_FALSE(dir.exists("passwords"));
        } else {
            EXPECT_EQ(dir.read("passwords"), precious);
            EXPECT_EQ(modeOf(target), mode_t(0640));
        }
        expectNoSanitizerReport(*door);
    }
}

// Under the usual umask 022, a log the door creates is its owner's alone
// (it holds what the caller saw and typed); a log that exists keeps the mode
// the sysop gave it, whether it is emptied or appended to.
TEST(HostileLocal, NewLogsAreOwnerOnlyExistingOnesKeepTheirMode) {
    TempDir dir;
    dir.write("kept.log", "earlier\n");
    dir.write("appended.log", "earlier\n");
    ASSERT_EQ(chmod(dir.file("kept.log").c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.file("appended.log").c_str(), 0664), 0);
    struct Row {
        std::string word;
        std::string file;
        mode_t mode;
    };
    const std::vector<std::vector<Row>> runs = {
        {
            {"L=" + dir.file("capture.log"), "capture.log", 0600},
            {"LR=" + dir.file("raw.log"), "raw.log", 0600},
            {"D=+" + dir.file("debug.log"), "debug.log", 0600},
        },
        {
            {"L=" + dir.file("kept.log"), "kept.log", 0644},
            {"D=+" + dir.file("appended.log"), "appended.log", 0664},
        },
    };
    for (const std::vector<Row>& run : runs) {
        ScriptedTelnetHost host({hostSends("hello\r\n"), hostCloses()});
        std::vector<std::string> args = {"A=" + host.hostSpec()};
        for (const Row& row : run) args.push_back(row.word);
        const mode_t before = umask(022);
        auto door = startDoor(args);
        umask(before);
        EXPECT_EQ(finishDoor(*door), 0) << printable(door->stdoutText());
        for (const Row& row : run) EXPECT_EQ(modeOf(dir.file(row.file)), row.mode) << row.word;
    }
    // Written all the same: replaced and appended to.
    EXPECT_TRUE(dir.read("kept.log").starts_with(banner)) << dir.read("kept.log");
    EXPECT_TRUE(dir.read("appended.log").starts_with("earlier\n")) << dir.read("appended.log");
}

// ---------------------------------------------------------------- ssh

// A directory whose "ssh" is the given script (run by /bin/sh), for the
// front of the door's PATH.
std::string fakeSsh(const TempDir& dir, const std::string& script) {
    const std::string bin = dir.file("bin");
    mkdir(bin.c_str(), 0755);
    dir.write("bin/ssh", "#!/bin/sh\nD='" + dir.path() + "'\n" + script);
    chmod((bin + "/ssh").c_str(), 0755);
    return bin;
}

std::string pathWith(const std::string& bin) {
    const char* path = std::getenv("PATH");
    return "PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// Waits for the file to exist with something in it; its contents.
std::string awaitFile(const TempDir& dir, const std::string& name, Deadline deadline) {
    while (Clock::now() < deadline) {
        if (dir.exists(name)) {
            const std::string text = dir.read(name);
            if (!text.empty() && text.back() == '\n') return text;
        }
        usleep(10000);
    }
    return {};
}

// Lets a script waiting in `read _ < FIFO` go on: true once it has.
bool release(const std::string& fifo, Deadline deadline) {
    while (Clock::now() < deadline) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            const bool wrote = write(fd, "\n", 1) == 1;
            close(fd);
            return wrote;
        }
        usleep(10000);  // nobody reading yet
    }
    return false;
}

// A line of /proc/<pid>/status, such as "VmRSS:" in kB.
long statusValue(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    }
    return -1;
}

// The largest file the process has open (a memory file included), in bytes.
long long largestOpenFile(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    long long largest = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st {};
        if (stat((fds + "/" + std::to_string(fd)).c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) largest = std::max<long long>(largest, st.st_size);
    }
    return largest;
}

// A host that streams ssh's standard error (64 MiB here) can't make the door
// hold it: the door keeps the last few KiB, and they still give ssh's last
// message when the connect fails.
TEST(HostileLocal, SshFloodingItsStandardErrorCostsTheDoorNothing) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("flood").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.file("go").c_str(), 0600), 0);
    const std::string bin = fakeSsh(dir,
                                    "echo started > \"$D/started\"\n"
                                    "read _ < \"$D/flood\"\n"
                                    "head -c 67108864 /dev/zero >&2\n"
                                    "echo 'ssh: the last words' >&2\n"
                                    "echo flooded > \"$D/flooded\"\n"
                                    "read _ < \"$D/go\"\n"
                                    "exit 255\n");
    Pty line;
    ProcessOptions options;
    options.env = {pathWith(bin)};
    auto door = startDoorOnLine({"A=ssh:127.0.0.1", "H=3"}, line.slave(), options);
    ASSERT_NE(awaitFile(dir, "started", within(longWait)), "");
    const long rssBefore = statusValue(door->pid(), "VmRSS:");
    ASSERT_TRUE(release(dir.file("flood"), within(shortWait)));
    ASSERT_NE(awaitFile(dir, "flooded", within(longWait)), "");
    // The whole flood has gone through the door's end of the pipe but the
    // last 64 KiB at most, which the pipe itself holds.
    const long rssAfter = statusValue(door->pid(), "VmRSS:");
    EXPECT_LT(rssAfter - rssBefore, 8 * 1024) << rssBefore << " kB, then " << rssAfter << " kB";
    EXPECT_LT(largestOpenFile(door->pid()), 1 << 20);
    ASSERT_TRUE(release(dir.file("go"), within(shortWait)));
    EXPECT_EQ(finishDoor(*door), 1);
    EXPECT_TRUE(line.output().readUntil(
        "ssh: the last words\r\nCan't connect to host 127.0.0.1.\r\n", within(shortWait)))
        << printable(line.output().text());
}

// ssh gets its terminal, its standard error and nothing else of the door's:
// not the caller's line, not a log; and an environment without the door's
// settings (VARNEL_RC holds the rlogin secret) in any of their forms. The
// script stops in an `exec` of cat on a FIFO, so the test looks at what cat
// got: exactly what ssh got, the shell's own script descriptor gone.
TEST(HostileLocal, SshGetsOnlyItsTerminalAndNoneOfTheDoorsSettings) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("go").c_str(), 0600), 0);
    const std::string bin = fakeSsh(dir,
                                    "echo $$ > \"$D/pid\"\n"
                                    "exec /bin/dash -c 'read _ < \"$0\"' \"$D/go\"\n");
    Pty line;
    ProcessOptions options;
    options.env = {pathWith(bin),           "VARNEL_RC=the-rlogin-secret",
                   "VARNEL.DNS=7",          "varnel_t=30",
                   "VARNEL_COM1=/dev/null", "Varnel.Keep=x",
                   "NOT_VARNEL=kept",       "TERM=xterm-door"};
    auto door = startDoorOnLine(
        {"A=ssh:127.0.0.1", "H=3", "D=" + dir.file("debug.log"), "L=" + dir.file("capture.log")},
        line.slave(), options);
    const std::string pidText = awaitFile(dir, "pid", within(longWait));
    ASSERT_NE(pidText, "");
    const std::string proc = "/proc/" + std::to_string(std::stoi(pidText));
    // Until the exec the shell holds its script open, and while dash starts
    // the loader has its libraries open. Once dash waits to open the FIFO
    // (the kernel's "wait_for_partner"), it holds only what it was given:
    // dash opens no locale files, as most programs do.
    const Deadline waiting = within(shortWait);
    std::string command;
    std::string waitsIn;
    while (Clock::now() < waiting) {
        std::ifstream cmdline(proc + "/cmdline");
        std::getline(cmdline, command, '\0');
        std::ifstream wchan(proc + "/wchan");
        std::getline(wchan, waitsIn);
        if (command == "/bin/dash" && waitsIn == "wait_for_partner") break;
        usleep(10000);
    }
    ASSERT_EQ(command, "/bin/dash");
    ASSERT_EQ(waitsIn, "wait_for_partner");

    std::ifstream in(proc + "/environ");
    std::vector<std::string> env;
    for (std::string entry; std::getline(in, entry, '\0');) env.push_back(entry);
    std::vector<std::string> doors;
    std::vector<std::string> terms;
    bool kept = false;
    for (const std::string& entry : env) {
        std::string name = entry.substr(0, 6);
        for (char& c : name) c = char(toupper(static_cast<unsigned char>(c)));
        if (name == "VARNEL") doors.push_back(entry);
        if (entry.starts_with("TERM=")) terms.push_back(entry);
        kept = kept || entry == "NOT_VARNEL=kept";
    }
    EXPECT_TRUE(doors.empty()) << ::testing::PrintToString(doors);
    EXPECT_TRUE(kept);
    // TERM as the door chose it for the caller (the debug log says which).
    EXPECT_EQ(terms.size(), 1u) << ::testing::PrintToString(terms);
    const std::string debug = dir.read("debug.log");
    if (!terms.empty()) {
        EXPECT_NE(debug.find("(TERM=" + terms[0].substr(5) + ")"), std::string::npos) << debug;
    }

    std::vector<std::string> descriptors;
    for (int fd = 0; fd < 1024; ++fd) {
        char target[512];
        const std::string at = proc + "/fd/" + std::to_string(fd);
        const ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
        if (n < 0) continue;
        descriptors.push_back(std::to_string(fd) + " " + std::string(target, size_t(n)));
    }
    EXPECT_EQ(descriptors.size(), 3u) << ::testing::PrintToString(descriptors);
    if (descriptors.size() >= 3) {
        EXPECT_TRUE(descriptors[0].starts_with("0 /dev/pts/")) << descriptors[0];
        EXPECT_EQ(descriptors[1], "1 " + descriptors[0].substr(2));
        EXPECT_TRUE(descriptors[2].starts_with("2 pipe:")) << descriptors[2];
    }

    ASSERT_TRUE(release(dir.file("go"), within(shortWait)));
    EXPECT_EQ(finishDoor(*door), 0);
}

// A caller who types Ctrl-C, Ctrl-\, Ctrl-Z and Ctrl-D while ssh is still
// starting (before it has made its terminal raw) sends them to the host as
// bytes: ssh gets no signal and no end of input. The keys wait on the
// caller's line until then.
TEST(HostileLocal, KeysTypedWhileSshStartsAreBytesForTheHost) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("go").c_str(), 0600), 0);
    const std::string bin = fakeSsh(dir,
                                    "echo started > \"$D/started\"\n"
                                    "read _ < \"$D/go\"\n"
                                    "stty raw -echo\n"
                                    "dd bs=1 count=4 2>/dev/null | od -An -tx1 | tr -d ' \\n' "
                                    "> \"$D/keys\"\n"
                                    "printf 'keys taken\\r\\n'\n");
    Pty line;
    ProcessOptions options;
    options.env = {pathWith(bin)};
    auto door = startDoorOnLine({"A=ssh:127.0.0.1", "H=3"}, line.slave(), options);
    ASSERT_NE(awaitFile(dir, "started", within(longWait)), "");
    line.type("\x03\x1c\x1a\x04");
    int waiting = 0;
    const Deadline arrived = within(shortWait);
    while (Clock::now() < arrived) {
        ASSERT_EQ(ioctl(line.slave(), FIONREAD, &waiting), 0);
        if (waiting == 4) break;
        usleep(1000);
    }
    ASSERT_EQ(waiting, 4) << "the keys never reached the caller's line, or went at once";
    // The door leaves them on the caller's line while ssh's terminal is
    // still cooked (a door that took them would have done so at once).
    const Deadline held = within(std::chrono::milliseconds(1000));
    while (Clock::now() < held) {
        ASSERT_EQ(ioctl(line.slave(), FIONREAD, &waiting), 0);
        if (waiting != 4) break;
        usleep(10000);
    }
    EXPECT_EQ(waiting, 4);
    ASSERT_TRUE(release(dir.file("go"), within(shortWait)));
    EXPECT_TRUE(line.output().readUntil("keys taken\r\n", within(longWait)))
        << printable(line.output().text());
    EXPECT_EQ(finishDoor(*door), 0) << printable(line.output().text());
    EXPECT_EQ(dir.read("keys"), "031c1a04");
}

// While the door waits for ssh's session it reads none of the caller's
// keys, but it still watches the line: a caller who hangs up while ssh is
// still connecting ends the run as a hang-up does, at once, with ssh ended.
TEST(HostileLocal, CallerHangingUpWhileSshStartsEndsTheRun) {
    TempDir dir;
    const std::string bin = fakeSsh(dir,
                                    "echo $$ > \"$D/started\"\n"
                                    "exec sleep 300\n");
    Pty line;
    ProcessOptions options;
    options.env = {pathWith(bin)};
    auto door = startDoorOnLine({"A=ssh:127.0.0.1", "H=3"}, line.slave(), options);
    const std::string pid = awaitFile(dir, "started", within(longWait));
    ASSERT_NE(pid, "");
    line.hangUp();
    // Well inside the minute the door would wait for a session that never
    // comes: the hang-up, not the wait's end, finished the run.
    ASSERT_EQ(door->waitExit(within(longWait)), 2) << printable(door->stdoutText());
    EXPECT_NE(kill(std::stoi(pid), 0), 0) << "ssh outlived the run";
}

}  // namespace
}  // namespace e2e
