// A private temporary directory per test (tests run in parallel), removed
// with everything in it when the test ends.
#pragma once

#include <string>

namespace varneltest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // The whole file, or an empty text when it can't be read.
    std::string read(const std::string& name) const;
    void write(const std::string& name, const std::string& contents) const;
    bool exists(const std::string& name) const;

private:
    std::string path_;
};

}  // namespace varneltest
