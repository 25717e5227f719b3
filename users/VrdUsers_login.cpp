// VrdUsers: logins, the site password check, session ends and the restoring of sessions.
#include "users/VrdUsers.h"

#include "users/ZmUserInfo.h"

// Not built yet: every login is refused.
const char* VrdUsers::NewLoginSession(const char* /*login*/, const char* /*credentials*/,
                                      const char* /*hostOrSessionId*/, VrdRequest* /*request*/,
                                      UserCreationMode /*mode*/, ZmUserInfo* /*user*/)
{
    return nullptr;
}

ZmUserInfo* VrdUsers::generateUserContext(const char* /*login*/, const char* /*credentials*/,
                                          const char* /*sessionId*/,
                                          unsigned long long /*address*/, int64_t /*now*/)
{
    return nullptr;
}

bool VrdUsers::checkSitePassword(const char* /*login*/, const char* /*credentials*/,
                                 unsigned long long /*address*/, int* /*validated*/)
{
    return false;
}

void VrdUsers::EndSession(const char* /*login*/, const char* /*sessionId*/) {}

void VrdUsers::restorePriorUserSessions() {}
