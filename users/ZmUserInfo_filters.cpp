// ZmUserInfo: the saved search filters of a user's sessions and the shared ones.
#include "users/ZmUserInfo.h"

// Saved filters are not compiled yet, so no filter adds a condition.
void ZmUserInfo::GetSearchFilter(const char* /*filterName*/, char /*kind*/,
                                 std::string& /*sessionId*/, std::string& /*dataDir*/,
                                 ZmDatabase* /*db*/, std::string& /*sql*/)
{
}

void ZmUserInfo::GetSearchFilterShared(const char* /*filterName*/, char /*kind*/,
                                       std::string& /*dataDir*/, ZmDatabase* /*db*/,
                                       std::string& /*sql*/)
{
}
