// VrdShipper: the dashboard's database replies on "uiListReply" (job and blade lists, job
// trees, task details, job packages, blade details with the blade's own status) and the
// engine log on "generalReply". Each runs the schema's JSON functions on the worker's own
// "dashboard" session and sends the database's text as it comes.
#include <sys/types.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "dispatch/VrdBladeMapSnapshot.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSocket.h"
#include "queue/VrdShipper.h"

namespace {

constexpr char kNoDatabase[] = "no database connection";
constexpr char kTaskNoJid[] = "bad TaskDetails request, missing jid";
constexpr char kTaskNoTid[] = "bad TaskDetails request, missing tid";
constexpr char kPackageNoJid[] = "bad jpkg request, missing jid";
constexpr char kTreeNoJid[] = "missing jid in request";
constexpr char kNoBladeName[] = "{\"rc\": 2, \"msg\": \"no b=bladename parameter given\"}\n";
constexpr char kBladeNoDatabase[] = "{\"rc\": 17, \"msg\": \"no database connection\"}\n";
constexpr char kNoBladeEntry[] = "{\"rc\": 2, \"msg\": \"no blade entry found\"}\n";
constexpr char kBladeBadJson[] = "{\"rc\": 14, \"msg\": \"invalid json from db\"}\n";
constexpr char kNoLog[] = "(no log available, engine is not logging with --log=filename)\n";
constexpr char kBladeStatusPath[] = "/blade/status?printenv=1";
constexpr char kProbeNotJson[] = "reply is not JSON";
// Used when a blade's record gives no usable port of its own.
constexpr int kDefaultBladePort = 9005;

// A job id as the request gives it: an unsigned decimal number that fits a bigint; 0 when
// the parameter is absent or is none.
unsigned long long jobIdParam(VrdRequest* request)
{
    const char* text = request->DictFind("jid", "");
    // The first character has to be a digit because strtoull also accepts leading blanks and a
    // sign, and would turn "-1" into a huge positive number. Conversion stops at the first
    // non-digit, so "12abc" gives 12.
    if (*text < '0' || *text > '9') return 0;
    errno = 0;
    const unsigned long long value = strtoull(text, nullptr, 10);
    // Two limits apply. ERANGE catches what overflows the unsigned type, and the comparison
    // catches the upper half of its range: 9223372036854775808 converts without error but is one
    // more than a bigint holds.
    if (errno == ERANGE || value > static_cast<unsigned long long>(INT64_MAX)) return 0;
    return value;
}

// The task id: a signed decimal number; -1 (refused) when absent or outside an integer.
long taskIdParam(VrdRequest* request)
{
    const char* text = request->DictFind("tid", static_cast<const char*>(nullptr));
    if (text == nullptr) return -1;
    errno = 0;
    const long long value = strtoll(text, nullptr, 10);
    // Negative ids within the range of an int pass through here unchanged; handleSendTaskDetails
    // refuses them together with the -1.
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return -1;
    return long(value);
}

// Looks at the first character alone, so "1" and "10" both switch the option on, and an empty
// value leaves it off. The default applies when the request does not have the key.
bool beginsWithOne(VrdRequest* request, const char* key, const char* def)
{
    return *request->DictFind(key, def) == '1';
}

// Sends the body by its length and leaves the request alive; deleting it remains the caller's
// task.
void sendBody(VrdRequest* request, const std::string& body, ZmHttpCode code)
{
    request->Reply(body.data(), body.size(), code);
}

// Strict JSON syntax, so that a blade's status text embedded in a reply keeps the reply
// JSON. Depth is bounded: the text comes from the network.
class JsonSyntax {
public:
    // Keeps a view and no copy, so the text must outlive the object.
    explicit JsonSyntax(std::string_view text) : s(text) {}

    // Accepts exactly one value with optional blanks around it. Reaching the end is part of the
    // test: "{} x" parses an object and is still refused. Empty text fails in value().
    bool Valid()
    {
        skipBlanks();
        if (!value(0)) return false;
        skipBlanks();
        return at == s.size();
    }

private:
    // The outermost value has depth 0 and a value at depth 201 is refused. This limits the
    // recursion between value() and members(), and with it the stack that a deeply nested reply
    // can use.
    static constexpr int kMaxDepth = 200;

    // These four characters are the whole of JSON's white space; isspace would let form feeds and
    // vertical tabs through as well.
    void skipBlanks()
    {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r'))
            ++at;
    }
    // Moves on only when the character matches, so a caller can try one alternative after another
    // from the same position.
    bool take(char c)
    {
        if (at >= s.size() || s[at] != c) return false;
        ++at;
        return true;
    }
    // Does not look at what follows the word. In "truex" the word matches, and the caller then
    // fails on the "x", where it needs a comma, a closing bracket or the end.
    bool word(std::string_view w)
    {
        if (s.substr(at, w.size()) != w) return false;
        at += w.size();
        return true;
    }
    bool digits()
    {
        const size_t start = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        return at > start;
    }
    // Also the fallback of value() for an unexpected character, which fails here for want of a
    // digit.
    bool number()
    {
        // The minus sign is optional, so the result is ignored on purpose.
        take('-');
        // A leading zero ends the integer part. For "01" this takes the "0" and leaves the "1",
        // which the caller refuses as neither a separator nor the end.
        if (take('0')) {
            // no leading zeros
        } else if (at >= s.size() || s[at] < '1' || s[at] > '9' || !digits()) {
            return false;
        }
        if (take('.') && !digits()) return false;
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            ++at;
            // At most one sign is taken: the minus is tried only when there was no plus.
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        return true;
    }
    bool string()
    {
        if (!take('"')) return false;
        while (at < s.size()) {
            // Unsigned, because with a signed char the bytes of UTF-8 text from 0x80 up would be
            // negative and fail the control character test below.
            const unsigned char c = static_cast<unsigned char>(s[at++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (at >= s.size()) return false;
            const char e = s[at++];
            if (e == 'u') {
                for (int i = 0; i < 4; ++i, ++at)
                    if (at >= s.size() || !isxdigit(static_cast<unsigned char>(s[at]))) return false;
            } else if (strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
                // strchr also finds the terminating NUL of its set, so an escaped NUL byte needs
                // the separate test above to be refused.
                return false;
            }
        }
        return false;
    }
    // Parses the inside of an object (keyed) or an array, after value() has consumed the opening
    // bracket. The closing bracket is accepted at once for an empty list or after a complete
    // element, but not after a comma: in "[1,]" value() meets the "]" and fails.
    bool members(int depth, char close, bool keyed)
    {
        skipBlanks();
        if (take(close)) return true;
        for (;;) {
            skipBlanks();
            if (keyed) {
                if (!string()) return false;
                skipBlanks();
                if (!take(':')) return false;
                skipBlanks();
            }
            if (!value(depth + 1)) return false;
            skipBlanks();
            if (take(close)) return true;
            if (!take(',')) return false;
        }
    }
    // Chooses the rule by the first character and leaves the position just past the value. Blanks
    // are the caller's business, before and after.
    bool value(int depth)
    {
        if (depth > kMaxDepth || at >= s.size()) return false;
        switch (s[at]) {
        case '{': ++at; return members(depth, '}', true);
        case '[': ++at; return members(depth, ']', false);
        case '"': return string();
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        default: return number();
        }
    }

    std::string_view s;
    // Never passes s.size(); word() relies on this, since substr throws for a start beyond the
    // end.
    size_t at = 0;
};

// The control port of a blade record: the number one character after the colon of its last
// "lp" member; the blades' default port when there is none or it is not above 0.
int bladePort(const std::string& record)
{
    static constexpr char kKey[] = "\"lp\":";
    const size_t at = record.rfind(kKey);
    if (at == std::string::npos) return kDefaultBladePort;
    // Skips the key's five characters (sizeof also counts the NUL) and the one after them, a blank
    // or an opening quote, so "lp": 9005 reads as 9005. The record must keep a character there, or
    // the first digit of the port would be lost.
    const size_t number = at + sizeof kKey - 1 + 1;
    if (number >= record.size()) return kDefaultBladePort;
    const long port = strtol(record.c_str() + number, nullptr, 10);
    return port > 0 && port <= 65535 ? int(port) : kDefaultBladePort;
}

// The first quoted text after the record's first "addr" member; empty when there is none.
std::string bladeAddress(const std::string& record)
{
    static constexpr char kKey[] = "\"addr\":";
    const size_t at = record.find(kKey);
    if (at == std::string::npos) return std::string();
    const size_t open = record.find('"', at + sizeof kKey - 1);
    if (open == std::string::npos) return std::string();
    const size_t close = record.find('"', open + 1);
    if (close == std::string::npos) return std::string();
    return record.substr(open + 1, close - open - 1);
}

// Whether a blade of the registry's current snapshot has this address (its key is the
// blade's name, "/" and its dotted address).
bool registryHasAddress(VrdEventMaster* master, const std::string& address)
{
    if (master == nullptr || address.empty()) return false;
    VrdBladeMapSnapshot* snapshot = master->GetCurrentBladeCatalogSnapshot();
    if (snapshot == nullptr) return false;
    bool found = false;
    for (const auto& entry : snapshot->blades) {
        const size_t slash = entry.first.rfind('/');
        if (slash != std::string::npos && entry.first.compare(slash + 1, std::string::npos, address) == 0) {
            found = true;
            break;
        }
    }
    // Gives back the reference held on the snapshot, and whoever drops the last one deletes it.
    // The loop leaves by break so that a match also gets here.
    if (snapshot->DecRef() == 0) delete snapshot;
    return found;
}

// The address to ask for the blade's status: the one the client gives (with "vers" 1) only
// where a blade really is, the database's address of this blade or a blade of the
// registry; otherwise the database's. Empty: none to ask.
std::string probeAddress(VrdEventMaster* master, VrdRequest* request, const std::string& record,
                         const std::string& given)
{
    const std::string known = bladeAddress(record);
    if (given.empty()) return known;
    const bool named = strcmp(request->DictFind("vers", ""), "1") == 0;
    // Without "vers" 1 the client's address counts only when the record has none, and even then it
    // must pass the registry check below.
    if (!named && !known.empty()) return known;
    if (given == known || registryHasAddress(master, given)) return given;
    return known;
}

}  // namespace

// Kind 'B' lists blades; any other kind lists jobs. The text and code set first are the answer
// when there is no session.
void VrdShipper::handleListFromSQL(VrdRequest* request, char kind, ZmDatabase* session)
{
    const bool blades = kind == 'B';
    std::string text = kNoDatabase;
    ZmHttpCode code = 500;
    if (session != nullptr) {
        std::string sql;
        // Produces the statement that is run next. It is handed the session too, so it belongs
        // inside the null check.
        request->ResolveListFilter(blades ? 'B' : 'J', sql, session);
        const int rc = session->DBFetchText(blades ? "ListBlades" : "ListJobs", sql.c_str(), text,
                                            nullptr, nullptr);
        code = rc == 0 ? 200 : 500;
    }
    // The request is deleted here only on a true result; after a false one this method must not
    // touch it again.
    if (request->ReplyDisposition(text.c_str(), code, kZmLogTrace)) delete request;
}

void VrdShipper::handleSendTaskDetails(VrdRequest* request, ZmDatabase* session)
{
    const unsigned long long jid = jobIdParam(request);
    const long tid = taskIdParam(request);
    std::string text;
    ZmHttpCode code = 400;
    // The parameters are checked before the session, so a malformed request gets its 400 even
    // while the database is away.
    if (jid == 0) {
        text = kTaskNoJid;
    } else if (tid < 0) {
        text = kTaskNoTid;
    } else if (session == nullptr) {
        text = kNoDatabase;
        code = 500;
    } else {
        char sql[96];
        // Both values are numbers by now, so nothing needs quoting. The longest statement has a
        // 19-digit jid and a 10-digit tid, 61 characters in all, well within the buffer.
        snprintf(sql, sizeof sql, "SELECT ZembrelJSONTaskDetails(%llu,%ld)", jid, tid);
        code = session->DBFetchText("taskdetail", sql, text, nullptr, nullptr) == 0 ? kZmHttpJson
                                                                                   : 500;
    }
    if (request->ReplyDisposition(text.c_str(), code, kZmLogNotice)) delete request;
}

void VrdShipper::handleSendJobPackage(VrdRequest* request, ZmDatabase* session)
{
    const unsigned long long jid = jobIdParam(request);
    std::string text;
    ZmHttpCode code = 400;
    if (jid == 0) {
        text = kPackageNoJid;
    } else if (session == nullptr) {
        text = kNoDatabase;
        code = 500;
    } else {
        struct Part {
            const char* member;
            const char* function;
            const char* label;
        };
        // The rows give the order of the members in the reply. The loop recognises the last row by
        // its index 2 to leave out the comma, so a row added here means changing that index too.
        static constexpr Part kParts[] = {
            {"jinfo", "ZembrelJobinfoFile", "jpkg1"},
            {"tasks", "ZembrelTasktreeFile", "jpkg2"},
            {"cmds", "ZembrelCmdlistFile", "jpkg3"},
        };
        // The object is put together as text and the database's answers go in unparsed, so each
        // has to be a JSON value by itself.
        std::string package = "{\n";
        code = kZmHttpJson;
        for (const Part& part : kParts) {
            char sql[96];
            snprintf(sql, sizeof sql, "SELECT %s(%llu)", part.function, jid);
            std::string answer;
            if (session->DBFetchText(part.label, sql, answer, nullptr, nullptr) != 0) {
                // One failed part fails the whole package: its answer becomes the reply and the
                // parts gathered so far are dropped.
                text = answer;
                code = 500;
                break;
            }
            package += std::string(" \"") + part.member + "\": " + answer;
            package += &part == &kParts[2] ? "\n" : ",\n";
        }
        if (code != 500) text = package + "}\n";
    }
    if (request->ReplyDisposition(text.c_str(), code, kZmLogNotice)) delete request;
}

void VrdShipper::handleSendJobTree(VrdRequest* request, ZmDatabase* session)
{
    const unsigned long long jid = jobIdParam(request);
    std::string text;
    ZmHttpCode code = 400;
    if (jid == 0) {
        text = kTreeNoJid;
    } else if (session == nullptr) {
        text = kNoDatabase;
        code = 500;
    } else {
        // The tree shows the progress the blades reported up to now.
        if (ZmDatabase* progress = master != nullptr ? master->GetNamedSession("progress") : nullptr)
            progress->FlushTaskProgress(long(request->handlingTime), true);
        char sql[128];
        // A request with just jid=42 gives SELECT ZembrelJobDetails(42, 't', 'f'): graph is on and
        // notes are off unless the request says otherwise, and flat=1 selects the "Flat" function
        // instead.
        snprintf(sql, sizeof sql, "SELECT ZembrelJobDetails%s(%llu, '%c', '%c')",
                 beginsWithOne(request, "flat", "0") ? "Flat" : "", jid,
                 beginsWithOne(request, "graph", "1") ? 't' : 'f',
                 beginsWithOne(request, "notes", "0") ? 't' : 'f');
        if (session->DBFetchText("listjtree", sql, text, nullptr, nullptr) != 0) {
            code = 500;
        } else {
            code = 200;
            // Compression needs a client that accepts it and no "gzip" value beginning with 0. If
            // ReplyUsingGZIP returns nonzero, the same text goes out uncompressed below.
            if (request->AcceptsGZip() && *request->DictFind("gzip", "") != '0' &&
                request->ReplyUsingGZIP(text, kZmHttpJson) == 0) {
                delete request;
                // Must leave here, as the common ending below would use the deleted request.
                return;
            }
        }
    }
    if (request->ReplyDisposition(text.c_str(), code, kZmLogNotice)) delete request;
}

// Answers with the database's record, extended by "rc", "timestamp" and, on demand, the blade's
// own status. Every path sends its reply and then deletes the request.
void VrdShipper::handleBladeDetails(VrdRequest* request, ZmDatabase* session)
{
    std::string given;
    if (request->DictFind("b", &given) == nullptr) {
        sendBody(request, kNoBladeName, 400);
        delete request;
        return;
    }
    if (session == nullptr) {
        sendBody(request, kBladeNoDatabase, 500);
        delete request;
        return;
    }
    std::string name = given, givenAddress;
    const size_t slash = given.find('/');
    if (slash != std::string::npos) {
        name = given.substr(0, slash);
        givenAddress = given.substr(slash + 1);
    }

    std::string sql = "SELECT ZembrelJSONBladeInfo(";
    // The name is the client's text, so the session quotes it before it becomes part of the
    // statement.
    session->AppendDBQuotedString(sql, name.data(), name.size(), false);
    sql += ")";
    std::string record;
    if (session->DBFetchText("bladeinfo", sql.c_str(), record, nullptr, nullptr) != 0) {
        sendBody(request, record, 500);
        delete request;
        return;
    }
    // Besides giving the 404, this keeps an empty object away from the code below, which appends a
    // comma and would produce "{,".
    if (record == "{}") {
        sendBody(request, kNoBladeEntry, 404);
        delete request;
        return;
    }
    size_t close = record.rfind('}');
    if (close == std::string::npos) {
        sendBody(request, kBladeBadJson, 500);
        delete request;
        return;
    }

    // The record is reopened by cutting it at its last brace, so that more members can follow. A
    // line end just before the brace goes too, which puts the comma right behind the last member;
    // close > 0 guards the look back.
    if (close > 0 && record[close - 1] == '\n') --close;
    std::string body = record.substr(0, close);
    body += ",\n\"rc\": 0, \"timestamp\": " + std::to_string(long(request->handlingTime));

    if (beginsWithOne(request, "probe", "0")) {
        const std::string address = probeAddress(master, request, record, givenAddress);
        if (!address.empty()) {
            std::string reply;
            // The port comes from the database record even when the address is the client's.
            const int rc = zmHttpFetchURL(address.c_str(), bladePort(record), kBladeStatusPath, reply);
            if (rc == 0 && JsonSyntax(reply).Valid()) {
                // The reply is embedded as it is, which the syntax check above makes possible:
                // anything else would break the surrounding object.
                body += ",\n\n \"bladeprobe\": " + reply;
            } else {
                // A failed probe does not fail the request; the answer just lacks "bladeprobe".
                // Text that is not JSON is replaced by a fixed phrase for the log.
                if (rc == 0) reply = kProbeNotJson;
                zmLog(kZmLogDebug, "blade status probe %s, rc=%d %s",
                      zmLogSafeText(address).c_str(), rc, zmLogSafeText(reply).c_str());
            }
        }
    }
    body += "}\n";
    sendBody(request, body, kZmHttpJson);
    delete request;
}

// Unlike the other handlers here, this one does not delete the request on either path.
void VrdShipper::handleSendEngineLog(VrdRequest* request)
{
    std::string path;
    zmLogGetLogFileName(&path);
    if (path.empty()) {
        request->Reply(kNoLog, sizeof kNoLog - 1, 200);
        return;
    }
    // Negative: the last bytes; positive: the first; 0 the whole log.
    long count = 0;
    const char* tail = request->DictFind("tail", "");
    const char* head = request->DictFind("head", "");
    // "tail" wins when both are given. tail=500 becomes -500 and head=500 stays 500.
    if (*tail != '\0') count = -strtol(tail, nullptr, 10);
    else if (*head != '\0') count = strtol(head, nullptr, 10);
    // The count is passed on as an int, so larger values are cut to its range first:
    // head=3000000000 becomes 2147483647 instead of changing its value in the cast.
    if (count > INT_MAX) count = INT_MAX;
    if (count < -INT_MAX) count = -INT_MAX;
    request->ReplyHttpFile(path, false, false, int(count));
}
