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
//     counted since; every count forgets the limit answers (ForgetLimits).
// Only untraced walks use it, so that every trace and log line stays as it was. One digest
// per walk, on the walking thread's stack or kept by it; it reads no lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class VrdLimit;

struct VrdWalkDigest {
    // One service-key outcome, by the interned key texts it was built from.
    struct KeyOutcome {
        const char* cmdKey;
        const char* jobKey;
        bool matched;
        int64_t replyCode;  // the request's reply code after a refusal
        std::string text;   // the matched keys, or the refusal note
    };
    // One limit's answer to a test without counting.
    struct LimitAnswer {
        VrdLimit* limit;
        int slots;
        int mode;
        int result;  // VrdLimit::TestBeforeCount's
    };

    void Clear()
    {
        keys.clear();
        limits.clear();
    }
    void ForgetLimits() { limits.clear(); }

    const KeyOutcome* FindKeys(const char* cmdKey, const char* jobKey) const
    {
        for (const KeyOutcome& k : keys) {
            if (k.cmdKey == cmdKey && k.jobKey == jobKey) return &k;
        }
        return nullptr;
    }
    const LimitAnswer* FindLimit(const VrdLimit* limit, int slots, int mode) const
    {
        for (const LimitAnswer& a : limits) {
            if (a.limit == limit && a.slots == slots && a.mode == mode) return &a;
        }
        return nullptr;
    }

    std::vector<KeyOutcome> keys;
    std::vector<LimitAnswer> limits;
};
