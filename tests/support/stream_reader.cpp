// Background reader with deadline waits; see stream_reader.h.
#include "support/stream_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace varneltest {

// Collects everything a descriptor delivers on a background thread, appending to data_ under
// mutex_ and signalling changed_ so that waiting callers look again. Waits end on a match, at the
// end of the stream or at the deadline. A byte in the wake pipe gets the thread out of its endless
// poll, and stopReading then joins it. Text outlives the thread, and cursor_ marks how far
// readUntil has consumed it.
StreamReader::StreamReader(int fd, bool ownsFd) : fd_(fd), ownsFd_(ownsFd) {
    if (pipe(wakePipe_) != 0) {
        wakePipe_[0] = wakePipe_[1] = -1;
    }
    thread_ = std::thread([this] { run(); });
}

StreamReader::~StreamReader() {
    stopReading();
    if (wakePipe_[0] >= 0) close(wakePipe_[0]);
    if (wakePipe_[1] >= 0) close(wakePipe_[1]);
    if (ownsFd_ && fd_ >= 0) close(fd_);
}

void StreamReader::stopReading() {
    // Makes a second call harmless, such as the destructor's after an explicit stop.
    if (!thread_.joinable()) return;
    if (wakePipe_[1] >= 0) {
        const char wake = 'x';
        while (write(wakePipe_[1], &wake, 1) < 0 && errno == EINTR) {
        }
    }
    thread_.join();
}

void StreamReader::run() {
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        // Without a wake pipe only the first entry is polled, and the second keeps its zero
        // revents.
        const int ready = poll(fds, wakePipe_[0] >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Tested before the data, so a stop leaves unread bytes in the descriptor for whoever
        // reads it next.
        if (fds[1].revents != 0) return;  // asked to stop; the stream has not ended
        if (fds[0].revents == 0) continue;
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // end of file, or EIO once a pty's other side is gone
        std::lock_guard<std::mutex> lock(mutex_);
        data_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

template <typename Ready>
bool StreamReader::waitUntil(Deadline deadline, Ready ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (ready()) return true;
        // Comes after ready(), so a match in the last bytes still counts once the stream has
        // ended.
        if (ended_) return false;
        // Looks once more on timeout, since data may have arrived just as the deadline passed.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return ready();
    }
}

bool StreamReader::readUntil(std::string_view pattern, Deadline deadline) {
    std::size_t at = std::string::npos;
    const bool found = waitUntil(deadline, [&] {
        at = data_.find(pattern, cursor_);
        return at != std::string::npos;
    });
    if (found) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The position still holds after relocking because data_ only grows. Finding "login:" at 0
        // moves the cursor to 6, so the next search can't match it again.
        cursor_ = at + pattern.size();
    }
    return found;
}

bool StreamReader::waitFor(std::string_view pattern, Deadline deadline) {
    // Searches from the very start and leaves the cursor alone, unlike readUntil.
    return waitUntil(deadline, [&] { return data_.find(pattern) != std::string::npos; });
}

bool StreamReader::waitEnd(Deadline deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A reader stopped by stopReading() never sets ended_, so this then waits out the deadline and
    // returns false.
    return changed_.wait_until(lock, deadline, [&] { return ended_; });
}

std::string StreamReader::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

std::string StreamReader::rest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.substr(cursor_);
}

bool StreamReader::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

}  // namespace varneltest
