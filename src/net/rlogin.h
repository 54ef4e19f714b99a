// The rlogin protocol (RFC 1282) as the door speaks it to a door server: the
// three fields of the handshake and the templates they come from, the window
// size report, and the receive side's handling of the server's first byte and
// its urgent control bytes. No I/O here (net/host_pipe.h does it), so all of
// it can be driven byte by byte.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "line/caller_terminal.h"

constexpr size_t rloginFieldMax = 255;          // bytes of one field, without its NUL
constexpr uint32_t rloginDefaultSpeed = 38400;  // when the drop file gives no bit rate
constexpr uint32_t rloginHandshakeMax = 4 + 3 * rloginFieldMax;
constexpr uint32_t windowReportSize = 12;
constexpr const char* rloginDefaultUser = "%a";  // the client and the server user

// The urgent control bytes a server sends (TCP out-of-band data).
constexpr uint8_t urgentDiscard = 0x02;  // drop the output not yet written
constexpr uint8_t urgentRawFlow = 0x10;  // flow control: nothing to do for a door
constexpr uint8_t urgentFlow = 0x20;
constexpr uint8_t urgentWindow = 0x80;  // send window-size reports from now on

struct CallerNames {
    const char* alias;     // handle; "" when not known
    const char* realName;  // "" when not known
};

// Expands a template into out (rloginFieldMax + 1 bytes): "%a" the caller's
// alias, "%n" the real name, "%%" one percent sign; any other text, a "%"
// before another letter included, is copied as it is. The length, or -1 when
// the result would be longer than rloginFieldMax.
int expandTemplate(const char* text, const CallerNames& names, char* out);

struct RloginFields {
    char client[rloginFieldMax + 1];
    char server[rloginFieldMax + 1];
    char terminal[rloginFieldMax + 1];
};

// What the door keeps for an rlogin host: the sysop's templates, the fields
// built from them before connecting, and whether the host asked for reports.
struct RloginState {
    const char* clientTemplate = nullptr;    // "RC=", or nullptr
    const char* terminalTemplate = nullptr;  // "RT=", or nullptr
    RloginFields fields{};                   // built by the prepare hook, sent by the start hook
    // 1 once the host asked for window-size reports (urgent byte 0x80).
    std::atomic<int> windowReports{0};

    void reset() {
        clientTemplate = nullptr;
        terminalTemplate = nullptr;
        fields = RloginFields{};
        windowReports = 0;
    }
};

// What the terminal field is made of besides "RT=".
struct TerminalFacts {
    const char* reportedType;  // the caller's client's terminal type, or nullptr
    bool graphics;             // a graphics caller: "ansi-bbs", else "dumb"
    uint32_t bitRate;          // the drop file's, 0 when it gave none
};

// Builds the three fields: the client user from clientTemplate ("RC=",
// nullptr for "%a"), the server user from serverTemplate (the A= entry's,
// nullptr for "%a"), the terminal from terminalTemplate ("RT=", nullptr or ""
// for the caller's type) followed by "/" and the speed unless it holds a "/".
// nullptr when all are fine, else the message (CR LF ended) for the first
// field refused: an empty user name, or a field longer than rloginFieldMax.
const char* makeRloginFields(const char* clientTemplate, const char* serverTemplate,
                             const char* terminalTemplate, const CallerNames& names,
                             const TerminalFacts& terminal, RloginFields* fields);

// NUL client NUL server NUL terminal NUL into out (rloginHandshakeMax bytes).
// Returns the length. (RFC 1282 writes the first NUL apart; it is the same
// byte stream.)
uint32_t rloginHandshake(const RloginFields& fields, uint8_t* out);

// FF FF 's' 's', then rows, columns, x and y pixels, each 16 bits in network
// order, into out (windowReportSize bytes).
void windowReport(const CallerWindow& window, uint8_t* out);

// The client field as the debug log shows it: one '*' per byte, since it may
// hold a password. Into out (rloginFieldMax + 1 bytes); the length.
int maskedField(const char* field, char* out);

// The receive side of an rlogin connection.
class RloginReceiver {
public:
    struct Urgent {
        bool reportWindow;  // send a window report now; reports are on from now
        bool discard;       // drop the data up to the urgent mark
    };

    // Data from the normal stream: the server's first byte is taken off when
    // it is the NUL that accepts the connection (anything else is the
    // server's own text, a refusal, and passes); while discarding nothing
    // passes. Writes what passes to out (at most n bytes; out may be in) and
    // returns its count.
    uint32_t data(const uint8_t* in, uint32_t n, uint8_t* out);
    // An urgent byte from the server. It never becomes data.
    Urgent urgent(uint8_t control);
    // The stream has reached the urgent mark: discarding ends.
    void markReached() { discarding_ = false; }

    bool discarding() const { return discarding_; }
    bool windowReports() const { return windowReports_; }
    bool firstByteSeen() const { return firstByteSeen_; }

private:
    bool firstByteSeen_ = false;
    bool discarding_ = false;
    bool windowReports_ = false;
};
