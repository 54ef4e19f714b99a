// The road of a typed key: the door's own keys, the character set, the
// line-end rules, the echo and the send; see typed_keys.h.
#include "line/typed_keys.h"

#include "line/caller_output.h"
#include "net/host_kind.h"

namespace {

constexpr uint8_t cr = 0x0D;
constexpr uint8_t lf = 0x0A;
constexpr uint8_t iac = 0xFF;

// Collects converted bytes in the relay buffer and hands a block on once it
// holds more than its size less hostBlockSlack bytes, or when it is full (a
// text line end can add three bytes for one read).
class BlockBuilder {
public:
    BlockBuilder(uint8_t* out, uint32_t size, BlockSink sink, void* context)
        : out_(out), size_(size), sink_(sink), context_(context) {}

    void put(uint8_t b) {
        if (failed_) return;
        if (length_ == size_) flush();
        if (!failed_) out_[length_++] = b;
    }
    void endOfInputByte() {
        if (length_ > size_ - hostBlockSlack) flush();
    }
    int finish() {
        flush();
        return failed_ ? 1 : 0;
    }
    bool failed() const { return failed_; }

private:
    void flush() {
        if (failed_ || length_ == 0) return;
        if (sink_(context_, out_, length_) != 0) failed_ = true;
        length_ = 0;
    }

    uint8_t* out_;
    uint32_t size_;
    BlockSink sink_;
    void* context_;
    uint32_t length_ = 0;
    bool failed_ = false;
};

}  // namespace

int LineConverter::convert(const uint8_t* in, uint32_t n, LineModes modes, uint8_t* out,
                           BlockSink sink, void* context, uint8_t* echo, uint32_t* echoCount) {
    BlockBuilder block(out, blockSize, sink, context);
    // A CR is an Enter wherever the door knows the line end's form: towards a
    // text host (which wants CR LF) and from an NVT client (which sends CR LF
    // or CR NUL). Between a binary caller and a binary host bytes go as typed:
    // file transfers depend on it.
    const bool enterIsCr = !modes.hostBinary || modes.callerNvt;
    uint32_t echoed = 0;
    for (uint32_t i = 0; i < n && !block.failed(); ++i) {
        const uint8_t typed = in[i];
        const uint8_t b = modes.hostBinary ? typed : typed & 0x7F;
        const bool afterLineEnd = crSent;
        crSent = false;
        if (afterLineEnd && b == lf) continue;  // the rest of the line end already sent
        if (b == cr && enterIsCr) {
            block.put(cr);
            if (!modes.hostBinary) block.put(lf);
            crSent = modes.enterMayBringLf;
            // The caller's cursor goes to a new line as the host's echo would take it.
            echo[echoed++] = cr;
            if (!modes.echoAsSent || !modes.hostBinary) echo[echoed++] = lf;
        } else {
            block.put(b);
            const bool doubled = modes.hostBinary && b == iac;
            if (doubled) block.put(iac);
            if (modes.echoAsSent) {
                echo[echoed++] = b;
                if (doubled) echo[echoed++] = iac;
            } else {
                echo[echoed++] = typed;  // as typed: eight bits
            }
        }
        *echoCount = echoed;
        block.endOfInputByte();
    }
    *echoCount = echoed;
    return block.finish();
}

namespace {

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

    int showNew() {
        if (r.echo.in != 0 || shown == echoCount) return 0;
        if (toCaller(r, echo + shown, echoCount - shown) != 0) {
            say(r, r.msgDisplayError);
            stop(r, source.echoFailedExit, source.thread);
            return 1;
        }
        shown = echoCount;
        return 0;
    }
};

int echoThenSend(void* context, const uint8_t* block, uint32_t count) {
    EchoFirst& echo = *static_cast<EchoFirst*>(context);
    if (echo.showNew() != 0) return 1;
    // A host that stops reading would hold a plain send for good: the block
    // goes in slices, whole and with nothing else between them.
    return echo.r.hostSender.sendWhole(echo.r, block, count, echo.source.sendRules);
}

// The line-end rules, the echo and the send for n bytes (at most
// lineReadMax). 0, or 1 when the relay has stopped.
int convertEchoSend(Relay& r, const KeySource& source, LineConverter& converter,
                    const uint8_t* typed, uint32_t n, LineModes modes, uint8_t* out,
                    uint8_t* echo) {
    // A host that isn't telnet takes the bytes as they come, and echoes itself.
    if (modes.asIs) return r.hostSender.sendWhole(r, typed, n, source.sendRules);
    uint32_t echoCount = 0;
    EchoFirst echoFirst{r, source, echo, echoCount};
    if (converter.convert(typed, n, modes, out, echoThenSend, &echoFirst, echo, &echoCount) != 0) {
        return 1;
    }
    // Each block showed its echo first; whatever echo no block followed.
    return echoFirst.showNew();
}

}  // namespace

int typeKeys(Relay& r, const KeySource& source, LineConverter& converter, const uint8_t* typed,
             uint32_t n, bool callerNvt, uint8_t* out, uint8_t* echo) {
    r.bytesFromCaller += n;  // the bytes typed, as they came
    const LineModes modes{r.binary.out != 0, callerNvt, r.handler.load()->typedAsIs,
                          source.enterMayBringLf, source.echoAsSent};

    // The door's own keys (an escape key to the door's menu) are taken off
    // here, before the character set: they are for the door, not the host.

    // The character set: from a UTF-8 caller as CP437. The echo is of the
    // CP437 (toCaller shows it as UTF-8 again), so the caller sees each
    // character once, as the host got it.
    if (!source.charsetApplies || r.utf8Caller == 0) {
        return convertEchoSend(r, source, converter, typed, n, modes, out, echo);
    }
    // One more than was read: a character held from the last read and cut
    // short by this one's first byte adds its '?'. That one goes on its own.
    uint8_t cp437[lineReadMax + 1];
    const uint32_t count = converter.fromUtf8.convert(typed, n, cp437);
    for (uint32_t done = 0; done < count;) {
        const uint32_t part = count - done < lineReadMax ? count - done : lineReadMax;
        if (convertEchoSend(r, source, converter, cp437 + done, part, modes, out, echo) != 0) {
            return 1;
        }
        done += part;
    }
    return 0;
}
