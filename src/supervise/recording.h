// Recordings of a call: LT= a ttyrec file and LA= an asciicast v2 file of
// what the caller was sent (the capture log's bytes) from the banner to the
// statistics line, each block stamped with the time it went out, so that a
// player shows the call as the caller saw it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/os2.h"

class Relay;
struct OptionSources;

// ttyrec: each block is a record of a 12-byte header (seconds and
// microseconds of the wall clock, then the block's length, each 32 bits
// little-endian) and the block.
constexpr uint32_t ttyrecHeaderSize = 12;  // bytes
void ttyrecHeader(uint64_t wallMicros, uint32_t length, uint8_t* out);

// What an asciicast's first line says.
struct CastHeader {
    uint16_t columns = 80;
    uint16_t rows = 24;
    uint64_t timestamp = 0;      // seconds since 1970 UTC
    const char* term = nullptr;  // the caller's terminal type, or nullptr
    std::string_view title;      // as text: malformed UTF-8 shows as U+FFFD
};

// asciicast v2, one JSON value a line, without I/O: each call appends whole
// lines to out. The text of an "o" event is UTF-8 with JSON's escapes; a
// character that a block cuts short is held and finished by the next block,
// so every event holds whole characters, and a malformed sequence becomes
// U+FFFD. Times are microseconds since the start, shown as seconds.
class CastWriter {
public:
    void reset() { heldLength_ = 0; }
    static void header(const CastHeader& header, std::string& out);
    void output(uint64_t micros, const uint8_t* utf8, size_t n, std::string& out);
    // The same for a caller's CP437: every byte a whole character, shown as
    // the door's table has it (line/charset.h), escaped by a table made once.
    void outputCp437(uint64_t micros, const uint8_t* cp437, size_t n, std::string& out);
    void resize(uint64_t micros, uint16_t columns, uint16_t rows, std::string& out);
    // The end: a character still held is shown as U+FFFD.
    void finish(uint64_t micros, std::string& out);

private:
    uint8_t held_[4] = {};
    uint8_t heldLength_ = 0;
};

// A recording's name with %Y %m %d %H %M %S (now's date and time, zero
// filled) and %% expanded. False for any other "%" (a lone one at the end
// too), with *bad the character after it ('\0' at the end).
bool expandRecordingName(std::string_view pattern, const DATETIME& now, std::string* out,
                         char* bad);

// The recordings of a run: the relay's record (core/relay.h). The handles
// are read by every writer; what the lock guards is written by whoever holds
// it (the blocks to the caller come from several threads).
struct Recording {
    std::atomic<HFILE> ttyrecHandle{0};
    std::atomic<HFILE> castHandle{0};
    // 1 from the banner on: blocks are recorded.
    std::atomic<int> started{0};
    std::mutex lock;
    CastWriter cast;
    uint64_t startMicros = 0;  // monotonic clock at the start
    uint64_t lastMicros = 0;   // the cast's last event, since the start
    uint16_t columns = 0;      // the size the cast last told
    uint16_t rows = 0;
    bool headerWritten = false;

    // Nothing open, nothing started.
    void reset();
};

// "LT=" or "LA=": expands the name and opens the file as the other logs are
// opened (owner-only, no symbolic link, "+" appends a ttyrec). 0 opened or
// none named; 1 refused (the sysop has been told: a cast can't be appended
// to, an unknown "%", a file that can't be opened).
int openRecording(const char* key, Relay& r, OptionSources& sources);
// The banner is about to go out: the recordings start, the cast's header
// with the caller's size and type as known now and the chosen host's menu
// text as its title.
void startRecording(Relay& r);
// A block the caller was sent, as the capture log has it. 0, or 1 when a
// recording failed (named to the caller, and the relay stopped with 5).
int recordToCaller(Relay& r, const uint8_t* data, uint32_t count);
// The caller's window is now columns x rows: an "r" event when it changed.
void recordCallerSize(Relay& r, uint16_t rows, uint16_t columns);
// Process end: a cast gets what it still holds (or its header, when the run
// never reached the banner), then both files are closed. No closing line: a
// recording holds only what the caller saw.
void closeRecordings(Relay& r);
