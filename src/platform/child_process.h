// A program the door runs on a pseudo-terminal of its own (the SSH client for
// an SSH host): starting it with an argument vector (no shell), the
// terminal's window size, and ending it with its whole process group, reaped.
// One such program at a time.
#pragma once

#include <cstdint>

#include "platform/os2types.h"

struct TerminalSize {
    uint16_t rows;
    uint16_t columns;
    uint16_t xPixels;
    uint16_t yPixels;
};

// How the program ended.
struct ProgramEnd {
    bool exited;  // it called exit: status holds its code
    int status;   // exit code, or the number of the signal that ended it
};

enum class ProgramStart { started, notFound, failed };

// Starts argv[0], looked up on PATH, with the arguments argv (nullptr
// ended), on a new pseudo-terminal in a terminal's ordinary modes, sized
// `size`, as the leader of a session and process group of its own whose
// controlling terminal it is. Its environment is the door's without the
// door's own settings (any variable whose name begins with "VARNEL", in any
// case) and with TERM set to `term`. It gets no descriptor of the door's but
// the terminal (standard input and output) and a pipe for its standard
// error, which a thread of the door empties, keeping the last 4 KiB
// (programErrors), never on the terminal. *master gets the terminal's master
// side, non-blocking: the door reads and writes the program's terminal
// there.
ProgramStart startProgram(const char* const* argv, const char* term, const TerminalSize& size,
                          int* master);

// Whether the program has put its terminal in raw mode: no signal keys, no
// line editing (ssh does so as its session starts). Until then the terminal
// takes Ctrl-C, Ctrl-\ and Ctrl-Z as signals to the program and Ctrl-D as
// the end of its input.
enum class TerminalWait { raw, ended, notYet };
// Waits at most waitMs for it: raw, ended when the program has ended (or
// none was started), notYet when the time ran out.
TerminalWait waitTerminalRaw(ULONG waitMs);

// Gives the program's terminal a new window size (the program gets SIGWINCH).
// 0, or -1 when there is no program or the call failed.
int resizeProgram(const TerminalSize& size);

// Waits at most waitMs for the program to end by itself and reaps it: true
// with *end filled when it has ended (now or before), false while it runs.
bool programEnded(ULONG waitMs, ProgramEnd* end);

// Ends the program if it still runs: closes the terminal's master side (its
// descriptor number stays taken, by /dev/null, for any late reader), sends
// SIGTERM to its process group, waits at most 2 s, then SIGKILL, and reaps
// it. Any thread, any number of times; false when no program was started.
bool stopProgram(ProgramEnd* end);

// The last bytes the program wrote to its standard error, up to size - 1
// (at most 4096 are kept), NUL-terminated; their count. Once the program has
// ended (programEnded, stopProgram) they are all it wrote.
uint32_t programErrors(char* buffer, uint32_t size);
