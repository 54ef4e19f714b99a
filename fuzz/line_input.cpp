// The host menu's line input, reading the caller's bytes from a pipe that
// stands for the serial line. The first input byte chooses the buffer size
// and what follows the bytes: CR, Ctrl-D then CR, or nothing, so the line
// ends with the pipe (the caller hanging up). Checked against a plain walk
// of the line rules: the result, the bytes stored (only 32 to 127), the NUL
// after a CR, and the echo the caller sees. The buffer is allocated at exactly
// its size, so AddressSanitizer sees any byte stored past it.
#include <memory>
#include <string>

#include "line/host_menu.h"
#include "support.h"

namespace {

constexpr uint8_t cr = 13;
constexpr uint8_t ctrlD = 4;
constexpr uint8_t backspace = 8;
constexpr size_t maxInput = 32768;  // bytes; all of it fits in the pipe at once

struct Expected {
    int result = -1;
    std::string line;
    std::string echo;
    uint8_t after = 0;  // the byte after the line: NUL after CR, Ctrl-D after Ctrl-D
};

Expected walk(const std::string& bytes, int size) {
    Expected e;
    for (char c : bytes) {
        const auto b = uint8_t(c);
        if (b == cr) {
            e.result = int(e.line.size());
            e.echo += "\r\n";
            e.after = 0;
            return e;
        }
        if (int(e.line.size()) == size - 1) continue;  // full: only CR counts
        if (b == ctrlD) {
            e.result = -2;
            e.after = ctrlD;
            return e;
        }
        if (b == backspace) {
            if (!e.line.empty()) {
                e.line.pop_back();
                e.echo += "\b \b";
            }
        } else if (b >= 32 && b <= 127) {
            e.line += c;
            e.echo += c;
        }
    }
    e.echo += "Carrier lost.\r\n";  // the pipe ended: the caller hung up
    return e;
}

int captureFile() {
    static const int fd = fuzzsupport::scratchFile("line-capture");
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > maxInput) return 0;
    static const int sizes[8] = {1, 2, 3, 8, 16, 64, 255, int(relayBufferSize)};
    const int bufferSize = sizes[data[0] & 7];
    static const char* const endings[4] = {"\r", "\x04\r", "", "\r"};
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    bytes += endings[(data[0] >> 3) & 3];

    int ends[2];
    FUZZ_CHECK(pipe2(ends, O_CLOEXEC) == 0);
    const int line = fuzzsupport::aboveStandard(ends[0]);
    const int writer = fuzzsupport::aboveStandard(ends[1]);
    FUZZ_CHECK(line > 2 && writer > 2);
    FUZZ_CHECK(write(writer, bytes.data(), bytes.size()) == ssize_t(bytes.size()));
    close(writer);

    fuzzsupport::clearFile(captureFile());
    fuzzsupport::quietRelay(relay);
    relay.noPortControl = 1;  // a pipe has no modem signals to check
    relay.portHandle = HFILE(line);
    relay.outHandles[1] = HFILE(captureFile());

    std::unique_ptr<char[]> buffer(new char[size_t(bufferSize)]);
    const int result = readLine(relay, buffer.get(), bufferSize);
    const std::string echo = fuzzsupport::readFile(captureFile());
    const Expected e = walk(bytes, bufferSize);

    FUZZ_CHECK(result == e.result);
    FUZZ_CHECK(result < bufferSize);
    FUZZ_CHECK(echo == e.echo);
    if (result != -1) {
        const std::string stored(buffer.get(), e.line.size());
        FUZZ_CHECK(stored == e.line);
        for (char c : stored) FUZZ_CHECK(uint8_t(c) >= 32 && uint8_t(c) <= 127);
        FUZZ_CHECK(uint8_t(buffer[e.line.size()]) == e.after);
        FUZZ_CHECK(relay.running == 1);
    } else {
        FUZZ_CHECK(relay.running == 0);
        FUZZ_CHECK(relay.exitCode == exitCarrierLost);
    }

    DosClose(HFILE(line));
    relay.portHandle = 0;
    relay.outHandles[1] = 0;
    return 0;
}
