// The users registry: user records, the session index and the issued login challenges.
//
// One instance, made empty by the engine when it builds its handlers and owned by the
// engine object until the process ends. Any thread may call it. Locks, each a JxMutex with
// spin count 300: the user-map lock guards the session index, the user records and their
// sessions; the validator lock guards the issued challenges, the validator setting and the
// no-cookie flag; the crews lock guards the crews, the system-login caches and the job-edit
// policies, and is taken once at the entry of each test. The crews lock is taken inside the
// user-map lock where both are needed, never the reverse; no other lock is taken while
// holding one of them, except the log.
//
// The registry holds the crews with the access levels they give, the job-edit decision, the
// crew listings, the issued login challenges, the site password check, and the login
// sessions: their ids, their index, their directories under the users directory, their
// verification on every request, their expiry and their restoring at every crews load.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "foundation/JxMutex.h"

class VrdRequest;
class ZmUserInfo;
class ZmJsonDict;  // blade profile access, job-edit policies
class ZmJsonList;  // site menu access

// The job-edit policies of a parsed "crews.config": its "JobEditAccessPolicies" dictionary,
// else its older "JobEditAccess" one as the policy "defaultPolicy", else the built-in rule
// (the owner, "Wranglers" and "Administrators" may edit). The dictionary used is taken out
// of config (which may be null); action names come out in lower case. Never null; the
// caller owns the result.
ZmJsonDict* mkJobEditPolicies(ZmJsonDict* config);

class VrdUsers {
public:
    enum UserCreationMode : int {
        RecallSessionMode = 0,    // verify the session of an incoming request
        CredentialLoginMode = 1,  // log in with a login name and a credential text
        RenewLoginMode = 2,       // a new session id for a user verified by its session
        TestLoginMode = 3,        // the start-up test session
    };

    // `usersDir` is the data directory followed by "/users/".
    explicit VrdUsers(const std::string& usersDir);
    ~VrdUsers();
    VrdUsers(const VrdUsers&) = delete;
    VrdUsers& operator=(const VrdUsers&) = delete;

    // Records a challenge issued to the client at `address` (IPv4, network order). Past
    // 10000 held challenges all are forgotten first; a text already held keeps its first
    // address; an address holding 64 unconsumed challenges forgets its oldest one, so one
    // client cannot push everyone else's challenges out. Takes the validator lock.
    void MemorizeIssuedChallenge(const char* challenge, unsigned long long address)
        EXCLUDES(validatorLock);

    // The login that owns `sessionId`, or null when the id is unknown or its address field
    // is not `address`. The text stays valid until that session is ended; copy it. Takes the
    // user-map lock.
    const char* RecallUserForSession(const char* sessionId, unsigned long long address)
        EXCLUDES(userMapLock);

    // The check behind every login mode; null when refused. RecallSessionMode and
    // RenewLoginMode: the record of `login` when `sessionId` is one of its sessions, whose
    // activity is stamped with `now` (the session directory is touched when it was idle for
    // more than an hour; a session idle for more than 14 days is refused and dropped).
    // CredentialLoginMode: the site password check (a first login makes the record with
    // generateUserContext), then the session is entered. TestLoginMode: the session is
    // entered or touched without a password check (a first login is checked as one without
    // credentials). A record of level 0 (banned or no longer valid at the last crews load)
    // is refused in every mode. `sessionIdOut`, when given, receives the session id as
    // stored. Takes the user-map lock (and, for a password check, the validator and crews
    // locks before it).
    ZmUserInfo* VerifyUserLogin(const char* login, const char* sessionId, const char* credentials,
                                int64_t now, UserCreationMode mode, unsigned long long address,
                                const char** sessionIdOut)
        EXCLUDES(validatorLock, crewsLock, userMapLock);

    // Logs login in and returns its session id as stored, or null when refused (logged).
    // hostOrSessionId is the client's host name (log lines) in modes 1 and 2 and the session
    // id in TestLoginMode; request may be null only in TestLoginMode (the time is then the
    // registry's clock and the address 127.0.0.1); user is the request's verified record in
    // RenewLoginMode, else null. Makes the login's directories. The text stays valid until
    // the session is ended.
    const char* NewLoginSession(const char* login, const char* credentials,
                                const char* hostOrSessionId, VrdRequest* request,
                                UserCreationMode mode, ZmUserInfo* user)
        EXCLUDES(validatorLock, crewsLock, userMapLock);

    // Makes the record of a first login after its level and password checks and enters the
    // session; null when refused. A record made meanwhile by another thread is kept (requests
    // may hold it) and gets the session.
    ZmUserInfo* generateUserContext(const char* login, const char* credentials,
                                    const char* sessionId, unsigned long long address, int64_t now)
        EXCLUDES(validatorLock, crewsLock, userMapLock);

    // The site password check; *validated becomes 1 when the login counts as
    // password-validated. A challenge named by credentials is used up either way; the
    // decoded secret goes to zmAuthenticate only and is wiped after it. Takes the validator
    // lock and the crews lock, one after the other.
    bool checkSitePassword(const char* login, const char* credentials, unsigned long long address,
                           int* validated) EXCLUDES(validatorLock, crewsLock);

    // Ends a session: its index entry, its record entry with its cached filters, then its
    // directory (removed even when the index no longer had the id). Takes the user-map lock.
    void EndSession(const char* login, const char* sessionId) EXCLUDES(userMapLock);

    // At every load of "crews.config": recomputes the records' levels, drops sessions idle for
    // 14 days, culls old session directories and restores the others. Caller holds the
    // user-map lock.
    void restorePriorUserSessions() REQUIRES(userMapLock) EXCLUDES(crewsLock);

    // Enters a session in the record and in the session index; returns the id as stored
    // (with its password marker). Caller holds the user-map lock.
    const char* addUserSession(ZmUserInfo* user, const char* sessionId, int64_t time,
                               int validated) REQUIRES(userMapLock);

    // Touches the session's directory (its modification time is the session's activity).
    // Failures are silent.
    void ResetSessionActivityTime(const char* login, const char* sessionId);

    // The registry's clock, seconds since the epoch (time() unless a test sets another).
    // Set it before the registry is shared.
    void SetClock(int64_t (*now)()) { clockNow = now; }

    // Session ids
    // A new session id: "%llx-%.8llx-0%.4x" of the creation time, the address and the serial,
    // then 16 hexadecimal digits from the kernel's random source, so that an id cannot be
    // guessed from the time, the address and the login count.
    static std::string MakeSessionId(int64_t created, unsigned long long address,
                                     uint32_t serial);
    // A session id as the log shows it: the random digits of an id made by MakeSessionId
    // are masked, its time, address, marker and serial stay readable. An id without random
    // digits (a test session's, an older one) is masked as any secret (zmLogMaskedSecret).
    static std::string MaskedSessionId(std::string_view sessionId);

    // The credential text of a login, decoded: hexadecimal digit pairs (either case) up to
    // the first other character, a lone last digit, a pair that decodes to 0, or 512 pairs;
    // the challenge is the decoded text before the first "|", the secret the text after the
    // last "|" (empty without "|"). Both are wiped when the object dies.
    struct Credentials {
        static constexpr size_t kMaxBytes = 512;
        char challenge[kMaxBytes + 1] = {};
        char secret[kMaxBytes + 1] = {};
        Credentials() = default;
        ~Credentials();
        Credentials(const Credentials&) = delete;
        Credentials& operator=(const Credentials&) = delete;
    };
    static void DecodeCredentials(const char* text, Credentials& out);

    // Blade profile access
    // Whether `login` may use a blade profile with the "Access" dictionary `access` (false
    // for none): without `crews` (or with an empty list) the first entry of "NimbyCrews"
    // (else "Crews") that names the login admits it; with `crews`, an entry of "Crews" that
    // names the login and matches one of the given crew names as a pattern. Entries are
    // login patterns with "*" and "?", or crew names ("$" in front allowed). Takes the crews
    // lock.
    bool CheckProfileAccess(ZmJsonDict* access, const char* login, std::list<std::string>* crews)
        EXCLUDES(crewsLock);
    // One access entry: the login matches it as a pattern, or it names a crew holding the
    // login. Caller holds the crews lock.
    bool CrewHasMember(const char* entry, const char* login, const char* owner)
        REQUIRES(crewsLock);

    // Site menus
    // Whether a menu entry's non-empty "crews" list admits `login`: an empty text admits
    // everyone, any other text that passes CrewHasMember (no owner) admits the login; other
    // elements are ignored. Takes the crews lock.
    bool CheckMenuCrews(const ZmJsonList& crews, const char* login) EXCLUDES(crewsLock);

    // Job edits
    // Whether the request's login may perform action on a job of owner under the job's edit
    // policy (null: none) while lockHolder (null: none) holds the job's lock. A record of
    // level 0 (banned, or no longer valid) may edit nothing. Every refusal is logged at
    // INFO. Takes the crews lock.
    bool CheckJobEditAccess(const char* action, const char* owner, const VrdRequest* request,
                            const char* policy, const char* lockHolder) EXCLUDES(crewsLock);

    // Crew listings
    // Appends, in crew-name order, each crew holding login as a JSON string, separated by
    // ", ". Takes the crews lock.
    void AppendUserCrews(const char* login, std::string& out) EXCLUDES(crewsLock);
    // Appends every crew with its entries as a JSON dictionary of lists. Takes the crews
    // lock.
    void EnumerateAllCrewsAsJSON(std::string& out) const EXCLUDES(crewsLock);

    // Password validator
    // True when a site password validator is configured; when out is given, the setting as
    // the dashboard may show it is appended: its prefix rewritten, but "${...}" left
    // unexpanded (values from the environment may be secrets). Nothing is appended when
    // none is configured. Takes the validator lock.
    bool GetPasswordValidator(std::string* out) EXCLUDES(validatorLock);
    // Whether the validator setting asked for logins without a session cookie. Takes the
    // validator lock.
    bool NoCookieMode() EXCLUDES(validatorLock);

    // Crews
    struct vrduCrewDef;
    // Crew name -> crew.
    using CrewTable = std::map<std::string, std::unique_ptr<vrduCrewDef>>;
    // One crew of "crews.config". Owned by the crew table (or, for an exclusions crew, by the
    // crew it belongs to); read and changed only under the registry's crews lock.
    struct vrduCrewDef {
        explicit vrduCrewDef(VrdUsers* owner) : owner(owner) {}
        ~vrduCrewDef();
        vrduCrewDef(const vrduCrewDef&) = delete;
        vrduCrewDef& operator=(const vrduCrewDef&) = delete;

        // Turns the raw entries into plain login names, subcrews, exclusions and flags.
        // path holds "/" + name + "/" for every crew being reviewed (cycle test); banned,
        // when given, strikes those plain names.
        void ReviewCrewNames(CrewTable& table, std::string& path, std::set<std::string>* banned);
        // Whether login belongs to the crew; jobOwner (may be null) is the job owner that
        // "@owner" stands for. loud makes a failing system look-up log at NOTICE. Caller
        // holds the registry's crews lock (the system-login caches are the registry's).
        bool HasMember(const char* login, bool loud, const char* jobOwner);
        // Appends the crew's entries as JSON strings separated by ", " (count, the number
        // written so far, tells whether a separator is due): its names, "@syslogins", the
        // entries of its subcrews, then its exclusions with "-" in front. negated puts "-"
        // in front of the names and "@syslogins" too. Caller holds the registry's crews lock.
        void EnumerateAsJSON(std::string& out, int& count, bool negated) const;

        enum : unsigned { kSysLogins = 1, kExternLogins = 2, kReviewed = 4 };
        VrdUsers* owner;
        std::set<std::string> names;
        std::list<vrduCrewDef*> subcrews;  // not owned
        std::unique_ptr<vrduCrewDef> exclusions;
        unsigned flags = 0;
    };

    // Creates the empty built-in crews "ValidLogins", "BannedLogins" and "PwExemptLogins".
    // Caller holds the crews lock, or no other thread uses the registry yet.
    // Not checked: the engine calls it before the registry is shared.
    void mkDefaultCrews() NO_THREAD_SAFETY_ANALYSIS;
    // Frees every crew, the job-edit policies and the system-login caches. Caller holds the
    // crews lock, or no other thread uses the registry any more.
    // Not checked: the engine calls it after the registry's last user is gone.
    void clearCrewMaps() NO_THREAD_SAFETY_ANALYSIS;
    // Applies a parsed "crews.config": 0, message emptied; 1 with the reason in message and
    // nothing changed when "Crews" or its "ValidLogins" list is missing. A file without a
    // validator is loaded with a SEVERE line: its logins are not password-checked. Takes the
    // validator lock, then the crews lock, then the user-map lock (with the crews lock inside
    // it) to restore the prior sessions (restorePriorUserSessions).
    int RebuildCrewDefs(ZmJsonDict* crews, std::string& message)
        EXCLUDES(validatorLock, crewsLock, userMapLock);
    // The access level of a login: 0 banned or not valid, 15 administrator, 7 wrangler,
    // else 3. Takes the crews lock.
    int validateUserForLogin(const char* login, bool loud) EXCLUDES(crewsLock);
    // The start-up test session: "login@sessionId", for the address 127.0.0.1, logged in
    // with NewLoginSession in TestLoginMode. Takes the validator lock, the crews lock and the
    // user-map lock, one after the other.
    void SetupTestSession(std::string& text) EXCLUDES(validatorLock, crewsLock, userMapLock);
    // Tells the lock analysis that the caller holds crewsLock where it cannot see it: a
    // crew's membership walk reaches the registry through the crew's owner pointer, while
    // the test that started the walk holds the lock. No run-time effect.
    void AssertCrewsLockHeld() ASSERT_CAPABILITY(crewsLock) {}

    // The user records by login; read by the engine core under userMapLock.
    JxMutex userMapLock{300};
    std::map<std::string, std::unique_ptr<ZmUserInfo>> userMap GUARDED_BY(userMapLock);

private:
    // Session id -> login.
    std::map<std::string, std::string> sessionIndex GUARDED_BY(userMapLock);
    // Challenge text -> address.
    std::map<std::string, unsigned long long> issuedChallenges GUARDED_BY(validatorLock);
    // Address -> its unconsumed challenges, oldest first (each also in issuedChallenges).
    std::map<unsigned long long, std::deque<std::string>> challengesByAddress
        GUARDED_BY(validatorLock);
    std::string usersDir;
    int64_t (*clockNow)();
    // A login or session id that may never become part of a path under usersDir.
    static bool unsafePathName(std::string_view name);
    // A login that may never log in: an unsafe path name, the shared area "_shared_", or a
    // name with control characters (it would forge log lines).
    static bool unsafeLogin(std::string_view name);
    // Forgets an issued challenge: its entry and its place in its address's list. Caller
    // holds the validator lock.
    void forgetChallenge(std::map<std::string, unsigned long long>::iterator it)
        REQUIRES(validatorLock);
    // The stored form of sessionId in user (as given, or with the password marker "1"), or
    // null. Caller holds the user-map lock.
    static const char* storedSessionId(ZmUserInfo* user, const char* sessionId);
    // Mutable: the crew listing, a const reader, takes it.
    mutable JxMutex crewsLock ACQUIRED_AFTER(userMapLock){300};
    JxMutex validatorLock{300};
    std::atomic<int32_t> sessionSerial{0};
    unsigned flags GUARDED_BY(validatorLock) = 0;

    // Crews
    // The caller holds the crews lock.
    int levelOfLogin(const char* login, bool loud) REQUIRES(crewsLock);
    CrewTable crewTable GUARDED_BY(crewsLock);
    vrduCrewDef* validLogins GUARDED_BY(crewsLock) = nullptr;
    vrduCrewDef* bannedLogins GUARDED_BY(crewsLock) = nullptr;
    vrduCrewDef* pwExemptLogins GUARDED_BY(crewsLock) = nullptr;
    std::set<std::string> sysLoginHits GUARDED_BY(crewsLock);
    std::set<std::string> sysLoginMisses GUARDED_BY(crewsLock);
    // Policy name -> action name -> entries; none until the first load.
    std::unique_ptr<ZmJsonDict> jobEditPolicies GUARDED_BY(crewsLock);
    std::string sitePasswordValidator GUARDED_BY(validatorLock);
    // The same setting before "${...}" expansion, as the dashboard may show it.
    std::string shownPasswordValidator GUARDED_BY(validatorLock);
};
