// The caller's typing on its way to the host: a plain line or a telnet
// client (graphics or not) in front of a text or binary host, fed whatever a
// caller might send, read by read as the serial input thread takes it. Every
// run checks that
//   - the same bytes cut into other reads (the input's second byte chooses
//     where) give the host the same bytes: nothing waits for the next read to
//     decide a line end, and nothing depends on where a read ends;
//   - a plain caller to a binary host gets its bytes through as typed, 0xFF
//     doubled; to a text host seven bits, every CR followed by LF;
//   - whatever the caller sends, the bytes for the host fit the relay's
//     buffers (AddressSanitizer sees any overrun).
// Input: flags byte (bit 0 telnet caller, bit 1 graphics, bit 2 binary host,
// bit 3 a UTF-8 caller, "O=u", bit 4 an unpaced line: 16 KiB blocks), a seed byte for the split,
// then the caller's bytes.
#include "line/serial_input.h"

#include <cstring>
#include <memory>
#include <string>

#include "line/caller_output.h"
#include "line/caller_telnet.h"
#include "support.h"

namespace {

constexpr size_t maxInput = 16384;  // bytes; what the host gets fits the socket

struct Ends {
    int line[2];
    int host[2];
    Ends() {
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) == 0);
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, host) == 0);
        for (int* fd : {&line[0], &line[1], &host[0], &host[1]}) {
            *fd = fuzzsupport::aboveStandard(*fd);
        }
    }
};

std::string hostGets(uint8_t flags, const uint8_t* in, size_t n, uint32_t seed, uint32_t longest) {
    static Ends ends;  // reused: a socket pair per run would cost more than the run
    static std::unique_ptr<uint8_t[]> out(new uint8_t[relayBufferMax]);
    fuzzsupport::quietRelay(relay);
    relay.noPortControl = 1;
    relay.outHandles[0] = HFILE(ends.line[0]);
    relay.socket = ends.host[0];
    relay.serialOutBuf = out.get();
    relay.binary.out = (flags & 4) != 0 ? 1 : 0;
    relay.echo.in = 1;
    const bool telnetCaller = (flags & 1) != 0;
    relay.callerTelnet = telnetCaller ? 1 : 0;
    relay.utf8Caller = (flags & 8) != 0 ? 1 : 0;

    CallerTelnet machine;
    uint8_t offers[callerOffersMax];
    machine.start((flags & 2) != 0, offers);
    LineConverter converter;
    // A line that isn't paced: blocks for the host of up to 16 KiB.
    if ((flags & 16) != 0) converter.blockSize = relayBufferMax;
    static uint8_t read[lineReadMax];
    static uint8_t echo[2 * lineReadMax];
    fuzzsupport::Splitter split(seed, longest);
    std::string got;
    for (size_t at = 0; at < n;) {
        size_t count = split.next();
        if (count > n - at) count = n - at;
        std::memcpy(read, in + at, count);
        FUZZ_CHECK(takeTyped(relay, converter, telnetCaller ? &machine : nullptr, read,
                             uint32_t(count), echo) == 0);
        got += fuzzsupport::drain(ends.host[1]);
        fuzzsupport::drain(ends.line[1]);
        at += count;
    }
    relay.outHandles[0] = 0;
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 2 || size > maxInput + 2) return 0;
    const uint8_t flags = bytes[0];
    const uint8_t* in = bytes + 2;
    const size_t n = size - 2;

    const std::string whole =
        hostGets(flags, in, n, 1, (flags & 16) != 0 ? lineReadMax : serialReadMax);
    const std::string split = hostGets(flags, in, n, bytes[1], 1 + bytes[1] % 32);
    const std::string single = hostGets(flags, in, n, 1, 1);
    FUZZ_CHECK(split == whole);
    FUZZ_CHECK(single == whole);

    // A plain caller that doesn't speak UTF-8: to a binary host its bytes as
    // typed, 0xFF doubled. Any plain caller to a text host: seven bits, every
    // CR followed by LF.
    if ((flags & 1) == 0 && (flags & 4) != 0 && (flags & 8) == 0) {
        std::string doubled;
        for (size_t i = 0; i < n; ++i) {
            doubled += char(in[i]);
            if (in[i] == 0xFF) doubled += char(in[i]);
        }
        FUZZ_CHECK(whole == doubled);
    }
    if ((flags & 1) == 0 && (flags & 4) == 0) {
        for (size_t i = 0; i < whole.size(); ++i) {
            FUZZ_CHECK((uint8_t(whole[i]) & 0x80) == 0);
            if (whole[i] == '\r') FUZZ_CHECK(i + 1 < whole.size() && whole[i + 1] == '\n');
        }
    }
    return 0;
}
