// The start and end lines of the commands a test blade runs, one line per event:
//   "<epoch seconds.micro> <blade> start <jid>.<cid>.<rev>"
//   "<epoch seconds.micro> <blade> end <jid>.<cid>.<rev> rc=<rc>"
// Each line is one append write, so blades of several processes may share the file and tests
// may read order, overlap and counts from it. Owned by the farm; its thread only.
#pragma once

#include <string>

namespace testblade {

class TestBladeEventLog {
public:
    // Opens path for appending (made when missing); an empty path logs nothing.
    explicit TestBladeEventLog(const std::string& path);
    ~TestBladeEventLog();
    TestBladeEventLog(const TestBladeEventLog&) = delete;
    TestBladeEventLog& operator=(const TestBladeEventLog&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    void Start(double now, const std::string& blade, unsigned long long jid, int cid, int rev);
    void End(double now, const std::string& blade, unsigned long long jid, int cid, int rev, int rc);

private:
    void Write(const std::string& line);
    int fd_ = -1;
};

}  // namespace testblade
