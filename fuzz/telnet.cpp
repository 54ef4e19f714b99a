// The telnet decoder with its option negotiation, fed whatever a host might
// send. Every run checks that
//   - a block never decodes to more bytes than it holds (the output buffer is
//     exactly the block's size, so AddressSanitizer sees any overrun);
//   - everything we put on the socket is a sequence of well-formed replies
//     (IAC verb option, or IAC SB TERMINAL-TYPE IS name IAC SE with the names
//     alternating from "vt100"), agreeing only to what we negotiate;
//   - the same bytes cut into other blocks (the input's second and third
//     bytes choose where) give the same data, replies, trace and option state;
//   - with our own requests sent after each block, the request states only
//     move forward and `negotiating` says whether one is still unsent;
//   - fed one byte at a time, each WILL, WONT, DO or DONT gets at most one
//     answer, and only when it changes something: WONT or DONT of a side
//     that is off, and WILL or DO of one that is on, get none (a host that
//     confirms our answers can't start an endless exchange); a side that
//     goes off is answered WONT or DONT, one that goes on is agreed to unless
//     it answers our own request, and a WILL or DO that leaves its side off is
//     refused (so is a WILL or DO of BINARY that O=8 put on for a plain
//     caller, who is never allowed it);
//   - fed one byte at a time, each data byte comes out as the mode says:
//     whole while BINARY is on; in text mode whole for a graphics caller,
//     NULs included, less a NUL right after a text CR (whether or not the
//     host ever had BINARY on), and 7 bits with no NUL for a plain caller
//     (also one whose host had BINARY on from the start and dropped it).
// Input: flags byte, two seed bytes, then the host's bytes. Flags: bits 0-1
// the mode (1 O=8, 2 a plain caller, else the defaults), bit 2 the debug
// trace, bits 3-4 and 5-6 the longest blocks of the two cuts, bit 7 with a
// plain caller: O=8 as well.
#include "net/telnet.h"

#include <cstring>
#include <memory>
#include <string>

#include "support.h"

namespace {

constexpr size_t maxInput = 1 << 16;         // bytes
constexpr size_t maxCheckedOneByOne = 4096;  // bytes of the input fed byte by byte

enum class Mode { standard, binary8, plain, plainBinary8 };

// The caller's terminal shows graphics: we agree to BINARY and TERMINAL-TYPE,
// and the host's text keeps its eighth bit.
bool graphics(Mode mode) {
    return mode == Mode::standard || mode == Mode::binary8;
}

struct Lines {
    int mine = -1;
    int peer = -1;
    int debug = -1;
};

Lines& lines() {
    static Lines l = [] {
        Lines made;
        int pair[2];
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
        made.mine = fuzzsupport::aboveStandard(pair[0]);
        made.peer = fuzzsupport::aboveStandard(pair[1]);
        // Each reply is a send of its own and a local socket charges each
        // with its overhead: a block of 341 commands must fit before we
        // drain (a full buffer would block the run, not fail it).
        const int sendBuffer = 1 << 20;
        FUZZ_CHECK(setsockopt(made.mine, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) ==
                   0);
        made.debug = fuzzsupport::scratchFile("telnet-debug");
        return made;
    }();
    return l;
}

void prepare(Mode mode, bool debug) {
    fuzzsupport::quietRelay(relay);
    relay.socket = lines().mine;
    relay.socketOpen = 0;  // a stop must not shut our socket pair down
    fuzzsupport::clearFile(lines().debug);
    relay.debugHandle = debug ? HFILE(lines().debug) : 0;
    if (mode == Mode::binary8 || mode == Mode::plainBinary8) {
        relay.binary.out = 1;
        relay.binary.in = 1;
        relay.binary.outNeg = 2;
        relay.binary.inNeg = 2;
    }
    if (!graphics(mode)) {
        relay.ansiCaller = 0;
        relay.binary.outAllowed = 0;
        relay.binary.inAllowed = 0;
    }
    fuzzsupport::drain(lines().peer);
}

struct Outcome {
    std::string sent;
    std::string data;
    std::string trace;
    std::string state;
    int result = 0;
};

std::string optionState() {
    std::string s;
    for (const TelnetOption* o : {&relay.binary, &relay.echo}) {
        s += char('0' + o->in);
        s += char('0' + o->out);
        s += char('0' + o->inNeg);
        s += char('0' + o->outNeg);
    }
    return s + char('0' + relay.negotiating);
}

bool unsent(const std::atomic<uint8_t>& state, const std::atomic<int>& allowed) {
    return state == 0 && allowed != 0;
}

// How far a request has got: unsent, sent, refused, settled.
int progress(uint8_t state) {
    FUZZ_CHECK(state <= requestRefused);
    static constexpr int rank[4] = {0, 1, 3, 2};
    return rank[state];
}

// After negotiate: our requests never go back, and `negotiating` is exactly
// "some allowed request not sent yet".
void checkRequests(const uint8_t before[4]) {
    const uint8_t now[4] = {relay.binary.inNeg, relay.binary.outNeg, relay.echo.inNeg,
                            relay.echo.outNeg};
    for (int i = 0; i < 4; ++i) FUZZ_CHECK(progress(now[i]) >= progress(before[i]));
    const bool pending = unsent(relay.binary.inNeg, relay.binary.inAllowed) ||
                         unsent(relay.binary.outNeg, relay.binary.outAllowed) ||
                         unsent(relay.echo.inNeg, relay.echo.inAllowed) ||
                         unsent(relay.echo.outNeg, relay.echo.outAllowed);
    FUZZ_CHECK(relay.negotiating == (pending ? 1 : 0));
}

// Feeds the host's bytes in blocks from `split` (0: the receive loop's 1024).
Outcome feed(const uint8_t* bytes, size_t size, fuzzsupport::Splitter* split, bool negotiation,
             Mode mode) {
    Outcome o;
    TelnetDecoder decoder;
    for (size_t at = 0; at < size && o.result == 0;) {
        size_t n = split ? split->next() : relayBufferSize;
        if (n > size - at) n = size - at;
        // Exactly the block's size: decoding must never need more.
        std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
        uint32_t count = ~0u;
        o.result = decodeBlock(relay, decoder, bytes + at, uint32_t(n), out.get(), &count);
        FUZZ_CHECK(count <= n);
        if (mode == Mode::plain) {
            // BINARY is never in force: 7-bit data, except IAC IAC's 255.
            for (uint32_t i = 0; i < count; ++i) FUZZ_CHECK(out[i] < 128 || out[i] == 255);
        }
        o.data.append(reinterpret_cast<const char*>(out.get()), count);
        at += n;
        if (negotiation && o.result == 0 && relay.negotiating != 0) {
            const uint8_t before[4] = {relay.binary.inNeg, relay.binary.outNeg, relay.echo.inNeg,
                                       relay.echo.outNeg};
            o.result = negotiate(relay, decoder.replyBuf);
            checkRequests(before);
        }
        o.sent += fuzzsupport::drain(lines().peer);
    }
    o.trace = fuzzsupport::readFile(lines().debug);
    o.state = optionState();
    return o;
}

// The replies must parse as telnet commands we are entitled to send.
void checkReplies(const std::string& sent, Mode mode) {
    const auto* s = reinterpret_cast<const uint8_t*>(sent.data());
    const size_t n = sent.size();
    int names = 0;
    for (size_t i = 0; i < n;) {
        FUZZ_CHECK(n - i >= 3);
        FUZZ_CHECK(s[i] == telnet::IAC);
        const uint8_t verb = s[i + 1];
        const uint8_t option = s[i + 2];
        if (verb == telnet::SB) {
            FUZZ_CHECK(graphics(mode));
            FUZZ_CHECK(option == telnet::optTerminalType);
            const char* expected = names++ % 2 == 0 ? "vt100" : "DEC-VT100";
            const size_t length = std::strlen(expected);
            FUZZ_CHECK(n - i >= 6 + length);
            FUZZ_CHECK(s[i + 3] == telnet::ttIs);
            FUZZ_CHECK(std::memcmp(s + i + 4, expected, length) == 0);
            FUZZ_CHECK(s[i + 4 + length] == telnet::IAC);
            FUZZ_CHECK(s[i + 5 + length] == telnet::SE);
            i += 6 + length;
            continue;
        }
        FUZZ_CHECK(verb >= telnet::WILL && verb <= telnet::DONT);
        // We agree only to BINARY, to the host's ECHO and to sending our
        // terminal type; a plain caller gets neither BINARY nor TERMINAL-TYPE.
        if (verb == telnet::WILL) {
            FUZZ_CHECK(option == telnet::optBinary || option == telnet::optTerminalType);
            FUZZ_CHECK(graphics(mode));
        }
        if (verb == telnet::DO) {
            FUZZ_CHECK(option == telnet::optBinary || option == telnet::optEcho);
            if (option == telnet::optBinary) FUZZ_CHECK(graphics(mode));
        }
        i += 3;
    }
}

// The side of `option` that `verb` speaks of: 1 on, 0 off; with the state
// of our request for it (requestSettled when we make none).
struct Side {
    int on;
    uint8_t request;
};

Side sideOf(uint8_t verb, uint8_t option, const TelnetDecoder& decoder) {
    const bool ours = verb == telnet::DO || verb == telnet::DONT;
    const TelnetOption* record = option == telnet::optBinary ? &relay.binary
                                 : option == telnet::optEcho ? &relay.echo
                                                             : nullptr;
    if (record != nullptr) {
        return ours ? Side{record->out, record->outNeg} : Side{record->in, record->inNeg};
    }
    if (option == telnet::optTerminalType && ours) return {decoder.termTypeOn, requestSettled};
    return {0, requestSettled};  // the host's terminal type and options we don't know: off
}

// The host's bytes one at a time, our requests after each: every command's
// answer is looked at on its own.
void checkAnswersOneByOne(const uint8_t* bytes, size_t size, Mode mode, bool debug) {
    prepare(mode, debug);
    TelnetDecoder decoder;
    bool afterCr = false;  // the last data byte was a CR in text mode
    for (size_t i = 0; i < size && i < maxCheckedOneByOne; ++i) {
        const bool command = decoder.state == DecoderState::Verb;
        const uint8_t verb = decoder.verb;
        const uint8_t option = bytes[i];
        const Side before = command ? sideOf(verb, option, decoder) : Side{};
        const bool data = decoder.state == DecoderState::Data && option != telnet::IAC;
        const bool iacIac = decoder.state == DecoderState::Iac && option == telnet::IAC;
        const bool binaryIn = relay.binary.in != 0;
        uint8_t out[1];
        uint32_t count = 0;
        FUZZ_CHECK(decodeBlock(relay, decoder, bytes + i, 1, out, &count) == 0);
        const std::string sent = fuzzsupport::drain(lines().peer);
        if (data) {
            const uint8_t b = option;
            if (binaryIn) {
                FUZZ_CHECK(count == 1 && out[0] == b);
            } else if (graphics(mode)) {
                FUZZ_CHECK(count == (b == 0 && afterCr ? 0u : 1u));
                FUZZ_CHECK(count == 0 || out[0] == b);
            } else {
                FUZZ_CHECK(count == (b != 0 ? 1u : 0u));
                FUZZ_CHECK(count == 0 || out[0] == (b & 0x7F));
            }
            afterCr = !binaryIn && b == '\r';
        } else if (iacIac) {
            FUZZ_CHECK(count == 1 && out[0] == telnet::IAC);
            afterCr = false;
        } else {
            FUZZ_CHECK(count == 0);
        }
        if (!command) {
            // Only a TERMINAL-TYPE SEND ends elsewhere with an answer.
            FUZZ_CHECK(sent.empty() || uint8_t(sent[1]) == telnet::SB);
        } else {
            const Side after = sideOf(verb, option, decoder);
            const bool asksOn = verb == telnet::WILL || verb == telnet::DO;
            const uint8_t agree = verb == telnet::WILL ? telnet::DO : telnet::WILL;
            const uint8_t refuse =
                verb == telnet::WILL || verb == telnet::WONT ? telnet::DONT : telnet::WONT;
            const std::string agreed = {char(telnet::IAC), char(agree), char(option)};
            const std::string refused = {char(telnet::IAC), char(refuse), char(option)};
            // O=7 with O=8: BINARY is on from the start, yet a plain caller
            // never lets it be; a WILL or DO of it is refused, on or not, and
            // the side stays as it was.
            const bool disallowedWhileOn = mode == Mode::plainBinary8 &&
                                           option == telnet::optBinary && asksOn && before.on == 1;
            if (disallowedWhileOn) {
                FUZZ_CHECK(sent == refused);
                FUZZ_CHECK(after.on == 1);
            } else if (before.on == (asksOn ? 1 : 0)) {
                FUZZ_CHECK(sent.empty());  // changes nothing
                FUZZ_CHECK(after.on == before.on);
            } else if (!asksOn) {
                FUZZ_CHECK(after.on == 0);
                FUZZ_CHECK(sent == refused);
            } else if (after.on == 1) {
                // Agreed: no answer when it answers our own request.
                FUZZ_CHECK(sent == (before.request == requestSent ? std::string() : agreed));
            } else {
                FUZZ_CHECK(sent == refused);
            }
        }
        if (relay.negotiating != 0) {
            FUZZ_CHECK(negotiate(relay, decoder.replyBuf) == 0);
            checkReplies(fuzzsupport::drain(lines().peer), mode);
        }
    }
    FUZZ_CHECK(relay.running == 1);
}

bool same(const Outcome& a, const Outcome& b) {
    return a.sent == b.sent && a.data == b.data && a.trace == b.trace && a.state == b.state &&
           a.result == b.result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > maxInput) return 0;
    const uint8_t flags = data[0];
    const uint32_t seed = uint32_t(data[1]) << 8 | data[2];
    const uint8_t* host = data + 3;
    const size_t hostSize = size - 3;
    const Mode mode = (flags & 3) == 1   ? Mode::binary8
                      : (flags & 3) == 2 ? ((flags & 0x80) != 0 ? Mode::plainBinary8 : Mode::plain)
                                         : Mode::standard;
    const bool debug = (flags & 4) != 0;
    static const uint32_t longest[4] = {1, 7, 64, relayBufferSize};

    prepare(mode, debug);
    const Outcome whole = feed(host, hostSize, nullptr, false, mode);
    FUZZ_CHECK(whole.result == 0);
    FUZZ_CHECK(relay.running == 1);
    checkReplies(whole.sent, mode);

    prepare(mode, debug);
    fuzzsupport::Splitter split(seed, longest[(flags >> 3) & 3]);
    const Outcome pieces = feed(host, hostSize, &split, false, mode);
    FUZZ_CHECK(same(whole, pieces));

    // The receive loop's own pattern: our requests after every block.
    prepare(mode, debug);
    fuzzsupport::Splitter again(seed ^ 0x5a5a, longest[(flags >> 5) & 3]);
    const Outcome negotiated = feed(host, hostSize, &again, true, mode);
    FUZZ_CHECK(negotiated.result == 0);
    FUZZ_CHECK(relay.running == 1);
    checkReplies(negotiated.sent, mode);

    checkAnswersOneByOne(host, hostSize, mode, debug);
    return 0;
}
