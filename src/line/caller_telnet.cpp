// The caller's side of telnet: the door as the server end of the caller's
// connection. Its state lives in the object, so a command split between two
// reads decodes exactly as if it had come whole; a subnegotiation is skipped
// byte by byte and never stored, so one that never ends costs nothing.
#include "line/caller_telnet.h"

#include "net/telnet.h"

namespace {

constexpr uint8_t nul = 0x00;
constexpr uint8_t lf = 0x0A;
constexpr uint8_t cr = 0x0D;

// The options the door takes part in on the caller's side, and the slot of
// each in the per-option arrays; -1 for every other option.
int slotOf(uint8_t option) {
    switch (option) {
        case telnet::optBinary:
            return 0;
        case telnet::optEcho:
            return 1;
        case telnet::optSuppressGoAhead:
            return 2;
        case telnet::optTerminalType:
            return 3;
        case telnet::optNaws:
            return 4;
        default:
            return -1;
    }
}

uint32_t put3(uint8_t* out, uint8_t verb, uint8_t option) {
    out[0] = telnet::IAC;
    out[1] = verb;
    out[2] = option;
    return 3;
}

}  // namespace

uint32_t CallerTelnet::start(bool graphics, uint8_t* out) {
    *this = CallerTelnet{};
    // The door echoes (itself or through the host) and sends without go-ahead,
    // so the client stops echoing locally and sends each key as typed. The
    // client may say it suppresses go-ahead too; it may not echo.
    oursAllowed_[slotOf(telnet::optEcho)] = true;
    oursAllowed_[slotOf(telnet::optSuppressGoAhead)] = true;
    theirsAllowed_[slotOf(telnet::optSuppressGoAhead)] = true;
    // 8-bit bytes both ways only for a graphics caller; a plain caller's
    // client stays in NVT text, as the letter 7 asks for on the host side.
    oursAllowed_[slotOf(telnet::optBinary)] = graphics;
    theirsAllowed_[slotOf(telnet::optBinary)] = graphics;
    // The client may tell its terminal type and window size, which the door
    // passes on to the host.
    theirsAllowed_[slotOf(telnet::optTerminalType)] = true;
    theirsAllowed_[slotOf(telnet::optNaws)] = true;

    uint32_t length = 0;
    ours_[slotOf(telnet::optEcho)] = OptionSide::WantYes;
    length += put3(out + length, telnet::WILL, telnet::optEcho);
    ours_[slotOf(telnet::optSuppressGoAhead)] = OptionSide::WantYes;
    length += put3(out + length, telnet::WILL, telnet::optSuppressGoAhead);
    if (graphics) {
        ours_[slotOf(telnet::optBinary)] = OptionSide::WantYes;
        length += put3(out + length, telnet::WILL, telnet::optBinary);
        theirs_[slotOf(telnet::optBinary)] = OptionSide::WantYes;
        length += put3(out + length, telnet::DO, telnet::optBinary);
    }
    theirs_[slotOf(telnet::optTerminalType)] = OptionSide::WantYes;
    length += put3(out + length, telnet::DO, telnet::optTerminalType);
    theirs_[slotOf(telnet::optNaws)] = OptionSide::WantYes;
    length += put3(out + length, telnet::DO, telnet::optNaws);
    return length;
}

void CallerTelnet::lineEnded() {
    state_ = CallerTelnetState::Cr;
    answerEnded_ = true;
}

bool CallerTelnet::callerBinary() const {
    return theirs_[slotOf(telnet::optBinary)] == OptionSide::Yes;
}

bool CallerTelnet::typeExpected() const {
    const OptionSide side = theirs_[slotOf(telnet::optTerminalType)];
    return !typeSeen_ && (side == OptionSide::WantYes || side == OptionSide::Yes);
}

bool CallerTelnet::sizeExpected() const {
    const OptionSide side = theirs_[slotOf(telnet::optNaws)];
    return !sizeSeen_ && (side == OptionSide::WantYes || side == OptionSide::Yes);
}

OptionSide CallerTelnet::ours(uint8_t option) const {
    const int slot = slotOf(option);
    return slot < 0 ? OptionSide::No : ours_[slot];
}

OptionSide CallerTelnet::theirs(uint8_t option) const {
    const int slot = slotOf(option);
    return slot < 0 ? OptionSide::No : theirs_[slot];
}

uint32_t CallerTelnet::escape(const uint8_t* in, uint32_t n, uint8_t* out) {
    uint32_t length = 0;
    for (uint32_t i = 0; i < n; ++i) {
        out[length++] = in[i];
        if (in[i] == telnet::IAC) out[length++] = telnet::IAC;
    }
    return length;
}

void CallerTelnet::dataByte(uint8_t b, uint8_t* data, uint32_t& count) {
    data[count++] = b;
    // An NVT sends a line end as CR LF or CR NUL; the NUL only marks the CR
    // as a bare one and is no data. In binary a NUL is a byte like any other.
    if (b == cr && !callerBinary()) state_ = CallerTelnetState::Cr;
}

namespace {

// IAC SB TERMINAL-TYPE SEND IAC SE
uint32_t putTypeRequest(uint8_t* out) {
    const uint8_t request[callerTypeRequestSize] = {
        telnet::IAC, telnet::SB, telnet::optTerminalType, telnet::ttSend, telnet::IAC, telnet::SE};
    for (uint32_t i = 0; i < callerTypeRequestSize; ++i) out[i] = request[i];
    return callerTypeRequestSize;
}

}  // namespace

uint32_t CallerTelnet::answer(uint8_t verb, uint8_t option, uint8_t* reply) {
    const bool typeWasOn = theirs(telnet::optTerminalType) == OptionSide::Yes;
    uint32_t length = answerCommand(verb, option, reply);
    // The client agreed to tell its terminal type: ask for it, once for this
    // agreement. A client that turns the option off and on again is asked
    // again, a few times a call at most: every request is 6 bytes that the
    // client's 6 bytes of WONT and WILL would otherwise buy without end.
    if (!typeWasOn && theirs(telnet::optTerminalType) == OptionSide::Yes &&
        typeRequests_ < callerTypeRequestsMax) {
        ++typeRequests_;
        length += putTypeRequest(reply + length);
    }
    return length;
}

uint32_t CallerTelnet::answerCommand(uint8_t verb, uint8_t option, uint8_t* reply) {
    const bool aboutTheirs = verb == telnet::WILL || verb == telnet::WONT;
    const bool enable = verb == telnet::WILL || verb == telnet::DO;
    const uint8_t agree = aboutTheirs ? telnet::DO : telnet::WILL;
    const uint8_t refuse = aboutTheirs ? telnet::DONT : telnet::WONT;
    const int slot = slotOf(option);
    if (slot < 0) {
        // An option the door doesn't know stays off: a request to turn it on
        // is refused, one to turn it off changes nothing and gets no answer.
        return enable ? put3(reply, refuse, option) : 0;
    }
    OptionSide& side = aboutTheirs ? theirs_[slot] : ours_[slot];
    const bool allowed = aboutTheirs ? theirsAllowed_[slot] : oursAllowed_[slot];

    // RFC 1143 without the queue: the door never changes its mind after its
    // offers, so it has nothing queued. An answer is never answered, and a
    // request for the state in force changes nothing.
    if (enable) {
        switch (side) {
            case OptionSide::No:
                if (!allowed) return put3(reply, refuse, option);
                side = OptionSide::Yes;
                return put3(reply, agree, option);
            case OptionSide::Yes:
                return 0;
            case OptionSide::WantNo:  // our refusal answered by agreement
                side = OptionSide::No;
                return 0;
            case OptionSide::WantYes:  // our offer accepted
                side = OptionSide::Yes;
                return 0;
        }
        return 0;
    }
    switch (side) {
        case OptionSide::Yes:
            side = OptionSide::No;
            return put3(reply, refuse, option);
        case OptionSide::No:
            return 0;
        case OptionSide::WantNo:   // our refusal confirmed
        case OptionSide::WantYes:  // our offer declined
            side = OptionSide::No;
            return 0;
    }
    return 0;
}

CallerDecoded CallerTelnet::decode(const uint8_t* in, uint32_t n, uint8_t* data, uint8_t* replies) {
    CallerDecoded result;
    uint32_t& count = result.dataCount;
    const bool wasBinary = callerBinary();
    uint32_t i = 0;
    for (; i < n; ++i) {
        const uint8_t b = in[i];
        switch (state_) {
            case CallerTelnetState::Cr:
                // The byte after a CR: the NUL of CR NUL is dropped, and after
                // the CR that ended a line of input so is an LF. Anything else
                // is taken as in Data.
                state_ = CallerTelnetState::Data;
                if (b == nul && (answerEnded_ || !callerBinary())) {
                    answerEnded_ = false;
                    break;
                }
                if (b == lf && answerEnded_) {
                    answerEnded_ = false;
                    break;
                }
                answerEnded_ = false;
                [[fallthrough]];
            case CallerTelnetState::Data:
                if (b == telnet::IAC) {
                    state_ = CallerTelnetState::Iac;
                } else {
                    dataByte(b, data, count);
                }
                break;
            case CallerTelnetState::Iac:
                state_ = CallerTelnetState::Data;
                if (b == telnet::IAC) {
                    dataByte(b, data, count);
                } else if (b >= telnet::WILL && b <= telnet::DONT) {
                    verb_ = b;
                    state_ = CallerTelnetState::Verb;
                } else if (b == telnet::SB) {
                    state_ = CallerTelnetState::SbOption;
                } else if (b >= telnet::BRK && b <= telnet::EL) {
                    // Meant for the far end (an interrupt, a question to the
                    // host): it goes on after the data typed before it.
                    result.command = b;
                    result.consumed = i + 1;
                    return result;
                }
                // NOP, GA, DM and a stray SE mean nothing to the host.
                break;
            case CallerTelnetState::Verb:
                state_ = CallerTelnetState::Data;
                result.replyCount += answer(verb_, b, replies + result.replyCount);
                if (callerBinary() != wasBinary) {
                    // What follows was sent in the other mode.
                    result.consumed = i + 1;
                    return result;
                }
                break;
            case CallerTelnetState::SbOption:
                if (b == telnet::IAC) {
                    state_ = CallerTelnetState::SbIac;
                    sbOption_ = 0;
                    sbLength_ = sbMax + 1;  // IAC SB IAC: nothing to take
                } else {
                    sbOption_ = b;
                    sbLength_ = 0;
                    state_ = CallerTelnetState::Sb;
                }
                break;
            case CallerTelnetState::Sb:
                // A window size or a terminal type is kept up to sbMax bytes;
                // anything longer, and every other report, is skipped.
                if (b == telnet::IAC) {
                    state_ = CallerTelnetState::SbIac;
                } else {
                    keepSubnegotiationByte(b);
                }
                break;
            case CallerTelnetState::SbIac:
                if (b == telnet::SE) {
                    state_ = CallerTelnetState::Data;
                    subnegotiationEnded(result);
                } else if (b == telnet::IAC) {
                    state_ = CallerTelnetState::Sb;  // a doubled 0xFF inside
                    keepSubnegotiationByte(b);
                } else {
                    // A command inside a subnegotiation ends it (RFC 854 has no
                    // other meaning for it) and is taken as a command.
                    state_ = CallerTelnetState::Iac;
                    --i;
                }
                break;
        }
    }
    result.consumed = n;
    return result;
}

void CallerTelnet::keepSubnegotiationByte(uint8_t b) {
    if (sbLength_ < sbMax) {
        sb_[sbLength_++] = b;
    } else {
        sbLength_ = sbMax + 1;
    }
}

void CallerTelnet::subnegotiationEnded(CallerDecoded& result) {
    if (sbLength_ > sbMax) return;
    // Only what was asked for and agreed to counts.
    if (sbOption_ == telnet::optNaws && theirs(telnet::optNaws) == OptionSide::Yes &&
        sbLength_ == 4) {
        cols_ = uint16_t(sb_[0] << 8 | sb_[1]);
        rows_ = uint16_t(sb_[2] << 8 | sb_[3]);
        sizeSeen_ = true;
        result.sizeReported = true;
        return;
    }
    if (sbOption_ == telnet::optTerminalType &&
        theirs(telnet::optTerminalType) == OptionSide::Yes && sbLength_ >= 2 &&
        sb_[0] == telnet::ttIs && type_[0] == '\0') {
        typeSeen_ = true;
        // A name is printable ASCII without blanks; anything else is no name.
        for (uint32_t i = 1; i < sbLength_; ++i) {
            if (sb_[i] < 0x21 || sb_[i] > 0x7E) return;
        }
        for (uint32_t i = 1; i < sbLength_; ++i) type_[i - 1] = char(sb_[i]);
        type_[sbLength_ - 1] = '\0';
        result.typeReported = true;
    }
}
