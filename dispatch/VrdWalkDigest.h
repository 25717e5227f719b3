// VrdWalkDigest: what one walk of a job's ready categories (VrdJob::TestForAssignment) has
// learned of the requirements its categories share, so that a changed job's categories with
// one service-key expression or one limit are tested once per walk instead of once each.
//
// Within one walk the request, the job, the pass's time and the blade are fixed, so:
//   - a service-key expression gives the same outcome every time (the blade's matcher keeps
//     it too); the digest spares building the expression text and replays the outcome: the
//     matched keys, or the refusal text and code;
//   - a limit tested without counting (VrdLimit::TestBeforeCount) gives the same answer
//     again, and testing it again would leave the same records, as long as nothing has been
//     counted since; every count forgets the limit answers (ForgetLimits). The answers are
//     kept in the limits themselves under the walk's serial (read and written under the
//     registry's lock), so finding one costs no search.
// Only untraced walks use it, and none while the log takes "TRACE" lines, so that every
// trace and log line stays as it was. One digest
// per walk, on the walking thread's stack or kept by it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "dispatch/VrdLimitDict.h"

struct VrdWalkDigest {
    // One service-key outcome, by the interned key texts it was built from.
    struct KeyOutcome {
        const char* cmdKey;
        const char* jobKey;
        bool matched;
        int64_t replyCode;  // the request's reply code after a refusal
        std::string text;   // the matched keys, or the refusal note
    };

    // A serial no walk or mark has had.
    static uint64_t NextSerial() { return s_serials.fetch_add(1, std::memory_order_relaxed) + 1; }

    void Clear()
    {
        keys.clear();
        limitSerial = NextSerial();
    }
    void ForgetLimits() { limitSerial = NextSerial(); }

    const KeyOutcome* FindKeys(const char* cmdKey, const char* jobKey) const
    {
        for (const KeyOutcome& k : keys) {
            if (k.cmdKey == cmdKey && k.jobKey == jobKey) return &k;
        }
        return nullptr;
    }
    // The limit's answer (VrdLimit::TestBeforeCount's) to this walk for these slots and
    // mode, if it has one; the caller holds the registry's lock.
    bool FindLimit(const VrdLimit* limit, int slots, int mode, int& answer) const
    {
        if (limit->walkSerial != limitSerial || limit->walkSlots != slots || limit->walkMode != mode) return false;
        answer = limit->walkAnswer;
        return true;
    }
    void KeepLimit(VrdLimit* limit, int slots, int mode, int answer) const
    {
        limit->walkSerial = limitSerial;
        limit->walkSlots = slots;
        limit->walkMode = static_cast<int16_t>(mode);
        limit->walkAnswer = static_cast<int16_t>(answer);
    }

    std::vector<KeyOutcome> keys;
    uint64_t limitSerial = NextSerial();

private:
    static inline std::atomic<uint64_t> s_serials{0};
};
