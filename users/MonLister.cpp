// MonLister: construction, the query dispatch with its return convention, and the login
// scheme and challenge queries.
#include "users/MonLister.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "engine/VrdStatistics.h"
#include "engine/VrdVersion.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "users/VrdUsers.h"
#include "users/ZmSearchFilter.h"

namespace {

// The queries answered by the list shipper ("uiListReply"), with the request type it needs.
struct ListQuery {
    const char* q;
    VrdRequest::VrdRequestType type;
};
// "jobdetails" and "jtree" share one request type, so a row is found by its query name and not by
// its type.
constexpr ListQuery kListQueries[] = {
    {"jobs", VrdRequest::VrdReqJobList},           {"jobdetails", VrdRequest::VrdReqJobTree},
    {"jtree", VrdRequest::VrdReqJobTree},          {"taskdetails", VrdRequest::VrdReqTaskDetails},
    {"blades", VrdRequest::VrdReqBladeList},       {"bdetails", VrdRequest::VrdReqBladeDetails},
    {"jpkg", VrdRequest::VrdReqJobPackage},
};

// Exact, case-sensitive match; q must not be null, which HandleRequest has ruled out before it
// asks. The pointer returned leads into the static table, so it stays valid after the call.
const ListQuery* listQuery(const char* q)
{
    for (const ListQuery& row : kListQueries) {
        if (strcmp(q, row.q) == 0) return &row;
    }
    return nullptr;
}

// The engine log and the mailbox listing show logins and hosts: wranglers and
// administrators only.
constexpr ZmUrlAccessMode kOperatorsOnly =
    static_cast<ZmUrlAccessMode>(ZmAccessWrangler | ZmAccessAdmin);

// A member's text between double quotes: cookie values and settings may hold anything.
void appendQuoted(std::string& out, const std::string& text)
{
    out += '"';
    zmAppendSimpleEscapedString(out, text.data(), text.size(), '"', false);
    out += '"';
}

}  // namespace

// Prepares the settings shared by all mailboxes first, then the ring, then the first statistics
// texts. Either pointer may be null, and each use is guarded for that.
MonLister::MonLister(const char* name, VrdEventMaster* engine, VrdStatistics* statistics)
    : VrdHandler(name, 1), engine(engine), statistics(statistics)
{
    // Unset or empty leaves the built-in hold. atol reads the leading digits, so "12x" gives 12
    // and plain text gives 0.
    if (const char* hold = getenv("ZM_MIN_MBOX_FLUSH"); hold != nullptr && *hold != '\0')
        MonMailbox::s_minimumHold = static_cast<int32_t>(atol(hold));
    ZmFilterSystemInit();
    if (engine != nullptr) MonMailbox::s_journalBound = static_cast<size_t>(engine->GetMaxMailboxJournal());
    // Clamped to one so that the ring is never empty: a sample count of 0 gives 1 and a ring of 2
    // values, a count of 60 gives 120.
    if (statistics != nullptr) ringSamples = std::max(1, statistics->GetSampleCount());
    ring.assign(size_t(kOwnSeries) * size_t(ringSamples), 0.0);
    if (statistics != nullptr) {
        // Fills both texts once at start, with a queue length of 0, instead of waiting for the
        // first "newperfstats". The ring must have its size by now, as it holds the monitor's own
        // samples.
        std::string series, last;
        statistics->StatsSnapshot(series, last);
        updateMonitorStats(series, last, 0);
    }
}

// Null without an engine, so callers test the result before using it.
VrdUsers* MonLister::users() const
{
    return engine != nullptr ? engine->GetUsers() : nullptr;
}

// A branch ends in one of two ways. One that forwards the request returns at once, because the
// request is no longer its own; the others leave a code and a message for finishQuery, which
// decides whether to reply and who frees the request.
void MonLister::HandleRequest(VrdRequest* request, HandlerThreadData* /*thread*/)
{
    if (request == nullptr) return;
    // Runs before the query is looked at, so that bad requests count towards the backlog as well.
    releaseBurstMemory();
    const char* q = request->DictFind("q", static_cast<const char*>(nullptr));
    const bool empty = q == nullptr || *q == '\0';
    const std::string& peer = request->GetPeerName();
    zmLog(kZmLogTrace, "handle '%s' for %s", empty ? "(empty)" : zmLogSafeText(q).c_str(),
          peer.empty() ? "(internal request)" : peer.c_str());

    // Preset error text: an empty query completes it to "bad monitor request, unspecified query",
    // and the operations given the string replace it with their own body.
    std::string message = "bad monitor request, unspecified ";
    ZmLogLevel level = kZmLogNotice;
    int code;
    if (empty) {
        message += "query";
        code = 400;
    } else if (strcmp(q, "bulletin") == 0) {
        // Returns 0 whether the bulletin was filed or dropped, so its sender gets no reply, over
        // HTTP either.
        code = handleUdpStatusBulletin(request, peer);
    } else if (strcmp(q, "subscribe") == 0) {
        code = subscribeToMailbox(request, message);
    } else if (strcmp(q, "jactivity") == 0) {
        code = handleJobActivity(request, peer);
    } else if (const ListQuery* row = listQuery(q); row != nullptr) {
        // The type has to be set before the hand-over, since the request must not be touched
        // afterwards. Falling through to finishQuery instead would queue or delete a request that
        // has a new owner.
        request->type = row->type;
        if (engine != nullptr) {
            engine->FwdRequestToDBListShipper(request);
        } else {
            VrdReplyNoHandler(request, "uiListReply");
        }
        return;
    } else if (strcmp(q, "enginelog") == 0) {
        // A refusal keeps its code and falls through to finishQuery as an ordinary reply; 200 goes
        // on to the shipper and returns.
        code = request->CheckAccessAtLevel(kOperatorsOnly, q, &message);
        if (code == 200) {
            request->type = VrdRequest::VrdReqEngineLog;
            if (engine != nullptr) {
                engine->FwdRequestToShipper(request, true);
            } else {
                VrdReplyNoHandler(request, "generalReply");
            }
            return;
        }
    } else if (strcmp(q, "enumtierlist") == 0) {
        message = engine != nullptr ? engine->GetLastTierListJSON() : std::string();
        code = kZmHttpJson;
    } else if (strcmp(q, "mboxes") == 0) {
        code = request->CheckAccessAtLevel(kOperatorsOnly, q, &message);
        if (code == 200) code = handleMailboxListing(request, message);
    } else if (strcmp(q, "newperfstats") == 0) {
        code = handlePerfStatsUpdate(request, message);
    } else if (strcmp(q, "statistics") == 0) {
        code = handleLastStatsSample(request, message);
    } else if (strcmp(q, "statslog") == 0) {
        code = handleGetStatsLog(request, message);
    } else if (strcmp(q, "b_note") == 0) {
        code = handleBladeNoteWake(request, message);
    } else if (strcmp(q, "j_bulk") == 0) {
        code = handleBulkJobUpdates(request, message);
    } else if (strcmp(q, "a_notice") == 0) {
        code = handleAdminNotice(request, message);
    } else if (strcmp(q, "crewdetails") == 0) {
        // Clears the preset error text, because the crew listing is written into the same string.
        message.clear();
        code = request->CheckAccessAtLevel(ZmAccessLogin, q, &message);
        if (code == 200) {
            if (VrdUsers* registry = users(); registry != nullptr)
                registry->EnumerateAllCrewsAsJSON(message);
            else
                message = "{}\n";
            code = kZmHttpJson;
        }
    } else if (strcmp(q, "loginscheme") == 0) {
        code = handleGetLoginScheme(request, message);
    } else if (strcmp(q, "gentoken") == 0) {
        code = handleGenChallengeToken(request, message);
    } else if (strcmp(q, "login") == 0 || strcmp(q, "register") == 0) {
        request->type = VrdRequest::VrdReqLogin;
        if (engine != nullptr) {
            engine->FwdRequestToShipper(request, true);
        } else {
            VrdReplyNoHandler(request, "login");
        }
        return;
    } else if (strcmp(q, "putpreference") == 0) {
        code = putSessionData(request, message, "preferences");
    } else if (strcmp(q, "getpreference") == 0) {
        // Passing level lets the operation choose how a 404 is logged; "getfilter" passes null, so
        // its replies stay at the notice level.
        code = getSessionData(request, message, "preferences", &level);
    } else if (strcmp(q, "delpreference") == 0) {
        code = delSessionData(request, message, "preferences");
    } else if (strcmp(q, "putsession") == 0) {
        code = putSessionData(request, message, nullptr);
    } else if (strcmp(q, "getsession") == 0) {
        code = getSessionData(request, message, nullptr, &level);
    } else if (strcmp(q, "delsession") == 0) {
        code = delSessionData(request, message, nullptr);
    } else if (strcmp(q, "putfilter") == 0) {
        code = putSessionData(request, message, "filters");
    } else if (strcmp(q, "getfilter") == 0) {
        code = getSessionData(request, message, "filters", nullptr);
    } else if (strcmp(q, "delfilter") == 0) {
        code = delSessionData(request, message, "filters");
    } else if (strcmp(q, "filters") == 0) {
        code = listFilters(request, message);
    } else if (strcmp(q, "filterrules") == 0) {
        code = listFilterRules(request, message);
    } else if (strcmp(q, "users") == 0) {
        code = listUsers(request, message);
    } else if (strcmp(q, "tasklogs") == 0) {
        code = redirectToTaskLogs(request, message);
    } else if (strcmp(q, "logout") == 0) {
        code = logoutSession(request, message);
    } else if (strcmp(q, "version") == 0) {
        message = "{\"rc\": 0, \"version\": ";
        appendQuoted(message, g_zmVersion);
        message += "}\n";
        code = kZmHttpJson;
    } else {
        message = std::string("unknown monitor query: ") + q;
        code = 400;
    }
    finishQuery(request, code, message, level);
}

// Last step for each request that was not forwarded by the dispatch; the caller must not use the
// request afterwards.
void MonLister::finishQuery(VrdRequest* request, int code, std::string& message,
                            ZmLogLevel level)
{
    // Tested before the request is touched: with these codes it belongs to someone else, such as a
    // mailbox holding a long poll, and reading its socket here could already be too late.
    if (code == 2 || code == 3) return;
    // A negative socket marks an internal request. Nobody waits for its answer, so a 200 with a
    // full message is dropped in the same way as a 0.
    if (code == 0 || request->sock < 0) {
        delete request;
        return;
    }
    // The reply travels inside the request, so body, code and log level must all be in place
    // before it is queued for another thread.
    request->type = VrdRequest::VrdReqReply;
    request->payload = std::move(message);
    request->number = code;
    request->dispositionLevel = level;
    if (engine != nullptr) {
        engine->FwdRequestToShipper(request, true);
        return;
    }
    // No engine, no shipper: answered on this thread.
    request->ReplyDisposition(request->payload.c_str(), ZmHttpCode(code), level);
    // Replying directly leaves ownership here, unlike the forwarded path above.
    delete request;
}

// Leaves out untouched when there is no registry, no validator, or a session that already proves a
// password. It appends, so callers start with an empty string.
void MonLister::resolveLoginScheme(VrdRequest* request, std::string& out)
{
    VrdUsers* registry = users();
    if (registry == nullptr) return;
    std::string validator;
    if (!registry->GetPasswordValidator(&validator)) return;
    // Without cookies a session cannot spare the client the password, so the mode is tested first
    // and the session is then not consulted.
    if (registry->NoCookieMode() || request->GetLoginWithPasswordFromSession() == nullptr)
        out += validator;
}

// Sends back the user name from the cookie, or "" without one, with the validator setting. A reply
// can read {"ZembrelUser": "ann", "validation": ""} when resolveLoginScheme added nothing.
int MonLister::handleGetLoginScheme(VrdRequest* request, std::string& out)
{
    std::string scheme;
    resolveLoginScheme(request, scheme);
    out = "{\"ZembrelUser\": ";
    appendQuoted(out, request->DictFind("_HttpCookie:ZembrelUser", ""));
    out += ", \"validation\": ";
    appendQuoted(out, scheme);
    out += "}\n";
    return kZmHttpJson;
}

// Sends a challenge together with the setting that "loginscheme" reports, so the client gets both
// in one round trip.
int MonLister::handleGenChallengeToken(VrdRequest* request, std::string& out)
{
    std::string challenge;
    request->AppendChallengeStr(challenge);
    std::string scheme;
    resolveLoginScheme(request, scheme);
    out = "{\"challenge\": ";
    appendQuoted(out, challenge);
    out += ", \"validation\": ";
    appendQuoted(out, scheme);
    out += "}\n";
    return kZmHttpJson;
}
