// The staggered connect: see connect_first.h.
#include "net/connect_first.h"

namespace {

// The attempts under way, each with the index of its address.
struct Pending {
    int attempts[tcpip::maxHostAddresses];
    int addressIndex[tcpip::maxHostAddresses];
    int count = 0;

    // No bound check is needed here: connectFirstOf starts each address once and caps their number
    // at maxHostAddresses, the size of both arrays.
    void add(int attempt, int index) {
        attempts[count] = attempt;
        addressIndex[count] = index;
        ++count;
    }
    // Closes the gap in both arrays alike, so an attempt and its address keep the same position
    // and the rest stay in starting order.
    void remove(int at) {
        for (int i = at + 1; i < count; ++i) {
            attempts[i - 1] = attempts[i];
            addressIndex[i - 1] = addressIndex[i];
        }
        --count;
    }
    void closeAll(ConnectAttempts& io) {
        for (int i = 0; i < count; ++i) io.close(attempts[i]);
        count = 0;
    }
};

}  // namespace

FirstConnect connectFirstOf(const tcpip::AddressList& addresses, ConnectAttempts& io,
                            uint32_t boundMs) {
    using Outcome = FirstConnect::Outcome;
    const int total = addresses.count < 0                         ? 0
                      : addresses.count > tcpip::maxHostAddresses ? tcpip::maxHostAddresses
                                                                  : addresses.count;
    Pending pending;
    int next = 0;
    bool anySocket = false;
    const uint64_t deadline = io.nowMs() + boundMs;
    uint64_t nextStart = 0;  // the first attempt starts at once

    for (;;) {
        const uint64_t now = io.nowMs();
        if (now >= deadline) {
            // Closing is also what makes SocketAttempts record each silent address as "no answer",
            // so it must come before the caller reads the tries.
            pending.closeAll(io);
            return {Outcome::timedOut, -1, -1};
        }
        // With three silent addresses and a start at 0 ms, the attempts begin at about 0, 250 and
        // 500 ms. With nothing pending, the delay is skipped.
        if (next < total && (pending.count == 0 || now >= nextStart)) {
            const int index = next++;
            int attempt = -1;
            switch (io.start(addresses.addresses[index], &attempt)) {
                case ConnectAttempts::Start::connected:
                    pending.closeAll(io);
                    return {Outcome::connected, attempt, index};
                case ConnectAttempts::Start::pending:
                    anySocket = true;
                    pending.add(attempt, index);
                    nextStart = now + attemptDelayMs;
                    break;
                case ConnectAttempts::Start::failed:
                    anySocket = true;
                    break;  // the next address starts at once
                case ConnectAttempts::Start::noSocket:
                    break;
            }
            // Back to the top for a fresh clock reading, so the deadline is checked before another
            // address starts.
            continue;
        }
        if (pending.count == 0) {
            return {anySocket ? Outcome::failed : Outcome::noSocket, -1, -1};
        }

        // Both candidates lie after now, so the subtraction below can't wrap: the deadline was
        // checked above, and a nextStart already reached would have started an address instead.
        const uint64_t until = next < total && nextStart < deadline ? nextStart : deadline;
        int done = -1;
        switch (io.wait(pending.attempts, pending.count, uint32_t(until - now), &done)) {
            case ConnectAttempts::Wait::timedOut:
                break;
            case ConnectAttempts::Wait::stopped:
                pending.closeAll(io);
                return {Outcome::stopped, -1, -1};
            case ConnectAttempts::Wait::done: {
                if (done < 0 || done >= pending.count) break;
                const int attempt = pending.attempts[done];
                const int index = pending.addressIndex[done];
                // Taken off the list before closeAll runs, or the winning socket would be closed
                // with the losers.
                pending.remove(done);
                if (io.finish(attempt)) {
                    pending.closeAll(io);
                    return {Outcome::connected, attempt, index};
                }
                // Comes after finish, which in SocketAttempts has noted the fault and forgotten
                // the attempt, so close doesn't add a second entry for it.
                io.close(attempt);
                // A failed attempt makes room for the next address at once.
                nextStart = io.nowMs();
                break;
            }
        }
    }
}
