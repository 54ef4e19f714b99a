// The telnet receive loop, its decoder and the option negotiation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/relay.h"
#include "net/telnet_codes.h"

enum class DecoderState { Data, Iac, Verb, Sb, SbTermType, SbSend, SbSendIac };

// Where our own request for an option stands (TelnetOption::outNeg, inNeg).
constexpr uint8_t requestUnsent = 0;
constexpr uint8_t requestSent = 1;     // awaiting the host's answer
constexpr uint8_t requestSettled = 2;  // agreed, or the host asked first
// The host refused it. It stays unsettled (what waits for it, such as the
// ECHO request after BINARY, still waits), but a later offer from the host
// is a new request of its own and is answered.
constexpr uint8_t requestRefused = 3;

constexpr unsigned replyBufSize = 96;  // bytes; the longest reply is hostTerminalReplyMax
static_assert(replyBufSize >= hostTerminalReplyMax);

// Decoder state that lives as long as the receive loop; a command split across
// two blocks decodes as if it had come whole.
struct TelnetDecoder {
    DecoderState state = DecoderState::Data;
    uint8_t verb = 0;
    // 1 once we agreed to send our terminal type (our WILL TERMINAL-TYPE is
    // in force): a repeated DO changes nothing and gets no answer.
    int termTypeOn = 0;
    // The last data byte was a CR in text mode: a NUL after it is only the
    // second half of a bare carriage return (CR NUL), not data.
    int afterCr = 0;
    uint8_t replyBuf[replyBufSize] = {};
};

// Decodes n bytes: answers commands to the host, appends data bytes to out
// (never more than n). Returns 0, or 1 when it stopped the relay.
int decodeBlock(Relay& r, TelnetDecoder& decoder, const uint8_t* in, uint32_t n, uint8_t* out,
                uint32_t* outCount);

int receiveLoop(Relay& r);
// The pause before a receive loop's next read, by the size of the last block
// (0 before the first): shared by every host kind's loop.
void pauseAfterHostBlock(Relay& r, uint32_t lastBlock);

// Sends our own outstanding BINARY/ECHO requests. 0, or 1 when a send failed
// and the relay has been stopped.
int negotiate(Relay& r, uint8_t* replyBuf);
// Answers the host's WILL/WONT/DO/DONT for BINARY or ECHO: sets replyBuf[1]
// and replyDue when a reply is due, and writes the debug trace. 0, or 1 when
// a trace write failed and the relay has been stopped.
int answerOption(Relay& r, TelnetOption& option, uint8_t* replyBuf, int& replyDue, uint8_t verb,
                 const char* name);

// Writes count bytes to the debug file. 0, or 1 when the write failed or was short.
int writeDebug(Relay& r, const void* bytes, uint32_t count);
// Writes the pieces to the debug file as one line, in one write: the timer
// and the caller's threads write there too, and a line written in pieces
// could be cut by theirs. 0, or 1 when the write failed or was short.
int writeDebugLine(Relay& r, std::initializer_list<std::string_view> pieces);
// The debug file's line for a terminal type told to the host: the name, then
// " is new terminal type.". 0, or 1 when a write failed.
int traceTerminalType(Relay& r, const char* name);
