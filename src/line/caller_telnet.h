// The caller's side of telnet, for a caller whose line is a telnet connection
// (a BBS hands the door the caller's socket). Here the door is the server end:
// it offers to echo and to suppress go-ahead, answers the caller's client, and
// takes the protocol out of what the caller sends. No I/O: bytes go in, data
// and replies come out, and the caller of these functions does the writing.
#pragma once

#include <cstdint>

enum class CallerTelnetState { Data, Cr, Iac, Verb, SbOption, Sb, SbIac };

// One side of one option, by the loop-free rules of RFC 1143.
enum class OptionSide : uint8_t { No, Yes, WantNo, WantYes };

constexpr uint32_t callerOffersMax = 18;  // bytes: six 3-byte offers

// The longest terminal type a client may report (RFC 1091: 40 characters).
constexpr uint32_t callerTypeMax = 40;

// The most times the door asks a caller's client for its terminal type in
// one call: once each time the client turns TERMINAL-TYPE on, and no more
// than this however often a client toggles it (one that does so on purpose
// gets agreement but no further request).
constexpr uint32_t callerTypeRequestsMax = 3;
// The request: IAC SB TERMINAL-TYPE SEND IAC SE.
constexpr uint32_t callerTypeRequestSize = 6;  // bytes

// Reply bytes one decode can produce for n input bytes, whatever the bytes:
// every reply answers a 3-byte command with at most 3 bytes, and only the
// first of them can have begun in an earlier call (so it may take as little
// as 1 input byte); a type request adds callerTypeRequestSize bytes, at most
// callerTypeRequestsMax times in the whole call.
constexpr uint32_t callerRepliesMax(uint32_t n) {
    return n + 2 + callerTypeRequestsMax * callerTypeRequestSize;
}

struct CallerDecoded {
    uint32_t dataCount = 0;
    uint32_t replyCount = 0;
    // Input bytes taken. Less than given when decoding stopped early: after a
    // command for the host (below), or when the client's BINARY changed, so
    // the data before and after are handled each in the mode it was sent in.
    uint32_t consumed = 0;
    // A command the caller's client sent for the host (IP, BRK, AO, AYT, EC
    // or EL), after the data of this call; 0 when none.
    uint8_t command = 0;
    // The client reported its window size (NAWS) or its terminal type in this
    // call: the machine holds the latest (reportedRows() and so on).
    bool sizeReported = false;
    bool typeReported = false;
};

class CallerTelnet {
public:
    // Resets the machine and writes the opening offers into out
    // (callerOffersMax bytes): WILL ECHO and WILL SUPPRESS-GO-AHEAD, for a
    // graphics caller WILL BINARY and DO BINARY, and DO TERMINAL-TYPE and DO
    // NAWS, so that the host can be told the caller's terminal. Returns the
    // count.
    uint32_t start(bool graphics, uint8_t* out);

    // Decodes up to n bytes from the caller, stopping early as CallerDecoded
    // says; call again with the rest. Data goes to data (at most `consumed`
    // bytes; data may be in itself), answers to replies (at most
    // callerRepliesMax(n)). An NVT client's line end comes as CR LF or CR
    // NUL: the NUL is taken out here, the LF is left as typed.
    CallerDecoded decode(const uint8_t* in, uint32_t n, uint8_t* data, uint8_t* replies);

    // Line input has just taken a CR as the end of an answer: an LF or a NUL
    // that completes that line end is dropped rather than left for the host.
    void lineEnded();

    // The caller's client sends in binary (its WILL BINARY is in force).
    bool callerBinary() const;
    // What the client reported last: its window (0 x 0 before any report) and
    // its terminal type (empty before any; at most callerTypeMax characters).
    uint16_t reportedRows() const { return rows_; }
    uint16_t reportedCols() const { return cols_; }
    const char* reportedType() const { return type_; }
    // The client will still tell its type (or its size): asked and not
    // refused, and nothing reported yet.
    bool typeExpected() const;
    bool sizeExpected() const;
    OptionSide ours(uint8_t option) const;    // our WILL side, for the handled options
    OptionSide theirs(uint8_t option) const;  // the client's WILL side
    CallerTelnetState state() const { return state_; }

    // Doubles every 0xFF (IAC) of n bytes into out (2 * n bytes); the count.
    static uint32_t escape(const uint8_t* in, uint32_t n, uint8_t* out);

private:
    // BINARY, ECHO, SUPPRESS-GO-AHEAD, TERMINAL-TYPE, NAWS
    static constexpr int handledOptions = 5;
    // A subnegotiation's bytes are kept up to this many; a longer one is
    // skipped to its end and changes nothing.
    static constexpr uint32_t sbMax = callerTypeMax + 1;

    // Appends an ordinary data byte.
    void dataByte(uint8_t b, uint8_t* data, uint32_t& count);
    // Answers IAC verb option; the count of reply bytes written (0, 3, or 9
    // when the client agreed to send its terminal type and is asked for it,
    // which happens at most callerTypeRequestsMax times).
    uint32_t answer(uint8_t verb, uint8_t option, uint8_t* reply);
    uint32_t answerCommand(uint8_t verb, uint8_t option, uint8_t* reply);
    void keepSubnegotiationByte(uint8_t b);
    // A subnegotiation ended (IAC SE): takes a window size or terminal type.
    void subnegotiationEnded(CallerDecoded& result);

    CallerTelnetState state_ = CallerTelnetState::Data;
    uint8_t verb_ = 0;
    bool answerEnded_ = false;  // the CR of state Cr ended a line of input
    OptionSide ours_[handledOptions] = {};
    OptionSide theirs_[handledOptions] = {};
    bool oursAllowed_[handledOptions] = {};
    bool theirsAllowed_[handledOptions] = {};
    uint8_t sbOption_ = 0;
    uint8_t sbLength_ = 0;  // sbMax + 1: too long, skipped
    uint8_t sb_[sbMax] = {};
    uint16_t rows_ = 0;
    uint16_t cols_ = 0;
    // A report came (even one that tells nothing, such as 0 x 0): no more is
    // waited for.
    bool sizeSeen_ = false;
    bool typeSeen_ = false;
    uint8_t typeRequests_ = 0;  // asked for the terminal type so often
    char type_[callerTypeMax + 1] = {};
};
