// What a telnet host is told of the caller's terminal: the answers to its
// TERMINAL-TYPE SEND and its DO NAWS, and the window reports after that. The
// receive loop hands on the host's questions, the serial input thread the
// changes of the caller's terminal; both get back the bytes the host is owed
// and send them. A question that the caller's client is about to answer (it
// was asked at the start and hasn't said) waits for that answer, a little.
#pragma once

#include <cstdint>
#include <mutex>

class CallerTerminal;

// Bytes of one batch of answers: a TERMINAL-TYPE IS with the longest name (46)
// and WILL NAWS with a report whose four bytes are all 0xFF (17).
constexpr uint32_t hostTerminalReplyMax = 96;
// How long a host's question waits for the caller's client to answer ours.
constexpr uint64_t callerAnswerWaitMs = 2000;

class HostTerminal {
public:
    void reset();
    // The sysop's type ("TT="): the first answer when the caller's own is
    // unknown, before the door's names. nullptr for none.
    void setSysopType(const char* type);

    // The host's IAC SB TERMINAL-TYPE SEND IAC SE, for a caller whose type
    // may be told (a graphics caller). Writes the IS answer into out and
    // *name the name in it; 0 when the answer waits for the caller's client.
    // The first answer is the caller's own type when it is known, else the
    // sysop's; after it, and when neither is, the door's names, "vt100" then
    // "DEC-VT100" in turn.
    uint32_t typeRequested(const CallerTerminal& caller, uint64_t nowMs, uint8_t* out,
                           const char** name);

    // The host's DO NAWS: WILL NAWS and the size while the size is known,
    // WONT NAWS when it isn't and won't be, 0 while it is on already or the
    // answer waits for the caller's client.
    uint32_t sizeRequested(const CallerTerminal& caller, uint64_t nowMs, uint8_t* out);
    // The host's DONT NAWS: false when NAWS was off (the host speaks of an
    // option the door never took up), else true with *length the reply:
    // WONT NAWS when it was on, nothing when an answer was waiting.
    bool sizeRefused(uint8_t* out, uint32_t* length);

    // The caller's terminal may have changed, or time has passed: what the
    // host is owed now (a waiting answer, a new window report), 0 for
    // nothing. *name is the terminal type answered, or nullptr.
    uint32_t callerChanged(const CallerTerminal& caller, uint64_t nowMs, uint8_t* out,
                           const char** name);

private:
    enum class Naws : uint8_t { off, waiting, on };

    uint32_t answerType(const char* callerType, uint8_t* out, const char** name);
    uint32_t report(uint16_t rows, uint16_t cols, uint8_t* out);

    std::mutex lock_;
    const char* sysopType_ = nullptr;
    int typeAnswers_ = 0;
    int termTypeIndex_ = 0;
    bool typeWaiting_ = false;
    uint64_t typeWaitSince_ = 0;
    Naws naws_ = Naws::off;
    uint64_t nawsWaitSince_ = 0;
    uint32_t sizeSent_ = 0;  // rows << 16 | columns, as last reported
};
