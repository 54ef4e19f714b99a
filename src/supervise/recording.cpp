// Recordings of a call (LT= ttyrec, LA= asciicast v2): the formats, the
// name's date and time, and the files' life from the option to process end.
// Every block to the caller passes here after the capture log.
#include "supervise/recording.h"

#include <charconv>
#include <cstring>

#include "config/options.h"
#include "core/relay.h"
#include "line/charset.h"
#include "supervise/logs.h"

namespace {

constexpr uint32_t microsPerSecond = 1000000;
constexpr char replacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// What a UTF-8 lead byte starts: the sequence's length (0: not a lead byte)
// and the range its second byte must fall in, which keeps out overlong
// forms, surrogates and code points past U+10FFFF.
struct Lead {
    uint8_t length;
    uint8_t low;
    uint8_t high;
};

constexpr Lead leadOf(uint8_t b) {
    if (b < 0x80) return {1, 0, 0};
    if (b < 0xC2) return {0, 0, 0};
    if (b < 0xE0) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b < 0xF0) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b < 0xF4) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Whether b may stand at position `at` (1 to 3) of a sequence led by lead.
bool continues(const Lead& lead, size_t at, uint8_t b) {
    return at == 1 ? b >= lead.low && b <= lead.high : b >= 0x80 && b <= 0xBF;
}

void appendAscii(uint8_t b, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (b) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    // The other controls (ESC above all) and DEL as \u00XX: JSON needs it
    // for the controls, and DEL is kept out of sight the same way.
    if (b < 0x20 || b == 0x7F) {
        out += "\\u00";
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    } else {
        out += char(b);
    }
}

// Appends the text of in as the inside of a JSON string. Stops before a
// sequence that the end of in cuts short and returns where it starts (n when
// nothing is cut short).
size_t appendJsonText(const uint8_t* in, size_t n, std::string& out) {
    size_t i = 0;
    while (i < n) {
        const uint8_t b = in[i];
        if (b < 0x80) {
            // Printable ASCII in runs: the common case, copied at once.
            size_t end = i;
            while (end < n && in[end] >= 0x20 && in[end] < 0x7F && in[end] != '"' &&
                   in[end] != '\\') {
                ++end;
            }
            if (end > i) {
                out.append(reinterpret_cast<const char*>(in + i), end - i);
                i = end;
            } else {
                appendAscii(b, out);
                ++i;
            }
            continue;
        }
        const Lead lead = leadOf(b);
        if (lead.length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        size_t have = 1;
        while (have < lead.length && i + have < n && continues(lead, have, in[i + have])) ++have;
        if (have == lead.length) {
            out.append(reinterpret_cast<const char*>(in + i), have);
        } else if (i + have == n) {
            return i;  // cut short by the end of the block
        } else {
            out += replacement;  // the longest valid start of a sequence, as one
        }
        i += have;
    }
    return n;
}

// "[<seconds>, "<code>", "
void appendEventStart(uint64_t micros, char code, std::string& out) {
    char digits[24];
    out += '[';
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, micros / microsPerSecond);
    out.append(digits, size_t(end - digits));
    out += '.';
    const uint32_t fraction = uint32_t(micros % microsPerSecond);
    char six[7] = "000000";
    for (int at = 5, rest = int(fraction); at >= 0; --at, rest /= 10)
        six[at] = char('0' + rest % 10);
    out.append(six, 6);
    out += ", \"";
    out += code;
    out += "\", \"";
}

void appendNumber(uint64_t value, std::string& out) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, size_t(end - digits));
}

}  // namespace

void ttyrecHeader(uint64_t wallMicros, uint32_t length, uint8_t* out) {
    // 32-bit seconds, as every ttyrec player reads them (they wrap in 2106).
    const uint32_t fields[3] = {uint32_t(wallMicros / microsPerSecond),
                                uint32_t(wallMicros % microsPerSecond), length};
    for (int f = 0; f < 3; ++f) {
        for (int byte = 0; byte < 4; ++byte) out[f * 4 + byte] = uint8_t(fields[f] >> (8 * byte));
    }
}

void CastWriter::header(const CastHeader& header, std::string& out) {
    out += "{\"version\": 2, \"width\": ";
    appendNumber(header.columns, out);
    out += ", \"height\": ";
    appendNumber(header.rows, out);
    out += ", \"timestamp\": ";
    appendNumber(header.timestamp, out);
    if (header.term != nullptr) {
        out += ", \"env\": {\"TERM\": \"";
        const size_t cut = appendJsonText(reinterpret_cast<const uint8_t*>(header.term),
                                          std::strlen(header.term), out);
        if (cut != std::strlen(header.term)) out += replacement;
        out += "\"}";
    }
    out += ", \"title\": \"";
    const auto* title = reinterpret_cast<const uint8_t*>(header.title.data());
    if (appendJsonText(title, header.title.size(), out) != header.title.size()) out += replacement;
    out += "\"}\n";
}

void CastWriter::output(uint64_t micros, const uint8_t* utf8, size_t n, std::string& out) {
    const size_t eventStart = out.size();
    appendEventStart(micros, 'o', out);
    const size_t textStart = out.size();
    size_t i = 0;
    if (heldLength_ != 0) {
        // The character the last block cut short, finished from this one.
        const Lead lead = leadOf(held_[0]);
        while (heldLength_ < lead.length && i < n && continues(lead, heldLength_, utf8[i])) {
            held_[heldLength_++] = utf8[i++];
        }
        if (heldLength_ == lead.length) {
            out.append(reinterpret_cast<const char*>(held_), heldLength_);
            heldLength_ = 0;
        } else if (i < n) {
            out += replacement;  // broken off: the byte that broke it starts afresh
            heldLength_ = 0;
        }
    }
    if (heldLength_ == 0) {
        const size_t cut = i + appendJsonText(utf8 + i, n - i, out);
        // At most three bytes: a longer start would have been complete.
        for (size_t at = cut; at < n; ++at) held_[heldLength_++] = utf8[at];
    }
    if (out.size() == textStart) {
        out.resize(eventStart);  // nothing whole to show yet
        return;
    }
    out += "\"]\n";
}

namespace {

// Each CP437 byte as the text of an event has it: its character in UTF-8,
// or JSON's escape for a control. Made once; at most 6 bytes each.
struct Cp437Json {
    uint8_t length[256];
    char text[256][6];
};

const Cp437Json& cp437Json() {
    static const Cp437Json table = [] {
        Cp437Json t{};
        for (unsigned b = 0; b < 256; ++b) {
            uint8_t utf8[utf8PerCp437Max];
            const uint8_t in = uint8_t(b);
            const uint32_t n = cp437ToUtf8(&in, 1, utf8);
            std::string text;
            appendJsonText(utf8, n, text);
            t.length[b] = uint8_t(text.size());
            std::memcpy(t.text[b], text.data(), text.size());
        }
        return t;
    }();
    return table;
}

}  // namespace

void CastWriter::outputCp437(uint64_t micros, const uint8_t* cp437, size_t n, std::string& out) {
    if (n == 0) return;
    const Cp437Json& table = cp437Json();
    appendEventStart(micros, 'o', out);
    // Room for the longest text first, cut to size after: one check a block
    // instead of one a byte.
    const size_t start = out.size();
    out.resize(start + 6 * n);
    char* at = out.data() + start;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = cp437[i];
        std::memcpy(at, table.text[b], 6);
        at += table.length[b];
    }
    out.resize(size_t(at - out.data()));
    out += "\"]\n";
}

void CastWriter::resize(uint64_t micros, uint16_t columns, uint16_t rows, std::string& out) {
    appendEventStart(micros, 'r', out);
    appendNumber(columns, out);
    out += 'x';
    appendNumber(rows, out);
    out += "\"]\n";
}

void CastWriter::finish(uint64_t micros, std::string& out) {
    if (heldLength_ == 0) return;
    heldLength_ = 0;
    appendEventStart(micros, 'o', out);
    out += replacement;
    out += "\"]\n";
}

bool expandRecordingName(std::string_view pattern, const DATETIME& now, std::string* out,
                         char* bad) {
    out->clear();
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            *out += pattern[i];
            continue;
        }
        const char directive = i + 1 < pattern.size() ? pattern[++i] : '\0';
        unsigned value = 0;
        int width = 2;
        switch (directive) {
            case 'Y':
                value = now.year;
                width = 4;
                break;
            case 'm':
                value = now.month;
                break;
            case 'd':
                value = now.day;
                break;
            case 'H':
                value = now.hours;
                break;
            case 'M':
                value = now.minutes;
                break;
            case 'S':
                value = now.seconds;
                break;
            case '%':
                *out += '%';
                continue;
            default:
                *bad = directive;
                return false;
        }
        char digits[8];
        const int length = formatDecimal(digits, value, width);
        out->append(digits, size_t(length));
    }
    return true;
}

void Recording::reset() {
    ttyrecHandle = 0;
    castHandle = 0;
    started = 0;
    cast.reset();
    startMicros = 0;
    lastMicros = 0;
    columns = 0;
    rows = 0;
    headerWritten = false;
}

namespace {

// What goes to the files this time: a ttyrec record, a cast's lines. Kept
// from block to block so their room is found once; the recording lock
// guards them. Apart from the relay, which is constant-initialised and so
// can't hold a string.
std::string recordScratch;
std::string linesScratch;

// The names the recordings were opened under, kept for the run (the logs'
// name slots point here). [0] ttyrec, [1] asciicast.
std::string recordingNames[2];

// The recording lock, as the caller's line lock is taken: the thread that
// ends the process only tries it, since a thread parked for good inside a
// write may hold it, and the statistics line must not wait for that.
class RecordingGuard {
public:
    explicit RecordingGuard(std::mutex& lock) : lock_(lock) {
        locked_ = processEnding() ? lock_.try_lock() : (lock_.lock(), true);
    }
    ~RecordingGuard() {
        if (locked_) lock_.unlock();
    }
    RecordingGuard(const RecordingGuard&) = delete;
    RecordingGuard& operator=(const RecordingGuard&) = delete;
    bool locked() const { return locked_; }

private:
    std::mutex& lock_;
    bool locked_ = false;
};

bool writeWhole(HFILE handle, const char* data, size_t count) {
    ULONG written = 0;
    return DosWrite(handle, data, ULONG(count), &written) == NO_ERROR && written == count;
}

// Microseconds since the start, never less than the last event's: a cast's
// times only go forward.
uint64_t castTime(Recording& rec) {
    const uint64_t now = monotonicMicros();
    const uint64_t since = now > rec.startMicros ? now - rec.startMicros : 0;
    if (since > rec.lastMicros) rec.lastMicros = since;
    return rec.lastMicros;
}

// The cast's first line, with what is known now. Under the lock.
void putCastHeader(Relay& r, Recording& rec, std::string& out) {
    CastHeader header;
    uint16_t rows = 0;
    uint16_t columns = 0;
    if (r.callerTerminal.size(&rows, &columns)) {
        header.rows = rows;
        header.columns = columns;
    }
    rec.rows = header.rows;
    rec.columns = header.columns;
    header.timestamp = wallClockMicros() / microsPerSecond;
    header.term = r.callerTerminal.lowerType();
    // The host as the menu shows it, or as given when there was no menu.
    if (r.hostCount > 0 && r.chosenHost >= 0 && r.chosenHost < r.hostCount) {
        const HostEntry& host = r.hosts[r.chosenHost];
        const char* title = host.shown != nullptr ? host.shown : host.name;
        if (title != nullptr) header.title = title;
    }
    CastWriter::header(header, out);
    rec.headerWritten = true;
}

}  // namespace

int openRecording(const char* key, Relay& r, OptionSources& sources) {
    const bool cast = std::strcmp(key, "LA=") == 0;
    const char* value = takeOption(key, sources);
    if (value == nullptr) return 0;
    const bool append = *value == '+';
    if (append && cast) {
        tellSysop({key, value,
                   ": an asciicast recording can't be appended to (give each call its own file: "
                   "%Y%m%d-%H%M%S in the name)"});
        return 1;
    }
    const char* pattern = append ? value + 1 : value;
    if (*pattern == '\0') return 0;
    DATETIME now{};
    DosGetDateTime(&now);
    std::string& name = recordingNames[cast ? 1 : 0];
    char bad = '\0';
    if (!expandRecordingName(pattern, now, &name, &bad)) {
        const char text[2] = {bad, '\0'};
        tellSysop({key, value, ": \"%", text,
                   "\" is not expanded (the name may hold %Y %m %d %H %M %S and %%)"});
        return 1;
    }
    std::atomic<HFILE>& handle = cast ? r.recording.castHandle : r.recording.ttyrecHandle;
    return openLogFile(key, name.c_str(), append, handle, cast ? "asciicast" : "ttyrec", r);
}

void startRecording(Relay& r) {
    Recording& rec = r.recording;
    if (rec.ttyrecHandle == 0 && rec.castHandle == 0) return;
    bool failed = false;
    {
        RecordingGuard guard(rec.lock);
        if (!guard.locked()) return;
        rec.startMicros = monotonicMicros();
        rec.lastMicros = 0;
        if (const HFILE h = rec.castHandle; h != 0) {
            linesScratch.clear();
            putCastHeader(r, rec, linesScratch);
            failed = !writeWhole(h, linesScratch.data(), linesScratch.size());
        }
        rec.started = 1;
    }
    if (failed) logWriteFailed(r, rec.castHandle, exitOutput, threadMain);
}

int recordToCaller(Relay& r, const uint8_t* data, uint32_t count) {
    Recording& rec = r.recording;
    if (rec.started == 0 || count == 0) return 0;
    bool ttyrecFailed = false;
    bool castFailed = false;
    {
        RecordingGuard guard(rec.lock);
        if (!guard.locked()) return 0;
        if (const HFILE h = rec.ttyrecHandle; h != 0) {
            // Header and block in one write: a record is never cut by a
            // write of someone else.
            recordScratch.resize(ttyrecHeaderSize + count);
            ttyrecHeader(wallClockMicros(), count,
                         reinterpret_cast<uint8_t*>(recordScratch.data()));
            std::memcpy(recordScratch.data() + ttyrecHeaderSize, data, count);
            ttyrecFailed = !writeWhole(h, recordScratch.data(), recordScratch.size());
        }
        if (const HFILE h = rec.castHandle; h != 0) {
            linesScratch.clear();
            if (r.utf8Caller != 0) {
                rec.cast.output(castTime(rec), data, count, linesScratch);
            } else {
                rec.cast.outputCp437(castTime(rec), data, count, linesScratch);
            }
            if (!linesScratch.empty())
                castFailed = !writeWhole(h, linesScratch.data(), linesScratch.size());
        }
    }
    // Outside the lock: the message that names the file comes back here.
    if (ttyrecFailed) logWriteFailed(r, rec.ttyrecHandle, exitOutput, threadAny);
    if (castFailed) logWriteFailed(r, rec.castHandle, exitOutput, threadAny);
    return ttyrecFailed || castFailed ? 1 : 0;
}

void recordCallerSize(Relay& r, uint16_t rows, uint16_t columns) {
    Recording& rec = r.recording;
    if (rows == 0 || columns == 0 || rec.castHandle == 0) return;
    bool failed = false;
    {
        RecordingGuard guard(rec.lock);
        if (!guard.locked() || rec.started == 0) return;
        if (rows == rec.rows && columns == rec.columns) return;
        rec.rows = rows;
        rec.columns = columns;
        const HFILE h = rec.castHandle;
        if (h == 0) return;
        linesScratch.clear();
        rec.cast.resize(castTime(rec), columns, rows, linesScratch);
        failed = !writeWhole(h, linesScratch.data(), linesScratch.size());
    }
    if (failed) logWriteFailed(r, rec.castHandle, exitOutput, threadAny);
}

void closeRecordings(Relay& r) {
    Recording& rec = r.recording;
    {
        RecordingGuard guard(rec.lock);
        if (guard.locked()) {
            if (const HFILE h = rec.castHandle; h != 0) {
                linesScratch.clear();
                // A run that never reached the banner still leaves a cast a
                // player takes: its header and no events.
                if (!rec.headerWritten) putCastHeader(r, rec, linesScratch);
                rec.cast.finish(castTime(rec), linesScratch);
                if (!linesScratch.empty()) writeWhole(h, linesScratch.data(), linesScratch.size());
            }
        }
        rec.started = 0;
    }
    for (std::atomic<HFILE>* handle : {&rec.ttyrecHandle, &rec.castHandle}) {
        if (const HFILE h = handle->exchange(0); h != 0) DosClose(h);
    }
}
