// The users registry: user records, the session index and the issued login challenges.
//
// One instance, made empty by the engine when it builds its handlers and owned by the
// engine object until the process ends. Any thread may call it. Locks, each a JxMutex with
// spin count 300: the user-map lock guards the session index, the user records and their
// sessions; the validator lock guards the issued challenges; the crews lock guards the
// crews. The crews lock is taken inside the user-map lock where both are needed, never the
// reverse; no other lock is taken while holding one of them, except the log.
//
// So far the registry holds only what request intake needs: session recall and
// verification, and the challenge record.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "foundation/JxMutex.h"

class ZmUserInfo;
class ZmJsonDict;  // blade profile access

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
    // address. Takes the validator lock.
    void MemorizeIssuedChallenge(const char* challenge, unsigned long long address);

    // The login that owns `sessionId`, or null when the id is unknown or its address field
    // is not `address`. The text stays valid until that session is ended; copy it. Takes the
    // user-map lock.
    const char* RecallUserForSession(const char* sessionId, unsigned long long address);

    // The check behind every login mode; null when refused. Only RecallSessionMode (and
    // RenewLoginMode's session test) is served so far: the record of `login` when
    // `sessionId` is one of its sessions, whose activity is stamped with `now` (the session
    // directory is touched when it was idle for more than an hour). `sessionIdOut`, when
    // given, receives the record's last session id. Takes the user-map lock.
    ZmUserInfo* VerifyUserLogin(const char* login, const char* sessionId, const char* credentials,
                                int64_t now, UserCreationMode mode, unsigned long long address,
                                const char** sessionIdOut);

    // Enters a session in the record and in the session index; returns the id as stored
    // (with its password marker). Caller holds the user-map lock.
    const char* addUserSession(ZmUserInfo* user, const char* sessionId, int64_t time,
                               int validated);

    // Touches the session's directory (its modification time is the session's activity).
    // Failures are silent.
    void ResetSessionActivityTime(const char* login, const char* sessionId);

    // Blade profile access
    // Whether `login` may use a blade profile with the "Access" dictionary `access` (false
    // for none): without `crews` (or with an empty list) the first entry of "NimbyCrews"
    // (else "Crews") that names the login admits it; with `crews`, an entry of "Crews" that
    // names the login and matches one of the given crew names as a pattern. Entries are
    // login patterns with "*" and "?", or crew names ("$" in front allowed). Takes the crews
    // lock.
    bool CheckProfileAccess(ZmJsonDict* access, const char* login, std::list<std::string>* crews);
    // One access entry: the login matches it as a pattern, or it names a crew holding the
    // login. Caller holds the crews lock.
    bool CrewHasMember(const char* entry, const char* login, const char* owner);
    // End of blade profile access

    // Read by the engine core under userMapLock.
    JxMutex userMapLock{300};
    std::map<std::string, ZmUserInfo*> userMap;  // login -> owned record

private:
    std::map<std::string, std::string> sessionIndex;                   // session id -> login
    std::map<std::string, unsigned long long> issuedChallenges;        // text -> address
    std::string usersDir;
    JxMutex crewsLock{300};
    JxMutex validatorLock{300};
    std::atomic<int32_t> sessionSerial{0};
    unsigned flags = 0;
};
