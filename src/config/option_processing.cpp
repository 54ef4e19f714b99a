// Option processing and usage. (being written)
#include "config/option_processing.h"

int processOptions(Relay&, OptionSources&) { return 1; }
int parseHostSpec(const char*, int*, const char**, uint16_t*) { return 0; }
void showUsage(const char*) {}
int hasOptionLetter(const char*, char, int*) { return 0; }
