// Text files read line by line (the drop files).
#pragma once

struct TextFile;

// nullptr when the file can't be opened for reading, or is a directory; then
// *why (when given) says so in a few words: "not found", "permission denied",
// "a folder, not a file", "too many open files", ...
TextFile* openTextFile(const char* path, const char** why = nullptr);
// Reads one line, its line end included, into buffer, NUL-terminated: the
// bytes up to and with '\n', or the first size - 1 bytes of a longer line,
// whose rest (its line end included) is skipped, so that the next call reads
// the next line whatever the length of this one. Returns 0, or 1 at the end
// of the file or on error.
int readTextLine(TextFile* file, char* buffer, int size);
void closeTextFile(TextFile* file);
