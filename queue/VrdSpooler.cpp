// VrdSpooler: the staging command line, the incoming job file and the hand-over to the
// spool turnstile.
#include "queue/VrdSpooler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSocket.h"
#include "queue/VrdSpoolTurnstile.h"

namespace {

constexpr char kSpoolVersionReply[] = "{\"rc\": 0, \"spvers\": \"2.0\"}\n";
constexpr char kStagingProgram[] = "\"./kolvpy\" -m zembrel.apps.spooler._dbstaging";
constexpr char kTextMissing[] = "spool request job text missing or malformed";
constexpr char kNewJidFailed[] = "creating new jid from db failed: ";
constexpr char kUnknownUser[] = "unknown_user";
constexpr char kUnknownOrigin[] = "/unknown_origin";
// Shortest job text accepted after the body offset.
constexpr size_t kMinJobText = 64;
// The error number of an expand request whose context or destination breaks its rules.
constexpr int kBadExpandParams = 991;
// One less than the turnstile's part buffer, so its cut to 63 characters does not alter a part
// accepted here.
constexpr size_t kMaxContextPart = 63;
constexpr size_t kMaxContext = 127;

const char* param(VrdRequest* request, const char* key)
{
    // An absent parameter gives nullptr, which keeps it distinct from one sent with an empty
    // value. Several choices below depend on that difference.
    return request->DictFind(key, static_cast<const char*>(nullptr));
}

bool nonEmpty(const char* value)
{
    return value != nullptr && *value != '\0';
}

bool allDigits(const std::string& text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A plain number: an optional sign, digits, at most one decimal point.
bool plainNumber(const char* text)
{
    if (*text == '+' || *text == '-') ++text;
    // At least one digit is required: "-5", "1." and ".5" pass, while ".", "1e3" and "1.2.3" do
    // not. The accepted text has no spaces or quotes, so the priority can go on the command line
    // unquoted.
    bool digit = false, point = false;
    for (; *text != '\0'; ++text) {
        if (isdigit(static_cast<unsigned char>(*text))) {
            digit = true;
        } else if (*text == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digit;
}

bool contextPartOk(const std::string& part)
{
    // The dot is not allowed inside a part, so the joined context splits back into the same parts.
    // Slashes, spaces and quotes are out as well, because the context becomes part of a file name
    // and stands unquoted on the command line. An empty part passes.
    if (part.size() > kMaxContextPart) return false;
    for (char c : part)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

bool destinationOk(const std::string& dest)
{
    // The destination follows --xdest= without quotes, so a space or control character would split
    // or break the line. Bytes from 0x80 upwards pass, and so does an empty destination.
    for (char c : dest) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '&') return false;
    }
    return true;
}

// Writes all of data; 0 or the error number (EIO when the file takes no more).
int writeAll(int fd, const char* data, size_t length)
{
    // write may take only part of the data, so the loop moves on by what was taken. A call
    // interrupted by a signal is simply repeated.
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        length -= size_t(n);
    }
    return 0;
}

// Writes the incoming job file at path through its dot temporary in the same directory;
// 0 or the system error number of the step that failed (nothing is left behind then).
int writeIncomingFile(const std::string& path, const std::string& commandLine,
                      const char* text, size_t length)
{
    const size_t slash = path.rfind('/');
    // "/d/incoming/j.812" is first written as "/d/incoming/.j.812". The rename at the end makes
    // the file appear under its real name complete or not at all.
    const std::string temp = path.substr(0, slash + 1) + "." + path.substr(slash + 1);
    // O_TRUNC lets a leftover temporary be reused, and O_NOFOLLOW makes the open fail if the
    // temporary's name is a symbolic link.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return errno;
    // The command line becomes the first line of the file, then come an empty line, the job text
    // and a closing newline.
    std::string head = "#!" + commandLine + "\n\n";
    int err = writeAll(fd, head.data(), head.size());
    if (err == 0) err = writeAll(fd, text, length);
    if (err == 0) err = writeAll(fd, "\n", 1);
    // A close can report a late write error, so it counts as a failure and prevents the rename. An
    // earlier error is kept in preference to it.
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) unlink(temp.c_str());
    return err;
}

void replyText(VrdRequest* request, const std::string& text, ZmHttpCode code)
{
    request->Reply(text.data(), text.size(), code);
}

}  // namespace

VrdSpooler::VrdSpooler(const char* name, int threads, VrdSpoolTurnstile* turnstile,
                       VrdEventMaster* engine)
    : VrdHandler(name, threads), turnstile(turnstile), engine(engine)
{
}

unsigned long VrdSpooler::FwdRequestToSpoolTurnstile(VrdRequest* request)
{
    return turnstile->QueueRequest(request, true);
}

std::string VrdSpooler::IncomingDir(const std::string& dataDir)
{
    // Trailing slashes are dropped, so "/data//" gives "/data/incoming". The turnstile compares
    // paths with this directory as text, so both sides must build it through this function.
    std::string dir = dataDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/incoming";
}

std::string VrdSpooler::IncomingDir(VrdEventMaster* engine)
{
    return IncomingDir(engine != nullptr ? engine->GetSpoolRoot() : std::string());
}

void VrdSpooler::AppendQuoted(std::string& out, const std::string& value)
{
    std::string escaped;
    if (!value.empty())
        zmAppendSimpleEscapedString(escaped, value.data(), value.size(), '\'', false);
    out += '"';
    for (char c : escaped) {
        // Double quotes enclose the whole value, so one inside it needs a backslash or it would
        // end the argument early. An empty value still yields a pair of quotes and thus an
        // explicit empty argument.
        if (c == '"') out += '\\';
        out += c;
    }
    out += '"';
}

void VrdSpooler::prepJobArgsTCL(VrdRequest* request, const char* /*peerName*/,
                                const char* origin, std::string& commandLine)
{
    commandLine += " --userfile=";
    AppendQuoted(commandLine, origin);

    const char* priority = param(request, "priority");
    // A priority that is not a plain number is left out without an error, and the job is still
    // accepted.
    if (nonEmpty(priority) && plainNumber(priority)) {
        commandLine += " --priority=";
        commandLine += priority;
    }
    struct Option {
        const char* key;
        const char* option;
    };
    static const Option kQuoted[] = {
        {"cwd", " --jobcwd="},          {"jsvckey", " --svckey="},
        {"jenvkey", " --envkey="},      {"jremoteclean", " --remoteclean="},
        {"aftertime", " --aftertime="}, {"afterjid", " --afterjid="},
    };
    for (const Option& o : kQuoted) {
        const char* value = param(request, o.key);
        if (!nonEmpty(value)) continue;
        commandLine += o.option;
        AppendQuoted(commandLine, value);
    }
    const char* paused = param(request, "paused");
    // Only the first character decides: "0" gives 0, while "1" or "yes" gives 1. The client's own
    // text does not reach the command line.
    if (nonEmpty(paused)) commandLine += paused[0] == '0' ? " --paused=0" : " --paused=1";
}

void VrdSpooler::prepJobArgsJSON(VrdRequest* /*request*/, const char* /*peerName*/,
                                 const char* /*origin*/, std::string& /*commandLine*/)
{
}

// Builds the context, label, file name and query of an expand result. With jid=812, tid=4, cid=3,
// rev=1 and nothing else, the context is "812.4.3.1.0.0", the file "x.812.4.3.1.0.0" and the label
// "J812/T4/C3.1". A broken rule returns nullptr with path, query and commandLine unchanged, but
// the label is filled in either way because the caller's error message uses it.
const char* VrdSpooler::queueIncomingExpand(VrdRequest* request, char* label,
                                            VrdEventMaster* /*master*/, std::string& path,
                                            std::string& query, std::string& commandLine)
{
    struct Part {
        const char* key;
        const char* absent;
    };
    // The order is fixed: the turnstile takes jid, cid and rev from the context by their positions
    // 0, 2 and 3.
    static const Part kParts[] = {{"jid", "no_xjob"}, {"tid", "no_xtask"}, {"cid", "no_xcmd"},
                                  {"rev", "0"},       {"sst", "0"},        {"xchunk", "0"}};
    std::string parts[6];
    bool ok = true;
    for (int i = 0; i < 6; ++i) {
        const char* value = param(request, kParts[i].key);
        // An empty chunk number counts as none.
        if (value == nullptr || (i == 5 && *value == '\0')) value = kParts[i].absent;
        parts[i] = value;
        if (!contextPartOk(parts[i])) ok = false;
    }
    const char* destParam = param(request, "xdest");
    const std::string dest = destParam != nullptr ? destParam : ".";
    if (!destinationOk(dest)) ok = false;

    std::string context = parts[0];
    for (int i = 1; i < 6; ++i) context += "." + parts[i];
    // Six parts of permitted length can still be too long together, so the joined context has its
    // own limit, dots included.
    if (context.size() > kMaxContext) ok = false;

    const std::string fullLabel =
        "J" + parts[0] + "/T" + parts[1] + "/C" + parts[2] + "." + parts[3];
    // The label needs room for its terminating zero, so a length equal to kLabelBytes is already
    // too much. snprintf then cuts it for the error message.
    if (fullLabel.size() >= kLabelBytes) ok = false;
    snprintf(label, kLabelBytes, "%s", fullLabel.c_str());
    if (!ok) return nullptr;

    const char* chunk = param(request, "xchunk");
    zmLog(kZmLogInfo, "* Expand %s%s%s", label, chunk != nullptr ? ", chunk=" : "",
          chunk != nullptr ? chunk : "");

    path += "x." + context;
    // Encoded: the turnstile reads the query back as URL parameters.
    query = "expandctx=";
    zmEncodeURL(context.c_str(), query);
    query += "&xdest=";
    zmEncodeURL(dest.c_str(), query);
    commandLine += " --expandctx=" + context + " --xdest=" + dest;

    const char* jid = param(request, "jid");
    return jid != nullptr ? jid : kParts[0].absent;
}

// Collects the staging command line, writes it with the job text into the incoming directory and
// passes the request to the turnstile. Each failure on the way replies, deletes the request and
// returns, so that the hand-over at the end sees only requests whose file is in place.
void VrdSpooler::HandleRequest(VrdRequest* request, HandlerThreadData* /*thread*/)
{
    const char* q = param(request, "q");
    if (q != nullptr && strcmp(q, "spvers") == 0) {
        request->Reply(kSpoolVersionReply, sizeof kSpoolVersionReply - 1, kZmHttpJson);
        delete request;
        return;
    }

    const char* format = param(request, "format");
    const bool jsonFormat = format != nullptr && strcmp(format, "JSON") == 0;
    const char* blocking = param(request, "blocking");
    const bool clientWaits = nonEmpty(blocking) && blocking[0] != '0';
    // The presence of the parameter is enough; its value is not looked at.
    const bool expanded = param(request, "expanded") != nullptr;
    std::string commandLine = kStagingProgram;

    std::string owner = kUnknownUser;
    // The first key that is present ends the search, even when its value is empty. With an empty
    // jobOwner and user=u1 the owner therefore stays "unknown_user".
    for (const char* key : {"jobOwner", "owner", "user"}) {
        const char* value = param(request, key);
        if (value == nullptr) continue;
        if (*value != '\0') owner = value;
        break;
    }
    // When overrides are not allowed, the session's login wins over jobAuthor, and jobAuthor over
    // the requested owner. With owner a, author b and login c the job goes to c; without a login
    // it goes to b.
    if (engine != nullptr && !engine->GetJobOwnerOverrideAllowed()) {
        const char* author = param(request, "jobAuthor");
        std::string candidate = nonEmpty(author) ? author : owner;
        const char* login = request->GetLoginWithPasswordFromSession();
        if (nonEmpty(login)) candidate = login;
        if (candidate != owner) {
            zmLog(kZmLogInfo, "job spool owner override reverted: %s -> %s",
                  zmLogSafeText(owner).c_str(), zmLogSafeText(candidate).c_str());
            owner = candidate;
        }
    }
    const std::string peerName = request->GetPeerName();
    commandLine += " --user=";
    AppendQuoted(commandLine, owner);
    if (!peerName.empty()) {
        commandLine += " --hname=";
        AppendQuoted(commandLine, peerName);
    }
    commandLine += " --haddr=" + request->peerAddrText;
    const int ombMode = engine != nullptr ? engine->GetOmbEscCompatMode() : 0;
    if (ombMode == 1) commandLine += " --ombescape";
    if (ombMode == 2) commandLine += " --omb-argv-subst";
    // "file" names the job's origin at most: the engine opens no path a client names.
    const char* origin = param(request, "jobFile");
    if (origin == nullptr) origin = param(request, "file");
    if (origin == nullptr) origin = kUnknownOrigin;

    const char* offsetText = param(request, "_TransferOffset_");
    const size_t total = request->requestText.size();
    unsigned long long offset = 0;
    if (offsetText != nullptr && isdigit(static_cast<unsigned char>(offsetText[0])))
        offset = strtoull(offsetText, nullptr, 10);
    // offset is compared with total before the subtraction, because both are unsigned and the
    // difference would wrap around. Of 1000 bytes, offset 936 leaves 64 and is accepted, while 937
    // leaves 63 and is refused. A missing or non-numeric offset stays 0 and is refused too.
    if (offset == 0 || offset > total || total - offset < kMinJobText) {
        replyText(request, kTextMissing, ZmHttpCode(400));
        delete request;
        return;
    }
    const char* text = request->requestText.data() + offset;
    const size_t textLength = total - offset;
    // Leading white space is skipped only to find the first real character. The job text is still
    // written from the offset, unchanged.
    size_t first = 0;
    while (first < textLength && isspace(static_cast<unsigned char>(text[first]))) ++first;
    if (jsonFormat || (first < textLength && text[first] == '{')) commandLine += " --in-json";
    if (zmLogGetLogLevel() > kZmLogInfo) commandLine += " --trace";

    std::string path = IncomingDir(engine) + "/";
    std::string query;
    std::string jid;
    char label[kLabelBytes] = "";
    int error = 0;
    if (!expanded) {
        commandLine += " --spooltime=" + std::to_string(long(request->handlingTime));
        ZmDatabase* bootstrap = engine != nullptr ? engine->GetNamedSession("bootstrap") : nullptr;
        // rc stays -1 when there is no session. Until rc is known to be 0, jid may hold an error
        // text instead of an id, and that text then goes into the reply.
        int rc = -1;
        if (bootstrap == nullptr)
            jid = "no bootstrap database session";
        else
            rc = bootstrap->DBFetchText("genjid", "SELECT ZembrelNewJid()", jid, nullptr, nullptr);
        // The id goes unquoted into the command line and into the file name, so an answer that is
        // empty or not all digits counts as a failure even though the query succeeded.
        if (rc == 0 && !allDigits(jid)) {
            jid = "not a job id: '" + jid + "'";
            rc = 1;
        }
        if (rc != 0) {
            const std::string message = kNewJidFailed + jid;
            zmLog(kZmLogNotice, "%s", zmLogSafeText(message).c_str());
            replyText(request, message, ZmHttpCode(500));
            delete request;
            return;
        }
        commandLine += " --jid=" + jid;
        path += "j." + jid;
        if (commandLine.find(" --in-json") == std::string::npos)
            prepJobArgsTCL(request, peerName.c_str(), origin, commandLine);
        else
            prepJobArgsJSON(request, peerName.c_str(), origin, commandLine);
    } else {
        const char* expandJid =
            queueIncomingExpand(request, label, engine, path, query, commandLine);
        if (expandJid == nullptr)
            error = kBadExpandParams;
        else
            jid = expandJid;
        // From here on the log and the error message name the expand command instead of the
        // client's file, also when its parameters were refused.
        origin = label;
    }

    if (error == 0) {
        // The path is known only now, and the line must be complete before the file is written
        // because it becomes the file's first line.
        commandLine += " --remove ";
        AppendQuoted(commandLine, path);
        error = writeIncomingFile(path, commandLine, text, textLength);
    }
    const std::string errorPart = error != 0 ? "error=" + std::to_string(error) : std::string();
    zmLog(kZmLogDebug, "spool: %s %s@%s %s %s", expanded ? "expand" : "new job",
          zmLogSafeText(owner).c_str(), peerName.c_str(), errorPart.c_str(),
          zmLogSafeText(origin).c_str());

    // Checks the finished file under its final name, so that the client is not told of acceptance
    // when the file cannot be read.
    if (error == 0 && access(path.c_str(), R_OK) != 0) error = errno;
    if (error != 0) {
        char reason[256];
        zmGetSysSocketErrText(error, reason, sizeof reason);
        const std::string message = std::string("error spooling: '") + origin +
                                    "' -- engine got (" + std::to_string(error) + ") [" +
                                    reason + "] for '" + path + "'";
        zmLog(kZmLogNotice, "%s", zmLogSafeText(message).c_str());
        replyText(request, message, ZmHttpCode(500));
        delete request;
        return;
    }

    // For this client, acceptance means that the file is written, not that it is staged; a later
    // staging failure does not reach it. A waiting client is answered by the turnstile, which
    // knows the outcome.
    if (!clientWaits) {
        const std::string accepted = "{\"rc\": 0, \"msg\": \"job script accepted, jid: " + jid +
                                     "\", \"jid\": " + jid + "}";
        replyText(request, accepted, kZmHttpJson);
    }
    // Only the spooler names an expand result to the turnstile: a new job carrying the
    // client's own context would be dropped as one, its exit report forged.
    if (!expanded) {
        request->requestMap.erase("expandctx");
        request->requestMap.erase("xdest");
    }
    // query is empty for a new job and carries expandctx and xdest for an expand result, which is
    // how the turnstile tells the two apart.
    request->ModifyRequest(query, clientWaits);
    request->payload = commandLine;
    // Assigned after the request is modified, and replacing any values the client sent under these
    // two names, so the turnstile works with the path and job id chosen here.
    request->requestMap["incomingfile"] = path;
    request->requestMap["clientwaits"] = clientWaits ? jid : "0";
    // The request now belongs to the turnstile, and a worker may already have deleted it when this
    // call returns, so nothing may use it afterwards.
    FwdRequestToSpoolTurnstile(request);
}
