/*
 * Makes one uniquely named directory per object, reads and writes whole files, and deletes the
 * tree in the destructor unless keep() was called.
 */
#include "support/ScratchDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace zmtest {

ScratchDir::ScratchDir(const char* tag) {
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; the tag "zmtest" then gives "/tmp/zmtest.XXXXXX", whose X's
    // mkdtemp replaces in place.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + ".XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
    path_ = templ;
    // mkdtemp creates the directory with mode 0700, which would shut out other accounts a test
    // runs programs as.
    chmod(path_.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
    if (keep_ || path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string ScratchDir::write(const std::string& name, const std::string& text, int mode) const {
    std::string full = file(name);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    writeFile(full, text);
    // Set explicitly, because the umask limits the mode the stream creates the file with.
    chmod(full.c_str(), mode);
    return full;
}

bool ScratchDir::writeFile(const std::string& fullPath, const std::string& text) {
    std::ofstream out(fullPath, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out.flush());
}

std::string ScratchDir::read(const std::string& fullPath) {
    std::ifstream in(fullPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace zmtest
