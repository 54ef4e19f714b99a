// The call log's line with a caller's alias and a host of any bytes: one
// line, valid UTF-8 without a control byte, and each string decodes back
// to the bytes given (a byte that isn't UTF-8 is kept as \u00XX).
#include "supervise/call_log.h"

#include <string>

#include "support.h"

namespace {

bool validUtf8WithoutControls(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (length == 0 || c > 0xF4 || i + length > text.size()) return false;
        uint32_t code = c & (0x3F >> (length - 1));
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// The string value after key, decoded; "" for null.
std::string decoded(const std::string& line, const std::string& key) {
    const std::string lead = "\"" + key + "\":";
    size_t at = line.find(lead);
    FUZZ_CHECK(at != std::string::npos);
    at += lead.size();
    if (line.compare(at, 4, "null") == 0) return "";
    FUZZ_CHECK(line[at] == '"');
    ++at;
    std::string value;
    while (at < line.size() && line[at] != '"') {
        if (line[at] != '\\') {
            value += line[at++];
            continue;
        }
        FUZZ_CHECK(at + 1 < line.size());
        if (line[at + 1] == 'u') {
            FUZZ_CHECK(at + 6 <= line.size());
            value += char(std::stoi(line.substr(at + 2, 4), nullptr, 16));
            at += 6;
        } else {
            FUZZ_CHECK(line[at + 1] == '"' || line[at + 1] == '\\');
            value += line[at + 1];
            at += 2;
        }
    }
    FUZZ_CHECK(at < line.size());
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The first half is the alias, the rest the host (a C string: to a NUL).
    const std::string caller = bytes.substr(0, size / 2);
    const std::string host = bytes.substr(size / 2);
    CallRecord record{};
    record.caller = caller;
    record.host = host.c_str();
    record.ending = "host-closed";
    const std::string line = formatCallRecord(record);
    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    FUZZ_CHECK(validUtf8WithoutControls(line.substr(0, line.size() - 1)));
    FUZZ_CHECK(decoded(line, "caller") == caller);
    FUZZ_CHECK(decoded(line, "host") == std::string(host.c_str()));
    return 0;
}
