// The local keyboard thread: the person at the console types to the host
// beside the caller, one key per send, down the same road as the caller's
// keys: echoed first when the host does not echo, then sent.
#include "line/keyboard_input.h"

#include "core/relay.h"
#include "line/caller_output.h"
#include "line/typed_keys.h"

namespace {

constexpr HKBD keyboardHandle = 0;
constexpr USHORT kbdInfoSize = sizeof(KBDINFO);
constexpr ULONG hostSendWaitMs = 1500;  // between looks at the run while the host doesn't read

int stillSending(Relay& r) {
    return r.running == 0 ? 1 : 0;
}

int keyboardSendFailed(Relay& r) {
    say(r, "Error sending from keyboard input thread.\r\n");
    stop(r, exitNetwork, threadKeyboard);
    return 1;
}

constexpr HostSendRules keyboardSendRules{hostSendWaitMs, stillSending, keyboardSendFailed};

// The console's keys: one at a time, as the keyboard gives them (no UTF-8 to
// take apart), an Enter that is a CR alone, and the echo as sent; a failed
// echo ends this thread with exit code 6.
constexpr KeySource consoleKeys{.sendRules = keyboardSendRules,
                                .echoFailedExit = exitKeyboard,
                                .thread = threadKeyboard,
                                .charsetApplies = false,
                                .enterMayBringLf = false,
                                .echoAsSent = true};
constexpr uint32_t consoleBlockSize = 8;  // bytes; a key makes at most two

}  // namespace

int setKeyboardRaw() {
    KBDINFO info{};
    info.cb = kbdInfoSize;
    if (KbdGetStatus(&info, keyboardHandle) != NO_ERROR) return 1;
    info.fsMask = KEYBOARD_ECHO_OFF | KEYBOARD_BINARY_MODE;
    return KbdSetStatus(&info, keyboardHandle) != NO_ERROR ? 1 : 0;
}

void keyboardThreadMain(void* relayPointer) {
    Relay& r = *static_cast<Relay*>(relayPointer);
    // The keyboard stays raw until the exit handler restores it, even when
    // this thread ends early.
    if (setKeyboardRaw() != 0) {
        say(r, "Error in setting the keyboard status.\r\n");
        stop(r, exitKeyboard, threadKeyboard);
        return;
    }
    LineConverter converter;
    converter.blockSize = consoleBlockSize;
    uint8_t out[consoleBlockSize];
    uint8_t echo[2];  // a key's echo: CR LF, or an IAC doubled
    while (r.running == 1) {
        KBDKEYINFO key{};
        if (KbdCharIn(&key, IO_WAIT, keyboardHandle) != NO_ERROR) {
            say(r, "Error in reading from keyboard.\r\n");
            stop(r, exitKeyboard, threadKeyboard);
            return;
        }
        // One key down the road every typed key takes (line/typed_keys.h).
        const uint8_t c = key.chChar;
        if (typeKeys(r, consoleKeys, converter, &c, 1, false, out, echo) != 0) return;
    }
}
