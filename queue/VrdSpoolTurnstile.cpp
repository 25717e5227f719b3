// VrdSpoolTurnstile: staging, the expand look-up, the failure road and job retirement.
#include "queue/VrdSpoolTurnstile.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdJob.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"
#include "queue/VrdSpooler.h"
#include "users/ZmUserInfo.h"

namespace {

constexpr char kNoSession[] = "spooling error: unexpected empty staging vector";
constexpr char kNoIncomingFile[] = "missing /incoming filename for spooled job";
constexpr char kBadConfirmation[] = "bad or missing confirmation data from job-ingress handler";
constexpr char kExpandRefusedText[] =
    "expand result refused: not an active command of its job dispatched to this host";
// Each part of an expand context is read into a buffer of this size.
constexpr size_t kContextPartBytes = 64;

// The "."-separated parts of an expand context, each cut to 63 characters.
std::vector<std::string> contextParts(const std::string& context)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = context.find('.', start);
        std::string part = context.substr(start, dot == std::string::npos ? dot : dot - start);
        if (part.size() >= kContextPartBytes) part.resize(kContextPartBytes - 1);
        parts.push_back(part);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Empty text does not count as a number, so a missing id takes the same road as a malformed one.
bool allDigits(const std::string& text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The dotted address of an assigned-blade entry "name/address:port".
std::string bladeAddress(const std::string& entry)
{
    // The last colon is sought first, so colons inside the address stay with the address. In
    // "a/b:1" the colon is at 3 and the slash at 1, so substr(2, 1) gives "b". An entry that lacks
    // either mark gives an empty string.
    const size_t colon = entry.rfind(':');
    const size_t slash = entry.rfind('/', colon);
    if (colon == std::string::npos || slash == std::string::npos) return std::string();
    return entry.substr(slash + 1, colon - slash - 1);
}

}  // namespace

// The base constructor runs before master is set, so it gets a thread count of 0. The workers
// start from the body, where HandleRequest can already use master.
VrdSpoolTurnstile::VrdSpoolTurnstile(const char* name, int threadCount,
                                     std::vector<ZmDatabase*>* sessions, VrdEventMaster* master)
    : VrdHandler(name, 0), master(master)
{
    StartThreads(threadCount, sessions);
}

bool VrdSpoolTurnstile::LiesDirectlyIn(const std::string& path, const std::string& dir)
{
    // Compares text without touching the disk. dir must come without a trailing slash, as
    // IncomingDir returns it. With "/d/incoming" (11 characters) the path needs at least 13: the
    // slash at index 11 and one character of name. An empty dir is refused because it would match
    // any entry of the root directory.
    if (dir.empty() || path.size() <= dir.size() + 1) return false;
    if (path.compare(0, dir.size(), dir) != 0 || path[dir.size()] != '/') return false;
    const std::string name = path.substr(dir.size() + 1);
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

int VrdSpoolTurnstile::RemoveHopelessIncomingFile(const std::string& incomingFile,
                                                  const std::string& incomingDir,
                                                  bool keepForDebugging)
{
    if (!LiesDirectlyIn(incomingFile, incomingDir)) {
        // Never a path elsewhere: the name came with the request.
        zmLog(kZmLogNotice, "spool: not removing '%s', not in %s",
              zmLogSafeText(incomingFile).c_str(), incomingDir.c_str());
        return -1;
    }
    if (!keepForDebugging || zmLogGetLogLevel() <= kZmLogInfo) {
        zmLog(kZmLogTrace, "removing hopeless incoming file: %s",
              zmLogSafeText(incomingFile).c_str());
        return ZmRemoveFile(incomingFile.c_str());
    }
    // "/d/incoming/j.812" becomes "/d/incoming/failed.j.812". An earlier kept file of the same
    // name is replaced by the rename.
    const std::string kept = incomingDir + "/failed." + incomingFile.substr(incomingDir.size() + 1);
    if (rename(incomingFile.c_str(), kept.c_str()) != 0) return -1;
    zmLog(kZmLogDebug, "spool failed, debug: %s", zmLogSafeText(kept).c_str());
    return 0;
}

std::string VrdSpoolTurnstile::ExpandExitReport(const std::string& context)
{
    const std::vector<std::string> parts = contextParts(context);
    std::string report = "q=exitcode&rc=20013";
    struct Item {
        size_t index;
        const char* key;
    };
    // The part at index 1 is left out. "812.4.3.1.0.0" gives
    // "q=exitcode&rc=20013&jid=812&cid=3&rev=1", and a shorter context gives fewer keys.
    for (const Item& item : {Item{0, "&jid="}, Item{2, "&cid="}, Item{3, "&rev="}}) {
        if (item.index >= parts.size() || parts[item.index].empty()) continue;
        report += item.key;
        zmEncodeURL(parts[item.index].c_str(), report);
    }
    return report;
}

// Tests that need no shared data come first; whatever is read through the job follows under the
// lock. A missing or deleting job is reported as gone before its command is looked at, so a result
// for a vanished job is not mistaken for a refused one.
VrdSpoolTurnstile::ExpandVerdict VrdSpoolTurnstile::CheckExpandResult(VrdQueueEditor* editor,
                                                                      const std::string& context,
                                                                      VrdRequest* request)
{
    if (editor == nullptr || context.empty() || !isdigit(static_cast<unsigned char>(context[0])))
        return kExpandRefused;
    const std::vector<std::string> parts = contextParts(context);
    const unsigned long long jid = strtoull(context.c_str(), nullptr, 10);
    if (jid == 0) return kExpandRefused;
    // A command or revision part that is missing or not a number becomes -1 instead of ending the
    // check here, so that a vanished job is still found to be gone.
    const bool numbered = parts.size() >= 4 && allDigits(parts[2]) && allDigits(parts[3]);
    const long cid = numbered ? strtol(parts[2].c_str(), nullptr, 10) : -1;
    const long rev = numbered ? strtol(parts[3].c_str(), nullptr, 10) : -1;
    const bool fromEngine = request->type == VrdRequest::VrdReqIpc;
    // The access check is made before the lock is taken, which keeps this call out of the locked
    // section.
    const bool fromAdmin = request->CheckAccessAtLevel(ZmAccessAdmin, nullptr, nullptr) == 200;

    // Held until the return, because job, the command entry and its blade list are all reached
    // through the editor's job set.
    JxScopedLock hold(editor->jobSetLock);
    VrdJob* job = editor->FindLiveJobByJid(jid, false, true);
    if (job == nullptr || job->deleting) return kExpandGone;
    auto it = job->assignedCmds.find(int(cid));
    // The revision must match as well: if the command now stands at revision 2, a result posted
    // for revision 1 is refused.
    if (it == job->assignedCmds.end() || long(it->second->rev) != rev) return kExpandRefused;
    if (fromEngine || fromAdmin) return kExpandStage;
    // A malformed blade entry yields an empty address, which would equal an unknown peer address.
    // The test for an empty peerAddrText rules that match out.
    for (const std::string& blade : it->second->assignedBlades)
        if (!request->peerAddrText.empty() && bladeAddress(blade) == request->peerAddrText)
            return kExpandStage;
    return kExpandRefused;
}

void VrdSpoolTurnstile::replyFailure(VrdRequest* request, int rc, const std::string& jid,
                                     const std::string& text, int status)
{
    // An expand result may name its job "no_xjob" or any word: then the id is a string.
    const std::string id = allDigits(jid) ? jid : "\"" + jid + "\"";
    std::string body = "{\"rc\": " + std::to_string(rc) + ", \"jid\": " + id + ", \"msg\": \"";
    // The text can come from the database, so it is escaped before it goes between the JSON
    // quotes.
    zmAppendSimpleEscapedString(body, text.data(), text.size(), '"', false);
    body += "\"}";
    request->Reply(body.data(), body.size(), ZmHttpCode(status));
}

void VrdSpoolTurnstile::retireJob(VrdRequest* request)
{
    const std::string jidText = request->DictFind("jid", "");
    const std::string user = request->DictFind("user", "");
    const std::string blame = request->DictFind("blame", "");
    ZmDatabase* archiver = master != nullptr ? master->GetNamedSession("archiver") : nullptr;
    int rc = -1;
    std::string jid;
    // The id goes into the SQL unquoted, so only digits are let through, rewritten as a plain
    // number: "007" becomes "7". Other text leaves jid empty and the database is not called.
    if (allDigits(jidText)) jid = std::to_string(strtoull(jidText.c_str(), nullptr, 10));
    if (archiver != nullptr && !jid.empty()) {
        std::string sql = "SELECT ZembrelJobDelete(" + jid + ", ";
        archiver->AppendDBQuotedString(sql, blame.c_str(), blame.size(), false);
        sql += ")";
        rc = archiver->DBUpdate("jretire", sql.c_str());
    }
    // rc is 0 only after an update through the archiver session, and that session exists only when
    // master does, so master needs no test here.
    if (rc == 0) master->SendMBoxJobChangeNotice(jid.c_str(), user.c_str(), "deleted", nullptr);
    zmLog(kZmLogDebug, "retire J%s u=%s %s", zmLogSafeText(jidText).c_str(),
          zmLogSafeText(user).c_str(), rc == 0 ? "complete" : "db fail");
    delete request;
}

// A request takes one of four roads: retirement, an expand result whose job is gone, a refused
// expand result, or staging. Each road ends by deleting the request or forwarding it, and it must
// not be touched after that.
void VrdSpoolTurnstile::HandleRequest(VrdRequest* request, HandlerThreadData* thread)
{
    if (request->type == VrdRequest::VrdReqJobRetire) {
        retireJob(request);
        return;
    }
    const std::string incomingDir = VrdSpooler::IncomingDir(master);
    // These are copies, so they stay usable after ClearRequest and ModifyRequest have changed the
    // request.
    const std::string incomingFile = request->DictFind("incomingfile", "");
    const std::string clientWaits = request->DictFind("clientwaits", "0");
    // The spooler puts the job id here when the client waits and "0" otherwise. "812" therefore
    // means both that a reply is due and that it names job 812.
    const bool waits = !clientWaits.empty() && clientWaits[0] != '0';
    const std::string context = request->DictFind("expandctx", "");

    if (!context.empty()) {
        const ExpandVerdict verdict =
            CheckExpandResult(VrdQueueEditor::s_theQueueEditor, context, request);
        if (verdict == kExpandGone) {
            RemoveHopelessIncomingFile(incomingFile, incomingDir, false);
            std::string report = ExpandExitReport(context);
            request->ModifyRequest(report, false);
            master->FwdRequestToAssigner(request, true);
            return;
        }
        if (verdict == kExpandRefused) {
            zmLog(kZmLogNotice, "spool: expand result %s from %s refused: not an active "
                                "command of its job dispatched there",
                  zmLogSafeText(context).c_str(), request->GetAuditPeer().c_str());
            // No exit report goes to the assigner here, unlike for a gone job: a refused post must
            // not end a command it has no claim to.
            RemoveHopelessIncomingFile(incomingFile, incomingDir, false);
            if (waits) replyFailure(request, 403, clientWaits, kExpandRefusedText, 403);
            delete request;
            return;
        }
    }

    // The line was only ever needed to find the file, which incomingfile names.
    request->payload.clear();
    ZmDatabase* session = thread != nullptr ? thread->session : nullptr;
    int rc = -1;
    std::string text;
    if (session == nullptr) {
        text = kNoSession;
    } else if (incomingFile.empty()) {
        text = kNoIncomingFile;
    } else {
        std::string sql = "SELECT ZembrelSpoolFile(";
        session->AppendDBQuotedString(sql, incomingFile.c_str(), incomingFile.size(), false);
        sql += ")";
        rc = session->DBFetchText("spoolstage", sql.c_str(), text, nullptr, nullptr);
        // The text is forwarded as the load request, so it has to begin with "q=". An empty or
        // one-character answer fails the comparison too and turns a database success into a
        // failure.
        if (rc == 0 && text.compare(0, 2, "q=") != 0) {
            rc = -1;
            text = kBadConfirmation;
        }
    }
    zmLog(kZmLogTrace, "dbstaging reply: %s\n", zmLogSafeText(text).c_str());

    // A client that does not wait has already had its answer from the spooler, so a second one
    // must not be sent.
    if (waits) {
        if (rc == 0) {
            const std::string accepted = "{\"rc\": 0, \"msg\": \"job script accepted, jid: " +
                                         clientWaits + "\", \"jid\": " + clientWaits + "}";
            request->Reply(accepted.data(), accepted.size(), kZmHttpJson);
        } else {
            replyFailure(request, rc, clientWaits, text, 500);
        }
    }
    // Read before ClearRequest so that the value is still at hand for request->number below.
    const int64_t backlog = request->inboxBacklog;
    request->ClearRequest(false, false, true);

    if (rc == 0) {
        // Staged and committed: the file has done its work. A crash before this line only
        // leaves a file that the recovery stages again, harmlessly.
        if (LiesDirectlyIn(incomingFile, incomingDir)) ZmRemoveFile(incomingFile.c_str());
        request->ModifyRequest(text, false);
        request->number = backlog > 0 ? backlog : 0;
        master->FwdRequestToQManager(request);
        return;
    }

    zmLog(kZmLogSevere, "zembrel_spool problem (ingress rc = %d) - %s", rc,
          zmLogSafeText(text).c_str());
    if (!incomingFile.empty()) RemoveHopelessIncomingFile(incomingFile, incomingDir, true);
    // A failed new job ends here. A failed expand result goes on to the assigner, which otherwise
    // would not hear from here that the expand command came to nothing.
    if (context.empty()) {
        delete request;
        return;
    }
    std::string report = ExpandExitReport(context);
    request->ModifyRequest(report, false);
    master->FwdRequestToAssigner(request, true);
}
