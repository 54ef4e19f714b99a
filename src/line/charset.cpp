// CP437 <-> UTF-8 for a caller whose terminal speaks UTF-8. The mapping is the
// C library's, taken from iconv into cp437_table.inc by
// tools/gen_cp437_table.sh.
#include "line/charset.h"

#include <array>
#include <utility>

namespace {

// The code point of CP437 byte 0x80 + i.
constexpr uint16_t highCodePoints[128] = {
#include "line/cp437_table.inc"
};

struct Reverse {
    uint16_t codePoint;
    uint8_t byte;
};

// The high half sorted by code point, for the caller-to-host direction.
constexpr std::array<Reverse, 128> byCodePoint = [] {
    std::array<Reverse, 128> table{};
    for (unsigned i = 0; i < 128; ++i) table[i] = {highCodePoints[i], uint8_t(0x80 + i)};
    for (unsigned i = 1; i < 128; ++i) {
        for (unsigned j = i; j > 0 && table[j - 1].codePoint > table[j].codePoint; --j) {
            std::swap(table[j - 1], table[j]);
        }
    }
    return table;
}();

static_assert(
    [] {
        for (unsigned i = 0; i < 128; ++i) {
            // Each high byte is a character of its own outside ASCII: the
            // reverse lookup is then one to one.
            if (highCodePoints[i] < 0x80) return false;
            if (i > 0 && byCodePoint[i - 1].codePoint == byCodePoint[i].codePoint) return false;
        }
        return true;
    }(),
    "CP437's high half maps one to one onto characters outside ASCII");

}  // namespace

uint32_t cp437ToUtf8(const uint8_t* in, uint32_t n, uint8_t* out) {
    uint32_t length = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        if (b < 0x80) {
            out[length++] = b;
            continue;
        }
        const uint32_t c = highCodePoints[b - 0x80];
        if (c < 0x800) {
            out[length++] = uint8_t(0xC0 | (c >> 6));
        } else {
            out[length++] = uint8_t(0xE0 | (c >> 12));
            out[length++] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        }
        out[length++] = uint8_t(0x80 | (c & 0x3F));
    }
    return length;
}

uint8_t cp437FromCodePoint(uint32_t codePoint) {
    if (codePoint < 0x80) return uint8_t(codePoint);
    unsigned low = 0;
    unsigned high = byCodePoint.size();
    while (low < high) {
        const unsigned middle = (low + high) / 2;
        if (byCodePoint[middle].codePoint < codePoint) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low < byCodePoint.size() && byCodePoint[low].codePoint == codePoint
               ? byCodePoint[low].byte
               : unmappable;
}

uint32_t Utf8ToCp437::convert(const uint8_t* in, uint32_t n, uint8_t* out) {
    uint32_t length = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        if (needed != 0) {
            if (b >= lower && b <= upper) {
                codePoint = (codePoint << 6) | (b & 0x3F);
                lower = 0x80;
                upper = 0xBF;
                if (--needed == 0) out[length++] = cp437FromCodePoint(codePoint);
                continue;
            }
            // Cut short: the sequence so far is one unmappable character,
            // and b starts afresh below.
            needed = 0;
            lower = 0x80;
            upper = 0xBF;
            out[length++] = unmappable;
        }
        if (b < 0x80) {
            out[length++] = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            needed = 1;
            codePoint = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            needed = 2;
            codePoint = b & 0x0F;
            if (b == 0xE0) lower = 0xA0;  // no overlong three-byte form
            if (b == 0xED) upper = 0x9F;  // no surrogate
        } else if (b >= 0xF0 && b <= 0xF4) {
            needed = 3;
            codePoint = b & 0x07;
            if (b == 0xF0) lower = 0x90;  // no overlong four-byte form
            if (b == 0xF4) upper = 0x8F;  // nothing past U+10FFFF
        } else {
            // A continuation byte with nothing to continue, C0, C1 (only ever
            // overlong) or F5-FF (never in UTF-8).
            out[length++] = unmappable;
        }
    }
    return length;
}
