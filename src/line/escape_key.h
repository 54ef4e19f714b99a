// The escape key ("E="): a control key that, typed alone, takes the caller
// out of the host's reach for one answer: leave the host, send the key on,
// or go on. Its value, its name and the texts the caller reads; the key is
// taken on the road of typed keys (line/typed_keys.h).
#pragma once

#include <cstdint>

// No escape key: every key goes to the host.
constexpr int noEscapeKey = -1;

// "E=": the caret form, "^" and one of "@" to "_" (a letter in either case:
// "^]" is 29, "^a" is 1), or a decimal code from 1 to 31. 1 with *key set,
// or 0 for anything else (*key unchanged).
int parseEscapeKey(const char* text, int* key);

// The key as the caller's keyboard shows it: "Ctrl-]" for 29. Into out
// (escapeKeyNameSize bytes, NUL included); returns the length.
constexpr unsigned escapeKeyNameSize = 8;
int escapeKeyName(int key, char* out);

// The line after the connect line: "Press Ctrl-] to leave the host.\r\n".
// Into out (escapeTextSize bytes, NUL included); returns the length.
constexpr unsigned escapeTextSize = 80;
int escapeAnnouncement(int key, char* out);
// What the caller reads once the key came alone, on a line of its own:
// "\r\n[D]isconnect, Ctrl-] to send it, any other key to go on: ".
int escapePrompt(int key, char* out);
// What takes the prompt away once it is answered: on an ANSI terminal the
// prompt's line is wiped and the cursor stays at its start; elsewhere the
// line is ended.
const char* escapePromptDone(bool ansiCaller);

// The answer that leaves the host: D, in either case. Any other key goes on
// to the host as typed, the escape key itself too.
constexpr bool leavesHost(uint8_t answer) {
    return answer == 'D' || answer == 'd';
}
