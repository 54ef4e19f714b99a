// The road of a typed key: the door's own keys, the character set, the
// line-end rules, the echo and the send; see typed_keys.h.
#include "line/typed_keys.h"

#include <cstring>

#include "line/caller_output.h"
#include "line/escape_key.h"
#include "net/host_kind.h"

namespace {

constexpr uint8_t cr = 0x0D;
constexpr uint8_t lf = 0x0A;
constexpr uint8_t iac = 0xFF;

}  // namespace

void BlockBuilder::put(uint8_t b) {
    if (failed_) return;
    if (length_ == size_) flush();
    if (!failed_) out_[length_++] = b;
}

void BlockBuilder::endOfInputByte() {
    if (length_ > size_ - hostBlockSlack) flush();
}

void BlockBuilder::putRun(const uint8_t* bytes, uint32_t n) {
    if (failed_ || n == 0) return;
    if (length_ + n > size_ - hostBlockSlack) flush();
    if (failed_) return;
    if (n > size_ - hostBlockSlack) {
        if (sink_(context_, bytes, n) != 0) failed_ = true;
        return;
    }
    std::memcpy(out_ + length_, bytes, n);
    length_ += n;
}

int BlockBuilder::sendNow() {
    flush();
    return failed_ ? 1 : 0;
}

void BlockBuilder::flush() {
    if (failed_ || length_ == 0) return;
    if (sink_(context_, out_, length_) != 0) failed_ = true;
    length_ = 0;
}

namespace {

// The rows where the host takes the keys as typed and echoes them itself. A
// read goes in one run, as it came; the enterAsCr row leaves out the LF of an
// NVT caller's CR LF, also when the read ended between the two.
void passInto(LineConverter& converter, BlockBuilder& block, const uint8_t* in, uint32_t n,
              LineModes modes) {
    bool& crSent = converter.crSent;
    if (modes.lineEnds != KeyLineEnds::enterAsCr || !modes.callerNvt) {
        crSent = false;
        block.putRun(in, n);
        return;
    }
    uint8_t kept[lineReadMax];  // a read of the caller's line at most: one run
    for (uint32_t done = 0; done < n && !block.failed();) {
        const uint32_t part = n - done < lineReadMax ? n - done : lineReadMax;
        uint32_t count = 0;
        for (uint32_t i = done; i < done + part; ++i) {
            const bool afterLineEnd = crSent;
            crSent = in[i] == cr;
            if (afterLineEnd && in[i] == lf) continue;  // the CR was the whole Enter
            kept[count++] = in[i];
        }
        block.putRun(kept, count);
        done += part;
    }
}

// LineConverter::convert into a block that may already hold bytes and goes
// on after this call.
void convertInto(LineConverter& converter, BlockBuilder& block, const uint8_t* in, uint32_t n,
                 LineModes modes, uint8_t* echo, uint32_t* echoCount) {
    if (modes.lineEnds != KeyLineEnds::telnet) {
        *echoCount = 0;  // the host echoes
        passInto(converter, block, in, n, modes);
        return;
    }
    bool& crSent = converter.crSent;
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
}

}  // namespace

int LineConverter::convert(const uint8_t* in, uint32_t n, LineModes modes, uint8_t* out,
                           BlockSink sink, void* context, uint8_t* echo, uint32_t* echoCount) {
    BlockBuilder block(out, blockSize, sink, context);
    convertInto(*this, block, in, n, modes, echo, echoCount);
    return block.sendNow();
}

int EchoFirst::showNew() {
    if (r.echo.in != 0 || shown == echoCount) return 0;
    if (toCaller(r, echo + shown, echoCount - shown) != 0) {
        say(r, r.msgDisplayError);
        stop(r, source.echoFailedExit, source.thread);
        return 1;
    }
    shown = echoCount;
    return 0;
}

TypedBatch::TypedBatch(Relay& r, const KeySource& source, LineConverter& converter, uint8_t* out,
                       uint8_t* echo, bool doorKeys)
    : r_(r),
      source_(source),
      converter_(converter),
      echo_(echo),
      echoFirst_{r, source, echo, echoCount_},
      block_(out, converter.blockSize, echoThenSend, &echoFirst_),
      doorKeys_(doorKeys) {}

int TypedBatch::echoThenSend(void* context, const uint8_t* block, uint32_t count) {
    EchoFirst& echo = *static_cast<EchoFirst*>(context);
    if (echo.showNew() != 0) return 1;
    // A host that stops reading would hold a plain send for good: the block
    // goes in slices, whole and with nothing else between them.
    return echo.r.hostSender.sendWhole(echo.r, block, count, echo.source.sendRules);
}

int TypedBatch::converted(const uint8_t* typed, uint32_t n, LineModes modes) {
    // A host that isn't telnet takes the bytes as typed (its row of the
    // line-end rules), and echoes itself.
    if (modes.lineEnds != KeyLineEnds::telnet) {
        passInto(converter_, block_, typed, n, modes);
        return block_.failed() ? 1 : 0;
    }
    // The echo of earlier data has all been shown: the buffer starts afresh.
    echoCount_ = 0;
    echoFirst_.shown = 0;
    convertInto(converter_, block_, typed, n, modes, echo_, &echoCount_);
    if (block_.failed()) return 1;
    // Each block showed its echo first; whatever echo no block followed.
    return echoFirst_.showNew();
}

int TypedBatch::keys(const uint8_t* typed, uint32_t n, bool callerNvt) {
    r_.bytesFromCaller += n;  // the bytes typed, as they came
    if (n == 0) return 0;

    // The door's own keys, before the character set: they are for the door,
    // not the host. Whether the escape key came alone is known only at the
    // end of the read (finish), so it is held until then.
    const int key = doorKeys_ ? r_.escapeKey : noEscapeKey;
    if (key != noEscapeKey) {
        if (converter_.escapePrompting) {
            converter_.escapePrompting = false;
            dataSeen_ = true;
            if (tell(escapePromptDone(r_.ansiCaller != 0)) != 0) return 1;
            if (leavesHost(typed[0])) {
                // As when the host closes: exit code 0. The stop closes the
                // host's connection (an ssh host's program ends with the run);
                // the caller's line stays the BBS's.
                stop(r_, exitNormal, source_.thread, StopCause::callerLeft);
                return 1;
            }
            return passOn(typed, n, callerNvt);
        }
        if (!dataSeen_ && n == 1 && typed[0] == key) {
            dataSeen_ = true;
            held_ = true;
            heldNvt_ = callerNvt;
            return 0;
        }
        dataSeen_ = true;
        if (releaseHeld() != 0) return 1;
    }
    return passOn(typed, n, callerNvt);
}

int TypedBatch::passOn(const uint8_t* typed, uint32_t n, bool callerNvt) {
    const LineModes modes{r_.binary.out != 0, callerNvt, r_.handler.load()->lineEnds,
                          source_.enterMayBringLf, source_.echoAsSent};

    // The character set: from a UTF-8 caller as CP437. The echo is of the
    // CP437 (toCaller shows it as UTF-8 again), so the caller sees each
    // character once, as the host got it.
    if (!source_.charsetApplies || r_.utf8Caller == 0) return converted(typed, n, modes);
    // One more than was read: a character held from the last read and cut
    // short by this one's first byte adds its '?'. That one goes on its own.
    uint8_t cp437[lineReadMax + 1];
    const uint32_t count = converter_.fromUtf8.convert(typed, n, cp437);
    for (uint32_t done = 0; done < count;) {
        const uint32_t part = count - done < lineReadMax ? count - done : lineReadMax;
        if (converted(cp437 + done, part, modes) != 0) return 1;
        done += part;
    }
    return 0;
}

int TypedBatch::command(uint8_t verb) {
    uint8_t bytes[2];
    const uint32_t count = r_.handler.load()->commandBytes(verb, bytes);
    if (count == 0) return 0;
    // Something for the host after the escape key: the key was typed to go
    // before it, as data.
    if (releaseHeld() != 0) return 1;
    for (uint32_t i = 0; i < count; ++i) block_.put(bytes[i]);
    block_.endOfInputByte();
    return block_.failed() ? 1 : 0;
}

int TypedBatch::sendNow() {
    return block_.sendNow();
}

int TypedBatch::finish() {
    if (sendNow() != 0) return 1;
    if (!held_) return 0;
    // The key alone: the door's. Nothing goes to the host; the prompt shows,
    // and the host's output goes on meanwhile.
    held_ = false;
    converter_.escapePrompting = true;
    char prompt[escapeTextSize];
    escapePrompt(r_.escapeKey, prompt);
    return tell(prompt);
}

int TypedBatch::releaseHeld() {
    if (!held_) return 0;
    held_ = false;
    const uint8_t key = uint8_t(r_.escapeKey);
    return passOn(&key, 1, heldNvt_);
}

int TypedBatch::tell(const char* text) {
    if (sayUncounted(r_, text) == 0) return 0;
    say(r_, r_.msgDisplayError);
    stop(r_, source_.echoFailedExit, source_.thread);
    return 1;
}

int typeKeys(Relay& r, const KeySource& source, LineConverter& converter, const uint8_t* typed,
             uint32_t n, bool callerNvt, uint8_t* out, uint8_t* echo) {
    TypedBatch batch(r, source, converter, out, echo);
    if (batch.keys(typed, n, callerNvt) != 0) return 1;
    return batch.finish();
}
