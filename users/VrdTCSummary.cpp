// VrdTCSummary: writing, merging and distributing task-count summary entries.
#include "users/VrdTCSummary.h"

#include <cstdio>
#include <cstdlib>

void VrdTCSummary::WriteEntry(const char* jobId, int total, int active, int done, int error,
                              double t1, double t2)
{
    const char* id = jobId != nullptr ? jobId : "";
    // An id without leading digits, null included, gives key 0, so such jobs share one entry; a
    // new key starts out unmarked.
    TCSbuf& entry = entries_[strtoull(id, nullptr, 10)];
    // Tested before the write, whose leading '[' sets the mark, so rewriting an entry that is
    // still marked adds nothing.
    if (!entry.IsMarked()) ++changeCount_;
    // snprintf cuts at the buffer, which is the 63-character limit of an entry.
    snprintf(entry.text, sizeof entry.text, "[%s,%d,%d,%d,%d,%.3lf,%.3lf]", id, total, active,
             done, error, t1, t2);
}

void VrdTCSummary::MergeFrom(const VrdTCSummary& source)
{
    if (&source == this || source.entries_.empty() || source.changeCount_ == 0) return;
    if (entries_.empty()) {
        // Unmarked entries are copied too, so the two maps match and source's count holds here as
        // it stands.
        entries_ = source.entries_;
        changeCount_ = source.changeCount_;
        return;
    }
    for (const auto& [jobId, from] : source.entries_) {
        if (!from.IsMarked()) continue;
        TCSbuf& to = entries_[jobId];
        // Must precede the copy, which brings source's mark along.
        if (!to.IsMarked()) ++changeCount_;
        to = from;
    }
}

void VrdTCSummary::TakeChanged(std::string& out)
{
    finishRound(&out);
}

void VrdTCSummary::EndRound()
{
    finishRound(nullptr);
}

void VrdTCSummary::finishRound(std::string* out)
{
    uint64_t changed = 0;
    uint64_t unchanged = 0;
    for (auto& [jobId, entry] : entries_) {
        if (!entry.IsMarked()) {
            ++unchanged;
            continue;
        }
        if (out != nullptr) {
            if (changed > 0) *out += ',';
            *out += entry.text;
        }
        entry.text[0] = '\0';
        ++changed;
    }
    // With 2 changed and 3 unchanged the map is emptied; with 3 and 3 it stays, and its unmarked
    // entries count as unchanged next round.
    if (changed < unchanged || unchanged > 1000) entries_.clear();
    changeCount_ = 0;
}

void VrdTCSummary::Clear()
{
    entries_.clear();
    changeCount_ = 0;
}
