// VrdLimitDict: outside tools' limit sessions (check-out, check-in) and their checkpoint.

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdExtLimitCheckpoint.h"
#include "dispatch/VrdLimitDict.h"
#include "foundation/JxMutex.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSystem.h"
#include "foundation/ZmText.h"

namespace {

// Numbers the session ids of this process.
std::atomic<int> g_sessionCounter{0};

// The pointer leads into the parsed tree and is valid only while that tree lives. A missing member
// and one that is not a string both give null, which the restore takes as a damaged record for "u"
// and "h" but as no projects for "p".
const std::string* textMember(ZmJsonDict* dict, const char* key)
{
    ZmJsonThing* thing = dict->GetThing(key);
    if (thing == nullptr || thing->m_kind != kZmJsonKindString) return nullptr;
    return &static_cast<ZmJsonString*>(thing)->m_text;
}

// Takes back what a check-out in progress counted so far.
void undoHeld(VrdLimitDict& dict, const LimitExternalSession& session) REQUIRES(dict.lock)
{
    // UndoTestIncr rather than DecrOneLimit: the counts go back to what they were before the
    // check-out, so no gain of capacity is noted and earlier refusals still hold.
    for (size_t i = 0; i < session.heldKeys.size(); ++i) {
        VrdLimit* limit = dict.FindLimitByName(session.heldKeys[i]);
        if (limit != nullptr) limit->UndoTestIncr(session.user.c_str(), session.host, session.shareKeys[i], 0);
    }
}

}  // namespace

int VrdLimitDict::ExternalLimitCheckOut(const std::string& tags, const std::string& user,
                                        const std::string& host, const std::string* projects,
                                        std::string& out)
{
    // One hold covers the tests, the counts and the checkpoint, so no other holder of the lock
    // sees a half-counted session.
    JxScopedLock hold(lock);
    std::vector<VrdLimit*> found;
    FindOrCreateLimitEntries(tags, found);
    auto session = std::make_unique<LimitExternalSession>();
    session->user = user;
    session->host = host;
    session->projects = LmtFindOrCreateProjectString(projects);
    const long now = static_cast<long>(time(nullptr));

    for (VrdLimit* limit : found) {
        const char* shareKey = nullptr;
        // The host counts as a blade of one slot, and job id 0 leaves the job counts alone. Only 0
        // is a refusal; -1 means counted by borrowing and must be recorded like 1.
        if (limit->TestAndIncr(user.c_str(), host, session->projects, 0, LmtIncrBorrow, 1, 1, now, &shareKey,
                               nullptr) == 0) {
            // The refused limit counted nothing and is not in the session yet: with limits A, B
            // and C and a refusal by C, this takes back A and B.
            undoHeld(*this, *session);
            out = "limit exceeded: " + limit->name;
            return 1;
        }
        // Both lists grow together, so one index pairs a key with its share, null included; the
        // undo and the releases rely on that.
        session->heldKeys.push_back(limit->key);
        session->shareKeys.push_back(shareKey);
    }

    std::string id;
    // The counter starts again from 0 in each process while restored sessions keep their old ids,
    // so a new id is checked against the map before use.
    do {
        id = ZmStrings::StringPrintf("LMT%d-%s@%s-%lf", ++g_sessionCounter, user.c_str(), host.c_str(),
                                     ZmGetTimeValAsDoubleSecs(nullptr));
    } while (externalSessions.count(id) != 0);
    // Moving the pointer leaves the object in place, so this reference stays good until the
    // session is erased; the undo below must therefore come before the erase.
    LimitExternalSession& held = *session;
    externalSessions[id] = std::move(session);
    // The checkpoint is written from the map, so the session has to be in it by now.
    const int rc = saveExternalLimitCheckpoint();
    if (rc != 0) {
        // A session the checkpoint does not hold would not survive a restart: hold nothing.
        undoHeld(*this, held);
        externalSessions.erase(id);
        out = ZmStrings::StringPrintf("limit checkpoint not saved: %s", strerror(rc));
        return 1;
    }
    out = id;
    return 0;
}

int VrdLimitDict::ExternalLimitCheckIn(const std::string& sessionId, const std::string* requester)
{
    JxScopedLock hold(lock);
    auto it = externalSessions.find(sessionId);
    if (it == externalSessions.end()) return 1;
    // Only the user who checked the limits out ends the session, or an administrator.
    if (requester != nullptr && *requester != it->second->user) return 2;
    std::unique_ptr<LimitExternalSession> session = std::move(it->second);
    for (size_t i = 0; i < session->heldKeys.size(); ++i) {
        VrdLimit* limit = FindLimitByName(session->heldKeys[i]);
        // Unlike an undo, a release is a gain of capacity and ends the refusals remembered for
        // this limit. Slot count 1 and job id 0 repeat those of the check-out.
        if (limit != nullptr) limit->DecrOneLimit(session->user.c_str(), session->host, session->shareKeys[i], 1, 0);
    }
    externalSessions.erase(it);
    // Saved after the erase so that the new text leaves the session out. If saving fails, the
    // counts stay released.
    return saveExternalLimitCheckpoint() == 0 ? 0 : 3;
}

int VrdLimitDict::saveExternalLimitCheckpoint()
{
    std::string text = "{";
    // Without sessions the text is an empty dictionary, which the restore reads as nothing to
    // count.
    enumerateExternalSessions(text);
    text += "\n}\n";
    return vrdWriteExtLimitCheckpoint(text);
}

void VrdLimitDict::restoreLimitsFromCheckpoint()
{
    std::string text;
    if (vrdReadExtLimitCheckpoint(text) != 0 || text.empty()) return;
    std::string error;
    std::unique_ptr<ZmJsonThing> root(ZmJsonParseBuf(text.c_str(), error, "extlimits.txt"));
    if (root == nullptr || root->m_kind != kZmJsonKindDict) {
        zmLog(kZmLogNotice, "error reading external limit checkpoint");
        return;
    }
    for (auto& member : static_cast<ZmJsonDict*>(root.get())->m_dict) {
        ZmJsonThing* value = member.second;
        if (value == nullptr || value->m_kind != kZmJsonKindDict) continue;
        ZmJsonDict* record = static_cast<ZmJsonDict*>(value);
        const std::string* user = textMember(record, "u");
        const std::string* host = textMember(record, "h");
        ZmJsonThing* tags = record->GetThing("tags");
        // Only this record is skipped; the ones after it are still restored.
        if (user == nullptr || host == nullptr || tags == nullptr || tags->m_kind != kZmJsonKindList) continue;
        std::string tagText;
        for (ZmJsonThing* element : static_cast<ZmJsonList*>(tags)->m_list) {
            if (element == nullptr || element->m_kind != kZmJsonKindString) continue;
            // The resolver takes one blank-separated text, so the list "a", "b" becomes "a b".
            if (!tagText.empty()) tagText += ' ';
            tagText += static_cast<ZmJsonString*>(element)->m_text;
        }
        restoreOneExternalLimitSession(member.first, *user, *host, textMember(record, "p"), tagText);
    }
}

void VrdLimitDict::restoreOneExternalLimitSession(const std::string& id, const std::string& user,
                                                  const std::string& host, const std::string* projects,
                                                  const std::string& tags)
{
    auto session = std::make_unique<LimitExternalSession>();
    session->user = user;
    session->host = host;
    session->projects = LmtFindOrCreateProjectString(projects);
    std::vector<VrdLimit*> found;
    FindOrCreateLimitEntries(tags, found);
    const long now = static_cast<long>(time(nullptr));
    for (VrdLimit* limit : found) {
        const char* shareKey = nullptr;
        // Counted without a test, because the tool already holds the limit: a maximum reached or
        // lowered since then must not drop the session.
        limit->TestAndIncr(user.c_str(), host, session->projects, 0, LmtIncrRestore, 1, 1, now, &shareKey, nullptr);
        session->heldKeys.push_back(limit->key);
        session->shareKeys.push_back(shareKey);
    }
    // A repeated id replaces the earlier session, releasing what it held.
    auto it = externalSessions.find(id);
    // The new session is already counted here. If the old one held a and b and the new one holds b
    // and c, b goes from 1 to 2 and back to 1, and a drops to 0.
    if (it != externalSessions.end()) {
        const LimitExternalSession* old = it->second.get();
        for (size_t i = 0; i < old->heldKeys.size(); ++i) {
            VrdLimit* limit = FindLimitByName(old->heldKeys[i]);
            if (limit != nullptr) limit->DecrOneLimit(old->user.c_str(), old->host, old->shareKeys[i], 1, 0);
        }
    }
    // The assignment destroys any earlier session of this id, so its limits had to be released
    // first.
    externalSessions[id] = std::move(session);
}
