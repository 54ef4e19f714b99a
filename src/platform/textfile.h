// Text files read line by line (the drop files).
#pragma once

struct TextFile;

// nullptr when the file can't be opened for reading, or is a directory; then
// *why (when given) says so in a few words: "not found", "permission denied",
// "a folder, not a file", "too many open files", ...
TextFile* openTextFile(const char* path, const char** why = nullptr);
// Reads one line, its line end included, into buffer: stops after '\n' or
// when size - 1 bytes are held, and terminates with NUL. A longer line is
// thus read in pieces. When the held bytes end in the CR of a CR LF, the LF
// is taken with them: a line end counts once however it falls. Returns 0, or
// 1 at the end of the file or on error.
int readTextLine(TextFile* file, char* buffer, int size);
void closeTextFile(TextFile* file);
