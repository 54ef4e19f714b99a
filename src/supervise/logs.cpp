// Logs and statistics. (being written)
#include "supervise/logs.h"

int openLog(const char*, std::atomic<HFILE>&, const char*, Relay&, OptionSources&) { return 0; }
int dayDiff(const DATETIME&, const DATETIME&) { return 0; }
int closeLogs(Relay&) { return 0; }
int formatStatsLine(char* b, uint32_t, uint32_t, int32_t) { *b = 0; return 0; }
int formatClosingLine(char* b, uint8_t, uint8_t) { *b = 0; return 0; }
int Relay::formatStats(char* b) { *b = 0; return 0; }
