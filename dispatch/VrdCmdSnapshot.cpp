// VrdCmdSnapshot: filling the snapshot, the dispatch JSON and the start and end log lines.
#include "dispatch/VrdCmdSnapshot.h"

#include <cstdio>
#include <cstring>

#include "dispatch/VrdJob.h"
#include "dispatch/VrdTask.h"

#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"

void VrdCmdSnapshot::SnapshotCmd(VrdCmd* cmd)
{
    VrdTask* task = cmd->task;
    // Without a task or a job the ids become 0, the job's texts empty and dirmaps "[]", so nothing
    // from a previous fill survives.
    VrdJob* job = task != nullptr ? task->job : nullptr;
    cid = static_cast<uint32_t>(cmd->cid);
    tid = task != nullptr ? static_cast<uint32_t>(task->tid) : 0;
    jid = job != nullptr ? job->jid : 0;
    state = cmd->state;
    svcKeys = cmd->matchedKeys;
    argv = cmd->argv;
    const VrdCmdRareFields& rare = cmd->Rare();
    msg = rare.msg;
    resumeWhile = rare.resumeWhile;
    // Interned texts never change: the one copied last time needs no new copy.
    const char* env = cmd->GetEnvKey();
    // FormatSnapshot pastes envKey unquoted, so a missing text must still be a JSON value.
    if (env == nullptr) env = "[]";
    if (env != envKeySource_) {
        envKey = env;
        envKeySource_ = env;
    }
    if (job != nullptr) {
        owner = job->owner;
        spoolHost = job->spoolHost;
        spoolAddr = job->spoolAddr;
        cwd = job->cwd;
        dirmaps = job->dirmaps;
    } else {
        owner.clear();
        spoolHost.clear();
        spoolAddr.clear();
        cwd.clear();
        dirmaps = "[]";
    }
    // The canonical project text loses its leading and trailing comma.
    const char* projectText = job != nullptr ? job->projectKey : nullptr;
    // A null text passes this test even when the last one was null too; projects is then simply
    // cleared.
    if (projectText != projectSource_ || projectText == nullptr) {
        size_t projectLength = projectText != nullptr ? strlen(projectText) : 0;
        // ",a,b," has length 5: three characters are copied from offset 1, giving "a,b". A text of
        // two characters or fewer names no project.
        if (projectLength > 2) projects.assign(projectText + 1, projectLength - 2);
        else projects.clear();
        projectSource_ = projectText;
    }
    expandFile = rare.expandFile;
    bladeList.clear();
    for (const std::string& blade : cmd->assignedBlades) {
        // The list has no brackets of its own: FormatSnapshot adds them, while the log lines print
        // it bare.
        if (!bladeList.empty()) bladeList += ", ";
        bladeList += '"';
        zmAppendJsonEscaped(bladeList, blade);
        bladeList += '"';
    }
    minRunSecs = rare.minRunSecs;
    maxRunSecs = rare.maxRunSecs;
    startTime = cmd->startTime;
    rev = cmd->rev;
    slots = cmd->slotsInUse;
    resumePass = static_cast<uint16_t>(cmd->resumePass);
    // Only the low byte is kept, so 256 becomes 0 and -1 becomes 255. The test for 222 in the end
    // line sees this reduced value.
    exitCode = static_cast<uint8_t>(cmd->exitCode & 0xff);
    exitKind = cmd->exitKind;
    skip = task != nullptr ? task->skip : 0;
    checkpointed = cmd->checkpointed;
    hasCheckpoint = task != nullptr ? task->hasCheckpoint : 0;
    expands = cmd->expands;
    local = cmd->local;
}

void VrdCmdSnapshot::FormatSnapshot(std::string& out, std::string& bladeAddr)
{
    char buf[256];
    out.clear();
    // Room for argv plus an allowance for the other fields; longer texts just make the string
    // grow.
    out.reserve(argv.size() + 1024);

    out += "{\n \"uid\": \"";
    zmAppendJsonEscaped(out, owner);
    snprintf(buf, sizeof buf, "\", \"jid\": %llu, \"tid\": %d, \"cid\": %d, \"rev\": %d, \"slots\": %d",
             static_cast<unsigned long long>(jid), static_cast<int>(tid), static_cast<int>(cid),
             static_cast<int>(rev), static_cast<int>(slots));
    out += buf;
    out += ",\n \"cmdtype\": \"";
    // The local flag wins over the address; only a command without it is told apart by whether the
    // blade shares the spooling host's address.
    if (local) out += "local";
    else if (bladeAddr == spoolAddr) out += "remote_on_local";
    else out += "remote";
    out += "\", \"expands\": ";
    // One key carries three forms: 0 for no expansion, 1 for expansion without a file, or the file
    // name as a quoted string.
    if (!expands) {
        out += "0";
    } else if (expandFile.empty()) {
        out += "1";
    } else {
        out += '"';
        zmAppendJsonEscaped(out, expandFile);
        out += '"';
    }
    // With resumePass 2 and a checkpoint this gives "recover": 1, "rpass": [2, 0.20, 0]; without a
    // checkpoint the middle figure is 1.00.
    snprintf(buf, sizeof buf, ",\n \"recover\": %d, \"rpass\": [%d, %.2f, %d]", resumePass > 0 ? 1 : 0,
             static_cast<int>(resumePass), hasCheckpoint ? 0.2 : 1.0, 0);
    out += buf;
    out += ",\n \"spoolhost\": \"";
    zmAppendJsonEscaped(out, spoolHost);
    out += "\", \"spooladdr\": \"";
    zmAppendJsonEscaped(out, spoolAddr);
    out += "\",\n \"udir\": \"";
    zmAppendJsonEscaped(out, cwd);
    out += "\",\n \"svckey\": \"";
    zmAppendJsonEscaped(out, svcKeys);
    out += "\",\n \"projects\": \"";
    zmAppendJsonEscaped(out, projects);
    out += "\",\n \"envkey\": ";
    // envKey, dirmaps, argv and resumeWhile are JSON already and go in raw; escaping them as the
    // plain texts are would break their quotes.
    out += envKey;
    out += ",\n \"dirmaps\": ";
    out += dirmaps;
    out += ",\n \"runtimebounds\": ";
    snprintf(buf, sizeof buf, "[%g,%g]", static_cast<double>(minRunSecs), static_cast<double>(maxRunSecs));
    out += buf;
    out += ",\n \"srv\": [";
    out += bladeList;
    out += "],\n \"argv\": ";
    out += argv;
    // The key is left out altogether when there is no test, since an empty value would make the
    // JSON invalid.
    if (!resumeWhile.empty()) {
        out += ",\n \"yieldtest\": ";
        out += resumeWhile;
    }
    out += ",\n \"inmsg\": \"";
    zmAppendJsonEscaped(out, msg);
    out += "\"\n}\r\n";
}

void VrdCmdSnapshot::GenerateActiveStatusLogEntry()
{
    zmLog(kZmLogInfo, "* %-6s J%llu/T%u/C%u.%u %s", VrdCmd::StateNames[state],
          static_cast<unsigned long long>(jid), tid, cid, static_cast<unsigned>(rev), bladeList.c_str());
}

void VrdCmdSnapshot::GenerateExitStatusLogEntry(const std::string& peerName)
{
    (void)peerName;
    const char* label = VrdCmd::StateNames[state];
    const char* how = "exit";
    unsigned code = exitCode;
    switch (exitKind) {
    // With no exit recorded, the Blocked state decides first, so a skipped command that is Blocked
    // is logged as "Restarted", not "Skipped".
    case kVrdExitNone:
        how = "restart";
        if (state == Blocked) label = "Restarted";
        else if (skip) label = "Skipped";
        break;
    case kVrdExitKilled:
        // Code 222 on a killed command marks a lost one, not a signal number: the label stays the
        // state's name and the code is printed as 0.
        if (exitCode == 222) {
            how = "declared lost, blade verify";
            code = 0;
        } else {
            how = "signal";
            label = skip ? "Killed(via Skip)" : "Killed";
        }
        break;
    default:
        if (state == Done && checkpointed) label = "Done(chkpt)";
        break;
    }
    // secs comes from the exit report, not from the method SnapshotCmd above, so it prints as
    // 0.00s unless it was filled in separately.
    zmLog(kZmLogInfo, "* %-6s J%llu/T%u/C%u.%u %s(%d) %.2lfs %s", label,
          static_cast<unsigned long long>(jid), tid, cid, static_cast<unsigned>(rev), how,
          static_cast<int>(code), secs, bladeList.c_str());
}
