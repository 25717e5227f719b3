// VrdJob: the ready categories (Ready commands grouped by category signature so that one
// representative per category is tested for dispatch) and the refusal note.
#include "dispatch/VrdJob.h"
#include "foundation/ZmLog.h"

// Ready commands are grouped by signature hash. A job being restarted or deleted takes none, so
// its categories cannot fill up again meanwhile. Each accepted command empties the distinct set,
// which GetDistinctReadyCmds then rebuilds on demand.
void VrdJob::AddReadyCmd(VrdCmd* cmd)
{
    if (restarting || deleting) return;
    VrdReadyCmdSet& category = readyCategories[cmd->GetCategorySignatureHash()];
    category.insert(cmd);  // an entry of the same ordering stays
    distinctReadyCmds.clear();
    NoteDispatchChange();
}

// Without searchAll only the category of the command's present signature is looked in. With it the
// categories are walked in turn, and within each a pointer comparison finds an entry that the
// set's ordering no longer leads to.
bool VrdJob::RemoveReadyCmd(VrdCmd* cmd, bool searchAll)
{
    bool removed = false;
    auto takeFrom = [&](std::map<uint64_t, VrdReadyCmdSet>::iterator it) {
        VrdReadyCmdSet& category = it->second;
        auto entry = category.find(cmd);
        if (entry == category.end() && searchAll) {
            for (entry = category.begin(); entry != category.end() && *entry != cmd; ++entry) {}
        }
        if (entry == category.end()) return false;
        category.erase(entry);
        if (category.empty()) readyCategories.erase(it);
        return true;
    };

    if (searchAll) {
        for (auto it = readyCategories.begin(); it != readyCategories.end(); ++it) {
            if (takeFrom(it)) {
                removed = true;
                // takeFrom may have erased the map node behind `it`, so the loop must not advance
                // it.
                break;
            }
        }
    } else {
        auto it = readyCategories.find(cmd->GetCategorySignatureHash());
        if (it != readyCategories.end()) removed = takeFrom(it);
    }
    distinctReadyCmds.clear();
    NoteDispatchChange();
    cmd->categorySignature = 0;
    return removed;
}

VrdReadyCmdSet& VrdJob::GetDistinctReadyCmds()
{
    // An empty set means "rebuild", so code that changes readyCategories has to clear it.
    if (!distinctReadyCmds.empty()) return distinctReadyCmds;
    for (auto& [signature, category] : readyCategories) {
        for (VrdCmd* cmd : category) {
            // The next command in order stands in: a category of A (retry pending), B, C is
            // represented by B.
            if (cmd->exitKind == kVrdExitRetryPending) continue;
            distinctReadyCmds.insert(cmd);
            break;
        }
    }
    return distinctReadyCmds;
}

void VrdJob::ClearReadyCmds()
{
    for (auto& [signature, category] : readyCategories) {
        for (VrdCmd* cmd : category) {
            // The commands leave the ready set here, so their state must stop saying Ready.
            cmd->state = Blocked;
            if (cmd->task != nullptr) cmd->task->Unsettle();
        }
    }
    readyCategories.clear();
    distinctReadyCmds.clear();
    NoteDispatchChange();
    orderingCounter = 0;
}

unsigned long VrdJob::readyCmdCount() const
{
    unsigned long count = 0;
    for (const auto& [signature, category] : readyCategories) count += category.size();
    return count;
}

void VrdJob::UpdateRefusalNote(const char* text)
{
    if (text == nullptr || refusalNote == text) return;
    refusalNote = text;
    zmLog(kZmLogTrace, "j%llu %s", static_cast<unsigned long long>(jid), text);
}
