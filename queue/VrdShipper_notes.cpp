// VrdShipper: "/note", the adding and removing of notes on jobs and blades (on the
// "annotator" session), the client's answer and the monitor's "note" activity lines. The
// engine's own job actions arrive here as internal requests from the queue editor.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "queue/VrdShipper.h"
#include "users/VrdUsers.h"

namespace {

constexpr char kNoDatabase[] = "no database connection";
constexpr char kMissingAction[] = "missing action specifier for 'note' operation. q=action";
constexpr char kMissingAuthor[] = "missing session user for 'note' operation";
constexpr char kMissingAdd[] = "missing note 'add' parameters";
constexpr char kBadItemId[] = "invalid itemid for note 'add'";
constexpr char kAddDenied[] = "note add permission denied";
constexpr char kMissingNoteId[] = "missing noteid for note 'remove'";
constexpr char kBadNoteId[] = "invalid noteid for note 'remove'";
constexpr char kRemoveDenied[] = "note remove permission denied";
constexpr char kUnknownAction[] = "unknown 'note' action: ";
constexpr char kNoteOK[] = "{\"rc\": 0, \"msg\": \"OK note action\"}";

// A job or note id as SQL may take it: decimal digits that fit a bigint.
bool decimalId(const std::string& text)
{
    if (text.empty() || text.size() > 19) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    errno = 0;
    const unsigned long long value = strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && value <= 9223372036854775807ULL;
}

bool param(VrdRequest* request, const char* key, std::string& value)
{
    return request->DictFind(key, &value) != nullptr;
}

void appendQuoted(ZmDatabase* db, std::string& sql, const std::string& text, bool comma)
{
    db->AppendDBQuotedString(sql, text.data(), text.size(), comma);
}

// The owner, edit policy and lock holder of a job, live or archived: 0, the session's code,
// or 1 when there is no such job.
int jobRights(ZmDatabase* db, const std::string& jid, std::string& owner, std::string& policy,
              std::string& lockOwner)
{
    std::string out;
    const std::string sql =
        "SELECT owner,editpolicy,lockowner FROM job LEFT JOIN joblock USING(jid) WHERE jid=" + jid;
    const int rc = db->DBFetchText("noteowner", sql.c_str(), out, ",", nullptr);
    if (rc != 0) return rc;
    const size_t first = out.find(',');
    if (first == std::string::npos) return 1;
    owner = out.substr(0, first);
    const size_t second = out.find(',', first + 1);
    policy = out.substr(first + 1, second == std::string::npos ? std::string::npos
                                                               : second - first - 1);
    lockOwner = second == std::string::npos ? std::string() : out.substr(second + 1);
    return 0;
}

const char* noneIfEmpty(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

// Whether the caller may note (or remove a note of) the item: "jnotes" on a job, judged by
// the job's own owner, policy and lock holder; "bnotes" on a blade with the caller as owner.
// Other item types need only the login. jobOwner receives a job's owner.
bool mayNote(VrdUsers* users, VrdRequest* request, ZmDatabase* db, const std::string& login,
             const std::string& itemType, const std::string& itemId, std::string& jobOwner)
{
    if (itemType == "job") {
        std::string policy, lockOwner;
        if (!decimalId(itemId) || jobRights(db, itemId, jobOwner, policy, lockOwner) != 0)
            return false;
        return users != nullptr &&
               users->CheckJobEditAccess("jnotes", jobOwner.c_str(), request, noneIfEmpty(policy),
                                         noneIfEmpty(lockOwner));
    }
    if (itemType == "blade")
        return users != nullptr &&
               users->CheckJobEditAccess("bnotes", login.c_str(), request, nullptr, nullptr);
    return true;
}

}  // namespace

void VrdShipper::handleNoteAction(VrdRequest* request, const char* action)
{
    const char* login = request->GetLogin();
    const bool client = request->sock >= 0;
    std::string author;
    if (login != nullptr) {
        author = login;
        zmLog(kZmLogInfo, "'note %s' by %s@%s", zmLogSafeText(action != nullptr ? action : "").c_str(),
              zmLogSafeText(login).c_str(), request->peerAddrText.c_str());
    } else if (!client) {
        author = request->DictFind("client", "engine");
    }
    ZmDatabase* db = master != nullptr ? master->GetNamedSession("annotator") : nullptr;
    VrdUsers* users = master != nullptr ? master->GetUsers() : nullptr;

    // Only the engine's own requests name the owner, the change notice and the line choice;
    // a client's lines name the job's real owner.
    std::string jobOwner, notice;
    bool hasNotice = false, noAttributes = false;
    if (!client) {
        jobOwner = request->DictFind("jowner", "");
        hasNotice = param(request, "cnotice", notice);
        noAttributes = request->DictFind("noattr", "")[0] == '1';
    }

    std::string text;
    int code = 400;
    std::string sql;
    std::string itemType, itemId;
    const std::string verb = action != nullptr ? action : "";
    if (db == nullptr) {
        text = kNoDatabase;
        code = 500;
    } else if (action == nullptr) {
        text = kMissingAction;
    } else if (author.empty()) {
        text = kMissingAuthor;
    } else if (verb == "add") {
        std::string noteType, noteText;
        if (!param(request, "itemid", itemId) || !param(request, "itemtype", itemType) ||
            !param(request, "notetype", noteType) || !param(request, "notetext", noteText)) {
            text = kMissingAdd;
        } else if (itemType == "job" && !decimalId(itemId)) {
            text = kBadItemId;
        } else if (client && !mayNote(users, request, db, author, itemType, itemId, jobOwner)) {
            text = kAddDenied;
            code = 403;
        } else {
            sql = "SELECT ZembrelNoteAdd(";
            appendQuoted(db, sql, noteType, false);
            appendQuoted(db, sql, author, true);
            appendQuoted(db, sql, itemType, true);
            appendQuoted(db, sql, itemId, true);
            appendQuoted(db, sql, noteText, true);
            sql += ")";
        }
    } else if (verb == "remove") {
        std::string noteId;
        if (!param(request, "noteid", noteId)) {
            text = kMissingNoteId;
        } else if (!decimalId(noteId)) {
            text = kBadNoteId;
        } else {
            std::string out;
            const std::string find =
                "SELECT author,itemtype,itemid FROM note WHERE noteid=" + noteId;
            if (client && db->DBFetchText("noteauthor", find.c_str(), out, ",", nullptr) != 0) {
                text = db->LastError().text;
                code = 500;
            } else {
                // A note that is gone has nothing to protect; the removal is a no-op then.
                const size_t first = out.find(',');
                const size_t second =
                    first == std::string::npos ? first : out.find(',', first + 1);
                if (client && second != std::string::npos && out.substr(0, first) != author) {
                    std::string ignored;
                    if (!mayNote(users, request, db, author, out.substr(first + 1, second - first - 1),
                                 out.substr(second + 1), ignored)) {
                        text = kRemoveDenied;
                        code = 403;
                    }
                }
                if (text.empty()) sql = "SELECT ZembrelNoteRemove(" + noteId + ")";
            }
        }
    } else {
        text = std::string(kUnknownAction) + (verb.empty() ? "(none)" : verb);
    }

    bool ok = false;
    if (!sql.empty()) {
        if (db->DBUpdate("note", sql.c_str()) == 0) {
            ok = true;
            text = kNoteOK;
            code = kZmHttpJson;
        } else {
            text = db->LastError().text;
            code = 500;
        }
    }

    if (code == 403) {
        // ReplyDisposition sends other codes as they are: the refusal is made JSON here, like
        // the 400 and 500 answers.
        std::string body = "{\"rc\": 403, \"msg\": \"";
        zmAppendSimpleEscapedString(body, text.data(), text.size(), '"', false);
        body += "\"}\n";
        zmLog(kZmLogNotice, "note %s by %s refused: %s", zmLogSafeText(verb).c_str(),
              zmLogSafeText(author).c_str(), text.c_str());
        request->ReplyDisposition(body.c_str(), ZmHttpCode(403), kZmLogNotice);
    } else {
        request->ReplyDisposition(text.c_str(), ZmHttpCode(code), kZmLogNotice);
    }

    if (ok && master != nullptr && verb == "add" && itemType == "job") {
        if (!noAttributes) {
            master->SendMBoxJobChangeNotice(itemId.c_str(), jobOwner.c_str(), "note", request);
            request = nullptr;
        }
        if (hasNotice)
            master->SendMBoxJobChangeNotice(itemId.c_str(), jobOwner.c_str(), notice.c_str(),
                                            nullptr);
    } else if (ok && master != nullptr && verb == "add" && itemType == "blade") {
        // A client's blade name goes into the monitor's JSON line: escaped, it stays JSON.
        std::string name;
        zmAppendSimpleEscapedString(name, itemId.data(), itemId.size(), '"', false);
        master->SendMBoxBladeChangeNotice(name.c_str(), "note", request);
        request = nullptr;
    }
    delete request;
}
