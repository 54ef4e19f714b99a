// The one road every typed key takes to the host, from the caller's line or
// the console alike: (the telnet caller's decoding, done by the line's
// reader) → the door's own keys (the escape key) → character set → line-end
// rules → echo first → the send. Each stage is bytes in, bytes out.
#pragma once

#include <cstdint>

#include "core/relay.h"
#include "line/charset.h"
#include "net/host_kind.h"

// The most any read of the caller's line takes (an unpaced line's read).
constexpr uint32_t lineReadMax = relayBufferMax;
// A block for the host is sent once it holds more than this many bytes less
// than the block size, so that the next input byte still fits.
constexpr uint32_t hostBlockSlack = 2;

// Where converted blocks go: 0 when the block was taken, 1 after a failure
// (which ends the conversion).
using BlockSink = int (*)(void* context, const uint8_t* block, uint32_t count);

// How the typing is turned into what the host receives.
struct LineModes {
    // The host reads binary (our WILL BINARY is in force): bytes go as typed,
    // the telnet IAC byte doubled. Otherwise text: seven bits, CR LF line ends.
    bool hostBinary = false;
    // The caller is a telnet client that is not in binary: it speaks NVT and
    // sends its Enter as CR LF or CR NUL (the NUL already taken out).
    bool callerNvt = false;
    // The host kind's row of the rules (net/host_kind.h): the telnet rules
    // above, or bytes as typed with nothing doubled and no echo by the door,
    // an NVT Enter as one CR where the row says so.
    KeyLineEnds lineEnds = KeyLineEnds::telnet;
    // The keys come from a terminal line whose Enter may come as CR LF: an
    // LF right after an Enter belongs to it. The console's Enter is a CR
    // alone, and a Ctrl-J after it is a key of its own.
    bool enterMayBringLf = true;
    // The echo shows the bytes as sent (seven bits, an IAC doubled), as the
    // console always has; else as typed.
    bool echoAsSent = false;
};

// The line-end rules: turns the typing into what the host receives, in
// blocks of at most blockSize bytes built in `out` (blockSize bytes), and what
// the caller sees when the door echoes. Each call hands every byte it
// produced to the sink (the last, partial block too) and returns 0, or 1 as
// soon as the sink failed.
//
// One Enter, one line end, sent at once. The telnet row: an Enter goes as
// CR LF to a text host, as CR to a binary host (from a binary caller, as
// whatever the caller typed). The enterAsCr row: an NVT caller's Enter goes
// as one CR, everything else as typed. The asTyped row: all as typed.
// Nothing is held for the next byte; instead, an LF that directly follows a
// CR that went out as a whole line end belongs to that CR and is dropped when
// it comes, in this call or the next.
struct LineConverter {
    // The most bytes a block for the host holds (LinePacing::hostBlock; at
    // most relayBufferMax).
    uint32_t blockSize = relayBufferSize;
    // The last byte was a CR sent as a whole line end.
    bool crSent = false;
    // The character set stage: a UTF-8 caller's typing becomes CP437 before
    // convert sees it, so the host gets CP437 under the line-end and IAC
    // rules. A character cut by the end of a read waits here for the next.
    Utf8ToCp437 fromUtf8;
    // The door's own keys: the escape key came alone, and its prompt waits
    // for the next key (line/escape_key.h).
    bool escapePrompting = false;

    // echo: room for 2 * n bytes; *echoCount gets the count written, and
    // already holds the count so far whenever the sink is called.
    int convert(const uint8_t* in, uint32_t n, LineModes modes, uint8_t* out, BlockSink sink,
                void* context, uint8_t* echo, uint32_t* echoCount);
};

// Where typed keys come from, and what that changes on the road.
struct KeySource {
    // How its sends wait while the host doesn't read, and how they fail.
    HostSendRules sendRules;
    // What a failed echo records (stop's exit and thread codes).
    uint8_t echoFailedExit;
    uint8_t thread;
    // "O=u" applies: the keys are UTF-8 when the caller's terminal is.
    bool charsetApplies;
    // LineModes::enterMayBringLf and echoAsSent for its keys.
    bool enterMayBringLf;
    bool echoAsSent;
};

// Collects converted bytes in `out` and hands a block to the sink once it
// holds more than its size less hostBlockSlack bytes, or when it is full (a
// text line end can add three bytes for one read). Between input bytes it
// always has room for hostBlockSlack more, so a 2-byte command never parts.
class BlockBuilder {
public:
    BlockBuilder(uint8_t* out, uint32_t size, BlockSink sink, void* context)
        : out_(out), size_(size), sink_(sink), context_(context) {}

    void put(uint8_t b);
    void endOfInputByte();
    // n bytes that go as they are: after what the block holds, in it when
    // they fit, else in a send of their own (a whole read for an rlogin host
    // goes in one send, as it came).
    void putRun(const uint8_t* bytes, uint32_t n);
    // Hands on what the block holds now: 0, or 1 once the sink failed.
    int sendNow();
    bool failed() const { return failed_; }

private:
    void flush();

    uint8_t* out_;
    uint32_t size_;
    BlockSink sink_;
    void* context_;
    uint32_t length_ = 0;
    bool failed_ = false;
};

// The door's echo of what was typed, when the host doesn't echo. It goes to
// the caller before the host has the bytes: a host that answers at once, or
// answers and closes, must not get its answer, or its close, in before the
// caller sees the line they typed.
struct EchoFirst {
    Relay& r;
    const KeySource& source;
    const uint8_t* echo;
    const uint32_t& echoCount;  // produced so far
    uint32_t shown = 0;

    // Shows what was produced since the last call. 0, or 1 after a failed
    // echo stopped the relay.
    int showNew();
};

// One batch of typed keys on its way to the host: the data of one read of
// the caller's line (or one key of the console) and a telnet caller's
// commands in their places, collected into blocks, so that a read full of
// commands costs a send, not a send per command.
//
// The escape key ("E=") is the door's when it is the whole of a read's data
// (a telnet caller's commands taken out): it goes nowhere, and the prompt
// shows. Inside a larger read it is data, so a paste or a file transfer that
// holds the byte reaches the host whole. While the prompt is up, the next
// read's first key answers it: D leaves the host (the run ends with exit
// code 0), anything else, the escape key too, goes on to the host as typed.
class TypedBatch {
public:
    // out: converter.blockSize bytes; echo: room for 2 * lineReadMax bytes,
    // or 2 * n of the largest keys call when the charset stage doesn't apply.
    // doorKeys: false for keys that are the host's whatever they are (the one
    // typed before the run began, read on its own before the caller was told
    // of the escape key).
    TypedBatch(Relay& r, const KeySource& source, LineConverter& converter, uint8_t* out,
               uint8_t* echo, bool doorKeys = true);
    TypedBatch(const TypedBatch&) = delete;
    TypedBatch& operator=(const TypedBatch&) = delete;

    // n typed bytes (data only: a telnet caller's commands are already off)
    // down the road: counted, the door's own keys, the character set, the
    // line-end rules, the echo when the host doesn't echo. callerNvt: they
    // came from a telnet client that is not in binary. 0, or 1 when the
    // relay has stopped.
    int keys(const uint8_t* typed, uint32_t n, bool callerNvt);
    // A command of the caller's client, in its place after the data, as the
    // host's kind takes it (net/host_kind.h). 0, or 1.
    int command(uint8_t verb);
    // Sends what was collected: before anything goes to the host out of
    // turn. 0, or 1 when the relay has stopped.
    int sendNow();
    // The end of the read: sends what was collected, then takes an escape
    // key that was the read's only data (its prompt shows). 0, or 1.
    int finish();

private:
    // The stages after the door's own keys: the character set, the line-end
    // rules, the echo.
    int passOn(const uint8_t* typed, uint32_t n, bool callerNvt);
    int converted(const uint8_t* typed, uint32_t n, LineModes modes);
    // An escape key held as perhaps the read's only data turned out not to
    // be: it goes on as data, in its place. 0, or 1.
    int releaseHeld();
    // The door's own words to the caller, outside the count. 0, or 1 after a
    // failed write stopped the relay.
    int tell(const char* text);
    static int echoThenSend(void* context, const uint8_t* block, uint32_t count);

    Relay& r_;
    const KeySource& source_;
    LineConverter& converter_;
    uint8_t* echo_;
    uint32_t echoCount_ = 0;
    EchoFirst echoFirst_;
    BlockBuilder block_;
    const bool doorKeys_;
    bool dataSeen_ = false;  // this read has given data already
    bool held_ = false;      // the escape key, the read's only data so far
    bool heldNvt_ = false;   // the callerNvt it came with
};

// A batch of its own for n typed bytes (one read, one key of the console),
// sent at once. 0, or 1.
int typeKeys(Relay& r, const KeySource& source, LineConverter& converter, const uint8_t* typed,
             uint32_t n, bool callerNvt, uint8_t* out, uint8_t* echo);
