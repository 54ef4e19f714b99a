// The one sender to the host on a socket pair whose far end (the host) reads
// only when the test says: a block that the host doesn't take goes whole with
// nothing inside it, replies never wait for the host and come out once, in
// order, after whatever was sending; the queue is bounded; and the receive
// loop goes on reading a host that doesn't read our replies.
#include "net/host_sender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/relay.h"
#include "net/telnet.h"
#include "support/bytes.h"
#include "support/telnet_setup.h"
#include "support/unit_support.h"

using namespace std::string_literals;
using varneltest::aboveStandard;
using varneltest::printable;
using varneltest::readFor;

namespace {

constexpr auto deadline = std::chrono::seconds(10);

// Counts how often a waiting sender found the host not reading.
std::atomic<int> waits{0};

int keepWaiting(Relay& r) {
    ++waits;
    return r.running == 0 ? 1 : 0;
}

// Counts the failures the rules were told of.
std::atomic<int> failures{0};

int sendFailed(Relay&) {
    ++failures;
    return 1;
}

constexpr HostSendRules rules{20, keepWaiting, sendFailed};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
    return s;
}

const uint8_t* bytesOf(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

class HostSenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(varneltest::openHostPair(&mine, &host));
        // Small buffers, so that the host's not reading is felt at once.
        const int size = 4096;
        ASSERT_EQ(setsockopt(mine, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        ASSERT_EQ(setsockopt(host, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
        relay.reset();
        relay.running = 1;
        relay.ready = 0;
        relay.displayOn = 0;
        relay.socket = mine;
        relay.socketOpen = 0;
        waits = 0;
        failures = 0;
    }

    void TearDown() override {
        relay.running = 0;
        relay.socket = 0;
        relay.hostSender.reset();
        close(mine);
        close(host);
    }

    // Fills the socket until it takes nothing more; returns what went in.
    std::string fill() {
        std::string filled;
        const std::string chunk = pattern(512);
        for (;;) {
            const ssize_t n = send(mine, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            filled.append(chunk, 0, size_t(n));
        }
        return filled;
    }

    // A reply from the test's thread, which must come back at once however
    // the host reads: a reply that waited for the host would fail the test at
    // the deadline rather than hang it.
    int replyNow(const std::string& reply) {
        auto done = std::async(std::launch::async, [&] {
            return relay.hostSender.sendReply(relay, bytesOf(reply), uint32_t(reply.size()));
        });
        if (done.wait_for(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "a reply waited for the host";
            relay.running = 0;
            shutdown(mine, SHUT_RDWR);  // lets it go, so the test can end
        }
        return done.get();
    }

    int mine = -1;
    int host = -1;
};

const std::string doNaws = "\xff\xfd\x1f"s;
const std::string wontNaws = "\xff\xfc\x1f"s;

// A block of doubled IACs that the host takes slowly, while replies come in
// from another thread: the replies wait, and reach the host after the block,
// whole and in order. Cut into the block, they would turn its data into commands.
TEST_F(HostSenderTest, RepliesNeverLandInsideABlockTheHostTakesSlowly) {
    std::string block;
    for (int i = 0; i < 16 * 1024; ++i) block += "a\xff\xff"s;
    std::atomic<int> result{-1};
    std::thread sender([&] {
        result = relay.hostSender.sendWhole(relay, bytesOf(block), uint32_t(block.size()), rules);
    });
    // The sender has the socket and waits for the host.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (waits == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_GT(waits.load(), 0) << "the host took the whole block at once";

    std::string replies;
    for (uint8_t option = 30; option < 40; ++option) {
        const std::string reply = "\xff\xfc"s + char(option);
        ASSERT_EQ(replyNow(reply), 0);
        replies += reply;
    }
    EXPECT_FALSE(relay.hostSender.repliesWaiting()) << "the sender with the socket sends them";

    const std::string got = readFor(host, block.size() + replies.size(), deadline);
    sender.join();
    EXPECT_EQ(result.load(), 0);
    ASSERT_EQ(got.size(), block.size() + replies.size());
    EXPECT_TRUE(got.substr(0, block.size()) == block) << "the block was cut";
    EXPECT_EQ(printable(got.substr(block.size())), printable(replies));
}

// With the socket full and nobody sending, replies wait and say so; the next
// sender sends them before its own bytes, and the receive loop's flush sends
// what the socket takes.
TEST_F(HostSenderTest, WaitingRepliesGoFirstAndInOrder) {
    const std::string filled = fill();
    ASSERT_EQ(replyNow(doNaws), 0);
    ASSERT_EQ(replyNow(wontNaws), 0);
    EXPECT_TRUE(relay.hostSender.repliesWaiting());

    const std::string key = "k";
    std::atomic<int> result{-1};
    std::thread keyboard([&] {
        result = relay.hostSender.sendWhole(relay, bytesOf(key), uint32_t(key.size()), rules);
    });
    const std::string got = readFor(host, filled.size() + 7, deadline);
    keyboard.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(printable(got.substr(std::min(got.size(), filled.size()))),
              printable(doNaws + wontNaws + key));
    EXPECT_FALSE(relay.hostSender.repliesWaiting());

    // Once more with the receive loop's flush.
    const std::string filledAgain = fill();
    ASSERT_EQ(replyNow(doNaws), 0);
    EXPECT_TRUE(relay.hostSender.repliesWaiting());
    EXPECT_EQ(relay.hostSender.flushReplies(relay), 0);  // no room yet: nothing moves
    EXPECT_TRUE(relay.hostSender.repliesWaiting());
    const std::string drained = readFor(host, filledAgain.size(), deadline);
    ASSERT_EQ(drained.size(), filledAgain.size());
    EXPECT_EQ(relay.hostSender.flushReplies(relay), 0);
    EXPECT_EQ(printable(readFor(host, doNaws.size(), deadline)), printable(doNaws));
    EXPECT_FALSE(relay.hostSender.repliesWaiting());
}

// The queue is bounded: a reply that does not fit fails at once instead of
// waiting, and a socket that fails with the host still there (here: a
// descriptor that takes no sends at all) fails the reply too.
TEST_F(HostSenderTest, FullQueueAndFailingSocketFailTheReply) {
    fill();
    ASSERT_EQ(replyNow(wontNaws), 0);
    for (uint32_t queued = 3; queued + 3 <= HostSender::queueSize; queued += 3) {
        ASSERT_EQ(relay.hostSender.sendReply(relay, bytesOf(wontNaws), 3), 0) << queued;
    }
    EXPECT_EQ(replyNow(wontNaws), 1);

    relay.hostSender.reset();
    const int refusing = aboveStandard(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(refusing, 3);
    relay.socket = refusing;
    EXPECT_EQ(relay.hostSender.sendReply(relay, bytesOf(wontNaws), 3), 1);
    EXPECT_EQ(relay.hostSender.sendWhole(relay, bytesOf(doNaws), 3, rules), 1);
    EXPECT_EQ(failures.load(), 1);
    EXPECT_FALSE(relay.hostSender.hostGone());
    EXPECT_FALSE(hostClosed(relay, -1)) << "a failed read stays an error";
    relay.socket = mine;
    close(refusing);
}

// A host that has closed takes nothing more. The send that finds it gone
// drops what waits; from then on replies are dropped and succeed (the
// receive loop goes on decoding what the host sent before it closed), a
// sender that may wait gives up without the failure its rules report, and a
// failed read of the host is its close.
TEST_F(HostSenderTest, HostGoneDropsRepliesAndEndsSendersQuietly) {
    fill();
    ASSERT_EQ(replyNow(wontNaws), 0);
    ASSERT_TRUE(relay.hostSender.repliesWaiting());
    close(host);
    host = -1;
    EXPECT_EQ(relay.hostSender.flushReplies(relay), 0);
    EXPECT_TRUE(relay.hostSender.hostGone());
    EXPECT_FALSE(relay.hostSender.repliesWaiting());
    EXPECT_EQ(replyNow(wontNaws), 0);
    EXPECT_FALSE(relay.hostSender.repliesWaiting());
    EXPECT_EQ(relay.hostSender.sendWhole(relay, bytesOf(doNaws), 3, rules), 1);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(relay.running.load(), 1) << "the receive loop ends the run, not the sender";
    EXPECT_TRUE(hostClosed(relay, -1));

    relay.hostSender.reset();  // a new run knows nothing of the last one's host
    EXPECT_FALSE(relay.hostSender.hostGone());
}

// ---------------------------------------------------------------------------
// The receive loop while the host doesn't read what we send: it keeps reading
// the host and relaying its data, and the host finds each reply once when it
// reads again.

TEST_F(HostSenderTest, ReceiveLoopKeepsReadingAHostThatDoesNotRead) {
    uint8_t in[relayBufferSize];
    uint8_t out[relayBufferSize];
    char capturePath[] = "/tmp/varnel-sender-XXXXXX";
    const int capture = aboveStandard(mkstemp(capturePath));
    ASSERT_GE(capture, 3);
    unlink(capturePath);
    relay.outHandles[1] = HFILE(capture);
    relay.netInBuf = in;
    relay.netOutBuf = out;
    relay.smallRead = 5;
    relay.idleSleepMs = 1;
    relay.netSleepMs = 1;
    relay.binary.in = relay.binary.out = 1;  // no requests of our own
    relay.binary.inNeg = relay.binary.outNeg = requestSettled;
    relay.echo.inAllowed = 0;
    const std::string filled = fill();  // as if a caller's block had filled it

    int result = -1;
    std::thread loop([&] { result = receiveLoop(relay); });
    // Requests and data, far more than the socket holds of our replies: the
    // loop must read them all while its replies wait.
    std::string data;
    std::string replies;
    for (int i = 0; i < 600; ++i) {
        const std::string line = "line " + std::to_string(i) + "\r\n";
        const std::string request = doNaws + line;
        ASSERT_EQ(send(host, request.data(), request.size(), MSG_NOSIGNAL),
                  ssize_t(request.size()));
        data += line;
        replies += wontNaws;
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (varneltest::fileText(capture).size() < data.size() &&
           std::chrono::steady_clock::now() < until) {
        poll(nullptr, 0, 5);
    }
    EXPECT_EQ(varneltest::fileText(capture), data) << "the loop stopped reading the host";
    if (varneltest::fileText(capture) != data) {
        relay.running = 0;
        shutdown(mine, SHUT_RDWR);  // lets a loop stuck in a send go
    }

    const std::string got = readFor(host, filled.size() + replies.size(), deadline);
    EXPECT_TRUE(got.substr(0, filled.size()) == filled);
    EXPECT_EQ(printable(got.substr(std::min(got.size(), filled.size()))), printable(replies));
    shutdown(host, SHUT_WR);
    loop.join();
    EXPECT_EQ(result, exitNormal);
    relay.outHandles[1] = 0;
    relay.netInBuf = nullptr;
    relay.netOutBuf = nullptr;
    close(capture);
}

}  // namespace
