// Sends the engine log to a scratch file at a given level for the life of the object, every
// line flushed at once (lines below "INFO" are otherwise flushed only every few seconds).
// Afterwards the log is back on standard error at "NOTICE". Used from the test thread only.
#pragma once

#include <cstdlib>
#include <string>

#include "foundation/ZmLog.h"
#include "support/ScratchDir.h"

namespace zmtest {

class LogCapture {
public:
    explicit LogCapture(ZmLogLevel level) : path(dir.file("engine.log"))
    {
        zmLogSetLogFile(path.c_str());
        setenv("ZM_FORCE_LOG_FLUSH", "1", 1);
        zmLogSetLogLevel(level);
    }
    ~LogCapture()
    {
        setenv("ZM_FORCE_LOG_FLUSH", "0", 1);
        zmLogSetLogLevel(kZmLogNotice);
        zmLogSetLogFile("stderr");
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const { return ScratchDir::read(path); }

private:
    ScratchDir dir{"zmlog"};
    std::string path;
};

}  // namespace zmtest
