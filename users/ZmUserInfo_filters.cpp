// ZmUserInfo: the saved search filters of a user's sessions and the shared ones.
//
// A look-up holds the user-map lock and the filter lock only to find the slot and to read or
// store it; reading, parsing and translating a filter (a file read and perhaps a database
// query) run with neither held, so other requests are not kept waiting behind them.
#include "users/ZmUserInfo.h"

#include <atomic>

#include "foundation/JxMutex.h"
#include "users/VrdUsers.h"
#include "users/ZmSearchFilter.h"

namespace {

std::atomic<VrdUsers*> s_registry{nullptr};

// The filters of callers without a user record, compiled for "(shared)"; under the filter
// lock, for the life of the process.
ZmSearchFilter* s_sharedJobFilter = nullptr;
ZmSearchFilter* s_sharedBladeFilter = nullptr;

constexpr char kSharedOwner[] = "(shared)";

class FilterLockHold {
public:
    FilterLockHold() { ZmFilterMutexLock(); }
    ~FilterLockHold() { ZmFilterMutexUnlock(); }
    FilterLockHold(const FilterLockHold&) = delete;
    FilterLockHold& operator=(const FilterLockHold&) = delete;
};

bool acceptedRequest(const char* filterName, char kind)
{
    return ZmFilterNameIsOneComponent(filterName) && (kind == 'J' || kind == 'B');
}

ZmSearchFilter** sessionSlot(ZmUserInfo::ZmUserLastSessionStuff& stuff, char kind)
{
    return kind == 'J' ? &stuff.jobFilter : &stuff.bladeFilter;
}

ZmSearchFilter** sharedSlot(char kind)
{
    return kind == 'J' ? &s_sharedJobFilter : &s_sharedBladeFilter;
}

// Caller holds the filter lock. Appends the slot's clause when it still answers for
// filterName.
bool appendCached(ZmSearchFilter* cached, const char* filterName, std::string& sql)
{
    if (cached == nullptr || !cached->IsCached(filterName)) return false;
    sql += cached->clause;
    return true;
}

// Caller holds the filter lock. The slot takes fresh (null too: tried again next time) in
// place of what it held, and fresh's clause is appended.
void storeAndAppend(ZmSearchFilter** slot, ZmSearchFilter* fresh, std::string& sql)
{
    ZmFilterRecycle(*slot, true);
    *slot = fresh;
    if (fresh != nullptr) sql += fresh->clause;
}

}  // namespace

void ZmUserInfo::SetRegistry(VrdUsers* registry) { s_registry.store(registry); }

VrdUsers* ZmUserInfo::Registry() { return s_registry.load(); }

void ZmUserInfo::GetSearchFilter(const char* filterName, char kind, std::string& sessionId,
                                 std::string& dataDir, ZmDatabase* db, std::string& sql)
{
    if (!acceptedRequest(filterName, kind)) return;
    VrdUsers* registry = Registry();
    if (registry == nullptr) return;

    {
        JxScopedLock users(registry->userMapLock);
        auto it = sessions.find(sessionId);
        if (it == sessions.end()) return;
        FilterLockHold filters;
        if (appendCached(*sessionSlot(it->second, kind), filterName, sql)) return;
    }

    ZmSearchFilter* fresh = ZmCompileSearchFilter(filterName, kind, dataDir, name.c_str(), db);

    JxScopedLock users(registry->userMapLock);
    auto it = sessions.find(sessionId);
    FilterLockHold filters;
    if (it != sessions.end()) {
        storeAndAppend(sessionSlot(it->second, kind), fresh, sql);
        return;
    }
    // The session ended while the filter compiled: this request still gets its answer, but
    // nothing is left to keep the filter in.
    if (fresh != nullptr) sql += fresh->clause;
    ZmFilterRecycle(fresh, true);
}

void ZmUserInfo::GetSearchFilterShared(const char* filterName, char kind, std::string& dataDir,
                                       ZmDatabase* db, std::string& sql)
{
    if (!acceptedRequest(filterName, kind)) return;
    {
        FilterLockHold filters;
        if (appendCached(*sharedSlot(kind), filterName, sql)) return;
    }
    ZmSearchFilter* fresh = ZmCompileSearchFilter(filterName, kind, dataDir, kSharedOwner, db);
    FilterLockHold filters;
    storeAndAppend(sharedSlot(kind), fresh, sql);
}
