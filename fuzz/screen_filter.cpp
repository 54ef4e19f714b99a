// The screen filter, fed the host's output in calls of up to 1024 bytes (the
// input's first two bytes choose the cuts). Every call must fit the 1040-byte
// working buffer (allocated at exactly that size, so AddressSanitizer sees an
// overrun) and write no more than its bytes plus the ones held from earlier
// calls; the held candidate stays within its 16 bytes. All the calls together
// must show exactly what a plain scan of the whole stream keeps (below).
#include <memory>
#include <string>

#include "line/caller_output.h"
#include "support.h"

namespace {

constexpr uint8_t bel = 0x07;
constexpr uint8_t esc = 0x1B;
constexpr size_t maxDigits = 12;  // more than this and the sequence is shown as it came

bool isDigit(uint8_t b) {
    return b >= '0' && b <= '9';
}

// The whole stream at once, with no state carried between calls: BEL goes
// everywhere; ESC > and ESC [ ? digits h/l go; any other candidate is shown up
// to and including the byte that ended it. A candidate still open at the end
// is held, not shown.
std::string expectedScreen(const std::string& stream) {
    std::string s;
    for (char c : stream) {
        if (uint8_t(c) != bel) s += c;
    }
    std::string shown;
    size_t i = 0;
    while (i < s.size()) {
        if (uint8_t(s[i]) != esc) {
            shown += s[i++];
            continue;
        }
        if (i + 1 == s.size()) break;
        if (s[i + 1] == '>') {
            i += 2;
            continue;
        }
        if (s[i + 1] != '[') {
            shown.append(s, i, 2);
            i += 2;
            continue;
        }
        if (i + 2 == s.size()) break;
        if (s[i + 2] != '?') {
            shown.append(s, i, 3);
            i += 3;
            continue;
        }
        size_t j = i + 3;
        while (j < s.size() && j - (i + 3) < maxDigits && isDigit(uint8_t(s[j]))) ++j;
        if (j == s.size()) break;
        if (s[j] != 'h' && s[j] != 'l') shown.append(s, i, j + 1 - i);
        i = j + 1;
    }
    return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1 << 16)) return 0;
    fuzzsupport::Splitter split(uint32_t(data[0]) << 8 | data[1],
                                data[0] & 1 ? (data[0] & 2 ? relayBufferMax : relayBufferSize) : 9);
    const uint8_t* stream = data + 2;
    const size_t streamSize = size - 2;

    ScreenFilter filter;
    std::string shown;
    for (size_t at = 0; at < streamSize;) {
        size_t n = split.next();
        if (n > streamSize - at) n = streamSize - at;
        const unsigned held = unsigned(filter.pendingLen);
        std::unique_ptr<uint8_t[]> out(new uint8_t[filterBufferSize]);
        const unsigned count = filterScreen(filter, stream + at, unsigned(n), out.get());
        FUZZ_CHECK(count <= n + held);
        FUZZ_CHECK(count <= filterBufferSize);
        FUZZ_CHECK(filter.pendingLen >= 0 && filter.pendingLen <= int(filterPendingMax));
        FUZZ_CHECK(filter.filterState <= 3);
        FUZZ_CHECK((filter.filterState == 0) == (filter.pendingLen == 0));
        shown.append(reinterpret_cast<const char*>(out.get()), count);
        at += n;
    }
    const std::string expected =
        expectedScreen(std::string(reinterpret_cast<const char*>(stream), streamSize));
    FUZZ_CHECK(shown == expected);
    return 0;
}
