// Option sources and text helpers. (being written)
#include "config/options.h"

void collectEnvOptions(char**, const char*, OptionSources& s) { s.envCount = 1; }
const char* takeFromList(int, const char* const*, const char*, int*) { return nullptr; }
const char* takeOption(const char*, OptionSources&) { return nullptr; }
int parseUnsigned(const char*, uint32_t*, const char**) { return 1; }
int parseSigned(const char*, int32_t*, const char**) { return 1; }
int parseUnsigned16(const char*, uint16_t*, const char**) { return 1; }
const char* matchPrefix(const char*, const char*) { return nullptr; }
int formatDecimal(char*, uint32_t, int) { return 0; }
int copyText(char* d, const char*) { *d = 0; return 0; }
void zeroFill(void*, int) {}
void writeStdout(const char*) {}
