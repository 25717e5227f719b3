// Saved search filters: the filter lock, recycling and staleness, and the built-in texts.
#include "users/ZmSearchFilter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <set>

#include "engine/VrdDataDirectory.h"
#include "foundation/JxMutex.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "users/ZmFilterRules.h"

namespace {

// Lives from the first use to the end of the process, so that a session erased before the
// monitor exists, or after it is gone, can still release its filters.
JxMutex& filterLock()
{
    // The static is built once, even when several threads make the first call together. It is a
    // bare pointer that nothing deletes, so no destructor runs on the mutex at process exit.
    static JxMutex* lock = new JxMutex(300);
    return *lock;
}

// A complete filter definition in the shape ZmCompileSearchFilter accepts: a dictionary with a
// "Rules" list. Here "polarity" and "mode" each hold the one chosen value, whereas the rule lists
// below hold arrays of the choices on offer.
const char kMyJobsFilter[] =
    "{\n"
    "\"Filtername\": \"My Jobs\",\n"
    "\"Mode\": \"All\",\n"
    "\"Rules\": [\n"
    "  {\"title\": \"Job Owner\", \"calls\": \"jobMatchOwner\", \"polarity\": \"does\", "
    "\"mode\": \"equal\", \"data\": \"@myself\"}\n"
    "]\n"
    "}\n";

// The rule descriptors the dashboard builds filters from, in the order it shows them.
const char kJobRuleList[] =
    "{\"joblist\": [\n"
    "  {\"title\": \"Job Owner\", \"calls\": \"jobMatchOwner\", \"polarity\": [\"does\", "
    "\"does not\"], \"mode\": [\"equal\", \"contain\", \"start with\", \"end with\"], "
    "\"data\": \"@myself\", \"layout\": [\"title\", \"polarity\", \"mode\", \"data\"], "
    "\"help\": \"Finds jobs submitted by a particular user's login name or pattern.  The "
    "special name '@myself' stands for the name used to login to this Dashboard session.\"},\n"
    "  {\"title\": \"State\", \"calls\": \"jobMatchState\", \"polarity\": [\"is\", \"is not\"], "
    "\"mode\": [\"Waiting\", \"Active\", \"Error\", \"Done\", \"Paused\"], \"data\": null, "
    "\"layout\": [\"title\", \"polarity\", \"mode\"]},\n"
    "  {\"title\": \"Priority\", \"calls\": \"jobMatchPriority\", \"polarity\": null, "
    "\"mode\": [\"less than\", \"equal\", \"greater than\"], \"data\": \"\", "
    "\"layout\": [\"title\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"Project\", \"calls\": \"jobMatchProject\", \"polarity\": [\"does\", "
    "\"does not\"], \"mode\": [\"equal\", \"contain\", \"start with\", \"end with\"], "
    "\"data\": \"\", \"layout\": [\"title\", \"polarity\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"Tier\", \"calls\": \"jobMatchTier\", \"polarity\": [\"does not\", "
    "\"does\"], \"mode\": [\"equal\", \"contain\", \"start with\", \"end with\"], "
    "\"data\": \"default\", \"layout\": [\"title\", \"polarity\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"Spool Time\", \"calls\": \"jobMatchSpoolTime\", "
    "\"polarity\": [\"newer than\", \"older than\"], \"mode\": [\"minutes\", \"hours\", "
    "\"days\"], \"data\": \"\", \"layout\": [\"title\", \"polarity\", \"data\", \"mode\"]},\n"
    "  {\"title\": \"Finish Time\", \"calls\": \"jobMatchFinishTime\", "
    "\"polarity\": [\"newer than\", \"older than\"], \"mode\": [\"minutes\", \"hours\", "
    "\"days\"], \"data\": \"\", \"layout\": [\"title\", \"polarity\", \"data\", \"mode\"]},\n"
    "  {\"title\": \"Elapsed Time\", \"calls\": \"jobMatchElapsedTime\", "
    "\"polarity\": [\"less than\", \"greater than\"], \"mode\": [\"minutes\", \"hours\", "
    "\"days\"], \"data\": \"\", \"layout\": [\"title\", \"polarity\", \"data\", \"mode\"]},\n"
    "  {\"title\": \"Job Title\", \"calls\": \"jobMatchTitle\", \"polarity\": [\"does\", "
    "\"does not\"], \"mode\": [\"contain\", \"equal\", \"start with\", \"end with\"], "
    "\"data\": \"\", \"layout\": [\"title\", \"polarity\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"EnvKeys\", \"calls\": \"jobMatchEnvKeys\", \"polarity\": [\"does\", "
    "\"does not\"], \"mode\": [\"equal\", \"contain\", \"start with\", \"end with\"], "
    "\"data\": \"\", \"layout\": [\"title\", \"polarity\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"LimitTags\", \"calls\": \"jobMatchLimitTags\", \"polarity\": [\"does\", "
    "\"does not\"], \"mode\": [\"equal\", \"contain\", \"start with\", \"end with\"], "
    "\"data\": \"\", \"layout\": [\"title\", \"polarity\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"Job Comment\", \"calls\": \"jobMatchComment\", \"polarity\": [\"does\", "
    "\"does not\"], \"mode\": [\"contain\", \"equal\", \"start with\", \"end with\"], "
    "\"data\": \"\", \"layout\": [\"title\", \"polarity\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"Job Metadata\", \"calls\": \"jobMatchMetadata\", \"polarity\": [\"does\", "
    "\"does not\"], \"mode\": [\"contain\", \"equal\", \"start with\", \"end with\"], "
    "\"data\": \"\", \"layout\": [\"title\", \"polarity\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"Job Spooling Host\", \"calls\": \"jobMatchSpoolhost\", "
    "\"polarity\": [\"does\", \"does not\"], \"mode\": [\"equal\", \"contain\", \"start with\", "
    "\"end with\"], \"data\": \"\", \"layout\": [\"title\", \"polarity\", \"mode\", "
    "\"data\"]},\n"
    "  {\"title\": \"Freestyle match\", \"calls\": \"jobMatchWqSelect\", \"polarity\": null, "
    "\"mode\": null, \"data\": \"active and (numerror > 0 or starttime > 1d)\", "
    "\"layout\": [\"title\", \"data\"]}\n"
    "]}\n";

// Same shape as the job list, under the key "bladelist". A member that is null for a rule is also
// left out of that rule's "layout": "Status" has no "data", and "CPU Load" has no "polarity". Keep
// the two in step when adding a rule, and keep the commas right, since the text is handed out
// exactly as it stands here.
const char kBladeRuleList[] =
    "{\"bladelist\": [\n"
    "  {\"title\": \"Host Name\", \"calls\": \"bladeMatchHostname\", \"polarity\": [\"does\", "
    "\"does not\"], \"mode\": [\"contain\", \"equal\", \"start with\", \"end with\"], "
    "\"data\": \"\", \"layout\": [\"title\", \"polarity\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"Host Address\", \"calls\": \"bladeMatchAddress\", \"polarity\": [\"does\", "
    "\"does not\"], \"mode\": [\"contain\", \"equal\", \"start with\", \"end with\"], "
    "\"data\": \"\", \"layout\": [\"title\", \"polarity\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"Status\", \"calls\": \"bladeMatchStatus\", \"polarity\": [\"is\", "
    "\"is not\"], \"mode\": [\"In Use\", \"Responding\"], \"data\": null, "
    "\"layout\": [\"title\", \"polarity\", \"mode\"]},\n"
    "  {\"title\": \"Notes\", \"calls\": \"bladeMatchNotes\", \"polarity\": [\"does\", "
    "\"does not\"], \"mode\": [\"contain\", \"equal\", \"start with\", \"end with\"], "
    "\"data\": \"\", \"layout\": [\"title\", \"polarity\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"GPU\", \"calls\": \"bladeMatchGPU\", \"polarity\": [\"does\", "
    "\"does not\"], \"mode\": [\"contain\", \"equal\", \"start with\", \"end with\"], "
    "\"data\": \"\", \"layout\": [\"title\", \"polarity\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"CPU Load\", \"calls\": \"bladeMatchCpuLoad\", \"polarity\": null, "
    "\"mode\": [\"less than\", \"equal\", \"greater than\"], \"data\": \"\", "
    "\"layout\": [\"title\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"Slots\", \"calls\": \"bladeMatchSlots\", \"polarity\": null, "
    "\"mode\": [\"less than\", \"equal\", \"greater than\"], \"data\": \"\", "
    "\"layout\": [\"title\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"Task Count\", \"calls\": \"bladeMatchTaskCount\", \"polarity\": null, "
    "\"mode\": [\"less than\", \"equal\", \"greater than\"], \"data\": \"\", "
    "\"layout\": [\"title\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"Task User\", \"calls\": \"bladeMatchTaskOwner\", \"polarity\": [\"does\", "
    "\"does not\"], \"mode\": [\"contain\", \"equal\", \"start with\", \"end with\"], "
    "\"data\": \"\", \"layout\": [\"title\", \"polarity\", \"mode\", \"data\"]},\n"
    "  {\"title\": \"Uptime\", \"calls\": \"bladeMatchUptime\", \"polarity\": [\"less than\", "
    "\"greater than\"], \"mode\": [\"minutes\", \"hours\", \"days\"], \"data\": \"\", "
    "\"layout\": [\"title\", \"polarity\", \"data\", \"mode\"]},\n"
    "  {\"title\": \"Heartbeat\", \"calls\": \"bladeMatchHeartbeat\", "
    "\"polarity\": [\"less than\", \"greater than\"], \"mode\": [\"minutes\", \"hours\", "
    "\"days\"], \"data\": \"\", \"layout\": [\"title\", \"polarity\", \"data\", \"mode\"]},\n"
    "  {\"title\": \"Blade Version\", \"calls\": \"bladeMatchVersion\", "
    "\"polarity\": [\"does\", \"does not\"], \"mode\": [\"contain\", \"equal\", \"start with\", "
    "\"end with\"], \"data\": \"\", \"layout\": [\"title\", \"polarity\", \"mode\", "
    "\"data\"]},\n"
    "  {\"title\": \"Profile\", \"calls\": \"bladeMatchProfile\", \"polarity\": [\"does\", "
    "\"does not\"], \"mode\": [\"contain\", \"equal\", \"start with\", \"end with\"], "
    "\"data\": \"\", \"layout\": [\"title\", \"polarity\", \"mode\", \"data\"]}\n"
    "]}\n";


// Starts and ends with a slash because it is pasted directly between the data directory and the
// filter name. It sits on the same level as the users' own directories.
const char kSharedFilterDir[] = "/users/_shared_/filters/";

}  // namespace

// The result is a constant 0, since building the lock has no failure to report.
int ZmFilterSystemInit()
{
    // The returned reference is dropped on purpose: the call only forces the lock to be built now
    // rather than at the first lookup.
    filterLock();
    return 0;
}

// Returns with the lock still held, an imbalance that Clang's thread safety analysis would report,
// hence the opt-out. Every call needs a matching ZmFilterMutexUnlock on each path out of the
// caller.
void ZmFilterMutexLock() NO_THREAD_SAFETY_ANALYSIS { filterLock().Lock(); }

// Opted out of the analysis for the mirror reason: it releases a lock that it did not take itself.
void ZmFilterMutexUnlock() NO_THREAD_SAFETY_ANALYSIS { filterLock().Unlock(); }

// After this call the caller must treat its pointer as gone, and clear any slot that still holds
// it, because the object may have been freed.
void ZmFilterRecycle(ZmSearchFilter* filter, bool lockHeld)
{
    if (filter == nullptr) return;
    // lockHeld must tell the truth: the count is a plain integer, so a true passed without the
    // lock would let two threads change it at once.
    if (!lockHeld) ZmFilterMutexLock();
    // A freshly compiled filter has a count of 1, so a single recycle takes it to 0 and frees it.
    // Decrement and delete stay under one hold of the lock, so no other thread holding it sees a
    // filter with no references.
    if (--filter->refcount <= 0) delete filter;
    if (!lockHeld) ZmFilterMutexUnlock();
}

bool ZmSearchFilter::IsCached(const char* filterName) const
{
    // The null test must come first, because comparing a std::string with a null pointer is
    // undefined. A filter without a path has no file to check against and so counts as stale.
    if (filterName == nullptr || name != filterName || path.empty()) return false;
    struct stat st;
    // A file that has vanished or can't be examined makes the filter stale, so the caller has to
    // compile again, and that may then find the shared file.
    if (stat(path.c_str(), &st) != 0) return false;
    // Tests for equality, not for "newer", so a file put back with an older time also counts as
    // changed: cached 1000 against 900 on disk is stale. Both sides are whole seconds.
    return static_cast<int64_t>(st.st_mtime) == mtime;
}

bool ZmFilterNameIsOneComponent(const char* name)
{
    // The null and empty tests run before the string functions, which need a real string. Only the
    // exact names "." and ".." are refused, so ".hidden" and "a..b" pass while "a/b" does not.
    return name != nullptr && *name != '\0' && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0 && strchr(name, '/') == nullptr;
}

ZmSearchFilter* ZmCompileSearchFilter(const char* filterName, char kind, std::string& dataDir,
                                      const char* owner, ZmDatabase* db)
{
    // Must stay ahead of the path building, since the name is pasted into the path as it is:
    // "../x" would otherwise lead out of the filters directory.
    if (!ZmFilterNameIsOneComponent(filterName)) return nullptr;
    // Appending a null pointer to a string is undefined, so no owner becomes the empty text. The
    // first path then reads "/users//filters/NAME", and if nothing is there the shared file is
    // tried.
    if (owner == nullptr) owner = "";
    // This copy is for log lines only. The paths and the stored name use the raw filterName, which
    // is what IsCached later compares.
    const std::string name = zmLogSafeText(filterName);

    std::string path = dataDir + "/users/" + owner + "/filters/" + filterName;
    std::string text;
    long mtime = 0;
    int rc = ZmReadFile(path, nullptr, text, true, 0, &mtime);
    // Only a missing file leads to the shared one. Any other error, such as a denied read, ends
    // the load, so a user's own unreadable filter is not silently replaced by a shared filter of
    // the same name.
    if (rc == ENOENT) {
        // The owner has no such file: the shared one answers.
        text.clear();
        path = dataDir + kSharedFilterDir + filterName;
        // Overwrites path, text and mtime together, so that whichever file answered, all three
        // describe that same file.
        rc = ZmReadFile(path, nullptr, text, true, 0, &mtime);
    }
    // Covers both reads: a first failure other than ENOENT, or any failure of the shared file.
    if (rc != 0) {
        zmLogLastError(kZmLogNotice, rc, "filter load failed: %s -- %s", name.c_str(),
                       zmLogSafeText(text).c_str());
        return nullptr;
    }

    zmLog(kZmLogTrace, "loading filter %s", zmLogSafeText(path).c_str());
    std::string error;
    // The tree is owned here and freed on every return; the pointers taken from it below are
    // borrowed and must not outlive this call.
    std::unique_ptr<ZmJsonThing> tree(ZmJsonParseBuf(text.c_str(), error));
    if (tree == nullptr) {
        zmLog(kZmLogNotice, "error parsing filter defn '%s' - %s", name.c_str(),
              zmLogSafeText(error).c_str());
        return nullptr;
    }
    // A root that is not a dictionary becomes null here and ends in the same "missing 'Rules'"
    // refusal as a dictionary without the list. The kind is tested first because static_cast
    // checks nothing.
    ZmJsonDict* filter =
        tree->m_kind == kZmJsonKindDict ? static_cast<ZmJsonDict*>(tree.get()) : nullptr;
    ZmJsonThing* rules = filter != nullptr ? filter->GetThing("Rules") : nullptr;
    if (rules == nullptr || rules->m_kind != kZmJsonKindList) {
        zmLog(kZmLogNotice, "missing 'Rules' in filter defn '%s'", name.c_str());
        return nullptr;
    }

    // No lock is needed to fill the fields, because no other thread can reach the object until the
    // caller stores it in a slot.
    auto compiled = new ZmSearchFilter;
    compiled->name = filterName;
    // filter can't be null here, since rules was found through it. The clause is built while the
    // tree is still alive.
    compiled->clause = ZmBuildFilterClause(filter, filterName, kind, owner, db);
    compiled->path = path;
    // Together with path this is what IsCached checks; the time comes from the read itself, not
    // from a later look at the file.
    compiled->mtime = mtime;
    return compiled;
}

// These three hand out pointers to constants that last as long as the process; callers must not
// free them.
const char* ZmFilterGetRuleListJobs() { return kJobRuleList; }
const char* ZmFilterGetRuleListBlades() { return kBladeRuleList; }
const char* ZmFilterGetRuleListMyJobs() { return kMyJobsFilter; }

namespace {

// Whether name is listed for type: its last occurrence of the type follows a "." that is
// not the name's first character.
bool hasType(const std::string& name, const char* type)
{
    // For "My%20Jobs.joblist" and type "joblist" the match is at 10 and the character at 9 is the
    // dot, so the name is listed. The test at > 0 keeps at - 1 from wrapping round when the name
    // begins with the type.
    const size_t at = name.rfind(type);
    return at != std::string::npos && at > 0 && name[at - 1] == '.';
}

}  // namespace

int vrdLoadFilterNames(const char* login, const char* type, std::string& out)
{
    const std::string users = g_spoolRoot.Get() + "/users/";
    std::list<std::string> names;
    // Shared names are read first so that they lead the listing. The result is not checked: a
    // directory that can't be read doesn't stop the listing.
    ZmGetDirectoryEntries((users + "_shared_/filters").c_str(), names, kZmDirTakeFiles, nullptr);
    // The login becomes a path component, so it must pass the same test as a filter name; a null
    // or unfit login gets the shared names only.
    if (ZmFilterNameIsOneComponent(login))
        ZmGetDirectoryEntries((users + login + "/filters").c_str(), names, kZmDirTakeFiles,
                              nullptr);

    // Assigns rather than appends, so whatever out held before is discarded.
    out = "{\n\"type\": ";
    if (type != nullptr)
        out.append("\"").append(zmJsonEscaped(type)).append("\"");
    else
        out += "null";
    out += ",\n\"filters\": [";

    // A name found in both directories is written once, at its first place.
    std::set<std::string> listed;
    for (const std::string& name : names) {
        if (name.empty()) continue;
        if (type != nullptr && !hasType(name, type)) continue;
        // Runs after the type test, so the set holds just the names that are written and its size
        // can steer the commas below.
        if (!listed.insert(name).second) continue;
        // The name is already in the set, so size 1 means the first entry, which takes no comma
        // before it.
        out += listed.size() == 1 ? "\n " : ",\n ";
        out.append("\"").append(zmJsonEscaped(name)).append("\"");
    }
    // With no names the list closes at once as "[]"; otherwise the bracket gets its own line.
    if (!listed.empty()) out += "\n";
    out += "]\n}\n";
    return 200;
}
