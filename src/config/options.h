// Where options come from (command line, "VARNEL." and "VARNEL_" environment
// entries),
// the one lookup every option reader uses, and the text helpers the whole
// program builds its lines with.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

constexpr int maxOptionWords = 20;  // command-line words, the program name included

struct OptionSources {
    int argCount = 0;
    char** args = nullptr;
    int envCount = 0;
    const char* envEntries[maxOptionWords] = {};
    int argUsed[maxOptionWords] = {};
    int envUsed[maxOptionWords] = {};
};

void collectEnvOptions(char** environment, const char* prefix, OptionSources& sources);
// Adds the entries named "<prefix><KEY>" (VARNEL_T=30: the form a shell can
// export) after those collected already, as long as slots remain. An entry
// whose key (up to its "=") an earlier entry names already is left out, so
// VARNEL.T beats VARNEL_T; so is VARNEL_COM<n>, which names a serial device
// and is no option.
void addShellEnvOptions(char** environment, const char* prefix, OptionSources& sources);
// The text after the key in the first unconsumed entry that starts with it
// (entry letters a-z folded to upper case), now marked consumed; or nullptr.
const char* takeFromList(int count, const char* const* list, const char* key, int* used);
const char* takeOption(const char* key, OptionSources& sources);

int parseUnsigned(const char* text, uint32_t* value, const char** end);
int parseSigned(const char* text, int32_t* value, const char** end);
int parseUnsigned16(const char* text, uint16_t* value, const char** end);
const char* matchPrefix(const char* text, const char* prefix);
int formatDecimal(char* out, uint32_t value, int minWidth);
int copyText(char* destination, const char* source);
void zeroFill(void* buffer, int count);
void writeStdout(const char* text);
// One line on standard error for the sysop: "varnel: ", the pieces, a line
// end. Start-up failures are told here besides the screen, since the screen
// is often a file and the caller's line may be the very thing that failed.
// A piece's trailing CR LF is dropped; other control characters in a piece
// (a path, a word) show as "?", so the line stays one line; a line too long
// for its buffer is cut.
void tellSysop(std::initializer_list<std::string_view> pieces);
