// The caller's terminal type and window size; see caller_terminal.h.
#include "line/caller_terminal.h"

#include "core/relay.h"

// Clearing typeKnown_ lets setType take a name again; lowerType_ keeps its old bytes, which
// lowerType() doesn't hand out while the flag is 0.
void CallerTerminal::reset() {
    typeKnown_ = 0;
    type_[0] = '\0';
    size_ = 0;
    typeExpected = 0;
    sizeExpected = 0;
}

void CallerTerminal::setType(const char* name) {
    if (typeKnown_ != 0 || name == nullptr || name[0] == '\0') return;
    uint32_t length = 0;
    // A longer name is cut at callerTypeMax characters, which leaves room for the terminator in
    // both arrays.
    while (length < callerTypeMax && name[length] != '\0') {
        type_[length] = name[length];
        const char c = name[length];
        lowerType_[length] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        ++length;
    }
    type_[length] = '\0';
    lowerType_[length] = '\0';
    typeKnown_.store(1, std::memory_order_release);
}

const char* CallerTerminal::type() const {
    return typeKnown_.load(std::memory_order_acquire) != 0 ? type_ : nullptr;
}

const char* CallerTerminal::lowerType() const {
    return typeKnown_.load(std::memory_order_acquire) != 0 ? lowerType_ : nullptr;
}

void CallerTerminal::setSize(uint16_t rows, uint16_t cols) {
    if (rows == 0 && cols == 0) return;
    // Both numbers go into one atomic word, so a reader never pairs new rows with old columns: 24
    // x 80 is stored as 0x00180050.
    size_ = uint32_t(rows) << 16 | cols;
}

bool CallerTerminal::size(uint16_t* rows, uint16_t* cols) const {
    const uint32_t both = size_;
    // The outputs stay untouched here, and callerWindow relies on that to keep its defaults.
    if (both == 0) return false;
    *rows = uint16_t(both >> 16);
    *cols = uint16_t(both & 0xFFFF);
    return true;
}

CallerWindow callerWindow(const Relay& r) {
    CallerWindow window{defaultRows, defaultColumns, 0, 0};
    if (r.callerTerminal.size(&window.rows, &window.columns)) return window;
    // A length of 0 or one too big for 16 bits leaves defaultRows in place.
    if (r.callerScreenRows != 0 && r.callerScreenRows <= 0xFFFFu) {
        window.rows = static_cast<uint16_t>(r.callerScreenRows);
    }
    return window;
}

const char* callerReportedTerminalType(const Relay& r) {
    return r.callerTerminal.lowerType();
}
