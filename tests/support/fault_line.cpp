// Quiet caller's line and /proc readers; see fault_line.h.
#include "support/fault_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace varneltest {

// Runs a raw pseudo-terminal pair whose master stays unread until startReading, so writes to the
// slave pile up in the kernel and stall. Typing goes through the non-blocking master: type writes
// what fits, polls for room and counts into the atomic typed_, which another thread can sample
// through waitStalled. stopTyping_ ends typing early and is never cleared. The free functions read
// a process's CPU time and resident memory from /proc.
QuietLine::QuietLine() {
    termios settings{};
    cfmakeraw(&settings);
    cfsetispeed(&settings, B38400);
    cfsetospeed(&settings, B38400);
    if (openpty(&master_, &slave_, nullptr, &settings, nullptr) != 0) {
        std::abort();  // no pseudo-terminals: nothing in these tests can run
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

QuietLine::~QuietLine() {
    stopTyping();
    // The reader only borrows master_, so its thread must be joined before the descriptor is
    // closed; otherwise it could poll a number already reused.
    reader_.reset();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
}

void QuietLine::closeSlave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
}

StreamReader& QuietLine::startReading() {
    // Later calls return the same reader, as two readers on one master would split the bytes
    // between them.
    if (!reader_) reader_ = std::make_unique<StreamReader>(master_, false);
    return *reader_;
}

std::size_t QuietLine::type(std::string_view bytes, Deadline deadline) {
    std::size_t done = 0;
    while (done < bytes.size() && !stopTyping_ && master_ >= 0) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            typed_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means the line is full and worth waiting for; other errors end typing with the
        // count so far.
        if (n < 0 && errno != EAGAIN) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{master_, POLLOUT, 0};
        // Sleeps at most 20 ms at a time, so that stopTyping() from another thread is noticed soon
        // even while the line stays full.
        poll(&p, 1, static_cast<int>(std::min<long long>(left, 20)));
    }
    return done;
}

void QuietLine::hangUp() {
    if (master_ < 0) return;
    stopTyping();
    // Ends the thread before its descriptor goes, but keeps the reader object, so text already
    // collected can still be read.
    if (reader_) reader_->stopReading();
    close(master_);
    master_ = -1;
}

long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks; the fields after it
    // are state (3), ..., utime (14), stime (15).
    const std::size_t close = stat.rfind(')');
    // A process that is gone leaves stat empty, which ends here.
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    long utime = -1;
    long stime = -1;
    // Counting starts at 3 because the text after the parenthesis begins with the state. With
    // utime 250 and stime 30 the result is 280.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::atol(field.c_str());
        if (number == 15) stime = std::atol(field.c_str());
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // Matches only at the start of a line. For "VmRSS:  5120 kB" the 6 skips the label, and
        // atol passes the blanks and stops at the unit, giving 5120.
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

bool waitStalled(const std::function<std::size_t()>& value, std::chrono::milliseconds quiet,
                 Deadline deadline) {
    std::size_t last = value();
    auto since = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::size_t now = value();
        if (now != last) {
            last = now;
            // A change restarts the quiet period: with quiet at 200 ms and the last change seen at
            // 100 ms, the result is true at about 300 ms.
            since = Clock::now();
        } else if (Clock::now() - since >= quiet) {
            return true;
        }
    }
    return false;
}

}  // namespace varneltest
