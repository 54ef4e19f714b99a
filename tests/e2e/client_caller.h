// A real telnet client as the caller: on a terminal of its own, its
// connection accepted by the test as a telnet BBS would and handed to the
// door in DOOR32.SYS.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "caller_line.h"
#include "real_servers.h"

namespace e2e {

// A telnet client on a terminal of its own, connected through the door to a
// host: the test types at the client's terminal and reads its screen.
class ClientCaller {
public:
    // The client program with the words before the address (busybox's applet
    // name, say); false (with the reason in why()) when it is missing.
    bool start(const std::string& program, std::vector<std::string> words, TempDir& dir,
               const std::string& hostPort, std::vector<std::string> doorWords = {},
               const std::string& emulation = "1") {
        if (program.empty()) return false;
        ProcessOptions clientOptions;
        clientOptions.in = Stdio::from(terminal.slave());
        clientOptions.out = Stdio::from(terminal.slave());
        clientOptions.err = Stdio::from(terminal.slave());
        words.push_back("127.0.0.1");
        words.push_back(std::to_string(bbs.port()));
        clientOptions.args = words;
        clientOptions.env = clientEnv;
        client = std::make_unique<Process>(program, clientOptions);
        if (!client->started()) return false;
        const int doorEnd = bbs.accept();
        dir.write("door32.sys", door32("2", std::to_string(doorEnd), "60", emulation));
        ProcessOptions doorOptions;
        doorOptions.fds.push_back({doorEnd, doorEnd});
        doorWords.push_back(hostWord.empty() ? "A=127.0.0.1+" + hostPort : hostWord);
        doorWords.push_back("F3=" + dir.file("door32.sys"));
        door = startDoor(doorWords, doorOptions);
        close(doorEnd);
        return door->started();
    }
    // Waits for the next prompt of the host's shell.
    bool prompt() { return terminal.output().readUntil("varnel-ready>", within(longWait)); }
    // Asks the host's shell for its terminal's size until it says rowsCols
    // ("40 100"). A resize travels beside the typing (a signal to the client,
    // then a report through the door to the host's terminal), so an answer
    // may still give the old size; false when the new one never comes.
    bool hostSizeBecomes(const std::string& rowsCols) {
        return e2e::hostSizeBecomes(terminal, rowsCols);
    }
    // The end of the client's screen, for failure messages.
    std::string screen() {
        const std::string text = terminal.output().text();
        return printable(text.size() > 2000 ? text.substr(text.size() - 2000) : text);
    }
    // Ends the host's shell and with it the run; the door's exit code.
    int leave() {
        terminal.type("exit\r");
        const int code = door->waitExit(within(longWait));
        expectNoSanitizerReport(*door);
        return code;
    }

    std::vector<std::string> clientEnv;  // more of the client's environment
    std::string hostWord;                // the door's A= word in place of a telnet host's port
    BbsListener bbs;
    Pty terminal{Pty::Mode::cooked};
    std::unique_ptr<Process> client;
    std::unique_ptr<Process> door;
};

// Each Enter the caller types is one line end at the host's shell (just at
// its prompt): `read a; read b` gets the two answers typed, and a paste of
// 2,000 numbered lines arrives in a file whole, every line once. The answers
// and the paste wait for the command to say it runs: keys typed ahead while a
// line editor (bash's readline) still has the terminal get none of the
// terminal's line handling, so their CR would be no line end for `read`.
inline void expectOneLineEndPerEnter(ClientCaller& caller, TempDir& dir) {
    caller.terminal.type("echo go$((1+1)); read a; read b; echo \"<$a|$b>\"\r");
    ASSERT_TRUE(caller.terminal.output().readUntil("go2", within(longWait))) << caller.screen();
    caller.terminal.type("joe\r");
    caller.terminal.type("ann\r");
    EXPECT_TRUE(caller.terminal.output().readUntil("<joe|ann>", within(longWait)))
        << caller.screen();
    ASSERT_TRUE(caller.prompt()) << caller.screen();
    std::string paste;
    std::string expected;
    for (int line = 0; line < 2000; ++line) {
        const std::string text = "line " + std::to_string(line) + " " + std::string(40, 'x');
        paste += text + "\r";
        expected += text + "\n";
    }
    const std::string file = dir.file("pasted.txt");
    caller.terminal.type("echo go$((2+2)); cat > " + file + "\r");
    ASSERT_TRUE(caller.terminal.output().readUntil("go4", within(longWait))) << caller.screen();
    caller.terminal.type(paste);
    caller.terminal.type("\x04");  // end of input for cat, at the start of a line
    ASSERT_TRUE(caller.prompt()) << "no prompt after the paste: " << caller.screen();
    const std::string pasted = dir.read("pasted.txt");
    EXPECT_EQ(pasted.size(), expected.size());
    EXPECT_TRUE(pasted == expected)
        << "first difference at byte "
        << std::mismatch(pasted.begin(), pasted.end(), expected.begin(), expected.end()).first -
               pasted.begin();
}

inline std::string telnetClient() {
    return findProgram("telnet");
}

#define CLIENT_OR_END_TEST(program, what)                                \
    do {                                                                 \
        if ((program).empty()) {                                         \
            if (!mustHavePrograms()) GTEST_SKIP() << "needs " << (what); \
            FAIL() << (what) << " is missing";                           \
        }                                                                \
    } while (0)

}  // namespace e2e
