// The BBS recipes (docs/bbs-setup.md): each wrapper script under examples/bbs
// run as written, only its host and log folder put in place, by a stand-in
// that starts it as that BBS does: an argument list and no shell, with the
// caller's pseudo-terminal as standard input, output and error, the caller's
// socket left open at the number DOOR32.SYS names, or the connection as
// descriptors 0, 1 and 2 (inetd). As root and as an ordinary account.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "caller_line.h"

namespace e2e {
namespace {

const std::string examplesDir = std::string(VARNEL_TEST_DATA) + "/../../examples/bbs";

// How the BBS hands the caller to the script.
enum class Hands {
    ptyAsStdio,    // the caller's pseudo-terminal as descriptors 0, 1 and 2
    door32Socket,  // the caller's socket at the number DOOR32.SYS names
    inetdSocket,   // the connection as descriptors 0, 1 and 2
    connectBack,   // a loopback port of its own that the door connects to
};

constexpr int handedSocket = 7;  // the socket's number in the BBS's DOOR32.SYS

// One BBS's way of starting a door. In args, {node} stands for the node's
// folder (where the BBS writes the drop file), {port} for the port the BBS
// opened for the door to connect to.
struct StandIn {
    const char* name;
    const char* script;
    Hands hands;
    std::vector<std::string> args;
    const char* dropName;  // empty: the BBS writes none
    const char* commType;  // DOOR32.SYS line 1 and 2
    const char* handle;
};

void PrintTo(const StandIn& standIn, std::ostream* out) {
    *out << standIn.name;
}

const StandIn standIns[] = {
    // Synchronet, I/O method Standard: %# %N (the node folder); its DOOR32.SYS
    // names the BBS's own socket, which this door never gets.
    {"SynchronetStandard",
     "stdio-door.sh",
     Hands::ptyAsStdio,
     {"1", "{node}/"},
     "DOOR32.SYS",
     "2",
     "9"},
    // Mystic, DD: %3 %P (the folder of the drop file), DOOR.SYS.
    {"MysticDoorSys", "stdio-door.sh", Hands::ptyAsStdio, {"1", "{node}/"}, "door.sys", "", ""},
    // WWIV chain on standard I/O: %N %E (the DOOR32.SYS path).
    {"Wwiv",
     "stdio-door.sh",
     Hands::ptyAsStdio,
     {"1", "{node}/door32.sys"},
     "door32.sys",
     "0",
     "0"},
    // Talisman: the node number, no drop file.
    {"Talisman", "stdio-door.sh", Hands::ptyAsStdio, {"1"}, "", "", ""},
    // ENiGMA½ abracadabra, io: stdio: {node} {dropFilePath}.
    {"Enigma",
     "stdio-door.sh",
     Hands::ptyAsStdio,
     {"1", "{node}/door32.sys"},
     "door32.sys",
     "0",
     "0"},
    // Synchronet, I/O method Socket: %# %N.
    {"SynchronetSocket",
     "door32-socket.sh",
     Hands::door32Socket,
     {"1", "{node}/"},
     "DOOR32.SYS",
     "2",
     "7"},
    // Mystic, D3: %3 %Pdoor32.sys.
    {"MysticDoor32",
     "door32-socket.sh",
     Hands::door32Socket,
     {"1", "{node}/door32.sys"},
     "door32.sys",
     "2",
     "7"},
    // inetd and its kin: no arguments.
    {"Inetd", "inetd-door.sh", Hands::inetdSocket, {}, "", "", ""},
    // ENiGMA½ abracadabra, io: socket: {node} {srvPort} {dropFilePath}.
    {"EnigmaSocket",
     "enigma-socket.sh",
     Hands::connectBack,
     {"1", "{port}", "{node}/door32.sys"},
     "door32.sys",
     "0",
     "0"},
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "the script no longer holds " << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// DOOR.SYS as a BBS writes it: a local caller (COM0:), 60 minutes, graphics.
std::string doorSys() {
    std::string text;
    for (int i = 1; i <= 36; ++i) {
        text += i == 1    ? "COM0:"
                : i == 10 ? "Marta Koenig"
                : i == 18 ? "60"
                : i == 20 ? "GR"
                : i == 36 ? "marta"
                          : "0";
        text += "\r\n";
    }
    return text;
}

// The far end of the caller's line, as the test plays the caller.
class CallerEnd {
public:
    virtual ~CallerEnd() = default;
    virtual StreamReader& output() = 0;
    virtual void type(const std::string& bytes) = 0;
    virtual void hangUp() = 0;
};

class PtyCaller : public CallerEnd {
public:
    // The terminal's usual settings, as a BBS keeps its caller's pty between
    // doors; the door changes them and the script must give them back.
    PtyCaller() : line(Pty::Mode::cooked) {}
    StreamReader& output() override { return line.output(); }
    void type(const std::string& bytes) override { line.type(bytes); }
    void hangUp() override { line.hangUp(); }
    Pty line;
};

class SocketCaller : public CallerEnd {
public:
    SocketCaller() : caller(bbs.connectCaller()), reader(caller, false), handed(bbs.accept()) {}
    ~SocketCaller() override {
        reader.stopReading();
        close(caller);
        if (handed >= 0) close(handed);
    }
    StreamReader& output() override { return reader; }
    void type(const std::string& bytes) override {
        EXPECT_EQ(write(caller, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void hangUp() override { shutdown(caller, SHUT_RDWR); }
    // The BBS lets go of its copy once the script runs.
    void handedOver() {
        close(handed);
        handed = -1;
    }
    BbsListener bbs;
    int caller;
    StreamReader reader;
    int handed;
};

// ENiGMA½'s socket mode: the BBS listens on a loopback port of its own and
// bridges the connection the door makes there to the caller; the test plays
// the caller on that connection, taken once the door has made it.
class ConnectBackCaller : public CallerEnd {
public:
    ConnectBackCaller() {
        listener_ = listenOnLoopback(&port_);
        EXPECT_GE(listener_, 0);
    }
    ~ConnectBackCaller() override {
        if (reader_) reader_->stopReading();
        if (connection_ >= 0) close(connection_);
        close(listener_);
    }
    uint16_t port() const { return port_; }
    StreamReader& output() override { return reader(); }
    void type(const std::string& bytes) override {
        reader();
        EXPECT_EQ(write(connection_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void hangUp() override {
        reader();
        shutdown(connection_, SHUT_RDWR);
    }

private:
    // The door's connection, waited for with a deadline; a door that never
    // connects leaves a reader that sees the end at once.
    StreamReader& reader() {
        if (reader_) return *reader_;
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, int(longWait.count())) == 1) {
            connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (connection_ < 0) {
            int pair[2];
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            close(pair[1]);
            connection_ = pair[0];
            ADD_FAILURE() << "the door never connected to the BBS's port";
        }
        reader_ = std::make_unique<StreamReader>(connection_, false);
        return *reader_;
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    int connection_ = -1;
    std::unique_ptr<StreamReader> reader_;
};

bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// One BBS node: the script as the sysop installed it, the node's folder and
// drop file, the log folder, and the script started the stand-in's way.
class Node {
public:
    Node(const StandIn& standIn, std::optional<Account> account, uint16_t hostPort)
        : standIn_(standIn), account_(std::move(account)) {
        // Everyone may enter, so that the ordinary account can write its logs.
        EXPECT_EQ(chmod(dir.path().c_str(), 01777), 0);
        EXPECT_EQ(mkdir(dir.file("log").c_str(), 01777), 0);
        EXPECT_EQ(chmod(dir.file("log").c_str(), 01777), 0);
        EXPECT_EQ(mkdir(dir.file("node1").c_str(), 0755), 0);
        std::string script = readFile(examplesDir + "/" + standIn.script);
        script = replaced(script, "logs=/var/log/bbs", "logs=" + dir.file("log"));
        script = replaced(script, "A=bbs.example.org", "A=127.0.0.1:" + std::to_string(hostPort));
        dir.write(standIn.script, script);
        EXPECT_EQ(chmod(dir.file(standIn.script).c_str(), 0755), 0);
        const std::string drop = standIn.dropName;
        if (drop == "door.sys") {
            dir.write("node1/" + drop, doorSys());
        } else if (!drop.empty()) {
            dir.write("node1/" + drop, door32(standIn.commType, standIn.handle, "60", "1"));
        }
        if (!drop.empty()) {
            EXPECT_EQ(chmod(dir.file("node1/" + drop).c_str(), 0644), 0);
        }
        // The door as the account can reach it: the build folder may be
        // closed to others (a checkout in root's home).
        EXPECT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
        std::filesystem::copy_file(varnelPath, dir.file("bin/varnel"));
    }

    // Starts the script with the caller's line handed over the stand-in's way.
    std::unique_ptr<Process> start(CallerEnd& caller) {
        ProcessOptions options;
        for (const std::string& arg : standIn_.args) {
            options.args.push_back(
                arg == "{node}/"             ? dir.file("node1") + "/"
                : arg.starts_with("{node}/") ? dir.file("node1") + arg.substr(6)
                : arg == "{port}" ? std::to_string(static_cast<ConnectBackCaller&>(caller).port())
                                  : arg);
        }
        options.env = {"PATH=" + dir.file("bin") + ":/usr/local/bin:/usr/bin:/bin"};
        options.runAs = account_;
        switch (standIn_.hands) {
            case Hands::ptyAsStdio: {
                const int slave = static_cast<PtyCaller&>(caller).line.slave();
                if (account_) {
                    EXPECT_EQ(fchown(slave, account_->uid, account_->gid), 0);
                }
                options.in = options.out = options.err = Stdio::from(slave);
                break;
            }
            case Hands::door32Socket:
                options.fds.push_back({handedSocket, static_cast<SocketCaller&>(caller).handed});
                break;
            case Hands::inetdSocket: {
                const int socket = static_cast<SocketCaller&>(caller).handed;
                options.in = options.out = options.err = Stdio::from(socket);
                break;
            }
            case Hands::connectBack:
                break;  // the door connects to the port named in its arguments
        }
        auto script = std::make_unique<Process>(dir.file(standIn_.script), options);
        if (standIn_.hands == Hands::door32Socket || standIn_.hands == Hands::inetdSocket) {
            static_cast<SocketCaller&>(caller).handedOver();
        }
        return script;
    }

    // The line the script logged about the call's end.
    std::string endLine() const {
        const std::string log =
            dir.read(standIn_.hands == Hands::inetdSocket ? "log/inetd.err" : "log/node1.err");
        const size_t at = log.find("varnel exit ");
        return at == std::string::npos ? "<none in: " + log + ">"
                                       : log.substr(at, log.find('\n', at) - at);
    }
    std::string screen() const {
        return dir.read(standIn_.hands == Hands::inetdSocket ? "log/inetd.screen"
                                                             : "log/node1.screen");
    }

    TempDir dir;

private:
    const StandIn& standIn_;
    std::optional<Account> account_;
};

std::unique_ptr<CallerEnd> callerFor(const StandIn& standIn) {
    if (standIn.hands == Hands::ptyAsStdio) return std::make_unique<PtyCaller>();
    if (standIn.hands == Hands::connectBack) return std::make_unique<ConnectBackCaller>();
    return std::make_unique<SocketCaller>();
}

// The account a row runs under: root (nothing), or the ordinary one, or the
// test is skipped when it can't switch to it.
std::optional<Account> accountOrSkip(bool ordinary, bool* skip) {
    *skip = false;
    if (!ordinary) return std::nullopt;
    std::string whyNot;
    std::optional<Account> found = unprivilegedAccount(&whyNot);
    if (!found) *skip = true;
    return found;
}

class BbsRecipe : public ::testing::TestWithParam<std::tuple<StandIn, bool>> {};

// A whole call: the host's greeting reaches the caller, the caller's typing
// the host; the host closes, the script logs what exit code 0 means and ends
// with 0, the BBS's terminal has its settings back, and neither the door's
// standard error nor the script's own lines reached the caller.
TEST_P(BbsRecipe, CarriesACallAndGivesTheLineBack) {
    const auto& [standIn, ordinary] = GetParam();
    bool skip = false;
    const std::optional<Account> account = accountOrSkip(ordinary, &skip);
    if (skip) GTEST_SKIP() << "can't run as an ordinary account here";
    ScriptedTelnetHost host({hostSends("welcome from the host\r\n"), hostExpects("hello"),
                             hostSends("goodbye\r\n"), hostCloses()});
    Node node(standIn, account, host.port());
    auto caller = callerFor(standIn);
    termios before{};
    if (standIn.hands == Hands::ptyAsStdio) {
        before = static_cast<PtyCaller&>(*caller).line.attributes();
    }
    auto script = node.start(*caller);
    ASSERT_TRUE(script->started());

    ASSERT_TRUE(caller->output().readUntil("welcome from the host\r\n", within(longWait)))
        << printable(caller->output().text()) << "\nscreen: " << printable(node.screen())
        << "\nerr: " << node.dir.read("log/node1.err") << node.dir.read("log/inetd.err")
        << script->stderrText();
    caller->type("hello");
    EXPECT_TRUE(caller->output().readUntil("goodbye\r\n", within(longWait)));
    EXPECT_EQ(script->waitExit(within(longWait)), 0) << host.failure();
    EXPECT_EQ(host.failure(), "");
    EXPECT_EQ(node.endLine(),
              "varnel exit 0: the host closed the call, or the caller's time ran out");
    // The door's local screen went to the node's file; neither the door's
    // standard error nor the script's own lines reached the caller.
    EXPECT_NE(node.screen().find("Connected to "), std::string::npos) << printable(node.screen());
    for (const char* own :
         {"varnel:", "varnel exit", "stdio-door", "door32-socket", "inetd-door", "enigma-socket"}) {
        EXPECT_EQ(caller->output().text().find(own), std::string::npos)
            << own << " in " << printable(caller->output().text());
    }
    if (standIn.hands == Hands::ptyAsStdio) {
        const termios after = static_cast<PtyCaller&>(*caller).line.attributes();
        EXPECT_TRUE(sameSettings(before, after)) << "the terminal was not given its settings back";
        EXPECT_TRUE(after.c_lflag & ICANON);
    }
}

INSTANTIATE_TEST_SUITE_P(StandIns, BbsRecipe,
                         ::testing::Combine(::testing::ValuesIn(standIns), ::testing::Bool()),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) ? "AsOrdinaryAccount" : "AsRoot");
                         });

// The other endings, one stand-in per recipe: a host that can't be reached
// (the caller reads why, the script logs it and passes code 1 on) and a
// caller who hangs up (code 2).
class BbsRecipeEnding : public ::testing::TestWithParam<StandIn> {};

TEST_P(BbsRecipeEnding, UnreachableHost) {
    const StandIn& standIn = GetParam();
    ClosedPort nowhere;
    Node node(standIn, std::nullopt, nowhere.port());
    auto caller = callerFor(standIn);
    auto script = node.start(*caller);
    ASSERT_TRUE(script->started());
    EXPECT_TRUE(caller->output().waitFor("Can't connect to host ", within(longWait)))
        << printable(caller->output().text());
    EXPECT_EQ(script->waitExit(within(longWait)), 1);
    EXPECT_EQ(node.endLine(),
              "varnel exit 1: the door could not start (see the line above) or the host could "
              "not be reached");
}

TEST_P(BbsRecipeEnding, CallerHangsUp) {
    const StandIn& standIn = GetParam();
    ScriptedTelnetHost host({hostSends("welcome from the host\r\n")});
    Node node(standIn, std::nullopt, host.port());
    auto caller = callerFor(standIn);
    auto script = node.start(*caller);
    ASSERT_TRUE(script->started());
    ASSERT_TRUE(caller->output().readUntil("welcome from the host\r\n", within(longWait)))
        << printable(caller->output().text());
    caller->hangUp();
    EXPECT_EQ(script->waitExit(within(longWait)), 2);
    EXPECT_EQ(node.endLine(), "varnel exit 2: the caller hung up");
}

INSTANTIATE_TEST_SUITE_P(OnePerRecipe, BbsRecipeEnding,
                         ::testing::Values(standIns[0], standIns[5], standIns[7], standIns[8]),
                         [](const auto& row) { return std::string(row.param.name); });

// A BBS that runs the socket recipe while the caller is on standard I/O
// (DOOR32.SYS comm type 0): the script names the other recipe and stops
// without starting the door.
TEST(BbsRecipeMisuse, SocketRecipeOnALocalDropFile) {
    StandIn standIn = standIns[6];
    standIn.commType = "0";
    standIn.handle = "0";
    ScriptedTelnetHost host;
    Node node(standIn, std::nullopt, host.port());
    SocketCaller caller;
    auto script = node.start(caller);
    ASSERT_TRUE(script->started());
    EXPECT_EQ(script->waitExit(within(longWait)), 1);
    EXPECT_NE(node.dir.read("log/node1.err").find("not 2 (a socket): use stdio-door.sh"),
              std::string::npos)
        << node.dir.read("log/node1.err");
    EXPECT_FALSE(host.waitConnected(within(std::chrono::milliseconds(0))));
}

}  // namespace
}  // namespace e2e
