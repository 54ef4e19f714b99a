// The one way bytes reach the host. The caller's blocks, the local keys and
// the receive loop's telnet replies and requests share one socket; each must
// reach it whole and in the order it was handed over, or a reply cut into a
// doubled IAC makes the host read data as commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/os2types.h"

class Relay;

// How a sender that may wait (the serial input and keyboard threads) waits.
struct HostSendRules {
    ULONG sliceMs;  // the longest wait before `between` runs again
    // Runs between waits, while the host does not read or another sender has
    // the socket: 0 to wait on, 1 to give up (the relay has stopped).
    int (*between)(Relay& r);
    // A send failed: says the sender's message, stops the relay, returns 1.
    int (*failed)(Relay& r);
};

// A read of the host that returned `received` (0 or less) while the relay
// runs: true when it is the host's close. A reset that a read meets comes
// after all the host sent before it, and is what a host's kernel sends when
// the host closes with the door's bytes unread (its option answers, the
// rlogin handshake): the same close as an end of stream. Once a send has
// found the host gone (HostSender::hostGone), a failed read is that same
// close, reported again after everything the host sent before has been read.
// Any other failed read is not.
bool hostClosed(Relay& r, int received);

// One sender at a time has the socket (its turn). Replies that the receive
// loop can't hand over at once wait in a queue of their own, which the next
// sender empties before its own bytes; so the receive loop never waits for the
// host, and goes on reading a host that is itself blocked writing to us.
class HostSender {
public:
    // Bytes of replies and requests that may wait. The host only makes us
    // answer what it asks, three bytes for three (a terminal-type answer is
    // 15 for 6): the kernel's socket buffers fill long before this does, and
    // a host that goes on asking without reading then is given up on.
    static constexpr uint32_t queueSize = 16384;

    // Forgets what waits and that the host had gone; for a new run (or a
    // test's fresh relay).
    void reset();

    // A caller's block or a key: waits for the turn and for the host to take
    // every byte, as `rules` says, after the replies that were waiting.
    // 0 when all went; 1 when the rules gave up or a send failed. A send
    // that finds the host gone (hostGone) is no failure of the sender's: it
    // returns 1 without a word, and the receive loop ends the run.
    int sendWhole(Relay& r, const uint8_t* bytes, uint32_t count, const HostSendRules& rules);

    // A reply or request from the receive loop; never waits. It goes at once
    // when the socket has room and nobody else is sending, else it waits in
    // the queue. 0; 1 when the socket failed or the queue has no room. Once
    // the host has gone the bytes are dropped and the result is 0, so the
    // receive loop decodes the rest of what the host sent before it closed.
    int sendReply(Relay& r, const uint8_t* bytes, uint32_t count);

    // True once a send found that the host had closed the connection: a host
    // that greets and hangs up at once meets the door's first answer with a
    // reset. What it sent before still waits in the socket; the receive loop
    // reads it all to the caller and then ends the run as for the host's
    // close, whatever error the read that follows reports.
    bool hostGone() const { return hostGone_; }

    // True while replies wait and nobody is sending them: the receive loop
    // then watches the socket for room as well as for data.
    bool repliesWaiting();
    // The receive loop, once the socket has room: sends what it takes now of
    // the waiting replies. 0; 1 when the socket failed.
    int flushReplies(Relay& r);

private:
    bool append(const uint8_t* bytes, uint32_t count);
    // The waiting bytes that lie in one piece from the front; 0 when none.
    uint32_t front(const uint8_t** bytes);
    void consume(uint32_t count);
    // With the turn: sends count bytes, waiting as the rules say; with
    // fromQueue they are the queue's front, consumed as they go. 0; 1 when
    // the rules gave up, a send failed or the host turned out to be gone.
    int sendWaiting(Relay& r, const uint8_t* bytes, uint32_t count, const HostSendRules& rules,
                    bool fromQueue);
    // With the turn: sends what waits, as much as the socket takes without
    // waiting; 1 when the socket failed.
    int sendQueuedNow(Relay& r);
    // Takes the turn, waiting as the rules say; 1 when they gave up.
    int takeTurn(Relay& r, const HostSendRules& rules);
    bool tryTurn();
    void giveTurnBack();

    // A send failed with the host's close: from then on nothing is sent.
    void noteHostGone();

    // Guards the queue and the turn; never held across a kernel call.
    std::mutex queueLock_;
    std::atomic<bool> hostGone_{false};
    // Someone has the turn: only that sender writes to the socket, and it
    // sends what waits before it gives the turn back. Senders that may wait
    // wait for it; the receive loop only ever tries to take it.
    bool sending_ = false;
    uint32_t head_ = 0;
    uint32_t size_ = 0;
    uint8_t queue_[queueSize] = {};
};
