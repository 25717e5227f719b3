// TestBlade: one blade's side of the engine's blade protocol, as a state machine without
// sockets. The farm (TestBladeFarm.h) asks it for the next request of each of its two
// channels and hands back each reply; the blade decides what to ask, runs or reports.
//
//  - work channel: "blade.config" fetch, "/btrack" pulses, "/task?q=nextcmd";
//  - report channel: "cstatus" and "exitcode", so that exits go out while a work request
//    is kept open by the engine.
//
// A blade with simulated commands only waits a drawn run time; otherwise it runs argv by
// fork/exec (no shell), output to a log per command. Owned by its farm and used only on the
// farm's thread; no locks.
#pragma once

#include <sys/types.h>

#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "TestBladeControl.h"
#include "TestBladeEventLog.h"
#include "TestBladeHttp.h"
#include "TestBladeProtocol.h"

namespace testblade {

struct TestBladeOptions {
    std::string host = "127.0.0.1";  // engine address
    int port = 80;                   // engine port
    std::string name;                // "hnm"; the host name when empty
    std::string profile;             // "pnm"; the first profile of "blade.config" when empty
    int slots = 1;
    std::string svckeys;             // "svckeys", sent when not empty
    std::string nimby;               // "nimby", sent when not empty
    std::string udi;                 // "udi" of work requests, sent when not empty
    std::string logDir = ".";        // per-command logs
    std::string eventLog;            // start/end lines; logDir + "/blade-events.log" when empty
    int listenPort = 9005;           // "lp"
    int simulated = 0;               // > 0: that many blades with simulated commands
    double runMin = 0.5, runMax = 1.5;  // simulated run time, seconds
    double duration = 0;             // seconds to run; 0: until stopped
    double pulseSecs = 10;           // between pulses
    double waitSecs = 2;             // after a refusal or a failed request
    double holdSecs = 60;            // a hold's slot is freed after this
    double retryMinSecs = 1, retryMaxSecs = 30;  // exit report back-off
    double replyWaitSecs = 3600;     // a work request the engine keeps open
    ControlMode control = ControlMode::Answer;  // the "lp" port: answer, 500, or refuse
};

// Parses the command line; false with a message in error (usage text for "--help").
bool ParseTestBladeOptions(int argc, char** argv, TestBladeOptions& options, std::string& error);

enum class Channel { Work = 0, Report = 1 };

enum class RequestKind { Config, Pulse, NextCmd, CStatus, Exit, Expand };

struct Outgoing {
    RequestKind kind;
    std::string text;  // the whole HTTP request
};

struct ExitRecord {
    BladeCmd cmd;
    int rc = 0;
    int flg = 0;
    double nextTry = 0;
    double backoff = 0;
    int attempts = 0;
    bool swept = false;  // killed by a sweep: reported with "swept=1"
    // An expanding command that exited 0: its result is posted to "/Zembrel/spool" in place
    // of the report; a failed post turns it into a report of rc 1.
    bool expand = false;
    std::string result;
};

class TestBlade : public ControlActions {
public:
    // eventLog is the farm's, shared by its blades; seed draws simulated run times.
    TestBlade(const TestBladeOptions& options, const std::string& name, bool simulated,
              TestBladeEventLog* eventLog, unsigned seed);
    ~TestBlade();
    TestBlade(const TestBlade&) = delete;
    TestBlade& operator=(const TestBlade&) = delete;

    // Reaps ended commands, notes first output, frees expired holds.
    void Tick(double now);
    // The next request of the channel when it is idle and one is due.
    std::optional<Outgoing> NextRequest(Channel channel, double now);
    // The reply to the channel's request; ok false when there was no whole reply.
    void OnReply(Channel channel, bool ok, const HttpReply& reply, double now);

    const std::string& Name() const { return name_; }
    const std::string& Stamp() const { return stamp_; }
    const std::string& Profile() const { return profile_; }
    int FreeSlots() const;
    size_t RunningCount() const { return running_.size(); }
    size_t HoldCount() const { return holds_.size(); }
    size_t PendingExits() const { return exits_.size(); }
    // Exit reports the engine answered with -91 or 400: given up, never applied.
    int UnappliedExits() const { return unapplied_; }
    // The earliest time something of this blade falls due (for the farm's sleep).
    double NextDue() const;
    // A sweep ("/blade/jdelete") naming commands of job jid: cids is "cid.rev,..." (the
    // revision may be missing). Running ones get SIGTERM and report their exits with
    // "swept=1"; holds of a named cid are freed without a report. Returns how many were named.
    int Sweep(unsigned long long jid, const std::string& cids) override;
    // "/blade/ctrl?wake=1": the next work request goes out at once.
    void Wake() override { nextAsk_ = 0; }
    // "/blade/ctrl?nimby=": sent in the requests from now on.
    void SetNimby(const std::string& value) override { options_.nimby = value; }
    const std::string& Nimby() const { return options_.nimby; }
    // The "lp" sent; the farm sets the port its listener got.
    void SetListenPort(int port) { options_.listenPort = port; }
    // Ends every running command (SIGTERM) and drops holds; used at shutdown.
    void KillAll();

private:
    struct Running {
        BladeCmd cmd;
        pid_t pid = -1;
        double end = 0;  // simulated
        std::string logPath;
        bool outputNoted = false;
        bool swept = false;
    };
    struct Hold {
        BladeCmd cmd;
        double until = 0;
    };

    std::string statusQuery(double now, bool withNote) const;
    std::string request(const std::string& pathAndQuery) const;
    void onConfig(bool ok, const HttpReply& reply, double now);
    void onWork(bool ok, const HttpReply& reply, double now);
    void onExit(bool ok, const HttpReply& reply, double now);
    void onExpand(bool ok, const HttpReply& reply, double now);
    void start(const BladeCmd& cmd, double now);
    void finish(size_t index, int rc, int flg, double now);

    TestBladeOptions options_;
    std::string name_;
    bool simulated_;
    TestBladeEventLog* eventLog_;
    std::mt19937 random_;
    double started_ = 0;
    int ncpu_ = 1;
    std::string osinfo_, hboot_;
    // Load, memory and disk as sent, read again at most once a second.
    mutable double figuresAt_ = -1;
    mutable std::string cpu_, mem_, disk_;

    std::string stamp_;    // "X-Zembrel-Lmt" of the last "blade.config"
    std::string profile_;
    bool needConfig_ = true;
    bool startingSent_ = false;
    double nextConfig_ = 0, nextPulse_ = 0, nextAsk_ = 0;

    std::vector<Running> running_;
    std::vector<Hold> holds_;
    std::deque<BladeCmd> cstatus_;
    std::deque<ExitRecord> exits_;
    int unapplied_ = 0;
    std::optional<RequestKind> inFlight_[2];
};

}  // namespace testblade
