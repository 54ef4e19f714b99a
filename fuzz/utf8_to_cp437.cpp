// A UTF-8 caller's typing on its way to a CP437 host, fed whatever a caller
// might send, cut into reads. Every run checks that
//   - the same bytes cut into other reads (the input's first byte chooses
//     where; empty reads among them) give the same CP437: a character cut by
//     the end of a read is joined, never lost or doubled;
//   - no output byte comes from nothing: a read gives at most one byte more
//     than it holds (the '?' of a character it cut short), an empty read
//     gives nothing, and the whole never gives more bytes than it was given;
//   - each read's output fits a buffer of its length plus one (AddressSanitizer
//     sees any overrun of the exactly sized heap buffer);
//   - what came out, shown as UTF-8 and read again, comes out the same: every
//     byte stands for a character of its own.
// Input: a seed byte for the split, then the caller's bytes.
#include <memory>
#include <string>

#include "line/charset.h"
#include "support.h"

namespace {

constexpr size_t maxInput = 16384;

std::string convertAll(const uint8_t* in, size_t n, uint32_t seed, uint32_t longest, bool empties) {
    Utf8ToCp437 converter;
    fuzzsupport::Splitter split(seed, longest);
    std::string got;
    for (size_t at = 0; at < n;) {
        size_t count = split.next();
        if (count > n - at) count = n - at;
        if (empties && count % 3 == 0) {
            uint8_t none[1];
            FUZZ_CHECK(converter.convert(in + at, 0, none) == 0);
        }
        std::unique_ptr<uint8_t[]> out(new uint8_t[count + 1]);
        const uint32_t length = converter.convert(in + at, uint32_t(count), out.get());
        FUZZ_CHECK(length <= count + 1);
        got.append(reinterpret_cast<const char*>(out.get()), length);
        at += count;
    }
    FUZZ_CHECK(got.size() <= n);
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 1 || size > maxInput + 1) return 0;
    const uint8_t* in = bytes + 1;
    const size_t n = size - 1;

    const std::string whole = convertAll(in, n, 1, uint32_t(n ? n : 1), false);
    FUZZ_CHECK(convertAll(in, n, bytes[0], 1 + bytes[0] % 8, true) == whole);
    FUZZ_CHECK(convertAll(in, n, 1, 1, false) == whole);

    std::string utf8(utf8PerCp437Max * whole.size(), '\0');
    const uint32_t shown =
        cp437ToUtf8(reinterpret_cast<const uint8_t*>(whole.data()), uint32_t(whole.size()),
                    reinterpret_cast<uint8_t*>(utf8.data()));
    FUZZ_CHECK(shown <= utf8.size());
    const std::string again = convertAll(reinterpret_cast<const uint8_t*>(utf8.data()), shown, 1,
                                         uint32_t(shown ? shown : 1), false);
    FUZZ_CHECK(again == whole);
    return 0;
}
