// zembrel-engine: the program's entry. Turns the command line into the one VrdOptions,
// detaches when asked, loads the settings, builds the engine object and runs it.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdOptions.h"
#include "foundation/ZmDaemon.h"
#include "foundation/ZmLog.h"

int main(int argc, char** argv)
{
    // Never destroyed: handlers read it until the process ends.
    VrdOptions* options = new VrdOptions(argc, argv);

    if (options->daemon)
        ZmDaemonize(options->pidFile.empty() ? nullptr : options->pidFile.c_str());

    if (options->startupDelay > 0) {
        zmLog(kZmLogDebug, "zembrel-engine pausing for --startupdelay=%d secs",
              options->startupDelay);
        sleep(unsigned(options->startupDelay));
    }

    std::string message;
    int status = options->LoadBasicConfig(message, false);
    if (status != 0) {
        zmLogCStr(kZmLogBanner, message.empty() ? "settings load failed\n" : message.c_str());
        std::exit(status);
    }

    const int pid = int(getpid());
    VrdEventMaster* engine = new VrdEventMaster(options, pid);
    if (options->supersede) engine->WaitForSupersede();

    zmLog(kZmLogNotice, "zembrel-engine start, pid=%d %s", pid, options->engineHost.c_str());
    options->Review();

    status = engine->EngineRun();

    zmLog(kZmLogNotice, "zembrel-engine exit(%d), pid=%d %s", status, pid,
          options->engineHost.c_str());
    delete engine;
    if (status != 0) std::exit(status);
    return 0;
}
