// Threads, semaphores, the critical section and sleeping over POSIX threads.
// Every wait is on the monotonic clock, so a change of the wall clock neither
// stretches nor cuts a time-out short.
#include "platform/threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/exitlist.h"

// Backs the Dos-style semaphore, thread, sleep and priority calls with standard C++ and Linux
// primitives. A semaphore handle is a pointer to a heap object holding its own lock and condition
// variable: create allocates it, close deletes it, and both kinds wait through waitUntil with a
// condition on that object's fields. Calls that may block pass through parkIfEnding on entry, and
// the waits and sleeps again before they return, by then holding no semaphore lock. Raising a
// priority goes through a table of system calls, so its decisions can run against a different
// table.
struct EventSem {
    std::mutex lock;
    std::condition_variable posted;
    ULONG posts = 0;
};

struct MutexSem {
    std::mutex lock;
    std::condition_variable released;
    pid_t owner = 0;  // kernel thread id; 0 = free
    // Requests the owner has not yet released; the semaphore becomes free when this is back at 0.
    ULONG depth = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

// Waits on `cv` until `ready` holds or timeoutMs passes; true when ready.
template <typename Ready>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& held, ULONG timeoutMs,
               Ready ready) {
    if (timeoutMs == SEM_INDEFINITE_WAIT) {
        cv.wait(held, ready);
        return true;
    }
    // The deadline is fixed once, so wakes that find the condition still false don't lengthen the
    // wait. The condition is tested before any waiting: a time-out of 0 still succeeds when it
    // already holds.
    return cv.wait_until(held, Clock::now() + std::chrono::milliseconds(timeoutMs), ready);
}

// Recursive, so a thread inside may enter again and must leave as many times. It holds back only
// threads that enter too; the others keep running.
std::recursive_mutex criticalSection;

std::atomic<TID> nextThreadId{1};
std::atomic<ULONG> sleepDivisor{1};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VARNEL_SANITIZED 1
#endif
#endif

// glibc's resolver alone wants well over the 32 KiB the relay asks for, and
// sanitizer instrumentation multiplies stack use again.
#ifdef VARNEL_SANITIZED
constexpr size_t minimumStackBytes = 8u << 20;
#else
constexpr size_t minimumStackBytes = 512u << 10;
#endif

// Lives on the heap because beginThread may return before the new thread has read it.
struct ThreadStart {
    ThreadFunction fn;
    void* arg;
};

void* threadMain(void* start) {
    // Copied and freed before the call, so nothing stays allocated however long the function runs.
    ThreadStart s = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    s.fn(s.arg);
    return nullptr;
}

}  // namespace

APIRET DosCreateEventSem(const char*, HEV* event, ULONG, BOOL32 posted) {
    if (!event) return ERROR_INVALID_PARAMETER;
    *event = new (std::nothrow) EventSem;
    if (!*event) return ERROR_NOT_ENOUGH_MEMORY;
    (*event)->posts = posted ? 1 : 0;
    return NO_ERROR;
}

APIRET DosPostEventSem(HEV event) {
    parkIfEnding();
    if (!event) return ERROR_INVALID_HANDLE;
    // Notify under the lock: a waiter that wakes may close the event at once,
    // and must not do so while this thread still touches it.
    std::lock_guard<std::mutex> held(event->lock);
    // The count stops at 65535 instead of wrapping to 0, which would unpost the event. The first
    // post after a reset makes it 1 and gives NO_ERROR; the next makes it 2 and gives
    // ERROR_ALREADY_POSTED, as does the first post to an event created posted.
    if (event->posts < 0xFFFF) ++event->posts;
    event->posted.notify_all();
    return event->posts > 1 ? ERROR_ALREADY_POSTED : NO_ERROR;
}

APIRET DosResetEventSem(HEV event, ULONG* postCount) {
    if (postCount) *postCount = 0;
    if (!event) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> held(event->lock);
    // Read and cleared under one hold of the lock, so a post lands either in the returned count or
    // after the reset, never in between.
    ULONG posts = event->posts;
    event->posts = 0;
    if (postCount) *postCount = posts;
    return posts == 0 ? ERROR_ALREADY_RESET : NO_ERROR;
}

APIRET DosWaitEventSem(HEV event, ULONG timeoutMs) {
    parkIfEnding();
    if (!event) return ERROR_INVALID_HANDLE;
    bool posted;
    {
        std::unique_lock<std::mutex> held(event->lock);
        // A successful wait leaves the count alone: the event stays posted for other and later
        // waiters until DosResetEventSem.
        posted = waitUntil(event->posted, held, timeoutMs, [event] { return event->posts > 0; });
    }
    parkIfEnding();
    return posted ? NO_ERROR : ERROR_TIMEOUT;
}

APIRET DosCloseEventSem(HEV event) {
    if (!event) return ERROR_INVALID_HANDLE;
    // No thread may still be waiting on the event or use the handle later; the delete takes no
    // lock to check.
    delete event;
    return NO_ERROR;
}

APIRET DosCreateMutexSem(const char*, HMTX* mutex, ULONG, BOOL32 owned) {
    if (!mutex) return ERROR_INVALID_PARAMETER;
    *mutex = new (std::nothrow) MutexSem;
    if (!*mutex) return ERROR_NOT_ENOUGH_MEMORY;
    if (owned) {
        (*mutex)->owner = gettid();
        (*mutex)->depth = 1;
    }
    return NO_ERROR;
}

APIRET DosRequestMutexSem(HMTX mutex, ULONG timeoutMs) {
    parkIfEnding();
    if (!mutex) return ERROR_INVALID_HANDLE;
    pid_t self = gettid();
    bool taken;
    {
        std::unique_lock<std::mutex> held(mutex->lock);
        // The owner passes at once and only goes one deeper: two requests by one thread need two
        // releases before another gets in.
        taken = waitUntil(mutex->released, held, timeoutMs,
                          [mutex, self] { return mutex->owner == 0 || mutex->owner == self; });
        if (taken) {
            mutex->owner = self;
            ++mutex->depth;
        }
    }
    parkIfEnding();
    return taken ? NO_ERROR : ERROR_TIMEOUT;
}

APIRET DosReleaseMutexSem(HMTX mutex) {
    if (!mutex) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> held(mutex->lock);  // notified under it, as for events
    // A free semaphore has owner 0, which is no thread's id, so releasing it also ends here.
    if (mutex->owner != gettid()) return ERROR_NOT_OWNER;
    if (--mutex->depth > 0) return NO_ERROR;
    mutex->owner = 0;
    // Waking one waiter is enough, since only one can become the owner.
    mutex->released.notify_one();
    return NO_ERROR;
}

APIRET DosCloseMutexSem(HMTX mutex) {
    if (!mutex) return ERROR_INVALID_HANDLE;
    delete mutex;
    return NO_ERROR;
}

APIRET DosEnterCritSec() {
    parkIfEnding();
    criticalSection.lock();
    return NO_ERROR;
}

APIRET DosExitCritSec() {
    // Only a thread that is inside may call this; unlocking a mutex the thread doesn't hold is
    // undefined.
    criticalSection.unlock();
    return NO_ERROR;
}

TID beginThread(ThreadFunction fn, ULONG stackSize, void* arg) {
    parkIfEnding();
    constexpr TID failed = static_cast<TID>(-1);
    if (!fn) return failed;
    auto* start = new (std::nothrow) ThreadStart{fn, arg};
    if (!start) return failed;
    long page = sysconf(_SC_PAGESIZE);
    size_t pageBytes = page > 0 ? size_t(page) : 4096;
    size_t bytes = std::max<size_t>({stackSize, minimumStackBytes, size_t(PTHREAD_STACK_MIN)});
    // Rounds up to whole pages: with 4096-byte pages, 600000 becomes 147 pages, 602112 bytes.
    bytes = (bytes + pageBytes - 1) / pageBytes * pageBytes;

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete start;
        return failed;
    }
    // Nobody joins these threads, so they are detached and the system frees their resources when
    // they end.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, bytes);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, threadMain, start);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        // The thread never started, so the record is still this function's to free; after a
        // successful start it belongs to threadMain.
        delete start;
        return failed;
    }
    TID id;
    do {
        // After the counter wraps, 0 and the failure value are skipped, so a running thread is
        // never reported as a failed start.
        id = nextThreadId.fetch_add(1);
    } while (id == 0 || id == failed);
    return id;
}

APIRET DosKillThread(TID) {
    return NO_ERROR;
}

void setSleepDivisor(ULONG divisor) {
    sleepDivisor = divisor == 0 ? 1 : divisor;
}

uint64_t waitClockMs() {
    // Runs as much faster as DosSleep is shortened: with divisor 10, a sleep of 1000 takes 100
    // real ms and this clock advances 1000. Semaphore time-outs are not scaled. Changing the
    // divisor makes the clock jump, as the whole reading is multiplied.
    return monotonicMs() * sleepDivisor.load();
}

APIRET DosSleep(ULONG ms) {
    parkIfEnding();
    if (ms == 0) {
        sched_yield();
    } else {
        // At least 1 ms, so a short sleep still sleeps: 5 with divisor 10 would otherwise be 0.
        ULONG scaled = std::max<ULONG>(ms / sleepDivisor.load(), 1);
        timespec left{time_t(scaled / 1000), long(scaled % 1000) * 1000000L};
        // A signal ends the call early with the remaining time in left, so the loop sleeps only
        // the rest.
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
        }
    }
    parkIfEnding();
    return NO_ERROR;
}

namespace {

// The kernel's nice values run from -20 (best) to 19; RLIMIT_NICE n allows
// every value down to 20 - n, so 40 or more allows them all.
constexpr int niceBest = -20;
constexpr int niceWorst = 19;
constexpr unsigned long niceLimitForAll = 40;

bool notPermitted(int error) {
    // setpriority says EACCES when it won't lower a nice value, the
    // scheduler calls say EPERM.
    return error == EPERM || error == EACCES;
}

int systemRealTimePriority(int* priority) {
    int policy = 0;
    sched_param param{};
    const int rc = pthread_getschedparam(pthread_self(), &policy, &param);
    if (rc != 0) return rc;
    *priority = policy == SCHED_RR || policy == SCHED_FIFO ? param.sched_priority : 0;
    return 0;
}

int systemSetRoundRobin(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

// No limit at all is reported as niceLimitForAll, which already stands for every nice value.
int systemNiceLimit(unsigned long* limit) {
    rlimit nice{};
    if (getrlimit(RLIMIT_NICE, &nice) != 0) return errno;
    *limit = nice.rlim_cur == RLIM_INFINITY ? niceLimitForAll
                                            : static_cast<unsigned long>(nice.rlim_cur);
    return 0;
}

// The nice value is per thread on Linux: PRIO_PROCESS with the thread's id.
int systemGetNice(int* nice) {
    // -1 is also a valid nice value, so only errno, cleared first, tells it from a failure.
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (value == -1 && errno != 0) return errno;
    *nice = value;
    return 0;
}

int systemSetNice(int nice) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0 ? 0 : errno;
}

}  // namespace

const PriorityCalls& systemPriorityCalls() {
    static constexpr PriorityCalls calls = {systemRealTimePriority, systemSetRoundRobin,
                                            systemNiceLimit, systemGetNice, systemSetNice};
    return calls;
}

// Tries real-time scheduling first, then the best nice value the limit allows. Lacking permission
// is no error: the result then has error 0, raised unset and the level unchanged.
ThreadPriority raiseThreadPriority(const PriorityCalls& calls) {
    parkIfEnding();
    ThreadPriority got;
    int current = 0;
    if ((got.error = calls.realTimePriority(&current)) != 0) return got;
    // Already real-time: left alone, since setting the lowest level could lower it.
    if (current > 0) {
        got.realTime = true;
        got.level = current;
        return got;
    }

    const int lowestRealTime = 1;
    got.error = calls.setRoundRobin(lowestRealTime);
    if (got.error == 0) {
        got.realTime = true;
        got.level = lowestRealTime;
        got.raised = true;
        return got;
    }
    // Only a refusal for lack of permission leads on to nice values; the next call then overwrites
    // that error.
    if (!notPermitted(got.error)) return got;

    unsigned long limit = 0;
    if ((got.error = calls.niceLimit(&limit)) != 0) return got;
    if ((got.error = calls.getNice(&current)) != 0) return got;
    got.level = current;
    // Limit 30 gives -10; limit 0 gives 20, cut to 19. Large limits are caught before the cast to
    // int.
    const int allowed =
        limit >= niceLimitForAll ? niceBest : std::min(20 - static_cast<int>(limit), niceWorst);
    // A lower nice value is better, so an equal or higher one would gain nothing or slow the
    // thread.
    if (allowed >= current) return got;
    got.error = calls.setNice(allowed);
    if (got.error == 0) {
        got.level = allowed;
        got.raised = true;
    } else if (notPermitted(got.error)) {
        // Something besides the limit (a security module, say) said no.
        got.error = 0;
    }
    return got;
}

ThreadPriority raiseThreadPriority() {
    return raiseThreadPriority(systemPriorityCalls());
}

// Read level together with realTime: a higher real-time level is better, but a lower nice value
// is.
ThreadPriority currentThreadPriority() {
    ThreadPriority now;
    int level = 0;
    if ((now.error = systemRealTimePriority(&level)) != 0) return now;
    if (level > 0) {
        now.realTime = true;
        now.level = level;
        return now;
    }
    now.error = systemGetNice(&now.level);
    return now;
}

APIRET DosSetPriority(ULONG scope, ULONG priorityClass, LONG, ULONG) {
    if (scope != PRTYS_THREAD || priorityClass != PRTYC_TIMECRITICAL) {
        // Other requests succeed without changing anything. parkIfEnding is called here because
        // only the other path reaches it through raiseThreadPriority.
        parkIfEnding();
        return NO_ERROR;
    }
    return raiseThreadPriority().error == 0 ? NO_ERROR : ERROR_ACCESS_DENIED;
}
