// The receive side of an rlogin connection on any interleaving of data and
// urgent bytes, cut at any place. The input is a list of events: a byte
// whose low two bits say what comes (0 and 3: a block of data, its length in
// the next byte; 1: an urgent byte, the next byte; 2: the stream reached the
// urgent mark). Checked against a plain model: the server's first byte is
// taken off when it is a NUL and nothing else is; while a discard (0x02) is in
// force up to the mark nothing passes; an urgent byte never passes; window
// reports are on from the first 0x80; the output is never longer than the
// block and may be written in place. Also the fields and the window report
// built from the same bytes.
#include "net/rlogin.h"

#include <cstring>
#include <string>

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    RloginReceiver receiver;
    bool firstSeen = false;
    bool discarding = false;
    bool reports = false;
    std::string passed;
    std::string expected;
    size_t i = 0;
    while (i < size) {
        const uint8_t what = data[i++] & 3;
        if (what == 1) {
            if (i >= size) break;
            const uint8_t control = data[i++];
            const RloginReceiver::Urgent got = receiver.urgent(control);
            FUZZ_CHECK(got.reportWindow == ((control & urgentWindow) != 0));
            FUZZ_CHECK(got.discard == ((control & urgentDiscard) != 0));
            reports = reports || got.reportWindow;
            discarding = discarding || got.discard;
        } else if (what == 2) {
            receiver.markReached();
            discarding = false;
        } else {
            if (i >= size) break;
            size_t n = data[i++];
            if (n > size - i) n = size - i;
            uint8_t block[256];
            std::memcpy(block, data + i, n);
            // Every other block in place, the rest into a buffer of its own.
            uint8_t out[256];
            uint8_t* to = (n & 1) != 0 ? block : out;
            const uint32_t count = receiver.data(block, uint32_t(n), to);
            FUZZ_CHECK(count <= n);
            passed.append(reinterpret_cast<char*>(to), count);
            size_t from = 0;
            if (n != 0 && !firstSeen) {
                firstSeen = true;
                if (data[i] == 0) from = 1;
            }
            if (!discarding)
                expected.append(reinterpret_cast<const char*>(data + i + from), n - from);
            i += n;
        }
        FUZZ_CHECK(receiver.discarding() == discarding);
        FUZZ_CHECK(receiver.windowReports() == reports);
        FUZZ_CHECK(receiver.firstByteSeen() == firstSeen);
    }
    FUZZ_CHECK(passed == expected);

    // The same bytes as the caller's names: the fields are refused or within
    // their bounds, and the handshake holds exactly four NULs.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string alias = text.substr(0, text.find('\0'));
    const std::string realName =
        text.size() > alias.size() + 1 ? text.substr(alias.size() + 1, 300) : std::string();
    const std::string name = realName.substr(0, realName.find('\0'));
    const CallerNames names{alias.c_str(), name.c_str()};
    RloginFields fields{};
    const char* refused =
        makeRloginFields(size > 0 && (data[0] & 1) ? "[T]%a%n" : nullptr, "%n", alias.c_str(),
                         names, {nullptr, size > 1 && (data[1] & 1), uint32_t(size)}, &fields);
    if (refused == nullptr) {
        uint8_t handshake[rloginHandshakeMax];
        const uint32_t length = rloginHandshake(fields, handshake);
        FUZZ_CHECK(length <= rloginHandshakeMax);
        int nuls = 0;
        for (uint32_t k = 0; k < length; ++k) nuls += handshake[k] == 0;
        FUZZ_CHECK(nuls == 4 && handshake[0] == 0 && handshake[length - 1] == 0);
        FUZZ_CHECK(fields.client[0] != 0 && fields.server[0] != 0);
        FUZZ_CHECK(std::strchr(fields.terminal, '/') != nullptr);
    }
    uint8_t report[windowReportSize];
    const uint16_t rows = size > 3 ? uint16_t(data[2] << 8 | data[3]) : 24;
    windowReport({rows, 80, 0, 0}, report);
    FUZZ_CHECK(report[0] == 0xFF && report[1] == 0xFF && report[2] == 's' && report[3] == 's');
    FUZZ_CHECK(uint16_t(report[4] << 8 | report[5]) == rows);
    return 0;
}
