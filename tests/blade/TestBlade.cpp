/*
 * Plays one worker blade towards the engine without touching the network itself: the caller takes
 * a request from NextRequest, delivers it and hands the answer, or its failure, to OnReply. One
 * channel fetches the configuration, pulses and asks for commands; the report channel sends output
 * notes, exits and expand results. Tick joins the two by noticing ended commands and queueing
 * their reports. No report or ask goes out before a configuration answer has brought the stamp.
 * Nothing here locks, so calls on one object have to come one at a time.
 */
#include "TestBlade.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace testblade {
namespace {

constexpr char kVersion[] = "zembrel-test-blade-1.0";
// Stands in "acids" when no command runs, so that the parameter is not sent empty.
constexpr char kNoCommands[] = "_";
constexpr char kExpandType[] = "application/zembrel-expand";

std::string Fixed(double value)
{
    char text[64];
    snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Walks the file word by word and takes the word after "btime". Empty when the file cannot be
// read, and statusQuery then leaves "hboot" out.
std::string BootTime()
{
    std::ifstream in("/proc/stat");
    std::string word;
    while (in >> word) {
        if (word == "btime" && in >> word) return word;
    }
    return std::string();
}

// The child's rc as the engine wants it: the exit status, or minus the signal.
int ExitCodeOf(int status)
{
    // A command ended by SIGTERM gives -15, one that exits with 3 gives 3.
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Where a command runs: its "udir" when that is a directory, else where the blade runs.
std::string RunDir(const BladeCmd& cmd)
{
    struct stat st;
    // An empty result tells Spawn not to change directory and finish to take a file name as it
    // stands.
    const bool ok = !cmd.udir.empty() && stat(cmd.udir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return ok ? cmd.udir : std::string();
}

// A file that cannot be opened reads as empty text, so an expand result may be empty.
std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing file counts as empty: for the callers both mean "no output yet".
long long FileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// fork/exec of argv without a shell; stdout and stderr to the log, stdin from /dev/null.
// Everything the child needs is made before fork, so the child only calls what is safe
// after fork in a threaded process.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath,
            const std::string& dir)
{
    // Close-on-exec keeps this descriptor out of the command and out of others forked meanwhile.
    // The copies dup2 makes on 0, 1 and 2 lack the flag and so survive the exec.
    const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) {
        perror(logPath.c_str());
        return -1;
    }
    const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The pointers lead into argv's own strings, which outlive the fork; the null ends the list
    // for execvp.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (nullFd >= 0) dup2(nullFd, 0);
        dup2(logFd, 1);
        dup2(logFd, 2);
        if (!dir.empty() && chdir(dir.c_str()) != 0) {
            // Runs where the blade runs; the log says why.
            static const char kNoDir[] = "zembrel-test-blade: cannot enter the command's directory\n";
            if (write(2, kNoDir, sizeof kNoDir - 1) < 0) _exit(127);
        }
        execvp(args[0], args.data());
        static const char kNoExec[] = "zembrel-test-blade: exec failed\n";
        if (write(2, kNoExec, sizeof kNoExec - 1) < 0) _exit(127);
        // Reached only when the exec failed. _exit skips the exit handlers and the stdio buffers
        // the child inherited from the parent, which would otherwise run or be written twice.
        _exit(127);
    }
    close(logFd);
    if (nullFd >= 0) close(nullFd);
    if (pid < 0) perror("fork");
    return pid;
}

}  // namespace

TestBlade::TestBlade(const TestBladeOptions& options, const std::string& name, bool simulated,
                     TestBladeEventLog* eventLog, unsigned seed)
    : options_(options), name_(name), simulated_(simulated), eventLog_(eventLog), random_(seed)
{
    // sysconf gives -1 when it cannot tell; the blade then claims one CPU.
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    ncpu_ = cpus > 0 ? static_cast<int>(cpus) : 1;
    struct utsname un;
    if (uname(&un) == 0) osinfo_ = un.release;
    hboot_ = BootTime();
}

TestBlade::~TestBlade() { KillAll(); }

// Holds take slots just as running commands do: of 4 slots, a running command of 2 and a hold of 1
// leave 1. Commands that together take more than the blade has give 0, not a negative count.
int TestBlade::FreeSlots() const
{
    int used = 0;
    for (const Running& r : running_) used += r.cmd.slots;
    for (const Hold& h : holds_) used += h.cmd.slots;
    return std::max(0, options_.slots - used);
}

std::string TestBlade::request(const std::string& pathAndQuery) const
{
    return BuildGetRequest(options_.host, options_.port, pathAndQuery, stamp_);
}

// The load, memory and disk figures are kept between calls, so this const method still updates
// members.
std::string TestBlade::statusQuery(double now, bool withNote) const
{
    const int free = FreeSlots();
    QueryText q;
    // Free, total and used slots: one single-slot command on a blade of 4 gives "3,4,1". Used is
    // total minus free, so the three agree even when commands take more than the total.
    q.Add("sa", std::to_string(free) + "," + std::to_string(options_.slots) + "," +
                    std::to_string(options_.slots - free));
    q.Add("nCPUs", ncpu_);
    // Measured again only when the last figures are at least a second old; asks that follow each
    // other quickly reuse them.
    if (now - figuresAt_ >= 1) {
        figuresAt_ = now;
        double load[1] = {0};
        if (getloadavg(load, 1) < 1) load[0] = 0;
        cpu_ = Fixed(load[0]);
        // Free pages times page size, in units of 2^30 bytes: 262144 pages of 4096 bytes give
        // "1.00".
        const double pages = static_cast<double>(sysconf(_SC_AVPHYS_PAGES));
        mem_ = Fixed(pages * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0 * 1024.0));
        struct statvfs fs;
        disk_ = statvfs(options_.logDir.c_str(), &fs) != 0
                    ? std::string()
                    : Fixed(static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) /
                            (1024.0 * 1024.0 * 1024.0));
    }
    q.Add("cpu", cpu_);
    q.Add("mem", mem_);
    if (!disk_.empty()) q.Add("disk", disk_);
    // Counted from the first Tick or NextRequest, not from construction.
    q.Add("uptime", static_cast<long long>(now - started_));
    q.Add("bvers", kVersion);
    if (!profile_.empty()) q.Add("pnm", profile_);
    q.Add("ostype", "linux");
    if (!osinfo_.empty()) q.Add("osinfo", osinfo_);
    if (!hboot_.empty()) q.Add("hboot", hboot_);
    // Running commands as jid:cid.rev, for example "12:1.1,12:2.1". Holds are left out, though
    // they do lower the free slots above.
    std::string acids;
    for (const Running& r : running_) {
        if (!acids.empty()) acids += ',';
        acids += std::to_string(r.cmd.jid) + ":" + std::to_string(r.cmd.cid) + "." +
                 std::to_string(r.cmd.rev);
    }
    q.Add("acids", acids.empty() ? kNoCommands : acids);
    if (!options_.nimby.empty()) q.Add("nimby", options_.nimby);
    q.Add("hnm", name_);
    q.Add("lp", options_.listenPort);
    if (withNote) q.Add("note", "starting");
    return q.Text();
}

// The earliest time at which Tick or NextRequest may have something to do; a time already past,
// such as 0, means at once. While the configuration is needed, pulses and asks do not count.
double TestBlade::NextDue() const
{
    double due = needConfig_ ? nextConfig_ : std::min(nextPulse_, nextAsk_);
    // A simulated command knows its end. A real one has to be polled with waitpid, so it makes the
    // blade due at once.
    for (const Running& r : running_) due = std::min(due, simulated_ ? r.end : 0.0);
    for (const Hold& h : holds_) due = std::min(due, h.until);
    for (const ExitRecord& e : exits_) due = std::min(due, e.nextTry);
    if (!cstatus_.empty()) due = 0;
    return due;
}

void TestBlade::Tick(double now)
{
    if (started_ == 0) started_ = now;
    // finish erases entry i and the next one moves into its place, so i advances only past
    // commands that still run.
    for (size_t i = 0; i < running_.size();) {
        Running& r = running_[i];
        if (simulated_) {
            if (now >= r.end) {
                finish(i, r.swept ? -SIGTERM : 0, 0, now);
                continue;
            }
            ++i;
            continue;
        }
        // The first output seen queues a single cstatus for the command.
        if (!r.outputNoted && FileSize(r.logPath) > 0) {
            r.outputNoted = true;
            cstatus_.push_back(r.cmd);
        }
        int status = 0;
        // WNOHANG gives 0 while the command runs. A command that could not be spawned has no pid
        // and falls through to rc 127, as does a failed wait.
        const pid_t got = r.pid > 0 ? waitpid(r.pid, &status, WNOHANG) : -1;
        if (got == 0) {
            ++i;
            continue;
        }
        const int rc = got == r.pid ? ExitCodeOf(status) : 127;
        finish(i, rc, FileSize(r.logPath) > 0 ? 1 : 0, now);
    }
    // An expired hold gives its slots back without any report.
    holds_.erase(std::remove_if(holds_.begin(), holds_.end(),
                                [now](const Hold& h) { return now >= h.until; }),
                 holds_.end());
}

void TestBlade::finish(size_t index, int rc, int flg, double now)
{
    // Moved out before the erase, since the entry is still needed for the log line and the report.
    Running r = std::move(running_[index]);
    running_.erase(running_.begin() + static_cast<long>(index));
    if (eventLog_ != nullptr) eventLog_->End(now, name_, r.cmd.jid, r.cmd.cid, r.cmd.rev, rc);
    ExitRecord e;
    e.cmd = r.cmd;
    e.rc = rc;
    e.flg = flg;
    e.swept = r.swept;
    // Only a command that succeeded is expanded; a failed one sends a plain exit.
    if (rc == 0 && !r.cmd.expands.empty()) {
        // The result: the command's output, or the file it names (in the command's directory).
        const std::string& name = r.cmd.expands;
        const std::string dir = RunDir(r.cmd);
        e.expand = true;
        // With "out.json" and the directory /tmp/j this reads /tmp/j/out.json; an absolute name is
        // read as it stands.
        e.result = name == "1"                         ? ReadWhole(r.logPath)
                   : name[0] == '/' || dir.empty() ? ReadWhole(name)
                                                   : ReadWhole(dir + "/" + name);
    }
    e.nextTry = now;
    e.backoff = options_.retryMinSecs;
    exits_.push_back(std::move(e));
}

void TestBlade::start(const BladeCmd& cmd, double now)
{
    Running r;
    r.cmd = cmd;
    if (eventLog_ != nullptr) eventLog_->Start(now, name_, cmd.jid, cmd.cid, cmd.rev);
    if (simulated_) {
        // The distribution needs its upper bound not below the lower one: runMin 2 with runMax 1
        // draws 2.
        std::uniform_real_distribution<double> draw(options_.runMin,
                                                    std::max(options_.runMin, options_.runMax));
        r.end = now + draw(random_);
    } else {
        // Gives names such as "bladeA-J12-C1.2.log". The blade name keeps blades sharing a
        // directory apart, the revision keeps the runs of one command apart.
        char file[160];
        snprintf(file, sizeof file, "-J%llu-C%d.%d.log", cmd.jid, cmd.cid, cmd.rev);
        r.logPath = options_.logDir + "/" + name_ + file;
        // A failed spawn is still entered as running, so that Tick ends it with 127 and the engine
        // hears of it.
        r.pid = Spawn(cmd.argv, r.logPath, RunDir(cmd));
    }
    running_.push_back(std::move(r));
}

std::optional<Outgoing> TestBlade::NextRequest(Channel channel, double now)
{
    // One request per channel at a time. The mark set through this reference stays until OnReply
    // clears it, so every request handed out needs its OnReply, also when delivery failed;
    // otherwise the channel stays silent.
    std::optional<RequestKind>& busy = inFlight_[static_cast<int>(channel)];
    if (busy) return std::nullopt;
    if (started_ == 0) started_ = now;
    Outgoing out;
    if (channel == Channel::Report) {
        // Reports wait for the stamp, so that every one carries it.
        if (needConfig_ && stamp_.empty()) return std::nullopt;
        // Output notes go before exits, so a command's note is sent before its exit report.
        if (!cstatus_.empty()) {
            const BladeCmd& c = cstatus_.front();
            QueryText q;
            q.Add("q", "cstatus").Add("jid", static_cast<long long>(c.jid)).Add("tid", c.tid);
            q.Add("cid", c.cid).Add("rev", c.rev).Add("flg", 1).Add("hnm", name_);
            q.Add("lp", options_.listenPort);
            out = {RequestKind::CStatus, request("/Zembrel/task?" + q.Text())};
            // c refers to the front element, so the request text has to be built before this.
            cstatus_.pop_front();
        } else {
            // A report waiting out its backoff does not block those behind it: with A due in 2 s
            // and B due now, B is sent and the queue becomes B, A.
            auto due = std::find_if(exits_.begin(), exits_.end(),
                                    [now](const ExitRecord& e) { return e.nextTry <= now; });
            if (due == exits_.end()) return std::nullopt;
            // The report under way goes first in the queue; its answer is about it.
            std::rotate(exits_.begin(), due, due + 1);
            const ExitRecord& e = exits_.front();
            QueryText q;
            if (e.expand) {
                q.Add("expanded", 1).Add("jid", static_cast<long long>(e.cmd.jid));
                q.Add("tid", e.cmd.tid).Add("cid", e.cmd.cid).Add("rev", e.cmd.rev);
                q.Add("blocking", 1);
                out = {RequestKind::Expand,
                       BuildPostRequest(options_.host, options_.port, "/Zembrel/spool?" + q.Text(),
                                        kExpandType, e.result, stamp_)};
                busy = out.kind;
                return out;
            }
            q.Add("q", "exitcode").Add("jid", static_cast<long long>(e.cmd.jid)).Add("tid", e.cmd.tid);
            q.Add("cid", e.cmd.cid).Add("rev", e.cmd.rev).Add("rc", e.rc).Add("flg", e.flg);
            q.Add("hnm", name_).Add("lp", options_.listenPort);
            if (e.swept) q.Add("swept", 1);
            if (!profile_.empty()) q.Add("pnm", profile_);
            out = {RequestKind::Exit, request("/Zembrel/task?" + q.Text())};
        }
        busy = out.kind;
        return out;
    }
    // In order of precedence: configuration, pulse, ask for work.
    if (needConfig_) {
        if (now < nextConfig_) return std::nullopt;
        const int free = FreeSlots();
        QueryText q;
        q.Add("bvers", kVersion).Add("hnm", name_).Add("lp", options_.listenPort);
        q.Add("sa", std::to_string(free) + "," + std::to_string(options_.slots) + "," +
                        std::to_string(options_.slots - free));
        q.Add("nCPUs", ncpu_);
        // The file named as the bare first item: with "bvers" the engine also registers
        // the blade from this fetch.
        out = {RequestKind::Config, request("/Zembrel/config?blade.config&" + q.Text())};
    } else if (!startingSent_ || now >= nextPulse_) {
        // Until a first pulse has been answered nothing else goes out here, so the engine gets the
        // "starting" note before any ask.
        if (!startingSent_ && now < nextPulse_) return std::nullopt;
        out = {RequestKind::Pulse,
               request("/Zembrel/btrack?q=bpulse&" + statusQuery(now, !startingSent_))};
    } else if (FreeSlots() > 0 && now >= nextAsk_) {
        QueryText q;
        q.Add("q", "nextcmd");
        if (!options_.svckeys.empty()) q.Add("svckeys", options_.svckeys);
        if (!options_.udi.empty()) q.Add("udi", options_.udi);
        out = {RequestKind::NextCmd, request("/Zembrel/task?" + q.Text() + "&" + statusQuery(now, false))};
    } else {
        return std::nullopt;
    }
    busy = out.kind;
    return out;
}

void TestBlade::OnReply(Channel channel, bool ok, const HttpReply& reply, double now)
{
    std::optional<RequestKind>& busy = inFlight_[static_cast<int>(channel)];
    // An answer with no request under way is ignored.
    if (!busy) return;
    const RequestKind kind = *busy;
    busy.reset();
    switch (kind) {
    case RequestKind::Config:
        onConfig(ok, reply, now);
        break;
    case RequestKind::Pulse:
        // The engine wants the configuration fetched again. Reports go on meanwhile with the old
        // stamp.
        if (ok && reply.status == 412) {
            needConfig_ = true;
            nextConfig_ = now;
        }
        // Any answer counts as delivered, whatever its status; only a pulse without one is
        // repeated after the shorter or longer waitSecs, still with its note if it was the first.
        if (ok) startingSent_ = true;
        nextPulse_ = now + (ok ? options_.pulseSecs : options_.waitSecs);
        break;
    case RequestKind::NextCmd:
        onWork(ok, reply, now);
        break;
    case RequestKind::CStatus:
        break;  // only marks the log; a lost one is not sent again
    case RequestKind::Exit:
        onExit(ok, reply, now);
        break;
    case RequestKind::Expand:
        onExpand(ok, reply, now);
        break;
    }
}

void TestBlade::onConfig(bool ok, const HttpReply& reply, double now)
{
    // The stamp goes into every later request, so an answer without one is treated like a failed
    // fetch and tried again.
    const std::string stamp = ok ? reply.Header("X-Zembrel-Lmt") : std::string();
    if (!ok || reply.status != 200 || stamp.empty()) {
        nextConfig_ = now + options_.waitSecs;
        return;
    }
    stamp_ = stamp;
    profile_ = options_.profile.empty() ? FirstProfileName(reply.body) : options_.profile;
    needConfig_ = false;
    nextAsk_ = now;
}

void TestBlade::onWork(bool ok, const HttpReply& reply, double now)
{
    if (!ok) {
        nextAsk_ = now + options_.waitSecs;
        return;
    }
    WorkReply work = ParseWorkReply(reply);
    switch (work.kind) {
    case WorkKind::Dispatch:
        start(work.cmd, now);
        // Asks again at once, so that the remaining free slots fill without waiting.
        nextAsk_ = now;
        break;
    case WorkKind::Hold:
        // Keeps the slots taken until holdSecs have passed or a sweep names the command.
        holds_.push_back({work.cmd, now + options_.holdSecs});
        nextAsk_ = now;
        break;
    case WorkKind::Refetch:
        needConfig_ = true;
        nextConfig_ = now;
        break;
    case WorkKind::Wait:
    case WorkKind::Broken:
        nextAsk_ = now + options_.waitSecs;
        break;
    }
}

void TestBlade::onExit(bool ok, const HttpReply& reply, double now)
{
    if (exits_.empty()) return;
    // Still the record that was sent: NextRequest moved it to the front, and finish only appends
    // at the back.
    ExitRecord& e = exits_.front();
    ++e.attempts;
    const ExitAck ack = ok ? ClassifyExitAck(reply) : ExitAck::Again;
    if (ack == ExitAck::Again) {
        // The wait doubles up to the maximum: with 0.2 and 1 it runs 0.2, 0.4, 0.8, 1, 1. There is
        // no limit on attempts, so an exit is kept until the engine gives a final answer.
        e.nextTry = now + e.backoff;
        e.backoff = std::min(options_.retryMaxSecs, e.backoff * 2);
        return;
    }
    // A final refusal is counted and dropped, as sending it again would not change the answer.
    if (ack != ExitAck::Recorded) {
        ++unapplied_;
        fprintf(stderr, "%s: exit of %llu.%d.%d not applied (%s)\n", name_.c_str(), e.cmd.jid,
                e.cmd.cid, e.cmd.rev, ack == ExitAck::Unapplied ? "-91" : "400");
    }
    exits_.pop_front();
}

void TestBlade::onExpand(bool ok, const HttpReply& reply, double now)
{
    if (exits_.empty()) return;
    ExitRecord& e = exits_.front();
    ++e.attempts;
    // Staged: the engine ends the command from the result itself.
    if (ok && reply.status == 200) {
        exits_.pop_front();
        return;
    }
    // The result is posted once. After a refusal or a lost answer the same record, still in front
    // and due now, goes out as a plain exit with rc 1.
    e.expand = false;
    e.result.clear();
    e.rc = 1;
    e.nextTry = now;
}

// Takes a list such as "1.2,3": revision 2 of command 1, and command 3 at any revision. Returns
// how many runs and holds matched.
int TestBlade::Sweep(unsigned long long jid, const std::string& cids)
{
    int named = 0;
    size_t at = 0;
    while (at < cids.size()) {
        size_t comma = cids.find(',', at);
        if (comma == std::string::npos) comma = cids.size();
        const std::string item = cids.substr(at, comma - at);
        at = comma + 1;
        const int cid = atoi(item.c_str());
        const size_t dot = item.find('.');
        const int rev = dot == std::string::npos ? -1 : atoi(item.c_str() + dot + 1);
        // Skips empty items and those without a positive number.
        if (cid <= 0) continue;
        for (Running& r : running_) {
            if (r.cmd.jid != jid || r.cmd.cid != cid || (rev >= 0 && r.cmd.rev != rev)) continue;
            ++named;
            r.swept = true;
            // The entry stays in running_, holding its slots, until Tick reaps the process; until
            // then the pid cannot pass to another process.
            if (r.pid > 0) kill(r.pid, SIGTERM);
            // The next Tick then ends the simulated command with -15, like a real one that was
            // killed.
            if (simulated_) r.end = 0;
        }
        // A hold carries the revision the command will have, so only the cid is compared.
        const size_t before = holds_.size();
        holds_.erase(std::remove_if(holds_.begin(), holds_.end(),
                                    [jid, cid](const Hold& h) {
                                        return h.cmd.jid == jid && h.cmd.cid == cid;
                                    }),
                     holds_.end());
        named += static_cast<int>(before - holds_.size());
    }
    return named;
}

void TestBlade::KillAll()
{
    for (Running& r : running_) {
        if (r.pid > 0) {
            kill(r.pid, SIGTERM);
            int status = 0;
            // Blocks until the command is gone, so no zombie is left behind.
            waitpid(r.pid, &status, 0);
        }
    }
    // Cleared without finish, so these commands leave neither an end event nor an exit report.
    running_.clear();
    holds_.clear();
}

}  // namespace testblade
