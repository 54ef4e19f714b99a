// The caller's character set ("O=u"): a caller whose terminal speaks UTF-8 in
// front of a host that speaks CP437, the PC code page BBS screens are drawn
// in. Bytes 0x00-0x7F are the same in both and pass unchanged, controls
// included; only 0x80-0xFF are converted.
#pragma once

#include <cstdint>

// The most UTF-8 bytes one CP437 character takes: size output buffers from
// the input, this many per byte.
constexpr uint32_t utf8PerCp437Max = 3;

// The byte sent to the host for what the caller typed that CP437 has no
// character for, and for a malformed or cut UTF-8 sequence.
constexpr uint8_t unmappable = '?';

// Host to caller: n CP437 bytes as UTF-8 into out, which has room for
// utf8PerCp437Max * n bytes. Returns the count written.
uint32_t cp437ToUtf8(const uint8_t* in, uint32_t n, uint8_t* out);

// The CP437 byte for a Unicode code point, or `unmappable`.
uint8_t cp437FromCodePoint(uint32_t codePoint);

// Caller to host: the caller's UTF-8, read by read, as CP437. A sequence cut
// by the end of a read is held and finished by the next; one that is
// malformed, or cut by a byte that can't continue it, becomes one
// `unmappable` and that byte is read afresh (the Unicode "maximal subpart"
// rule). So the output never depends on where the reads end, and each byte
// of it stands for at least one byte of input.
struct Utf8ToCp437 {
    uint32_t codePoint = 0;
    uint8_t needed = 0;  // continuation bytes still to come
    // The range the next continuation byte must lie in: narrower than
    // 0x80-0xBF after E0, ED, F0 and F4, which rules out overlong forms,
    // surrogates and code points past U+10FFFF at the first byte they show.
    uint8_t lower = 0x80;
    uint8_t upper = 0xBF;

    // out: room for n + 1 bytes (a sequence held from the last read and cut
    // by this one's first byte gives its `unmappable` as well). Returns the
    // count written.
    uint32_t convert(const uint8_t* in, uint32_t n, uint8_t* out);
};
