// The platform layer against the real system: semaphores, files, the caller's
// line on a pseudo-terminal and on a socket, the serial controls, the
// keyboard's raw mode, sockets, text files and the exit list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/os2.h"
#include "support/deadline.h"
#include "support/telnet_host.h"
#include "support/temp_dir.h"

namespace {

using varneltest::Clock;
using varneltest::shortWait;
using namespace std::chrono_literals;

// A pty pair the test holds both ends of (the master stays unread unless the
// test reads it, so a writer to the slave can fill it up).
struct PtyPair {
    // A value of -1 marks an end that is not open. closeMaster and the destructor test for it, so
    // each descriptor is closed at most once; a test that closes the slave itself must also set
    // slave to -1.
    int master = -1;
    int slave = -1;
    std::string slaveName;
    PtyPair() {
        // cfmakeraw gives openpty settings without echo, line editing or CR/LF translation, so
        // bytes cross the pair unchanged unless a test changes the settings afterwards.
        char name[256] = {};
        termios raw{};
        cfmakeraw(&raw);
        // gtest's fatal assertions can't be used in a constructor, so a pair that can't be opened
        // ends the whole process.
        if (openpty(&master, &slave, name, &raw, nullptr) != 0) std::abort();
        // Close-on-exec matters for the hang-up tests: a program started meanwhile would otherwise
        // inherit the master, and closing it here would no longer be the last close that the slave
        // sees as a hang-up.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        slaveName = name;
    }
    ~PtyPair() {
        closeMaster();
        if (slave >= 0) close(slave);
    }
    // Closing the master is how the tests hang up on the slave's user. Setting it to -1 lets the
    // destructor call this again without closing a number that may since belong to another
    // descriptor.
    void closeMaster() {
        if (master >= 0) close(master);
        master = -1;
    }
    // What arrived at the master within the wait (empty when nothing did).
    std::string drain(std::chrono::milliseconds wait) {
        // The first poll gets the full wait, but once something has arrived each further poll gets
        // only 50 ms. A successful drain therefore returns about 50 ms after the last byte, while
        // an empty one costs the whole wait.
        std::string got;
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, int(wait.count())) > 0) {
            char buffer[256];
            ssize_t n = read(master, buffer, sizeof buffer);
            // poll also returns when the other end has closed; read then gives 0 or an error, and
            // leaving here keeps the loop from spinning.
            if (n <= 0) break;
            got.append(buffer, size_t(n));
            wait = 50ms;
        }
        return got;
    }
};

// Returns the signal byte and stores the call's result in rc. The byte starts as 0xFF, so a call
// that reports success but stores nothing still shows DCD_ON and fails the checks for a dropped
// carrier. After a failed call the byte means nothing, so look at rc first.
BYTE modemInput(HFILE handle, APIRET* rc) {
    BYTE signals = 0xFF;
    ULONG length = 1;
    *rc = DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_GETMODEMINPUT, nullptr, 0, nullptr, &signals, 1,
                      &length);
    return signals;
}

// Reads the control block, changes it and writes it back, so fields not named here keep the values
// the line had. The timeouts are in hundredths of a second: 20 is 200 ms and 6000 is a minute. An
// error from the read is returned before anything is set.
APIRET setTimeouts(HFILE handle, USHORT readCs, USHORT writeCs, BYTE handshake = 0x01) {
    DCBINFO dcb{};
    ULONG length = sizeof dcb;
    APIRET rc =
        DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_GETDCBINFO, nullptr, 0, nullptr, &dcb, 12, &length);
    if (rc != NO_ERROR) return rc;
    dcb.usReadTimeout = readCs;
    dcb.usWriteTimeout = writeCs;
    dcb.fbCtlHndShake = handshake;
    // Clears the low six bits and keeps the top two as read; the control block test checks the
    // result with the mask 0x3F.
    dcb.fbFlowReplace &= 0xC0;
    // Replaces only the low three bits with 0x04 and keeps the upper five: 0xD2 becomes 0xD0 and
    // then 0xD4.
    dcb.fbTimeout = BYTE((dcb.fbTimeout & 0xF8) | 0x04);
    // The length was passed by address to the read and may have been changed there, so it is set
    // again before the write.
    length = sizeof dcb;
    return DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_SETDCBINFO, &dcb, 12, &length, nullptr, 0,
                       nullptr);
}

// ---------------------------------------------------------------- semaphores

TEST(PlatformSemaphores, EventCountsPostsAndResetReportsThem) {
    HEV event = nullptr;
    ASSERT_EQ(DosCreateEventSem(nullptr, &event, 0, 0), NO_ERROR);
    // Starting at 99 shows that the reset stores a count even when it answers ERROR_ALREADY_RESET:
    // the 0 checked below can't be a leftover.
    ULONG count = 99;
    EXPECT_EQ(DosResetEventSem(event, &count), ERROR_ALREADY_RESET);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(DosWaitEventSem(event, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);

    EXPECT_EQ(DosPostEventSem(event), NO_ERROR);
    // A second post is reported as ERROR_ALREADY_POSTED but still counts, which is why the reset
    // below hands back 2 and not 1.
    EXPECT_EQ(DosPostEventSem(event), ERROR_ALREADY_POSTED);
    EXPECT_EQ(DosWaitEventSem(event, SEM_INDEFINITE_WAIT), NO_ERROR);  // stays posted
    EXPECT_EQ(DosResetEventSem(event, &count), NO_ERROR);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(DosResetEventSem(event, &count), ERROR_ALREADY_RESET);
    EXPECT_EQ(DosCloseEventSem(event), NO_ERROR);

    // The last argument of 1 creates the event already posted, so a wait with a timeout of 0
    // succeeds without any post.
    HEV initiallyPosted = nullptr;
    ASSERT_EQ(DosCreateEventSem(nullptr, &initiallyPosted, 0, 1), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(initiallyPosted, 0), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(initiallyPosted), NO_ERROR);
}

// Checks both ends of a timed wait: with no post it must not return before its 100 ms are over,
// and with a post from another thread it must succeed. In the second half shortWait is only the
// limit for a failure; the post comes after about 20 ms.
TEST(PlatformSemaphores, TimedWaitRunsOutOrWakesOnPostFromAnotherThread) {
    HEV event = nullptr;
    ASSERT_EQ(DosCreateEventSem(nullptr, &event, 0, 0), NO_ERROR);
    auto start = Clock::now();
    EXPECT_EQ(DosWaitEventSem(event, 100), ERROR_TIMEOUT);
    EXPECT_GE(Clock::now() - start, 100ms);

    std::thread poster([event] {
        std::this_thread::sleep_for(20ms);
        DosPostEventSem(event);
    });
    EXPECT_EQ(DosWaitEventSem(event, ULONG(shortWait.count())), NO_ERROR);
    // The join comes before the close, so the poster can't still be using the semaphore when it
    // goes away.
    poster.join();
    DosCloseEventSem(event);
}

// One thread requests the mutex twice and so has to release it twice. A second thread tries it
// while it is held and again after both releases; each helper thread is joined at once, so its
// results are complete when they are checked.
TEST(PlatformSemaphores, MutexHasOneOwnerAndNests) {
    HMTX mutex = nullptr;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &mutex, 0, 0), NO_ERROR);
    ASSERT_EQ(DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT), NO_ERROR);
    ASSERT_EQ(DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT), NO_ERROR);

    std::atomic<APIRET> otherRequest{0}, otherRelease{0};
    std::thread([&] {
        // The release comes first, while this thread surely owns nothing, and must be refused
        // without loosening the real owner's hold; the request after it then runs out after 50 ms.
        otherRelease = DosReleaseMutexSem(mutex);
        otherRequest = DosRequestMutexSem(mutex, 50);
    }).join();
    EXPECT_EQ(otherRelease.load(), ERROR_NOT_OWNER);
    EXPECT_EQ(otherRequest.load(), ERROR_TIMEOUT);

    EXPECT_EQ(DosReleaseMutexSem(mutex), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(mutex), NO_ERROR);
    // The two results still hold ERROR_TIMEOUT and ERROR_NOT_OWNER from the first thread, so
    // finding NO_ERROR in both proves this round stored them. The thread releases what it got,
    // which leaves the mutex without an owner for the last check.
    std::thread([&] {
        otherRequest = DosRequestMutexSem(mutex, ULONG(shortWait.count()));
        otherRelease = DosReleaseMutexSem(mutex);
    }).join();
    EXPECT_EQ(otherRequest.load(), NO_ERROR);
    EXPECT_EQ(otherRelease.load(), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(mutex), ERROR_NOT_OWNER);
    DosCloseMutexSem(mutex);
}

TEST(PlatformThreads, BeginThreadRunsWithDistinctIdsAndSleepDivisorShortensSleeps) {
    HEV done = nullptr;
    ASSERT_EQ(DosCreateEventSem(nullptr, &done, 0, 0), NO_ERROR);
    auto body = [](void* event) {
        // Deep enough to fail on the 32 KiB the callers ask for.
        volatile char stack[200 * 1024];
        // Touching both ends makes the thread really use the whole array of 204800 bytes, over six
        // times the 32768 asked for below. volatile keeps the compiler from dropping the writes.
        stack[0] = 1;
        stack[sizeof stack - 1] = stack[0];
        DosPostEventSem(static_cast<HEV>(event));
    };
    TID first = beginThread(body, 32768, done);
    TID second = beginThread(body, 32768, done);
    ASSERT_NE(first, TID(-1));
    ASSERT_NE(second, TID(-1));
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    ULONG posts = 0;
    // Both posts may fall before one reset or be split between two, so the counts are added up: 2
    // at once or 1 and 1 give the same total. A round whose wait times out adds 0, and shortWait
    // ends the loop if a thread never posts.
    for (auto until = Clock::now() + shortWait; posts < 2 && Clock::now() < until;) {
        DosWaitEventSem(done, 100);
        ULONG more = 0;
        DosResetEventSem(done, &more);
        posts += more;
    }
    EXPECT_EQ(posts, 2u);
    DosCloseEventSem(done);

    // With a divisor of 1000 the sleep of 60000 ms becomes 60 ms. The divisor goes back to 1
    // before the check, so later sleeps in this process last their full time.
    setSleepDivisor(1000);
    auto start = Clock::now();
    DosSleep(60000);  // a minute, divided
    setSleepDivisor(1);
    EXPECT_LT(Clock::now() - start, shortWait);
}

// ---------------------------------------------------------------- files

struct OpenCase {
    // One way of opening a file. exists decides whether the file is there beforehand, holding
    // "oldold"; action and contentAfter are compared only when rc is NO_ERROR. Opening without
    // truncating writes "new" over the first three bytes, which leaves "newold".
    const char* label;
    bool exists;
    ULONG flags;
    APIRET rc;
    ULONG action;
    const char* contentAfter;  // after writing "new"
};

TEST(PlatformFiles, OpenActions) {
    const OpenCase cases[] = {
        {"open existing", true, OPEN_ACTION_OPEN_IF_EXISTS, NO_ERROR, FILE_EXISTED, "newold"},
        {"open missing", false, OPEN_ACTION_OPEN_IF_EXISTS, ERROR_FILE_NOT_FOUND, 0, nullptr},
        {"create missing", false, OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, NO_ERROR,
         FILE_CREATED, "new"},
        {"replace existing", true, OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
         NO_ERROR, FILE_TRUNCATED, "new"},
        {"replace missing", false, OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
         NO_ERROR, FILE_CREATED, "new"},
        {"fail if exists", true, OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
         ERROR_OPEN_FAILED, 0, nullptr},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.label);
        varneltest::TempDir dir;
        if (c.exists) dir.write("f", "oldold");
        HFILE handle = 0;
        ULONG action = 0;
        APIRET rc = DosOpen(dir.file("f").c_str(), &handle, &action, 0, 0, c.flags,
                            OPEN_SHARE_DENYWRITE | OPEN_ACCESS_WRITEONLY, nullptr);
        ASSERT_EQ(rc, c.rc);
        if (rc != NO_ERROR) {
            // A refused open must not leave a usable handle behind; 0 stands for no file, and
            // DosWrite refuses it as invalid.
            EXPECT_EQ(handle, 0u);
            continue;
        }
        // Handles here are descriptor numbers, so a new one must lie above 0, 1 and 2, the
        // standard streams.
        EXPECT_GT(handle, 2u);
        EXPECT_EQ(action, c.action);
        ULONG written = 0;
        EXPECT_EQ(DosWrite(handle, "new", 3, &written), NO_ERROR);
        EXPECT_EQ(written, 3u);
        EXPECT_EQ(DosClose(handle), NO_ERROR);
        EXPECT_EQ(dir.read("f"), c.contentAfter);
    }
}

TEST(PlatformFiles, AppendAtEndAndReadBack) {
    varneltest::TempDir dir;
    dir.write("log", "first\r\n");
    HFILE handle = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen(dir.file("log").c_str(), &handle, &action, 0, 0,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                      OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE, nullptr),
              NO_ERROR);
    ULONG position = 0;
    ASSERT_EQ(DosSetFilePtr(handle, 0, FILE_END, &position), NO_ERROR);
    // "first\r\n" is seven bytes, so the end is at offset 7. The eight bytes of "second\r\n" must
    // land there and not over the start, which the read from the beginning then shows.
    EXPECT_EQ(position, 7u);
    ULONG count = 0;
    ASSERT_EQ(DosWrite(handle, "second\r\n", 8, &count), NO_ERROR);
    ASSERT_EQ(DosSetFilePtr(handle, 0, FILE_BEGIN, &position), NO_ERROR);
    char buffer[64] = {};
    ASSERT_EQ(DosRead(handle, buffer, sizeof buffer, &count), NO_ERROR);
    EXPECT_EQ(std::string(buffer, count), "first\r\nsecond\r\n");
    DosClose(handle);

    // The number was valid until the close just above; a write through it must now fail instead of
    // reaching whatever might get that number next.
    EXPECT_EQ(DosWrite(handle, "x", 1, &count), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosWrite(0, "x", 1, &count), ERROR_INVALID_HANDLE);
}

// A private file (a log) is never opened through a symbolic link in the
// last component, whatever the open action, and the link's target is left
// alone; a link in a folder above it is followed. New files are owner-only,
// existing ones keep their mode. DosOpen still follows links.
TEST(PlatformFiles, PrivateFilesRefuseLinksAndAreOwnerOnly) {
    constexpr ULONG replace = OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
    constexpr ULONG append = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
    constexpr ULONG mode = OPEN_SHARE_DENYWRITE | OPEN_ACCESS_WRITEONLY;
    struct Row {
        // modeAfter is checked only for rows that open, so the refused ones carry 0. targetAfter
        // serves twice: it decides whether "target" is written beforehand and what must be there
        // at the end.
        const char* what;
        const char* name;  // in the test's folder
        ULONG flags;
        APIRET rc;
        mode_t modeAfter;         // of the file written, when opened
        const char* targetAfter;  // "target"'s contents afterwards; nullptr: not there
    };
    const Row rows[] = {
        {"link to a file, replace", "link", replace, openRefusedLink, 0, "kept"},
        {"link to a file, append", "link", append, openRefusedLink, 0, "kept"},
        {"link to no file", "dangling", replace, openRefusedLink, 0, nullptr},
        {"new file", "new.log", replace, NO_ERROR, 0600, "kept"},
        {"existing file keeps its mode", "existing.log", replace, NO_ERROR, 0644, "kept"},
        {"link to a folder above", "folder/new.log", append, NO_ERROR, 0600, "kept"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        varneltest::TempDir dir;
        dir.write("existing.log", "old");
        // Sets the mode outright, so the 0644 expected afterwards doesn't depend on the umask that
        // was in force when the file was written.
        ASSERT_EQ(chmod(dir.file("existing.log").c_str(), 0644), 0);
        ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
        ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("folder").c_str()), 0);
        ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
        // Both links point to "target", and only the row decides whether it exists. In the
        // "dangling" row it doesn't, so an open that followed the link would create it and the
        // check for its absence would fail.
        ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("dangling").c_str()), 0);
        if (row.targetAfter != nullptr) dir.write("target", "kept");

        HFILE handle = 0;
        ULONG action = 0;
        // With a umask of 022 a file created with the usual 0666 would come out as 0644, so
        // finding 0600 shows that the call itself asks for owner-only. The old umask is put back
        // before the assertion, which may leave the test early.
        const mode_t before = umask(022);
        const APIRET rc =
            openPrivateFile(dir.file(row.name).c_str(), &handle, &action, row.flags, mode);
        umask(before);
        ASSERT_EQ(rc, row.rc);
        if (rc == NO_ERROR) {
            ULONG written = 0;
            EXPECT_EQ(DosWrite(handle, "new", 3, &written), NO_ERROR);
            DosClose(handle);
            struct stat st {};
            ASSERT_EQ(stat(dir.file(row.name).c_str(), &st), 0);
            // The mask drops the file type and keeps the permission, set-id and sticky bits, so
            // none of those may be added unnoticed either.
            EXPECT_EQ(st.st_mode & 07777, row.modeAfter);
        } else {
            EXPECT_EQ(handle, 0u);
        }
        if (row.targetAfter != nullptr) {
            EXPECT_EQ(dir.read("target"), row.targetAfter);
        } else {
            EXPECT_FALSE(dir.exists("target"));
        }
    }

    // The counterpart to the rows above: the same kind of link, opened with DosOpen, must succeed.
    varneltest::TempDir dir;
    dir.write("target", "kept");
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    HFILE handle = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen(dir.file("link").c_str(), &handle, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READONLY, nullptr),
              NO_ERROR);
    DosClose(handle);
}

TEST(PlatformFiles, ComNamesOpenTheConfiguredDevice) {
    PtyPair pty;
    // The variable is set in capitals and the port opened as "com7", so the lookup has to ignore
    // case. It is removed before the first assertion, so a failure can't leave it behind for other
    // tests.
    setenv("VARNEL_COM7", pty.slaveName.c_str(), 1);
    HFILE handle = 0;
    ULONG action = 0;
    APIRET rc = DosOpen("com7", &handle, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                        OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE, nullptr);
    unsetenv("VARNEL_COM7");
    ASSERT_EQ(rc, NO_ERROR);
    EXPECT_GT(handle, 2u);
    ULONG count = 0;
    ASSERT_EQ(DosWrite(handle, "hi", 2, &count), NO_ERROR);
    EXPECT_EQ(pty.drain(shortWait), "hi");
    DosClose(handle);

    // Not port names: looked up as ordinary files, which don't exist here.
    for (const char* name : {"COM0", "COM100", "COM07", "COMX", "COM"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(DosOpen(name, &handle, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, 0x42, nullptr),
                  ERROR_FILE_NOT_FOUND);
    }
}

// ---------------------------------------------------------------- the line

TEST(PlatformLine, ReadWaitsForOneByteOrTheTimeout) {
    PtyPair pty;
    ASSERT_EQ(setTimeouts(HFILE(pty.slave), 20, 20), NO_ERROR);
    char buffer[16];
    ULONG count = 99;
    auto start = Clock::now();
    // Running out of time is not an error: the call returns NO_ERROR with a count of 0. The
    // timeout is 200 ms, and the lower bound of 150 ms leaves room for coarse timing.
    EXPECT_EQ(DosRead(HFILE(pty.slave), buffer, sizeof buffer, &count), NO_ERROR);
    EXPECT_EQ(count, 0u);
    EXPECT_GE(Clock::now() - start, 150ms);
    EXPECT_LT(Clock::now() - start, shortWait);

    // Raw: CR and LF arrive as typed, nothing is echoed.
    ASSERT_EQ(write(pty.master, "a\r\n", 3), 3);
    ASSERT_EQ(setTimeouts(HFILE(pty.slave), 6000, 20), NO_ERROR);  // a minute: must not be used
    start = Clock::now();
    ASSERT_EQ(DosRead(HFILE(pty.slave), buffer, sizeof buffer, &count), NO_ERROR);
    EXPECT_LT(Clock::now() - start, shortWait);
    EXPECT_EQ(std::string(buffer, count), "a\r\n");
    EXPECT_EQ(pty.drain(100ms), "");

    // A read asks for at most count bytes.
    ASSERT_EQ(write(pty.master, "xyz", 3), 3);
    // Three bytes are waiting and two are asked for; the third must not be written past the
    // requested length.
    ASSERT_EQ(DosRead(HFILE(pty.slave), buffer, 2, &count), NO_ERROR);
    EXPECT_EQ(std::string(buffer, count), "xy");
}

TEST(PlatformLine, WriteToALineNobodyReadsGivesUpAtTheTimeout) {
    PtyPair pty;
    ASSERT_EQ(setTimeouts(HFILE(pty.slave), 20, 20), NO_ERROR);
    // A megabyte is far more than a pty buffers, and nothing reads the master, so the write has to
    // stop partway. It still returns NO_ERROR, which means a caller learns of the loss only from
    // the count.
    std::vector<char> block(1 << 20, 'x');
    ULONG count = 0;
    auto start = Clock::now();
    EXPECT_EQ(DosWrite(HFILE(pty.slave), block.data(), ULONG(block.size()), &count), NO_ERROR);
    EXPECT_LT(Clock::now() - start, shortWait);
    EXPECT_LT(count, block.size());

    // Full: the next write takes nothing and still returns.
    ULONG more = 99;
    EXPECT_EQ(DosWrite(HFILE(pty.slave), block.data(), 100, &more), NO_ERROR);
    EXPECT_EQ(more, 0u);
}

TEST(PlatformLine, HangUpOfAPtyIsABrokenPipeAndDropsCarrier) {
    PtyPair pty;
    HFILE line = HFILE(pty.slave);
    ASSERT_EQ(setTimeouts(line, 20, 20), NO_ERROR);
    APIRET rc;
    EXPECT_EQ(modemInput(line, &rc) & DCD_ON, DCD_ON);
    EXPECT_EQ(rc, NO_ERROR);
    char buffer[8];
    ULONG count = 99;
    ASSERT_EQ(write(pty.master, "z", 1), 1);  // the line is in use before it drops
    ASSERT_EQ(DosRead(line, buffer, sizeof buffer, &count), NO_ERROR);
    ASSERT_EQ(count, 1u);

    pty.closeMaster();
    // A hang-up shows as a cleared DCD_ON bit in a query that itself succeeds, while reads and
    // writes fail with ERROR_BROKEN_PIPE. Code that looks only at the query's return code would
    // miss it.
    EXPECT_EQ(modemInput(line, &rc) & DCD_ON, 0);
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_EQ(DosRead(line, buffer, sizeof buffer, &count), ERROR_BROKEN_PIPE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(DosWrite(line, "x", 1, &count), ERROR_BROKEN_PIPE);

    modemInput(0, &rc);
    EXPECT_EQ(rc, ERROR_INVALID_HANDLE);
}

// A whole write to a pty slave can only succeed while its master is open, so
// it answers the carrier query right after it; any later query, or one after
// another call on the line, must ask again and see the hang-up.
TEST(PlatformLine, AWholeWriteAnswersOnlyTheCarrierQueryRightAfterIt) {
    // Without the read, the first query may be answered from the write and the one after the close
    // must look again. With the read, no query is made until after the close, so the write's
    // answer must already have been dropped.
    for (bool readBetween : {false, true}) {
        SCOPED_TRACE(readBetween ? "a read between" : "the query right after");
        PtyPair pty;
        HFILE line = HFILE(pty.slave);
        ASSERT_EQ(setTimeouts(line, 20, 20), NO_ERROR);
        ULONG count = 0;
        ASSERT_EQ(DosWrite(line, "y", 1, &count), NO_ERROR);
        ASSERT_EQ(count, 1u);
        APIRET rc;
        if (readBetween) {
            char buffer[8];
            ASSERT_EQ(DosRead(line, buffer, sizeof buffer, &count), NO_ERROR);
            EXPECT_EQ(count, 0u);
        } else {
            EXPECT_EQ(modemInput(line, &rc) & DCD_ON, DCD_ON);
            EXPECT_EQ(rc, NO_ERROR);
        }
        EXPECT_EQ(pty.drain(shortWait), "y");
        pty.closeMaster();
        EXPECT_EQ(modemInput(line, &rc) & DCD_ON, 0);
        EXPECT_EQ(rc, NO_ERROR);
        // Closed as the program closes handles, so the platform forgets it
        // before the next pty gets the same number.
        EXPECT_EQ(DosClose(line), NO_ERROR);
        // The line was closed through DosClose, so the destructor must not close the same number a
        // second time.
        pty.slave = -1;
    }
}

TEST(PlatformLine, ControlBlockSetsRawModeAndKeepsHandshakeAsRead) {
    PtyPair pty;
    // PtyPair opens its slave raw, so the test first turns on the settings raw mode has to remove.
    // Otherwise the checks below would pass even if the control block changed nothing.
    termios cooked{};
    tcgetattr(pty.slave, &cooked);
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cooked.c_iflag |= ICRNL | IXON;
    cooked.c_oflag |= OPOST | ONLCR;
    tcsetattr(pty.slave, TCSANOW, &cooked);

    HFILE line = HFILE(pty.slave);
    LINECONTROL format{8, 0, 0};
    ULONG length = sizeof format;
    EXPECT_EQ(
        DosDevIOCtl(line, IOCTL_ASYNC, ASYNC_SETLINECTRL, &format, 3, &length, nullptr, 0, nullptr),
        NO_ERROR);
    DCBINFO before{};
    length = sizeof before;
    ASSERT_EQ(
        DosDevIOCtl(line, IOCTL_ASYNC, ASYNC_GETDCBINFO, nullptr, 0, nullptr, &before, 12, &length),
        NO_ERROR);
    EXPECT_EQ(before.fbFlowReplace & 0x01, 0x01);  // IXON was on
    // Hands the handshake byte back just as it was read, so the comparison after the second read
    // shows whether it survives the round trip. The timeouts of 150 are 1.5 seconds.
    ASSERT_EQ(setTimeouts(line, 150, 150, before.fbCtlHndShake), NO_ERROR);

    termios now{};
    tcgetattr(pty.slave, &now);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(now.c_iflag & (ICRNL | IXON | IXOFF), 0u);
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
    EXPECT_EQ(now.c_cflag & CSIZE, tcflag_t(CS8));

    DCBINFO after{};
    ASSERT_EQ(
        DosDevIOCtl(line, IOCTL_ASYNC, ASYNC_GETDCBINFO, nullptr, 0, nullptr, &after, 12, &length),
        NO_ERROR);
    EXPECT_EQ(after.usReadTimeout, 150);
    EXPECT_EQ(after.usWriteTimeout, 150);
    EXPECT_EQ(after.fbCtlHndShake, before.fbCtlHndShake);
    EXPECT_EQ(after.fbFlowReplace & 0x3F, 0);
    EXPECT_EQ(after.fbTimeout & 0x07, 0x04);

    // Output is not processed: LF stays LF.
    ULONG count = 0;
    ASSERT_EQ(DosWrite(line, "a\n", 2, &count), NO_ERROR);
    EXPECT_EQ(pty.drain(shortWait), "a\n");
}

// A connected loopback pair: the accepted end and the tcpip:: client end.
struct SocketPair {
    int server = -1;
    int client = -1;
    // The zeroed address leaves the port at 0, so the system picks a free one, and getsockname
    // reads it back for the client. The client connects through the tcpip calls under test, and
    // any failure aborts, as in PtyPair.
    SocketPair() {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        tcpip::IpAddress to{};
        if (!tcpip::parseNumericAddress("127.0.0.1", &to)) std::abort();
        const int started = tcpip::startConnect(to, ntohs(address.sin_port), &client);
        int index = -1;
        // A result of 1 means the connect is still under way and has to be waited for and
        // finished; a negative one means it failed, and any other needs no wait.
        if (started == 1 && (tcpip::waitForConnects(&client, 1, 0, 10000, &index) !=
                                 tcpip::ConnectWait::socketDone ||
                             tcpip::finishConnect(client) != 0)) {
            std::abort();
        }
        if (started < 0) std::abort();
        // The client is connected by now, so its connection is already queued on the listener. The
        // accepted socket is independent of the listener, which can be closed straight away.
        server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
    }
    ~SocketPair() {
        if (server >= 0) close(server);
        close(client);  // the test's own cleanup; the program never closes it
    }
};

// True once the thread is asleep in the kernel (blocked in a call).
bool threadSleeping(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
    FILE* stat = std::fopen(path, "r");
    if (!stat) return false;
    char line[512] = {};
    bool sleeping = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    // The thread's name may itself contain a bracket, so the last one is searched for: in "12 (a)
    // b) S 1" the first would give the wrong field. A thread that is gone has no such file, and
    // the function then returns false.
    const char* state = std::strrchr(line, ')');  // the state follows "(name)"
    return sleeping && state && state[1] == ' ' && state[2] == 'S';
}

TEST(PlatformSockets, SocloseWakesABlockedRecvAndLaterSendsFail) {
    SocketPair pair;
    ASSERT_GT(pair.client, 2);
    // 0 means the reader has not stored its id yet. The -2 in received is a value recv doesn't
    // return, so it stands for a call that is still blocked.
    std::atomic<pid_t> readerId{0};
    std::atomic<int> received{-2};
    std::thread reader([&] {
        readerId = gettid();
        char buffer[16];
        received = tcpip::recv(pair.client, buffer, sizeof buffer, 0);
    });
    auto until = Clock::now() + shortWait;
    // Waiting for the id alone isn't enough, since the reader could still be on its way into recv;
    // the close has to hit a call that is already blocked. The time limit keeps a reader that
    // never sleeps from hanging the test.
    while ((readerId == 0 || !threadSleeping(readerId)) && Clock::now() < until) {
        std::this_thread::yield();
    }
    EXPECT_EQ(received.load(), -2);  // still blocked
    EXPECT_EQ(tcpip::soclose(pair.client), 0);
    reader.join();
    EXPECT_EQ(received.load(), 0);
    EXPECT_EQ(tcpip::send(pair.client, "late", 4, 0), -1);
    // soclose shuts the connection down but leaves the descriptor open, so its number can't be
    // handed to a new file while another thread might still use it. That is also why SocketPair
    // closes the client itself.
    EXPECT_GE(fcntl(pair.client, F_GETFD), 0);  // still reserved, so never reused
}

TEST(PlatformSockets, SocketAsALineReadsSendsAndSeesThePeerLeave) {
    SocketPair pair;
    HFILE line = HFILE(pair.client);
    ASSERT_EQ(setTimeouts(line, 20, 20), NO_ERROR);
    APIRET rc;
    EXPECT_EQ(modemInput(line, &rc) & DCD_ON, DCD_ON);
    char buffer[8];
    ULONG count = 99;
    EXPECT_EQ(DosRead(line, buffer, sizeof buffer, &count), NO_ERROR);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(::send(pair.server, "ok", 2, 0), 2);
    EXPECT_EQ(DosRead(line, buffer, sizeof buffer, &count), NO_ERROR);
    EXPECT_EQ(std::string(buffer, count), "ok");

    // Closing the accepted end is the socket's form of a hang-up, and the line must report it just
    // as a pty does: carrier off, then a broken pipe on reading. The -1 keeps the destructor from
    // closing it again.
    close(pair.server);
    pair.server = -1;
    EXPECT_EQ(modemInput(line, &rc) & DCD_ON, 0);
    EXPECT_EQ(DosRead(line, buffer, sizeof buffer, &count), ERROR_BROKEN_PIPE);
}

// One text and what parsing must make of it. Where family is none, parsing has to return false and
// leave the address without a family, and formatting that address has to give an empty text of
// length 0.
struct AddressCase {
    const char* text;
    tcpip::AddressFamily family;  // none: not an address, a name to look up
    const char* formatted;
};

TEST(PlatformSockets, NumericAddressesAndTheirText) {
    using tcpip::AddressFamily;
    const AddressCase cases[] = {
        {"127.0.0.1", AddressFamily::ipv4, "127.0.0.1"},
        {"10.1.2.3", AddressFamily::ipv4, "10.1.2.3"},
        {"127.1", AddressFamily::ipv4, "127.0.0.1"},  // the short forms stay addresses
        {"0x7f000001", AddressFamily::ipv4, "127.0.0.1"},
        {"255.255.255.255", AddressFamily::ipv4, "255.255.255.255"},
        {"::1", AddressFamily::ipv6, "::1"},
        {"2001:DB8:0:0:0:0:0:7", AddressFamily::ipv6, "2001:db8::7"},
        {"::ffff:192.0.2.1", AddressFamily::ipv6, "::ffff:192.0.2.1"},
        {"fe80::1%lo", AddressFamily::ipv6, "fe80::1%lo"},
        {"1.2.3.x", AddressFamily::none, ""},
        {"1984.is", AddressFamily::none, ""},
        {"20forbeers.com", AddressFamily::none, ""},
        {"3com.example", AddressFamily::none, ""},
        {"10.0.0.256", AddressFamily::none, ""},
        {"1.2.3.4 ", AddressFamily::none, ""},
        {"1.2.3.4 x", AddressFamily::none, ""},
        {"2001:db8::zz", AddressFamily::none, ""},
        {"1:2:3:4:5:6:7:8:9", AddressFamily::none, ""},
        {"::1%", AddressFamily::none, ""},
        {"", AddressFamily::none, ""},
        {"localhost", AddressFamily::none, ""},
    };
    for (const AddressCase& c : cases) {
        tcpip::IpAddress address{};
        EXPECT_EQ(tcpip::parseNumericAddress(c.text, &address), c.family != AddressFamily::none)
            << c.text;
        EXPECT_EQ(address.family, c.family) << c.text;
        char text[tcpip::addressTextSize];
        const int length = tcpip::formatAddress(address, text);
        EXPECT_EQ(std::string(text, size_t(length)), c.formatted) << c.text;
    }
}

TEST(PlatformSockets, ResolverAnswersLocally) {
    EXPECT_EQ(tcpip::sock_init(), 0);
    // 23 is 0x0017; with its two bytes swapped it reads 0x1700 on a little-endian machine.
    EXPECT_EQ(tcpip::toNetworkOrder(23), 0x1700);

    tcpip::HostEnt entry{};
    ASSERT_EQ(tcpip::resolveName("localhost", &entry), 0);
    ASSERT_GE(entry.list.count, 1);
    EXPECT_NE(entry.name[0], '\0');
    // Compares each address with those before it, byte for byte over the whole struct, so that no
    // address is offered twice for one name.
    for (int i = 0; i < entry.list.count; ++i) {
        EXPECT_NE(entry.list.addresses[i].family, tcpip::AddressFamily::none);
        for (int j = 0; j < i; ++j) {
            EXPECT_NE(std::memcmp(&entry.list.addresses[i], &entry.list.addresses[j],
                                  sizeof entry.list.addresses[i]),
                      0)
                << "each address once";
        }
    }
    // The .invalid domain is reserved for names that don't exist, so this lookup fails whatever
    // network the test runs on.
    EXPECT_EQ(tcpip::resolveName("no-such-host.invalid", &entry), 1);
    // A numeric text resolves to itself, whichever family.
    ASSERT_EQ(tcpip::resolveName("::1", &entry), 0);
    ASSERT_EQ(entry.list.count, 1);
    EXPECT_EQ(entry.list.addresses[0].family, tcpip::AddressFamily::ipv6);
    USHORT port = 0;
    EXPECT_EQ(tcpip::getservbyname("no-such-service-here", "tcp", &port), 1);
}

// The connect calls against a host that accepts, one that refuses and one
// that never answers, on both families; and the wait's eye on the caller.
TEST(PlatformSockets, NonBlockingConnectsAndTheirWait) {
    using varneltest::Loopback;
    for (const Loopback family : {Loopback::ipv4, Loopback::ipv6}) {
        const char* loopbackText = family == Loopback::ipv6 ? "::1" : "127.0.0.1";
        SCOPED_TRACE(loopbackText);
        tcpip::IpAddress loopback{};
        ASSERT_TRUE(tcpip::parseNumericAddress(loopbackText, &loopback));

        varneltest::ClosedPort refusing(family);
        int refused = -1;
        int index = -1;
        const int started = tcpip::startConnect(loopback, refusing.port(), &refused);
        // A refusal may show at once or only after the wait. socketDone says just that the attempt
        // is decided, not that it worked; finishConnect tells which, here with -1.
        if (started == 1) {
            ASSERT_EQ(tcpip::waitForConnects(&refused, 1, 0, 10000, &index),
                      tcpip::ConnectWait::socketDone);
            EXPECT_EQ(index, 0);
            EXPECT_EQ(tcpip::finishConnect(refused), -1);
            tcpip::closeSocket(refused);
        } else {
            EXPECT_EQ(started, -1) << "refused at once is as good";
        }

        varneltest::UnansweredPort silent(family);
        ASSERT_TRUE(silent.ready());
        int pending = -1;
        // This connect must stay pending, because the same socket serves three waits: one that
        // times out, one beside a host that answers, and one ended by the caller's hang-up. It is
        // closed only at the end of the round.
        ASSERT_EQ(tcpip::startConnect(loopback, silent.port(), &pending), 1);
        const auto before = Clock::now();
        EXPECT_EQ(tcpip::waitForConnects(&pending, 1, 0, 200, &index),
                  tcpip::ConnectWait::timedOut);
        EXPECT_GE(Clock::now() - before, 150ms);

        // Beside the silent one, a host that answers: the wait names it.
        varneltest::ScriptedTelnetHost answeringHost({}, family);
        const uint16_t answering = answeringHost.port();
        int both[2] = {pending, -1};
        const int second = tcpip::startConnect(loopback, answering, &both[1]);
        ASSERT_GE(second, 0);
        if (second == 1) {
            ASSERT_EQ(tcpip::waitForConnects(both, 2, 0, 10000, &index),
                      tcpip::ConnectWait::socketDone);
            // The index is the position in the array passed in: the silent socket is 0 and the
            // answering one 1.
            EXPECT_EQ(index, 1);
        }
        EXPECT_EQ(tcpip::finishConnect(both[1]), 0);
        // The socket doesn't block while it connects, but code that reads and writes it afterwards
        // relies on blocking calls, so finishConnect has to clear the flag.
        EXPECT_EQ(fcntl(both[1], F_GETFL) & O_NONBLOCK, 0) << "blocks once connected";
        tcpip::closeSocket(both[1]);

        // A caller whose line goes dead ends the wait at once.
        PtyPair caller;
        std::thread hangUp([&] {
            std::this_thread::sleep_for(100ms);
            caller.closeMaster();
        });
        const auto waitStart = Clock::now();
        // The third argument is the caller's line to watch, which the waits above leave at 0. The
        // hang-up comes after about 100 ms, so the wait must end long before its limit of 20000
        // ms.
        EXPECT_EQ(tcpip::waitForConnects(&pending, 1, HFILE(caller.slave), 20000, &index),
                  tcpip::ConnectWait::callerEvent);
        EXPECT_LT(Clock::now() - waitStart, shortWait);
        hangUp.join();
        tcpip::closeSocket(pending);
    }
}

// ---------------------------------------------------------------- text files

TEST(PlatformTextFile, LinesLongLinesNulBytesAndNoFinalLineEnd) {
    varneltest::TempDir dir;
    std::string longLine(2500, 'L');
    // Four lines in one file: a short one with CR LF, one longer than the buffer, one with a NUL
    // inside and one without a line end. The NUL line is built with its length of 4, as the string
    // would otherwise stop after "a".
    std::string contents = "one\r\n" + longLine + "\n" + std::string("a\0b\n", 4) + "last";
    dir.write("drop", contents);
    TextFile* file = openTextFile(dir.file("drop").c_str());
    ASSERT_NE(file, nullptr);
    // Each line as the whole buffer, so bytes after an embedded NUL show too.
    std::vector<std::string> lines;
    char buffer[1024];
    // The '#' filling shows how far each call writes: everything after the terminating NUL must
    // still be '#', so the buffer is filled again before each read.
    std::memset(buffer, '#', sizeof buffer);
    while (readTextLine(file, buffer, sizeof buffer) == 0) {
        lines.emplace_back(buffer, sizeof buffer);
        std::memset(buffer, '#', sizeof buffer);
        // Stops a reader that keeps handing out lines without reaching the end of the file.
        ASSERT_LT(lines.size(), 10u);
    }
    closeTextFile(file);
    // Builds the whole expected buffer: the line, one NUL, then '#' up to 1024 bytes. For
    // "one\r\n" that is 5 bytes, the NUL and 1018 times '#'.
    auto piece = [](const std::string& bytes) {
        std::string expected = bytes + '\0';
        return expected + std::string(1024 - expected.size(), '#');
    };
    // The long line is one line, cut to what the buffer holds.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], piece("one\r\n"));
    EXPECT_EQ(lines[1], std::string(1023, 'L') + '\0');
    EXPECT_EQ(lines[2], piece(std::string("a\0b\n", 4)));
    EXPECT_EQ(lines[3], piece("last"));

    EXPECT_EQ(openTextFile(dir.file("missing").c_str()), nullptr);
}

// A line longer than the buffer is one line however its end falls: the
// buffer holds its start, and the rest (a CR LF cut after its CR too, also
// when the LF comes only with the next read of the file) is never a line of
// its own.
TEST(PlatformTextFile, ALongLineIsOneLineCut) {
    struct Row {
        const char* what;
        std::string contents;
        std::vector<std::string> lines;  // as read with room for 7 bytes
    };
    // 1363 lines "xx\n" put "abcdef\r" at the end of the reader's first read
    // of the file (4096 bytes).
    std::string filler;
    // 1363 lines of 3 bytes make 4089, and the 7 bytes of "abcdef\r" bring that to exactly 4096.
    // The LF belonging to that CR is then the first byte of the second read.
    for (int i = 0; i < 1363; ++i) filler += "xx\n";
    std::vector<std::string> acrossReads(1363, "xx\n");
    acrossReads.insert(acrossReads.end(), {"abcdef\r", "next\r\n"});
    // This line starts at offset 4089 and its LF stands at 4089 + 5010 = 9099, so it runs over the
    // ends of the reads at 4096 and 8192. The reader has to go on skipping through both before
    // "next" may start.
    std::string longAcrossReads = filler + "abcdefghij" + std::string(5000, 'k') + "\nnext\n";
    std::vector<std::string> longAcross(1363, "xx\n");
    longAcross.insert(longAcross.end(), {"abcdefg", "next\n"});
    const Row rows[] = {
        {"CR fills the buffer", "abcdef\r\nnext\r\n", {"abcdef\r", "next\r\n"}},
        {"CR fills the buffer, no LF", "abcdef\rXnext\nz", {"abcdef\r", "z"}},
        {"CR fills the buffer at the end of the file", "abcdef\r", {"abcdef\r"}},
        {"CR after a full buffer", "abcdefg\r\nz", {"abcdefg", "z"}},
        {"LF after a full buffer", "abcdefg\nz\n", {"abcdefg", "z\n"}},
        {"CR LF within the buffer", "abcde\r\nz", {"abcde\r\n", "z"}},
        {"long line, then the next", "abcdefghijklmnop\r\nSysop\r\n", {"abcdefg", "Sysop\r\n"}},
        {"long line without a line end", "abcdefghijklmnop", {"abcdefg"}},
        {"LF of the cut CR LF in the next read of the file", filler + "abcdef\r\nnext\r\n",
         acrossReads},
        {"long line across reads of the file", longAcrossReads, longAcross},
    };
    for (const Row& row : rows) {
        varneltest::TempDir dir;
        dir.write("drop", row.contents);
        TextFile* file = openTextFile(dir.file("drop").c_str());
        ASSERT_NE(file, nullptr) << row.what;
        std::vector<std::string> lines;
        // Eight bytes hold seven of the line and the NUL. That is why "abcdefghijklmnop" comes
        // back as "abcdefg" and "abcdef\r" just fits, with its LF left over to be skipped.
        char buffer[8];
        // The longest expected result is 1365 lines, so the limit of 2000 only stops a reader that
        // never reports the end.
        while (readTextLine(file, buffer, sizeof buffer) == 0 && lines.size() <= 2000) {
            lines.emplace_back(buffer);
        }
        closeTextFile(file);
        EXPECT_EQ(lines, row.lines) << row.what;
    }
}

TEST(PlatformTextFile, ADirectoryIsNoTextFile) {
    varneltest::TempDir dir;
    EXPECT_EQ(openTextFile(dir.file("").c_str()), nullptr);
}

// A file that can't be opened says why, in words for the sysop.
TEST(PlatformTextFile, RefusalSaysWhy) {
    varneltest::TempDir dir;
    dir.write("plain", "x\n");
    // A path that runs through a plain file ("plain/below") counts as not found, the same as a
    // missing name; only a folder gets words of its own.
    const struct {
        std::string path;
        std::string why;
    } rows[] = {
        {dir.file("missing"), "not found"},
        {dir.file("plain/below"), "not found"},
        {dir.path(), "a folder, not a file"},
    };
    for (const auto& row : rows) {
        const char* why = nullptr;
        EXPECT_EQ(openTextFile(row.path.c_str(), &why), nullptr) << row.path;
        EXPECT_EQ(std::string(why != nullptr ? why : "<none>"), row.why) << row.path;
    }
}

// ---------------------------------------------------------------- a program on a terminal

// One program per process, so one test: its terminal turns raw when it says
// so, and of a megabyte on its standard error the door keeps the last bytes,
// all of them read by the time it has ended.
TEST(PlatformProgram, RawTerminalAndTheLastOfItsStandardError) {
    // The script writes its megabyte of zero bytes and then its last words to standard error, and
    // only then makes the terminal raw. dd next waits for one byte, which keeps the program alive
    // until the test sends it, and the shell ends with 7.
    const char* const argv[] = {"sh", "-c",
                                "head -c 1000000 /dev/zero >&2; echo 'the last words' >&2; "
                                "stty raw -echo; dd bs=1 count=1 2>/dev/null; exit 7",
                                nullptr};
    int master = -1;
    ASSERT_EQ(startProgram(argv, "dumb", TerminalSize{24, 80, 0, 0}, &master),
              ProgramStart::started);
    EXPECT_EQ(waitTerminalRaw(20000), TerminalWait::raw);
    // This byte is what lets dd and then the shell finish. It is sent only after the terminal is
    // known to be raw, so it arrives without needing a line end.
    ASSERT_EQ(write(master, "x", 1), 1);
    ProgramEnd end{};
    ASSERT_TRUE(programEnded(20000, &end));
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 7);
    EXPECT_EQ(waitTerminalRaw(0), TerminalWait::ended);
    char errors[8192];
    const uint32_t count = programErrors(errors, sizeof errors);
    // The buffer has room for 8192 bytes, so the 4096 is the limit of what is kept. The closing
    // text takes 15 of them, and the other 4081 are the last of the zero bytes.
    ASSERT_EQ(count, 4096u);
    const std::string kept(errors, count);
    EXPECT_EQ(kept, std::string(4096 - 15, '\0') + "the last words\n");
    char small[16];
    // A smaller buffer gets the newest bytes, not the oldest: 16 bytes hold the 15 of the last
    // line and a NUL.
    EXPECT_EQ(programErrors(small, sizeof small), 15u);
    EXPECT_STREQ(small, "the last words\n");
    ProgramEnd again{};
    // Stopping a program that has already ended still succeeds and reports the same end as before.
    EXPECT_TRUE(stopProgram(&again));
    EXPECT_EQ(again.status, 7);
}

// ---------------------------------------------------------------- keyboard

// Runs in a child with a pty as stdin: raw mode, then back to exactly the
// settings stdin had.
TEST(PlatformKeyboardDeathTest, RawModeAndRestoreOnATerminal) {
    // The threadsafe style runs the test program afresh for the child instead of only forking, so
    // the child doesn't start with a copy of a process that may have had other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Assertions made in the child wouldn't reach the parent, so each failing step leaves with its
    // own code from 10 to 18 and the code in the failure message names the step.
    auto child = [] {
        PtyPair pty;
        termios start{};
        tcgetattr(pty.slave, &start);
        start.c_lflag |= ICANON | ECHO | ISIG;
        start.c_iflag |= ICRNL | IXON;
        start.c_oflag |= OPOST | ONLCR;
        tcsetattr(pty.slave, TCSANOW, &start);
        dup2(pty.slave, 0);
        // Read back from descriptor 0 after the change, so the comparison at the end uses the
        // settings the terminal really took and not the ones asked for.
        tcgetattr(0, &start);

        KBDINFO info{};
        info.cb = sizeof info;
        if (KbdGetStatus(&info, 0) != NO_ERROR) _exit(10);
        info.fsMask = KEYBOARD_ECHO_OFF | KEYBOARD_BINARY_MODE;
        if (KbdSetStatus(&info, 0) != NO_ERROR) _exit(11);
        termios raw{};
        tcgetattr(0, &raw);
        if (raw.c_lflag & (ECHO | ICANON | ISIG)) _exit(12);
        if (raw.c_iflag & (IXON | ICRNL)) _exit(13);
        if (!(raw.c_oflag & OPOST)) _exit(14);  // output left alone

        // A CR is the telling key: with ICRNL still on it would arrive as LF.
        if (write(pty.master, "\r", 1) != 1) _exit(15);
        KBDKEYINFO key{};
        if (KbdCharIn(&key, IO_WAIT, 0) != NO_ERROR || key.chChar != '\r') _exit(16);

        KbdGetStatus(&info, 0);
        info.fsMask = KEYBOARD_ECHO_ON | KEYBOARD_ASCII_MODE;
        if (KbdSetStatus(&info, 0) != NO_ERROR) _exit(17);
        termios back{};
        tcgetattr(0, &back);
        // The control characters are compared too, because switching to raw mode may change the
        // minimum count and the timer stored among them.
        if (back.c_lflag != start.c_lflag || back.c_iflag != start.c_iflag ||
            std::memcmp(back.c_cc, start.c_cc, sizeof back.c_cc) != 0)
            _exit(18);
        _exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(PlatformKeyboard, NotATerminalChangesNothingAndSucceeds) {
    // Under the test runner stdin is not a terminal (or the parent's one is
    // left as it was by the restoring call below).
    if (isatty(0)) GTEST_SKIP() << "stdin is a terminal";
    KBDINFO info{};
    info.cb = sizeof info;
    EXPECT_EQ(KbdGetStatus(&info, 0), NO_ERROR);
    info.fsMask = KEYBOARD_ECHO_OFF | KEYBOARD_BINARY_MODE;
    EXPECT_EQ(KbdSetStatus(&info, 0), NO_ERROR);
    info.fsMask = KEYBOARD_ECHO_ON | KEYBOARD_ASCII_MODE;
    EXPECT_EQ(KbdSetStatus(&info, 0), NO_ERROR);
    // The same call with keyboard handle 1 must be refused, even though handle 0 succeeds without
    // a terminal.
    EXPECT_EQ(KbdGetStatus(&info, 1), ERROR_KBD_INVALID_HANDLE);
}

// ---------------------------------------------------------------- exit list

void writeMarker(ULONG) {
    ULONG count;
    DosWrite(2, "routine ran\n", 12, &count);
    DosExitList(EXLST_EXIT, nullptr);
}

TEST(PlatformExitListDeathTest, RoutineRunsOnceHoweverTheProcessEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto viaEndProcess = [] {
        DosExitList(EXLST_ADD | 0x0200, writeMarker);
        // Another thread keeps making platform calls; it must park, not run on.
        std::thread([] {
            for (;;) {
                ULONG count;
                DosWrite(2, "other\n", 6, &count);
                DosSleep(1);
            }
        }).detach();
        DosSleep(20);
        endProcess(3);
    };
    // The pattern allows any number of lines from the other thread, then exactly one from the
    // routine and nothing after it. A second run of the routine, or a thread still writing once it
    // has run, would break the match.
    EXPECT_EXIT(viaEndProcess(), testing::ExitedWithCode(3), "^(other\n)*routine ran\n$");

    // The same routine must also run when the process leaves through the C library's exit and not
    // through endProcess, again once and with the exit code kept.
    auto viaExit = [] {
        DosExitList(EXLST_ADD | 0x0200, writeMarker);
        std::exit(4);
    };
    EXPECT_EXIT(viaExit(), testing::ExitedWithCode(4), "^routine ran\n$");
}

// A screen write that is under way when the process begins to end completes
// before the exit routine runs (which may close what the write is using).
namespace drain {
constexpr size_t total = 256 * 1024;  // bytes, several pipe buffers
int readEnd = -1;
// The reader holds this lock from taking bytes out of the pipe until they are added to drained.
// Without it the check could run in between and miss bytes that are in neither place.
std::mutex counted;
size_t drained = 0;  // guarded by counted

// The write is complete when what was read so far and what still waits in the pipe add up to
// total: 200000 drained and 62144 pending make 262144. Anything less means the process went on in
// the middle of the write.
void checkWriteFinished(ULONG) {
    int pending = 0;
    std::lock_guard<std::mutex> held(counted);
    ioctl(readEnd, FIONREAD, &pending);
    const char* verdict = drained + size_t(pending) == total ? "complete\n" : "partial\n";
    ULONG count;
    DosWrite(2, verdict, ULONG(std::strlen(verdict)), &count);
}
}  // namespace drain

TEST(PlatformExitListDeathTest, RoutineWaitsForAWriteUnderWay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        int p[2];
        if (pipe(p) != 0) _exit(10);
        drain::readEnd = p[0];
        dup2(p[1], 1);
        // The reader thread reads while it holds the lock, so a read that blocked there would also
        // block the exit routine's check.
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        DosExitList(EXLST_ADD, drain::checkWriteFinished);
        std::thread([] {
            static std::vector<char> block(drain::total, 'w');
            ULONG count;
            DosWrite(1, block.data(), ULONG(block.size()), &count);
            DosSleep(SEM_INDEFINITE_WAIT);
        }).detach();
        // The writer is stuck once the pipe is full.
        int capacity = fcntl(p[0], F_GETPIPE_SZ);
        int pending = 0;
        // endProcess must not be called before the write is really under way. A full pipe proves
        // it is, since total is larger than what the pipe holds; code 11 tells of a pipe that
        // never filled.
        for (auto until = Clock::now() + shortWait; pending < capacity && Clock::now() < until;) {
            ioctl(p[0], FIONREAD, &pending);
        }
        if (pending < capacity) _exit(11);
        // Only once the process is ending does anyone empty the pipe.
        std::thread([] {
            while (!processEnding()) std::this_thread::yield();
            for (;;) {
                pollfd wait{drain::readEnd, POLLIN, 0};
                poll(&wait, 1, -1);
                char chunk[4096];
                std::lock_guard<std::mutex> held(drain::counted);
                ssize_t n = read(drain::readEnd, chunk, sizeof chunk);
                if (n > 0) drain::drained += size_t(n);
            }
        }).detach();
        endProcess(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "^complete\n$");
}

// While the process ends, the screen and a line that take nothing each get
// one bounded try, and none at all once they ran out of time: the routine
// goes on with what it could write, and files still take everything.
namespace ending {
// An exit routine gets only a number as its argument, so the child leaves the two descriptors here
// before it ends the process.
int line = -1;
int file = -1;

void writeToStuckOutputs(ULONG) {
    const char text[] = "statistics\r\n";
    const ULONG length = sizeof text - 1;
    bool bounded = true;
    // The first round meets outputs that still have their one try, the second outputs that have
    // used it up. Both must give NO_ERROR with nothing written, for the screen as well as the
    // line.
    for (int round = 0; round < 2; ++round) {
        for (HFILE handle : {HFILE(1), HFILE(line)}) {
            // Starts at the full length, so a call that returned without storing a count would
            // look like a complete write and fail the check.
            ULONG count = length;
            const APIRET rc = DosWrite(handle, text, length, &count);
            bounded = bounded && rc == NO_ERROR && count == 0;
        }
        ULONG count = 0;
        // Even a call that brings its own, much longer limit must come back with nothing written
        // once the process is ending.
        bounded = bounded && writeWithin(1, text, length, &count, 60000) == NO_ERROR && count == 0;
    }
    ULONG count = 0;
    const bool fileTookAll =
        DosWrite(HFILE(file), text, length, &count) == NO_ERROR && count == length;
    const char* verdict = bounded && fileTookAll ? "bounded\n" : "not bounded\n";
    DosWrite(2, verdict, ULONG(std::strlen(verdict)), &count);
}
}  // namespace ending

TEST(PlatformExitListDeathTest, EndingWritesToStuckOutputsAreBounded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        int screen[2];
        int lines[2];
        if (pipe(screen) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, lines) != 0) _exit(10);
        std::fflush(stdout);  // nothing of the test's own may wait for the full screen
        dup2(screen[1], 1);
        // Fill both; nobody reads them.
        for (int fd : {1, lines[0]}) {
            // Without blocking, the loop can write until the output is full and then stop. The old
            // flags are put back because the case under test is a write to a full output that
            // would block.
            const int flags = fcntl(fd, F_GETFL);
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            char block[4096] = {};
            while (write(fd, block, sizeof block) > 0) {
            }
            fcntl(fd, F_SETFL, flags);
        }
        ending::line = lines[0];
        char name[] = "/tmp/varnel-ending-XXXXXX";
        ending::file = mkstemp(name);
        // The file stays usable through its descriptor after the name is gone, so nothing is left
        // in the folder although the child ends without any cleanup of its own.
        unlink(name);
        DosExitList(EXLST_ADD, ending::writeToStuckOutputs);
        endProcess(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "^bounded\n$");
}

}  // namespace
