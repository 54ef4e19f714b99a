// Connecting to the chosen host: port and addresses from the lookups, the
// staggered attempts over real sockets while the caller is watched, and the
// line that tells the caller where it goes.
#include "net/connect.h"

#include <cstring>
#include <string>

#include "config/options.h"
#include "line/caller_output.h"
#include "line/serial_port.h"
#include "net/connect_first.h"
#include "net/lookup.h"
#include "net/telnet.h"
#include "platform/os2.h"

namespace {

// Between two looks at the caller and the run while connecting: a modem
// line's DCD shows in no wait, so it is asked for at this pace, and a stop
// from another thread is seen within it.
constexpr uint32_t watchSliceMs = 100;

uint32_t connectBound = connectBoundMs;

// Copies at most limit bytes of text to out; returns the count copied.
int copyCut(char* out, const char* text, size_t limit) {
    const size_t length = strnlen(text, limit);
    std::memcpy(out, text, length);
    return static_cast<int>(length);
}

// The real attempts: non-blocking sockets to the host's port, and a wait that
// also watches the caller. A caller who hangs up while the host keeps us
// waiting ends the run at once, as in the relay: "Carrier lost." and exit 2.
class SocketAttempts final : public ConnectAttempts {
public:
    SocketAttempts(Relay& r, uint16_t port, bool reservedSource)
        : r_(r), port_(port), reservedSource_(reservedSource), caller_(r.portHandle) {}

    uint64_t nowMs() override { return monotonicMs(); }

    Start start(const tcpip::IpAddress& address, int* attempt) override {
        tcpip::ConnectFault fault = tcpip::ConnectFault::other;
        switch (tcpip::startConnect(address, port_, attempt, reservedSource_, &fault)) {
            case 0:
                return Start::connected;
            case 1:
                if (pendingCount_ < tcpip::maxHostAddresses) {
                    pending_[pendingCount_++] = {*attempt, address};
                }
                return Start::pending;
            case -2:
                return Start::noSocket;
            default:
                note(address, fault);
                return Start::failed;
        }
    }

    Wait wait(const int* attempts, int count, uint32_t timeoutMs, int* index) override {
        const uint64_t until = monotonicMs() + timeoutMs;
        for (;;) {
            if (callerGone()) return Wait::stopped;
            const uint64_t now = monotonicMs();
            if (now >= until) return Wait::timedOut;
            const uint64_t left = until - now;
            // A line whose hang-up shows as an event on it (a pseudo-terminal,
            // a socket) ends the wait at once; the slices catch the rest.
            const uint32_t slice = left > watchSliceMs ? watchSliceMs : uint32_t(left);
            switch (tcpip::waitForConnects(attempts, count, caller_, slice, index)) {
                case tcpip::ConnectWait::socketDone:
                    return Wait::done;
                case tcpip::ConnectWait::callerEvent:
                    if (callerGone()) return Wait::stopped;
                    // The line reports something, yet has carrier (say O=l,
                    // which checks none): nothing more to learn from it here.
                    caller_ = 0;
                    break;
                case tcpip::ConnectWait::timedOut:
                    break;
            }
        }
    }

    bool finish(int attempt) override {
        tcpip::ConnectFault fault = tcpip::ConnectFault::other;
        const bool connected = tcpip::finishConnect(attempt, &fault) == 0;
        if (const int at = pendingAt(attempt); at >= 0) {
            if (!connected) note(pending_[at].address, fault);
            forget(at);
        }
        return connected;
    }
    void close(int attempt) override {
        // Closed with no verdict: still waiting for an answer at the bound.
        if (const int at = pendingAt(attempt); at >= 0) {
            note(pending_[at].address, tcpip::ConnectFault::noAnswer);
            forget(at);
        }
        tcpip::closeSocket(attempt);
    }

    // The addresses that failed, in the order they failed.
    const ConnectTry* tries() const { return tries_; }
    int tryCount() const { return tryCount_; }

private:
    // True once the run has stopped, also when this look at the carrier found
    // it gone (and so said "Carrier lost." and stopped the run).
    bool callerGone() {
        if (r_.running == 0) return true;
        if (r_.portHandle != 0 && checkCarrier(r_, threadAny) != 0) return true;
        return r_.running == 0;
    }

    struct PendingTry {
        int attempt;
        tcpip::IpAddress address;
    };

    int pendingAt(int attempt) const {
        for (int i = 0; i < pendingCount_; ++i) {
            if (pending_[i].attempt == attempt) return i;
        }
        return -1;
    }
    void forget(int at) { pending_[at] = pending_[--pendingCount_]; }
    void note(const tcpip::IpAddress& address, tcpip::ConnectFault fault) {
        if (tryCount_ < tcpip::maxHostAddresses) tries_[tryCount_++] = {address, fault};
    }

    Relay& r_;
    // Each address is started once, so both lists hold at most one entry
    // per address of the host.
    PendingTry pending_[tcpip::maxHostAddresses];
    int pendingCount_ = 0;
    ConnectTry tries_[tcpip::maxHostAddresses];
    int tryCount_ = 0;
    uint16_t port_;
    bool reservedSource_;  // rlogin: from a reserved port when the account may
    HFILE caller_;         // watched in the wait; 0 when not
};

// A step before the relay that failed because the door ran out of
// descriptors says so rather than naming a cause it didn't have: "<step>:
// Too many open files." and exit code 3. 0 when that wasn't the cause.
int outOfHandlesAt(Relay& r, const char* step) {
    if (!outOfHandles()) return 0;
    say(r, step);
    say(r, ": Too many open files.\r\n");
    stop(r, exitNetwork, threadMain);
    return 1;
}

const char* faultText(tcpip::ConnectFault fault) {
    switch (fault) {
        case tcpip::ConnectFault::refused:
            return "refused (nothing listens on that port)";
        case tcpip::ConnectFault::unreachable:
            return "unreachable (no route to it)";
        case tcpip::ConnectFault::noAnswer:
            return "no answer";
        case tcpip::ConnectFault::none:
        case tcpip::ConnectFault::other:
            break;
    }
    return "failed";
}

// Tells the sysop (standard error and the debug log) why the host could not
// be reached. The caller's screen keeps its own short message.
void tellConnectFailure(Relay& r, const HostEntry& host, const SocketAttempts& attempts) {
    const std::string text =
        connectFailureText(host.given != nullptr ? host.given : host.name, host.name, host.port,
                           attempts.tries(), attempts.tryCount(), connectBound);
    tellSysop({text});
    if (r.debugHandle != 0) writeDebugLine(r, {text, "\r\n"});  // the run ends either way
}

void sayConnectFailure(Relay& r, const tcpip::HostEnt* entry) {
    if (entry != nullptr) {
        say(r, "Can't connect to host ");
        say(r, entry->name);
        say(r, ".\r\n");
    } else {
        say(r, "Can't connect to unknown host.\r\n");
    }
}

}  // namespace

void setConnectBoundMs(uint32_t boundMs) {
    connectBound = boundMs;
}

std::string connectFailureText(const char* given, const char* name, uint16_t port,
                               const ConnectTry* tries, int count, uint32_t boundMs) {
    std::string text = "can't connect to host \"";
    text += given;
    text += "\" (";
    text += name;
    text += ")";
    const std::string bound = boundMs % 1000 == 0 ? std::to_string(boundMs / 1000) + " s"
                                                  : std::to_string(boundMs) + " ms";
    for (int i = 0; i < count; ++i) {
        char address[tcpip::addressTextSize];
        const int length = tcpip::formatAddress(tries[i].address, address);
        text += i == 0 ? ": " : "; ";
        text.append(address, size_t(length));
        text += " port " + std::to_string(port) + " ";
        text += faultText(tries[i].fault);
        if (tries[i].fault == tcpip::ConnectFault::noAnswer) text += " within " + bound;
    }
    return text;
}

int buildConnectLine(char* line, const char* officialName, const tcpip::IpAddress& address,
                     const char* service, int serviceNamed, uint16_t port) {
    static constexpr char lead[] = "Connected to ";
    static constexpr char open[] = " (";
    static constexpr char byService[] = ") using service ";
    static constexpr char byPort[] = ") on port ";
    static constexpr char end[] = "\r\n";

    char addressText[tcpip::addressTextSize];
    const int addressLength = tcpip::formatAddress(address, addressText);
    char tail[32];  // ") on port 65535" at most
    int tailLength = 0;
    const bool named = serviceNamed == 1 && service != nullptr;
    if (named) {
        tailLength = copyText(tail, byService);
    } else {
        tailLength = copyText(tail, byPort);
        tailLength += formatDecimal(tail + tailLength, port, 0);
    }

    // The host name and the service name are the only pieces of unbounded
    // length. Whatever the fixed pieces leave is shared between them: a short
    // one gives its room to the other, and two long ones get half each.
    const size_t fixed = sizeof lead - 1 + sizeof open - 1 + addressLength + tailLength +
                         sizeof end - 1 + 1;  // + the terminating NUL
    const size_t room = connectLineSize - fixed;
    const size_t nameLength = std::strlen(officialName);
    const size_t serviceLength = named ? std::strlen(service) : 0;
    size_t nameTake = nameLength;
    size_t serviceTake = serviceLength;
    if (nameTake + serviceTake > room) {
        const size_t half = room / 2;
        if (nameTake <= half) {
            serviceTake = room - nameTake;
        } else if (serviceTake <= room - half) {
            nameTake = room - serviceTake;
        } else {
            nameTake = half;
            serviceTake = room - half;
        }
    }

    int pos = copyText(line, lead);
    pos += copyCut(line + pos, officialName, nameTake);
    pos += copyText(line + pos, open);
    std::memcpy(line + pos, addressText, addressLength);
    pos += addressLength;
    std::memcpy(line + pos, tail, tailLength);
    pos += tailLength;
    if (named) pos += copyCut(line + pos, service, serviceTake);
    pos += copyText(line + pos, end);
    return pos;
}

int connectHost(Relay& r, char* line, int index) {
    if (r.running == 0) return r.exitCode;
    HostEntry& host = r.hosts[index];

    // Each kind has its own port when none is given (a raw host has none).
    const HostHandler& kind = handlerOf(host.kind);
    const uint16_t defaultPort = kind.defaultPort;
    if (host.service != nullptr) {
        r.svcLookup.service = host.service;
        r.svcLookup.portOut = &host.port;
        r.svcLookup.foundOut = &host.serviceNamed;
        r.svcLookup.fallbackPort = defaultPort;
        if (lookupService(r, index) == 1) {
            if (defaultPort != 0) {
                const std::string said = "Timeout reading services database, using port " +
                                         std::to_string(defaultPort) + ".\r\n";
                say(r, said.c_str());
            }
        } else if (host.serviceNamed == 0 && outOfHandlesAt(r, "Can't read services database")) {
            return r.exitCode;
        }
    }
    if (host.port == 0) host.port = defaultPort;
    if (host.port == 0) {
        // A raw host whose service is not known (a port would have parsed).
        say(r, "Unknown service ");
        say(r, host.service != nullptr ? host.service : "");
        say(r, ".\r\n");
        return stop(r, exitRefused, threadMain);
    }

    tcpip::AddressList addresses{};
    r.hostLookup.addrOut = &addresses;
    lookupHost(r, index);
    const tcpip::HostEnt* entry = r.hostLookup.entry;

    // An address goes on without a name; a host name must resolve.
    if (addresses.count == 0) {
        if (outOfHandlesAt(r, "Can't resolve host name")) return r.exitCode;
        // The sysop learns which name, and where a port goes when the name
        // looks as if it held one.
        const char* colon = std::strchr(host.name, ':');
        const bool portLike = colon != nullptr && std::strchr(colon + 1, ':') == nullptr;
        tellSysop({"can't resolve host name \"", host.name, "\"",
                   portLike ? " (a port goes after \"+\", or after \":\" from 1 to 65535)" : ""});
        say(r, "Can't resolve host name.\r\n");
        return stop(r, exitNetwork, threadMain);
    }

    SocketAttempts attempts(r, host.port, kind.reservedSourcePort);
    const FirstConnect result = connectFirstOf(addresses, attempts, connectBound);
    switch (result.outcome) {
        case FirstConnect::Outcome::connected:
            break;
        case FirstConnect::Outcome::stopped:
            return r.exitCode;
        case FirstConnect::Outcome::noSocket:
            if (outOfHandlesAt(r, "Can't get socket descriptor")) return r.exitCode;
            say(r, "Can't get socket descriptor!\r\n");
            return stop(r, exitNetwork, threadMain);
        case FirstConnect::Outcome::failed:
        case FirstConnect::Outcome::timedOut:
            tellConnectFailure(r, host, attempts);
            sayConnectFailure(r, entry);
            return stop(r, exitRefused, threadMain);
    }

    // A host that vanishes without a word is noticed in bounded time.
    tcpip::watchConnection(result.socket);

    const tcpip::IpAddress& connected = addresses.addresses[result.addressIndex];
    r.hostAddress = connected;
    buildConnectLine(line, entry != nullptr ? entry->name : "unknown host", connected, host.service,
                     host.serviceNamed, host.port);

    // How urgent bytes are read is the kind's to set, as it starts.
    // The socket becomes the relay's only while the run goes on: a stop that
    // came first has nothing to shut down, so it is shut down here instead.
    r.socket = result.socket;
    r.transport = &socketTransport;
    DosEnterCritSec();
    const bool running = r.running != 0;
    if (running) r.socketOpen = 1;
    DosExitCritSec();
    if (!running) {
        tcpip::soclose(result.socket);
        return r.exitCode;
    }
    return 0;
}

int openSocket(Relay& r, int index, char* connectLine) {
    if (connectHost(r, connectLine, index) == 0) return 0;
    stop(r, exitNetwork, threadMain);
    return 1;
}
