// Threads, event and mutex semaphores, the process-wide critical section,
// sleeping and thread priority.
#pragma once

#include "platform/os2types.h"

struct EventSem;
struct MutexSem;
using HEV = EventSem*;
using HMTX = MutexSem*;

constexpr ULONG SEM_INDEFINITE_WAIT = 0xFFFFFFFFu;
constexpr ULONG SEM_IMMEDIATE_RETURN = 0;
constexpr ULONG DC_SEM_SHARED = 0x01;

// Event semaphores. The reset reports how often the event was posted since
// the last reset, or ERROR_ALREADY_RESET when it was not posted. Posting an
// event that is already posted counts and returns ERROR_ALREADY_POSTED.
APIRET DosCreateEventSem(const char* name, HEV* event, ULONG attributes, BOOL32 posted);
APIRET DosPostEventSem(HEV event);
APIRET DosResetEventSem(HEV event, ULONG* postCount);
APIRET DosWaitEventSem(HEV event, ULONG timeoutMs);  // ERROR_TIMEOUT when it ran out
APIRET DosCloseEventSem(HEV event);

// Mutex semaphores (not recursive beyond what the door needs: one owner).
APIRET DosCreateMutexSem(const char* name, HMTX* mutex, ULONG attributes, BOOL32 owned);
APIRET DosRequestMutexSem(HMTX mutex, ULONG timeoutMs);
APIRET DosReleaseMutexSem(HMTX mutex);
APIRET DosCloseMutexSem(HMTX mutex);

// The critical section that `stop` runs in. Only `stop` uses it, so a mutex
// of its own gives the same guarantee as suspending every other thread.
APIRET DosEnterCritSec();
APIRET DosExitCritSec();

// Starts fn(arg) on a new detached thread. The stack is at least stackSize
// bytes, raised to what the resolver and the sanitizers need. Returns the new
// thread's id, or (TID)-1 when it cannot be created.
using ThreadFunction = void (*)(void*);
TID beginThread(ThreadFunction fn, ULONG stackSize, void* arg);

// A thread can't be killed safely on Linux (it may hold the resolver's locks),
// so a timed-out worker is only forgotten: its owner has already marked the
// request unwanted, and the worker finishes harmlessly on its own.
APIRET DosKillThread(TID thread);

// Pauses the calling thread. Once the process has begun to end (exitlist.h),
// a sleeping thread other than the ending one never wakes.
APIRET DosSleep(ULONG ms);

// Test hook: DosSleep(ms) then sleeps ms / divisor, at least 1 ms for a
// non-zero request (default 1). Only the main of a test build calls it, to
// run minute-long time limits in seconds; the program never does.
void setSleepDivisor(ULONG divisor);

// Milliseconds on the clock that DosSleep's waits run on: the monotonic
// clock (clock.h), sped up by the test divisor as the sleeps are shortened
// by it. A thread that measures a wait from a moment stored earlier (the
// idle limit) reads this, so its waits and its readings agree.
uint64_t waitClockMs();

// Raising the calling thread's priority, for the thread that keeps the
// caller's time. It asks for the most this process may take and is content
// with less: real-time round robin at the lowest real-time priority (root,
// CAP_SYS_NICE, or an RLIMIT_RTPRIO of 1 or more), which already comes before
// every ordinary thread; else the lowest nice value RLIMIT_NICE allows (nice
// 20 - limit), when that is better than the thread's own; else the priority
// the thread already has. A thread that is real-time already keeps its
// priority. Being refused for want of permission is never an error; any other
// refusal is.
struct ThreadPriority {
    int error = 0;          // errno of a refusal for another reason; 0 when granted
    bool realTime = false;  // real-time priority `level`; else nice value `level`
    int level = 0;
    bool raised = false;  // false: the thread kept the priority it had
};

// The system calls the request makes, each returning 0 or an errno value, so
// that a test can play the system's part.
struct PriorityCalls {
    int (*realTimePriority)(int* priority);  // the calling thread's; 0 when not real-time
    int (*setRoundRobin)(int priority);      // the calling thread to SCHED_RR
    int (*niceLimit)(unsigned long* limit);  // RLIMIT_NICE's soft limit
    int (*getNice)(int* nice);               // the calling thread's nice value
    int (*setNice)(int nice);
};

ThreadPriority raiseThreadPriority(const PriorityCalls& calls);
ThreadPriority raiseThreadPriority();  // with the system's own calls
const PriorityCalls& systemPriorityCalls();

// The calling thread's priority as it stands (`raised` is always false), for
// the record of what a request got. `error` as above when it can't be read.
ThreadPriority currentThreadPriority();

// DosSetPriority for the calling thread. PRTYS_THREAD with PRTYC_TIMECRITICAL
// is the request above: NO_ERROR when it was granted at any level,
// ERROR_ACCESS_DENIED when the system refused it for a reason other than
// permission. Every other request succeeds and changes nothing.
constexpr ULONG PRTYS_PROCESS = 0;
constexpr ULONG PRTYS_THREAD = 2;
constexpr ULONG PRTYC_NOCHANGE = 0;
constexpr ULONG PRTYC_REGULAR = 2;
constexpr ULONG PRTYC_TIMECRITICAL = 3;
APIRET DosSetPriority(ULONG scope, ULONG priorityClass, LONG delta, ULONG id);
