// VrdQueueEditor: "jattr" and "cattr", the attribute edits of a job or of one of its
// commands. Each attribute of the request is checked against the job-edit policy, applied to
// the loaded job (when it is in memory) and written to the job or command row; the edit ends
// with one reply, one log line, the monitor's activity line and a job note.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdJob.h"
#include "dispatch/ZmDispatchTierList.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmTokens.h"
#include "queue/VrdQueueEditor.h"
#include "users/VrdUsers.h"

namespace {

// How an attribute's value is a list; 0 is a scalar.
enum : int {
    // The code compares these kinds for equality and otherwise asks whether the kind is nonzero. A
    // nonzero kind makes updateAttribute supply a list, and it passes the known-name test of
    // updateJobAttribute without being named there.
    kListEnvKey = 1,
    kListTags = 2,
    kListCrews = 4,
    kListProjects = 8,
    kListAfterJids = 16,
    kListArgv = 64,
};

// These texts reach the client through lastFailure, which the failure message of
// handleJobAttributeEdits appends after " -- " when nothing was changed and nothing was denied.
constexpr char kAccessDenied[] = "access denied for edit";
constexpr char kBadType[] = "unsupported attribute edit type";
constexpr char kDeletePending[] = "job delete/archive pending, attributes cannot be changed";
constexpr char kMissingScalar[] = "missing scalar attr value";
constexpr char kBadPriority[] = "not a valid priority";
constexpr char kBadMaxActive[] = "invalide maxactive value";
constexpr char kBadAfterTime[] = "invalid aftertime";
constexpr char kAlreadyLocked[] = "job already locked";
constexpr char kAlreadyUnlocked[] = "job already unlocked";
constexpr char kMissingList[] = "missing list data";
constexpr char kMissingScalarData[] = "missing scalar data";
constexpr char kUnsupportedJob[] = "unsupported job attribute edit";
constexpr char kUnsupportedCmd[] = "unsupported cmd attribute edit";
constexpr char kBadCmdValue[] = "invalid cmd attribute value";
constexpr char kBadCmdId[] = "invalid cmd id for cattr";
constexpr char kBadAfterJid[] = "invalid afterjids job id";
constexpr char kNoDatabase[] = "no database connection";

// One attribute of the request, as read from its JSON body or its parameters.
struct EditItem {
    // Rewritten in place by listKindOf, so the reply and the log show the name that was stored
    // rather than the one sent.
    std::string name;
    std::string scalar;
    // Tells an empty string from no scalar at all: an empty "pause" is a request to pause, while a
    // missing scalar is an error for an attribute that is not a list.
    bool hasScalar = false;
    ZmTokenList list;
    bool hasList = false;
    bool badType = false;  // a JSON value that is neither a string nor a list
    // Filled in before the job-set lock is taken and read under it.
    bool allowed = false;
};

bool sameText(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// The list kind of a name; the name becomes the one used afterwards ("limittags": "tags").
int listKindOf(std::string& name)
{
    // A match without regard to case also sets the spelling, because the name goes on as the
    // column of the UPDATE. "crews", "projects" and "argv" below have to be spelled exactly.
    if (sameText(name, "envkey")) {
        name = "envkey";
        return kListEnvKey;
    }
    if (sameText(name, "tags") || sameText(name, "limittags")) {
        name = "tags";
        return kListTags;
    }
    if (name == "crews") return kListCrews;
    if (name == "projects") return kListProjects;
    if (sameText(name, "afterjids")) {
        name = "afterjids";
        return kListAfterJids;
    }
    if (name == "argv") return kListArgv;
    return 0;
}

// A number that is the whole text, finite (so that the SQL text stays a number literal).
bool wholeNumber(const std::string& text, double& value)
{
    // strtod would skip leading white space by itself, so " 5" has to be turned away here for the
    // text to be a number from its first character.
    if (text.empty() || isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    value = strtod(text.c_str(), &end);
    // The end pointer rejects "5x", isfinite rejects "inf" and "nan", which strtod accepts as
    // numbers, and ERANGE rejects "1e400", which is too large for a double.
    return end == text.c_str() + text.size() && std::isfinite(value) && errno != ERANGE;
}

// "%lf" with trailing zeros and then a trailing "." removed: 2.500000 gives "2.5".
std::string numberText(double value)
{
    // The largest double prints 309 digits before the point, and the sign, the point and six
    // decimals make at most 317 characters. Six decimals are also the precision that reaches the
    // database: 0.0000001 becomes "0".
    char buffer[400];
    snprintf(buffer, sizeof buffer, "%lf", value);
    std::string text = buffer;
    // Text without a point is returned as it is, since the loop below would otherwise strip zeros
    // that count and turn 100 into 1.
    if (text.find('.') == std::string::npos) return text;
    while (text.size() > 1 && text.back() == '0') text.pop_back();
    if (text.size() > 1 && text.back() == '.') text.pop_back();
    return text;
}

// True for text made of decimal digits alone with a value up to the limit. Signs, blanks and empty
// text fail, so callers may put accepted text into SQL without quotes.
bool decimalText(const std::string& text, unsigned long long limit)
{
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    // Twenty digits can still exceed 64 bits, as 99999999999999999999 does. strtoull then returns
    // its maximum and sets errno, which is cleared first so that an older error is not mistaken
    // for this one.
    errno = 0;
    const unsigned long long value = strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && value <= limit;
}

// A JSON list of the items as texts: ["a","b"].
std::string jsonListText(const ZmTokenList& items)
{
    // An empty list gives "[]". This text is the form in which environment keys and a command's
    // argv are kept in memory, while the database text is built separately by FormatWordsAsPSQL.
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ",";
        out += "\"";
        zmAppendSimpleEscapedString(out, items[i].data(), items[i].size(), '"', false);
        out += "\"";
    }
    return out + "]";
}

// The items are joined without quotes, so an item that holds the separator cannot be told from two
// items afterwards: "a" and "b c" joined by a blank give "a b c".
std::string joined(const ZmTokenList& items, const char* separator)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

// A command's bound pair "<min>,<max>" (a missing part is 0).
void splitPair(const std::string& text, std::string& first, std::string& second)
{
    // The split is at the first comma: "4,8" gives "4" and "8", ",8" gives an empty first part,
    // and "4" gives "4" and an empty second part. Without a comma substr receives npos as its
    // length and takes the whole text.
    const size_t comma = text.find(',');
    first = text.substr(0, comma);
    second = comma == std::string::npos ? std::string() : text.substr(comma + 1);
}

// A 16-bit command field from its leading digits (none: 0); false past 65535.
bool slotValue(const std::string& text, uint16_t& value)
{
    // "12" and "12abc" both give 12, and empty text gives 0. "70000" fails instead of being cut to
    // 16 bits, where it would become 4464.
    size_t digits = 0;
    while (digits < text.size() && isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == 0) {
        value = 0;
        return true;
    }
    const std::string part = text.substr(0, digits);
    if (!decimalText(part, 65535)) return false;
    value = uint16_t(strtoul(part.c_str(), nullptr, 10));
    return true;
}

// A run-seconds bound: a whole finite number that fits a float (an empty part is 0).
bool secondsValue(const std::string& text, double& value)
{
    // Stricter than slotValue: the whole text must be a number, so "2.5" passes and "2.5s" fails.
    if (text.empty()) {
        value = 0;
        return true;
    }
    // The value ends up in a float member, and converting a double beyond the float range is
    // undefined in C++, hence the bound before the cast in updateCmdAttribute.
    return wholeNumber(text, value) && std::fabs(value) <= FLT_MAX;
}

// The attributes in ascending byte order of their names: the members of a JSON body, else
// the "set_" parameters and "priority", "metadata" and "pause".
void readEditItems(VrdRequest* request, std::vector<EditItem>& items)
{
    // The two sources are not mixed. A body that parses as a JSON object supplies the items by
    // itself; if there is no such body, or it is no object, the parameters are read.
    const char* type = request->DictFind("_HttpContentType_", static_cast<const char*>(nullptr));
    const char* offsetText =
        request->DictFind("_TransferOffset_", static_cast<const char*>(nullptr));
    // The offset says where the body starts inside requestText. Text that does not start with a
    // digit counts as 0, which stands for no body.
    const unsigned long long offset =
        offsetText != nullptr && isdigit(static_cast<unsigned char>(*offsetText))
            ? strtoull(offsetText, nullptr, 10)
            : 0;
    // Sixteen characters are just the length of "application/json", so a type with a suffix such
    // as "; charset=utf-8" matches too. The offset must lie inside the text before it is added to
    // the pointer.
    if (type != nullptr && strncmp(type, "application/json", 16) == 0 && offset != 0 &&
        offset < request->requestText.size()) {
        std::string error;
        // The parsed tree is freed at the end of this block, so the items take the texts into
        // their own strings.
        std::unique_ptr<ZmJsonThing> body(
            ZmJsonParseBuf(request->requestText.c_str() + offset, error, "jattr"));
        if (body != nullptr && body->m_kind == kZmJsonKindDict) {
            for (auto& [name, value] : static_cast<ZmJsonDict*>(body.get())->m_dict) {
                EditItem item;
                item.name = name;
                // Values must be strings even for numeric attributes: "priority": "5" is read as a
                // scalar, while a nested object becomes a bad type and is reported as a failed
                // item.
                if (value != nullptr && value->m_kind == kZmJsonKindString) {
                    item.scalar = static_cast<ZmJsonString*>(value)->m_text;
                    item.hasScalar = true;
                } else if (value != nullptr && value->m_kind == kZmJsonKindList) {
                    item.hasList = true;
                    // Entries of a list that are not strings are left out without an error.
                    for (ZmJsonThing* entry : static_cast<ZmJsonList*>(value)->m_list)
                        if (entry != nullptr && entry->m_kind == kZmJsonKindString)
                            item.list.push_back(static_cast<ZmJsonString*>(entry)->m_text);
                } else {
                    item.badType = true;
                }
                items.push_back(std::move(item));
            }
            // Even an object with no members ends here, and the request then fails with "no
            // attributes specified".
            return;
        }
    }
    // Keys with a leading underscore, such as the "_HttpContentType_" read above, describe the
    // request and are no edits. Of the others "set_title" edits "title", and three names also work
    // without the prefix.
    for (const auto& [key, value] : request->requestMap) {
        if (key.empty() || key[0] == '_') continue;
        EditItem item;
        if (key.compare(0, 4, "set_") == 0)
            item.name = key.substr(4);
        else if (key == "priority" || key == "metadata" || key == "pause")
            item.name = key;
        else
            continue;
        item.scalar = value;
        item.hasScalar = true;
        items.push_back(std::move(item));
    }
}

// What the log line and the note show of one changed attribute.
std::string valueShown(const EditItem& item, const ZmTokenList* list)
{
    // A list is shown by its first item. The caller passes the list that updateAttribute settled
    // on, so a scalar that was split into a list is shown by its first piece.
    if (list != nullptr) return list->empty() ? std::string("(none?)") : (*list)[0];
    return item.scalar;
}

}  // namespace

// Applies the items one after the other, independently: a failed item does not undo or stop the
// others. One change is enough for 200, and the reply then names just the attributes that were
// changed. With no change the result is 403 if an item was denied, else 404.
int VrdQueueEditor::handleJobAttributeEdits(VrdRequest* request, const char* owner,
                                            const char* policy, const char* lockOwner,
                                            const char* jid, const char* cid, long t,
                                            std::string& message, std::string& activityLines)
{
    const char* callerLogin = request->GetLogin();
    const std::string login = callerLogin != nullptr && *callerLogin ? callerLogin : "unknown";
    const std::string who = owner != nullptr ? owner : "";
    // The caller passes a jid that it formatted from a number, so the conversion takes the whole
    // text. The same text goes unquoted into the JSON replies below.
    const unsigned long long id = strtoull(jid, nullptr, 10);

    std::vector<EditItem> items;
    readEditItems(request, items);
    // The policy depends on the attribute's name, not on the job: asked before the job-set
    // lock, so that the users registry's lock is not taken inside it.
    VrdUsers* users = engine != nullptr ? engine->GetUsers() : nullptr;
    // Without a users registry nothing is allowed. Items of a bad type are not asked about,
    // because they fail under their own message.
    for (EditItem& item : items)
        item.allowed = !item.badType && users != nullptr &&
                       users->CheckJobEditAccess(item.name.c_str(), who.c_str(), request, policy,
                                                 lockOwner);

    std::string changed, lastFailure, shown;
    int changedCount = 0;
    bool denied = false, failed = false;
    {
        // Held until the job has been filed again. In between the job is in neither the set nor
        // the parked list, and other holders of this lock must not find it missing.
        JxScopedLock hold(jobSetLock);
        // Out of the set and the parked list for the whole edit: its order keys may change.
        VrdJob* job = FindLiveJobByJid(id, true, true);
        for (EditItem& item : items) {
            std::string error;
            if (item.badType) {
                failed = true;
                lastFailure = kBadType;
                continue;
            }
            if (!item.allowed) {
                denied = failed = true;
                lastFailure = kAccessDenied;
                continue;
            }
            // updateAttribute may redirect this pointer to split, which is declared here so that
            // it is still alive when valueShown reads the list below.
            ZmTokenList* list = item.hasList ? &item.list : nullptr;
            ZmTokenList split;
            if (updateAttribute(item.name, item.hasScalar ? &item.scalar : nullptr, list, split,
                                job, jid, cid, login.c_str(), request, error) != 0) {
                failed = true;
                lastFailure = error;
                continue;
            }
            // Appended after the update, so the name is the one listKindOf may have put in place,
            // and failed items do not appear.
            if (!changed.empty()) changed += ",";
            changed += item.name;
            ++changedCount;
            shown = valueShown(item, list);
        }
        // The pointer is tested again because an unpause may have loaded a job that was not in
        // memory at the start. Such a job is out of the set as well and has to be filed here.
        if (job != nullptr) {
            if (job->deleting) {
                parkedJobs.push_back(job);
            } else if (!insertIntoJobSet(job)) {
                parkedJobs.push_back(job);  // owned, not lost
            }
            // Runs after the job is back in its container, and is left out when no attribute was
            // changed.
            if (changedCount > 0) releaseTheHoundsByUDI(job, t);
        }
    }

    const std::string kind = cid != nullptr ? "cattr" : "jattr";
    // A denial outranks other failures here, whatever the order of the items. For a bad priority
    // the text reads "jattr edit by u1 failed /u2/J12 - job edit failed -- not a valid priority
    // for J12".
    if (changedCount == 0) {
        if (denied) {
            message = "Job Edit permission denied to " + login + " for J" + jid;
        } else {
            message = kind + " edit by " + login + " failed /" + who + "/J" + jid + " - " +
                      (failed ? "job edit failed" : "no attributes specified");
            if (!lastFailure.empty()) message += " -- " + lastFailure;
            message += std::string(" for J") + jid;
        }
        zmLog(kZmLogInfo, "%s", zmLogSafeText(message).c_str());
        // The two codes differ on purpose of the caller's protocol: other failures carry rc 500 in
        // the body while the method returns 404. The body starts with "{", by which
        // dispatchQueueRequest knows it as a finished reply.
        std::string body = std::string("{\"rc\": ") + (denied ? "403" : "500") + ", \"msg\": \"";
        zmAppendSimpleEscapedString(body, message.data(), message.size(), '"', false);
        body += std::string("\", \"jid\": ") + jid + "}\n";
        message = body;
        return denied ? 403 : 404;
    }

    // From here on this is what people read in the log and the note, while changed keeps the plain
    // names for the reply.
    std::string listShown = changed;
    if (changed == "pause") {
        // Uses the same test as updateJobAttribute: a value that starts with "0" unpauses and any
        // other, the empty one included, pauses.
        listShown = !shown.empty() && shown[0] == '0' ? "unpause" : "pause";
        shown.clear();
    } else if (changedCount > 1) {
        shown = "(various)";
    }
    // At most 30 characters are shown: a text of 31 is cut to its first 27 and three dots.
    if (shown.size() > 30) shown = shown.substr(0, 27) + "...";

    // Appended rather than assigned, because one request may edit several jobs and their lines go
    // to the monitor together. A command's line starts with "e", a job's line with "0,0".
    if (cid != nullptr)
        activityLines += std::string("e,") + jid + "," + cid + ",\"" + who + "\",\"attribute\"\n";
    else
        activityLines += std::string("0,0,\"attribute\",") + jid + ",\"" + who + "\"\n";

    // The names in changed have passed the known-name tests of the update methods, so they go in
    // without escaping. Two edits of job 12 give "attr": "priority,title", "jid": 12.
    message = "{\"rc\": 0, \"msg\": \"attribute updated\", \"attr\": \"" + changed +
              "\", \"jid\": " + jid;
    // A successful command edit means that the cid passed decimalText, so it can stand here as a
    // bare number.
    if (cid != nullptr) message += std::string(", \"cid\": ") + cid;
    message += "}\n";

    zmLog(kZmLogInfo, "job Edit /%s/J%s%s by %s: %s %s", zmLogSafeText(who).c_str(), jid,
          cid != nullptr ? (std::string("/C") + cid).c_str() : "", zmLogSafeText(login).c_str(),
          listShown.c_str(), zmLogSafeText(shown).c_str());
    // The note names the attributes but not their new values, except that a lone pause edit says
    // whether it paused or unpaused.
    jobAnnotateNotify(who.c_str(), jid, login.c_str(), ("edit attribute " + listShown).c_str(),
                      nullptr, false);
    return 200;
}

// Brings one item into the form the two update methods expect: the name respelled, and a list
// present for list attributes. Returns 0, or 1 with the reason in error. The job pointer is a
// reference because an unpause may set it.
int VrdQueueEditor::updateAttribute(std::string& name, const std::string* scalar,
                                    ZmTokenList*& list, ZmTokenList& split,
                                    VrdJob*& job, const char* jid, const char* cid,
                                    const char* login, VrdRequest* request, std::string& error)
{
    if (job != nullptr && job->deleting) {
        error = kDeletePending;
        return 1;
    }
    const int kind = listKindOf(name);
    // A list given for a scalar attribute, such as "title": ["a"], ends here too, since its item
    // carries no scalar.
    if (kind == 0 && scalar == nullptr) {
        error = kMissingScalar;
        return 1;
    }
    // A list attribute may also come as one string, which is how parameters deliver it; it is
    // split here into the caller's buffer.
    if (kind != 0 && list == nullptr) {
        split.clear();
        if (scalar != nullptr) {
            std::string separators = engine != nullptr ? engine->GetAttrListEditDelimiter() : "";
            if (separators.empty()) separators = ",";
            // Tags are later joined by blanks into one key, so a blank has to separate them on
            // input as well: with "," configured, the separators become ", ".
            if (kind == kListTags && separators[0] != ' ') separators += " ";
            zmTokenize(*scalar, split, separators.c_str(), kZmTokenTrim, '\'', '\\');
        }
        list = &split;
    }
    if (kind == kListAfterJids) {
        // std::unique drops equal neighbours only, so the sort has to come first. The order is
        // that of texts, not numbers: "9", "10", "10" becomes "10", "9".
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    if (cid != nullptr)
        return updateCmdAttribute(job, jid, cid, name, scalar, list, kind, login, error);
    return updateJobAttribute(job, jid, name, scalar, list, kind, login, request, error);
}

// Each branch checks the value, changes the loaded job if there is one and builds the SQL text;
// one shared write at the end stores it. Locking is the exception and leaves through lockJob.
// Without a loaded job the row alone is written.
int VrdQueueEditor::updateJobAttribute(VrdJob*& job, const char* jid, const std::string& name,
                                       const std::string* scalar, ZmTokenList* list, int kind,
                                       const char* login, VrdRequest* request, std::string& error)
{
    // The name is written into the UPDATE as a column: only the known ones pass.
    const bool known = kind != 0 || name == "pause" || name == "priority" ||
                       sameText(name, "lock") || sameText(name, "maxactive") ||
                       sameText(name, "aftertime") || name == "service" || name == "tier" ||
                       name == "metadata" || name == "title" || name == "comment";
    if (!known) {
        zmLog(kZmLogNotice, "job(%s) attribute edit not supported", zmLogSafeText(name).c_str());
        error = kUnsupportedJob;
        return 1;
    }
    // Tested before the branches because they already use the session to quote and format values,
    // not just for the final write.
    if (dispatcher == nullptr) {
        error = kNoDatabase;
        return 1;
    }
    // The conditional makes a temporary copy, and binding it to this const reference keeps it
    // alive to the end of the method.
    const std::string& value = scalar != nullptr ? *scalar : std::string();
    std::string column = name;
    std::string sqlValue;
    double number = 0;

    if (name == "pause") {
        // Only a leading "0" unpauses. Words such as "false" or "no" therefore pause the job.
        const bool pause = value.empty() || value[0] != '0';
        // An unpaused job has to be in memory, so a missing one is loaded first. Pausing a job
        // that is not loaded needs nothing but its row.
        if (job == nullptr && !pause) loadForUnpause(job, jid);
        // The backlog estimate is renewed when the flag really flips; a repeated pause changes
        // nothing in memory.
        if (job != nullptr && bool(job->paused) != pause) {
            job->paused = pause ? 1 : 0;
            job->TaskBacklogEstimate(true);
        }
        // The row keeps a time instead of a flag: NULL stands for not paused, which is also how
        // loadForUnpause reads it.
        column = "pausetime";
        sqlValue = pause ? "current_timestamp" : "NULL";
    } else if (name == "priority") {
        // The bound is that of float, the type of the member, so that the cast below stays
        // defined.
        if (!wholeNumber(value, number) || std::fabs(number) > FLT_MAX) {
            error = kBadPriority;
            return 1;
        }
        if (job != nullptr && job->priority != float(number)) job->priority = float(number);
        sqlValue = numberText(number);
    } else if (sameText(name, "lock")) {
        // Exactly "0" unlocks, and everything else locks, the empty value included. The lock is
        // kept by database functions, so the shared column write below is skipped.
        return lockJob(job, jid, value != "0", login, request, error);
    } else if (sameText(name, "maxactive")) {
        // The range is tested after truncation because the cast drops the fraction: 2147483647.5
        // still fits an int32_t, while 2147483648 does not.
        if (!wholeNumber(value, number) || std::trunc(number) < double(INT32_MIN) ||
            std::trunc(number) > double(INT32_MAX)) {
            error = kBadMaxActive;
            return 1;
        }
        if (job != nullptr) job->maxActive = int32_t(number);
        sqlValue = numberText(number);
        // Zero is stored as NULL, while the loaded job keeps the number 0.
        if (sqlValue == "0") sqlValue = "NULL";
    } else if (sameText(name, "aftertime")) {
        // 2^63 itself does not fit: the bound is the first double past the range.
        if (!wholeNumber(value, number) || number < -9223372036854775808.0 ||
            number >= 9223372036854775808.0) {
            error = kBadAfterTime;
            return 1;
        }
        if (job != nullptr) job->afterTime = int64_t(number);
        sqlValue = numberText(number);
        // Seconds become a PostgreSQL timestamp: 86400 gives to_timestamp(86400), and 0 clears the
        // column.
        sqlValue = sqlValue == "0" ? "NULL" : "to_timestamp(" + sqlValue + ")";
    } else if (kind == kListAfterJids) {
        // The ids are gathered first and applied to the job after the loop, so a bad entry at the
        // end leaves the job and the waiter lists untouched.
        std::vector<unsigned long long> ids;
        sqlValue = "ARRAY[";
        for (size_t i = 0; i < list->size(); ++i) {
            const std::string& item = (*list)[i];
            // The limit is the largest bigint. Accepted items are pure digits and go into the
            // array without quotes.
            if (!decimalText(item, 9223372036854775807ULL)) {
                error = kBadAfterJid;
                return 1;
            }
            if (i > 0) sqlValue += ",";
            sqlValue += item;
            const unsigned long long after = strtoull(item.c_str(), nullptr, 10);
            // A zero stays in the stored array but makes no job wait: "0" and "7" give ARRAY[0,7]
            // in SQL and the single id 7 in memory.
            if (after != 0) ids.push_back(after);
        }
        // The column is bigint[]: an integer[] cast fails past 2147483647.
        sqlValue += "]::bigint[]";
        if (job != nullptr) {
            // Filed under the awaited job's id, so that the jobs waiting for it can be looked up
            // from there.
            for (unsigned long long after : ids) afterJidWaiters[after].push_back(job->jid);
            job->SetJobAfterJidList(ids);
        }
    } else if (kind != 0) {
        if (job != nullptr) {
            if (kind == kListEnvKey) {
                job->envKey = VrdCmd::FindOrCreateKey(jsonListText(*list));
            } else if (kind == kListTags) {
                // As a load leaves it: no tags, no key.
                const std::string tags = joined(*list, " ");
                job->limitTags = tags.empty() ? nullptr : VrdCmd::FindOrCreateKey(tags);
                job->NoteDispatchChange();
            } else if (kind == kListCrews) {
                // Access through crews is cached on the job, so the cache is rebuilt from the
                // current profiles together with the new list.
                job->crews.assign(list->begin(), list->end());
                job->CacheProfilePermissions(profileStamp, profileSummaries.get());
            } else if (kind == kListProjects) {
                const std::string projects = joined(*list, ",");
                job->SetJobProject(&projects);
                job->NoteDispatchChange();
            }
        }
        // Outside the test for a loaded job, since the row has to be written either way.
        dispatcher->FormatWordsAsPSQL(list, sqlValue, false);
    } else {
        // Of the scalars that reach this branch, "service" and "tier" have a counterpart in the
        // loaded job. "metadata", "title" and "comment" change just the row.
        if (job != nullptr && name == "service") {
            job->serviceKey = VrdCmd::FindOrCreateKey(value);
            job->NoteDispatchChange();
        } else if (job != nullptr && name == "tier") {
            // A job's place in the set depends on its tier. This assignment relies on the caller
            // having taken the job out of the set before the edit.
            job->tier = tierList.FindOrCreateTier(value.c_str(), SortUnset, nullptr, false);
        }
        dispatcher->AppendDBQuotedString(sqlValue, value.data(), value.size(), false);
    }

    if (dispatcher->StoreJobAttribute(jid, column.c_str(), sqlValue) != 0) {
        error = dispatcher->LastError().text;
        return 1;
    }
    return 0;
}

// Leaves job null if the load fails; the caller then still clears the pause time in the row.
// Expects the job-set lock to be held by handleJobAttributeEdits.
void VrdQueueEditor::loadForUnpause(VrdJob*& job, const char* jid)
{
    std::string answer;
    bool pausedInDb = false;
    if (dispatcher->FetchJobAttribute(jid, "priority,pausetime", answer) == 0) {
        const size_t comma = answer.find(',');
        // The answer is "priority,pausetime", so text after the comma means that a pause time is
        // set: "5," is not paused. A failed fetch counts as not paused.
        pausedInDb = comma != std::string::npos && comma + 1 < answer.size();
    }
    std::string message;
    VrdJob* loaded = nullptr;
    if (loadOneJob("", jid, message, long(time(nullptr)), 'r', &loaded) != 200 ||
        loaded == nullptr)
        return;
    // The load filed it in the job set; it stays out for the rest of the edit like a job
    // that was loaded before.
    FindLiveJobByJid(loaded->jid, true, true);
    job = loaded;
    // Done here because the row still holds the pause time while the job is loaded. The caller's
    // own test then finds the flag already clear and does not repeat the estimate.
    if (pausedInDb && job->paused) {
        job->paused = 0;
        job->TaskBacklogEstimate(true);
    }
}

int VrdQueueEditor::lockJob(VrdJob* job, const char* jid, bool lock, const char* login,
                            VrdRequest* request, std::string& error)
{
    // These two tests need a loaded job. For one that is not in memory the request goes straight
    // to the database function.
    if (job != nullptr && lock && !job->lockOwner.empty()) {
        error = kAlreadyLocked;
        return 1;
    }
    if (job != nullptr && !lock && job->lockOwner.empty()) {
        error = kAlreadyUnlocked;
        return 1;
    }
    // Rebuilt from the parsed number, so that nothing but digits enters the statement.
    const std::string id = std::to_string(strtoull(jid, nullptr, 10));
    const std::string who = login != nullptr ? login : "";
    std::string sql = (lock ? "SELECT ZembrelJobLock(" : "SELECT ZembrelJobUnlock(") + id + ", ";
    dispatcher->AppendDBQuotedString(sql, who.data(), who.size(), false);
    // Locking passes a third argument, the note, which is empty when the request has none;
    // unlocking takes the id and the login alone.
    if (lock) {
        const char* note = request->DictFind("note", "");
        sql += ",";
        dispatcher->AppendDBQuotedString(sql, note, strlen(note), false);
    }
    sql += ")";
    if (dispatcher->DBUpdate("lockjob", sql.c_str()) != 0) {
        error = dispatcher->LastError().text;
        return 1;
    }
    // The job and the cached lock follow after the database has agreed, so a refused call leaves
    // both as they were.
    if (job != nullptr) job->lockOwner = lock ? who : std::string();
    updateCachedJobLock(jid, lock ? who.c_str() : nullptr);
    return 0;
}

// Works in three steps: check the value and build its SQL text, change the command if its job is
// loaded, then write the row. A rejected value returns in the first step, with the command still
// filed as before.
int VrdQueueEditor::updateCmdAttribute(VrdJob* job, const char* jid, const char* cid,
                                       const std::string& name, const std::string* scalar,
                                       ZmTokenList* list, int kind, const char* /*login*/,
                                       std::string& error)
{
    if (kind != 0 && list == nullptr) {
        error = kMissingList;
        return 1;
    }
    if (kind == 0 && scalar == nullptr) {
        error = kMissingScalarData;
        return 1;
    }
    const bool slotField = sameText(name, "minslots") || sameText(name, "maxslots") ||
                           sameText(name, "minhosts") || sameText(name, "maxhosts");
    const bool known = slotField || sameText(name, "slotbounds") ||
                       sameText(name, "runsecsbounds") || sameText(name, "runtimebounds") ||
                       kind == kListEnvKey || kind == kListTags || kind == kListArgv ||
                       sameText(name, "service");
    if (!known) {
        zmLog(kZmLogNotice, "cmd(%s) attribute edit not supported", zmLogSafeText(name).c_str());
        error = kUnsupportedCmd;
        return 1;
    }
    // The id is converted by strtol below and is part of the row's key, so it must be digits alone
    // and fit 32 bits.
    if (!decimalText(cid, INT32_MAX)) {
        error = kBadCmdId;
        return 1;
    }
    if (dispatcher == nullptr) {
        error = kNoDatabase;
        return 1;
    }

    // The values, checked before anything changes.
    const std::string& value = scalar != nullptr ? *scalar : std::string();
    std::string column = name;
    std::string sqlValue;
    // A single slot field uses low alone, whichever of the four it is, and the pair uses both.
    // They are set here and copied to the command further down.
    uint16_t low = 0, high = 0;
    double lowSecs = 0, highSecs = 0;
    if (slotField) {
        if (!slotValue(value, low)) {
            error = kBadCmdValue;
            return 1;
        }
        sqlValue = std::to_string(low);
    } else if (sameText(name, "slotbounds")) {
        std::string a, b;
        splitPair(value, a, b);
        if (!slotValue(a, low) || !slotValue(b, high)) {
            error = kBadCmdValue;
            return 1;
        }
        // The pair is written as one row assignment: "2,8" gives the columns (minslots,maxslots)
        // and the value (2,8). A lone "2" also sets the maximum to 0.
        column = "(minslots,maxslots)";
        sqlValue = "(" + std::to_string(low) + "," + std::to_string(high) + ")";
    } else if (sameText(name, "runsecsbounds") || sameText(name, "runtimebounds")) {
        std::string a, b;
        splitPair(value, a, b);
        if (!secondsValue(a, lowSecs) || !secondsValue(b, highSecs)) {
            error = kBadCmdValue;
            return 1;
        }
        // Both names store the same two columns: "1.5,60" becomes (1.5,60).
        column = "(minrunsecs,maxrunsecs)";
        sqlValue = "(" + numberText(lowSecs) + "," + numberText(highSecs) + ")";
    } else if (kind != 0) {
        dispatcher->FormatWordsAsPSQL(list, sqlValue, false);
    } else {
        dispatcher->AppendDBQuotedString(sqlValue, value.data(), value.size(), false);
    }

    // Null when the job is not loaded or has no such command. The edit then goes to the row
    // without touching memory.
    VrdCmd* cmd = job != nullptr ? job->cmdById(strtol(cid, nullptr, 10)) : nullptr;
    if (cmd != nullptr) {
        // Out of its ready category while it changes: a new key or tag set files it anew.
        const bool wasReady = job->RemoveReadyCmd(cmd, false);
        if (sameText(name, "minslots")) cmd->minSlots = low;
        else if (sameText(name, "maxslots")) cmd->maxSlots = low;
        else if (sameText(name, "minhosts")) cmd->minHosts = low;
        else if (sameText(name, "maxhosts")) cmd->maxHosts = low;
        else if (sameText(name, "slotbounds")) {
            cmd->minSlots = low;
            cmd->maxSlots = high;
        } else if (sameText(name, "runsecsbounds") || sameText(name, "runtimebounds")) {
            cmd->MutableRare().minRunSecs = float(lowSecs);
            cmd->MutableRare().maxRunSecs = float(highSecs);
        } else if (kind == kListEnvKey) {
            cmd->MutableRare().envKey = VrdCmd::FindOrCreateKey(jsonListText(*list));
        } else if (kind == kListTags) {
            cmd->limitTags = VrdCmd::FindOrCreateKey(joined(*list, " "));
        } else if (kind == kListArgv) {
            cmd->argv = jsonListText(*list);
        } else {
            // The name test above lets nothing but "service" come this far.
            cmd->serviceKey = VrdCmd::FindOrCreateKey(value);
        }
        // Filed again only if it was taken out above and is still ready, so an edit cannot make a
        // waiting or running command ready.
        if (wasReady && cmd->state == Ready) job->AddReadyCmd(cmd);
    }

    // The id texts, the column and the value go to the row here even if no loaded command was
    // found.
    if (dispatcher->StoreCmdAttribute(jid, cid, column.c_str(), sqlValue.c_str()) != 0) {
        error = dispatcher->LastError().text;
        return 1;
    }
    return 0;
}
