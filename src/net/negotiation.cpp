// Telnet option negotiation for BINARY (both ways) and ECHO: our own requests,
// and the answers to the host's WILL, WONT, DO and DONT for those two options.
// Both run on the main thread inside the receive loop, which alone writes the
// option state; the caller-input threads only read binary.out and echo.in.
#include <cstring>
#include <string>

#include "line/caller_output.h"
#include "net/telnet.h"
#include "platform/os2.h"
#include "supervise/logs.h"

int writeDebug(Relay& r, const void* bytes, uint32_t count) {
    ULONG written = 0;
    const APIRET rc = DosWrite(r.debugHandle, bytes, count, &written);
    return rc != NO_ERROR || written != count ? 1 : 0;
}

int writeDebugLine(Relay& r, std::initializer_list<std::string_view> pieces) {
    std::string line;
    for (const std::string_view piece : pieces) line += piece;
    return writeDebug(r, line.data(), uint32_t(line.size()));
}

int traceTerminalType(Relay& r, const char* name) {
    return writeDebugLine(r, {name, r.msgNewTermType});
}

namespace {

// Sends IAC verb option as one block. 0, or 1 after saying so and stopping.
int sendRequest(Relay& r, uint8_t* replyBuf, uint8_t verb, uint8_t option) {
    replyBuf[0] = telnet::IAC;
    replyBuf[1] = verb;
    replyBuf[2] = option;
    if (r.hostSender.sendReply(r, replyBuf, 3) != 0) {
        say(r, "Can't send.\r\n");
        stop(r, exitNetwork, threadMain);
        return 1;
    }
    return 0;
}

bool unsentRequest(std::atomic<uint8_t>& state, std::atomic<int>& allowed) {
    return state == requestUnsent && allowed != 0;
}

bool settled(std::atomic<uint8_t>& state, std::atomic<int>& allowed) {
    return state == requestSettled || allowed == 0;
}

}  // namespace

int negotiate(Relay& r, uint8_t* replyBuf) {
    TelnetOption& binary = r.binary;
    TelnetOption& echo = r.echo;

    if (binary.in == 0 && unsentRequest(binary.inNeg, binary.inAllowed)) {
        binary.inNeg = requestSent;
        if (sendRequest(r, replyBuf, telnet::DO, telnet::optBinary) != 0) return 1;
    }
    if (binary.out == 0 && unsentRequest(binary.outNeg, binary.outAllowed)) {
        binary.outNeg = requestSent;
        if (sendRequest(r, replyBuf, telnet::WILL, telnet::optBinary) != 0) return 1;
    }
    // Echo is asked for only once binary mode is settled both ways, so the
    // host has agreed on how bytes travel before it starts echoing them.
    if (settled(binary.outNeg, binary.outAllowed) && settled(binary.inNeg, binary.inAllowed)) {
        if (echo.in == 0 && unsentRequest(echo.inNeg, echo.inAllowed)) {
            echo.inNeg = requestSent;
            if (sendRequest(r, replyBuf, telnet::DO, telnet::optEcho) != 0) return 1;
        }
        if (echo.out == 0 && unsentRequest(echo.outNeg, echo.outAllowed)) {
            echo.outNeg = requestSent;
            if (sendRequest(r, replyBuf, telnet::WILL, telnet::optEcho) != 0) return 1;
        }
    }

    const bool pending = unsentRequest(binary.outNeg, binary.outAllowed) ||
                         unsentRequest(binary.inNeg, binary.inAllowed) ||
                         unsentRequest(echo.outNeg, echo.outAllowed) ||
                         unsentRequest(echo.inNeg, echo.inAllowed);
    r.negotiating = pending ? 1 : 0;
    return 0;
}

int answerOption(Relay& r, TelnetOption& option, uint8_t* replyBuf, int& replyDue, uint8_t verb,
                 const char* name) {
    auto answer = [&](uint8_t reply) {
        replyBuf[1] = reply;
        replyDue = 1;
    };

    // Our request sent and not yet answered: the host's WILL (DO) agrees
    // and wants no answer, its WONT (DONT) refuses. After a refusal the
    // host's WILL (DO) is an offer of its own, which is answered.
    switch (verb) {
        case telnet::WILL:
            if (option.inNeg == requestSent) {
                option.in = 1;
                option.inNeg = requestSettled;
            } else if (option.inAllowed == 0) {
                answer(telnet::DONT);
            } else if (option.in != 1) {
                option.in = 1;
                option.inNeg = requestSettled;
                answer(telnet::DO);
            }
            break;
        case telnet::WONT:
            if (option.in == 1) {
                option.in = 0;
                option.inNeg = requestSettled;
                answer(telnet::DONT);
            } else if (option.inNeg == requestSent) {
                option.inNeg = requestRefused;
            }
            break;
        case telnet::DO:
            if (option.outNeg == requestSent) {
                option.out = 1;
                option.outNeg = requestSettled;
            } else if (option.outAllowed == 0) {
                answer(telnet::WONT);
            } else if (option.out != 1) {
                option.out = 1;
                option.outNeg = requestSettled;
                answer(telnet::WILL);
            }
            break;
        case telnet::DONT:
            if (option.out == 1) {
                option.out = 0;
                option.outNeg = requestSettled;
                answer(telnet::WONT);
            } else if (option.outNeg == requestSent) {
                option.outNeg = requestRefused;
            }
            break;
        default:
            return 0;
    }

    if (r.debugHandle == 0) return 0;
    // DO and DONT speak of our side, WILL and WONT of the host's.
    const bool ours = verb == telnet::DO || verb == telnet::DONT;
    const char* direction = ours ? r.msgTransmit : r.msgReceive;
    const int on = ours ? option.out : option.in;
    const char* state = on != 0 ? r.msgIsOn : r.msgIsOff;
    if (writeDebugLine(r, {direction, name, state}) != 0)
        return logWriteFailed(r, r.debugHandle, exitOutput, threadMain);
    return 0;
}
