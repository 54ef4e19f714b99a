// The caller's window size and terminal type; see caller_terminal.h. No
// caller's client reports them yet, so the drop file and the defaults decide.
#include "line/caller_terminal.h"

CallerWindow callerWindow(const Relay& r) {
    CallerWindow window{defaultRows, defaultColumns, 0, 0};
    if (r.callerScreenRows != 0 && r.callerScreenRows <= 0xFFFFu) {
        window.rows = static_cast<uint16_t>(r.callerScreenRows);
    }
    return window;
}

const char* callerReportedTerminalType(const Relay& /*r*/) {
    return nullptr;
}
