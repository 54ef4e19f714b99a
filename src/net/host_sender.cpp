// The one way bytes reach the host; see host_sender.h. Only the receive loop
// queues replies, so while it has the turn nothing new comes in, and a sender
// that may wait empties the queue before it gives the turn back: a reply that
// came in while it sent would otherwise wait until the receive loop's next
// pass, which may be a long time off when the host waits for that very reply.
#include "net/host_sender.h"

#include <chrono>
#include <condition_variable>
#include <cstring>

#include "core/relay.h"
#include "supervise/idle_limit.h"

void HostSender::reset() {
    std::lock_guard<std::mutex> lock(queueLock_);
    head_ = 0;
    size_ = 0;
    hostGone_ = false;
}

void HostSender::noteHostGone() {
    std::lock_guard<std::mutex> lock(queueLock_);
    hostGone_ = true;
    // What waits can never go.
    head_ = 0;
    size_ = 0;
}

bool HostSender::append(const uint8_t* bytes, uint32_t count) {
    std::lock_guard<std::mutex> lock(queueLock_);
    if (hostGone_) return true;  // dropped: nothing reaches a host that has gone
    if (count > queueSize - size_) return false;
    // Into the free part of the ring, which a sender reading the front
    // outside the lock never touches.
    for (uint32_t i = 0; i < count; ++i) queue_[(head_ + size_ + i) % queueSize] = bytes[i];
    size_ += count;
    return true;
}

uint32_t HostSender::front(const uint8_t** bytes) {
    std::lock_guard<std::mutex> lock(queueLock_);
    *bytes = queue_ + head_;
    return size_ < queueSize - head_ ? size_ : queueSize - head_;
}

void HostSender::consume(uint32_t count) {
    std::lock_guard<std::mutex> lock(queueLock_);
    head_ = (head_ + count) % queueSize;
    size_ -= count;
    if (size_ == 0) head_ = 0;
}

namespace {

// Wakes the senders that wait for the turn. Outside the relay object, which
// must be constant-initialised; there is one sender to the host per process.
std::condition_variable& turnFreed() {
    static std::condition_variable freed;
    return freed;
}

}  // namespace

int HostSender::sendWaiting(Relay& r, const uint8_t* bytes, uint32_t count,
                            const HostSendRules& rules, bool fromQueue) {
    uint32_t sent = 0;
    while (sent < count) {
        const int n = r.transport.load()->sendWithin(r.socket, bytes + sent, int(count - sent),
                                                     rules.sliceMs);
        if (n == tcpip::peerClosed) {
            noteHostGone();
            return 1;
        }
        if (n < 0) return rules.failed(r);
        sent += uint32_t(n);
        if (fromQueue) consume(uint32_t(n));
        if (sent < count && rules.between(r) != 0) return 1;
    }
    return 0;
}

int HostSender::takeTurn(Relay& r, const HostSendRules& rules) {
    std::unique_lock<std::mutex> lock(queueLock_);
    while (sending_) {
        if (turnFreed().wait_for(lock, std::chrono::milliseconds(rules.sliceMs),
                                 [this] { return !sending_; })) {
            break;
        }
        lock.unlock();
        if (rules.between(r) != 0) return 1;
        lock.lock();
    }
    sending_ = true;
    return 0;
}

bool HostSender::tryTurn() {
    std::lock_guard<std::mutex> lock(queueLock_);
    if (sending_) return false;
    sending_ = true;
    return true;
}

void HostSender::giveTurnBack() {
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        sending_ = false;
    }
    turnFreed().notify_all();
}

int HostSender::sendWhole(Relay& r, const uint8_t* bytes, uint32_t count,
                          const HostSendRules& rules) {
    noteActivity(r);  // only the caller's bytes come this way, and a console key
    if (hostGone_) return 1;
    if (takeTurn(r, rules) != 0) return 1;
    // What waited was handed over before this block: it goes first.
    auto sendQueued = [&] {
        const uint8_t* waiting = nullptr;
        for (uint32_t n; (n = front(&waiting)) != 0;) {
            if (sendWaiting(r, waiting, n, rules, true) != 0) return 1;
        }
        return 0;
    };
    int result = sendQueued();
    if (result == 0) result = sendWaiting(r, bytes, count, rules, false);
    // Replies that came in meanwhile go before the turn passes on. The queue
    // is found empty and the turn given back under one lock, so a reply
    // queued after that finds the turn free and the receive loop sends it.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(queueLock_);
            if (result != 0 || size_ == 0) {
                sending_ = false;
                break;
            }
        }
        result = sendQueued();
    }
    turnFreed().notify_all();
    return result;
}

int HostSender::sendQueuedNow(Relay& r) {
    const uint8_t* waiting = nullptr;
    for (uint32_t n; (n = front(&waiting)) != 0;) {
        const int sent = r.transport.load()->sendNow(r.socket, waiting, int(n));
        if (sent == tcpip::peerClosed) {
            noteHostGone();
            return 0;
        }
        if (sent < 0) return 1;
        consume(uint32_t(sent));
        if (uint32_t(sent) < n) return 0;  // no room: the rest waits
    }
    return 0;
}

int HostSender::flushReplies(Relay& r) {
    // Another sender has the turn: it sends what waits.
    if (!tryTurn()) return 0;
    const int result = sendQueuedNow(r);
    giveTurnBack();
    return result;
}

int HostSender::sendReply(Relay& r, const uint8_t* bytes, uint32_t count) {
    if (hostGone_) return 0;
    if (!append(bytes, count)) return 1;
    return flushReplies(r);
}

bool HostSender::repliesWaiting() {
    std::lock_guard<std::mutex> lock(queueLock_);
    return size_ != 0 && !sending_;
}

bool hostClosed(Relay& r, int received) {
    return received == 0 || received == tcpip::peerClosed || r.hostSender.hostGone();
}
