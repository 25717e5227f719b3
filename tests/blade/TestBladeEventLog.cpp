/*
 * Formats start and end events as text lines and appends them to a file that the constructor opens
 * and the destructor closes. Both event methods build the whole line before handing it to Write,
 * which drops it when no file is open.
 */
#include "TestBladeEventLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace testblade {

TestBladeEventLog::TestBladeEventLog(const std::string& path)
{
    if (!path.empty()) fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A failed open is only printed; fd_ stays negative, so later events are dropped and the run
    // goes on.
    if (!path.empty() && fd_ < 0) perror(path.c_str());
}

TestBladeEventLog::~TestBladeEventLog()
{
    if (fd_ >= 0) close(fd_);
}

namespace {

std::string Head(double now, const std::string& blade)
{
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%.6f ", now);
    return stamp + blade;
}

std::string Id(unsigned long long jid, int cid, int rev)
{
    return std::to_string(jid) + "." + std::to_string(cid) + "." + std::to_string(rev);
}

}  // namespace

void TestBladeEventLog::Start(double now, const std::string& blade, unsigned long long jid,
                              int cid, int rev)
{
    Write(Head(now, blade) + " start " + Id(jid, cid, rev) + "\n");
}

void TestBladeEventLog::End(double now, const std::string& blade, unsigned long long jid,
                            int cid, int rev, int rc)
{
    Write(Head(now, blade) + " end " + Id(jid, cid, rev) + " rc=" + std::to_string(rc) + "\n");
}

void TestBladeEventLog::Write(const std::string& line)
{
    if (fd_ < 0) return;
    // One call per line: O_APPEND seeks and writes in one step.
    if (write(fd_, line.data(), line.size()) < 0) perror("event log");
}

}  // namespace testblade
