// Files, the screen and the caller's line as byte streams. A file or the
// screen takes every byte it is given; the caller's line (a tty, a pty slave,
// a socket or a FIFO) is read and written with time-outs, so no thread ever
// blocks on a caller who stopped reading or a line that went quiet.
#include "platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/exitlist.h"
#include "platform/linetable.h"

namespace platform {
namespace {

constexpr int lineTableSize = 1024;  // descriptors; larger ones are looked at on every call

constexpr uint8_t kindUnknown = 0;  // LineSlot::kind before the descriptor is seen
constexpr int viewNotYet = -1;      // LineSlot::view before the first read or write
constexpr int viewNone = -2;        // no private description could be made

// What the platform knows about one descriptor: its kind, the line's own
// settings, and a private non-blocking open file description of the same
// device. The description the BBS handed over may be shared with the BBS
// itself, so its O_NONBLOCK flag must not be flipped; a second description of
// the device can be non-blocking without anyone noticing.
struct LineSlot {
    std::atomic<uint8_t> kind{kindUnknown};  // LineKind + 1 once learned
    std::atomic<USHORT> readCs{defaultLineTimeoutCs};
    std::atomic<USHORT> writeCs{defaultLineTimeoutCs};
    std::atomic<int> view{viewNotYet};
    // A write to it ran out of time while the process was ending: it is not
    // waited for again.
    std::atomic<bool> stalledAtEnd{false};
};

LineSlot lineTable[lineTableSize];

// The line this thread last wrote whole to a pty slave, while no other line
// call came after it (see takeOpenProof); -1 when none.
thread_local int openProof = -1;

LineSlot* slotFor(int fd) {
    return fd >= 0 && fd < lineTableSize ? &lineTable[fd] : nullptr;
}

// The slave side of a Unix 98 pseudo-terminal (/dev/pts/N).
constexpr unsigned ptySlaveMajorFirst = 136;
constexpr unsigned ptySlaveMajorCount = 8;

LineKind kindOf(const struct stat& st) {
    if (S_ISCHR(st.st_mode)) {
        const unsigned group = major(st.st_rdev);
        return group >= ptySlaveMajorFirst && group < ptySlaveMajorFirst + ptySlaveMajorCount
                   ? LineKind::ptySlave
                   : LineKind::terminal;
    }
    if (S_ISSOCK(st.st_mode)) return LineKind::socket;
    if (S_ISFIFO(st.st_mode)) return LineKind::fifo;
    return LineKind::notALine;
}

// Looks the descriptor up with fstat and keeps the answer.
bool learnKind(int fd, LineKind* kind) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    *kind = kindOf(st);
    if (LineSlot* slot = slotFor(fd)) slot->kind = uint8_t(uint8_t(*kind) + 1);
    return true;
}

// A descriptor the platform has just opened: whatever was known about an
// earlier file with the same number goes, and its kind is learned now.
void adopt(int fd) {
    forgetLine(fd);
    LineKind kind;
    learnKind(fd, &kind);
}

// Moves a new descriptor above the standard ones: 0 means "no handle" and 1
// is the screen, so a file must never get either number.
int aboveStandard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

int openView(int fd) {
    int access = fcntl(fd, F_GETFL);
    if (access < 0) return -1;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return aboveStandard(open(path, (access & O_ACCMODE) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// A non-blocking description of the same tty or FIFO, or -1 when none can be
// made (then the caller polls the original and reads it after poll said so).
// Made once per descriptor; `temporary` tells the caller to close it after
// use (a descriptor beyond the table, or a lost race).
int viewOf(int fd, bool* temporary) {
    *temporary = false;
    LineSlot* slot = slotFor(fd);
    if (!slot) {
        int view = openView(fd);
        *temporary = view >= 0;
        return view;
    }
    int cached = slot->view.load();
    if (cached >= 0) return cached;
    if (cached == viewNone) return -1;
    int view = openView(fd);
    int fresh = view >= 0 ? view : viewNone;
    if (slot->view.compare_exchange_strong(cached, fresh)) return view;
    // Another thread made one at the same moment; use that.
    if (view >= 0) close(view);
    return cached >= 0 ? cached : -1;
}

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Waits for `events` until the deadline, retrying EINTR. Returns the revents,
// 0 on time-out, -1 on error.
int waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, msLeft(deadline));
        if (n > 0) return p.revents;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

bool hangUpError(int error) {
    // The last six: a caller's TCP connection that the keepalives or the
    // user time-out gave up on (tcpip.h), or that the network dropped.
    return error == EIO || error == EPIPE || error == ECONNRESET || error == ENOTCONN ||
           error == ESHUTDOWN || error == ENXIO || error == ETIMEDOUT || error == ECONNABORTED ||
           error == EHOSTUNREACH || error == EHOSTDOWN || error == ENETUNREACH || error == ENETDOWN;
}

// The descriptor's private view, made inside a platform call.
int viewFor(int fd, LineKind kind, bool* temporary) {
    *temporary = false;
    if (kind == LineKind::socket) return -1;
    PlatformCall call;
    return viewOf(fd, temporary);
}

void dropView(int view, bool temporary) {
    if (!temporary) return;
    PlatformCall call;
    close(view);
}

// Reads what is there at once, and waits (up to the line's read time-out)
// only when nothing is: a caller who types steadily costs one call per read.
// waitMs < 0: the line's own read time-out.
APIRET readLine(int fd, LineKind kind, char* buffer, ULONG count, ULONG* actual, int waitMs) {
    openProof = -1;
    bool temporary;
    int view = viewFor(fd, kind, &temporary);
    // Without a non-blocking description the original may only be read once
    // poll has said there is something.
    const bool waitFirst = kind != LineKind::socket && view < 0;
    auto deadline =
        Clock::now() + std::chrono::milliseconds(waitMs >= 0 ? waitMs : lineReadTimeoutCs(fd) * 10);
    APIRET rc = NO_ERROR;
    int ready = 0;  // what the last wait reported
    bool mayRead = !waitFirst;
    for (;;) {
        if (mayRead) {
            ssize_t n;
            int error;
            {
                PlatformCall call;
                if (kind == LineKind::socket) {
                    n = recv(fd, buffer, count, MSG_DONTWAIT);
                } else {
                    n = read(view >= 0 ? view : fd, buffer, count);
                }
                error = errno;
            }
            if (n > 0) {
                *actual = ULONG(n);
                break;
            }
            if (n == 0) {
                // End of stream on a line: the other end closed or hung up.
                rc = ERROR_BROKEN_PIPE;
                break;
            }
            if (error == EINTR) continue;
            if (error != EAGAIN && error != EWOULDBLOCK) {
                rc = hangUpError(error) ? ERROR_BROKEN_PIPE : ERROR_READ_FAULT;
                break;
            }
            // Nothing there. After a wait, that is another reader having
            // taken the byte, or a hang-up that the read does not show; a
            // hang-up that persists must not spin.
            if (ready & (POLLHUP | POLLERR)) {
                rc = ERROR_BROKEN_PIPE;
                break;
            }
            if (ready != 0 && msLeft(deadline) == 0) break;
        }
        ready = waitFor(fd, POLLIN | POLLRDHUP, deadline);
        if (ready == 0) break;  // time-out: no bytes
        if (ready < 0 || (ready & POLLNVAL)) {
            rc = ERROR_INVALID_HANDLE;
            break;
        }
        mayRead = true;
    }
    dropView(view, temporary);
    return rc;
}

// The latest a write may wait. While the process ends, no later than the
// end's time allows, and not at all on a descriptor that already ran out of
// time then: it gets one try.
Clock::time_point boundedByEnding(int fd, Clock::time_point deadline) {
    if (!processEnding()) return deadline;
    const auto now = Clock::now();
    const LineSlot* slot = slotFor(fd);
    if (slot && slot->stalledAtEnd.load()) return now;
    return std::min(deadline, now + std::chrono::milliseconds(endingWaitLeftMs()));
}

Clock::time_point writeTimeoutFromNow(int fd) {
    return Clock::now() + std::chrono::milliseconds(lineWriteTimeoutCs(fd) * 10);
}

// Writes first and waits (until the deadline, normally the line's write
// time-out) only when the line takes nothing, or after a write that took
// part of the bytes and so found it full; a caller who reads as fast as the
// door writes costs one call per block.
APIRET writeLine(int fd, LineKind kind, const char* bytes, ULONG count, ULONG* actual,
                 Clock::time_point deadline) {
    openProof = -1;
    bool temporary;
    int view = viewFor(fd, kind, &temporary);
    // Without a private description the original may only be written what
    // poll promised room for: one byte after every wait.
    const bool byteByByte = kind != LineKind::socket && view < 0;
    deadline = boundedByEnding(fd, deadline);
    APIRET rc = NO_ERROR;
    ULONG done = 0;
    bool hungUpSeen = false;
    bool waitFirst = byteByByte;
    while (done < count) {
        if (waitFirst) {
            int ready = waitFor(fd, POLLOUT, deadline);
            if (ready == 0) break;  // time-out: report what went
            if (ready < 0 || (ready & POLLNVAL)) {
                rc = ERROR_INVALID_HANDLE;
                break;
            }
            hungUpSeen = (ready & (POLLHUP | POLLERR)) != 0;
        }
        ssize_t n;
        int error;
        {
            PlatformCall call;
            if (kind == LineKind::socket) {
                n = send(fd, bytes + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            } else if (view >= 0) {
                n = write(view, bytes + done, count - done);
            } else {
                n = write(fd, bytes + done, 1);
            }
            error = errno;
        }
        waitFirst = true;
        if (n > 0) {
            done += ULONG(n);
            continue;
        }
        if (n < 0 && error == EINTR) {
            waitFirst = byteByByte;
            continue;
        }
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            // Nothing taken although the last wait said there was room: a
            // hang-up that poll reports as writable must not spin.
            if (hungUpSeen) {
                rc = ERROR_BROKEN_PIPE;
                break;
            }
            continue;
        }
        if (n == 0) {
            if (msLeft(deadline) == 0) break;
            continue;
        }
        rc = hangUpError(error) ? ERROR_BROKEN_PIPE : ERROR_WRITE_FAULT;
        break;
    }
    dropView(view, temporary);
    *actual = done;
    if (rc == NO_ERROR && done == count && kind == LineKind::ptySlave) openProof = fd;
    if (rc == NO_ERROR && done < count && processEnding()) {
        if (LineSlot* slot = slotFor(fd)) slot->stalledAtEnd = true;
    }
    return rc;
}

// Whether writes to the descriptor can wait with a deadline: a socket, or a
// device or FIFO of which a private non-blocking description can be made.
bool canWaitWriting(int fd, LineKind kind) {
    if (kind == LineKind::socket) return true;
    bool temporary;
    const int view = viewFor(fd, kind, &temporary);
    dropView(view, temporary);
    return view >= 0;
}

// Every byte, retrying short writes, EINTR and (for a non-blocking screen)
// EAGAIN.
APIRET writeAll(int fd, const char* bytes, ULONG count, ULONG* actual) {
    ULONG done = 0;
    while (done < count) {
        ssize_t n = write(fd, bytes + done, count - done);
        if (n > 0) {
            done += ULONG(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        *actual = done;
        return errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_WRITE_FAULT;
    }
    *actual = done;
    return NO_ERROR;
}

bool isScreen(int fd) {
    return fd == 1 || fd == 2;
}

APIRET openError(int error) {
    switch (error) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case ETXTBSY:
        case EBUSY:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_OPEN_FAILED;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_HANDLES;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// "COM<n>", n 1..99 in any case: the device the caller's line is on.
bool comDevice(const char* name, char* device, size_t size) {
    if (std::strlen(name) < 4 || std::strlen(name) > 5) return false;
    if ((name[0] | 0x20) != 'c' || (name[1] | 0x20) != 'o' || (name[2] | 0x20) != 'm') return false;
    unsigned n = 0;
    for (const char* p = name + 3; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + unsigned(*p - '0');
    }
    if (n < 1 || n > 99 || name[3] == '0') return false;
    char variable[16];
    std::snprintf(variable, sizeof variable, "VARNEL_COM%u", n);
    const char* configured = std::getenv(variable);
    if (configured && *configured) {
        std::snprintf(device, size, "%s", configured);
    } else {
        std::snprintf(device, size, "/dev/ttyS%u", n - 1);
    }
    return true;
}

// Takes the write lock that every opener denying other writers takes, and
// then (`empty`) empties the file. Only regular files are locked: a device or
// a FIFO has no contents to protect, and /dev/null may serve many at once.
// A file system without such locks leaves the file unlocked.
APIRET lockAgainstWriters(int fd, bool empty) {
    struct stat st;
    if (fstat(fd, &st) != 0) return openError(errno);
    if (!S_ISREG(st.st_mode)) return NO_ERROR;
    // An open file description's lock: it conflicts with every other open of
    // the file, in this process too, and goes with the last close.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return ERROR_SHARING_VIOLATION;
        break;
    }
    if (empty && ftruncate(fd, 0) != 0) return openError(errno);
    return NO_ERROR;
}

APIRET openDevice(const char* device, int access, HFILE* handle, ULONG* action) {
    // Non-blocking only for the open itself, so a modem line without carrier
    // can't hold the door at start-up; this description is ours alone.
    int fd = open(device, access | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return openError(errno);
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd = aboveStandard(fd);
    if (fd < 0) return ERROR_TOO_MANY_HANDLES;
    adopt(fd);
    *handle = HFILE(fd);
    if (action) *action = FILE_EXISTED;
    return NO_ERROR;
}

}  // namespace

bool lineKindOf(int fd, LineKind* kind) {
    LineSlot* slot = slotFor(fd);
    const uint8_t known = slot ? slot->kind.load() : kindUnknown;
    if (known != kindUnknown) {
        *kind = LineKind(known - 1);
        return true;
    }
    return learnKind(fd, kind);
}

bool takeOpenProof(int fd) {
    const bool proven = openProof == fd;
    openProof = -1;
    return proven;
}

USHORT lineReadTimeoutCs(int fd) {
    LineSlot* slot = slotFor(fd);
    return slot ? slot->readCs.load() : defaultLineTimeoutCs;
}

USHORT lineWriteTimeoutCs(int fd) {
    LineSlot* slot = slotFor(fd);
    return slot ? slot->writeCs.load() : defaultLineTimeoutCs;
}

void setLineTimeouts(int fd, USHORT readCs, USHORT writeCs) {
    if (LineSlot* slot = slotFor(fd)) {
        slot->readCs = readCs;
        slot->writeCs = writeCs;
    }
}

void forgetLine(int fd) {
    LineSlot* slot = slotFor(fd);
    if (!slot) return;
    slot->kind = kindUnknown;
    slot->readCs = defaultLineTimeoutCs;
    slot->writeCs = defaultLineTimeoutCs;
    slot->stalledAtEnd = false;
    const int view = slot->view.exchange(viewNotYet);
    if (view >= 0) close(view);
}

}  // namespace platform

using platform::LineKind;

namespace platform {
namespace {

// DosOpen and openPrivateFile. A private file is never opened through a
// symbolic link, and is created owner-only.
APIRET openNamed(const char* name, HFILE* handle, ULONG* action, ULONG openFlags, ULONG openMode,
                 bool privateFile) {
    PlatformCall call;
    if (!name || !handle) return ERROR_INVALID_PARAMETER;
    *handle = 0;
    int access;
    switch (openMode & 0x7) {
        case OPEN_ACCESS_READONLY:
            access = O_RDONLY;
            break;
        case OPEN_ACCESS_WRITEONLY:
            access = O_WRONLY;
            break;
        case OPEN_ACCESS_READWRITE:
            access = O_RDWR;
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    char device[4096];
    if (comDevice(name, device, sizeof device)) {
        return openDevice(device, O_RDWR, handle, action);
    }

    ULONG ifExists = openFlags & 0x0F;
    ULONG ifNew = openFlags & 0xF0;
    if (ifExists > OPEN_ACTION_REPLACE_IF_EXISTS ||
        (ifNew != OPEN_ACTION_FAIL_IF_NEW && ifNew != OPEN_ACTION_CREATE_IF_NEW) ||
        (ifExists == OPEN_ACTION_FAIL_IF_EXISTS && ifNew == OPEN_ACTION_FAIL_IF_NEW)) {
        return ERROR_INVALID_PARAMETER;
    }
    bool replace = ifExists == OPEN_ACTION_REPLACE_IF_EXISTS;
    if (replace && access == O_RDONLY) return ERROR_ACCESS_DENIED;  // can't truncate read-only

    // Denying other writers needs a lock that the other holder sees; it is
    // taken before the file is emptied, so a refused open leaves the holder's
    // contents alone.
    const ULONG share = openMode & 0x70;
    const bool denyWriters =
        access != O_RDONLY && (share == OPEN_SHARE_DENYWRITE || share == OPEN_SHARE_DENYREADWRITE);

    // O_NOFOLLOW refuses a link in the last component before anything is
    // emptied or written; a new file is made with O_EXCL, which never
    // follows one either.
    const int noLink = privateFile ? O_NOFOLLOW : 0;
    const mode_t newMode = privateFile ? 0600 : 0666;
    auto refused = [&](int error) {
        struct stat st;
        if (privateFile && error == ELOOP && lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
            return openRefusedLink;
        }
        return openError(error);
    };

    // Try the existing file first, then create; a file that appears or
    // vanishes in between makes us go round once more.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = -1;
        ULONG taken = 0;
        if (ifExists != OPEN_ACTION_FAIL_IF_EXISTS) {
            const int truncate = replace && !denyWriters ? O_TRUNC : 0;
            fd = open(name, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noLink | truncate);
            taken = replace ? FILE_TRUNCATED : FILE_EXISTED;
            if (fd < 0 && errno != ENOENT) return refused(errno);
            if (fd < 0 && ifNew == OPEN_ACTION_FAIL_IF_NEW) return ERROR_FILE_NOT_FOUND;
        }
        if (fd < 0) {
            fd = open(name, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_CREAT | O_EXCL, newMode);
            taken = FILE_CREATED;
            if (fd < 0 && errno == EEXIST && ifExists != OPEN_ACTION_FAIL_IF_EXISTS) continue;
            if (fd < 0) return refused(errno);
        }
        // Non-blocking only for the open: what can't be opened at once (a
        // FIFO nobody reads, a device waiting for carrier) fails instead of
        // holding the door at start-up; the file is then used as usual.
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (denyWriters) {
            const APIRET rc = lockAgainstWriters(fd, replace && taken != FILE_CREATED);
            if (rc != NO_ERROR) {
                close(fd);
                return rc;
            }
        }
        fd = aboveStandard(fd);
        if (fd < 0) return ERROR_TOO_MANY_HANDLES;
        adopt(fd);
        *handle = HFILE(fd);
        if (action) *action = taken;
        return NO_ERROR;
    }
    return ERROR_OPEN_FAILED;
}

}  // namespace
}  // namespace platform

APIRET DosOpen(const char* name, HFILE* handle, ULONG* action, ULONG, ULONG, ULONG openFlags,
               ULONG openMode, void*) {
    return platform::openNamed(name, handle, action, openFlags, openMode, false);
}

APIRET openPrivateFile(const char* name, HFILE* handle, ULONG* action, ULONG openFlags,
                       ULONG openMode) {
    return platform::openNamed(name, handle, action, openFlags, openMode, true);
}

namespace {

APIRET readHandle(HFILE handle, void* buffer, ULONG count, ULONG* actual, int waitMs) {
    parkIfEnding();
    if (actual) *actual = 0;
    if (!actual || (!buffer && count)) return ERROR_INVALID_PARAMETER;
    if (handle == 0 || handle > 0x7FFFFFFF) return ERROR_INVALID_HANDLE;
    int fd = int(handle);
    LineKind kind;
    {
        PlatformCall call;
        if (!platform::lineKindOf(fd, &kind)) return ERROR_INVALID_HANDLE;
        if (count == 0) return NO_ERROR;
        if (kind == LineKind::notALine) {
            for (;;) {
                ssize_t n = read(fd, buffer, count);
                if (n >= 0) {
                    *actual = ULONG(n);
                    return NO_ERROR;
                }
                if (errno == EINTR) continue;
                return errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_READ_FAULT;
            }
        }
    }
    // A line waits outside the call bracket and reads inside it.
    return platform::readLine(fd, kind, static_cast<char*>(buffer), count, actual, waitMs);
}

}  // namespace

APIRET DosRead(HFILE handle, void* buffer, ULONG count, ULONG* actual) {
    return readHandle(handle, buffer, count, actual, -1);
}

APIRET readWithin(HFILE handle, void* buffer, ULONG count, ULONG* actual, ULONG waitMs) {
    return readHandle(handle, buffer, count, actual, int(waitMs));
}

namespace platform {
namespace {

// DosWrite (waitMs 0) and writeWithin: the same checks, and the same way of
// telling a file, which takes everything, from what is written with a wait.
APIRET writeHandle(HFILE handle, const void* buffer, ULONG count, ULONG* actual, ULONG waitMs) {
    parkIfEnding();
    if (actual) *actual = 0;
    if (!actual || (!buffer && count)) return ERROR_INVALID_PARAMETER;
    if (handle == 0 || handle > 0x7FFFFFFF) return ERROR_INVALID_HANDLE;
    int fd = int(handle);
    const char* bytes = static_cast<const char*>(buffer);
    LineKind kind;
    {
        PlatformCall call;
        if (!lineKindOf(fd, &kind)) return ERROR_INVALID_HANDLE;
        if (count == 0) return NO_ERROR;
        // DosWrite's screen takes every byte, except while the process ends:
        // then it is written like a line, and what it doesn't take in time is
        // dropped.
        if (kind == LineKind::notALine || (waitMs == 0 && isScreen(fd) && !processEnding())) {
            return writeAll(fd, bytes, count, actual);
        }
    }
    if (waitMs == 0) return writeLine(fd, kind, bytes, count, actual, writeTimeoutFromNow(fd));
    if (!processEnding() && !canWaitWriting(fd, kind)) {
        PlatformCall call;
        return writeAll(fd, bytes, count, actual);
    }
    return writeLine(fd, kind, bytes, count, actual,
                     Clock::now() + std::chrono::milliseconds(waitMs));
}

}  // namespace
}  // namespace platform

APIRET DosWrite(HFILE handle, const void* buffer, ULONG count, ULONG* actual) {
    return platform::writeHandle(handle, buffer, count, actual, 0);
}

APIRET writeWithin(HFILE handle, const void* buffer, ULONG count, ULONG* actual, ULONG waitMs) {
    // A wait of 0 would be DosWrite's; the shortest here is one try.
    return platform::writeHandle(handle, buffer, count, actual, waitMs == 0 ? 1 : waitMs);
}

APIRET DosClose(HFILE handle) {
    if (handle == 0 || handle > 0x7FFFFFFF) return ERROR_INVALID_HANDLE;
    PlatformCall call;
    platform::forgetLine(int(handle));
    // Linux closes the descriptor even when close reports EINTR; never retry.
    if (close(int(handle)) != 0 && errno == EBADF) return ERROR_INVALID_HANDLE;
    return NO_ERROR;
}

APIRET appendAlways(HFILE handle) {
    if (handle == 0 || handle > 0x7FFFFFFF) return ERROR_INVALID_HANDLE;
    PlatformCall call;
    const int flags = fcntl(int(handle), F_GETFL);
    if (flags < 0 || fcntl(int(handle), F_SETFL, flags | O_APPEND) != 0)
        return errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_GEN_FAILURE;
    return NO_ERROR;
}

APIRET DosSetFilePtr(HFILE handle, LONG offset, ULONG method, ULONG* newPosition) {
    int whence;
    switch (method) {
        case FILE_BEGIN:
            whence = SEEK_SET;
            break;
        case FILE_CURRENT:
            whence = SEEK_CUR;
            break;
        case FILE_END:
            whence = SEEK_END;
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    if (handle == 0 || handle > 0x7FFFFFFF) return ERROR_INVALID_HANDLE;
    PlatformCall call;
    off_t at = lseek(int(handle), off_t(offset), whence);
    if (at < 0) return errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER;
    // Positions past 4 GiB don't fit the 32-bit answer; the seek itself stands.
    if (newPosition) *newPosition = at > off_t(0xFFFFFFFF) ? 0xFFFFFFFFu : ULONG(at);
    return NO_ERROR;
}

APIRET DosAllocMem(void** block, ULONG size, ULONG) {
    if (!block) return ERROR_INVALID_PARAMETER;
    *block = nullptr;
    if (size == 0) return ERROR_INVALID_PARAMETER;
    *block = std::calloc(1, size);
    return *block ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
}

bool outOfHandles() {
    const int probe = eventfd(0, EFD_CLOEXEC);
    if (probe >= 0) {
        close(probe);
        return false;
    }
    return errno == EMFILE || errno == ENFILE;
}
