// Byte strings in test messages; see bytes.h.
#include "support/bytes.h"

#include <cstdio>

namespace varneltest {

std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // A plain char may be signed, so without this step 0xFF would be negative and print as
        // more than two hex digits.
        const unsigned char b = static_cast<unsigned char>(c);
        if (b == '\r') {
            out += "\\r";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\\') {
            // Doubled so that a backslash in the data can't be taken for the start of an escape.
            out += "\\\\";
        } else if (b < 0x20 || b >= 0x7F) {
            // Four characters and the terminating null: 0xFF becomes \xff.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string everyByteValue(int rounds) {
    std::string bytes;
    // A negative count would turn into a huge size in the cast; it reserves nothing and yields an
    // empty string.
    bytes.reserve(256 * static_cast<size_t>(rounds > 0 ? rounds : 0));
    for (int round = 0; round < rounds; ++round) {
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    }
    return bytes;
}

std::string doubledIac(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 128);
    for (const char c : bytes) {
        out += c;
        if (c == '\xff') out += c;
    }
    return out;
}

}  // namespace varneltest
