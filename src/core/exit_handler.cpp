// The routine on the exit list: the last thing that runs, however the process
// ends. It shows the statistics line, closes the logs with their closing lines
// and hands the local keyboard back in its normal mode.
#include "core/exit_handler.h"

#include "config/options.h"
#include "core/relay.h"
#include "line/caller_output.h"
#include "net/host_kind.h"
#include "platform/os2.h"
#include "supervise/call_log.h"
#include "supervise/logs.h"

void exitHandler(ULONG /*reason*/) {
    // One ending, one story: whatever fails from here on (a write of the
    // statistics line, a carrier found lost while writing it) records no
    // reason of its own, so the closing lines name the ending the exit code
    // tells.
    fixEnding(relay);
    relay.closingDown = 1;
    // A host's program (ssh) and its process group end first, whatever ended
    // the run: nothing of it outlives the door.
    if (const HostHandler* host = relay.handler; host != nullptr) host->end(relay);

    // A refused start or a refused connection is not a session: no statistics.
    if (relay.exitCode != exitRefused) {
        // The stopped relay refuses all output; reopen it for this one line.
        // Every other thread is parked by now, so none sees running at 1.
        relay.running = 1;
        // The CR LF and the line in one block: each output gets one try, and
        // one that fails (a full log, a line that hung up) doesn't keep the
        // line from the others.
        char block[2 + statsBufferSize];
        const int length = relay.formatStats(block + 2);
        if (length != 0) {
            block[0] = '\r';
            block[1] = '\n';
            toCaller(relay, block, static_cast<uint32_t>(length + 2));
            if (const HFILE debug = relay.debugHandle; debug != 0) {
                ULONG written = 0;
                DosWrite(debug, block + 2, static_cast<ULONG>(length), &written);
            }
        }
        relay.running = 0;
    }

    // The call's line, with every count final and the host's program gone.
    writeCallRecord(relay);
    closeLogs(relay);

    // Restored on every run: the keyboard thread may have changed it, and
    // restoring an unchanged keyboard costs nothing.
    KBDINFO info{};
    info.cb = sizeof info;
    if (KbdGetStatus(&info, 0) != NO_ERROR)
        writeStdout("Error in getting the keyboard status.\r\n");
    info.fsMask = KEYBOARD_ECHO_ON | KEYBOARD_ASCII_MODE;
    if (KbdSetStatus(&info, 0) != NO_ERROR)
        writeStdout("Error in setting the keyboard status.\r\n");

    DosExitList(EXLST_EXIT, nullptr);
}
