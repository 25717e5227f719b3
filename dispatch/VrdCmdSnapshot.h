// A flat copy of one command's dispatch data and the resource figures of its exit report.
//
// Made and owned by the request that dispatches, holds or reports the command
// (VrdRequest::SnapshotCmd), freed with it. SnapshotCmd runs under the queue editor's
// job-set lock; FormatSnapshot and the log lines run on a shipper's thread and read only the
// snapshot, so no shipper ever touches the live job model. The snapshot has no lock.
#pragma once

#include <cstdint>
#include <string>

#include "dispatch/VrdCmd.h"

class VrdCmdSnapshot {
public:
    // Refills every member taken from the command, its task and its job; the resource
    // figures are left as they are. envKey and projects are copies of interned texts and
    // are copied again only when the text is another one, so they are written only here.
    void SnapshotCmd(VrdCmd* cmd);
    // Writes the dispatch JSON for the blade at `bladeAddr` into out (replacing it).
    void FormatSnapshot(std::string& out, std::string& bladeAddr);
    // Logs the command's start line ("INFO").
    void GenerateActiveStatusLogEntry();
    // Logs the command's end line ("INFO"); the reporting blade's name is not part of it.
    void GenerateExitStatusLogEntry(const std::string& peerName);

    uint32_t cid = 0;
    uint32_t tid = 0;
    uint64_t jid = 0;
    VrdCmdState state = Blocked;
    std::string svcKeys;
    std::string argv;         // JSON
    std::string msg;
    std::string resumeWhile;  // JSON, empty for none
    std::string envKey;       // JSON
    std::string owner;
    std::string spoolHost;
    std::string spoolAddr;
    std::string cwd;
    std::string dirmaps;      // JSON
    std::string projects;     // the job's project names joined by ","
    std::string expandFile;
    std::string bladeList;    // each blade quoted and escaped, joined by ", "
    float minRunSecs = 0;
    float maxRunSecs = 0;
    double startTime = 0;
    // The exit report's figures (VrdRequest::SnapshotCmd); 0 otherwise.
    double secs = 0;
    double tsys = 0;
    double tuser = 0;
    double maxrss = 0;
    double maxvsz = 0;
    double maxcpu = 0;
    uint16_t rev = 0;
    uint16_t slots = 0;
    uint16_t resumePass = 0;
    uint8_t exitCode = 0;  // the low 8 bits of the command's exit code
    unsigned int exitKind : 2 = 0;
    unsigned int skip : 1 = 0;
    unsigned int checkpointed : 1 = 0;
    unsigned int hasCheckpoint : 1 = 0;
    unsigned int expands : 1 = 0;
    unsigned int local : 1 = 0;

private:
    // The interned texts envKey and projects were last copied from (null: none yet).
    const char* envKeySource_ = nullptr;
    const char* projectSource_ = nullptr;
};
