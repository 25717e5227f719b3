// VrdEventMaster: the "/ctrl" control queries — status, tracing, log levels, dispatch pause,
// blade nimby changes, reloads, database reconnection, drain and shutdown — on the usher
// thread.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "dispatch/VrdJob.h"
#include "engine/VrdConfiger.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdOptions.h"
#include "engine/VrdRequest.h"
#include "engine/VrdVersion.h"
#include "foundation/JxMutex.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSocket.h"
#include "foundation/ZmText.h"
#include "queue/VrdQueueEditor.h"

namespace {

// The exit reason holds only a pointer to this text, and the intake loop logs it after it stops,
// so it must have static storage and not be a string built per request.
constexpr const char kShutdownReason[] = "zembrel-engine received shutdown request";
constexpr const char kShutdownStarted[] = "{\"rc\": 0, \"msg\": \"shutdown started\"}";
constexpr const char kDbReconnectStarted[] = "{\"rc\": 0, \"msg\": \"dbreconnect started\"}";
constexpr const char kTracerReplaced[] =
    "{ \"rc\": 1, \"msg\": \"tracer replaced by a newer one\" }\n";
constexpr ZmUrlAccessMode kMaskAdmin = ZmAccessAdmin;
// Joining two enumerators with "|" yields an integer, so the result is cast back to the enum type.
// The mask admits either role.
constexpr auto kMaskWrangler = static_cast<ZmUrlAccessMode>(ZmAccessWrangler | ZmAccessAdmin);

// Only the first character counts: "1", "10" and "1x" all pass, while null and an empty string do
// not. Since null fails here and in beginsWith0 alike, the caller picks the default of a flag by
// choosing which of the two it tests.
bool beginsWith1(const char* value)
{
    return value != nullptr && value[0] == '1';
}

bool beginsWith0(const char* value)
{
    return value != nullptr && value[0] == '0';
}

// Seconds as a list of two: the number and, quoted, the local time.
std::string timePair(long long seconds)
{
    // Zero is formatted like any other time: in UTC it gives [0, "Thu, 01 Jan 1970 00:00:00"].
    // That is what "lastconfig" shows while there is no configer. The text is in the engine's
    // local zone, so clients should compare the number.
    time_t when = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&when, &local);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S", &local);
    char out[128];
    snprintf(out, sizeof out, "[%lld, \"%s\"]", seconds, text);
    return out;
}

struct LogLevelName {
    const char* name;
    ZmLogLevel level;
};

// Names are matched without regard to case and must be whole words. A name that is not in this
// table leaves the levels as they are, and the reply then says "unchanged".
constexpr LogLevelName kLogLevelNames[] = {
    {"trace", kZmLogTrace}, {"debug", kZmLogDebug},   {"info", kZmLogInfo},
    {"notice", kZmLogNotice}, {"severe", kZmLogSevere}, {"readme", kZmLogReadme},
};

}  // namespace

// What one query leaves for the common answer.
struct VrdEventMaster::VrdCtrlAnswer {
    // Built once as login@peer before the query runs. The login has already been through
    // zmLogSafeText, so the handlers put this text into log lines as it stands.
    std::string caller;
    std::string reply;  // sent with code 200 on success
    bool failed = false;
    int code = 200;
    ZmLogLevel level = kZmLogDebug;
    std::string message;      // for the log line
    std::string bodyMessage;  // the same as it stands in the JSON error body
    bool wakeAfterReply = false;

    void Fail(int failCode, ZmLogLevel failLevel, const std::string& text)
    {
        // The plain form escapes the text for JSON itself, so callers pass it raw.
        Fail(failCode, failLevel, text, zmJsonEscaped(text));
    }
    // Here the body goes between the quotes of "msg" unchanged, so the caller must have escaped
    // whatever came from the client. The raw text is kept apart for the log, which has its own
    // escaping.
    void Fail(int failCode, ZmLogLevel failLevel, const std::string& text, const std::string& body)
    {
        failed = true;
        code = failCode;
        level = failLevel;
        message = text;
        bodyMessage = body;
    }
};

// Finds the handler by name, runs it and sends the common answer. A handler returns false when its
// result is in the answer, and the request is then replied to and deleted here. It returns true
// when another owner has the request; nothing here may touch it after that, since it may already
// be gone.
void VrdEventMaster::handleCtrlRequest(VrdRequest* request)
{
    using Query = bool (VrdEventMaster::*)(VrdRequest*, VrdCtrlAnswer&);
    struct Entry {
        const char* name;
        Query run;
    };
    static const Entry kQueries[] = {
        {"status", &VrdEventMaster::ctrlStatus},
        {"tracer", &VrdEventMaster::ctrlTracer},
        {"battribute", &VrdEventMaster::ctrlBattribute},
        {"reconfigure", &VrdEventMaster::ctrlReconfigure},
        {"loglevel", &VrdEventMaster::ctrlLoglevel},
        {"dispatchctrl", &VrdEventMaster::ctrlDispatchctrl},
        {"dbreconnect", &VrdEventMaster::ctrlDbreconnect},
        {"drain_exit", &VrdEventMaster::ctrlDrainExit},
        {"shutdown", &VrdEventMaster::ctrlShutdown},
    };

    std::string query;
    // The name comes from "q"; without one, or with an empty one, it is looked up under "1", which
    // serves the bare form such as "?status". The clear makes sure that nothing is left over from
    // the first lookup.
    if (request->DictFind("q", &query) == nullptr || query.empty()) {
        query.clear();
        request->DictFind("1", &query);
    }
    VrdCtrlAnswer answer;
    const char* login = request->GetLogin();
    // Audit lines name the socket's address; a client's own "hnm" is only what it claims.
    answer.caller = zmLogSafeText(login != nullptr ? login : "unknown") + "@" +
                    request->GetAuditPeer();

    // These three queries are logged at trace level, the others at debug, so repeated status calls
    // do not fill a debug log.
    const bool quiet = query == "status" || query == "tracer" || query == "battribute";
    zmLog(quiet ? kZmLogTrace : kZmLogDebug, "ctrl request %s: %s", answer.caller.c_str(),
          query.empty() ? "-" : zmLogSafeText(query).c_str());

    if (query.empty()) {
        answer.Fail(400, kZmLogInfo, "bad ctrl request");
    } else {
        const Entry* found = nullptr;
        for (const Entry& entry : kQueries) {
            if (query == entry.name) {
                found = &entry;
                break;
            }
        }
        if (found == nullptr) {
            // The body carries the query's name as a member of its own after "msg".
            const std::string lead = "unknown ctrl request\", \"query\": \"";
            // The body text closes the "msg" string itself and leaves the "query" string open for
            // the closing quote added below. For a query "foo" the client gets { "rc": 1, "msg":
            // "unknown ctrl request", "query": "foo" }.
            answer.Fail(501, kZmLogInfo, "unknown ctrl request", lead + zmJsonEscaped(query));
        } else if ((this->*found->run)(request, answer)) {
            return;  // handed over
        }
    }

    if (answer.failed) {
        zmLog(answer.level, "%s, %s by %s", zmLogSafeText(answer.message).c_str(),
              zmLogSafeText(query).c_str(), answer.caller.c_str());
        std::string body = "{ \"rc\": 1, \"msg\": \"" + answer.bodyMessage + "\" }\n";
        request->Reply(body.data(), body.size(), answer.code);
    } else {
        request->Reply(answer.reply.data(), answer.reply.size(), 200);
    }
    delete request;
    // The wake-up comes after the reply so that the shutdown caller has its answer sent before the
    // intake loop is roused to see the exit reason. Without a wake-up, an idle loop would notice
    // only when its poll times out, which can take many seconds. The flag lives in the answer, so
    // reading it after the delete is fine.
    if (answer.wakeAfterReply) WakeIntakeLoop();
}

std::string VrdEventMaster::GetDispatchPauseText()
{
    // The text is copied while the lock is held, so the caller's string stays valid when another
    // thread changes the pause.
    JxScopedLock lock(dispatchPauseLock);
    return dispatchPauseText;
}

bool VrdEventMaster::IsDispatchPaused()
{
    JxScopedLock lock(dispatchPauseLock);
    // There is no separate flag: a non-empty text means paused and an empty one means running.
    // Whoever pauses must therefore supply some text.
    return !dispatchPauseText.empty();
}

void VrdEventMaster::SetDispatchPauseText(const std::string& text)
{
    JxScopedLock lock(dispatchPauseLock);
    dispatchPauseText = text;
}

bool VrdEventMaster::ctrlStatus(VrdRequest* request, VrdCtrlAnswer& answer)
{
    // The request's own handling time is used when it has been set; a value below one second
    // counts as unset and the clock is read instead.
    const long long now = request->handlingTime >= 1.0
                              ? static_cast<long long>(request->handlingTime)
                              : static_cast<long long>(time(nullptr));
    char elapsed[kZmFmtElapsedSize];
    ZmFmtElapsed(static_cast<long>(now - startTime), elapsed, false);

    std::string mode;
    // A master pause hides the scheduling mode. IsDispatchPaused releases its lock before
    // optionsLock is taken, so the two are not held together here.
    if (IsDispatchPaused()) {
        mode = "FULL_PAUSE";
    } else {
        JxScopedLock lock(optionsLock);
        mode = lastSchedulingMode;
    }
    const VrdConfiger* configer = options->configer.get();
    const long long lastConfig = configer != nullptr ? configer->LastConfigTime() : 0;

    std::string& out = answer.reply;
    out = "{\n";
    out += " \"version\": \"" + zmJsonEscaped(g_zmVersion) + "\",\n";
    out += std::string(" \"uptime\": \"") + elapsed + "\",\n";
    out += " \"now\": " + timePair(now) + ",\n";
    out += " \"ncmdactive\": " +
           std::to_string(static_cast<int>(VrdJob::GetAssignedCmdCount(nullptr, nullptr))) + ",\n";
    out += std::string(" \"DBArchiving\": ") + (ZmDatabase::s_dbArchiving.load() ? "1" : "0") +
           ",\n";
    out += " \"schedmode\": \"" + zmJsonEscaped(mode) + "\",\n";
    out += " \"lastconfig\": " + timePair(lastConfig) + ",\n";
    // This member ends without a comma or newline, because the queue section is optional. Text
    // appended by EnumerateQueues has to bring its own comma to keep the JSON valid.
    out += " \"dbcon\": " + std::to_string(sessionCount);

    // The cast makes the null default a const char*, which selects the lookup that returns a
    // pointer rather than the one that fills a string.
    const char* qlen = request->DictFind("qlen", static_cast<const char*>(nullptr));
    const char* enumt = request->DictFind("enumt", static_cast<const char*>(nullptr));
    const char* enumq = request->DictFind("enumq", static_cast<const char*>(nullptr));
    const char* enuma = request->DictFind("enuma", static_cast<const char*>(nullptr));
    const bool queues = beginsWith1(qlen);
    // Threads are listed unless "enumt" begins with 0, whereas the other sections must be asked
    // for with 1. A plain status query therefore still calls EnumerateQueues, with only the thread
    // section on.
    const bool threads = !beginsWith0(enumt);
    const bool queued = beginsWith1(enumq);
    if (queues || threads || queued) {
        VrdHandler::EnumerateQueues(out, g_connectCount.load(), GetPendingConnectionCount(),
                                    queues, threads, queued, beginsWith1(enuma));
    }
    out += "\n}\n";
    return false;
}

bool VrdEventMaster::ctrlTracer(VrdRequest* request, VrdCtrlAnswer& answer)
{
    // A trace shows other clients' requests, so only an administrator may ask for one.
    int rc = request->CheckAccessAtLevel(kMaskAdmin, "tracer", nullptr);
    if (rc != 200) {
        answer.Fail(rc, kZmLogNotice, "tracer request denied");
        return false;
    }
    std::string target;
    // Without "t" the request goes to the assigner as a trace of the next item; "all" parks it in
    // the traced-connection slot; other values go to the assigner as a pattern to match. In each
    // case the reply comes later from the new owner.
    if (request->DictFind("t", &target) == nullptr) {
        request->type = VrdRequest::VrdReqTraceNext;
        FwdRequestToAssigner(request, true);
        return true;
    }
    if (target == "all") {
        // The type must be set before the request enters the slot, since the intake thread may
        // take it from there at once and checks the type first. After SetTracedConnection only the
        // displaced request belongs to this method.
        request->type = VrdRequest::VrdReqTraceHttp;
        // One slot: a tracer still waiting there gets its answer instead of hanging.
        VrdRequest* displaced = SetTracedConnection(request);
        if (displaced != nullptr) {
            displaced->Reply(kTracerReplaced, sizeof kTracerReplaced - 1, 200);
            delete displaced;
        }
        return true;
    }
    request->payload = target;
    request->type = VrdRequest::VrdReqTraceMatch;
    FwdRequestToAssigner(request, true);
    return true;
}

bool VrdEventMaster::ctrlBattribute(VrdRequest* request, VrdCtrlAnswer& answer)
{
    // Only the presence of "nimby" and "b" is checked here; their values travel with the request
    // to the blade catalog, which sends the reply.
    if (request->DictFind("nimby", static_cast<const char*>(nullptr)) == nullptr) {
        answer.Fail(400, kZmLogInfo, "unknown battribute request");
        return false;
    }
    if (request->DictFind("b", static_cast<const char*>(nullptr)) == nullptr) {
        answer.Fail(404, kZmLogInfo, "incomplete nimby request");
        return false;
    }
    request->type = VrdRequest::VrdReqNimbyProxy;
    FwdRequestToBladeCatalog(request, false);
    return true;
}

bool VrdEventMaster::ctrlReconfigure(VrdRequest* request, VrdCtrlAnswer& answer)
{
    // Until crews (and so administrators) exist, only the engine's own host may reload.
    const VrdConfiger* configer = options->configer.get();
    const bool crewsLoaded = configer != nullptr && configer->CrewsLoaded();
    int rc = request->CheckAccessAtLevel(kMaskAdmin, "reconfigure", nullptr);
    // A failed check is overlooked only while no crews are loaded and the client is on loopback.
    // Once crews are loaded, a loopback client needs administrator rights like others; a missing
    // configer counts as no crews loaded.
    if (rc != 200 && (crewsLoaded || !request->FromLoopbackNet())) {
        answer.Fail(rc, kZmLogNotice, "non-Administrator reconfigure denied");
        return false;
    }
    // The configuration handler reloads on "q=reconfigure"; a bare "?reconfigure" lacks it.
    const char* q = request->DictFind("q", static_cast<const char*>(nullptr));
    if (q == nullptr || strcmp(q, "reconfigure") != 0) request->ModifyRequest("q=reconfigure", true);
    const char* file = request->DictFind("file", static_cast<const char*>(nullptr));
    // A missing or empty "file" becomes "ALL", so the handler always finds a value. Both changes
    // must precede queueTo, after which the request is no longer ours.
    if (file == nullptr || *file == '\0') request->ModifyRequest("file=ALL", true);
    queueTo(configs, request, true);
    return true;
}

bool VrdEventMaster::ctrlLoglevel(VrdRequest* request, VrdCtrlAnswer& answer)
{
    // Log levels decide what every client's requests leave in the log (statements included).
    int rc = request->CheckAccessAtLevel(kMaskAdmin, "loglevel", nullptr);
    if (rc != 200) {
        answer.Fail(rc, kZmLogNotice, "loglevel request denied");
        return false;
    }
    std::string value;
    bool database = false;
    // "v" sets the engine's own log level and wins if both are given; "dbq" is read only when "v"
    // is missing or empty, and sets the level of the database log.
    if (request->DictFind("v", &value) == nullptr || value.empty()) {
        value.clear();
        database = request->DictFind("dbq", &value) != nullptr && !value.empty();
    }
    if (value.empty()) {
        answer.Fail(501, kZmLogInfo, "no new loglevel value given");
        return false;
    }
    zmLog(kZmLogNotice, "loglevel request %s: %s\n", answer.caller.c_str(),
          zmLogSafeText(value).c_str());

    std::string levelName = value;
    // Values starting with "http" come in two kinds. "httpdebug:3" leaves "debug:3" and stores 3,
    // and "httplog" or "httpdebug" stores 1. Otherwise the prefix is dropped and the rest is taken
    // as a level name, so "httptrace" acts as "trace".
    if (strncasecmp(value.c_str(), "http", 4) == 0) {
        const std::string rest = value.substr(4);
        std::string number;
        bool httpSetting = false;
        if (strncasecmp(rest.c_str(), "debug:", 6) == 0 && rest.size() > 6) {
            number = rest.substr(6);
            httpSetting = true;
        } else if (strcasecmp(rest.c_str(), "log") == 0 || strcasecmp(rest.c_str(), "debug") == 0) {
            number = "1";
            httpSetting = true;
        }
        if (httpSetting) {
            std::string shown = number;
            uint32_t setting = 0;
            std::string addr;
            // An "addr" overrides the number: the same 32-bit setting then holds the client
            // address, and the reply shows that address as given.
            if (request->DictFind("addr", &addr) != nullptr) {
                setting = zmDottedQuadToAddr(addr.c_str());
                shown = addr;
            } else {
                setting = static_cast<uint32_t>(atol(number.c_str()));
            }
            {
                JxScopedLock lock(optionsLock);
                options->httpDebug = setting;
            }
            answer.reply = "{\n\"rc\": 0, \"msg\": \"OK loglevel: httpdebug=" +
                           zmJsonEscaped(shown) + "\"\n}";
            return false;
        }
        levelName = rest;
    }

    {
        JxScopedLock lock(optionsLock);
        // Reaching this point means that the value was not an HTTP setting. HTTP debugging is
        // switched off even when the level name turns out to be unknown.
        options->httpDebug = 0;
    }
    const LogLevelName* found = nullptr;
    for (const LogLevelName& entry : kLogLevelNames) {
        if (strcasecmp(levelName.c_str(), entry.name) == 0) {
            found = &entry;
            break;
        }
    }
    if (found != nullptr) {
        if (database) {
            ZmDatabase::s_dbLogLvl = found->level;
        } else {
            zmLogSetLogLevel(found->level);
        }
    }
    answer.reply = std::string("{\n\"rc\": 0, \"msg\": \"OK ") + (database ? "dbq " : "") +
                   "loglevel: " + (found != nullptr ? zmJsonEscaped(levelName) : "unchanged") +
                   "\"\n}";
    return false;
}

bool VrdEventMaster::ctrlDispatchctrl(VrdRequest* request, VrdCtrlAnswer& answer)
{
    const char* pauseText = request->DictFind("pause", static_cast<const char*>(nullptr));
    // The value must begin with a digit, so "-1", "+1" and an empty text are refused with 400.
    // Trailing characters are ignored: "2x" counts as 2.
    if (pauseText == nullptr || pauseText[0] < '0' || pauseText[0] > '9' || atol(pauseText) < 0) {
        answer.Fail(400, kZmLogNotice,
                    "Denied:  invalid dispatchctrl request from " + answer.caller);
        return false;
    }
    const long pause = atol(pauseText);
    std::string tier;
    request->DictFind("tier", &tier);
    const char* verb = pause != 0 ? "PAUSE" : "UNPAUSE";
    const std::string description = std::string(verb) + " " +
                                    (tier.empty() ? std::string("master") : "tier=" + tier) +
                                    " dispatching";

    // Pausing the whole engine is open to wranglers and administrators, but a single tier needs an
    // administrator. The description is built before this check so that a refusal can also say
    // what was tried.
    int rc = request->CheckAccessAtLevel(tier.empty() ? kMaskWrangler : kMaskAdmin, "dispatch",
                                         nullptr);
    if (rc != 200) {
        answer.Fail(rc, kZmLogNotice, "Denied:  " + description + " from " + answer.caller);
        return false;
    }

    if (!tier.empty()) {
        if (VrdQueueEditor::s_theQueueEditor != nullptr)
            VrdQueueEditor::s_theQueueEditor->TierPauseMode(tier.c_str(), static_cast<int>(pause));
    } else {
        // The caller's name doubles as the pause state. It contains "@" and so is not empty, which
        // is what IsDispatchPaused relies on; the empty string lifts the pause. Here only zero or
        // non-zero matters, while a tier receives the number itself.
        SetDispatchPauseText(pause != 0 ? answer.caller : std::string());
        const long when = request->handlingTime >= 1.0 ? static_cast<long>(request->handlingTime)
                                                       : static_cast<long>(time(nullptr));
        // The appended "D" turns the verb into PAUSED or UNPAUSED, so subscribers read, for
        // example, "ann@host PAUSED all new engine dispatching".
        PostAdminActionToSubscribers(when, "dispatching", verb,
                                     answer.caller + " " + verb + "D all new engine dispatching");
    }
    zmLog(kZmLogNotice, "%s from %s", zmLogSafeText(description).c_str(), answer.caller.c_str());
    answer.reply = "{\n\"rc\": 0, \"msg\": \"" + zmJsonEscaped(description) + "\"\n}";
    return false;
}

bool VrdEventMaster::ctrlDbreconnect(VrdRequest* request, VrdCtrlAnswer& answer)
{
    if (request->CheckAccessAtLevel(kMaskAdmin, "dbreconnect", nullptr) != 200) {
        answer.Fail(403, kZmLogNotice, "dbreconnect denied");
        return false;
    }
    zmLog(kZmLogNotice, "dbreconnect started by %s", answer.caller.c_str());
    // Every session reconnects in turn; the router must not wait for that.
    if (options->configer != nullptr) {
        options->configer->QueueDatabaseReconnect();
    } else {
        // With no configer there is no queue to hand the work to, so it is called directly and the
        // reply waits until the call returns.
        ZmDatabase::RestartAllSessions();
    }
    answer.reply = kDbReconnectStarted;
    return false;
}

bool VrdEventMaster::ctrlDrainExit(VrdRequest* request, VrdCtrlAnswer& answer)
{
    int rc = request->CheckAccessAtLevel(kMaskAdmin, "drain_exit", nullptr);
    if (rc != 200) {
        answer.Fail(rc, kZmLogNotice, "drain_exit request denied");
        return false;
    }
    // The assigner now owns the request and its reply, so nothing is put in the answer.
    FwdRequestToAssigner(request, true);
    return true;
}

bool VrdEventMaster::ctrlShutdown(VrdRequest* request, VrdCtrlAnswer& answer)
{
    int rc = request->CheckAccessAtLevel(kMaskAdmin, "shutdown", nullptr);
    if (rc != 200) {
        answer.Fail(rc, kZmLogNotice, "shutdown request denied");
        return false;
    }
    // The first reason stands: a signal or a drain end that came first is kept.
    const char* none = nullptr;
    // The exchange succeeds only while no reason is set. If one is, the local variable receives it
    // and is ignored, and the caller is still told that shutdown has started.
    g_exitReason.compare_exchange_strong(none, kShutdownReason);
    answer.reply = kShutdownStarted;
    zmLog(kZmLogSevere, "%s by %s", answer.reply.c_str(), answer.caller.c_str());
    answer.wakeAfterReply = true;
    return false;
}
