// ZmDatabase: the process-wide batch of task progress, log marks and job time figures, and
// its flush as three stored-function calls.
#include "foundation/ZmDatabase.h"

#include "foundation/JxMutex.h"
#include "foundation/ZmNumberText.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace {

// The pending record of one job.
struct OneJobUpdates {
    std::string letters;   // last letter per task id; never reported positions hold 'A'
    std::string progress;  // "tid,percent" pairs joined by ", "
    std::string haslogs;   // task ids joined by ","
    std::string times;     // "%llu,%.2f,%.2f " or empty
    // Bumped when the record's letters are reset, so a failed flush never restores progress
    // that a reset made obsolete.
    unsigned long long generation = 0;
};

struct ProgressStore {
    JxMutex lock{300};
    std::map<unsigned long long, OneJobUpdates> jobs GUARDED_BY(lock);
    // The record job time figures last went to, as a job's commands end one after another;
    // null once that record is erased (a map node stays put until then).
    OneJobUpdates* lastTimes GUARDED_BY(lock) = nullptr;
    unsigned long long lastTimesJid GUARDED_BY(lock) = 0;
    long lastFlush GUARDED_BY(lock) = 0;
    int taskIdCeiling GUARDED_BY(lock) = 1000000;
};

ProgressStore& store() {
    static ProgressStore* s = new ProgressStore();
    return *s;
}

// What one statement of a flush took out of the store, to merge back when it fails.
struct Taken {
    unsigned long long jid;
    unsigned long long generation;
    std::string text;
};

void appendWithSeparator(std::string& to, const char* sep, const std::string& what) {
    if (!to.empty()) to += sep;
    to += what;
}

}  // namespace

int ZmDatabase::ProgressLetterPercent(char letter) {
    int up = toupper((unsigned char)letter);
    if (up == 'A') return 0;
    if (up < 'F' || up > 'Z') return -1;
    int pct = int((float(up - 'F') + 0.5f) * 4.8f + 0.5f);
    return pct < 1 ? 1 : (pct > 99 ? 99 : pct);
}

void ZmDatabase::SetProgressTaskIdCeiling(int ceiling) {
    ProgressStore& s = store();
    JxScopedLock hold(&s.lock);
    s.taskIdCeiling = ceiling;
}

void ZmDatabase::DiscardProgress() {
    ProgressStore& s = store();
    JxScopedLock hold(&s.lock);
    s.jobs.clear();
    s.lastTimes = nullptr;
    s.lastFlush = 0;
}

void ZmDatabase::AccumulateProgress(const char* jid, int tid, char letter) {
    if (!jid || !*jid) return;
    unsigned long long id = strtoull(jid, nullptr, 10);
    if (id == 0) return;
    ProgressStore& s = store();
    JxScopedLock hold(&s.lock);
    auto it = s.jobs.find(id);
    if (tid == 0 && letter == 0) {
        if (it != s.jobs.end()) {
            it->second.letters.clear();
            it->second.progress.clear();
            ++it->second.generation;
        }
        return;
    }
    if (tid < 0) {
        if (it != s.jobs.end()) {
            if (&it->second == s.lastTimes) s.lastTimes = nullptr;
            s.jobs.erase(it);
        }
        return;
    }
    if (tid > s.taskIdCeiling) return;
    OneJobUpdates& rec = s.jobs[id];
    char up = char(toupper((unsigned char)letter));
    size_t at = size_t(tid);
    bool changed = rec.letters.size() <= at || rec.letters[at] != up;
    if (rec.letters.size() <= at) rec.letters.resize(at + 1, 'A');
    if (!changed) return;
    rec.letters[at] = up;
    int pct = ProgressLetterPercent(up);
    if (pct < 0) return;
    char pair[32];
    snprintf(pair, sizeof pair, "%d,%d", tid, pct);
    appendWithSeparator(rec.progress, ", ", pair);
}

void ZmDatabase::AccumulateHasLogs(unsigned long long jid, int tid) {
    ProgressStore& s = store();
    JxScopedLock hold(&s.lock);
    if (tid > s.taskIdCeiling) return;
    appendWithSeparator(s.jobs[jid].haslogs, ",", std::to_string(tid));
}

void ZmDatabase::AccumulateJobETA(unsigned long long jid, double a, double b) {
    // Written outside the lock; the record's string keeps its storage until a flush takes it.
    char text[kZmUnsignedTextMax + 2 * kZmFixedTextMax + 3];
    char* at = zmWriteUnsigned(text, jid);
    *at++ = ',';
    at = zmWriteFixed(at, a, 2);
    *at++ = ',';
    at = zmWriteFixed(at, b, 2);
    *at++ = ' ';
    ProgressStore& s = store();
    JxScopedLock hold(&s.lock);
    if (s.lastTimes == nullptr || s.lastTimesJid != jid) {
        s.lastTimes = &s.jobs[jid];
        s.lastTimesJid = jid;
    }
    s.lastTimes->times.assign(text, static_cast<size_t>(at - text));
}

void ZmDatabase::FlushTaskProgress(long now, bool force) {
    ProgressStore& s = store();
    std::string progressSql, logsSql, timesSql;
    std::vector<Taken> takenProgress, takenLogs, takenTimes;
    {
        JxScopedLock hold(&s.lock);
        if (s.jobs.empty() || !(force || now > s.lastFlush)) return;
        for (auto& [jid, rec] : s.jobs) {
            if (!rec.progress.empty()) {
                progressSql += progressSql.empty() ? "SELECT ZembrelTasksUpdateProgress('[" : ", ";
                progressSql += std::to_string(jid) + ", [" + rec.progress + "]";
                takenProgress.push_back({jid, rec.generation, std::move(rec.progress)});
                rec.progress.clear();
            }
            if (!rec.haslogs.empty()) {
                logsSql += logsSql.empty() ? "SELECT ZembrelTasksHasLog('" : " ";
                logsSql += std::to_string(jid) + ":" + rec.haslogs;
                takenLogs.push_back({jid, rec.generation, std::move(rec.haslogs)});
                rec.haslogs.clear();
            }
            if (!rec.times.empty()) {
                timesSql += timesSql.empty() ? "SELECT ZembrelJobsUpdateTotalTime('" : "";
                timesSql += rec.times;
                takenTimes.push_back({jid, rec.generation, std::move(rec.times)});
                rec.times.clear();
            }
        }
    }
    if (!progressSql.empty()) progressSql += "]')";
    if (!logsSql.empty()) logsSql += "')";
    if (!timesSql.empty()) timesSql += "')";

    struct Step {
        const char* label;
        std::string* sql;
        std::vector<Taken>* taken;
        int kind;
    } steps[] = {{"jprogress", &progressSql, &takenProgress, 0},
                 {"jhaslogs", &logsSql, &takenLogs, 1},
                 {"jttimes", &timesSql, &takenTimes, 2}};
    for (Step& step : steps) {
        if (step.sql->empty()) continue;
        int rc = DBUpdate(step.label, step.sql->c_str(), nullptr);
        JxScopedLock hold(&s.lock);
        s.lastFlush = now;
        if (rc == 0) continue;
        // Put what this statement carried back in front of what arrived meanwhile.
        for (Taken& t : *step.taken) {
            auto it = s.jobs.find(t.jid);
            if (it == s.jobs.end()) continue;
            OneJobUpdates& rec = it->second;
            if (step.kind == 0) {
                if (rec.generation != t.generation) continue;
                rec.progress = rec.progress.empty() ? t.text : t.text + ", " + rec.progress;
            } else if (step.kind == 1) {
                rec.haslogs = rec.haslogs.empty() ? t.text : t.text + "," + rec.haslogs;
            } else if (rec.times.empty()) {
                rec.times = t.text;
            }
        }
    }
}
