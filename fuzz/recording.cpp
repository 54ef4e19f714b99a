// The asciicast writer and the recording name's date and time, fed whatever
// a host might send and a sysop might write. Every run checks that
//   - each line the writer makes is one JSON value in valid UTF-8 (read by
//     the strict reader below): the header an object, each event an array of
//     a number, "o" or "r", and a string;
//   - the times never go back;
//   - the text of the "o" events, read back, is the same however the bytes
//     were cut into blocks (a character cut by a block's end is joined, never
//     lost or doubled), and is the input itself when the input is UTF-8;
//   - a caller's CP437 shows as the same text whether the block is converted
//     to UTF-8 first or written through the writer's own table;
//   - a name the expander takes has each directive replaced by its digits:
//     its length is the pattern's, plus two for each %Y, less one for each %%.
// Input: a seed byte for the split, then the bytes.
#include "supervise/recording.h"

#include <string>
#include <vector>

#include "line/charset.h"
#include "support.h"

namespace {

constexpr size_t maxInput = 16384;

// Decodes one UTF-8 character at in[at]; false when it is not a well-formed
// one (overlong, a surrogate, past U+10FFFF, cut or malformed).
bool decodeUtf8(const std::string& in, size_t* at, uint32_t* codePoint) {
    const auto b0 = uint8_t(in[*at]);
    int length = 0;
    uint32_t cp = 0;
    if (b0 < 0x80) {
        length = 1;
        cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        cp = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        cp = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        cp = b0 & 0x07u;
    } else {
        return false;
    }
    if (*at + size_t(length) > in.size()) return false;
    for (int k = 1; k < length; ++k) {
        const auto b = uint8_t(in[*at + size_t(k)]);
        if ((b & 0xC0) != 0x80) return false;
        cp = cp << 6 | (b & 0x3Fu);
    }
    static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    *at += size_t(length);
    *codePoint = cp;
    return true;
}

bool validUtf8(const std::string& text) {
    uint32_t cp = 0;
    for (size_t at = 0; at < text.size();) {
        if (!decodeUtf8(text, &at, &cp)) return false;
    }
    return true;
}

void putUtf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3F));
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// A strict reader of one JSON value, as RFC 8259 has it; what a player
// reads of a cast's line.
class JsonReader {
public:
    struct Value {
        enum Kind { none, isNumber, isString, isArray, isObject } kind = none;
        double number = 0;
        std::string text;  // a string's decoded value
        std::vector<Value> items;
        std::vector<std::string> keys;  // an object's, beside its values
        std::vector<Value> values;
    };

    explicit JsonReader(const std::string& line) : s_(line) {}

    // The one value the whole line holds, or kind none.
    Value readLine() {
        Value v;
        skipSpace();
        if (!value(v, 0)) return {};
        skipSpace();
        if (at_ != s_.size()) return {};
        return v;
    }

private:
    void skipSpace() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t')) ++at_;
    }
    bool eat(char c) {
        skipSpace();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool value(Value& v, int depth) {
        if (depth > 8) return false;
        skipSpace();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '"') {
            v.kind = Value::isString;
            return string(v.text);
        }
        if (c == '[') {
            ++at_;
            v.kind = Value::isArray;
            if (eat(']')) return true;
            do {
                v.items.emplace_back();
                if (!value(v.items.back(), depth + 1)) return false;
            } while (eat(','));
            return eat(']');
        }
        if (c == '{') {
            ++at_;
            v.kind = Value::isObject;
            if (eat('}')) return true;
            do {
                std::string key;
                skipSpace();
                if (!string(key) || !eat(':')) return false;
                v.keys.push_back(key);
                v.values.emplace_back();
                if (!value(v.values.back(), depth + 1)) return false;
            } while (eat(','));
            return eat('}');
        }
        v.kind = Value::isNumber;
        return number(v.number);
    }
    bool digits() {
        const size_t from = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
        return at_ > from;
    }
    bool number(double& out) {
        const size_t from = at_;
        if (at_ < s_.size() && s_[at_] == '-') ++at_;
        if (at_ < s_.size() && s_[at_] == '0') {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        if (at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            if (!digits()) return false;
        }
        out = std::stod(s_.substr(from, at_ - from));
        return true;
    }
    bool hex4(uint32_t& out) {
        if (at_ + 4 > s_.size()) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[at_++];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) return false;
            out = out << 4 | uint32_t(d);
        }
        return true;
    }
    bool string(std::string& out) {
        if (at_ >= s_.size() || s_[at_] != '"') return false;
        ++at_;
        while (at_ < s_.size()) {
            const auto c = uint8_t(s_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                uint32_t cp = 0;
                const size_t from = at_;
                if (!decodeUtf8(s_, &at_, &cp)) return false;
                out.append(s_, from, at_ - from);
                continue;
            }
            if (++at_ >= s_.size()) return false;
            const char e = s_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t cp = 0;
                    // The writer escapes only controls and DEL: never a
                    // surrogate, so a lone one is as wrong as a pair.
                    if (!hex4(cp) || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
                    putUtf8(cp, out);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    const std::string& s_;
    size_t at_ = 0;
};

// Each line of out read as an event; the text of the "o" events appended to
// text; times checked against *last.
void checkEvents(const std::string& out, std::string& text, double* last) {
    size_t from = 0;
    while (from < out.size()) {
        const size_t end = out.find('\n', from);
        FUZZ_CHECK(end != std::string::npos);
        const std::string line = out.substr(from, end - from);
        from = end + 1;
        FUZZ_CHECK(validUtf8(line));
        const JsonReader::Value v = JsonReader(line).readLine();
        FUZZ_CHECK(v.kind == JsonReader::Value::isArray && v.items.size() == 3);
        FUZZ_CHECK(v.items[0].kind == JsonReader::Value::isNumber && v.items[0].number >= *last);
        *last = v.items[0].number;
        FUZZ_CHECK(v.items[1].kind == JsonReader::Value::isString);
        FUZZ_CHECK(v.items[2].kind == JsonReader::Value::isString);
        if (v.items[1].text == "o") {
            FUZZ_CHECK(!v.items[2].text.empty());
            FUZZ_CHECK(validUtf8(v.items[2].text));
            text += v.items[2].text;
        } else {
            FUZZ_CHECK(v.items[1].text == "r");
            FUZZ_CHECK(v.items[2].text == "132x43");
        }
    }
}

// The bytes as a cast's events, cut into blocks (longest 0: one block), with
// a resize now and then; the text of the "o" events.
std::string castText(const uint8_t* in, size_t n, uint32_t seed, uint32_t longest) {
    CastWriter writer;
    fuzzsupport::Splitter split(seed, longest == 0 ? uint32_t(n ? n : 1) : longest);
    std::string text;
    double last = 0;
    uint64_t micros = 0;
    for (size_t at = 0; at < n;) {
        size_t count = split.next();
        if (count > n - at) count = n - at;
        std::string out;
        writer.output(micros, in + at, count, out);
        if (count % 5 == 0) writer.resize(micros, 132, 43, out);
        micros += count * 997;
        checkEvents(out, text, &last);
        at += count;
    }
    std::string out;
    writer.finish(micros, out);
    checkEvents(out, text, &last);
    return text;
}

// The bytes as a CP437 caller's blocks, through the writer's table.
std::string cp437Text(const uint8_t* in, size_t n, uint32_t seed) {
    CastWriter writer;
    fuzzsupport::Splitter split(seed, 64);
    std::string text;
    double last = 0;
    for (size_t at = 0; at < n;) {
        size_t count = split.next();
        if (count > n - at) count = n - at;
        std::string out;
        writer.outputCp437(at, in + at, count, out);
        checkEvents(out, text, &last);
        at += count;
    }
    return text;
}

void checkHeader(const std::string& bytes) {
    CastHeader header;
    header.title = bytes;
    const std::string term = bytes.substr(0, bytes.size() / 2);
    header.term = term.c_str();  // up to its first NUL, as a C string is
    std::string out;
    CastWriter::header(header, out);
    FUZZ_CHECK(!out.empty() && out.back() == '\n');
    out.pop_back();
    FUZZ_CHECK(out.find('\n') == std::string::npos);
    const JsonReader::Value v = JsonReader(out).readLine();
    FUZZ_CHECK(v.kind == JsonReader::Value::isObject && v.keys.size() == 6);
    FUZZ_CHECK(v.keys[0] == "version" && v.values[0].number == 2);
    FUZZ_CHECK(v.keys[5] == "title");
    if (validUtf8(bytes)) FUZZ_CHECK(v.values[5].text == bytes);
}

void checkName(const std::string& pattern) {
    DATETIME now{};
    now.year = 2026;
    now.month = 12;
    now.day = 18;
    now.hours = 23;
    now.minutes = 59;
    now.seconds = 58;
    std::string out;
    char bad = 0;
    if (!expandRecordingName(pattern, now, &out, &bad)) return;
    size_t expected = pattern.size();
    for (size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (pattern[i + 1] == 'Y') expected += 2;
        if (pattern[i + 1] == '%') expected -= 1;
        ++i;
    }
    FUZZ_CHECK(out.size() == expected);
    FUZZ_CHECK(pattern.find('%') != std::string::npos || out == pattern);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 1 || size > maxInput + 1) return 0;
    const uint8_t* in = bytes + 1;
    const size_t n = size - 1;
    const std::string raw(reinterpret_cast<const char*>(in), n);

    const std::string whole = castText(in, n, 1, 0);
    FUZZ_CHECK(castText(in, n, bytes[0], 1 + bytes[0] % 8) == whole);
    FUZZ_CHECK(castText(in, n, 1, 1) == whole);
    if (validUtf8(raw)) FUZZ_CHECK(whole == raw);

    std::string utf8(utf8PerCp437Max * n, '\0');
    utf8.resize(cp437ToUtf8(in, uint32_t(n), reinterpret_cast<uint8_t*>(utf8.data())));
    FUZZ_CHECK(cp437Text(in, n, bytes[0]) == utf8);

    checkHeader(raw);
    checkName(raw);
    return 0;
}
