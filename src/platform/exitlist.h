// The exit list and how the process ends. The routine registered here runs
// exactly once, at the end of the process, however it ends: `main` returning,
// exit(), or a termination signal. While it runs no other thread of the
// process gets any further: each one that enters a platform call parks there
// for good, as if the system had ended it.
#pragma once

#include "platform/os2types.h"

constexpr ULONG EXLST_ADD = 1;
constexpr ULONG EXLST_REMOVE = 2;
constexpr ULONG EXLST_EXIT = 3;
constexpr ULONG TC_EXIT = 0;

using ExitRoutine = void (*)(ULONG reason);

// orderCode: EXLST_ADD in the low byte (the invocation order in the next byte
// is accepted and ignored, there is one routine), EXLST_REMOVE, or EXLST_EXIT
// (the routine says it has finished).
APIRET DosExitList(ULONG orderCode, ExitRoutine routine);

// Ends the process with the given exit code: runs the exit list once (other
// threads park at their next platform call) and leaves without running static
// destructors under threads that may still be inside a call.
[[noreturn]] void endProcess(int exitCode);

// True once endProcess has begun (or a termination signal is being handled,
// which ends the process); threads parked from then on never return.
bool processEnding();

// Every wait of the thread that ends the process (for the calls under way,
// for a screen or a line to take the statistics line) comes out of one
// budget, counted from the moment the process began to end, so the process
// ends in bounded time whatever its outputs do. What a wait can't write in
// its share is dropped. endingWaitLeftMs is what is left of it (the whole
// budget before the end begins).
constexpr unsigned endingWaitMs = 6000;
unsigned endingWaitLeftMs();

// Parks the calling thread when the process is ending and it is not the
// thread that ends it. Every platform call passes through this.
void parkIfEnding();

// Brackets the part of a platform call that acts on a file, a device or the
// terminal (not its waits). Entering parks like parkIfEnding. The thread that
// ends the process waits for the calls already inside to leave (at most
// callDrainMs, and within endingWaitMs) before the exit routine runs, so the
// routine never closes a log while another thread is still writing to it.
// Within the platform layer.
constexpr unsigned callDrainMs = 5000;
void enterPlatformCall();
void leavePlatformCall();
class PlatformCall {
public:
    PlatformCall() { enterPlatformCall(); }
    ~PlatformCall() { leavePlatformCall(); }
    PlatformCall(const PlatformCall&) = delete;
    PlatformCall& operator=(const PlatformCall&) = delete;
};

// Signals. blockTerminationSignals is called first thing in main, before any
// thread exists, so that every thread inherits the mask; then
// startSignalThread starts the one thread that takes SIGHUP, SIGTERM and
// SIGINT with sigwait and hands each to onSignal, which ends the process.
// The same thread takes SIGWINCH, which the kernel sends when the window size
// of the door's controlling terminal changes, and hands it to onWindowChange
// (nullptr: not taken), which returns. SIGPIPE and SIGXFSZ are ignored: a
// write to a closed line or past the file size limit fails instead. SIGTTOU
// and SIGTTIN are ignored: terminal job control never stops the door.
enum class TerminationSignal { hangUp, terminate, interrupt };
using SignalHandler = void (*)(TerminationSignal signal);
using WindowChangeHandler = void (*)();
void blockTerminationSignals();
int startSignalThread(SignalHandler onSignal, WindowChangeHandler onWindowChange);
