// One command against one blade request: blade matching (spooling host, resume pin,
// references, service keys, slots), limit tests and counts, and local multi-host commands
// holding blades.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdLimitDict.h"
#include "engine/VrdRequest.h"
#include "support/JobModelHarness.h"

namespace {

using zmtest::C;

using zmtest::BuildJob;
using zmtest::Tasks;

// The fixture works on the harness's queue editor through a reference, so what a test configures
// or counts lands in that editor's limit registry and not in a private copy. A test that counts
// limits therefore releases them before it ends.
class CmdDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The profile has to be loaded before any request is built: Blade looks up its profile in
        // this editor, and its default query names the profile "cpu".
        zmtest::LoadCpuProfile(editor);
    }

    // A blade's work request as the assigner holds it (its profile fetched).
    std::unique_ptr<VrdRequest> Blade(const char* name, const char* addr = "10.0.0.7", const char* query = "q=nextcmd&pnm=cpu")
    {
        // The port is given as 0 on purpose. The dispatch code fills in the blade's port later,
        // from "lp" in the query when it is there (9100 in the hold test) and 9005 otherwise. The
        // profile is fetched last, when query and peer are both known.
        auto req = std::make_unique<VrdRequest>("/task", query, 0.0, nullptr);
        req->SetPeerInfo(name, addr, 0);
        req->GetProfileInfo(&editor);
        return req;
    }

    // Reads the site-wide count of one limit. The return value is computed while the lock is still
    // held. Asking for a tag nobody has used creates its entry, so a limit that was never counted
    // can be checked like the others.
    int limitCount(const char* tag)
    {
        VrdLimitDict* limits = editor.limitDict.get();
        VrdLimitDict::ScopedLock hold(limits);
        return limits->findOrCreateLimitEntry(tag)->siteCount;
    }

    VrdQueueEditor& editor = zmtest::QueueEditor();
};

// Each row puts one command before one blade and checks the result together with what the match
// leaves behind: the reason in the request's payload, its status number, and the slots and keys
// written to the command.
TEST_F(CmdDispatch, MatchesRequest)
{
    auto job = BuildJob(R"J({"jid": 300, "user": "ann", "spoolhost": "spooler"})J",
                        "{" + C(1, R"J("service": "linux")J") + "," + C(2, R"J("type": "L")J") + "," +
                            C(3, R"J("service": "linux", "resumepin": 1, "blade": "bladeA")J") + "," +
                            C(4, R"J("refersto": "nope")J") + "," + C(5, R"J("id": "cref", "service": "linux")J") + "," +
                            C(6, R"J("refersto": "cref")J") + "," + C(7, R"J("refersto": "tref")J") + "," +
                            C(8, R"J("refersto": "bound")J") + "," + C(9) + "," + C(10, R"J("service": "windows")J") + "}",
                        Tasks(10), 10);
    // "tref" carries a service but no blade, so a command that refers to it matches through that
    // service: command 7 ends with "linux ".
    job->AddReferenceID("tref", "linux", 7, nullptr);
    job->AddReferenceID("bound", "", 8, nullptr);
    // The second call for the same ID completes the first with a blade and its keys. Command 8 is
    // then refused on bladeB and takes "gpu0 " as its matched keys on bladeA.
    job->AddReferenceID("bound", "gpu0 ", 0, "bladeA");

    // A null note means that the text comes from the key matcher and only its leading blanks are
    // checked. Slots of -1 and a null matched text mean that the row does not check that value.
    struct Case {
        const char* name;
        int cid;
        const char* blade;
        int minSlots, maxSlots, freeSlots;
        int result;
        const char* note;
        int slots;
        const char* matched;
    };
    // A result of 1 is a remote match, 2 a local one, and 0 or less a refusal. Slot ranges given
    // the wrong way round are exchanged: 4 and 2 become 2 to 4, so three free slots give 3, while
    // one free slot is below the minimum of 2. With 1 to 8 and five free the command takes 5, and
    // 0 to 0 takes one slot.
    const Case cases[] = {
        {"remote command", 1, "bladeB", 0, 0, 4, 1, "", 1, "linux "},
        {"local command on another host", 2, "bladeB", 0, 0, 4, -1, "cmd requires spooling host: spooler", -1, nullptr},
        {"local command on its spooling host", 2, "spooler", 0, 0, 4, 2, "", 1, "_local_"},
        {"resume pin to another blade", 3, "bladeB", 0, 0, 4, 0, "RemoteCmd -resumepin 1 requires same prior blade", -1, nullptr},
        {"resume pin to its blade", 3, "bladeA", 0, 0, 4, 1, "", 1, nullptr},
        {"unknown reference", 4, "bladeB", 0, 0, 4, -1, "'refersto' ID not found: nope", -1, nullptr},
        {"reference of an unbound command", 6, "bladeB", 0, 0, 4, -1, "cmd 'refersto' not yet bound to a blade: cref", -1, nullptr},
        {"reference of a task: its service", 7, "bladeB", 0, 0, 4, 1, "", 1, "linux "},
        {"bound reference, other blade", 8, "bladeB", 0, 0, 4, 0, nullptr, -1, nullptr},
        {"bound reference, its blade", 8, "bladeA", 0, 0, 4, 1, "", 1, "gpu0 "},
        {"no service key at all", 9, "bladeB", 0, 0, 4, -4, "RemoteCmd requires -service key", -1, nullptr},
        {"service key does not match", 10, "bladeB", 0, 0, 4, 0, nullptr, -1, ""},
        {"slots swapped, three free", 1, "bladeB", 4, 2, 3, 1, "", 3, nullptr},
        {"slots swapped, one free", 1, "bladeB", 4, 2, 1, -1, "not enough slots available", -1, nullptr},
        {"no free slots", 1, "bladeB", 0, 0, 0, -1, "no slots actually available", -1, nullptr},
        {"maximum above the free slots", 1, "bladeB", 1, 8, 5, 1, "", 5, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrdCmd* cmd = job->cmdById(c.cid);
        // Several rows share command 1, so the slot range and the two values a match writes are
        // set again before each row. Otherwise a refused row could pass or fail on what an earlier
        // match left.
        cmd->minSlots = static_cast<uint16_t>(c.minSlots);
        cmd->maxSlots = static_cast<uint16_t>(c.maxSlots);
        cmd->slotsInUse = 0;
        cmd->matchedKeys.clear();
        auto req = Blade(c.blade);
        EXPECT_EQ(cmd->MatchesRequest(req.get(), c.freeSlots), c.result);
        if (c.note != nullptr) {
            EXPECT_EQ(req->payload, c.note);
        } else {
            EXPECT_EQ(req->payload.substr(0, 2), "  ");  // the matcher's reason
        }
        // Every refusal marks the request 404, whether the result is 0 or negative; a match leaves
        // the number at 0.
        EXPECT_EQ(req->number, c.result > 0 ? 0 : 404);
        if (c.slots >= 0) {
            EXPECT_EQ(cmd->slotsInUse, c.slots);
        }
        if (c.matched != nullptr) {
            EXPECT_EQ(cmd->matchedKeys, c.matched);
        }
    }
}

// Follows the counts of several limits through grants, a refusal, a probe and releases. One grant
// counts the command's own tags, the job's owner and the blade's keys together, so the checks
// cover all of them after each step.
TEST_F(CmdDispatch, LimitsCountedAndReleased)
{
    {
        // The parsed dictionary is destroyed at the end of this block, before the first count, so
        // the configured maximum of 1 for "lic" has to live on in the registry.
        auto limits = zmtest::ParseDict(R"J({"lic": {"SiteMax": 1}})J");
        ASSERT_EQ(editor.limitDict->ConfigureLimitsFromDict(limits.get()), 0);
    }
    auto job = BuildJob(R"J({"jid": 301, "user": "ann b", "spoolhost": "spooler", "service": "linux"})J",
                        "{" + C(1, R"J("tags": ["lic"])J") + "," + C(2, R"J("tags": ["lic"])J") + "," +
                            C(3, R"J("tags": ["probed"])J") + "," + C(4, R"J("tags": ["ostravyn", "qorin"])J") + "}",
                        Tasks(4), 4);
    std::vector<const char*> bladeKeys = {VrdCmd::FindOrCreateKey(std::string("tagged"))};
    // The match must come first, as it does in a real dispatch: the limit test works on a command
    // that has already been matched to this request. The payload is returned as a copy because the
    // request is destroyed when the lambda ends.
    auto counted = [&](VrdCmd* cmd, const char* blade, bool probe, LmtIncrMode mode = LmtIncrBorrow) {
        auto req = Blade(blade);
        // With this flag the limits are tested and counted but given back before the call returns,
        // and the result is 3 instead of 1.
        if (probe) req->moreFlags |= kVrdReqProbeOnly;
        EXPECT_EQ(cmd->MatchesRequest(req.get(), 1), 1);
        int r = cmd->TestAndIncrLimits(job.get(), req.get(), bladeKeys, 4, mode);
        return std::make_pair(r, req->payload);
    };

    // The last six columns are the counts expected after the step. They build on the steps before,
    // so the rows cannot be reordered on their own.
    struct Step {
        const char* name;
        int cid;
        const char* blade;
        bool probe;
        int result;
        const char* note;
        int lic, owner, tagged, probed, ostravyn, qorin;
    };
    // Command 1 takes the only "lic" place. Command 2 is refused for it, and owner and "tagged"
    // stay at 1, so a refusal leaves no partial counts. Command 4 is then granted on two blades:
    // owner and "tagged" rise to 2 and 3, while "ostravyn" is counted for b1 alone and "qorin" for
    // b2 alone.
    const Step steps[] = {
        {"first holder of a site limit", 1, "b1", false, 1, "", 1, 1, 1, 0, 0, 0},
        {"second refused, nothing stays", 2, "b1", false, 0, "limit exceeded: lic", 1, 1, 1, 0, 0, 0},
        {"probe counts and releases", 3, "b1", true, 3, "", 1, 1, 1, 0, 0, 0},
        {"ostravyn on the first blade", 4, "b1", false, 1, "", 1, 2, 2, 0, 1, 0},
        {"qorin on a further blade", 4, "b2", false, 1, "", 1, 3, 3, 0, 1, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        auto [r, note] = counted(job->cmdById(s.cid), s.blade, s.probe);
        EXPECT_EQ(r, s.result);
        EXPECT_EQ(note, s.note);
        EXPECT_EQ(limitCount("lic"), s.lic);
        EXPECT_EQ(limitCount("ann b"), s.owner);  // the owner is one limit, blank and all
        EXPECT_EQ(limitCount("tagged"), s.tagged);
        EXPECT_EQ(limitCount("probed"), s.probed);
        EXPECT_EQ(limitCount("ostravyn"), s.ostravyn);
        EXPECT_EQ(limitCount("qorin"), s.qorin);
    }

    // Released at the command's end; the freed place admits the refused command.
    job->cmdById(1)->DecrHeldLimits(job.get());
    EXPECT_EQ(limitCount("lic"), 0);
    // This is the command refused above; it passes now because "lic" went back from 1 to 0.
    EXPECT_EQ(counted(job->cmdById(2), "b1", false).first, 1);
    job->cmdById(2)->DecrHeldLimits(job.get());
    // Command 4 holds the counts of both its blades, and one call gives them all back. The owner's
    // count runs 3, 2 after command 1, 3 with command 2, 2 after its release, and 0 here.
    job->cmdById(4)->DecrHeldLimits(job.get());
    EXPECT_EQ(limitCount("lic"), 0);
    EXPECT_EQ(limitCount("ann b"), 0);
    EXPECT_EQ(limitCount("tagged"), 0);
    EXPECT_EQ(limitCount("ostravyn"), 0);
    EXPECT_EQ(limitCount("qorin"), 0);
}

// A local command that also needs another blade is not dispatched on its first match. The spooling
// host's request waits inside the command until the set is complete, and the test follows who owns
// that request at each stage.
TEST_F(CmdDispatch, LocalMultiHostCommandHoldsBlades)
{
    // The minimum of one host is counted beside the spooling host: one further blade is enough,
    // and the command ends with two assigned blades.
    auto job = BuildJob(R"J({"jid": 302, "user": "ann", "spoolhost": "spooler"})J",
                        "{" + C(1, R"J("type": "L", "service": "linux", "minHosts": 1)J") + "}", Tasks(1), 1);
    VrdCmd* cmd = job->cmdById(1);
    ASSERT_EQ(cmd->minHosts, 1);
    ASSERT_EQ(cmd->state, Ready);

    // The spooling host's request is kept by the command.
    auto first = Blade("spooler", "10.0.0.1", "q=nextcmd&pnm=cpu&lp=9100");
    ASSERT_EQ(cmd->MatchesRequest(first.get(), 2), 2);
    VrdRequest* out = nullptr;
    EXPECT_EQ(job->AssignOneCmd(cmd, CmdMatchLocal, first.get(), 2, &out), 2);
    // The command now owns the request through its own smart pointer, so the test's pointer has to
    // let go, or the request would be deleted twice.
    VrdRequest* held = first.release();
    EXPECT_EQ(cmd->heldRequest.get(), held);
    EXPECT_EQ(cmd->assignedBlades, std::vector<std::string>{"spooler/10.0.0.1:9100"});
    EXPECT_EQ(cmd->state, Ready);

    // The spooling host asks again while its held connection is gone: the hold ends.
    auto again = Blade("spooler", "10.0.0.1");
    // The hold is ended by MatchesRequest itself, before any new assignment. From here until it is
    // set again below, `held` must not be used, since the command no longer keeps that request.
    EXPECT_EQ(cmd->MatchesRequest(again.get(), 2), 2);
    EXPECT_EQ(cmd->heldRequest, nullptr);
    EXPECT_TRUE(cmd->assignedBlades.empty());
    EXPECT_EQ(job->AssignOneCmd(cmd, CmdMatchLocal, again.get(), 2, &out), 2);
    held = again.release();

    // A further blade completes the set: it gets the hold command, the spooling host's
    // request is released and receives the dispatch.
    auto second = Blade("bladeB", "10.0.0.2");
    ASSERT_EQ(cmd->MatchesRequest(second.get(), 2), 1);
    EXPECT_EQ(job->AssignOneCmd(cmd, CmdMatchRemote, second.get(), 2, &out), 1);
    // The request to answer with the dispatch is not the one passed in: it is handed back through
    // `out`, and here it is the spooling host's.
    EXPECT_EQ(out, held);
    EXPECT_EQ(second->type, VrdRequest::VrdReqHoldCmd);
    EXPECT_NE(second->cmdSnapshot, nullptr);
    EXPECT_NE(held->flags & kVrdReqHoldReleased, 0);
    EXPECT_NE(held->flags & kVrdReqDispatching, 0);
    EXPECT_EQ(cmd->heldRequest, nullptr);
    EXPECT_EQ(cmd->state, Active);
    EXPECT_EQ(cmd->assignedBlades.size(), 2u);
    EXPECT_EQ(job->refusalNote, "active");
    // When the hold is released the command empties its pointer without deleting the request, so
    // ownership has come back to the caller.
    delete held;
}

// A command without a host minimum needs no hold: HoldingCheck returns null, assigns the blade and
// leaves the request an ordinary one that can be answered at once.
TEST_F(CmdDispatch, SingleHostCommandDispatchesAtOnce)
{
    auto job = BuildJob(R"J({"jid": 303, "user": "ann", "spoolhost": "spooler"})J",
                        "{" + C(1, R"J("service": "linux")J") + "}", Tasks(1), 1);
    VrdCmd* cmd = job->cmdById(1);
    auto req = Blade("bladeB", "10.0.0.2", "q=nextcmd&pnm=cpu");
    ASSERT_EQ(cmd->MatchesRequest(req.get(), 1), 1);
    EXPECT_EQ(cmd->HoldingCheck(req.get(), CmdMatchRemote), nullptr);
    // The query has no "lp" and the peer port was 0, so the port becomes 9005, and the assigned
    // blade's entry is built with it.
    EXPECT_EQ(req->peerPort, 9005);
    EXPECT_EQ(cmd->assignedBlades, std::vector<std::string>{"bladeB/10.0.0.2:9005"});
    EXPECT_EQ(req->type, VrdRequest::VrdReqIpc);
}

}  // namespace
