// Saved search filters of the dashboard: compiled filters, their one lock, the built-in rule
// lists and the listing of saved filter names.
//
// A compiled filter is made with one reference by ZmCompileSearchFilter and stored in exactly
// one slot (a session's job or blade slot, or a shared slot); the filter lock guards every
// slot and every reference count. Lock order: the users registry's user-map lock, then the
// filter lock. Both are held only to look a slot up and to store into it: compiling (a file
// read, perhaps a free-style rule's translation query) runs with neither held. The built-in
// texts are constants any thread may read.
#pragma once

#include <cstdint>
#include <string>

class ZmDatabase;

// One compiled filter.
struct ZmSearchFilter {
    std::string name;    // the filter name it was compiled for
    std::string clause;  // the SQL condition, in the form that stands inside a quoted argument
    std::string path;    // the file it was read from
    int64_t mtime = 0;   // that file's modification time when read, whole seconds
    int32_t refcount = 1;

    // True when the filter still answers for filterName: the same name, and its file still
    // there with the same modification time. Caller holds the filter lock.
    bool IsCached(const char* filterName) const;
};

// Makes the filter lock ready; 0 on success. The monitor calls it once before any list query;
// calling it again is harmless.
int ZmFilterSystemInit();
void ZmFilterMutexLock();
void ZmFilterMutexUnlock();

// Drops one reference; frees the filter when none is left. lockHeld false takes and releases
// the filter lock here. A null filter is ignored.
void ZmFilterRecycle(ZmSearchFilter* filter, bool lockHeld);

// True when name can name a filter: one path component (not empty, ".", ".." or with "/").
bool ZmFilterNameIsOneComponent(const char* name);

// Reads and compiles the filter file filterName of owner (else the shared one) under
// dataDir; a new filter with one reference owned by the caller, or null (logged) when there
// is no such file or it does not parse. Takes no users or filter lock. kind is 'J' (jobs) or 'B' (blades); owner fills
// "@myself"; db quotes the literals and runs a free-style rule's translation.
ZmSearchFilter* ZmCompileSearchFilter(const char* filterName, char kind, std::string& dataDir,
                                      const char* owner, ZmDatabase* db);

// The built-in texts: the job rule list, the blade rule list and the default "My Jobs" filter
// (which the data-directory set-up writes as the shared file "My%20Jobs.joblist"). Never null.
const char* ZmFilterGetRuleListJobs();
const char* ZmFilterGetRuleListBlades();
const char* ZmFilterGetRuleListMyJobs();

// The listing of saved filter names for login (shared names first, each name once, JSON
// escaped), only those of type when type is given; written into out. Reads the engine's
// data directory (g_spoolRoot). Returns 200.
int vrdLoadFilterNames(const char* login, const char* type, std::string& out);
