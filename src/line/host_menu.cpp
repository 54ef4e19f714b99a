// Line input from the caller's line, and the numbered menu that lets the
// caller pick one of several hosts before any connection is made.
#include "line/host_menu.h"

#include "config/options.h"
#include "line/caller_output.h"
#include "line/serial_port.h"

namespace {

constexpr uint8_t ctrlD = 4;
constexpr uint8_t backspace = 8;
constexpr uint8_t cr = 13;
constexpr char rubOut[] = "\b \b";
constexpr char lineEnd[] = "\r\n";
constexpr char menuPrompt[] = "\r\nWhich host do you wish to connect to (0 to exit): ";

constexpr int entryPrefixWidth = 7;  // " 1:    " or "10:    "
constexpr int nameColumnWidth = 36;  // right-column entries start at character 44
// A menu line of two entries and CR LF is built in the 1024-byte serialInBuf.
// Each name is shown with at most this many characters, so even two over-long
// names fill the buffer exactly and never run past it.
constexpr int maxShownName = (int(relayBufferSize) - 2 * entryPrefixWidth - 2) / 2;

int appendEntry(char* line, int length, int k, const char* name) {
    line[length++] = k < 10 ? ' ' : char('0' + k / 10);
    line[length++] = char('0' + k % 10);
    for (const char* p = ":    "; *p != '\0'; ++p) line[length++] = *p;
    int shown = 0;
    if (name != nullptr) {
        while (shown < maxShownName && name[shown] != '\0') line[length++] = name[shown++];
    }
    return length;
}

}  // namespace

int readLine(Relay& r, char* buffer, int size) {
    if (size < 1 || r.portHandle == 0) return -1;
    int held = 0;
    CallerTelnet& telnet = callerTelnetMachine();
    for (;;) {
        // Line input polls like the relay's threads: once the relay has
        // stopped (a failed echo, say) there is nothing left to wait for.
        if (r.ready && r.running == 0) return -1;
        if (r.ready && checkCarrier(r, threadAny) != 0) return -1;

        // The byte lands in the buffer even when it is not kept: a Ctrl-D left
        // there ends the number that hostMenu parses from the unterminated line.
        ULONG count = 0;
        const APIRET rc = DosRead(r.portHandle, buffer + held, 1, &count);
        if (rc == ERROR_BROKEN_PIPE) {
            carrierLost(r, threadAny);
            return -1;
        }
        if (rc != NO_ERROR && rc != ERROR_MORE_DATA) {
            say(r, "Error in reading from serial port.\r\n");
            stop(r, exitSerialPort, threadAny);
            return -1;
        }
        if (count == 0) continue;
        if (r.callerTelnet != 0) {
            // The caller's client: its commands are answered and dropped, and
            // only a data byte counts as typed.
            uint8_t typed[1];
            uint8_t replies[callerRepliesMax(1)];
            const auto raw = static_cast<uint8_t>(buffer[held]);
            const CallerDecoded decoded = telnet.decode(&raw, 1, typed, replies);
            if (decoded.replyCount != 0 && toCallerLine(r, replies, decoded.replyCount) != 0) {
                return -1;
            }
            noteCallerTerminal(r, telnet, decoded);
            if (decoded.dataCount == 0) continue;
            buffer[held] = static_cast<char>(typed[0]);
        }

        const auto b = static_cast<uint8_t>(buffer[held]);
        if (b == cr) {
            // The LF of CR LF, or the NUL of CR NUL, belongs to this answer
            // and must not reach the host later as typed.
            if (r.callerTelnet != 0) telnet.lineEnded();
            buffer[held] = '\0';
            say(r, lineEnd);
            return held;
        }
        if (held == size - 1) continue;  // full: only CR still counts
        if (b == ctrlD) return -2;
        if (b == backspace) {
            if (held > 0) {
                --held;
                say(r, rubOut);
            }
        } else if (b >= 32 && b <= 127) {
            toCaller(r, &buffer[held], 1);
            ++held;
        }
    }
}

int hostMenu(Relay& r) {
    char* const line = reinterpret_cast<char*>(r.serialInBuf);
    if (line == nullptr) return 0;
    const int count = r.hostCount < int(maxHosts) ? r.hostCount : int(maxHosts);

    int length = 0;
    for (int k = 1; k <= count; ++k) {
        const HostEntry& host = r.hosts[k - 1];
        const char* name = host.shown != nullptr ? host.shown : host.name;
        if (k % 2 == 1) length = 0;
        length = appendEntry(line, length, k, name);
        const bool last = k == count;
        if (k % 2 == 1 && !last) {
            // Pads the left column so the right entry starts at character 44.
            // A name of 36 characters or more gets no blanks: the right entry
            // follows it directly, as it does after exactly 36.
            int nameLength = length - entryPrefixWidth;
            for (; nameLength < nameColumnWidth; ++nameLength) line[length++] = ' ';
            continue;
        }
        line[length++] = '\r';
        line[length++] = '\n';
        if (toCaller(r, line, uint32_t(length)) != 0) {
            stop(r, exitOutput, threadAny);
            return -1;
        }
    }
    if (say(r, menuPrompt) != 0) {
        stop(r, exitOutput, threadAny);
        return -1;
    }

    if (readLine(r, line, int(relayBufferSize)) == -1) return 0;

    uint32_t choice = 0;
    const char* end = nullptr;
    if (parseUnsigned(line, &choice, &end) != 0) return 0;
    // A long run of digits would wrap in 32 bits and land on a small number;
    // any answer of more than two significant digits is out of range anyway.
    const char* first = line;
    while (first < end - 1 && *first == '0') ++first;
    if (end - first > 2) return 0;
    if (choice > uint32_t(count)) return 0;
    return int(choice);
}
