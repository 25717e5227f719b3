// zembrel-engine: the program's entry. Turns the command line into the one VrdOptions,
// loads the settings, builds the engine object and runs it.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdOptions.h"
#include "foundation/ZmLog.h"

int main(int argc, char** argv)
{
    // Never destroyed: handlers read it until the process ends.
    static VrdOptions* options = new VrdOptions(argc, argv);

    // "--daemon" detaches inside EngineRun, once the start-up is known good; the pid file
    // is named from where the program was started.
    if (options->daemon && !options->pidFile.empty() && options->pidFile[0] != '/') {
        char here[4096];
        if (getcwd(here, sizeof here) != nullptr)
            options->pidFile = std::string(here) + "/" + options->pidFile;
    }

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

    zmLog(kZmLogNotice, "zembrel-engine exit(%d), pid=%d %s", status, engine->GetPid(),
          options->engineHost.c_str());
    delete engine;
    if (status != 0) std::exit(status);
    return 0;
}
