// Text files read line by line, for the BBS drop files. The reader keeps its
// own buffer and copies bytes one by one, so NUL bytes, a last line without a
// line end and lines longer than the caller's buffer (cut, never split) are
// all just bytes.
#include "platform/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

struct TextFile {
    int fd;
    bool ended;  // end of file or a read error: nothing more comes
    unsigned pos;
    unsigned len;
    char buffer[4096];
};

namespace {

// The next byte, or -1 at the end of the file or on an error. With `take`
// false the byte stays to be read again.
int nextByte(TextFile* file, bool take = true) {
    if (file->pos == file->len) {
        if (file->ended) return -1;
        ssize_t n;
        do {
            n = read(file->fd, file->buffer, sizeof file->buffer);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            file->ended = true;
            return -1;
        }
        file->pos = 0;
        file->len = unsigned(n);
    }
    const int byte = static_cast<unsigned char>(file->buffer[file->pos]);
    if (take) ++file->pos;
    return byte;
}

}  // namespace

TextFile* openTextFile(const char* path, const char** why) {
    const char* unused = nullptr;
    if (why == nullptr) why = &unused;
    *why = "can't be opened";
    if (!path) return nullptr;
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) *why = "not found";
        if (errno == EACCES || errno == EPERM) *why = "permission denied";
        if (errno == EMFILE || errno == ENFILE) *why = "too many open files";
        return nullptr;
    }
    // A directory opens, but no read of it gives a line: it is no text file.
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        *why = "a folder, not a file";
        return nullptr;
    }
    auto* file = new (std::nothrow) TextFile;
    if (!file) {
        close(fd);
        *why = "out of memory";
        return nullptr;
    }
    file->fd = fd;
    file->ended = false;
    file->pos = 0;
    file->len = 0;
    return file;
}

int readTextLine(TextFile* file, char* buffer, int size) {
    // A buffer with no room for a byte besides the NUL could never advance.
    if (!file || !buffer || size < 2) return 1;
    int held = 0;
    int c = -1;
    while (held < size - 1) {
        c = nextByte(file);
        if (c < 0) break;
        buffer[held++] = char(c);
        if (c == '\n') break;
    }
    // A line the buffer can't hold is still one line: the rest of it, up to
    // and with its line end, goes. Read as the next line it would shift every
    // later field onto the wrong line (a long name turning its tail into the
    // alias).
    if (held == size - 1 && c != '\n') {
        do {
            c = nextByte(file);
        } while (c >= 0 && c != '\n');
    }
    buffer[held] = '\0';
    return held > 0 ? 0 : 1;
}

void closeTextFile(TextFile* file) {
    if (!file) return;
    close(file->fd);
    delete file;
}
