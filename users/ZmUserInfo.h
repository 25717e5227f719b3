// One user's record in the users registry: the login, its access level and its login
// sessions.
//
// Records are made and owned by the registry (VrdUsers), live until the engine ends and are
// never removed while it runs, so a request may keep a pointer to one. The registry's
// user-map lock guards the sessions (their activity times and the last session id); the
// name is fixed once the record exists, and the level, which changes only at a load of
// "crews.config", is atomic, so both may be read without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

class VrdUsers;
class ZmDatabase;
struct ZmSearchFilter;

// Access bits of a caller; a request without a user record counts as a guest.
enum ZmUrlAccessMode : int {
    ZmAccessGuest = 1,
    ZmAccessLogin = 2,
    ZmAccessWrangler = 4,
    ZmAccessAdmin = 8,
};

class ZmUserInfo {
public:
    // What the record keeps about one of its sessions.
    // The two filter slots own their compiled filters (reference counted under the filter
    // lock); whoever erases an entry releases them first (ReleaseFilters).
    struct ZmUserLastSessionStuff {
        int64_t lastActivity = 0;               // seconds since the epoch
        ZmSearchFilter* jobFilter = nullptr;    // kind 'J'
        ZmSearchFilter* bladeFilter = nullptr;  // kind 'B'

        // Drops both cached filters. Takes the filter lock.
        void ReleaseFilters();
    };

    ZmUserInfo(const char* login, int32_t accessLevel) : name(login), level(accessLevel) {}
    ~ZmUserInfo();
    ZmUserInfo(const ZmUserInfo&) = delete;
    ZmUserInfo& operator=(const ZmUserInfo&) = delete;

    // Enters a session (with validated set, its password marker, the first character after
    // the last '-', becomes '1'); an existing entry is left as it is. The entry becomes the
    // last session; the result is its id as stored. Caller holds the user-map lock.
    const char* AddUserSession(const char* sessionId, int64_t time, int validated);

    // Stamps the session's activity with now and makes it the last session; returns the
    // previous activity time, 0 when the record has no such session (or the id is empty).
    // Caller holds the user-map lock.
    int64_t ExistsUserSession(const char* sessionId, int64_t now);

    // Removes every session whose last activity is earlier than cutoff, releasing its cached
    // filters; the number of sessions left. Caller holds the user-map lock.
    int SessionExpireChk(int64_t cutoff);

    // Removes one session, releasing its cached filters; false when the record has none of
    // that id. Caller holds the user-map lock.
    bool EraseUserSession(const std::string& sessionId);

    // ---- saved search filters ----
    // Appends to sql the SQL condition of this user's saved filter filterName for kind 'J'
    // (job lists) or 'B' (blade lists), as it stands inside the single-quoted condition
    // argument of a listing call; appends nothing when the user has no session sessionId,
    // the name is empty or names no filter, or the filter does not compile. dataDir is the
    // engine's data directory; db is the calling thread's session. Any thread; takes the
    // registry's user-map lock, then the filter lock, only to look the slot up and to store
    // a newly compiled filter, which is compiled with neither held.
    void GetSearchFilter(const char* filterName, char kind, std::string& sessionId,
                         std::string& dataDir, ZmDatabase* db, std::string& sql);
    // The same for callers without a user record, through the shared filters.
    static void GetSearchFilterShared(const char* filterName, char kind, std::string& dataDir,
                                      ZmDatabase* db, std::string& sql);
    // The registry whose user-map lock guards every record's sessions, which the filter
    // look-ups take: the engine's one registry, set by the engine once it has made it and
    // cleared before it frees it (null: look-ups find no session). Any thread.
    static void SetRegistry(VrdUsers* registry);
    static VrdUsers* Registry();

    std::string name;
    std::atomic<int32_t> level;  // ZmUrlAccessMode bits: 0, 3, 7 or 15
    std::map<std::string, ZmUserLastSessionStuff> sessions;
    const std::string* lastSessionId = nullptr;  // key in sessions, or null
};
