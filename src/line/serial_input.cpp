// The serial input thread: polls the caller's line, converts what the caller
// typed for the telnet mode in force, sends it to the host and echoes it when
// the host does not.
#include "line/serial_input.h"

#include "line/caller_output.h"
#include "line/serial_port.h"

namespace {

constexpr uint8_t cr = 0x0D;
constexpr uint8_t lf = 0x0A;
constexpr uint8_t iac = 0xFF;
constexpr uint32_t firstLastCount = relayBufferSize;  // the first read waits portSleepMs
constexpr ULONG hostSendWaitMs = 1500;  // between carrier checks while the host doesn't read

// Collects converted bytes in the relay buffer and hands a block on once it
// holds more than hostBlockLimit bytes, or when the buffer is full (a text
// line end can add three bytes for one read).
class BlockBuilder {
public:
    BlockBuilder(uint8_t* out, BlockSink sink, void* context)
        : out_(out), sink_(sink), context_(context) {}

    void put(uint8_t b) {
        if (failed_) return;
        if (length_ == relayBufferSize) flush();
        if (!failed_) out_[length_++] = b;
    }
    void endOfInputByte() {
        if (length_ > hostBlockLimit) flush();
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
    BlockSink sink_;
    void* context_;
    uint32_t length_ = 0;
    bool failed_ = false;
};

int sinkToHost(void* context, const uint8_t* block, uint32_t count) {
    return sendToHost(*static_cast<Relay*>(context), block, count);
}

}  // namespace

int LineConverter::text(const uint8_t* in, uint32_t n, uint8_t* out, BlockSink sink,
                        void* context) {
    BlockBuilder block(out, sink, context);
    for (uint32_t i = 0; i < n && !block.failed(); ++i) {
        const uint8_t b = in[i] & 0x7F;
        if (crPending) {
            block.put(cr);
            block.put(lf);
            if (b == cr) {
                // The new CR is held in turn.
            } else {
                crPending = 0;
                if (b != lf) block.put(b);
            }
        } else if (b == cr) {
            crPending = 1;
        } else {
            block.put(b);
        }
        block.endOfInputByte();
    }
    return block.finish();
}

int LineConverter::binary(const uint8_t* in, uint32_t n, uint8_t* out, BlockSink sink,
                          void* context) {
    BlockBuilder block(out, sink, context);
    for (uint32_t i = 0; i < n && !block.failed(); ++i) {
        block.put(in[i]);
        if (in[i] == iac) block.put(iac);
        block.endOfInputByte();
    }
    return block.finish();
}

namespace {

// Between slices of a block the host doesn't take, and while another sender
// has the host: this thread is the only one that watches the caller's line,
// so it makes sure the caller is still there.
int stillSending(Relay& r) {
    if (r.running == 0) return 1;
    return r.ready && checkCarrier(r, threadComm) != 0 ? 1 : 0;
}

int serialSendFailed(Relay& r) {
    say(r, "Error sending from serial input thread.\r\n");
    stop(r, exitSerialPort, threadComm);
    return 1;
}

constexpr HostSendRules serialSendRules{hostSendWaitMs, stillSending, serialSendFailed};

}  // namespace

int sendToHost(Relay& r, const uint8_t* bytes, uint32_t count) {
    // A host that stops reading would hold a plain send for good: the block
    // goes in slices, whole and with nothing else between them.
    return r.hostSender.sendWhole(r, bytes, count, serialSendRules);
}

void serialThreadMain(void* relayPointer) {
    Relay& r = *static_cast<Relay*>(relayPointer);
    const HFILE port = r.portHandle;
    uint8_t* const in = r.serialInBuf;
    LineConverter converter;
    CallerTelnet& telnet = callerTelnetMachine();
    uint32_t lastCount = firstLastCount;

    for (;;) {
        if (r.running == 0) return;
        if (lastCount < r.smallRead) {
            DosSleep(r.idleSleepMs);
        } else if (lastCount != serialReadMax) {
            DosSleep(r.portSleepMs);
        }
        if (r.running == 0) return;
        if (r.ready && checkCarrier(r, threadComm) != 0) return;

        ULONG count = 0;
        const APIRET rc = DosRead(port, in, serialReadMax, &count);
        if (rc == ERROR_BROKEN_PIPE) {
            // The read fails once the caller has hung up, before DCD is seen to drop.
            carrierLost(r, threadComm);
            return;
        }
        if (rc != NO_ERROR && rc != ERROR_MORE_DATA) {
            say(r, "Error in reading from serial port.\r\n");
            stop(r, exitSerialPort, threadComm);
            return;
        }
        if (count > serialReadMax) count = serialReadMax;

        const bool binaryMode = r.binary.out != 0;
        // An rlogin or raw host takes the caller's bytes as they come.
        const bool asIs = r.hostKind != HostKind::telnet;
        const uint32_t readCount = count;
        if (r.callerTelnet != 0 && count != 0) {
            // The caller's client: its commands are answered and taken out
            // here, so only data goes on to the host and the echo. The data
            // is never longer than what was read, so it is decoded in place.
            uint8_t replies[callerRepliesMax(serialReadMax)];
            const CallerDecoded decoded = telnet.decode(in, count, in, replies);
            if (decoded.replyCount != 0 && toCallerLine(r, replies, decoded.replyCount) != 0) {
                return;
            }
            count = decoded.dataCount;
            // CR NUL is a bare CR that the caller has finished sending (the
            // CR is in this read's data or held from the last one): it goes
            // out as a line end now, as it would after a quiet read.
            if (decoded.endsWithCrNul && !binaryMode && !asIs &&
                (count != 0 || converter.crPending)) {
                in[count++] = lf;
            }
        }
        if (asIs) {
            // No conversion and no echo (an rlogin host echoes itself).
            lastCount = readCount != 0 ? readCount : 1;
            if (count == 0) continue;
            r.bytesFromCaller += count;
            if (sendToHost(r, in, count) != 0) return;
            continue;
        }
        if (readCount == 0 && !binaryMode && converter.crPending) {
            // The line stayed quiet after a CR: the caller's terminal sends CR
            // alone, so the held CR goes out now as the line end it stands for.
            in[0] = cr;
            in[1] = lf;
            count = 2;
            converter.crPending = 0;
        }
        // The pause before the next read goes by what the line delivered,
        // telnet commands included.
        if (count == 0) {
            lastCount = readCount != 0 ? readCount : 1;
            continue;
        }
        lastCount = readCount != 0 ? readCount : count;
        r.bytesFromCaller += count;

        const int failed = binaryMode ? converter.binary(in, count, r.serialOutBuf, sinkToHost, &r)
                                      : converter.text(in, count, r.serialOutBuf, sinkToHost, &r);
        if (failed) return;

        if (r.echo.in == 0 && toCaller(r, in, count) != 0) {
            say(r, r.msgDisplayError);
            stop(r, exitOutput, threadComm);
            return;
        }
    }
}
