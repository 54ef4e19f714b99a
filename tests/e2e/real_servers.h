// Real programs as the far ends of a run: inetutils telnetd, started per
// connection by socat on a free loopback port and running a shell instead of
// login, and the path of any program the tests run from $PATH.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "door.h"

namespace e2e {

inline const std::string telnetdPath = "/usr/sbin/telnetd";

// The program's path from $PATH, or an empty text.
inline std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// `make test` installs every program these tests run, and CI runs it: there a
// missing program fails the test. A developer's own run without them skips it.
inline bool mustHavePrograms() {
    return std::getenv("CI") != nullptr;
}

// Starts the server or ends the test: skipped or failed as above when a
// program is missing, failed when the server doesn't come up.
#define START_OR_END_TEST(server, dir)                                                     \
    do {                                                                                   \
        if (!(server).start(dir)) {                                                        \
            if ((server).missing() && !mustHavePrograms()) GTEST_SKIP() << (server).why(); \
            FAIL() << (server).why();                                                      \
        }                                                                                  \
    } while (0)

// busybox's telnetd: Debian's busybox package leaves it out, busybox-static has it.
inline const std::string busyboxPath = "/bin/busybox";

// The busybox binary when it has the given applet, else an empty text.
inline std::string busyboxWith(const std::string& applet) {
    if (access(busyboxPath.c_str(), X_OK) != 0) return {};
    ProcessOptions options;
    options.args = {"--list"};
    Process list(busyboxPath, options);
    if (!list.started() || list.waitExit(within(shortWait)) != 0 ||
        !list.out()->waitEnd(within(shortWait))) {
        return {};
    }
    std::istringstream names(list.stdoutText());
    for (std::string name; std::getline(names, name);) {
        if (name == applet) return busyboxPath;
    }
    return {};
}

// A telnet server behind socat on 127.0.0.1, each connection served by one of
// its own (nofork). The shell it runs prints "varnel-ready> " as its prompt
// (telnetd passes none of its own environment on), unless the test gives a
// program of its own to run instead of login. inetutils telnetd goes to
// binary when asked; busybox telnetd stays in text mode, as many game
// servers do.
class RealTelnetd {
public:
    enum class Kind { inetutils, busybox };
    explicit RealTelnetd(Kind kind = Kind::inetutils) : kind_(kind) {}

    // The text of the shell script each connection runs, in place of the
    // interactive shell; before start().
    void runScript(std::string script) { script_ = std::move(script); }

    // Starts it with its shell script in dir; false (with the reason in
    // why()) when a program is missing (missing()) or the server didn't come up.
    bool start(TempDir& dir) {
        const std::string socat = findProgram("socat");
        const std::string busybox = kind_ == Kind::busybox ? busyboxWith("telnetd") : "";
        if (socat.empty() || (kind_ == Kind::inetutils && access(telnetdPath.c_str(), X_OK) != 0)) {
            why_ = "needs socat and " + telnetdPath + " (Debian: socat, inetutils-telnetd)";
            missing_ = true;
            return false;
        }
        if (kind_ == Kind::busybox && busybox.empty()) {
            why_ = "needs socat and busybox with telnetd (Debian: socat, busybox-static)";
            missing_ = true;
            return false;
        }
        dir.write("shell", script_);
        if (chmod(dir.file("shell").c_str(), 0700) != 0) {
            why_ = "can't make the shell script executable";
            return false;
        }
        // socat picks the port and reports it; each connection gets a
        // telnetd of its own on the socket (nofork).
        ProcessOptions options;
        options.workDir = dir.path();
        const std::string server = kind_ == Kind::inetutils
                                       ? telnetdPath + " -h -E " + dir.file("shell")
                                       : busybox + " telnetd -i -l " + dir.file("shell");
        options.args = {"-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork",
                        "EXEC:" + server + ",nofork"};
        server_ = std::make_unique<Process>(socat, options);
        const std::string listening = "listening on AF=2 127.0.0.1:";
        std::smatch match;
        if (!server_->started() || !server_->err()->readUntil(listening, within(longWait)) ||
            !server_->err()->readUntil("\n", within(shortWait))) {
            why_ = "socat didn't start listening: " + server_->stderrText();
            return false;
        }
        const std::string log = server_->stderrText();
        if (!std::regex_search(log, match, std::regex(listening + "(\\d+)"))) {
            why_ = "no port in socat's report: " + log;
            return false;
        }
        port_ = match.str(1);
        return true;
    }

    const std::string& port() const { return port_; }
    const std::string& why() const { return why_; }
    bool missing() const { return missing_; }

private:
    Kind kind_;
    std::string script_ = "#!/bin/sh\nPS1='varnel-ready> '\nexport PS1\nexec /bin/sh -i\n";
    bool missing_ = false;
    std::unique_ptr<Process> server_;
    std::string port_;
    std::string why_;
};

inline const std::string rlogindPath = "/usr/sbin/in.rlogind";

// in.rlogind (Debian: rsh-redone-server) behind socat on 127.0.0.1, one per
// connection. It logs in as root without a password when the client user is
// trusted by root's .rhosts, and only from a reserved source port. So that
// the machine's own /root is left alone, the server runs in a mount namespace
// of its own where a directory of the test stands in for /root: it holds the
// .rhosts that trusts `clientUser` and a .profile that sets the prompt
// "varnel-ready> ". Needs root (the reserved port and the namespace).
class RealRlogind {
public:
    bool start(TempDir& dir, const std::string& clientUser) {
        const std::string socat = findProgram("socat");
        const std::string unshare = findProgram("unshare");
        if (socat.empty() || unshare.empty() || access(rlogindPath.c_str(), X_OK) != 0) {
            why_ = "needs socat, unshare and " + rlogindPath + " (Debian: socat, util-linux, " +
                   "rsh-redone-server)";
            missing_ = true;
            return false;
        }
        if (geteuid() != 0) {
            why_ = "in.rlogind logs in only from a reserved port, which needs root";
            missing_ = true;
            return false;
        }
        const std::string home = dir.file("root");
        if (mkdir(home.c_str(), 0700) != 0) {
            why_ = "can't make the stand-in for /root";
            return false;
        }
        // No message of the day, and a prompt the test can wait for.
        dir.write("root/.hushlogin", "");
        dir.write("root/.profile", "PS1='varnel-ready> '\nexport PS1\n");
        dir.write("root/.rhosts", "127.0.0.1 " + clientUser + "\n");
        if (chmod(dir.file("root/.rhosts").c_str(), 0600) != 0) {
            why_ = "can't protect .rhosts";
            return false;
        }
        dir.write("server", "#!/bin/sh\nmount --bind " + home + " /root || exit 1\nexec " + socat +
                                " -d -d TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork EXEC:" +
                                rlogindPath + ",nofork\n");
        if (chmod(dir.file("server").c_str(), 0700) != 0) {
            why_ = "can't make the server script executable";
            return false;
        }
        ProcessOptions options;
        options.workDir = dir.path();
        options.args = {"--mount", "--propagation", "private", dir.file("server")};
        server_ = std::make_unique<Process>(unshare, options);
        const std::string listening = "listening on AF=2 127.0.0.1:";
        std::smatch match;
        if (!server_->started() || !server_->err()->readUntil(listening, within(longWait)) ||
            !server_->err()->readUntil("\n", within(shortWait))) {
            why_ = "socat didn't start listening: " + server_->stderrText();
            return false;
        }
        const std::string log = server_->stderrText();
        if (!std::regex_search(log, match, std::regex(listening + "(\\d+)"))) {
            why_ = "no port in socat's report: " + log;
            return false;
        }
        port_ = match.str(1);
        return true;
    }

    const std::string& port() const { return port_; }
    const std::string& why() const { return why_; }
    bool missing() const { return missing_; }
    std::string log() const { return server_ != nullptr ? server_->stderrText() : ""; }

private:
    bool missing_ = false;
    std::unique_ptr<Process> server_;
    std::string port_;
    std::string why_;
};

}  // namespace e2e
