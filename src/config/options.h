// Where options come from (command line and "VARNEL." environment entries),
// the one lookup every option reader uses, and the text helpers the whole
// program builds its lines with.
#pragma once

#include <cstdint>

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
