// The session object: everything the door knows about the relay it runs,
// shared by every thread through the one instance `relay`. Fields that a
// thread reads while another may write them are atomics; the rest are written
// during start-up, before any other thread exists.
#pragma once

#include <atomic>
#include <cstdint>

#include "line/caller_terminal.h"
#include "net/host_kind.h"
#include "net/host_sender.h"
#include "net/host_terminal.h"
#include "net/host_transport.h"
#include "net/rlogin.h"
#include "net/ssh.h"
#include "platform/os2.h"
#include "supervise/recording.h"

// Exit codes the BBS sees.
constexpr uint8_t exitNormal = 0;
constexpr uint8_t exitRefused = 1;
constexpr uint8_t exitCarrierLost = 2;
constexpr uint8_t exitNetwork = 3;
constexpr uint8_t exitSerialPort = 4;
constexpr uint8_t exitOutput = 5;
constexpr uint8_t exitKeyboard = 6;
constexpr uint8_t exitNeverStopped = 254;
constexpr uint8_t exitResources = 255;

// Why a run ended, beyond what its exit code says (the call log, the debug
// log's closing lines): a limit, a signal and a caller who left end with the
// codes other endings have too.
enum class StopCause : uint8_t {
    none,        // the exit and ending-thread codes say it all
    timeLimit,
    idleLimit,
    signal,
    callerLeft,  // the caller left the host with the escape key (exit code 0)
};

// Ending-thread codes, named in the logs' closing lines.
constexpr uint8_t threadMain = 0;
constexpr uint8_t threadKeyboard = 1;
constexpr uint8_t threadComm = 2;
constexpr uint8_t threadTimer = 3;
constexpr uint8_t threadAny = 4;


// A block on a line paced like a modem's (line/line_pacing.h).
constexpr unsigned relayBufferSize = 1024;  // bytes
// Each of the four relay buffers: a block on a line that isn't paced.
constexpr unsigned relayBufferMax = 16384;  // bytes
// Bytes asked per read of a line paced like a modem's.
constexpr uint32_t serialReadMax = relayBufferSize - 3;

// How the relay moves bytes over the caller's line. A serial device gets the
// pauses that let blocks grow while the modem is the slow end; a line many
// times faster than any modem gets no pauses and larger blocks.
struct LinePacing {
    // Pause before each read of the line and of the host by the size of the
    // last one; without, each read waits for bytes.
    bool pauses = true;
    uint32_t lineRead = serialReadMax;  // bytes asked per read of the caller's line
    // Bytes asked per read of the host, and the most sent to the host at once.
    uint32_t hostBlock = relayBufferSize;
};
constexpr unsigned maxHosts = 10;
constexpr ULONG threadStackSize = 32768;  // bytes; the platform raises it as needed
// A caller's name from the drop file, NUL included; a drop-file line is read
// in pieces of at most this many bytes less one.
constexpr unsigned callerNameSize = 1024;

// Negotiation state of one telnet option (BINARY or ECHO).
struct TelnetOption {
    std::atomic<int> out{0};  // we perform the option (our WILL is in force)
    std::atomic<int> in{0};   // the host performs it (its WILL is in force)
    std::atomic<int> outAllowed{0};
    std::atomic<int> inAllowed{0};
    // our WILL: 0 not sent, 1 sent, 2 settled, 3 refused (net/telnet.h)
    std::atomic<uint8_t> outNeg{0};
    std::atomic<uint8_t> inNeg{0};  // our DO: the same
};

struct HostEntry {
    uint16_t port;        // host byte order; 0 = not given
    const char* service;  // the service name (a heap copy), or nullptr
    int serviceNamed;     // the port came from looking `service` up
    char* name;           // heap copy of the host name or address
    HostKind kind;        // telnet when A= gave no kind
    // rlogin: the server user name template (heap copy), or nullptr for the
    // default ("%a").
    char* serverUser;
    // What the host menu shows for the entry: the host name for an entry
    // without a kind, else the entry as written up to its port or service.
    const char* shown;
    // The A= value as written (label and all), for the sysop's messages.
    const char* given;
    const char* label;  // its label (in given), or nullptr
};

struct ServiceLookup {
    HEV done;
    HMTX lock;
    std::atomic<TID> thread;
    const char* service;
    int wanted;  // guarded by lock
    uint16_t* portOut;
    int* foundOut;
    uint16_t fallbackPort;  // what portOut gets when the service is unknown
};

struct HostLookup {
    HEV done;
    HMTX lock;
    std::atomic<TID> thread;
    const char* name;
    int wanted;  // guarded by lock
    // The caller's list of addresses to try: an address literal is put there
    // before the worker starts, a name's addresses by the worker.
    tcpip::AddressList* addrOut;
    // The resolver's answer. The worker fills `result` and sets `entry` to it
    // under lock and only while wanted, so an abandoned worker can't touch it.
    tcpip::HostEnt* entry;
    tcpip::HostEnt result;
};

// The session's defaults are set in one place, reset() (relay.cpp), which
// setUp calls before any thread reads the relay. The initializers below only
// make the one constinit instance well-formed until then: zero, empty, or
// the socket transport.
class RelayBase {
public:
    virtual void reset();
    virtual void makePortName();
    virtual int openPort();
    virtual int formatStats(char* buffer) = 0;  // buffer of at least 128 bytes

    // Telnet option state; binary.out is "binaryOut", echo.in is "echoIn" and so on.
    TelnetOption binary;
    TelnetOption echo;

    // The host's descriptor, and how its bytes travel (a socket, a program's
    // terminal: net/host_transport.h); the open hook sets both before
    // socketOpen.
    std::atomic<int> socket{0};
    std::atomic<const HostTransport*> transport{&socketTransport};
    // Everything for the host goes through it (net/host_sender.h).
    HostSender hostSender;
    std::atomic<int> socketOpen{0};
    std::atomic<HFILE> outHandles[2]{};  // [0] the caller's line, [1] the capture log
    std::atomic<HFILE> portHandle{0};
    std::atomic<HFILE> debugHandle{0};
    std::atomic<HFILE> rawLogHandle{0};
    std::atomic<uint8_t> exitCode{0};
    std::atomic<uint8_t> endingThread{0};
    std::atomic<StopCause> stopCause{StopCause::none};  // recorded with the first stop
    uint32_t timeLimitMinutes = 0;
    // "I=": the idle limit in minutes, 0 for none (supervise/idle_limit.h).
    uint32_t idleLimitMinutes = 0;
    // When the caller or the host last sent a byte, on waitClockMs's clock.
    std::atomic<uint64_t> lastActivityMs{0};

    const char* msgDisplayError = nullptr;
    const char* banner = nullptr;
    const char* msgUnknownCommand = nullptr;
    const char* msgDebugWriteError = nullptr;
    const char* msgTransmit = nullptr;
    const char* msgReceive = nullptr;
    const char* defaultService = nullptr;
    const char* msgIsOff = nullptr;
    const char* msgIsOn = nullptr;
    const char* msgDoorFileError = nullptr;
    const char* msgMinutesToGo = nullptr;
    const char* msgTimeExceeded = nullptr;
    const char* msgOneMinute = nullptr;
    const char* msgTermTypeRequested = nullptr;
    const char* msgNewTermType = nullptr;
    const char* msgPriorityError = nullptr;

    std::atomic<int> displayOn{0};
    std::atomic<int> negotiating{0};
    int filterQueries = 0;
    int portIsOpen = 0;
    tcpip::IpAddress hostAddress{};  // the address connected to
    std::atomic<int> ansiCaller{0};
    std::atomic<int> running{0};
    uint8_t* serialInBuf = nullptr;
    uint8_t* serialOutBuf = nullptr;
    uint8_t* netInBuf = nullptr;
    uint8_t* netOutBuf = nullptr;
    uint16_t comPort = 0;
    char portName[6] = {};
    // Why openPort last failed, in a few words, for the sysop's line.
    char portFault[160] = {};
    std::atomic<int> ready{0};
    std::atomic<uint32_t> bytesToCaller{0};
    std::atomic<uint32_t> bytesFromCaller{0};
    DATETIME startTime{};
    ServiceLookup svcLookup{};
    HostLookup hostLookup{};
    int noPortControl = 0;
    uint16_t dnsTimeoutMs = 0;
    int hostCount = 0;
    HostEntry hosts[maxHosts]{};
    uint32_t smallRead = 0;
    uint32_t idleSleepMs = 0;
    uint32_t netSleepMs = 0;
    uint32_t portSleepMs = 0;
    uint32_t stallSleepMs = 0;
    // Chosen from the caller's line before the relay's threads start.
    LinePacing pacing;
    // 0, then 1 while one thread says "Carrier lost.", 2 once it has (serial_port.cpp).
    std::atomic<int> carrierLostState{0};
    // 1: the caller's line is a telnet connection ("O=t", or DOOR32.SYS comm
    // type 2); what goes to it and comes from it passes the caller's telnet
    // side (line/caller_telnet.h).
    std::atomic<int> callerTelnet{0};
    // 1: the caller's line is a connection the door made to the BBS ("CB=",
    // line/connect_back.h), not a descriptor it was started with.
    int callerConnectedBack = 0;
    std::atomic<int> callerOffersSent{0};  // our opening offers have gone to the line
    // The caller's terminal type and window size, wherever they came from.
    CallerTerminal callerTerminal;
    // A key (earlyTypedKind 1) or a client's command (2) that came while the
    // door waited for the caller's terminal before connecting; the serial
    // input thread, started after that, sends it first.
    uint8_t earlyTyped = 0;
    int earlyTypedKind = 0;
    // What a telnet host has been told of them (net/host_terminal.h).
    HostTerminal hostTerminal;
    // 1 ("O=u"): the caller's terminal speaks UTF-8 and the host CP437; what
    // goes to the caller is converted in toCaller, what the caller types in
    // the serial input thread (line/charset.h).
    int utf8Caller = 0;
    // "E=": the escape key's code (line/escape_key.h), or noEscapeKey (-1).
    int escapeKey = -1;
    // 1 once the run's ending is fixed: by the first stop, or by the exit
    // handler for a run that no stop ended. From then on no stop records
    // anything, so the exit code, the closing lines and the statistics line
    // tell the first reason whichever thread comes later.
    std::atomic<int> endingFixed{0};
    // 1 while the exit handler writes the statistics line and closes the logs:
    // an output that fails then (a write, a carrier check) is dropped quietly
    // and the others still get the line.
    std::atomic<int> closingDown{0};
    // The file names the logs were opened under (raw, capture, debug, ttyrec,
    // asciicast), as the options gave them (a recording's with its date and
    // time), for the message that names a log that fails.
    const char* logNames[5] = {};
    // The recordings of the call, LT= and LA= (supervise/recording.h).
    Recording recording;

    // The record of the chosen host's kind (net/host_kind.h): everything the
    // relay does with the host goes through it. Set once the host is chosen,
    // before it is opened; the exit handler reads it from any thread.
    std::atomic<const HostHandler*> handler{nullptr};
    // The index in hosts of the host chosen; set before the relay's threads start.
    int chosenHost = 0;
    // What only one kind of host uses: its options and its state.
    RloginState rlogin;
    SshState ssh;
    // What the drop file says of the caller (line/caller_terminal.h): names
    // (empty when not given), bit rate and screen rows (0 when not given).
    char callerRealName[callerNameSize] = {};
    char callerAlias[callerNameSize] = {};
    uint32_t callerBitRate = 0;
    uint32_t callerScreenRows = 0;
    uint32_t callerNode = 0;              // the BBS's node number from the drop file; 0: not given
    std::atomic<HFILE> callLogHandle{0};  // "LC=" (supervise/call_log.h)

protected:
    ~RelayBase() = default;
};

class Relay final : public RelayBase {
public:
    int formatStats(char* buffer) override;
};

extern Relay relay;

// Defaults, semaphores, start time; running and ready set. 0, or 1 when a
// lookup semaphore can't be created (the relay is then stopped with 255).
int setUp(Relay& r);

// Ends the relay: the first call records its exit and thread codes (and the
// cause, where the codes don't tell it) and closes the socket; later calls
// change nothing, and neither does any call once the ending is fixed
// (fixEnding). Returns the exit code in force.
int stop(Relay& r, uint8_t exitCode, uint8_t threadCode, StopCause cause = StopCause::none);

// Fixes the ending as it stands: the code the first stop recorded, or 254 for
// a run that no stop ended. The exit handler calls it first, so nothing that
// fails while it runs can record a reason of its own. Returns the exit code.
int fixEnding(Relay& r);
