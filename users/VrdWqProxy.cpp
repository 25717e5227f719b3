// The query-client proxy: the call check, the statement and the replies of "/db".
#include "users/VrdWqProxy.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"

// Takes a function call typed by a client, checks it against a small grammar and runs a rebuilt
// form of it on the worker's own session. HandleRequest refuses in the order login, query, form;
// then it flushes pending task progress, and only after that sends the statement. ParseCall and
// BuildStatement are two halves: the first undoes the quoting of each string and the second quotes
// it again, so the statement is put together from parsed parts and not from the raw text.
const char VrdWqProxy::kNoLoginReply[] =
    "{\n\"rc\": 1, \"msg\": \"missing user login (zsid) for db query\", \"rows\": []\n}\n";
const char VrdWqProxy::kNoQueryReply[] =
    "{\n\"rc\": 2, \"msg\": \"missing db proxy query\", \"rows\": []\n}\n";
const char VrdWqProxy::kBadCallReply[] =
    "{\n\"rc\": 3, \"msg\": \"invalid db proxy call\", \"rows\": []\n}\n";
const char VrdWqProxy::kNoSessionText[] = "no database connection context";

namespace {

// Each entry ends with its parenthesis, so a longer name such as ZembrelSelectAll( does not match.
const char* const kCallableFunctions[] = {"ZembrelSelect(", "ZembrelJobDump("};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isWordChar(char c)
{
    // The cast is needed because isalnum is undefined for the negative values a plain char can
    // hold.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Reads one literal at text[at...] into *arg and moves at past it; false when there is
// none.
bool readLiteral(std::string_view text, size_t& at, VrdWqArgument* arg)
{
    // text[at] is read without a check, so at must be below the size; ParseCall tests for the end
    // before each call.
    const size_t n = text.size();
    if (text[at] == '\'') {
        // a quote inside is written as two
        for (size_t i = at + 1; i < n; ++i) {
            // 'it''s' yields it's: the doubled quote adds one quote and is skipped as a pair, and
            // the quote after s ends the literal.
            if (text[i] != '\'') {
                arg->text += text[i];
            } else if (i + 1 < n && text[i + 1] == '\'') {
                arg->text += '\'';
                ++i;
            } else {
                arg->quoted = true;
                at = i + 1;
                return true;
            }
        }
        // No closing quote was found. ParseCall has already cut off the last parenthesis, so ('a)
        // arrives here as 'a and is refused.
        return false;
    }
    size_t end = at;
    if (text[end] == '-' || text[end] == '+') ++end;
    const size_t digits = end;
    while (end < n && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > digits) {
        if (end < n && text[end] == '.') {
            const size_t fraction = ++end;
            while (end < n && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
            // 1.5 passes and 1. does not; .5 is refused further down because it has no leading
            // digit.
            if (end == fraction) return false;
        }
    } else {
        if (end != at) return false;  // a sign without digits
        while (end < n && isWordChar(text[end])) ++end;
        const std::string_view word = text.substr(at, end - at);
        bool known = false;
        // Without the length test a prefix such as NU, or an empty word, would pass as NULL.
        for (const char* keyword : {"NULL", "TRUE", "FALSE"})
            known = known || (word.size() == strlen(keyword) &&
                              strncasecmp(word.data(), keyword, word.size()) == 0);
        if (!known) return false;
    }
    // "12abc" or "NULL.x" is no literal
    if (end < n && (isWordChar(text[end]) || text[end] == '.')) return false;
    arg->text.assign(text.substr(at, end - at));
    at = end;
    return true;
}

}  // namespace

VrdWqProxy::VrdWqProxy(const char* name, std::vector<ZmDatabase*>* sessions,
                       ZmDatabase* progress, VrdEventMaster* /*engine*/)
    : VrdHandler(name, 0), progress(progress)
{
    if (sessions == nullptr) return;
    for (ZmDatabase* session : *sessions) readers.emplace_back(session);
}

// The sessions in readers are freed after this body ends, so the live count must reach zero first.
// The loop only polls; it does not itself tell the workers to stop.
VrdWqProxy::~VrdWqProxy()
{
    // A worker may still be inside a call on its session.
    while (LiveThreadCount() > 0) usleep(10000);
}

bool VrdWqProxy::ParseCall(std::string_view q, VrdWqCall* call)
{
    size_t open = 0;
    for (const char* prefix : kCallableFunctions) {
        const size_t len = strlen(prefix);
        if (q.size() >= len && strncasecmp(q.data(), prefix, len) == 0) open = len;
    }
    // The closing parenthesis must be the very last character, so a trailing blank or semicolon is
    // refused. ZembrelSelect() has open 14 and size 15, which leaves an empty list and is
    // accepted.
    if (open == 0 || q.size() < open + 1 || q.back() != ')') return false;

    // Filled locally, so a refused call leaves *call as it was.
    VrdWqCall parsed;
    parsed.function.assign(q.substr(0, open - 1));
    const std::string_view list = q.substr(open, q.size() - open - 1);
    size_t at = 0;
    while (at < list.size() && isBlank(list[at])) ++at;
    if (at < list.size()) {
        for (;;) {
            while (at < list.size() && isBlank(list[at])) ++at;
            if (at == list.size()) return false;  // nothing after a comma
            VrdWqArgument arg;
            if (!readLiteral(list, at, &arg)) return false;
            parsed.arguments.push_back(std::move(arg));
            while (at < list.size() && isBlank(list[at])) ++at;
            if (at == list.size()) break;
            if (list[at] != ',') return false;
            ++at;
        }
    }
    if (call != nullptr) *call = std::move(parsed);
    return true;
}

// The name and the unquoted arguments go in verbatim, so the call must come from ParseCall, which
// lets through only the two names, numbers and three keywords.
std::string VrdWqProxy::BuildStatement(const VrdWqCall& call, ZmDatabase* session)
{
    std::string sql = "SELECT " + call.function + "(";
    for (size_t i = 0; i < call.arguments.size(); ++i) {
        const VrdWqArgument& arg = call.arguments[i];
        if (i > 0) sql += ", ";
        if (!arg.quoted) {
            sql += arg.text;
        } else if (session != nullptr) {
            session->AppendDBQuotedString(sql, arg.text.data(), arg.text.size(), false);
        } else {
            // standard-conforming strings: only the quote is doubled
            sql += '\'';
            for (char c : arg.text) {
                if (c == '\0') break;
                if (c == '\'') sql += '\'';
                sql += c;
            }
            sql += '\'';
        }
    }
    return sql + ")";
}

void VrdWqProxy::HandleRequest(VrdRequest* request, HandlerThreadData* thread)
{
    std::unique_ptr<VrdRequest> owned(request);
    const char* login = request->GetLogin();
    std::string q;
    const bool hasQuery = request->DictFind("q", &q) != nullptr;
    zmLog(kZmLogTrace, "db proxy request from %s, %s",
          login != nullptr ? zmLogSafeText(login).c_str() : "unknown",
          hasQuery ? zmLogSafeText(q).c_str() : "(no_query)");

    const char* refusal = nullptr;
    VrdWqCall call;
    if (login == nullptr)
        refusal = kNoLoginReply;
    else if (!hasQuery)
        refusal = kNoQueryReply;
    else if (!ParseCall(q, &call))
        refusal = kBadCallReply;
    if (refusal != nullptr) {
        request->Reply(refusal, strlen(refusal), 400);
        return;
    }

    // The call then sees every task progress received so far.
    if (progress != nullptr) {
        const double when = request->handlingTime > 0.0 ? request->handlingTime : double(time(nullptr));
        progress->FlushTaskProgress(long(when), true);
    }

    ZmDatabase* session = thread != nullptr ? thread->session : nullptr;
    std::string out;
    // Stays 1 without a session, so the failure reply below goes out with kNoSessionText as its
    // message.
    int rc = 1;
    if (session == nullptr) {
        out = kNoSessionText;
    } else {
        const std::string sql = BuildStatement(call, session);
        rc = session->DBFetchText("wqproxy", sql.c_str(), out, nullptr, nullptr);
    }

    if (rc == 0) {
        // out is JSON already; escaping it would turn rows into a string.
        std::string body = "{\n\"rc\": 0, \"msg\": \"OK\",\n\"rows\": " + out + "\n}\n";
        request->Reply(body.data(), body.size(), kZmHttpJson);
        return;
    }
    zmLog(kZmLogInfo, "db proxy call failed: %s", zmLogSafeText(out).c_str());
    std::string body = "{\n\"rc\": " + std::to_string(rc) + ", \"msg\": \"";
    // On failure out is message text placed inside a JSON string, so here it has to be escaped.
    zmAppendSimpleEscapedString(body, out.data(), out.size(), '"', false);
    body += "\",\n\"rows\": []\n}\n";
    request->Reply(body.data(), body.size(), 500);
}
