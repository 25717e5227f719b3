// VrdJob: the dispatch tests of a whole job: whether it may dispatch now, whether a blade's
// profile and nimby state admit it, the per-command test loop and the assignment.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdDispatchNotes.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdLimitDict.h"
#include "dispatch/VrdProfileSummary.h"
#include "dispatch/VrdRefusalMemo.h"
#include "dispatch/VrdWalkDigest.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmTokens.h"
#include "queue/VrdQueueEditor.h"
#include "users/VrdUsers.h"

namespace {

constexpr int kProbeCountEnough = 100;
constexpr int16_t kExitCodeNoServiceKey = 109;

// The users registry that judges profile access. An engine-less program (a test, a tool)
// has no crews: its stand-in registry admits by login patterns only.
VrdUsers* usersRegistry()
{
    VrdQueueEditor* editor = VrdQueueEditor::s_theQueueEditor;
    if (editor != nullptr && editor->engine != nullptr && editor->engine->GetUsers() != nullptr)
        return editor->engine->GetUsers();
    static VrdUsers* standIn = new VrdUsers(std::string());
    return standIn;
}

// The queue editor's profile serial when `stamp` is its profile stamp and not empty (an
// empty copy is never current), else 0.
uint32_t editorProfileSerial(const std::string& stamp)
{
    VrdQueueEditor* editor = VrdQueueEditor::s_theQueueEditor;
    if (editor == nullptr) return 0;
    editor->AssertJobSetLockHeld();
    if (&stamp != &editor->profileStamp || stamp.empty()) return 0;
    return editor->profileStampSerial;
}

// Whether the texts are equal; short stamps and names are compared in line, without the
// library's length and compare calls (a pass compares them for every job).
bool sameText(const std::string& text, const char* other)
{
    const size_t size = text.size();
    const char* const data = text.data();
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != other[i]) return false;
    }
    return other[size] == '\0';
}

// Whether the name held in `held` (NUL-terminated, shorter than N) is `name`.
template <size_t N>
bool shortNameIs(const char (&held)[N], const char* name)
{
    for (size_t i = 0; i < N; ++i) {
        if (held[i] != name[i]) return false;
        if (held[i] == '\0') return true;
    }
    return false;
}

// Whether ";name;" occurs in the profile list, without building the framed text.
bool profileListed(const std::string& list, const char* name)
{
    const size_t length = strlen(name);
    for (size_t at = list.find(name); at != std::string::npos; at = list.find(name, at + 1)) {
        if (at > 0 && list[at - 1] == ';' && at + length < list.size() && list[at + length] == ';')
            return true;
    }
    return false;
}

// Asks for a command's fields ahead of its test.
void prefetchCmd(const VrdCmd* cmd)
{
    const char* from = reinterpret_cast<const char*>(cmd);
    for (size_t offset = 0; offset < sizeof(VrdCmd); offset += 64) __builtin_prefetch(from + offset);
}

// Asks for what the cached check of a command's limit list reads.
void prefetchLimitList(const VrdCmdLimitList* list)
{
    const char* from = reinterpret_cast<const char*>(list);
    for (size_t offset = 0; offset < sizeof(VrdCmdLimitList); offset += 64) __builtin_prefetch(from + offset);
}

}  // namespace

const char* VrdJob::CheckDispatchable(long now, std::string& noteOut)
{
    const VrdCmdState entryState = state;
    // A pass tests every job: the task id lists are read only when one waits.
    if (taskIdsPending) FlushNewReadyStateToDB(false);

    const char* reason = nullptr;
    if (deleting) {
        reason = "job is being deleted";
    } else if (restarting) {
        reason = "job is being restarted";
    } else if (paused) {
        reason = "job is paused";
    } else if (now < afterTime) {
        const time_t start = static_cast<time_t>(afterTime);
        struct tm local;
        char when[64] = "";
        if (localtime_r(&start, &local) != nullptr) strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S", &local);
        noteOut = std::string("job not scheduled to start until after ") + when;
        reason = noteOut.c_str();
    } else if (maxActive > 0 && assignedCmds.size() >= static_cast<size_t>(maxActive)) {
        reason = "job's MaxActive count already reached";
    } else if (!afterJids.empty()) {
        noteOut = "job is waiting for another job to complete: " + afterJidText;
        reason = noteOut.c_str();
    }

    if (reason == nullptr) {
        if (readyRebuild != 0) {
            const unsigned int mode = readyRebuild;
            readyRebuild = 0;
            FindReadyCmds(mode != 1, false, mode == 3);
        }
        switch (entryState) {
        case Done: reason = "job is done"; break;
        case Error: reason = "job is stalled due to errors"; break;
        case Active:
        case Cleaning: reason = "no remaining queueable commands"; break;
        default: break;
        }
    }
    if (reason == nullptr) return nullptr;
    UpdateRefusalNote(reason);
    return reason;
}

const char* VrdJob::CheckBladeAccess(const char* profileName, const char* bladeStamp,
                                     ZmTokenList& nimbyNames, std::string& currentStamp,
                                     std::map<std::string, VrdProfileSummary*>* profiles,
                                     std::string& noteOut)
{
    noteOut.clear();
    // Against the queue editor's own stamp its serial tells whether the job's copy is current
    // (a pass asks every job); the texts decide otherwise.
    const uint32_t serial = editorProfileSerial(currentStamp);
    const bool serialCurrent = serial != 0 && profileSerial == serial;
    if (!serialCurrent) {
        if (profileStamp.empty() || profileStamp != currentStamp)
            CacheProfilePermissions(currentStamp, profiles);
        else
            profileSerial = serial;
    }
    if (profileName == nullptr) profileName = "";
    if (bladeStamp == nullptr) bladeStamp = "";

    if (bladeStamp[0] == '*' || sameText(serialCurrent ? currentStamp : profileStamp, bladeStamp)) {
        // The same profile as the pass before: the list (out of the pass's lines) is not
        // read again.
        if (!accessKnown || !shortNameIs(accessProfile, profileName)) {
            const size_t length = strlen(profileName);
            const bool keep = length < sizeof accessProfile;
            accessNone = allowedProfiles.empty();
            accessListed = !accessNone && profileListed(allowedProfiles, profileName);
            accessKnown = keep;
            if (keep) memcpy(accessProfile, profileName, length + 1);
        }
        if (accessNone) {
            noteOut = "job does not match any profile 'Access' criteria";
        } else if (!accessListed) {
            noteOut += "no job owner Crew access for blade profile: ";
            noteOut += profileName;
        }
        if (!nimbyNames.empty() && noteOut.empty()) {
            noteOut = "job does not pass nimby filter";
            for (const std::string& name : nimbyNames) {
                if (name == owner || name == spoolHost) {
                    noteOut.clear();
                    break;
                }
            }
        }
    } else {
        noteOut = "error testing job permissions in blade.config";
    }
    if (noteOut.empty()) return nullptr;
    UpdateRefusalNote(noteOut.c_str());
    return noteOut.c_str();
}

void VrdJob::CacheProfilePermissions(std::string& currentStamp,
                                     std::map<std::string, VrdProfileSummary*>* profiles)
{
    if (profiles == nullptr) return;
    profileStamp = currentStamp;
    profileSerial = editorProfileSerial(currentStamp);
    allowedProfiles.clear();
    accessKnown = 0;
    VrdUsers* users = usersRegistry();
    std::list<std::string> crewList(crews.begin(), crews.end());
    for (const auto& [name, summary] : *profiles) {
        if (summary != nullptr && users->CheckProfileAccess(summary->access, owner.c_str(), &crewList)) {
            allowedProfiles += ';';
            allowedProfiles += name;
        }
    }
    allowedProfiles += ';';
    zmLog(kZmLogTrace, "profiles match /%s/J%llu = %s\n", owner.c_str(), static_cast<unsigned long long>(jid),
          allowedProfiles.c_str());
}

int VrdJob::TestForAssignment(VrdRequest*& req, bool nimbyLocalOnly, int freeSlots, int bladeSlots,
                              int maxTests, const char* jobLabel, std::vector<const char*>& bladeLimitKeys,
                              LmtOverflowCache* cache, VrdRequest** out)
{
    VrdReadyCmdSet& reps = GetDistinctReadyCmds();
    if (reps.empty()) return -1;

    // A blade of the same kind was refused this unchanged job lately: the same answer.
    VrdQueueEditor* editor = VrdQueueEditor::s_theQueueEditor;
    VrdRefusalMemo* memo = editor != nullptr ? editor->refusalMemo.get() : nullptr;
    VrdLimitDict* limits = editor != nullptr ? editor->limitDict.get() : nullptr;
    const LmtIncrMode passMode = cache != nullptr ? cache->mode : LmtIncrDeferBorrow;
    const long now = static_cast<long>(req->handlingTime);
    VrdRefusalView* view =
        memo != nullptr ? memo->ViewFor(req, nimbyLocalOnly, freeSlots, bladeSlots, maxTests, bladeLimitKeys) : nullptr;
    if (view != nullptr) {
        if (const std::string* known = memo->Lookup(this, view, req, passMode, now, limits)) {
            vrdNoteRefusal(req, *known);
            return 0;
        }
        view->BeginWalk();
    }
    const uint64_t stampAtStart = dispatchStamp;

    bool overflowFound = false;
    int tests = 0;
    // The requirements this walk's categories share, each tested once; not while the log
    // takes "TRACE" lines, which every test writes.
    static thread_local VrdWalkDigest walkDigest;
    walkDigest.Clear();
    VrdWalkDigest* digest =
        (memo == nullptr || memo->shareWalkTests) && !zmLogTestLogLevel(kZmLogTrace) ? &walkDigest : nullptr;

    // The representatives in test order, so that the commands a few tests ahead can be asked
    // for from memory while one is tested: each is a cache miss of its own. Every branch
    // that changes the categories (and so empties `reps`) leaves the loop, so the copy is
    // the set as the loop would have walked it.
    static thread_local std::vector<VrdCmd*> walk;
    walk.assign(reps.begin(), reps.end());
    // The limits registry's lock, kept from one category's limit test to the next; given up
    // before anything but a command's match and limit tests.
    std::optional<VrdLimitDict::LockKeeper> keptLimits;
    if (digest != nullptr) keptLimits.emplace();
    auto releaseLimits = [&keptLimits] {
        if (keptLimits) keptLimits->Release();
    };
    constexpr size_t kPrefetchAhead = 2;
    for (size_t i = 0; i < walk.size() && i < kPrefetchAhead; ++i) prefetchCmd(walk[i]);
    for (size_t at = 0; at < walk.size(); ++at) {
        if (at + kPrefetchAhead < walk.size()) prefetchCmd(walk[at + kPrefetchAhead]);
        // The next command's limit list and matched keys, its record asked for a test earlier.
        if (at + 1 < walk.size()) {
            const VrdCmd* next = walk[at + 1];
            if (next->limitList != nullptr) prefetchLimitList(next->limitList.get());
            __builtin_prefetch(next->matchedKeys.data());
        }
        VrdCmd* cmd = walk[at];
        if (maxTests >= 0 && tests >= maxTests) {
            vrdNoteRefusal(req, "exceeded MaxAssignerCmdTestsPerJob");
            break;
        }
        ++tests;
        if (vrdDispatchTraced(req)) {
            char label[24];
            snprintf(label, sizeof label, "C%d", cmd->cid);
            req->TracerLog(" check", label);
        }
        if (cmd->exitKind == kVrdExitRetryPending) {
            vrdNoteRefusal(req, "  command is pending auto-retry after a previous exit with error");
            continue;
        }
        if (cmd->state != Ready) {
            char label[24];
            if (jobLabel == nullptr) {
                snprintf(label, sizeof label, "J%llu", static_cast<unsigned long long>(jid));
                jobLabel = label;
            }
            zmLog(kZmLogInfo, "assigner Cmd not Ready? J%s/T%d/C%d st=%d,%d ns=%d c=%s", jobLabel,
                  cmd->task != nullptr ? cmd->task->tid : -1, cmd->cid, static_cast<int>(cmd->state),
                  cmd->task != nullptr ? static_cast<int>(cmd->task->state) : -1,
                  static_cast<int>(readyCategories.size()), cmd->argv.c_str());
            vrdNoteRefusal(req, "assigner internal error, csig changed?");
            releaseLimits();
            RemoveReadyCmd(cmd, true);
            distinctReadyCmds.clear();
            break;
        }
        if (nimbyLocalOnly && !cmd->local) {
            vrdNoteRefusal(req, "  blade nimby mode accepts local Cmds only, no RemoteCmds");
            continue;
        }
        // A local command's match may end a held blade's gathering.
        if (cmd->local) releaseLimits();
        const int how = cmd->MatchesRequest(req, freeSlots, digest);
        if (how == -4) {
            // It can never run: no service key of its own nor of the job.
            releaseLimits();
            cmd->exitCode = kExitCodeNoServiceKey;
            cmd->exitKind = kVrdExitExited;
            cmd->CmdUpdateState(Error, req, false);
            RemoveReadyCmd(cmd, false);
            if (cmd->task != nullptr) cmd->task->TaskTransitionState(Error, req, cmd, false, false);
            break;
        }
        if (how <= 0) continue;

        const LmtIncrMode mode = cache != nullptr ? cache->mode : LmtIncrDeferBorrow;
        const int r = cmd->TestAndIncrLimits(this, req, bladeLimitKeys, bladeSlots, mode, false, digest);
        if (r == 3) {
            auto category = readyCategories.find(cmd->GetCategorySignatureHash());
            req->dispositionLevel += category != readyCategories.end() ? static_cast<int>(category->second.size()) : 1;
            if (req->dispositionLevel >= kProbeCountEnough) break;
            continue;
        }
        if (r == -2) {
            if (cache != nullptr && cache->cmd == nullptr) {
                cache->cmd = cmd;
                cache->local = how == CmdMatchLocal;
                cache->mode = LmtIncrNominal;
                overflowFound = true;
            }
            continue;
        }
        if (r == 1) {
            releaseLimits();
            return AssignOneCmd(cmd, static_cast<CmdMatchCode>(how), req, bladeSlots, out);
        }
    }
    releaseLimits();
    if (overflowFound) return -2;
    if (view != nullptr && !req->payload.empty())
        memo->Record(this, view, req, stampAtStart, passMode, now, req->payload, limits);
    return 0;
}

int VrdJob::AssignOneCmd(VrdCmd* cmd, CmdMatchCode how, VrdRequest* req, int /*bladeSlots*/, VrdRequest** out)
{
    VrdRequest* held = cmd->HoldingCheck(req, how);
    if (held != nullptr) {
        if ((held->flags & kVrdReqHoldReleased) == 0) return 2;
        if (held != req && out != nullptr) {
            *out = held;
            req = held;
        }
    }
    RemoveReadyCmd(cmd, false);
    ++cmd->rev;
    cmd->CmdUpdateState(Active, req, true);
    // A command with its task and job has just been snapshotted on req by the state change;
    // only the mark is left.
    if (cmd->task != nullptr && cmd->ownerJob != nullptr)
        req->flags |= kVrdReqDispatching;
    else
        req->SnapshotCmd(cmd, 1);
    AddAssignedCmd(cmd, req->handlingTime);
    UpdateRefusalNote("active");
    if (cmd->task != nullptr) cmd->task->TaskTransitionState(Active, req, cmd, false, false);
    return 1;
}
