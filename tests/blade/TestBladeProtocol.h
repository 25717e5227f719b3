// How the test blade reads the engine's answers: the work reply of "/task?q=nextcmd", the
// acknowledgement of an exit report and the profile list of "blade.config". Pure functions
// of the reply; any thread.
#pragma once

#include <string>
#include <vector>

#include "TestBladeHttp.h"

namespace testblade {

// One command as the engine hands it over (dispatch or hold).
struct BladeCmd {
    unsigned long long jid = 0;
    int tid = 0;
    int cid = 0;
    int rev = 0;
    int slots = 1;
    std::string uid;
    std::string udir;
    // "expands": empty for none, "1" when the output is the expand result, else the name of
    // the file that holds it.
    std::string expands;
    std::vector<std::string> argv;
};

enum class WorkKind {
    Dispatch,  // run the command
    Hold,      // keep a slot for the command, run nothing
    Wait,      // refused (404): ask again later
    Refetch,   // 412 "refreshprofile": fetch "blade.config" again first
    Broken,    // anything else: treated as a wait
};

struct WorkReply {
    WorkKind kind = WorkKind::Broken;
    BladeCmd cmd;      // Dispatch and Hold
    std::string msg;   // a refusal's "msg"
};

WorkReply ParseWorkReply(const HttpReply& reply);

enum class ExitAck {
    Recorded,   // "status recvd"
    Unapplied,  // -91: the engine will never take it; stop reporting
    Rejected,   // 400 "bad task-exit report": a report of ours the engine cannot read
    Again,      // -90, or any other answer: report again later
};

ExitAck ClassifyExitAck(const HttpReply& reply);

// The first "ProfileName" of "BladeProfiles" in a "blade.config" text; empty when none.
std::string FirstProfileName(const std::string& configText);

}  // namespace testblade
