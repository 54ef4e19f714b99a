// Temporary directories; see temp_dir.h.
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace varneltest {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/varnel-test-XXXXXX";
    // mkdtemp replaces the X's inside pattern itself, so path_ is copied only afterwards. An empty
    // TMPDIR counts as unset.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code form reports failures without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void TempDir::write(const std::string& name, const std::string& contents) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << contents;
}

bool TempDir::exists(const std::string& name) const {
    struct stat info {};
    // stat follows links: a directory counts as existing, a link whose target is gone does not.
    return stat(file(name).c_str(), &info) == 0;
}

}  // namespace varneltest
