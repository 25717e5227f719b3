// Task-count summaries: per job, one short entry text of its task counts, marked while it has
// news that the dashboards have not been given.
//
// The monitor owns the engine-wide summary and fills it from job activity lines; each mailbox
// that asked for summaries owns a copy, merged from the monitor's one at flush time. Neither
// is locked: the monitor's worker thread is the only writer, and during the parallel mailbox
// flush each Threading Building Blocks worker writes only its own mailbox's copy while all of
// them read the monitor's summary, which nothing writes until the flush has ended.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class VrdTCSummary {
public:
    // One entry text (at most 63 characters and the terminating zero). The first byte doubles
    // as the change mark: not zero while the entry has news; distributing the entry sets it
    // to zero, which also empties the text until the entry is written again.
    struct TCSbuf {
        char text[64] = {0};
        bool IsMarked() const { return text[0] != '\0'; }
    };

    // Writes the job's entry "[job,total,active,done,error,t1,t2]" (cut to 63 characters),
    // keyed by jobId read as an unsigned decimal number, and marks it; the change count
    // grows when the entry was new or unmarked.
    void WriteEntry(const char* jobId, int total, int active, int done, int error, double t1,
                    double t2);

    // Brings this copy up to date with source: an empty copy takes all of source's entries
    // and its change count; otherwise source's marked entries are copied in, and each one
    // that was unmarked here (or new) adds one to the change count. Nothing happens when
    // source is this summary, has no entries or a zero change count.
    void MergeFrom(const VrdTCSummary& source);

    // Appends the marked entries' texts in job-id order, joined by commas, unmarking each,
    // then ends the round as EndRound does.
    void TakeChanged(std::string& out);

    // Unmarks every entry; empties the summary when the changed entries are fewer than the
    // unchanged ones or more than 1000 are unchanged, so that stale entries never dominate;
    // the change count becomes 0.
    void EndRound();

    void Clear();
    bool Empty() const { return entries_.empty(); }
    uint64_t ChangeCount() const { return changeCount_; }
    const std::map<uint64_t, TCSbuf>& Entries() const { return entries_; }

private:
    void finishRound(std::string* out);

    std::map<uint64_t, TCSbuf> entries_;
    uint64_t changeCount_ = 0;  // entries marked since the last distribution
};
