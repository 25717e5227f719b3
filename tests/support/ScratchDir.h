// A private temporary directory for one test, removed with everything in it when the object
// dies. Tests that need files, sockets or a data directory make one of these.
#pragma once

#include <string>

namespace zmtest {

class ScratchDir {
public:
    // Creates a new directory under $TMPDIR (or /tmp) named after `tag`.
    explicit ScratchDir(const char* tag = "zmtest");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // Writes `text` to path()/name (creating parent directories) and returns the full path.
    std::string write(const std::string& name, const std::string& text, int mode = 0644) const;
    // Reads a whole file; empty when it is missing.
    static std::string read(const std::string& fullPath);
    // Replaces a whole file (its directory must exist); false when it cannot be written.
    static bool writeFile(const std::string& fullPath, const std::string& text);
    // Keeps the directory after the test (for debugging).
    void keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

}  // namespace zmtest
