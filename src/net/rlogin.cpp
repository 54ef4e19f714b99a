// The rlogin fields, the handshake, the window report and the receive side;
// see rlogin.h.
#include "net/rlogin.h"

#include <cstring>

#include "config/options.h"

namespace {

// Four bytes without a terminating NUL, so its size can be copied straight into the report.
constexpr uint8_t reportMarker[4] = {0xFF, 0xFF, 's', 's'};

// Appends text to out at length; false when the field would grow too long.
bool append(char* out, size_t& length, const char* text, size_t count) {
    // Comparing with the room left keeps the sum from overflowing, as length never passes
    // rloginFieldMax. At length 250 a piece of 5 bytes fits and one of 6 is refused, leaving out
    // and length unchanged. The NUL is the caller's to write.
    if (count > rloginFieldMax - length) return false;
    std::memcpy(out + length, text, count);
    length += count;
    return true;
}

void putShort(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value & 0xFF);
}

}  // namespace

int expandTemplate(const char* text, const CallerNames& names, char* out) {
    size_t length = 0;
    out[0] = '\0';
    for (const char* p = text; *p != '\0'; ++p) {
        bool fits = true;
        // p[1] can be read because p[0] is not NUL. A "%" at the very end sees the terminator
        // there and falls through to the plain copy.
        if (p[0] == '%' && p[1] == 'a') {
            fits = append(out, length, names.alias, std::strlen(names.alias));
            // This step passes the letter, the loop's own passes the "%". Inserted text is not
            // scanned again, so an alias of "%n" stays as those two characters.
            ++p;
        } else if (p[0] == '%' && p[1] == 'n') {
            fits = append(out, length, names.realName, std::strlen(names.realName));
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            fits = append(out, length, "%", 1);
            ++p;
        } else {
            fits = append(out, length, p, 1);
        }
        if (!fits) {
            // Drops the partial text, which has no terminator yet.
            out[0] = '\0';
            return -1;
        }
    }
    out[length] = '\0';
    return static_cast<int>(length);
}

const char* makeRloginFields(const char* clientTemplate, const char* serverTemplate,
                             const char* terminalTemplate, const CallerNames& names,
                             const TerminalFacts& terminal, RloginFields* fields) {
    // Only nullptr selects the default. An empty template expands to nothing and is refused below.
    // Fields are filled in place, so a refusal leaves the earlier ones set.
    const int client = expandTemplate(
        clientTemplate != nullptr ? clientTemplate : rloginDefaultUser, names, fields->client);
    if (client < 0) return "The rlogin client user name is longer than 255 bytes.\r\n";
    if (client == 0) return "The rlogin client user name is empty.\r\n";
    const int server = expandTemplate(
        serverTemplate != nullptr ? serverTemplate : rloginDefaultUser, names, fields->server);
    if (server < 0) return "The rlogin server user name is longer than 255 bytes.\r\n";
    if (server == 0) return "The rlogin server user name is empty.\r\n";

    static constexpr char tooLong[] = "The rlogin terminal type is longer than 255 bytes.\r\n";
    char* type = fields->terminal;
    size_t length = 0;
    if (terminalTemplate != nullptr && terminalTemplate[0] != '\0') {
        const int expanded = expandTemplate(terminalTemplate, names, type);
        if (expanded < 0) return tooLong;
        length = size_t(expanded);
    } else {
        const char* base = terminal.reportedType != nullptr ? terminal.reportedType
                           : terminal.graphics              ? "ansi-bbs"
                                                            : "dumb";
        // append writes no NUL, so on this path length alone bounds the text until the terminator
        // goes in at the end.
        if (!append(type, length, base, std::strlen(base))) return tooLong;
    }
    // A type that already has its speed ("xtrn=DOOR/9600") goes as it is.
    if (std::memchr(type, '/', length) == nullptr) {
        // A 32-bit number has at most ten decimal digits.
        char speed[12];
        const int digits =
            formatDecimal(speed, terminal.bitRate != 0 ? terminal.bitRate : rloginDefaultSpeed, 0);
        // The speed counts towards the limit: with "/38400" a type of 249 bytes just fits at 255,
        // one of 250 is refused.
        if (!append(type, length, "/", 1) || !append(type, length, speed, size_t(digits))) {
            return tooLong;
        }
    }
    type[length] = '\0';
    return nullptr;
}

uint32_t rloginHandshake(const RloginFields& fields, uint8_t* out) {
    uint32_t length = 0;
    // With "bob", "bob" and "ansi-bbs/38400" the result is 1 + 4 + 4 + 15 = 24 bytes.
    out[length++] = 0;
    for (const char* field : {fields.client, fields.server, fields.terminal}) {
        const size_t n = strnlen(field, rloginFieldMax);
        std::memcpy(out + length, field, n);
        length += uint32_t(n);
        out[length++] = 0;
    }
    return length;
}

void windowReport(const CallerWindow& window, uint8_t* out) {
    std::memcpy(out, reportMarker, sizeof reportMarker);
    // Rows go before columns: 25 by 80 gives 00 19 00 50 here.
    putShort(out + 4, window.rows);
    putShort(out + 6, window.columns);
    putShort(out + 8, window.xPixels);
    putShort(out + 10, window.yPixels);
}

int maskedField(const char* field, char* out) {
    const size_t n = strnlen(field, rloginFieldMax);
    std::memset(out, '*', n);
    out[n] = '\0';
    return static_cast<int>(n);
}

uint32_t RloginReceiver::data(const uint8_t* in, uint32_t n, uint8_t* out) {
    uint32_t from = 0;
    // An empty block leaves the flag alone, so the check waits for a real byte. It comes before
    // the discarding test, so a first byte that is discarded still counts as the first.
    if (n != 0 && !firstByteSeen_) {
        firstByteSeen_ = true;
        if (in[0] == 0) from = 1;
    }
    if (discarding_) return 0;
    const uint32_t count = n - from;
    // The ranges overlap when out is in and the leading NUL was taken off, which memcpy does not
    // allow.
    if (count != 0) std::memmove(out, in + from, count);
    return count;
}

RloginReceiver::Urgent RloginReceiver::urgent(uint8_t control) {
    Urgent what{false, false};
    // The bits are tested separately, so 0x82 sets both answers, while a byte with only flow bits
    // sets neither. Discarding then lasts until markReached(); nothing here turns reports off
    // again.
    if ((control & urgentWindow) != 0) {
        windowReports_ = true;
        what.reportWindow = true;
    }
    if ((control & urgentDiscard) != 0) {
        discarding_ = true;
        what.discard = true;
    }
    return what;
}
