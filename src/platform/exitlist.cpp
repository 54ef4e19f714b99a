// How the process ends: the one exit routine, run exactly once by the thread
// that ends the process, while every other thread parks at its next platform
// call; and the signals, taken by one thread with sigwait.
#include "platform/exitlist.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<ExitRoutine> exitRoutine{nullptr};
std::atomic<bool> ending{false};
std::atomic<pid_t> endingThread{0};
std::atomic<Clock::rep> endingSince{0};  // when the end began, in Clock ticks
std::atomic<bool> routineRan{false};
std::once_flag atexitHookInstalled;
std::atomic<SignalHandler> signalHandler{nullptr};
std::atomic<WindowChangeHandler> windowChangeHandler{nullptr};
std::atomic<int> callsInside{0};  // threads between enterPlatformCall and leave

pid_t selfId() {
    thread_local pid_t id = gettid();
    return id;
}

[[noreturn]] void parkForGood() {
    for (;;) pause();
}

// Marks the process as ending by the calling thread. True when the calling
// thread ends the process (it marked it now or earlier); false when another
// thread got there first.
bool takeEnding() {
    bool expected = false;
    if (!ending.compare_exchange_strong(expected, true)) {
        // The marking thread stores its id right after the exchange.
        while (endingThread.load() == 0) sched_yield();
        return endingThread.load() == selfId();
    }
    endingSince = Clock::now().time_since_epoch().count();
    endingThread = selfId();
    return true;
}

// Lets the calls that were already acting when the process began to end
// finish; any thread's next call parks. A call stuck in a blocking write
// (a screen nobody reads) is not waited for beyond callDrainMs, nor beyond
// what is left of the end's time.
void drainCalls() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(
                                             std::min<unsigned>(callDrainMs, endingWaitLeftMs()));
    while (callsInside.load() > 0 && Clock::now() < deadline) {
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
    if (!takeEnding()) parkForGood();
    drainCalls();
    runRoutineOnce();
}

// Every signal the signal thread takes: blocked in all threads, so that
// none of them is ever interrupted by one.
sigset_t takenSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGWINCH);
    return set;
}

void signalLoop(void*) {
    sigset_t set = takenSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        parkIfEnding();
        if (signal == SIGWINCH) {
            // News, not an end: the handler returns and the thread waits on.
            if (WindowChangeHandler changed = windowChangeHandler.load()) changed();
            continue;
        }
        SignalHandler handler = signalHandler.load();
        if (!handler) continue;
        // The handler ends the process: from here on every write is bounded
        // as it is in the exit routine, so a screen or a line that takes
        // nothing can't hold up the message the signal calls for either.
        if (!takeEnding()) parkForGood();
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
    // Anyone but the thread that is already ending the process waits for it.
    // That thread may come here from the exit routine itself, which then ends
    // the process at once (the routine has begun and is not run again).
    if (!takeEnding()) parkForGood();
    drainCalls();
    runRoutineOnce();
    std::fflush(stdout);
    _exit(exitCode);
}

bool processEnding() {
    return ending.load();
}

unsigned endingWaitLeftMs() {
    if (!ending.load()) return endingWaitMs;
    const auto since = Clock::time_point(Clock::duration(endingSince.load()));
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    return spent >= endingWaitMs ? 0 : unsigned(endingWaitMs - spent);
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
    sigset_t set = takenSignals();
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

int startSignalThread(SignalHandler onSignal, WindowChangeHandler onWindowChange) {
    signalHandler = onSignal;
    windowChangeHandler = onWindowChange;
    return beginThread(signalLoop, 0, nullptr) == static_cast<TID>(-1) ? 1 : 0;
}
