// What a telnet host is told of the caller's terminal; see host_terminal.h.
#include "net/host_terminal.h"

#include <cstring>

#include "line/caller_terminal.h"
#include "net/telnet.h"

namespace {

// The door's own names for the caller's terminal. The index advances before
// each answer, so the first is "vt100" and the two alternate after that: a
// host that keeps asking walks the list and learns both, as RFC 1091 intends.
constexpr const char* termTypes[2] = {"DEC-VT100", "vt100"};

// Returns the count written, so a caller can append what follows at out + length, as the size
// report does after WILL NAWS.
uint32_t put3(uint8_t* out, uint8_t verb, uint8_t option) {
    out[0] = telnet::IAC;
    out[1] = verb;
    out[2] = option;
    return 3;
}

uint32_t putByte(uint8_t* out, uint8_t b) {
    out[0] = b;
    if (b != telnet::IAC) return 1;
    out[1] = telnet::IAC;  // a 0xFF in a report is doubled, as in data
    return 2;
}

}  // namespace

// Clears the sysop's type too, so setSysopType has to come after this call, not before it.
void HostTerminal::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    sysopType_ = nullptr;
    typeAnswers_ = 0;
    termTypeIndex_ = 0;
    typeWaiting_ = false;
    typeWaitSince_ = 0;
    naws_ = Naws::off;
    nawsWaitSince_ = 0;
    sizeSent_ = 0;
}

// Only the pointer is kept, so the string must stay valid for as long as answers may use it.
void HostTerminal::setSysopType(const char* type) {
    std::lock_guard<std::mutex> guard(lock_);
    sysopType_ = type;
}

// Runs with lock_ already held by the caller; taking it again here would deadlock, as std::mutex
// is not recursive. With a caller type of "ansi", successive answers are "ansi", "vt100",
// "DEC-VT100", "vt100".
uint32_t HostTerminal::answerType(const char* callerType, uint8_t* out, const char** name) {
    if (typeAnswers_ == 0 && callerType != nullptr) {
        *name = callerType;
    } else if (typeAnswers_ == 0 && sysopType_ != nullptr) {
        *name = sysopType_;
    } else {
        termTypeIndex_ = (termTypeIndex_ + 1) % 2;
        *name = termTypes[termTypeIndex_];
    }
    ++typeAnswers_;
    const size_t nameLength = std::strlen(*name);
    uint32_t length = 0;
    out[length++] = telnet::IAC;
    out[length++] = telnet::SB;
    out[length++] = telnet::optTerminalType;
    out[length++] = telnet::ttIs;
    std::memcpy(out + length, *name, nameLength);
    length += uint32_t(nameLength);
    out[length++] = telnet::IAC;
    out[length++] = telnet::SE;
    return length;
}

// Needs lock_ held, like answerType. NAWS puts the width before the height: 24 rows by 80 columns
// go out as 0 80 0 24, while sizeSent_ becomes 0x00180050. 255 columns take three bytes, 0 255
// 255.
uint32_t HostTerminal::report(uint16_t rows, uint16_t cols, uint8_t* out) {
    sizeSent_ = uint32_t(rows) << 16 | cols;
    uint32_t length = 0;
    out[length++] = telnet::IAC;
    out[length++] = telnet::SB;
    out[length++] = telnet::optNaws;
    length += putByte(out + length, uint8_t(cols >> 8));
    length += putByte(out + length, uint8_t(cols));
    length += putByte(out + length, uint8_t(rows >> 8));
    length += putByte(out + length, uint8_t(rows));
    out[length++] = telnet::IAC;
    out[length++] = telnet::SE;
    return length;
}

uint32_t HostTerminal::typeRequested(const CallerTerminal& caller, uint64_t nowMs, uint8_t* out,
                                     const char** name) {
    std::lock_guard<std::mutex> guard(lock_);
    *name = nullptr;
    const char* callerType = caller.type();
    if (typeAnswers_ == 0 && callerType == nullptr && caller.typeExpected != 0 && !typeWaiting_) {
        typeWaiting_ = true;
        typeWaitSince_ = nowMs;
        return 0;
    }
    // The one pending answer serves both requests; callerChanged produces it.
    if (typeWaiting_) return 0;  // asked again before the first answer: that one comes
    return answerType(callerType, out, name);
}

uint32_t HostTerminal::sizeRequested(const CallerTerminal& caller, uint64_t nowMs, uint8_t* out) {
    std::lock_guard<std::mutex> guard(lock_);
    // A repeated DO NAWS gets no second WILL, whether the option is on or its answer is still
    // pending.
    if (naws_ != Naws::off) return 0;
    uint16_t rows = 0;
    uint16_t cols = 0;
    if (caller.size(&rows, &cols)) {
        naws_ = Naws::on;
        const uint32_t length = put3(out, telnet::WILL, telnet::optNaws);
        return length + report(rows, cols, out + length);
    }
    if (caller.sizeExpected != 0) {
        naws_ = Naws::waiting;
        nawsWaitSince_ = nowMs;
        return 0;
    }
    // The state stays off, so a later DO NAWS looks at the size afresh. The receive loop
    // recognises this reply by its length of 3 and its WONT, and refuses through its path for
    // unknown options instead.
    return put3(out, telnet::WONT, telnet::optNaws);
}

bool HostTerminal::sizeRefused(uint8_t* out, uint32_t* length) {
    std::lock_guard<std::mutex> guard(lock_);
    const Naws was = naws_;
    naws_ = Naws::off;  // a waiting answer is no longer wanted either
    *length = was == Naws::on ? put3(out, telnet::WONT, telnet::optNaws) : 0;
    // On false the receive loop treats DONT as one for an unknown option, which is already off and
    // gets no answer.
    return was != Naws::off;
}

// No timer runs here: an expired wait ends only when this is called again. For a question asked at
// 5000 ms, a call at 6999 still waits and one at 7000 answers.
uint32_t HostTerminal::callerChanged(const CallerTerminal& caller, uint64_t nowMs, uint8_t* out,
                                     const char** name) {
    std::lock_guard<std::mutex> guard(lock_);
    *name = nullptr;
    uint32_t length = 0;
    if (typeWaiting_) {
        const char* callerType = caller.type();
        if (callerType != nullptr || caller.typeExpected == 0 ||
            nowMs - typeWaitSince_ >= callerAnswerWaitMs) {
            typeWaiting_ = false;
            // This must stay the first append, since answerType writes from the start of out.
            length += answerType(callerType, out, name);
        }
    }
    uint16_t rows = 0;
    uint16_t cols = 0;
    const bool known = caller.size(&rows, &cols);
    if (naws_ == Naws::waiting) {
        if (known) {
            naws_ = Naws::on;
            length += put3(out + length, telnet::WILL, telnet::optNaws);
            length += report(rows, cols, out + length);
        } else if (caller.sizeExpected == 0 || nowMs - nawsWaitSince_ >= callerAnswerWaitMs) {
            // A size learned after this is not reported until the host sends DO NAWS again.
            naws_ = Naws::off;
            length += put3(out + length, telnet::WONT, telnet::optNaws);
        }
    } else if (naws_ == Naws::on && known && (uint32_t(rows) << 16 | cols) != sizeSent_) {
        // Comparing with the last size sent keeps calls without a change silent; if the size
        // becomes unknown, the host keeps the last one.
        length += report(rows, cols, out + length);
    }
    return length;
}
