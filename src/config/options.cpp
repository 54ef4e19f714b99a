// Option sources and the small text helpers. Options come from command-line
// words and from environment entries named "VARNEL.<option>"; every reader
// consumes what it takes, so leftovers on the command line can be refused.
#include "config/options.h"

#include <cstring>

#include "platform/files.h"

namespace {

char upperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The first n characters of entry equal key, entry letters folded to upper
// case; the key is compared as written (keys are written in upper case).
bool keyMatches(const char* entry, const char* key, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (entry[i] == '\0' || upperAscii(entry[i]) != key[i]) return false;
    }
    return true;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

void collectEnvOptions(char** environment, const char* prefix, OptionSources& sources) {
    sources.envEntries[0] = nullptr;
    sources.envCount = 1;
    if (environment == nullptr) return;
    const size_t prefixLength = std::strlen(prefix);
    for (char** entry = environment; *entry != nullptr && sources.envCount < maxOptionWords;
         ++entry) {
        // At least two characters after the prefix: a one-letter rest can't
        // hold a key and its "=".
        if (std::strlen(*entry) <= prefixLength + 1) continue;
        if (!keyMatches(*entry, prefix, prefixLength)) continue;
        sources.envEntries[sources.envCount++] = *entry + prefixLength;
    }
}

namespace {

// The length of an entry's key, its "=" included; the whole entry when it
// has none.
size_t keyLength(const char* entry) {
    const char* equals = std::strchr(entry, '=');
    return equals != nullptr ? size_t(equals - entry) + 1 : std::strlen(entry);
}

// COM<digits>=: a serial device's name, not an option.
bool namesComDevice(const char* entry) {
    const char* rest = matchPrefix(entry, "com");
    if (rest == nullptr || !isDigit(*rest)) return false;
    while (isDigit(*rest)) ++rest;
    return *rest == '=';
}

}  // namespace

void addShellEnvOptions(char** environment, const char* prefix, OptionSources& sources) {
    if (environment == nullptr) return;
    const int collected = sources.envCount;
    const size_t prefixLength = std::strlen(prefix);
    for (char** entry = environment; *entry != nullptr && sources.envCount < maxOptionWords;
         ++entry) {
        if (std::strlen(*entry) <= prefixLength + 1) continue;
        if (!keyMatches(*entry, prefix, prefixLength)) continue;
        const char* option = *entry + prefixLength;
        if (namesComDevice(option)) continue;
        const size_t n = keyLength(option);
        bool named = false;
        for (int i = 1; i < collected && !named; ++i) {
            const char* other = sources.envEntries[i];
            named = keyLength(other) == n;
            for (size_t k = 0; named && k < n; ++k)
                named = upperAscii(other[k]) == upperAscii(option[k]);
        }
        if (!named) sources.envEntries[sources.envCount++] = option;
    }
}

const char* takeFromList(int count, const char* const* list, const char* key, int* used) {
    const size_t n = std::strlen(key);
    for (int i = 1; i < count; ++i) {
        if (used[i] || list[i] == nullptr) continue;
        if (!keyMatches(list[i], key, n)) continue;
        used[i] = 1;
        return list[i] + n;
    }
    return nullptr;
}

const char* takeOption(const char* key, OptionSources& sources) {
    // The consumed flags hold maxOptionWords entries; never look past them.
    const int argCount = sources.argCount < maxOptionWords ? sources.argCount : maxOptionWords;
    const int envCount = sources.envCount < maxOptionWords ? sources.envCount : maxOptionWords;
    const char* value = takeFromList(argCount, sources.args, key, sources.argUsed);
    if (value != nullptr) return value;
    return takeFromList(envCount, sources.envEntries, key, sources.envUsed);
}

int parseUnsigned(const char* text, uint32_t* value, const char** end) {
    *value = 0;
    if (!isDigit(*text)) {
        *end = text;
        return 1;
    }
    uint32_t result = 0;
    while (isDigit(*text)) {
        result = result * 10u + static_cast<uint32_t>(*text - '0');  // wraps modulo 2^32
        ++text;
    }
    *value = result;
    *end = text;
    return 0;
}

int parseSigned(const char* text, int32_t* value, const char** end) {
    const bool negative = *text == '-';
    if (negative) ++text;
    uint32_t magnitude = 0;
    const int failed = parseUnsigned(text, &magnitude, end);
    if (failed) {
        *value = 0;
        return 1;
    }
    // Negate in unsigned arithmetic: an over-long number wraps instead of
    // being undefined.
    *value = static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
    return 0;
}

int parseUnsigned16(const char* text, uint16_t* value, const char** end) {
    uint32_t wide = 0;
    const int failed = parseUnsigned(text, &wide, end);
    *value = failed ? 0 : static_cast<uint16_t>(wide & 0xFFFFu);
    return failed;
}

const char* matchPrefix(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (*text == '\0') return nullptr;  // text shorter than the prefix
        if (upperAscii(*text) != upperAscii(*prefix)) return nullptr;
    }
    return text;
}

int formatDecimal(char* out, uint32_t value, int minWidth) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10u);
        value /= 10u;
    } while (value != 0);
    const int width = count > minWidth ? count : minWidth;
    int pos = 0;
    for (; pos < width - count; ++pos) out[pos] = '0';
    while (count > 0) out[pos++] = digits[--count];
    return width;
}

int copyText(char* destination, const char* source) {
    const size_t length = std::strlen(source);
    std::memcpy(destination, source, length + 1);
    return static_cast<int>(length);
}

void zeroFill(void* buffer, int count) {
    if (count > 0) std::memset(buffer, 0, static_cast<size_t>(count));
}

void writeStdout(const char* text) {
    if (text == nullptr) return;
    ULONG written = 0;
    DosWrite(1, text, static_cast<ULONG>(std::strlen(text)), &written);
}

void tellSysop(std::initializer_list<std::string_view> pieces) {
    constexpr size_t lineMax = 1024;
    char line[lineMax];
    size_t length = copyText(line, "varnel: ");
    for (std::string_view piece : pieces) {
        // A message written for the screen may be passed as it is.
        while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) {
            piece.remove_suffix(1);
        }
        for (const char c : piece) {
            if (length == lineMax - 1) break;
            const auto byte = static_cast<unsigned char>(c);
            line[length++] = byte < 32 || byte == 127 ? '?' : c;
        }
    }
    line[length++] = '\n';
    ULONG written = 0;
    DosWrite(2, line, static_cast<ULONG>(length), &written);
}
