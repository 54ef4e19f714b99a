// The telnet receive loop: reads the host's stream, logs it raw, strips and
// answers telnet commands, hands the data to the caller, and drives our own
// option requests. Runs on the main thread until the relay ends.
#include <cstring>

#include "line/caller_output.h"
#include "line/serial_input.h"
#include "net/telnet.h"
#include "platform/os2.h"
#include "supervise/idle_limit.h"
#include "supervise/logs.h"

namespace {

int debugFailed(Relay& r) {
    return logWriteFailed(r, r.debugHandle, exitOutput, threadMain);
}

// How we refuse WILL or DO for an option we don't negotiate: WILL concerns
// the host's side and is refused with DONT, DO concerns ours and is refused
// with WONT. Some hosts (telnetd opening with WILL ENCRYPT) wait for exactly
// that DONT before they start the session.
uint8_t refusal(uint8_t verb) {
    return verb == telnet::WILL ? telnet::DONT : telnet::WONT;
}

// The answer to a verb for an option that is on (1) or off (0) on the side
// the verb speaks of and that we agree to have on only when `agree`; 0 when
// no answer is due. WONT or DONT of an option that is off, and WILL or DO of
// one that is on, change nothing and are not answered: a host that confirms
// our refusal (WONT after our DONT) or our agreement would otherwise be
// answered again, and again, for good. A WILL or DO of a side that is off is
// always answered, agreed or refused.
uint8_t answerFor(uint8_t verb, int& on, bool agree) {
    const bool asksOn = verb == telnet::WILL || verb == telnet::DO;
    if (asksOn == (on != 0)) return 0;
    if (!asksOn) {
        on = 0;
        return verb == telnet::WONT ? telnet::DONT : telnet::WONT;
    }
    if (!agree) return refusal(verb);
    on = 1;
    return verb == telnet::WILL ? telnet::DO : telnet::WILL;
}

int sendFailed(Relay& r, const char* message) {
    say(r, message);
    stop(r, exitNetwork, threadMain);
    return 1;
}

// The host's DO or DONT NAWS: true when the door takes part (the caller's
// size is known, or its client is about to tell it), with the reply, if any,
// in reply and replyLength; false to refuse it as an option the door doesn't
// know, as it does while no size is known.
bool nawsAnswer(Relay& r, uint8_t verb, uint8_t* reply, uint32_t& replyLength) {
    if (verb == telnet::DONT) return r.hostTerminal.sizeRefused(reply, &replyLength);
    replyLength = r.hostTerminal.sizeRequested(r.callerTerminal, monotonicMs(), reply);
    if (replyLength == 3 && reply[1] == telnet::WONT) {
        // Refused as an option the door doesn't know, traced as such.
        replyLength = 0;
        return false;
    }
    return true;
}

// Answers IAC verb option (state Verb). 0, or 1 when it stopped the relay.
int answerCommand(Relay& r, TelnetDecoder& decoder, uint8_t option) {
    uint8_t* reply = decoder.replyBuf;
    reply[0] = telnet::IAC;
    reply[1] = telnet::WONT;
    reply[2] = option;
    int replyDue = 0;
    uint32_t replyLength = 0;  // set instead of replyDue for a longer reply
    const uint8_t verb = decoder.verb;

    if (option == telnet::optBinary) {
        if (answerOption(r, r.binary, reply, replyDue, verb, "binary") != 0) return 1;
    } else if (option == telnet::optEcho) {
        if (answerOption(r, r.echo, reply, replyDue, verb, "echo") != 0) return 1;
    } else if (option == telnet::optTerminalType) {
        if (r.debugHandle != 0 &&
            writeDebug(r, r.msgTermTypeRequested, std::strlen(r.msgTermTypeRequested)) != 0) {
            return debugFailed(r);
        }
        // Our side: agreed while the caller has graphics. The host's side
        // (it would send us its terminal type) is never on.
        int hostSide = 0;
        const uint8_t answer = verb == telnet::DO || verb == telnet::DONT
                                   ? answerFor(verb, decoder.termTypeOn, r.ansiCaller != 0)
                                   : answerFor(verb, hostSide, false);
        if (answer != 0) {
            replyDue = 1;
            reply[1] = answer;
        }
    } else if (option == telnet::optNaws && (verb == telnet::DO || verb == telnet::DONT) &&
               nawsAnswer(r, verb, reply, replyLength)) {
        // Our window reports: answered from what the caller's terminal is
        // known to be (net/host_terminal.h).
    } else {
        if (r.debugHandle != 0) {
            // The option as one raw byte, then the text.
            const std::string_view raw(reinterpret_cast<const char*>(&option), 1);
            if (writeDebugLine(r, {raw, r.msgUnknownCommand}) != 0) return debugFailed(r);
        }
        int off = 0;  // an option we don't know is off on both sides for good
        const uint8_t answer = answerFor(verb, off, false);
        if (answer != 0) {
            replyDue = 1;
            reply[1] = answer;
        }
    }

    if (replyDue != 0) replyLength = 3;
    if (replyLength != 0 && r.hostSender.sendReply(r, reply, replyLength) != 0) {
        return sendFailed(r, "Socket protocol negotiation error.\r\n");
    }
    return 0;
}

// Answers IAC SB TERMINAL-TYPE SEND IAC SE: with the caller's own type or
// the door's names, now or, when the caller's client is about to tell its
// type, once it has (the serial input thread then sends the answer).
int sendTerminalType(Relay& r, TelnetDecoder& decoder) {
    const char* name = nullptr;
    const uint32_t length =
        r.hostTerminal.typeRequested(r.callerTerminal, monotonicMs(), decoder.replyBuf, &name);
    if (length == 0) return 0;
    if (r.debugHandle != 0 && traceTerminalType(r, name) != 0) return debugFailed(r);
    if (r.hostSender.sendReply(r, decoder.replyBuf, length) != 0) {
        return sendFailed(r, "Can't send.\r\n");
    }
    return 0;
}

// The block as received, into the raw log. 0, or 1 when the log failed (a
// full disk): the run ends with exit code 5, and a message names the file.
int writeRawLog(Relay& r, uint32_t count) {
    ULONG written = 0;
    const APIRET rc = DosWrite(r.rawLogHandle, r.netInBuf, count, &written);
    if (rc == NO_ERROR && written == count) return 0;
    return logWriteFailed(r, r.rawLogHandle, exitOutput, threadMain);
}

// Text-mode data for a graphics caller: every byte as the host sent it, less
// the NUL that text mode puts after a bare CR. Many hosts never agree to
// BINARY or drop it again (busybox telnetd never offers it, inetutils telnetd
// turns it off while its program's terminal is still cooked, BBS and game
// hosts run as plain network terminals) and send CP437 art and 8-bit text all
// the same, as any telnet client shows; cut to 7 bits, the art turns into
// letters. A plain caller's terminal keeps the 7-bit rule instead.
uint32_t eightBitText(TelnetDecoder& decoder, const uint8_t* in, uint32_t n, uint8_t* out) {
    uint32_t count = 0;
    for (uint32_t j = 0; j < n; ++j) {
        if (in[j] != 0 || decoder.afterCr == 0) out[count++] = in[j];
        decoder.afterCr = in[j] == '\r' ? 1 : 0;
    }
    return count;
}

}  // namespace

int decodeBlock(Relay& r, TelnetDecoder& decoder, const uint8_t* in, uint32_t n, uint8_t* out,
                uint32_t* outCount) {
    uint32_t count = 0;
    int result = 0;
    for (uint32_t i = 0; i < n && result == 0; ++i) {
        const uint8_t b = in[i];
        switch (decoder.state) {
            case DecoderState::Data: {
                // The whole run of data up to the next IAC at once: the bulk
                // of a block, so it is copied rather than looked at byte by
                // byte. The mode is read afresh for every run; it changes
                // only when this thread answers a command, and a command
                // always ends a run, so a WILL BINARY earlier in this block
                // already applies to the bytes after it.
                const void* found = std::memchr(in + i, telnet::IAC, n - i);
                const uint32_t end =
                    found != nullptr ? uint32_t(static_cast<const uint8_t*>(found) - in) : n;
                if (r.binary.in != 0) {
                    std::memcpy(out + count, in + i, end - i);
                    count += end - i;
                    if (end > i) decoder.afterCr = 0;  // no CR NUL pairs in binary
                } else if (r.ansiCaller != 0) {
                    count += eightBitText(decoder, in + i, end - i, out + count);
                } else {
                    for (uint32_t j = i; j < end; ++j) {
                        // A plain caller's text: 7 bits; NUL is dropped, 128
                        // becomes 0.
                        if (in[j] != 0) out[count++] = in[j] & 0x7F;
                    }
                }
                if (end < n) decoder.state = DecoderState::Iac;
                i = end;  // the IAC, if any, is taken here
                break;
            }
            case DecoderState::Iac:
                if (b == telnet::SB) {
                    decoder.state = DecoderState::Sb;
                } else if (b >= telnet::WILL && b <= telnet::DONT) {
                    decoder.verb = b;
                    decoder.state = DecoderState::Verb;
                } else {
                    if (b == telnet::IAC) {
                        out[count++] = telnet::IAC;  // unmasked in any mode
                        decoder.afterCr = 0;
                    }
                    decoder.state = DecoderState::Data;  // other commands are dropped
                }
                break;
            case DecoderState::Verb:
                decoder.state = DecoderState::Data;
                result = answerCommand(r, decoder, b);
                break;
            // Only TERMINAL-TYPE SEND is understood among subnegotiations.
            // Anything else returns to Data at the first byte that doesn't
            // fit, so a malformed or unknown one can never hold the stream.
            case DecoderState::Sb:
                decoder.state =
                    b == telnet::optTerminalType ? DecoderState::SbTermType : DecoderState::Data;
                break;
            case DecoderState::SbTermType:
                decoder.state = b == telnet::ttSend ? DecoderState::SbSend : DecoderState::Data;
                break;
            case DecoderState::SbSend:
                decoder.state = b == telnet::IAC ? DecoderState::SbSendIac : DecoderState::Data;
                break;
            case DecoderState::SbSendIac:
                decoder.state = DecoderState::Data;
                if (b == telnet::SE && r.ansiCaller != 0) result = sendTerminalType(r, decoder);
                break;
        }
    }
    *outCount = count;
    return result;
}

void pauseAfterHostBlock(Relay& r, uint32_t lastBlock) {
    // Pausing after a short block lets the next one grow while a modem is
    // the slow end; a full block means more is waiting, so read again at
    // once. A faster line is not paced: the read waits for the host instead.
    if (!r.pacing.pauses) return;
    if (lastBlock < r.smallRead) {
        DosSleep(r.idleSleepMs);
    } else if (lastBlock != r.pacing.hostBlock) {
        DosSleep(r.netSleepMs);
    }
}

int receiveLoop(Relay& r) {
    if (r.running == 0) return r.exitCode;

    if (startSerialInput(r) != 0) return r.exitCode;

    TelnetDecoder decoder;
    uint32_t lastBlock = 0;
    for (;;) {
        pauseAfterHostBlock(r, lastBlock);
        if (r.running == 0) return r.exitCode;

        // Replies that the host has not taken yet, while nobody else is
        // sending: wait for room as well as for data, and send them when
        // there is room. The host is read all the while, so a host that
        // writes to us before it reads again is never stuck.
        while (r.hostSender.repliesWaiting()) {
            const int ready = r.transport.load()->waitDataOrRoom(r.socket);
            if (ready < 0) break;  // the read below reports it
            if ((ready & tcpip::socketHasRoom) != 0 && r.hostSender.flushReplies(r) != 0) {
                if (r.running != 0) sendFailed(r, "Socket protocol negotiation error.\r\n");
                return r.exitCode;
            }
            if ((ready & tcpip::socketHasData) != 0) break;
        }
        const int received =
            r.transport.load()->receive(r.socket, r.netInBuf, int(r.pacing.hostBlock));
        if (received < 1) {
            // Another thread's stop shut the socket down: its code stands.
            if (r.running == 0) return r.exitCode;
            if (hostClosed(r, received)) return stop(r, exitNormal, threadMain);
            say(r, "Receiving error on socket.\r\n");
            return stop(r, exitNetwork, threadMain);
        }
        lastBlock = static_cast<uint32_t>(received);

        if (r.rawLogHandle != 0 && writeRawLog(r, lastBlock) != 0) return r.exitCode;

        uint32_t dataCount = 0;
        if (decodeBlock(r, decoder, r.netInBuf, lastBlock, r.netOutBuf, &dataCount) != 0) {
            return r.exitCode;
        }
        if (dataCount != 0) noteActivity(r);
        if (dataCount != 0 && toCaller(r, r.netOutBuf, dataCount) != 0) {
            say(r, r.msgDisplayError);
            return stop(r, exitOutput, threadMain);
        }
        if (r.negotiating != 0 && negotiate(r, decoder.replyBuf) != 0) return r.exitCode;
    }
}
