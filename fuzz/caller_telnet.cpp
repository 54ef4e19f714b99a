// The caller's telnet side, fed whatever a caller's client might send. Every
// run checks that
//   - a block never decodes to more data than it holds, nor to more answers
//     than callerRepliesMax allows (the buffers are exactly that size, so
//     AddressSanitizer sees any overrun);
//   - the answers are well-formed 3-byte commands (IAC verb option) and
//     agree only to ECHO, SUPPRESS-GO-AHEAD and (graphics) BINARY; the
//     terminal type is asked for at most once per WILL TERMINAL-TYPE and
//     callerTypeRequestsMax times in all;
//   - the same bytes cut into other blocks (the input's second and third
//     bytes choose where) give the same data, answers, commands for the host
//     (each in its place in the data) and option states;
//   - the data is the input less the protocol: with no IAC in the input and
//     no CR NUL, the data is the input itself;
//   - the machine's size is fixed: a subnegotiation that never ends is
//     skipped, not stored; the window size and terminal type it takes are the
//     same whatever the split, and a type is at most 40 printable characters.
// Input: flags byte (bit 0 graphics), two seed bytes, then the caller's bytes.
#include "line/caller_telnet.h"

#include <cstring>
#include <string>
#include <vector>

#include "net/telnet.h"
#include "support.h"

namespace {

constexpr size_t maxInput = 1 << 16;  // bytes

struct Outcome {
    std::string data;
    std::string replies;
    std::string terminal;  // the last size and the type reported
    std::string commands;  // each for the host, with its place in the data
    OptionSide states[6];
};

constexpr uint8_t watched[3] = {telnet::optBinary, telnet::optEcho, telnet::optSuppressGoAhead};

Outcome decodeInBlocks(bool graphics, const uint8_t* in, size_t n, size_t firstCut,
                       size_t blockSize) {
    CallerTelnet machine;
    uint8_t offers[callerOffersMax];
    const uint32_t offered = machine.start(graphics, offers);
    FUZZ_CHECK(offered == (graphics ? 18u : 12u));
    Outcome out;
    size_t at = 0;
    size_t cut = firstCut;
    while (at < n) {
        const size_t count = cut < n - at ? cut : n - at;
        for (size_t done = 0; done < count;) {
            const size_t left = count - done;
            std::vector<uint8_t> data(left);
            std::vector<uint8_t> replies(callerRepliesMax(uint32_t(left)));
            const CallerDecoded got =
                machine.decode(in + at + done, uint32_t(left), data.data(), replies.data());
            FUZZ_CHECK(got.consumed >= 1 && got.consumed <= left);
            FUZZ_CHECK(got.dataCount <= got.consumed);
            FUZZ_CHECK(got.replyCount <= callerRepliesMax(uint32_t(left)));
            out.data.append(reinterpret_cast<char*>(data.data()), got.dataCount);
            out.replies.append(reinterpret_cast<char*>(replies.data()), got.replyCount);
            if (got.command != 0) {
                FUZZ_CHECK(got.command >= telnet::BRK && got.command <= telnet::EL);
                out.commands += char(got.command);
                // A command's place in the data: how much data came before it.
                out.commands += std::to_string(out.data.size()) + ";";
            }
            done += got.consumed;
        }
        at += count;
        cut = blockSize;
    }
    for (int i = 0; i < 3; ++i) {
        out.states[i] = machine.ours(watched[i]);
        out.states[3 + i] = machine.theirs(watched[i]);
    }
    const char* type = machine.reportedType();
    const size_t typeLength = std::strlen(type);
    FUZZ_CHECK(typeLength <= callerTypeMax);
    for (size_t i = 0; i < typeLength; ++i) FUZZ_CHECK(type[i] > 0x20 && type[i] < 0x7F);
    out.terminal = std::to_string(machine.reportedRows()) + "x" +
                   std::to_string(machine.reportedCols()) + " " + type +
                   (machine.typeExpected() ? " t" : "") + (machine.sizeExpected() ? " s" : "");
    return out;
}

void checkReplies(const std::string& replies, bool graphics, const std::string& input) {
    // The one request that isn't three bytes: asking the client for its type.
    const std::string sendType = "\xff\xfa\x18\x01\xff\xf0";
    size_t typeRequests = 0;
    for (size_t i = 0; i < replies.size();) {
        if (replies.compare(i, sendType.size(), sendType) == 0) {
            ++typeRequests;
            i += sendType.size();
            continue;
        }
        FUZZ_CHECK(i + 3 <= replies.size());
        const auto verb = uint8_t(replies[i + 1]);
        const auto option = uint8_t(replies[i + 2]);
        FUZZ_CHECK(uint8_t(replies[i]) == telnet::IAC);
        FUZZ_CHECK(verb >= telnet::WILL && verb <= telnet::DONT);
        if (verb == telnet::WILL) {
            FUZZ_CHECK(option == telnet::optEcho || option == telnet::optSuppressGoAhead ||
                       (graphics && option == telnet::optBinary));
        }
        if (verb == telnet::DO) {
            FUZZ_CHECK(option == telnet::optSuppressGoAhead || option == telnet::optTerminalType ||
                       option == telnet::optNaws || (graphics && option == telnet::optBinary));
        }
        i += 3;
    }
    // Asked once each time the client turns it on: never more often than
    // the client sent IAC WILL TERMINAL-TYPE.
    size_t offers = 0;
    for (size_t at = 0; (at = input.find("\xff\xfb\x18", at)) != std::string::npos; at += 3) {
        ++offers;
    }
    FUZZ_CHECK(typeRequests <= offers);
    // And a few times a call at most, however often the client toggles it.
    FUZZ_CHECK(typeRequests <= callerTypeRequestsMax);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static_assert(sizeof(CallerTelnet) < 128, "the machine keeps at most a bounded report");
    if (size < 3 || size > maxInput) return 0;
    const bool graphics = (bytes[0] & 1) != 0;
    const size_t firstCut = 1 + bytes[1];
    const size_t blockSize = 1 + bytes[2];
    const uint8_t* in = bytes + 3;
    const size_t n = size - 3;

    const Outcome whole = decodeInBlocks(graphics, in, n, n + 1, n + 1);
    checkReplies(whole.replies, graphics, std::string(reinterpret_cast<const char*>(in), n));
    const Outcome split = decodeInBlocks(graphics, in, n, firstCut, blockSize);
    const Outcome single = decodeInBlocks(graphics, in, n, 1, 1);
    for (const Outcome* other : {&split, &single}) {
        FUZZ_CHECK(other->data == whole.data);
        FUZZ_CHECK(other->replies == whole.replies);
        FUZZ_CHECK(other->commands == whole.commands);
        FUZZ_CHECK(other->terminal == whole.terminal);
        FUZZ_CHECK(std::memcmp(other->states, whole.states, sizeof whole.states) == 0);
    }

    const std::string input(reinterpret_cast<const char*>(in), n);
    if (input.find('\xff') == std::string::npos &&
        input.find(std::string("\r\0", 2)) == std::string::npos) {
        FUZZ_CHECK(whole.data == input);
        FUZZ_CHECK(whole.replies.empty());
    }
    return 0;
}
