// How the process ends: the one exit routine, run exactly once by the thread
// that ends the process, while every other thread parks at its next platform
// call; and the termination signals, taken by one thread with sigwait.
#include "platform/exitlist.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/threads.h"

namespace {

std::atomic<ExitRoutine> exitRoutine{nullptr};
std::atomic<bool> ending{false};
std::atomic<pid_t> endingThread{0};
std::atomic<bool> routineRan{false};
std::once_flag atexitHookInstalled;
std::atomic<SignalHandler> signalHandler{nullptr};
std::atomic<int> callsInside{0};  // threads between enterPlatformCall and leave

pid_t selfId() {
    thread_local pid_t id = gettid();
    return id;
}

[[noreturn]] void parkForGood() {
    for (;;) pause();
}

// Marks the process as ending by the calling thread. False when another
// thread got there first (or this one already did).
bool claimEnding() {
    bool expected = false;
    if (!ending.compare_exchange_strong(expected, true)) return false;
    endingThread = selfId();
    return true;
}

// Lets the calls that were already acting when the process began to end
// finish; any thread's next call parks. A call stuck in a blocking write
// (a screen nobody reads) is not waited for beyond callDrainMs.
void drainCalls() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(callDrainMs);
    while (callsInside.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        timespec pause{0, 1000000};  // 1 ms
        nanosleep(&pause, nullptr);
    }
}

void runRoutineOnce() {
    if (routineRan.exchange(true)) return;
    if (ExitRoutine routine = exitRoutine.load()) routine(TC_EXIT);
}

// exit() from anywhere (main returning included) ends the process too.
void atExitHook() {
    if (!claimEnding()) {
        if (endingThread.load() != selfId()) parkForGood();
        return;
    }
    drainCalls();
    runRoutineOnce();
}

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void signalLoop(void*) {
    sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        parkIfEnding();
        SignalHandler handler = signalHandler.load();
        if (!handler) continue;
        switch (signal) {
            case SIGHUP:
                handler(TerminationSignal::hangUp);
                break;
            case SIGTERM:
                handler(TerminationSignal::terminate);
                break;
            default:
                handler(TerminationSignal::interrupt);
                break;
        }
    }
}

}  // namespace

APIRET DosExitList(ULONG orderCode, ExitRoutine routine) {
    switch (orderCode & 0xFF) {
        case EXLST_ADD:
            if (!routine) return ERROR_INVALID_PARAMETER;
            exitRoutine = routine;
            std::call_once(atexitHookInstalled, [] { std::atexit(atExitHook); });
            return NO_ERROR;
        case EXLST_REMOVE:
            exitRoutine = nullptr;
            return NO_ERROR;
        case EXLST_EXIT:
            return NO_ERROR;
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

void endProcess(int exitCode) {
    if (!claimEnding()) {
        // The exit routine itself may end the process; anyone else waits
        // for the thread that is already ending it.
        if (endingThread.load() == selfId()) _exit(exitCode);
        parkForGood();
    }
    drainCalls();
    runRoutineOnce();
    std::fflush(stdout);
    _exit(exitCode);
}

bool processEnding() {
    return ending.load();
}

void parkIfEnding() {
    if (ending.load() && endingThread.load() != selfId()) parkForGood();
}

void enterPlatformCall() {
    // Announce first, then look: with the ending thread doing the opposite
    // (mark ending, then count), one of the two always sees the other.
    for (;;) {
        callsInside.fetch_add(1);
        if (!ending.load() || endingThread.load() == selfId()) return;
        callsInside.fetch_sub(1);
        parkIfEnding();
    }
}

void leavePlatformCall() {
    callsInside.fetch_sub(1);
}

void blockTerminationSignals() {
    sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    // A log that reaches the file size limit must fail its write (EFBIG) like
    // a full disk, not kill the door without its exit path.
    sigaction(SIGXFSZ, &ignore, nullptr);
    // Terminal job control must never stop the door for good: a door in the
    // background of its terminal may then write to the screen (also with
    // "stty tostop"), and a read of its keyboard fails (EIO) rather than
    // stopping it. The keyboard calls leave such a terminal alone.
    sigaction(SIGTTOU, &ignore, nullptr);
    sigaction(SIGTTIN, &ignore, nullptr);
}

int startSignalThread(SignalHandler onSignal) {
    signalHandler = onSignal;
    return beginThread(signalLoop, 0, nullptr) == static_cast<TID>(-1) ? 1 : 0;
}
