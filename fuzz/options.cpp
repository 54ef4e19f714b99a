// Option lookup and the A= host syntax on any words. The input is split at
// '\n' into words; the first byte says how many of them form the command line
// (after the program name), the others are the environment. Checked: the
// collected environment entries, every lookup of every key against a plain
// first-unconsumed-match scan (same pointer, same consumed flags), and
// parseHostSpec on every word and every value against its syntax (IPv6
// addresses in brackets included), with the host name and service inside
// the text.
#include "config/options.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/option_processing.h"
#include "platform/tcpip.h"
#include "support.h"

namespace {

constexpr const char* prefix = "VARNEL.";
constexpr size_t prefixLength = 7;

char upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool keyMatches(const char* entry, const char* key) {
    const size_t n = std::strlen(key);
    if (std::strlen(entry) < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (upper(entry[i]) != key[i]) return false;
    }
    return true;
}

// The first unconsumed entry that starts with the key, now consumed.
const char* firstMatch(const std::vector<const char*>& list, std::vector<int>& used,
                       const char* key) {
    for (size_t i = 1; i < list.size(); ++i) {
        if (used[i] == 0 && keyMatches(list[i], key)) {
            used[i] = 1;
            return list[i] + std::strlen(key);
        }
    }
    return nullptr;
}

// Whether the text between brackets is an IPv6 address, the only thing that
// may stand in them.
bool bracketedIpv6(const char* text, size_t length) {
    if (length == 0 || length >= size_t(tcpip::addressTextSize)) return false;
    const std::string inside(text, length);
    tcpip::IpAddress address{};
    return tcpip::parseNumericAddress(inside.c_str(), &address) &&
           address.family == tcpip::AddressFamily::ipv6 && inside.find(':') != std::string::npos;
}

void checkHostSpec(const char* text) {
    const size_t length = std::strlen(text);
    int nameStart = -7;
    int nameLength = -7;
    const char* service = reinterpret_cast<const char*>(1);
    uint16_t port = 7;
    const int accepted = parseHostSpec(text, &nameStart, &nameLength, &service, &port);

    // The syntax: a name, or an IPv6 address in brackets, then at most one
    // "+" and a port number or a service.
    bool valid = text[0] != '+';
    size_t expectedStart = 0;
    size_t expectedName = length;
    const char* plus = nullptr;
    if (text[0] == '[') {
        const char* close = std::strchr(text, ']');
        valid = close != nullptr && bracketedIpv6(text + 1, size_t(close - text - 1)) &&
                (close[1] == '\0' || close[1] == '+');
        if (valid) {
            expectedStart = 1;
            expectedName = size_t(close - text - 1);
            if (close[1] == '+') plus = close + 1;
        }
    } else {
        plus = length > 1 ? std::strchr(text + 1, '+') : nullptr;
        if (plus) expectedName = size_t(plus - text);
    }
    const char* expectedService = nullptr;
    uint32_t expectedPort = 0;
    if (valid && plus) {
        const char* rest = plus + 1;
        if (*rest >= '0' && *rest <= '9') {
            const char* p = rest;
            for (; *p >= '0' && *p <= '9'; ++p)
                expectedPort = expectedPort * 10u + uint32_t(*p - '0');
            valid = *p == '\0';
        } else {
            valid = std::strchr(rest, '+') == nullptr;
            expectedService = rest;
        }
    }
    FUZZ_CHECK(accepted == (valid ? 1 : 0));
    if (!valid) return;
    FUZZ_CHECK(nameStart >= 0 && size_t(nameStart) == expectedStart);
    FUZZ_CHECK(nameLength >= 0 && size_t(nameStart + nameLength) <= length);
    FUZZ_CHECK(size_t(nameLength) == expectedName);
    FUZZ_CHECK(std::memchr(text + nameStart, '+', size_t(nameLength)) == nullptr);
    FUZZ_CHECK(service == expectedService);
    if (service != nullptr)
        FUZZ_CHECK(service > text + nameStart + nameLength && service <= text + length);
    FUZZ_CHECK(port == uint16_t(expectedPort));
}

const char* const keys[] = {"O=", "T=", "DNS=", "H=", "C=", "LR=", "L=", "D=", "F", "-?", "?"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    std::vector<std::string> words(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == '\n') {
            words.emplace_back();
        } else if (data[i] != '\0') {
            words.back() += char(data[i]);
        }
    }
    if (words.size() > 64) words.resize(64);
    const size_t argWords = std::min<size_t>(data[0] % maxOptionWords, words.size());

    std::string program = "varnel";
    std::vector<char*> args{program.data()};
    for (size_t i = 0; i < argWords; ++i) args.push_back(words[i].data());
    std::vector<char*> environment;
    for (size_t i = argWords; i < words.size(); ++i) environment.push_back(words[i].data());
    environment.push_back(nullptr);

    OptionSources sources;
    sources.argCount = int(args.size());
    sources.args = args.data();
    collectEnvOptions(environment.data(), prefix, sources);

    // Entries with at least two characters after the prefix, the first 19.
    std::vector<const char*> envList{nullptr};
    for (char* entry : environment) {
        if (entry == nullptr || envList.size() == size_t(maxOptionWords)) break;
        if (std::strlen(entry) > prefixLength + 1 && keyMatches(entry, prefix)) {
            envList.push_back(entry + prefixLength);
        }
    }
    FUZZ_CHECK(sources.envCount == int(envList.size()));
    for (size_t i = 1; i < envList.size(); ++i) FUZZ_CHECK(sources.envEntries[i] == envList[i]);

    std::vector<const char*> argList(args.begin(), args.end());
    std::vector<int> argUsed(argList.size(), 0);
    std::vector<int> envUsed(envList.size(), 0);
    auto lookUp = [&](const char* key) {
        const char* got = takeOption(key, sources);
        const char* expected = firstMatch(argList, argUsed, key);
        if (expected == nullptr) expected = firstMatch(envList, envUsed, key);
        FUZZ_CHECK(got == expected);
        for (size_t i = 0; i < argUsed.size(); ++i) FUZZ_CHECK(sources.argUsed[i] == argUsed[i]);
        for (size_t i = 0; i < envUsed.size(); ++i) FUZZ_CHECK(sources.envUsed[i] == envUsed[i]);
        return got;
    };

    for (const char* key : keys) lookUp(key);
    // More A= than the host list holds: each call takes the next occurrence.
    for (unsigned i = 0; i < maxHosts + 2; ++i) {
        const char* host = lookUp("A=");
        if (host != nullptr) checkHostSpec(host);
    }
    for (const std::string& word : words) checkHostSpec(word.c_str());
    FUZZ_CHECK(sources.argUsed[0] == 0 && sources.envUsed[0] == 0);
    return 0;
}
