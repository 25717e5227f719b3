// VrdRequest: the dashboard's job and blade listing statements, built from the request's
// parameters and the caller's saved filter.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "users/ZmFilterRules.h"
#include "users/ZmSearchFilter.h"
#include "users/ZmUserInfo.h"

namespace {

// Builds one SELECT whose first argument is a quoted string of conditions joined by AND, followed
// by the row limit and the true/false switches. A job request with jid 42 and trunc 10 gives
// SELECT ZembrelJSONJobsForSQL('jid=42', 10, false, true). Malformed ids and unknown filters
// become the condition false, so bad input narrows the listing and never widens it.
const char kJobListCall[] = "SELECT ZembrelJSONJobsForSQL('";
const char kBladeListCall[] = "SELECT ZembrelJSONBladesForSQL('";
const char kAnd[] = " AND ";
const char kFalse[] = "false";

bool isDigits(const char* text, size_t length)
{
    // Empty text is no number, which is what turns an absent "trunc" into NULL.
    if (length == 0) return false;
    for (size_t i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Comma-separated unsigned decimal integers, blanks around each allowed.
bool isIdList(const char* text)
{
    const char* p = text;
    for (;;) {
        while (isBlank(*p)) ++p;
        const char* start = p;
        while (*p >= '0' && *p <= '9') ++p;
        // A number is required at the start and after each comma: "1, 2" passes, "1,,2" and "1,"
        // fail.
        if (p == start) return false;
        while (isBlank(*p)) ++p;
        if (*p == '\0') return true;
        if (*p != ',') return false;
        ++p;
    }
}

// Call it just before writing a condition, since the AND is added on the strength of the one that
// follows.
void appendCondition(std::string& sql, bool* any)
{
    if (*any) sql += kAnd;
    *any = true;
}

}  // namespace

void VrdRequest::ResolveListFilter(char kind, std::string& sql, ZmDatabase* db)
{
    const bool jobs = kind == 'J';
    sql.reserve(256);
    sql = jobs ? kJobListCall : kBladeListCall;

    // Without a session the values are quoted by the standard-conforming rule.
    std::unique_ptr<ZmDatabase> unconnected;
    // Kept apart from db, because the filter lookups below still receive the caller's own pointer,
    // null included.
    ZmDatabase* quoter = db;
    if (quoter == nullptr) {
        unconnected = std::make_unique<ZmDatabase>();
        quoter = unconnected.get();
    }

    bool any = false;
    if (jobs) {
        const char* owner = DictFind("owner", "");
        // "*" means all owners, the same as leaving the parameter out.
        if (*owner != '\0' && strcmp(owner, "*") != 0) {
            appendCondition(sql, &any);
            sql += "owner=";
            // This literal sits inside the already quoted first argument, hence the embedded form.
            ZmAppendEmbeddedLiteral(sql, owner, quoter);
        }
        const char* jid = DictFind("jid", "");
        if (*jid != '\0') {
            appendCondition(sql, &any);
            // The digits go into the SQL unquoted, so this test is what keeps other text out of
            // the statement.
            if (isDigits(jid, strlen(jid)))
                sql.append("jid=").append(jid);
            else
                sql += kFalse;
        }
        const char* jidList = DictFind("jidlist", "");
        if (*jidList != '\0') {
            appendCondition(sql, &any);
            if (isIdList(jidList))
                sql.append("jid in (").append(jidList).append(")");
            else
                sql += kFalse;
        }
    }

    const char* filter = DictFind("filter", "");
    if (*filter != '\0') {
        appendCondition(sql, &any);
        // The lookups append to sql, so an unchanged length shows that a refused or unknown name
        // added nothing.
        const size_t before = sql.size();
        if (ZmFilterNameIsOneComponent(filter)) {
            std::string dataDir = engine != nullptr ? engine->GetSpoolRoot() : std::string();
            // A signed-in user's lookup also gets the session id; a guest gets the shared filters.
            if (user != nullptr)
                user->GetSearchFilter(filter, kind, sessionId, dataDir, db, sql);
            else
                ZmUserInfo::GetSearchFilterShared(filter, kind, dataDir, db, sql);
        }
        // An unknown filter lists nothing rather than everything.
        if (sql.size() == before) sql += kFalse;
    }

    std::string rowLimit = "NULL";
    const char* trunc = DictFind("trunc", "");
    if (isDigits(trunc, strlen(trunc))) {
        // The limit is an integer argument: a larger figure means no practical limit.
        errno = 0;
        // 5000000000 becomes 2147483647, and a figure too large even for strtoull is caught
        // through errno, which is why errno is cleared first.
        unsigned long long n = strtoull(trunc, nullptr, 10);
        if (errno == ERANGE || n > INT_MAX) n = INT_MAX;
        rowLimit = std::to_string(n);
    }
    const char* archives = *DictFind("archives", "0") == '1' ? "true" : "false";

    sql.append("', ").append(rowLimit).append(", ").append(archives);
    // Job listings carry one more argument than blade listings, and it is true unless the client
    // says otherwise.
    if (jobs) sql.append(", ").append(*DictFind("metadata", "1") == '1' ? "true" : "false");
    sql += ")";
}
