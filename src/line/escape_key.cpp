// The escape key's value from "E=", its name and the caller's texts; see
// escape_key.h.
#include "line/escape_key.h"

#include "config/options.h"

namespace {

constexpr int highestEscapeKey = 31;  // Ctrl-_, the last control key

}  // namespace

int parseEscapeKey(const char* text, int* key) {
    if (text[0] == '^') {
        char c = text[1];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c < '@' || c > '_' || text[2] != '\0') return 0;
        *key = c - '@';
        return 1;
    }
    // A code: digits only, stopped as soon as it is out of range, so no
    // length of digits can wrap into it.
    int value = 0;
    int digits = 0;
    for (; text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        value = value * 10 + (text[digits] - '0');
        if (value > highestEscapeKey) return 0;
    }
    if (digits == 0 || text[digits] != '\0' || value == 0) return 0;
    *key = value;
    return 1;
}

int escapeKeyName(int key, char* out) {
    int length = copyText(out, "Ctrl-");
    out[length++] = char('@' + (key & highestEscapeKey));
    out[length] = '\0';
    return length;
}

int escapeAnnouncement(int key, char* out) {
    int length = copyText(out, "Press ");
    length += escapeKeyName(key, out + length);
    length += copyText(out + length, " to leave the host.\r\n");
    return length;
}

int escapePrompt(int key, char* out) {
    int length = copyText(out, "\r\n[D]isconnect, ");
    length += escapeKeyName(key, out + length);
    length += copyText(out + length, " to send it, any other key to go on: ");
    return length;
}

const char* escapePromptDone(bool ansiCaller) {
    // CR, then erase to the end of the line.
    return ansiCaller ? "\r\x1b[K" : "\r\n";
}
