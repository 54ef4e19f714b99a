// A pseudo-terminal pair for the end-to-end tests. The test keeps the master
// and plays the part of whoever sits at the other end (the caller behind a
// modem, or the sysop at the console); the door gets the slave, passed to the
// child process as a descriptor (for example fd 3 with H=3, or as its
// stdin/stdout for a console).
#pragma once

#include <termios.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/stream_reader.h"

namespace varneltest {

class Pty {
public:
    enum class Mode {
        // No line discipline at all: bytes pass unchanged both ways. A
        // caller's line.
        raw,
        // The terminal's usual settings (canonical input, echo, signals) but
        // with output processing off, so what the door writes arrives byte for
        // byte. A console whose mode the door is expected to change and restore.
        cooked,
    };

    explicit Pty(Mode mode = Mode::raw);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int slave() const { return slave_; }
    // The test's end, for a program that plays the caller itself (a ZMODEM
    // transfer, say): stop output() reading first, or the two take turns.
    int master() const { return master_; }
    const std::string& slaveName() const { return slaveName_; }

    // Everything the door wrote to the slave, read in the background.
    StreamReader& output() { return *reader_; }
    // Types bytes at the terminal (writes them to the master).
    void type(std::string_view bytes);

    // The slave's current settings (also after the door has exited).
    termios attributes() const;
    // Gives the terminal a window size, as a terminal emulator does when its
    // window is resized (the processes on it learn of it by SIGWINCH).
    void setWindowSize(unsigned short rows, unsigned short cols);

    // Closes the test's own copy of the slave; the master then sees the end
    // of the stream once every process holding the slave has closed it.
    void closeSlave();
    // Closes the master: the line goes dead for the door, as when a caller's
    // modem drops carrier.
    void hangUp();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slaveName_;
    std::unique_ptr<StreamReader> reader_;
};

}  // namespace varneltest
