// MonLister: the dashboard's per-user files (preferences, saved filters, session data), the
// user and filter listings, the command-log address and logout.
#include "users/MonLister.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>

#include "engine/VrdDataDirectory.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmSystem.h"
#include "users/VrdUsers.h"
#include "users/ZmSearchFilter.h"
#include "users/ZmUserInfo.h"

namespace {

// Stands in for a login in PathFor, so a shared file has the same place under _shared_ as a user's
// own has under the login.
constexpr char kSharedArea[] = "_shared_";
constexpr char kEmptyObject[] = "{}";
constexpr char kPutMissing[] = "missing putsession parameters";
constexpr char kGetMissing[] = "missing getsession parameter(s):";
constexpr char kDelMissing[] = "missing delsession parameters";

void appendEscaped(std::string& out, const std::string& text)
{
    zmAppendSimpleEscapedString(out, text.data(), text.size(), '"', false);
}

std::string systemErrorText(int error)
{
    char buffer[256];
    // An empty string to begin with, so the result is defined even if the call below writes
    // nothing.
    buffer[0] = '\0';
    zmGetSystemErrText(error, buffer, sizeof buffer);
    return buffer;
}

// {"rc": N, "msg": "<text>"} and a newline.
void rcMessageObject(std::string& out, int rc, const std::string& message)
{
    out = "{\"rc\": " + std::to_string(rc) + ", \"msg\": \"";
    appendEscaped(out, message);
    out += "\"}\n";
}

// These names become parts of a path. The null test comes first, so a parameter absent from the
// request counts as invalid.
bool oneComponent(const char* name)
{
    return name != nullptr && ZmFilterNameIsOneComponent(name);
}

// The three names that place one data file, and its own and shared paths.
struct DataFileNames {
    const char* login;
    const char* key;
    std::string areaDir;  // the area's directory, or "sessions/" and the session id
    bool loginOk;
    bool keyOk;
    bool areaOk;

    // A null area selects session data: with session id abc, areaDir becomes sessions/abc, and the
    // id has to be a single path component like the other two names. A given area is taken as it
    // stands. login and key are borrowed pointers, not copies.
    DataFileNames(VrdRequest* request, const char* area)
        : login(request->DictFind("user", static_cast<const char*>(nullptr))),
          key(request->DictFind("key", static_cast<const char*>(nullptr)))
    {
        loginOk = oneComponent(login);
        keyOk = oneComponent(key);
        if (area != nullptr) {
            areaDir = area;
            areaOk = true;
        } else {
            areaOk = oneComponent(request->sessionId.c_str());
            areaDir = "sessions/" + request->sessionId;
        }
    }

    // Has to hold before PathFor or checkWriteRight is used, since login and key may be null until
    // then.
    bool Valid() const { return loginOk && keyOk && areaOk; }

    std::string PathFor(const char* owner) const
    {
        // Owner ann, area preferences and key main give users/ann/preferences/main under the spool
        // root.
        return g_spoolRoot.Get() + "/users/" + owner + "/" + areaDir + "/" + key;
    }
};

// Only the login itself, or an administrator, may change a login's files. 200, or 403 with
// the refusal in out.
int checkWriteRight(VrdRequest* request, const char* login, std::string& out)
{
    // A request without a login cannot match and goes on to the administrator check. The login
    // argument must not be null.
    const char* own = request->GetLogin();
    if (own != nullptr && strcmp(own, login) == 0) return 200;
    const char* q = request->DictFind("q", static_cast<const char*>(nullptr));
    return request->CheckAccessAtLevel(ZmAccessAdmin, q, &out);
}

// Writes content beside path under a hidden name and renames it over path, so that a failed
// write keeps the old file and a reader never sees half of a new one. 0 or the error number.
int replaceFile(const std::string& path, const std::string& content)
{
    const size_t slash = path.rfind('/');
    // The path /a/b gives /a/.b.part. Staying in the same directory keeps the rename within one
    // file system, where it replaces the target in one step.
    const std::string temporary =
        path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".part";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = 0;
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A short write is no error; the loop goes on from done. A result of 0 sets no errno, so
        // it is turned into EIO, which also keeps the loop from running forever.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += size_t(n);
    }
    // close can report a write error that came late, so it has to be checked before the rename.
    // The first error found is the one returned.
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) unlink(temporary.c_str());
    return error;
}

bool allDigits(const char* text)
{
    // Null and empty text are refused too, so a caller may pass an absent parameter directly.
    if (text == nullptr || *text == '\0') return false;
    for (const char* c = text; *c != '\0'; ++c) {
        if (!isdigit(static_cast<unsigned char>(*c))) return false;
    }
    return true;
}

// The textual join of the shared preferences and the login's own object.
std::string mergePreferences(const std::string& shared, const std::string& own)
{
    std::string merged = shared;
    const size_t last = merged.find_last_not_of(" \t\r\n\f\v");
    // Opens the shared object at its end so that the login's members can follow. Shared {"a": 1}
    // is cut to {"a": 1 and own {"b": 2} loses its first brace, which gives {"a": 1, "b": 2} with
    // a line break after the comma. A member present in both stays twice, the login's own last.
    if (last != std::string::npos && merged[0] == '{' && merged[last] == '}') {
        merged.erase(last);
        const size_t kept = merged.find_last_not_of(" \t\r\n\f\v");
        merged.erase(kept == std::string::npos ? 0 : kept + 1);
    }
    // A size of 1 means that only the opening brace is left, as from a shared {} with a newline; a
    // comma would then have nothing before it.
    if (merged.size() > 1) merged += ",\n";
    if (!own.empty() && own[0] == '{')
        merged.append(own, 1, std::string::npos);
    else
        merged += own;
    return merged;
}

}  // namespace

int MonLister::putSessionData(VrdRequest* request, std::string& out, const char* area)
{
    const DataFileNames names(request, area);
    if (!names.Valid()) {
        out = kPutMissing;
        return 400;
    }
    // The refusal text is already in out, so only the status is left to return.
    if (checkWriteRight(request, names.login, out) != 200) return 403;

    const std::string safeKey = zmLogSafeText(names.key);
    zmLog(area != nullptr && strcmp(area, "preferences") == 0 ? kZmLogTrace : kZmLogDebug,
          "store session data: %s/%s/%s", zmLogSafeText(names.login).c_str(),
          zmLogSafeText(names.areaDir).c_str(), safeKey.c_str());

    // The body is whatever follows the first headerLength bytes of requestText. Without one,
    // content stays empty and the file is replaced by an empty one.
    std::string content;
    // Without a known end of the header there is no body.
    if (request->headerLength > 0 && request->headerLength < request->requestText.size())
        content.assign(request->requestText, size_t(request->headerLength), std::string::npos);
    // Text that begins like an object gets a closing newline; anything else is stored byte for
    // byte.
    if (!content.empty() && content.front() == '{' && content.back() != '\n') content += '\n';

    const std::string path = names.PathFor(names.login);
    const int error = replaceFile(path, content);
    // rc is 0 with the path as message, or the error number with its text and the path.
    rcMessageObject(out, error, error == 0 ? path : systemErrorText(error) + ", " + path);
    return error == 0 ? 200 : 500;
}

int MonLister::getSessionData(VrdRequest* request, std::string& out, const char* area,
                              ZmLogLevel* replyLevel)
{
    const DataFileNames names(request, area);
    if (!names.Valid()) {
        out = kGetMissing;
        // Every failing name is added, so one reply can read "missing getsession parameter(s):
        // user key". A name that is present but not a single component is listed as well.
        if (!names.loginOk) out += " user";
        if (!names.areaOk) out += " zsid";
        if (!names.keyOk) out += " key";
        return 400;
    }

    std::string sharedPath = names.PathFor(kSharedArea);
    std::string shared;
    // A shared file that is missing, unreadable or empty counts as {}, so shared is never empty
    // below and can serve as the default answer.
    if (ZmReadFile(sharedPath, nullptr, shared, false, 0, nullptr) != 0 || shared.empty())
        shared = kEmptyObject;

    std::string path = names.PathFor(names.login);
    std::string own;
    const int error = ZmReadFile(path, nullptr, own, false, 0, nullptr);
    const bool sessionData = area == nullptr;
    const bool preferences = !sessionData && strcmp(area, "preferences") == 0;
    // A login without its own file in an area is a normal case and gets the shared text with 200.
    // For session data ENOENT goes on to the 404 below, while EBADMSG yields the shared text in
    // both cases.
    if ((error == ENOENT && !sessionData) || error == EBADMSG) {
        out = std::move(shared);
        return 200;
    }
    if (error == 0) {
        // The login's own file replaces the shared one as a whole; only preferences are joined.
        out = preferences && shared != kEmptyObject ? mergePreferences(shared, own) : own;
        return 200;
    }

    out = "getsession, " + systemErrorText(error) + ", " + path;
    if (replyLevel != nullptr) {
        // The length test comes before the pointer arithmetic, which would otherwise start ahead
        // of a short key. A session key such as 12.nodes has length 8, so the comparison starts at
        // index 2 and matches. The level is written on this path alone, so the caller has to give
        // it a value beforehand.
        const size_t length = strlen(names.key);
        const bool nodes = isdigit(static_cast<unsigned char>(names.key[0])) && length >= 6 &&
                           strcmp(names.key + length - 6, ".nodes") == 0;
        *replyLevel = preferences || (sessionData && nodes) ? kZmLogTrace : kZmLogInfo;
    }
    return 404;
}

int MonLister::delSessionData(VrdRequest* request, std::string& out, const char* area)
{
    const DataFileNames names(request, area);
    if (!names.Valid()) {
        out = kDelMissing;
        return 400;
    }
    if (checkWriteRight(request, names.login, out) != 200) return 403;

    const std::string path = names.PathFor(names.login);
    if (ZmRemoveFile(path.c_str()) != 0) {
        // errno has to be saved before the calls that build the text, since they may change it.
        const int error = errno;
        out = "error " + std::to_string(error) + ", " + systemErrorText(error) + ", " + path;
        return 404;
    }
    rcMessageObject(out, 0, path);
    return 200;
}

int MonLister::listFilters(VrdRequest* request, std::string& out)
{
    const char* login = request->DictFind("user", static_cast<const char*>(nullptr));
    // Falls back to the request's own login, which may be null as well; the check below then
    // answers 400.
    if (login == nullptr) login = request->GetLogin();
    if (!oneComponent(login)) {
        out = "user";
        return 400;
    }
    const char* type = request->DictFind("type", static_cast<const char*>(nullptr));
    // An empty type is handled like an absent one, so the loader sees either null or a real type.
    if (type != nullptr && *type == '\0') type = nullptr;
    out.clear();
    vrdLoadFilterNames(login, type, out);
    return 200;
}

int MonLister::listFilterRules(VrdRequest* request, std::string& out)
{
    const char* type = request->DictFind("type", static_cast<const char*>(nullptr));
    if (type == nullptr || *type == '\0') {
        out = "missing filter rule type";
        return 400;
    }
    if (strcmp(type, "joblist") == 0) {
        out = ZmFilterGetRuleListJobs();
    } else if (strcmp(type, "bladelist") == 0) {
        out = ZmFilterGetRuleListBlades();
    } else {
        // An unknown type is no error: foo is answered with 200 and {"foo": []}, so the client can
        // read every reply in the same way.
        out = "{\"";
        appendEscaped(out, type);
        out += "\": []}\n";
    }
    return 200;
}

int MonLister::listUsers(VrdRequest* request, std::string& out)
{
    if (request->CheckAccessAtLevel(ZmAccessLogin, "users", &out) != 200) return 403;
    std::list<std::string> names;
    ZmGetDirectoryEntries((g_spoolRoot.Get() + "/users").c_str(), names, kZmDirTakeDirs,
                          nullptr);
    out = "{\"users\": {";
    // Empty for the first name only, which puts the commas between the entries and none after the
    // last.
    const char* separator = "";
    for (const std::string& name : names) {
        out += separator;
        out += '"';
        appendEscaped(out, name);
        out += "\": {}";
        separator = ", ";
    }
    out += "}}\n";
    return 200;
}

int MonLister::redirectToTaskLogs(VrdRequest* request, std::string& out)
{
    std::string pattern = engine != nullptr ? engine->GetCmdLogLocationTemplate() : "";
    // The default address is built only when there is no engine or its template is empty.
    if (pattern.empty()) {
        const std::string host =
            engine != nullptr ? engine->GetCmdLogHost() : "zembrel-engine:9180";
        pattern = "http://" + host + "/zembrel/cmd-logs/%u/J%j/T%t.log";
    }
    // The owner lands in a URL; the ids count only as numbers.
    std::string owner;
    if (const char* given = request->DictFind("owner", static_cast<const char*>(nullptr));
        given != nullptr && *given != '\0')
        zmEncodeURL(given, owner);
    const char* jid = request->DictFind("jid", static_cast<const char*>(nullptr));
    const char* tid = request->DictFind("tid", static_cast<const char*>(nullptr));

    std::string address;
    // One pass over the pattern, so a percent sign inside an inserted value is not expanded again.
    // With owner ann, jid 12 and tid 3, the part %u/J%j/T%t.log becomes ann/J12/T3.log.
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        // A percent sign at the very end has no letter after it and is copied like any other
        // character.
        if (c != '%' || i + 1 == pattern.size()) {
            address += c;
            continue;
        }
        const char next = pattern[++i];
        if (next == '%') {
            address += '%';
        } else if (next == 'u' && !owner.empty()) {
            address += owner;
        } else if (next == 'j' && allDigits(jid)) {
            address += jid;
        } else if (next == 't' && allDigits(tid)) {
            address += tid;
        } else {
            // Unknown letters, and placeholders whose value is absent or unusable, stay as
            // written: with jid 12x, J%j remains J%j.
            address += '%';
            address += next;
        }
    }
    out = "{\"LoggingRedirect\": [\"";
    appendEscaped(out, address);
    out += "\"]}\n";
    return kZmHttpJson;
}

int MonLister::logoutSession(VrdRequest* request, std::string& out)
{
    const std::string sessionId = request->sessionId;
    std::string login;
    if (const char* own = request->GetLogin(); own != nullptr) {
        login = own;
    } else if (const char* given = request->DictFind("user", static_cast<const char*>(nullptr));
               oneComponent(given)) {
        login = given;
    }
    // The session id is logged in masked form only, which keeps the id itself out of the log.
    zmLog(kZmLogNotice, "logout request: %s@%s [%s]",
          login.empty() ? "unknown" : zmLogSafeText(login).c_str(),
          request->GetPeerName().c_str(),
          sessionId.empty() ? "no_session" : VrdUsers::MaskedSessionId(sessionId).c_str());
    // The failure is carried by rc in the body; the HTTP status is still 200.
    if (login.empty()) {
        out = "{\"rc\": 404, \"logout\": \"failed\"}\n";
        return 200;
    }

    request->SetReplyCookie("ZembrelUser", login.c_str(), -1000);
    request->SetReplyCookie("ZembrelSID", "expired", -1000);
    // Mailboxes are keyed by login and session id, so without an id there is nothing to erase or
    // end. The cookies are replaced and success is reported all the same.
    if (!sessionId.empty()) {
        // Its held request goes with it, unanswered: this client is leaving.
        mailboxes.erase(login + ":" + sessionId);
        if (VrdUsers* registry = users(); registry != nullptr)
            registry->EndSession(login.c_str(), sessionId.c_str());
    }
    out = "{\"rc\": 0, \"login\": \"logout\"}\n";
    return 200;
}
