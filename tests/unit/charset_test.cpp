// CP437 <-> UTF-8 for a UTF-8 caller: every byte value both ways against the
// C library's iconv, every way to cut a character into reads, and a table of
// malformed and unmappable input.
#include "line/charset.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "support/bytes.h"

namespace {

using namespace std::string_literals;
using varneltest::printable;

// What iconv makes of `in`, or nullopt-like "" with ok false when it refuses.
std::string viaIconv(const char* to, const char* from, const std::string& in, bool* ok) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, iconv_t(-1)) << from << " -> " << to;
    std::string inCopy = in;
    std::string out(16 * (in.size() + 1), '\0');
    char* inPtr = inCopy.data();
    size_t inLeft = inCopy.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    *ok = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != size_t(-1) && inLeft == 0;
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

std::string toUtf8(const std::string& cp437) {
    std::string out(utf8PerCp437Max * cp437.size(), '\0');
    const uint32_t n = cp437ToUtf8(reinterpret_cast<const uint8_t*>(cp437.data()),
                                   uint32_t(cp437.size()), reinterpret_cast<uint8_t*>(out.data()));
    EXPECT_LE(n, out.size());
    out.resize(n);
    return out;
}

// Feeds the reads one by one through one converter; each read's output is
// checked against the n + 1 bound on a buffer of exactly that size.
std::string toCp437(const std::vector<std::string>& reads) {
    Utf8ToCp437 converter;
    std::string all;
    for (const std::string& read : reads) {
        std::vector<uint8_t> out(read.size() + 1);
        const uint32_t n = converter.convert(reinterpret_cast<const uint8_t*>(read.data()),
                                             uint32_t(read.size()), out.data());
        EXPECT_LE(n, read.size() + 1);
        all.append(reinterpret_cast<const char*>(out.data()), n);
    }
    return all;
}

// Every way to cut `text` into reads (2^(n-1) of them), each through a fresh
// converter: all must give `expected`.
void expectEverySplit(const std::string& text, const std::string& expected) {
    ASSERT_LE(text.size(), 12u);
    const uint32_t cuts = text.empty() ? 0 : uint32_t(text.size() - 1);
    for (uint32_t mask = 0; mask < (1u << cuts); ++mask) {
        std::vector<std::string> reads;
        std::string current;
        for (size_t i = 0; i < text.size(); ++i) {
            current += text[i];
            if (i < cuts && (mask & (1u << i)) != 0) {
                reads.push_back(current);
                current.clear();
            }
        }
        reads.push_back(current);
        reads.insert(reads.begin() + long(reads.size() / 2), "");  // an empty read changes nothing
        ASSERT_EQ(printable(toCp437(reads)), printable(expected))
            << printable(text) << " cut by mask " << mask;
    }
}

// Host to caller: each byte alone, and all 256 at once, as iconv converts
// CP437 to UTF-8 (controls and ASCII unchanged).
TEST(Cp437ToUtf8, EveryByteAsIconvConvertsIt) {
    std::string all;
    std::string allExpected;
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, char(b));
        bool ok = false;
        const std::string expected = viaIconv("UTF-8", "CP437", byte, &ok);
        ASSERT_TRUE(ok) << b;
        EXPECT_EQ(printable(toUtf8(byte)), printable(expected)) << "byte " << b;
        if (b < 0x80) {
            EXPECT_EQ(toUtf8(byte), byte);
        }
        all += byte;
        allExpected += expected;
    }
    EXPECT_EQ(printable(toUtf8(all)), printable(allExpected));
}

// Caller to host: every CP437 character's UTF-8 comes back as its byte, with
// ASCII around it, however the reads cut it.
TEST(Utf8ToCp437, EveryByteBackFromItsUtf8UnderEverySplit) {
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, char(b));
        expectEverySplit("a" + toUtf8(byte) + "z", "a" + byte + "z");
    }
}

// Every code point of the Basic Multilingual Plane (and a few beyond): the
// door maps exactly what iconv maps to CP437, to the same byte; the rest is '?'.
TEST(Utf8ToCp437, CodePointsAsIconvMapsThem) {
    int mapped = 0;
    auto check = [&](uint32_t c) {
        char32_t one = char32_t(c);
        bool ok = false;
        const std::string expected =
            viaIconv("CP437", "UTF-32LE", std::string(reinterpret_cast<char*>(&one), 4), &ok);
        const uint8_t got = cp437FromCodePoint(c);
        if (ok) {
            ASSERT_EQ(expected.size(), 1u) << c;
            EXPECT_EQ(int(got), int(uint8_t(expected[0]))) << "U+" << std::hex << c;
            ++mapped;
        } else {
            EXPECT_EQ(got, unmappable) << "U+" << std::hex << c;
        }
    };
    for (uint32_t c = 0; c < 0x10000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;  // not characters
        check(c);
    }
    for (uint32_t c : {0x10000u, 0x1F600u, 0x10FFFFu}) check(c);
    EXPECT_EQ(mapped, 256);
}

// Malformed, cut and unmappable input: one '?' per maximal part that can't
// be a character, the byte that broke it read afresh; the same under every
// split.
TEST(Utf8ToCp437, MalformedCutAndUnmappableInput) {
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } rows[] = {
        {"euro, not in CP437", "\xe2\x82\xac", "?"},
        {"four-byte emoji", "\xf0\x9f\x98\x80", "?"},
        {"C1 control U+0085", "\xc2\x85", "?"},
        {"NBSP is 0xFF", "\xc2\xa0", "\xff"},
        {"stray continuation bytes", "a\x80\xbfz", "a??z"},
        {"overlong two-byte", "\xc0\xaf\xc1\xbf", "????"},
        {"overlong three-byte", "\xe0\x80\xaf", "???"},
        {"surrogate", "\xed\xa0\x80", "???"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "????"},
        {"never UTF-8", "\xf5\xfe\xff", "???"},
        {"two-byte cut by ASCII", "\xc3z", "?z"},
        {"three-byte cut by a new start", "\xe2\x96\xc3\xa9", "?\x82"},
        {"four-byte cut by CR", "\xf0\x9f\x98\r", "?\r"},
        {"shade, box and accent", "\xe2\x96\x91\xe2\x95\x94\xc3\xa9", "\xb0\xc9\x82"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expectEverySplit(row.in, row.out);
    }
}

// A character cut by the end of a read gives nothing until it is finished or
// broken: nothing is made from nothing, and nothing is sent twice.
TEST(Utf8ToCp437, HeldCharacterWaitsForTheNextRead) {
    Utf8ToCp437 converter;
    uint8_t out[8];
    const uint8_t first[] = {'x', 0xe2, 0x96};
    EXPECT_EQ(converter.convert(first, 3, out), 1u);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(converter.convert(nullptr, 0, out), 0u);
    const uint8_t second[] = {0x91};
    ASSERT_EQ(converter.convert(second, 1, out), 1u);
    EXPECT_EQ(out[0], 0xb0);
    // A read of one byte that breaks a held character gives two.
    const uint8_t cut[] = {0xc3};
    EXPECT_EQ(converter.convert(cut, 1, out), 0u);
    const uint8_t breaker[] = {'a'};
    ASSERT_EQ(converter.convert(breaker, 1, out), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "?a");
}

}  // namespace
