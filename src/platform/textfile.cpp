// Text files. (being written)
#include "platform/textfile.h"

TextFile* openTextFile(const char*) { return nullptr; }
int readTextLine(TextFile*, char*, int) { return 1; }
void closeTextFile(TextFile*) {}
