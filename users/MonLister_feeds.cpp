// MonLister: the long polls ("subscribe"), the job-activity feed and its lines, the notices
// that go to every mailbox, and the mailbox listing.
#include "users/MonLister.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmText.h"

namespace {

// Activity lines longer than this are skipped whole, not cut short.
constexpr size_t kLongestLine = 511;
// Buffers are one larger for the terminator. The %63 widths in the sscanf formats below repeat
// this number by hand, so they must change with it.
constexpr size_t kLongestField = 63;
constexpr const char kDone[] = "{\"rc\": 0}";

// The moment the monitor's worker took the request; a request handed in directly (tests)
// has none, so its creation, and without a request the clock.
double requestTime(const VrdRequest* request)
{
    if (request != nullptr && request->handlingTime > 0.0) return request->handlingTime;
    if (request != nullptr && request->creationTime > 0.0) return request->creationTime;
    return static_cast<double>(time(nullptr));
}

void formatStamp(char (&stamp)[64], double t)
{
    snprintf(stamp, sizeof stamp, "%.3lf", t);
}

bool isBlank(char c)
{
    // The cast matters: a negative char passed to isspace is undefined behaviour.
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Escapes without adding the surrounding quotes; callers write those themselves.
void appendEscaped(std::string& out, const std::string& text)
{
    zmAppendSimpleEscapedString(out, text.data(), text.size(), '"', false);
}

}  // namespace

// Called without a null check, so a replacement must be a real function.
MonLister::ProgressSink MonLister::s_progressSink = ZmDatabase::AccumulateProgress;

// All refusals come before the request is wrapped in a unique_ptr, so a refused request still
// belongs to finishQuery, which answers and frees it.
int MonLister::subscribeToMailbox(VrdRequest* request, std::string& message)
{
    const char* login = request->GetLogin();
    // Of the values 0 to 15, 4 to 7 log here; 12 has the bit set too but fails the first test.
    if (request->httpDebug < 8 && (request->httpDebug & 4) != 0) {
        zmLog(kZmLogReadme, "Subscribe(%s, %s, %lf, %s)",
              zmLogSafeText(login != nullptr ? login : "").c_str(),
              request->GetPeerName().c_str(), requestTime(request),
              zmLogSafeText(request->DictFind("_URL_", "??")).c_str());
    }
    const char* stats = request->DictFind("stats", static_cast<const char*>(nullptr));
    // The first character decides: "0" and "01" mean no, "1" and "no" mean yes.
    const bool withStats = stats != nullptr && stats[0] != '\0' && stats[0] != '0';
    const char* jobs = request->DictFind("jids", static_cast<const char*>(nullptr));
    if (jobs == nullptr) jobs = request->DictFind("jid", static_cast<const char*>(nullptr));

    // 0 is jobs alone, 1 jobs with statistics, 2 statistics alone. updateMailboxes passes over
    // mode 2, while appendToAll reaches all three.
    int mode;
    if (jobs == nullptr || *jobs == '\0') {
        if (!withStats) {
            message = "incomplete subscribe (mailbox) request, no jids";
            return 400;
        }
        mode = 2;
    } else {
        mode = withStats ? 1 : 0;
    }
    if (login == nullptr || *login == '\0') {
        message = "incomplete subscribe, no mailbox login name";
        return 400;
    }
    if (request->sessionId.empty()) {
        message = "incomplete subscribe, no mailbox session zsid";
        return 400;
    }

    const std::string key = std::string(login) + ":" + request->sessionId;
    // A new key, such as "ann:42", inserts a null entry, which the next line must fill at once:
    // the loops over mailboxes dereference each entry unchecked.
    std::unique_ptr<MonMailbox>& box = mailboxes[key];
    if (box == nullptr) box = std::make_unique<MonMailbox>(key);
    return box->HandleMboxRequest(std::unique_ptr<VrdRequest>(request), jobs, mode, &message);
}

void MonLister::flushProgress(int64_t now)
{
    if (engine == nullptr) return;
    if (ZmDatabase* progress = engine->GetNamedSession("progress"))
        progress->FlushTaskProgress(static_cast<long>(now), false);
}

// Files the lines first and flushes afterwards, so one request's lines reach a mailbox together.
// An empty feed neither flushes nor ends a round.
int MonLister::handleJobActivity(VrdRequest* request, const std::string& peer)
{
    std::string& lines = request->activityLines;
    // Pending lines go behind those already there, which keeps their order, and are cleared so
    // that they cannot be filed twice.
    lines += request->pendingActivityLines;
    request->pendingActivityLines.clear();
    if (lines.empty()) return 0;

    const int64_t now = static_cast<int64_t>(requestTime(request));
    if (request->DictFind("flushprogress", static_cast<const char*>(nullptr)) != nullptr)
        flushProgress(now);

    // Text after the last newline is an unfinished line: ignored.
    size_t start = 0;
    for (size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
        const size_t length = end - start;
        // The lower bound also protects the substr(2) of an 'e' line, which would throw on a line
        // of one character.
        if (length < 2 || length > kLongestLine) continue;
        std::string line = lines.substr(start, length);
        char type = 0;
        const char* stamp = nullptr;
        size_t textStart;
        char stampText[kLongestField + 1];
        // An 'e' line carries no stamp; its text starts after two characters. Other lines have two
        // leading fields: in [12.5,x,77,3,1,"F"] the commas at 5 and 7 give the stamp "12.5" and a
        // text that starts at 77.
        if (line[0] == 'e') {
            type = 'e';
            textStart = 2;
        } else {
            const size_t first = line.find(',');
            if (first == std::string::npos) continue;
            const size_t second = line.find(',', first + 1);
            if (second == std::string::npos) continue;
            // The bracket test comes first: it proves that the comma is not at 0, so first - 1
            // cannot wrap around. Without a stamp the line takes the request's time and is forced.
            if (line[0] == '[' && first - 1 <= kLongestField) {
                memcpy(stampText, line.data() + 1, first - 1);
                stampText[first - 1] = '\0';
                stamp = stampText;
            }
            textStart = second + 1;
        }
        std::string text = line.substr(textStart);
        // The comma goes before the bracket, so that a text ending in "]," loses both.
        if (!text.empty() && text.back() == ',') text.pop_back();
        if (!text.empty() && text.back() == ']') text.pop_back();
        // A status line begins with its numeric job id. Empty text reads as '\0' here, becomes 'j'
        // and is then dropped by updateMailboxes.
        if (type != 'e') type = isdigit(static_cast<unsigned char>(text[0])) ? 'c' : 'j';
        updateMailboxes(type, text.c_str(), text.size(), peer, request->activityUser.c_str(),
                        request, stamp);
    }

    // Collected after the loop because updateMailboxes may destroy mailboxes; these plain pointers
    // hold as long as nothing is erased before the flush.
    std::vector<MonMailbox*> list;
    list.reserve(mailboxes.size());
    for (auto& entry : mailboxes) list.push_back(entry.second.get());
    if (!list.empty()) MonFlushMailboxes(list, now, summary);
    // Must follow the flush, which is given the summary; it runs without mailboxes too.
    summary.EndRound();
    return 0;
}

// Trims the text, finds the job id in the way its type needs, then offers the line to the
// mailboxes. Status lines also feed the progress sink and the summary, whether or not anyone is
// subscribed.
void MonLister::updateMailboxes(char type, const char* text, size_t length,
                                const std::string& peer, const char* owner,
                                VrdRequest* request, const char* stamp)
{
    if (type != 'c' && type != 'j' && type != 'e') {
        zmLog(kZmLogInfo, "unrecognized status bulletin type: %d ('%c') from %s", type, type,
              peer.c_str());
        return;
    }
    if (text == nullptr) return;
    if (length == 0) length = strlen(text);
    size_t from = 0;
    while (from < length && isBlank(text[from])) ++from;
    while (length > from && isBlank(text[length - 1])) --length;
    if (from == length) return;
    std::string line(text + from, length - from);
    const double when = requestTime(request);
    const int64_t now = static_cast<int64_t>(when);

    char jobId[kLongestField + 1] = {0};
    bool progress = false;
    if (type == 'e') {
        const size_t comma = line.find(',');
        // Without a comma the whole line is the id, cut to 63 characters to fit the buffer.
        const size_t n = std::min({comma == std::string::npos ? line.size() : comma,
                                   line.size(), kLongestField});
        memcpy(jobId, line.data(), n);
        jobId[n] = '\0';
    } else if (type == 'j') {
        // Skips a quoted, non-empty first word: "upd",812,x gives 812. If nothing matches, the id
        // stays empty.
        sscanf(line.c_str(), "\"%*[^\"]\",%63[^,]", jobId);
    } else {
        int taskId = 0, commandId = 0, flags = 0, total = 0, active = 0, done = 0, error = 0;
        int cut = -1;
        double t1 = 0.0, t2 = 0.0;
        char quoted[kLongestField + 1] = {0};
        // Skipped fields and %n do not add to the count, and cut stays -1 unless the line reaches
        // the end of its error count. The first four fields are required, the rest optional.
        const int fields =
            sscanf(line.c_str(), "%63[^,],%d,%d,%63[^,],%d,%*[^,],%*d,%d,%d,%d,%d%n, %lf,%lf",
                   jobId, &taskId, &commandId, quoted, &flags, &total, &active, &done, &error,
                   &cut, &t1, &t2);
        // The field still has its quotes, so the letter is its second character.
        const char letter = quoted[0] != '\0' ? quoted[1] : '\0';
        if (fields < 4 || !isdigit(static_cast<unsigned char>(jobId[0])) || letter < 'A' ||
            letter > 'Z') {
            zmLog(kZmLogInfo, "unrecognized status bulletin format '%s' from %s",
                  zmLogSafeText(line).c_str(), peer.c_str());
            return;
        }
        if (commandId > 0) s_progressSink(jobId, taskId, letter);
        if (letter >= 'F') {
            progress = true;
            // total is also 0 when the line stops before its counts, so 812,3,1,"F",0,"b1",2 gains
            // four zeros. If the counts were there as zeros, the cut below takes the addition off
            // again.
            if (total == 0) line += ",0,0,0,0";
        }
        if (total > 0) summary.WriteEntry(jobId, total, active, done, error, t1, t2);
        // Drops the two time figures, which go to the summary alone. A line ending in 10,4,5,1,
        // 1.5,2.5 is journaled up to the 1.
        if (cut >= 0) line.resize(static_cast<size_t>(cut));
    }

    char ownStamp[64];
    bool forced = false;
    if (stamp == nullptr) {
        formatStamp(ownStamp, when);
        stamp = ownStamp;
        forced = true;
        // Progress recorded above is handed on before the mailboxes hear of the change.
        flushProgress(now);
    }

    // Commas on both sides make the id match whole: ",12," is not found in ",112,".
    const std::string key = std::string(",") + jobId + ",";
    for (auto it = mailboxes.begin(); it != mailboxes.end();) {
        MonMailbox& box = *it->second;
        if (box.Mode() != 2 && box.MatchesSubscriber(type, owner, key.c_str(), progress) &&
            box.AppendJournal(type, line.c_str(), owner, stamp, now, forced)) {
            // True from AppendJournal means the mailbox is finished. erase returns the next entry,
            // hence no increment on this path.
            it = mailboxes.erase(it);
            continue;
        }
        ++it;
    }
}

// No matching by job or owner: the payload goes to each mailbox as it stands.
void MonLister::appendToAll(char type, VrdRequest* request, bool dropExpired)
{
    const double when = requestTime(request);
    const int64_t now = static_cast<int64_t>(when);
    char stamp[64];
    formatStamp(stamp, when);
    for (auto it = mailboxes.begin(); it != mailboxes.end();) {
        const bool expired =
            it->second->AppendJournal(type, request->payload.c_str(), nullptr, stamp, now, true);
        if (expired && dropExpired) {
            it = mailboxes.erase(it);
            continue;
        }
        ++it;
    }
}

int MonLister::handleBladeNoteWake(VrdRequest* request, std::string& message)
{
    appendToAll('b', request, true);
    message = kDone;
    return 200;
}

// Unlike a blade note, this leaves expired mailboxes in place; a later note, a listing or a
// matching line can remove them.
int MonLister::handleBulkJobUpdates(VrdRequest* request, std::string& message)
{
    appendToAll('j', request, false);
    message = kDone;
    return 200;
}

int MonLister::handleAdminNotice(VrdRequest* request, std::string& message)
{
    appendToAll('A', request, false);
    message = kDone;
    return 200;
}

// Lists and tidies in one pass, so an expired mailbox appears one last time before it goes.
int MonLister::handleMailboxListing(VrdRequest* /*request*/, std::string& message)
{
    const int64_t now = MonMailbox::Now();
    message = "{\n \"mailboxes\": [";
    bool any = false;
    for (auto it = mailboxes.begin(); it != mailboxes.end();) {
        const MonMailbox& box = *it->second;
        if (any) message += ",";
        any = true;
        // Idle time counts from the later event: a reply at 100 and a hold from 130 give a dt of
        // 20 at 150.
        const int64_t since = std::max(box.LastReplyTime(), box.HoldStart());
        char figure[32];
        message += "\n  { \"user\": \"";
        appendEscaped(message, box.Login());
        snprintf(figure, sizeof figure, "%lu", static_cast<unsigned long>(box.Journal().size()));
        message += "\",  \"nbq\": ";
        message += figure;
        message += ",\n    \"peer\": \"";
        appendEscaped(message, box.Peer());
        message += "\", \"attached\": ";
        message += box.IsHolding() ? "1" : "0";
        snprintf(figure, sizeof figure, "%d", static_cast<int32_t>(now - since));
        message += ", \"dt\": ";
        message += figure;
        message += "\n  }";
        // Tested after the entry is written, because box refers to the mailbox that erase
        // destroys.
        if (box.IsExpired(now)) {
            zmLog(kZmLogDebug, "mailbox expired: %s", zmLogSafeText(box.Login()).c_str());
            it = mailboxes.erase(it);
            continue;
        }
        ++it;
    }
    if (any) message += "\n";
    message += " ]\n}\n";
    return 200;
}

size_t MonLister::CloseMailboxes()
{
    // Counted first, since clear leaves nothing to count.
    const size_t count = mailboxes.size();
    mailboxes.clear();
    return count;
}
