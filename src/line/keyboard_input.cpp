// The local keyboard thread: the person at the console types to the host
// beside the caller, one key per send, echoed when the host does not echo.
#include "line/keyboard_input.h"

#include "core/relay.h"
#include "line/caller_output.h"
#include "net/host_kind.h"

namespace {

constexpr HKBD keyboardHandle = 0;
constexpr USHORT kbdInfoSize = sizeof(KBDINFO);
constexpr uint8_t cr = 0x0D;
constexpr uint8_t lf = 0x0A;
constexpr uint8_t iac = 0xFF;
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
    while (r.running == 1) {
        KBDKEYINFO key{};
        if (KbdCharIn(&key, IO_WAIT, keyboardHandle) != NO_ERROR) {
            say(r, "Error in reading from keyboard.\r\n");
            stop(r, exitKeyboard, threadKeyboard);
            return;
        }
        r.bytesFromCaller += 1;

        uint8_t block[2];
        int length = 1;
        const uint8_t c = key.chChar;
        const bool asIs = r.handler.load()->typedAsIs;  // rlogin, raw, ssh: the key as it is
        if (asIs) {
            block[0] = c;
        } else if (r.binary.out == 0) {
            block[0] = c & 0x7F;
            if (block[0] == cr) block[length++] = lf;
        } else {
            block[0] = c;
            if (c == iac) block[length++] = iac;
        }

        // Whole, between the caller's blocks and the telnet replies.
        if (r.hostSender.sendWhole(r, block, uint32_t(length), keyboardSendRules) != 0) return;
        if (!asIs && r.echo.in == 0 && toCaller(r, block, uint32_t(length)) != 0) {
            say(r, r.msgDisplayError);
            stop(r, exitKeyboard, threadKeyboard);
            return;
        }
    }
}
