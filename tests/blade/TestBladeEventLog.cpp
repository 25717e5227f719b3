#include "TestBladeEventLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace testblade {

TestBladeEventLog::TestBladeEventLog(const std::string& path)
{
    if (!path.empty()) fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (!path.empty() && fd_ < 0) perror(path.c_str());
}

TestBladeEventLog::~TestBladeEventLog()
{
    if (fd_ >= 0) close(fd_);
}

void TestBladeEventLog::Start(double now, const std::string& blade, unsigned long long jid,
                              int cid, int rev)
{
    char line[128];
    snprintf(line, sizeof line, "%.6f %s start %llu.%d.%d\n", now, "%s", jid, cid, rev);
    std::string text = line;
    text.replace(text.find("%s"), 2, blade);
    Write(text);
}

void TestBladeEventLog::End(double now, const std::string& blade, unsigned long long jid,
                            int cid, int rev, int rc)
{
    char line[160];
    snprintf(line, sizeof line, "%.6f %s end %llu.%d.%d rc=%d\n", now, "%s", jid, cid, rev, rc);
    std::string text = line;
    text.replace(text.find("%s"), 2, blade);
    Write(text);
}

void TestBladeEventLog::Write(const std::string& line)
{
    if (fd_ < 0) return;
    if (write(fd_, line.data(), line.size()) < 0) perror("event log");
}

}  // namespace testblade
