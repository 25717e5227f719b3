// Saved search filters: the filter lock, recycling and staleness, and the built-in texts.
#include "users/ZmSearchFilter.h"

#include <sys/stat.h>

#include "foundation/JxMutex.h"

namespace {

// Lives from the first use to the end of the process, so that a session erased before the
// monitor exists, or after it is gone, can still release its filters.
JxMutex& filterLock()
{
    static JxMutex* lock = new JxMutex(300);
    return *lock;
}

const char kMyJobsFilter[] =
    "{\n"
    "\"Filtername\": \"My Jobs\",\n"
    "\"Mode\": \"All\",\n"
    "\"Rules\": [\n"
    "  {\"title\": \"Job Owner\", \"calls\": \"jobMatchOwner\", \"polarity\": \"does\", "
    "\"mode\": \"equal\", \"data\": \"@myself\"}\n"
    "]\n"
    "}\n";

}  // namespace

int ZmFilterSystemInit()
{
    filterLock();
    return 0;
}

void ZmFilterMutexLock() NO_THREAD_SAFETY_ANALYSIS { filterLock().Lock(); }

void ZmFilterMutexUnlock() NO_THREAD_SAFETY_ANALYSIS { filterLock().Unlock(); }

void ZmFilterRecycle(ZmSearchFilter* filter, bool lockHeld)
{
    if (filter == nullptr) return;
    if (!lockHeld) ZmFilterMutexLock();
    if (--filter->refcount <= 0) delete filter;
    if (!lockHeld) ZmFilterMutexUnlock();
}

bool ZmSearchFilter::IsCached(const char* filterName) const
{
    if (filterName == nullptr || name != filterName || path.empty()) return false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    return static_cast<int64_t>(st.st_mtime) == mtime;
}

// Filters are not compiled yet, so none adds a condition.
ZmSearchFilter* ZmCompileSearchFilter(const char* /*filterName*/, char /*kind*/,
                                      std::string& /*dataDir*/, const char* /*owner*/,
                                      ZmDatabase* /*db*/)
{
    return nullptr;
}

const char* ZmFilterGetRuleListJobs() { return "{\"joblist\": []}\n"; }
const char* ZmFilterGetRuleListBlades() { return "{\"bladelist\": []}\n"; }
const char* ZmFilterGetRuleListMyJobs() { return kMyJobsFilter; }

int vrdLoadFilterNames(const char* /*login*/, const char* type, std::string& out)
{
    out = "{\n\"type\": ";
    out += type != nullptr ? "\"" + std::string(type) + "\"" : "null";
    out += ",\n\"filters\": []\n}\n";
    return 200;
}
