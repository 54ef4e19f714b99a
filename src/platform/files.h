// Byte-stream files and devices: open, read, write, seek, close, and the one
// memory allocation the relay makes. Reads and writes retry EINTR and short
// transfers here so nothing above has to.
#pragma once

#include "platform/os2types.h"

// DosOpen open flags (what to do when the file exists / does not exist).
constexpr ULONG OPEN_ACTION_FAIL_IF_EXISTS = 0x0000;
constexpr ULONG OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
constexpr ULONG OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002;
constexpr ULONG OPEN_ACTION_FAIL_IF_NEW = 0x0000;
constexpr ULONG OPEN_ACTION_CREATE_IF_NEW = 0x0010;
// DosOpen actions taken, reported through `action`.
constexpr ULONG FILE_EXISTED = 1;
constexpr ULONG FILE_CREATED = 2;
constexpr ULONG FILE_TRUNCATED = 3;
// DosOpen open modes.
constexpr ULONG OPEN_ACCESS_READONLY = 0x0000;
constexpr ULONG OPEN_ACCESS_WRITEONLY = 0x0001;
constexpr ULONG OPEN_ACCESS_READWRITE = 0x0002;
constexpr ULONG OPEN_SHARE_DENYREADWRITE = 0x0010;
constexpr ULONG OPEN_SHARE_DENYWRITE = 0x0020;
constexpr ULONG OPEN_SHARE_DENYREAD = 0x0030;
constexpr ULONG OPEN_SHARE_DENYNONE = 0x0040;
constexpr ULONG OPEN_FLAGS_SEQUENTIAL = 0x0100;
constexpr ULONG FILE_NORMAL = 0x0000;
// DosSetFilePtr methods.
constexpr ULONG FILE_BEGIN = 0;
constexpr ULONG FILE_CURRENT = 1;
constexpr ULONG FILE_END = 2;
// DosAllocMem flags.
constexpr ULONG PAG_READ = 0x0001;
constexpr ULONG PAG_WRITE = 0x0002;
constexpr ULONG PAG_COMMIT = 0x0010;

// Opens a file or device, never waiting: a FIFO that nobody reads, or a
// device that would make the open wait, fails at once (a FIFO with
// ERROR_FILE_NOT_FOUND); running out of descriptors is
// ERROR_TOO_MANY_HANDLES. A name "COM<n>" (n 1..99, any case) opens the
// caller's serial line: the device in the environment variable VARNEL_COM<n>
// when set, else /dev/ttyS<n-1>. Devices are opened without becoming the
// controlling terminal, and without waiting for carrier. eaop and the size are
// ignored. A regular file opened for writing with OPEN_SHARE_DENYWRITE or
// OPEN_SHARE_DENYREADWRITE is locked (an open file description lock) for as
// long as it stays open; while another open holds that lock, in any process or
// in this one, the open fails with ERROR_SHARING_VIOLATION and the file is
// not emptied. Other share modes are ignored. A new handle is
// never 0, 1 or 2, even when the standard handles were closed, so it can't be
// taken for "none" or the screen.
APIRET DosOpen(const char* name, HFILE* handle, ULONG* action, ULONG size, ULONG attribute,
               ULONG openFlags, ULONG openMode, void* eaop);

// What openPrivateFile returns for a name that is a symbolic link.
constexpr APIRET openRefusedLink = 0x10001;

// Opens a file that holds what the door records of a session (a log) as
// DosOpen does, with two differences: a name whose last component is a
// symbolic link is refused with openRefusedLink, whatever it points to (so
// nobody who can write in the file's folder can aim the door's writes at
// another file), and a file it creates is readable and writable by its owner
// only (0600, less the umask). An existing file keeps its mode.
APIRET openPrivateFile(const char* name, HFILE* handle, ULONG* action, ULONG openFlags,
                       ULONG openMode);

// Reads at most count bytes. A serial line (see serial.h) returns as soon as
// one byte is there, else with 0 bytes after its read time-out. A hang-up of
// a caller's line gives ERROR_BROKEN_PIPE.
APIRET DosRead(HFILE handle, void* buffer, ULONG count, ULONG* actual);

// Writes count bytes. Files and the screen take everything (short writes and
// EINTR are retried here). A serial line takes what it can within its write
// time-out and reports the count, possibly 0. A hang-up gives
// ERROR_BROKEN_PIPE. While the process ends (see exitlist.h) the screen is
// written like a line, each wait is cut to what is left of the end's time, and
// a handle that ran out of time then is not waited for again: what it doesn't
// take is dropped, and the count says how much went.
APIRET DosWrite(HFILE handle, const void* buffer, ULONG count, ULONG* actual);

// Writes what the handle takes within waitMs (at least 1) and reports the count: the
// screen's write for a writer that must notice, while the screen is full,
// that it should give up. A file takes everything, and so does a handle that
// can't be waited on with a time-out (then the call blocks as DosWrite does).
// While the process ends it is bounded as DosWrite is.
APIRET writeWithin(HFILE handle, const void* buffer, ULONG count, ULONG* actual, ULONG waitMs);

// Reads as DosRead does, but a line waits at most waitMs for a byte instead
// of its read time-out: for a reader with a deadline of its own.
APIRET readWithin(HFILE handle, void* buffer, ULONG count, ULONG* actual, ULONG waitMs);

APIRET DosClose(HFILE handle);
// Makes every later write to the file go to its end, whatever else has
// written there meanwhile (O_APPEND).
APIRET appendAlways(HFILE handle);
APIRET DosSetFilePtr(HFILE handle, LONG offset, ULONG method, ULONG* newPosition);
// A zero-filled block of size bytes (size 0 is an error). Never freed: the
// relay's buffers live as long as the process.
APIRET DosAllocMem(void** block, ULONG size, ULONG flags);

// True when the process can open nothing more: its descriptor limit, or the
// system's, is reached (EMFILE, ENFILE). Asked after a step failed, so that
// the message names the real cause.
bool outOfHandles();
