// The call log ("LC="): one JSON line per call, appended when the call ends,
// saying who called which host when, for how long and how it ended. Several
// nodes may share one file: each line goes in one write at the file's end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/options.h"
#include "core/relay.h"

// What one line of the call log says. Text fields may hold anything (a
// caller's alias from the drop file, an A= value): the line escapes them.
// A field that is not known is written as null.
struct CallRecord {
    DATETIME start;            // local time, with its offset from UTC
    int32_t seconds;           // how long the call lasted
    uint32_t node;             // the BBS's node from the drop file; 0: not known
    std::string_view caller;   // the caller's alias; empty: not known
    const char* host;          // the A= value as given; nullptr: no host chosen
    const char* label;         // the A= label; nullptr: none
    std::string_view address;  // the address connected to; empty: none
    uint16_t port;             // 0: none
    const char* kind;          // "telnet", "rlogin", "raw", "ssh"; nullptr: none
    uint32_t toCaller;         // bytes
    uint32_t toHost;           // bytes
    const char* ending;        // endingWord's
    uint8_t exitCode;
};

// The short word for how a run ended: host-closed, carrier-lost, time-limit,
// idle-limit, signal or error, from its exit code and the stop's cause.
const char* endingWord(uint8_t exitCode, StopCause cause);

// The record's line, "\n" at its end: valid JSON (and valid UTF-8) whatever
// the text fields hold.
std::string formatCallRecord(const CallRecord& record);

// "LC=": opens the call log for appending, shared with other doors. 0, or 1
// after telling the sysop and the caller why it can't be opened.
int openCallLog(Relay& r, OptionSources& sources);

// From the exit handler: the run's record, in one write. A failure is
// ignored: the call is over.
void writeCallRecord(Relay& r);
