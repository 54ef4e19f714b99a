// The local keyboard over stdin. Raw mode is built from the settings stdin had
// when they were first saved, and "normal" mode is exactly those settings, so
// the terminal ends up as the sysop had it, whatever the door did meanwhile.
#include "platform/keyboard.h"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/exitlist.h"

namespace {

std::mutex keyboardLock;
bool settingsSaved = false;  // guarded by keyboardLock, as are the fields below
bool stdinIsTerminal = false;
termios originalSettings{};
struct stat savedStdin {};  // which file the saved settings belong to
bool echoOff = false;
bool binaryMode = false;
// The terminal holds the settings that echoOff and binaryMode ask for. False
// while a change waits for the door to come to the terminal's foreground.
bool terminalMatches = true;

// Checked while a door in the background waits to be brought forward.
constexpr long backgroundCheckMs = 200;

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// The caller holds keyboardLock. Saves once; again only if stdin has been
// replaced by another file since, whose settings the old ones would wreck.
void saveLocked() {
    struct stat now {};
    bool known = fstat(0, &now) == 0;
    if (settingsSaved && (!known || sameFile(now, savedStdin))) return;
    settingsSaved = true;
    savedStdin = now;
    stdinIsTerminal = known && isatty(0) && tcgetattr(0, &originalSettings) == 0;
    echoOff = false;
    binaryMode = false;
    terminalMatches = true;
}

// A door started in the background of its terminal (a shell's "&") is not the
// terminal's to change: job control would stop it for changing the settings
// (SIGTTOU) or reading keys (SIGTTIN), and the foreground job owns them. A
// terminal that is not the door's controlling terminal has no job control.
bool inForeground() {
    const pid_t group = tcgetpgrp(0);
    return group < 0 || group == getpgrp();
}

// The caller holds keyboardLock. Puts the wanted settings on the terminal,
// or leaves them waiting while the door is in the background.
APIRET applyLocked() {
    if (!stdinIsTerminal) return NO_ERROR;
    if (!inForeground()) {
        terminalMatches = false;
        return NO_ERROR;
    }
    termios t = originalSettings;
    if (echoOff) t.c_lflag &= ~(ECHO | ECHONL);
    if (binaryMode) {
        // Every key as a byte at once: no line editing, no signals from
        // ^C or ^Z, no XON/XOFF, CR stays CR. Output is left alone.
        t.c_lflag &= ~(ICANON | ISIG | IEXTEN);
        t.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    }
    int rc;
    do {
        rc = tcsetattr(0, TCSANOW, &t);
    } while (rc != 0 && errno == EINTR);
    terminalMatches = rc == 0;
    return rc == 0 ? NO_ERROR : ERROR_GEN_FAILURE;
}

// True while stdin is a terminal whose foreground belongs to another job;
// otherwise makes sure the terminal holds the wanted settings. The settings
// were saved when the read began.
bool waitingInBackground() {
    std::lock_guard<std::mutex> held(keyboardLock);
    if (!stdinIsTerminal) return false;
    if (!inForeground()) return true;
    if (!terminalMatches) applyLocked();
    return false;
}

USHORT currentMask() {
    return USHORT((echoOff ? KEYBOARD_ECHO_OFF : KEYBOARD_ECHO_ON) |
                  (binaryMode ? KEYBOARD_BINARY_MODE : KEYBOARD_ASCII_MODE));
}

bool validHandle(HKBD keyboard) {
    return keyboard == 0;
}

}  // namespace

void saveKeyboardSettings() {
    std::lock_guard<std::mutex> held(keyboardLock);
    saveLocked();
}

APIRET KbdGetStatus(KBDINFO* info, HKBD keyboard) {
    if (!validHandle(keyboard)) return ERROR_KBD_INVALID_HANDLE;
    if (!info || info->cb < sizeof(KBDINFO)) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> held(keyboardLock);
    saveLocked();
    info->fsMask = currentMask();
    info->chTurnAround = '\r';
    info->fsInterim = 0;
    info->fsState = 0;
    return NO_ERROR;
}

APIRET KbdSetStatus(KBDINFO* info, HKBD keyboard) {
    PlatformCall call;
    if (!validHandle(keyboard)) return ERROR_KBD_INVALID_HANDLE;
    if (!info) return ERROR_INVALID_PARAMETER;
    USHORT mask = info->fsMask;
    if (((mask & KEYBOARD_ECHO_ON) && (mask & KEYBOARD_ECHO_OFF)) ||
        ((mask & KEYBOARD_BINARY_MODE) && (mask & KEYBOARD_ASCII_MODE))) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> held(keyboardLock);
    saveLocked();
    bool wantEchoOff = (mask & KEYBOARD_ECHO_OFF)  ? true
                       : (mask & KEYBOARD_ECHO_ON) ? false
                                                   : echoOff;
    bool wantBinary = (mask & KEYBOARD_BINARY_MODE)  ? true
                      : (mask & KEYBOARD_ASCII_MODE) ? false
                                                     : binaryMode;
    const bool oldEchoOff = echoOff;
    const bool oldBinary = binaryMode;
    echoOff = wantEchoOff;
    binaryMode = wantBinary;
    if (applyLocked() != NO_ERROR) {
        echoOff = oldEchoOff;
        binaryMode = oldBinary;
        terminalMatches = true;  // the failed change left the terminal as it was
        return ERROR_GEN_FAILURE;
    }
    return NO_ERROR;
}

APIRET KbdCharIn(KBDKEYINFO* key, USHORT wait, HKBD keyboard) {
    parkIfEnding();
    if (!validHandle(keyboard)) return ERROR_KBD_INVALID_HANDLE;
    if (!key) return ERROR_INVALID_PARAMETER;
    saveKeyboardSettings();
    *key = KBDKEYINFO{};
    for (;;) {
        if (waitingInBackground()) {
            // Keys typed now are the foreground job's; come back for ours
            // once the door is brought forward.
            if (wait == IO_NOWAIT) return NO_ERROR;
            timespec pause{0, backgroundCheckMs * 1000000L};
            nanosleep(&pause, nullptr);
            parkIfEnding();
            continue;
        }
        pollfd p{0, POLLIN, 0};
        int ready = poll(&p, 1, wait == IO_NOWAIT ? 0 : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return ERROR_READ_FAULT;
        if (ready == 0) return NO_ERROR;  // IO_NOWAIT and no key: an empty record
        unsigned char c;
        ssize_t n;
        int error;
        {
            PlatformCall call;
            n = read(0, &c, 1);
            error = errno;
        }
        if (n == 1) {
            auto now = std::chrono::steady_clock::now().time_since_epoch();
            key->chChar = c;
            key->fbStatus = 0x40;  // a complete character
            key->time = ULONG(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
            return NO_ERROR;
        }
        if (n < 0 && (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)) continue;
        // Sent to the background between the look and the read.
        if (n < 0 && error == EIO && waitingInBackground()) continue;
        if (n < 0) return ERROR_READ_FAULT;
        // End of stdin: there will never be another key.
        for (;;) pause();
    }
}
