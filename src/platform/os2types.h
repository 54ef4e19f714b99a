// Basic types and result codes of the system services the door is written
// against. Handles are Linux file descriptors; 0 means "no handle".
#pragma once

#include <cstdint>

using BYTE = uint8_t;
using UCHAR = uint8_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using BOOL32 = uint32_t;
using APIRET = uint32_t;
using HFILE = uint32_t;  // a file descriptor; 0 = none
using TID = uint32_t;    // thread id handed out by beginThread; 0 = none

constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_WRITE_FAULT = 29;
constexpr APIRET ERROR_READ_FAULT = 30;
constexpr APIRET ERROR_GEN_FAILURE = 31;
constexpr APIRET ERROR_SHARING_VIOLATION = 32;  // another open denies this one
// The other end of a caller's line went away (a pty master closed, a serial
// line dropped DCD, a socket peer reset). Callers treat it as carrier loss.
constexpr APIRET ERROR_BROKEN_PIPE = 109;
constexpr APIRET ERROR_OPEN_FAILED = 110;  // the open action said to fail (file exists / is new)
constexpr APIRET ERROR_MORE_DATA = 234;
constexpr APIRET ERROR_NOT_OWNER = 288;       // releasing a mutex the caller doesn't own
constexpr APIRET ERROR_ALREADY_POSTED = 299;  // the post still counts
constexpr APIRET ERROR_ALREADY_RESET = 300;
constexpr APIRET ERROR_TOO_MANY_HANDLES = 291;
constexpr APIRET ERROR_TIMEOUT = 640;
constexpr APIRET ERROR_KBD_INVALID_HANDLE = 439;
