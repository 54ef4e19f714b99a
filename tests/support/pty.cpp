// Pseudo-terminal pair; see pty.h.
#include "support/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace varneltest {

// Opens a pseudo-terminal pair in raw or cooked mode and at once starts a background StreamReader
// on the master, so output written to the slave is drained without the test asking. Typing and
// window size go through the master, while attributes are read through the slave. The reader
// borrows the master, so each path that closes it stops the reader first.
Pty::Pty(Mode mode) {
    char name[256] = {};
    termios settings{};
    cfmakeraw(&settings);
    if (mode == Mode::cooked) {
        // Start from the usual settings of a terminal, minus output processing.
        settings.c_iflag = ICRNL | IXON | BRKINT;
        settings.c_oflag = 0;
        settings.c_cflag = CS8 | CREAD;
        settings.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
        // The structure starts zeroed, and on Linux a zero entry disables that control character.
        // These are Ctrl-C, Ctrl-\, Delete, Ctrl-U and Ctrl-D.
        settings.c_cc[VINTR] = 3;
        settings.c_cc[VQUIT] = 28;
        settings.c_cc[VERASE] = 127;
        settings.c_cc[VKILL] = 21;
        settings.c_cc[VEOF] = 4;
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
    }
    // Comes after the flags because Linux keeps the speed in bits of c_cflag, which the cooked
    // branch assigns whole.
    cfsetispeed(&settings, B38400);
    cfsetospeed(&settings, B38400);
    if (openpty(&master_, &slave_, name, &settings, nullptr) != 0) {
        std::abort();  // no pseudo-terminals: nothing in these tests can run
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    slaveName_ = name;
    reader_ = std::make_unique<StreamReader>(master_, false);
}

Pty::~Pty() {
    reader_.reset();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
}

void Pty::type(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && master_ >= 0) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        // A write may take only part of the bytes; the loop goes on from there.
        done += static_cast<std::size_t>(n);
    }
}

void Pty::setWindowSize(unsigned short rows, unsigned short cols) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    ioctl(master_, TIOCSWINSZ, &size);
}

termios Pty::attributes() const {
    termios settings{};
    int fd = slave_;
    bool opened = false;
    if (fd < 0) {
        // Once closeSlave() has run, the terminal is reopened by name just for this query.
        // O_NOCTTY keeps it from becoming the test's controlling terminal.
        fd = open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        opened = true;
    }
    if (fd >= 0) tcgetattr(fd, &settings);
    if (opened && fd >= 0) close(fd);
    return settings;
}

void Pty::closeSlave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
}

void Pty::hangUp() {
    if (master_ < 0) return;
    // Joins the thread before the close; what it collected stays available through output().
    reader_->stopReading();
    close(master_);
    master_ = -1;
}

}  // namespace varneltest
