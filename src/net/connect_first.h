// Connecting to the first of a host's addresses that answers, in the manner
// of RFC 8305 ("Happy Eyeballs"): the addresses are tried in the resolver's
// order, each new attempt started beside the ones still pending when they
// haven't completed within attemptDelayMs, and the first to connect wins.
// The clock, the sockets and the wait are behind ConnectAttempts, so the
// order and the staggering can be driven by a test without real time.
#pragma once

#include <cstdint>

#include "platform/tcpip.h"

constexpr uint32_t attemptDelayMs = 250;    // until the next address starts beside the pending
constexpr uint32_t connectBoundMs = 30000;  // the whole connect, from the first attempt

class ConnectAttempts {
public:
    enum class Start {
        connected,  // at once; the attempt is the connected socket
        pending,    // under way; wait for it
        failed,     // refused or unreachable at once; no socket is left open
        noSocket,   // no socket could be made for it
    };
    enum class Wait {
        timedOut,  // nothing completed within the time given
        done,      // the attempt at the index given completed, either way: ask finish
        stopped,   // the caller went, or the run was stopped: give up at once
    };

    virtual uint64_t nowMs() = 0;
    virtual Start start(const tcpip::IpAddress& address, int* attempt) = 0;
    virtual Wait wait(const int* attempts, int count, uint32_t timeoutMs, int* index) = 0;
    virtual bool finish(int attempt) = 0;  // true when the completed attempt is connected
    virtual void close(int attempt) = 0;

protected:
    ~ConnectAttempts() = default;
};

struct FirstConnect {
    enum class Outcome {
        connected,  // socket is the winner, addressIndex its address
        failed,     // every address was tried and none connected
        noSocket,   // as failed, but not one socket could be made
        timedOut,   // boundMs passed since the first attempt
        stopped,    // the wait reported stopped
    };
    Outcome outcome;
    int socket;        // the winning attempt, else -1
    int addressIndex;  // its index in the list, else -1
};

// Every attempt but the winner is closed before this returns.
FirstConnect connectFirstOf(const tcpip::AddressList& addresses, ConnectAttempts& attempts,
                            uint32_t boundMs = connectBoundMs);
