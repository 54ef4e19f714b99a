// A real OpenSSH server for the end-to-end tests: sshd on a free loopback
// port with a host key, authorized_keys and known_hosts of the test's own
// (the machine's SSH settings and the account's ~/.ssh are left alone: the
// door gets them through SO=), and a look for any ssh a run left behind.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "real_servers.h"

namespace e2e {

inline const std::string sshdPath = "/usr/sbin/sshd";

inline std::string accountName() {
    const passwd* account = getpwuid(getuid());
    return account != nullptr ? account->pw_name : "root";
}

// A port nothing listens on right now (the kernel's pick).
inline std::string freePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return std::to_string(ntohs(address.sin_port));
}

// Runs a program to its end; true when it exited with 0.
inline bool runToEnd(const std::string& program, std::vector<std::string> args) {
    ProcessOptions options;
    options.args = std::move(args);
    Process p(program, options);
    return p.started() && p.waitExit(within(longWait)) == 0;
}

// The processes whose command line holds `marker` (the test's directory).
inline std::vector<std::string> processesWith(const std::string& marker) {
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
        std::stringstream text;
        text << in.rdbuf();
        std::string command = text.str();
        for (char& c : command) c = c == '\0' ? ' ' : c;
        // The server itself is the test's, and stays until the test ends.
        if (command.find(marker) != std::string::npos && command.find(sshdPath) != 0 &&
            command.find("sshd:") == std::string::npos) {
            found.push_back(std::string(entry->d_name) + ": " + command);
        }
    }
    closedir(proc);
    return found;
}

// sshd on 127.0.0.1 with everything of its own in the test's directory. The
// session runs a shell whose prompt is "varnel-ready> ".
class RealSshd {
public:
    bool start(TempDir& dir, bool passwords = false) {
        const std::string keygen = findProgram("ssh-keygen");
        if (access(sshdPath.c_str(), X_OK) != 0 || keygen.empty() || findProgram("ssh").empty()) {
            why_ = "needs ssh, ssh-keygen and " + sshdPath + " (Debian: openssh-client, " +
                   "openssh-server)";
            missing_ = true;
            return false;
        }
        dir_ = dir.path();
        for (const char* key : {"host_key", "client_key", "other_key"}) {
            if (!runToEnd(keygen,
                          {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", dir.file(key)})) {
                why_ = "ssh-keygen failed";
                return false;
            }
        }
        dir.write("authorized_keys", dir.read("client_key.pub"));
        chmod(dir.file("authorized_keys").c_str(), 0600);
        dir.write("shell", "#!/bin/sh\nPS1='varnel-ready> '\nexport PS1\nexec /bin/sh -i\n");
        chmod(dir.file("shell").c_str(), 0700);
        // Root's server separates its privileges in the directory the package
        // expects; it may be missing where sshd never ran.
        if (getuid() == 0) mkdir("/run/sshd", 0755);
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = freePort();
            dir.write("sshd_config",
                      "Port " + port_ + "\nListenAddress 127.0.0.1\nHostKey " +
                          dir.file("host_key") + "\nAuthorizedKeysFile " +
                          dir.file("authorized_keys") + "\nPidFile " + dir.file("sshd.pid") +
                          "\nPasswordAuthentication " + (passwords ? "yes" : "no") +
                          "\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n" +
                          "PermitRootLogin prohibit-password\nPrintMotd no\nPrintLastLog no\n" +
                          "ForceCommand " + dir.file("shell") + "\n");
            ProcessOptions options;
            options.args = {"-D", "-e", "-f", dir.file("sshd_config")};
            server_ = std::make_unique<Process>(sshdPath, options);
            if (server_->started() &&
                server_->err()->readUntil("Server listening on", within(longWait))) {
                break;
            }
            server_.reset();
        }
        if (!server_) {
            why_ = "sshd didn't start listening";
            return false;
        }
        const std::string hostKey = dir.read("host_key.pub");
        const std::string otherKey = dir.read("other_key.pub");
        dir.write("known_hosts", "[127.0.0.1]:" + port_ + " " + hostKey);
        dir.write("changed_known_hosts", "[127.0.0.1]:" + port_ + " " + otherKey);
        dir.write("empty_known_hosts", "");
        return true;
    }

    // SO= for the door: the test's own key and known hosts, no agent.
    std::string settings(const std::string& knownHosts = "known_hosts",
                         const std::string& key = "client_key") const {
        return "SO=UserKnownHostsFile=" + dir_ + "/" + knownHosts + ",IdentityFile=" + dir_ + "/" +
               key + ",IdentitiesOnly=yes,IdentityAgent=none,GlobalKnownHostsFile=/dev/null";
    }
    std::string host() const { return "A=ssh:" + accountName() + "@127.0.0.1+" + port_; }
    const std::string& port() const { return port_; }
    const std::string& why() const { return why_; }
    bool missing() const { return missing_; }
    std::string log() const { return server_ ? server_->stderrText() : std::string(); }

private:
    std::unique_ptr<Process> server_;
    std::string dir_;
    std::string port_;
    std::string why_;
    bool missing_ = false;
};

#define START_SSHD_OR_END_TEST(server, ...)                                                \
    do {                                                                                   \
        if (!(server).start(__VA_ARGS__)) {                                                \
            if ((server).missing() && !mustHavePrograms()) GTEST_SKIP() << (server).why(); \
            FAIL() << (server).why();                                                      \
        }                                                                                  \
    } while (0)

// No ssh of the test's is left running (its command line names the test's
// directory), nor a zombie of one.
inline void expectNoSshLeft(const TempDir& dir) {
    const std::vector<std::string> left = processesWith(dir.path());
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace e2e
