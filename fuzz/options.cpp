// Option lookup and the A= host syntax on any words. The input is split at
// '\n' into words; the first byte says how many of them form the command line
// (after the program name), the others are the environment. Checked: the
// collected environment entries, every lookup of every key against a plain
// first-unconsumed-match scan (same pointer, same consumed flags), and
// parseHostSpec on every word and every value against its syntax (host
// kinds, rlogin and SSH users and IPv6 addresses in brackets included), with
// every part inside the text, also for a spec cut short (host:port too);
// parseHostEntry's label and the menu text; "VARNEL_" entries after the
// dotted ones; every word as an rlogin template against a plain expansion,
// as SO= settings against their syntax and their place in ssh's
// arguments, and as an E= escape key against its syntax, with the key's name
// and the caller's texts within their buffers.
#include "config/options.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/option_processing.h"
#include "line/escape_key.h"
#include "net/rlogin.h"
#include "net/ssh.h"
#include "platform/tcpip.h"
#include "support.h"

namespace {

constexpr const char* dottedPrefix = "VARNEL.";
constexpr const char* shellPrefix = "VARNEL_";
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

// The kind a spec begins with (either case), and its prefix's length; 0
// for none (telnet).
size_t kindOf(const std::string& text, HostKind* kind) {
    const struct {
        const char* prefix;
        HostKind kind;
    } kinds[] = {{"telnet:", HostKind::telnet},
                 {"rlogin:", HostKind::rlogin},
                 {"raw:", HostKind::raw},
                 {"ssh:", HostKind::ssh}};
    for (const auto& k : kinds) {
        const size_t n = std::strlen(k.prefix);
        if (text.size() < n) continue;
        bool same = true;
        for (size_t i = 0; i < n && same; ++i) {
            const char c = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
            same = c == k.prefix[i];
        }
        if (same) {
            *kind = k.kind;
            return n;
        }
    }
    *kind = HostKind::telnet;
    return 0;
}

// parseHostSpec on the first `length` characters of text against the syntax:
// [kind:][user@ (rlogin, ssh)]name-or-[IPv6][+port|+service], a raw host with
// a port or a service; an SSH user of letters, digits, ".", "_", "-" (not
// first), the SSH host part without "@", "/", blanks, control bytes or a
// leading "-", and a port only.
void checkHostSpec(const char* whole, size_t length) {
    const std::string text(whole, length);
    HostSpec spec{};
    spec.port = 7;
    const int accepted = parseHostSpec(whole, length, &spec);

    HostKind kind = HostKind::telnet;
    const size_t prefix = kindOf(text, &kind);
    size_t host = prefix;
    long userStart = -1;
    size_t userLength = 0;
    if (kind == HostKind::rlogin && prefix != 0) {
        const size_t at = text.rfind('@');
        if (at != std::string::npos && at >= prefix) {
            userStart = long(prefix);
            userLength = at - prefix;
            host = at + 1;
        }
    }
    bool sshValid = true;
    if (kind == HostKind::ssh && prefix != 0) {
        const size_t at = text.find('@', prefix);
        if (at != std::string::npos) {
            userStart = long(prefix);
            userLength = at - prefix;
            host = at + 1;
            sshValid = userLength > 0 && userLength <= 64 && text[prefix] != '-';
            for (size_t i = prefix; i < at; ++i) {
                const char c = text[i];
                sshValid = sshValid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-');
            }
        }
        const std::string part = text.substr(host);
        sshValid = sshValid && !part.empty() && part[0] != '-';
        for (const char c : part) {
            const auto u = static_cast<unsigned char>(c);
            sshValid = sshValid && u >= 0x20 && u != 0x7F && c != ' ' && c != '@' && c != '/';
        }
    }
    const std::string rest = text.substr(host);
    bool valid = sshValid && !(prefix != 0 && rest.empty()) && (rest.empty() || rest[0] != '+');
    size_t expectedStart = host;
    size_t expectedName = rest.size();
    size_t plus = std::string::npos;
    size_t colon = std::string::npos;
    uint32_t colonPort = 0;
    if (valid && !rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        valid = close != std::string::npos && bracketedIpv6(rest.c_str() + 1, close - 1) &&
                (close + 1 == rest.size() || rest[close + 1] == '+');
        if (valid) {
            expectedStart = host + 1;
            expectedName = close - 1;
            if (close + 1 < rest.size()) plus = close + 1;
        }
    } else if (valid && !rest.empty()) {
        if (rest.size() > 1) plus = rest.find('+', 1);
        if (plus != std::string::npos) expectedName = plus;
        // host:port: a single colon, then a port of 1 to 65535 and nothing else.
        colon = rest.find(':');
        if (plus == std::string::npos && colon != std::string::npos &&
            rest.find(':', colon + 1) == std::string::npos) {
            const std::string digits = rest.substr(colon + 1);
            uint32_t value = 0;
            bool ok = colon > 0 && !digits.empty() && digits.size() <= 5;
            for (const char c : digits) {
                ok = ok && c >= '0' && c <= '9';
                if (ok) value = value * 10u + uint32_t(c - '0');
            }
            // Anything else with a colon stays a name.
            if (ok && value >= 1 && value <= 65535) {
                expectedName = colon;
                colonPort = value;
            } else {
                colon = std::string::npos;
            }
        } else {
            colon = std::string::npos;
        }
    }
    long expectedService = -1;
    size_t serviceLength = 0;
    uint32_t expectedPort = colonPort;
    if (valid && plus != std::string::npos) {
        const std::string after = rest.substr(plus + 1);
        if (!after.empty() && after[0] >= '0' && after[0] <= '9') {
            size_t p = 0;
            for (; p < after.size() && after[p] >= '0' && after[p] <= '9'; ++p)
                expectedPort = expectedPort * 10u + uint32_t(after[p] - '0');
            valid = p == after.size();
        } else {
            valid = after.find('+') == std::string::npos;
            expectedService = long(host + plus + 1);
            serviceLength = after.size();
        }
    }
    if (valid && kind == HostKind::raw && uint16_t(expectedPort) == 0 && serviceLength == 0) {
        valid = false;
    }
    if (valid && kind == HostKind::ssh && expectedService >= 0) valid = false;
    FUZZ_CHECK(accepted == (valid ? 1 : 0));
    if (!valid) return;
    FUZZ_CHECK(spec.kind == kind);
    FUZZ_CHECK(spec.kindGiven == (prefix != 0 ? 1 : 0));
    FUZZ_CHECK(spec.userStart == userStart);
    if (userStart >= 0) FUZZ_CHECK(size_t(spec.userLength) == userLength);
    FUZZ_CHECK(spec.nameStart >= 0 && size_t(spec.nameStart) == expectedStart);
    FUZZ_CHECK(spec.nameLength >= 0 && size_t(spec.nameStart + spec.nameLength) <= length);
    FUZZ_CHECK(size_t(spec.nameLength) == expectedName);
    FUZZ_CHECK(std::memchr(whole + spec.nameStart, '+', size_t(spec.nameLength)) == nullptr);
    FUZZ_CHECK(spec.serviceStart == expectedService);
    if (expectedService >= 0) FUZZ_CHECK(size_t(spec.serviceLength) == serviceLength);
    FUZZ_CHECK(spec.port == uint16_t(expectedPort));
    FUZZ_CHECK(spec.shownLength >= 0 && size_t(spec.shownLength) <= length);
    if (plus != std::string::npos) FUZZ_CHECK(size_t(spec.shownLength) == host + plus);
    if (colon != std::string::npos) FUZZ_CHECK(size_t(spec.shownLength) == host + colon);
}

// A whole A= value: the host spec before the first "=", then a label of 1 to 40
// characters without control bytes; the menu text always fits its buffer, is
// ended, and is the label when there is one.
void checkHostEntry(const char* text) {
    const std::string word(text);
    const size_t equals = word.find('=');
    const size_t specLength = equals == std::string::npos ? word.size() : equals;
    HostSpec alone{};
    const bool hostOk = parseHostSpec(text, specLength, &alone) == 1;
    bool valid = hostOk;
    std::string label;
    if (equals != std::string::npos) {
        label = word.substr(equals + 1);
        valid = valid && alone.nameLength > 0 && !label.empty() && label.size() <= 40;
        for (const char c : label) {
            const auto u = static_cast<unsigned char>(c);
            valid = valid && u >= 32 && u != 127;
        }
    }
    HostSpec spec{};
    const char* why = nullptr;
    const int accepted = parseHostEntry(text, &spec, &why);
    FUZZ_CHECK(accepted == (valid ? 1 : 0));
    if (!valid) {
        FUZZ_CHECK(why != nullptr && why[0] != '\0');
        return;
    }
    FUZZ_CHECK(spec.nameStart == alone.nameStart && spec.nameLength == alone.nameLength);
    FUZZ_CHECK(spec.port == alone.port && spec.kind == alone.kind);
    for (const int size : {1, 2, 9, 64, 600}) {
        std::vector<char> out(size_t(size) + 1, '#');
        const int length = hostMenuText(text, spec, out.data(), size);
        FUZZ_CHECK(length >= 0 && length < size);
        FUZZ_CHECK(out[size_t(length)] == '\0' && out[size_t(size)] == '#');
        FUZZ_CHECK(std::strlen(out.data()) == size_t(length));
        if (equals != std::string::npos) {
            FUZZ_CHECK(std::string(out.data()) == label.substr(0, size_t(size - 1)));
        } else if (size == 600 && alone.kindGiven) {
            FUZZ_CHECK(
                std::string(out.data()).starts_with(word.substr(0, size_t(alone.shownLength))));
        }
    }
}

// A spec as a whole word, and each of its leading parts (as when a label
// follows it) the same as a copy of that part alone.
void checkHostSpec(const char* text) {
    const size_t length = std::strlen(text);
    checkHostSpec(text, length);
    for (size_t cut = 0; cut < length && cut < 64; ++cut) {
        checkHostSpec(text, cut);
        const std::string part(text, cut);
        HostSpec whole{};
        HostSpec alone{};
        const int a = parseHostSpec(text, cut, &whole);
        FUZZ_CHECK(a == parseHostSpec(part.c_str(), &alone));
        if (a != 0) {
            FUZZ_CHECK(whole.kind == alone.kind && whole.kindGiven == alone.kindGiven);
            FUZZ_CHECK(whole.userStart == alone.userStart && whole.userLength == alone.userLength);
            FUZZ_CHECK(whole.nameStart == alone.nameStart && whole.nameLength == alone.nameLength);
            FUZZ_CHECK(whole.serviceStart == alone.serviceStart &&
                       whole.serviceLength == alone.serviceLength);
            FUZZ_CHECK(whole.port == alone.port && whole.shownLength == alone.shownLength);
        }
    }
}

// A template against a plain expansion: %a, %n, %% and literal text.
void checkTemplate(const char* text, const CallerNames& names) {
    std::string expected;
    for (const char* p = text; *p != '\0'; ++p) {
        if (p[0] == '%' && (p[1] == 'a' || p[1] == 'n' || p[1] == '%')) {
            expected += p[1] == 'a' ? names.alias : p[1] == 'n' ? names.realName : "%";
            ++p;
        } else {
            expected += *p;
        }
    }
    char out[rloginFieldMax + 1];
    const int length = expandTemplate(text, names, out);
    if (expected.size() > rloginFieldMax) {
        FUZZ_CHECK(length == -1);
    } else {
        FUZZ_CHECK(length == int(expected.size()));
        FUZZ_CHECK(std::memcmp(out, expected.data(), expected.size()) == 0 && out[length] == 0);
    }
}

// SO= against its syntax: Name=value pieces separated by ",", a name of
// letters and digits, a value not empty and without control bytes; what is
// accepted is the pieces in order, and ssh's arguments hold each after the
// door's own settings and before "--".
void checkSshSettings(const std::string& text) {
    std::vector<std::string> got = {"kept"};
    const bool accepted = parseSshSettings(text, &got);
    std::vector<std::string> expected;
    bool valid = true;
    size_t at = 0;
    while (valid && at < text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        const std::string piece = text.substr(at, comma - at);
        const size_t equals = piece.find('=');
        valid = equals != std::string::npos && equals > 0 && equals + 1 < piece.size() &&
                comma + 1 != text.size();
        for (size_t i = 0; valid && i < piece.size(); ++i) {
            const char c = piece[i];
            const auto u = static_cast<unsigned char>(c);
            valid = i < equals
                        ? (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                        : u >= 0x20 && u != 0x7F;
        }
        expected.push_back(piece);
        at = comma + 1;
    }
    FUZZ_CHECK(accepted == valid);
    if (!valid) {
        FUZZ_CHECK(got.size() == 1);
        return;
    }
    FUZZ_CHECK(got.size() == expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) FUZZ_CHECK(got[i + 1] == expected[i]);
    got.erase(got.begin());
    const std::vector<std::string> args = sshArguments(SshTarget{nullptr, "h", 22}, got);
    FUZZ_CHECK(args.size() == 16 + 2 * got.size() + 2);
    FUZZ_CHECK(args[args.size() - 2] == "--" && args.back() == "h");
    for (size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(args[16 + 2 * i + 1] == got[i]);
}

// E= against its syntax: "^" and one of "@" to "_" (a letter in either
// case), or digits only for 1 to 31; a key accepted has a name of its own
// ("Ctrl-" and the caret form's character) that fits both texts.
void checkEscapeKey(const std::string& text) {
    int expected = noEscapeKey;
    if (text.size() == 2 && text[0] == '^') {
        char c = text[1];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c >= '@' && c <= '_') expected = c - '@';
    } else if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        const size_t digits = text.find_first_not_of('0');
        // Leading zeros aside, at most two digits for 1 to 31.
        if (digits != std::string::npos && text.size() - digits <= 2) {
            const int value = std::stoi(text.substr(digits));
            if (value >= 1 && value <= 31) expected = value;
        }
    }
    int key = 99;
    const int accepted = parseEscapeKey(text.c_str(), &key);
    FUZZ_CHECK(accepted == (expected != noEscapeKey ? 1 : 0));
    FUZZ_CHECK(key == (accepted != 0 ? expected : 99));
    if (accepted == 0) return;
    char name[escapeKeyNameSize + 1];
    name[escapeKeyNameSize] = '#';
    FUZZ_CHECK(escapeKeyName(key, name) == 6 && name[escapeKeyNameSize] == '#');
    FUZZ_CHECK(std::string(name) == std::string("Ctrl-") + char('@' + key));
    char texts[escapeTextSize + 1];
    texts[escapeTextSize] = '#';
    const int announced = escapeAnnouncement(key, texts);
    FUZZ_CHECK(announced < int(escapeTextSize) && std::strlen(texts) == size_t(announced));
    FUZZ_CHECK(std::string(texts).find(name) != std::string::npos);
    const int prompted = escapePrompt(key, texts);
    FUZZ_CHECK(prompted < int(escapeTextSize) && std::strlen(texts) == size_t(prompted));
    FUZZ_CHECK(texts[escapeTextSize] == '#');
}

const char* const keys[] = {
    "O=", "T=", "I=", "DNS=", "H=", "C=", "LR=", "L=", "D=", "RC=", "RT=", "SO=", "F", "-?", "?"};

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
    collectEnvOptions(environment.data(), dottedPrefix, sources);
    addShellEnvOptions(environment.data(), shellPrefix, sources);

    // Entries with at least two characters after the prefix, the first 19.
    std::vector<const char*> envList{nullptr};
    for (char* entry : environment) {
        if (entry == nullptr || envList.size() == size_t(maxOptionWords)) break;
        if (std::strlen(entry) > prefixLength + 1 && keyMatches(entry, dottedPrefix)) {
            envList.push_back(entry + prefixLength);
        }
    }
    // Then VARNEL_ entries whose key no dotted entry names, VARNEL_COM<n>= aside.
    const size_t dotted = envList.size();
    const auto keyOf = [](const char* entry) {
        std::string key;
        for (const char* p = entry; *p != '\0'; ++p) {
            key += upper(*p);
            if (*p == '=') break;
        }
        return key;
    };
    for (char* entry : environment) {
        if (entry == nullptr || envList.size() == size_t(maxOptionWords)) break;
        if (std::strlen(entry) <= prefixLength + 1 || !keyMatches(entry, shellPrefix)) continue;
        const char* option = entry + prefixLength;
        const std::string key = keyOf(option);
        size_t digits = 3;
        while (digits < key.size() && key[digits] >= '0' && key[digits] <= '9') ++digits;
        if (key.starts_with("COM") && digits > 3 && digits + 1 == key.size() && key.back() == '=')
            continue;
        bool named = false;
        for (size_t i = 1; i < dotted; ++i) named = named || keyOf(envList[i]) == key;
        if (!named) envList.push_back(option);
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
    if (const char* escape = lookUp("E=")) checkEscapeKey(escape);
    for (unsigned i = 0; i < maxHosts + 2; ++i) {
        const char* host = lookUp("A=");
        if (host != nullptr) checkHostSpec(host);
    }
    for (const std::string& word : words) checkHostSpec(word.c_str());
    for (const std::string& word : words) checkHostEntry(word.c_str());
    for (const std::string& word : words) checkSshSettings(word);
    for (const std::string& word : words) checkEscapeKey(word);
    // Every word as a template, with the first two words as the names.
    const CallerNames names{words[0].c_str(), words.size() > 1 ? words[1].c_str() : ""};
    for (const std::string& word : words) checkTemplate(word.c_str(), names);
    FUZZ_CHECK(sources.argUsed[0] == 0 && sources.envUsed[0] == 0);
    return 0;
}
