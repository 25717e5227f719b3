// VrdBladeInfo: a blade's report applied to its record, and the batched database record.
#include "dispatch/VrdBladeInfo.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatch/VrdCmdSnapshot.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"

namespace {

// Used when the connection gives no port and "lp" is missing, not a number, zero, negative or
// above INT_MAX.
constexpr int kDefaultBladePort = 9005;
// Seconds between two ordinary writes of one blade, and between two ordinary flushes.
constexpr long kDbWriteInterval = 3;

// Pending ZembrelBladesUpdate objects, ", " between them. Guarded by the blade registry's
// registry lock, which every caller of UpdateInfo holds.
std::string s_forcedBatch;
// Kept apart from the forced batch, so that a forced write goes out at once without taking the
// ordinary objects along.
std::string s_commonBatch;
// Moved by ordinary flushes only; at 0 the first ordinary object is flushed at once.
long s_lastBatchFlush = 0;

// Null means the key is absent; a key given with an empty value returns a pointer to an empty
// string, a difference the nimby and note rules depend on. The pointer refers into the request's
// own map.
const std::string* findParam(VrdRequest* request, const char* key)
{
    auto it = request->requestMap.find(std::string_view(key));
    return it != request->requestMap.end() ? &it->second : nullptr;
}

// Looks at the first character only: "12abc" passes and later converts to 12, while "-1", ".5" and
// " 5" count as not given and leave the field as it was.
const std::string* digitParam(VrdRequest* request, const char* key)
{
    const std::string* value = findParam(request, key);
    if (value == nullptr || value->empty() || !isdigit(static_cast<unsigned char>((*value)[0])))
        return nullptr;
    return value;
}

void replaceWhenGiven(VrdRequest* request, const char* key, std::string& field)
{
    const std::string* value = findParam(request, key);
    if (value != nullptr && !value->empty()) field = *value;
}

std::string withoutTrailingSpace(const std::string& text)
{
    size_t end = text.size();
    while (end > 0 && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(0, end);
}

// The boot time goes into the database as TO_TIMESTAMP(<text>): only digits with an
// optional fraction are taken.
bool isPlainNumber(const std::string& text)
{
    // "1700000000.5" and "12." pass; "", ".5", "-3" and "1e9" do not.
    size_t i = 0;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == 0) return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
    }
    return i == text.size();
}

// An exit report or a restore does not carry the blade's note and nimby setting: a missing
// one leaves what the blade last said.
bool carriesNoStatus(VrdRequest* request)
{
    const std::string* q = findParam(request, "q");
    return q != nullptr && (*q == "exitcode" || *q == "restore");
}

void appendJsonString(std::string& out, const std::string& text)
{
    out += '"';
    zmAppendSimpleEscapedString(out, text.c_str(), text.size(), '"', true);
    out += '"';
}

void appendMember(std::string& out, const char* name)
{
    // Needs a non-empty out, because back() on an empty string is undefined. String values end in
    // a quote and so never look like a freshly opened object, even when their text ends in a
    // brace.
    if (out.back() != '{') out += ", ";
    out += '"';
    out += name;
    out += "\": ";
}

void appendNumber(std::string& out, const char* name, const char* format, double value)
{
    char text[64];
    snprintf(text, sizeof text, format, value);
    appendMember(out, name);
    out += text;
}

void flushBatch(std::string& batch, ZmDatabase* session)
{
    // Without a session the batch is still emptied below, so it cannot grow without end.
    if (session != nullptr) {
        std::string list = "[" + batch + "]";
        std::string sql = "SELECT ZembrelBladesUpdate(";
        // The whole list travels as one quoted SQL string, the function's single argument.
        session->AppendDBQuotedString(sql, list.c_str(), list.size(), false);
        sql += ")";
        session->DBUpdate("bladeInfo", sql.c_str());
    }
    batch.clear();
}

}  // namespace

const std::string& VrdBladeInfo::PendingDbBatch(bool forced)
{
    return forced ? s_forcedBatch : s_commonBatch;
}

void VrdBladeInfo::ResetDbBatches()
{
    s_forcedBatch.clear();
    s_commonBatch.clear();
    s_lastBatchFlush = 0;
}

void VrdBladeInfo::UpdateInfo(VrdRequest* request, long now, ZmDatabase* session,
                              bool /*replaced*/, bool force)
{
    // Must be read before t is set, since t == 0 is the only mark of a new record.
    const bool wasNew = t == 0;
    t = now;
    bool noteChanged = false;
    applyParameters(request, now, &noteChanged);
    // Runs after the parameters, so that the command's slots are counted on top of any "sa"
    // figures in the same request.
    if (request->cmdSnapshot != nullptr && request->payload.empty()) applyCommand(request, now);

    std::string& batch = force ? s_forcedBatch : s_commonBatch;
    // With the last write at 100, an unchanged blade reporting at 102 adds nothing and at 103 is
    // written again.
    if (wasNew || force || now - lastDbWrite >= kDbWriteInterval || noteChanged) {
        lastDbWrite = now;
        if (!batch.empty()) batch += ", ";
        AppendDbObject(batch, request);
    }
    if (batch.empty()) return;
    // No timer empties the ordinary batch: after a flush at 100, objects added at 101 and 102 wait
    // for the first unforced update, of whichever blade, at 103 or later. A changed note gets its
    // object into the batch early but does not hasten the flush.
    if (!force && now - s_lastBatchFlush < kDbWriteInterval) return;
    flushBatch(batch, session);
    if (!force) s_lastBatchFlush = now;
}

void VrdBladeInfo::applyParameters(VrdRequest* request, long now, bool* noteChanged)
{
    // Unlike most fields, the port is settled anew on each request: one carrying neither source
    // puts the record back to the default.
    if (request->peerPort > 0) {
        lp = request->peerPort;
    } else {
        const std::string* port = findParam(request, "lp");
        const long value = port != nullptr ? strtol(port->c_str(), nullptr, 10) : 0;
        lp = value > 0 && value <= INT_MAX ? int(value) : kDefaultBladePort;
    }
    // Written back so that later users of the request see the same port as the record.
    request->peerPort = lp;

    // The mere presence of "nCPUs", even with an unusable value, keeps "cores" from being read.
    const std::string* cpus = findParam(request, "nCPUs") != nullptr ? digitParam(request, "nCPUs")
                                                                      : digitParam(request, "cores");
    if (cpus != nullptr) ncpu = static_cast<uint16_t>(strtoul(cpus->c_str(), nullptr, 10));

    if (const std::string* sa = digitParam(request, "sa")) {
        unsigned short freeSlots = 0, slots = 0, inUse = 0;
        const int n = sscanf(sa->c_str(), "%hu,%hu,%hu", &freeSlots, &slots, &inUse);
        // Must precede the subtraction, which would otherwise wrap. "3,8" gives 5 in use; "9,8"
        // gives 0 free and 8 in use; "3,8,4" keeps the reported 4.
        if (freeSlots > slots) freeSlots = 0;
        if (n == 2) inUse = static_cast<unsigned short>(slots - freeSlots);
        as = freeSlots;
        ns = slots;
        siu = inUse;
    }
    if (const std::string* v = digitParam(request, "cpu")) cpu = strtof(v->c_str(), nullptr);
    if (const std::string* v = digitParam(request, "mem")) mem = strtof(v->c_str(), nullptr);
    if (const std::string* v = digitParam(request, "disk")) disk = strtof(v->c_str(), nullptr);
    if (const std::string* v = digitParam(request, "uptime")) {
        long long up = 0;
        // An uptime of 400 reported at 1000 gives a start of 600.
        if (sscanf(v->c_str(), "%lld", &up) == 1) t0 = now - long(up);
    }
    replaceWhenGiven(request, "bvers", vers);
    replaceWhenGiven(request, "pnm", profile);
    replaceWhenGiven(request, "ostype", ostype);
    replaceWhenGiven(request, "osinfo", osinfo);
    replaceWhenGiven(request, "gpulabel", gpulabel);
    const std::string* boot = findParam(request, "hboot");
    if (boot != nullptr && isPlainNumber(*boot)) hboot = *boot;

    if (const std::string* ids = findParam(request, "acids")) {
        // Trimmed first, so that "_ " is also recognised as the empty list. A missing "acids"
        // keeps the earlier list.
        acids = withoutTrailingSpace(*ids);
        if (acids == "_") acids.clear();
        if (request->httpDebug != 0 && request->httpDebug == request->peerAddr)
            zmLog(kZmLogDebug, "updated blade assigned cmds: '%s'", acids.c_str());
    }

    // For nimby, an empty value clears the setting in any request; a missing one clears it too,
    // except in an exit report or restore.
    const bool keepStatus = carriesNoStatus(request);
    const std::string* nimbyText = findParam(request, "nimby");
    if (nimbyText != nullptr && !nimbyText->empty())
        nimby = *nimbyText;
    else if (nimbyText == nullptr && keepStatus)
        ;  // not part of this report
    else
        nimby.clear();

    udi = request->GetUDI();

    const std::string* noteText = findParam(request, "note");
    if (noteText == nullptr && keepStatus) return;
    const std::string newNote = noteText != nullptr ? withoutTrailingSpace(*noteText) : "";
    // Compared after trimming, so a difference in trailing blanks alone does not cause an extra
    // database write.
    if (newNote != note) {
        note = newNote;
        *noteChanged = true;
    }
}

void VrdBladeInfo::applyCommand(VrdRequest* request, long now)
{
    const VrdCmdSnapshot& cmd = *request->cmdSnapshot;
    auto found = tasks.begin();
    while (found != tasks.end() &&
           !(found->jid == cmd.jid && found->cid == static_cast<int>(cmd.cid)))
        ++found;

    if (cmd.state != Active) {
        // The next "sa" corrects the slot figures.
        if (found != tasks.end()) tasks.erase(found);
        return;
    }
    siu = static_cast<uint16_t>(siu + cmd.slots);
    as = cmd.slots < as ? static_cast<uint16_t>(as - cmd.slots) : 0;
    // A command already listed only has its time renewed, so it never appears twice.
    if (found != tasks.end()) {
        found->t = now;
        return;
    }
    VrdBladeTask task;
    task.t = cmd.startTime != 0 ? long(cmd.startTime) : now;
    task.jid = cmd.jid;
    task.tid = static_cast<int>(cmd.tid);
    task.cid = static_cast<int>(cmd.cid);
    task.juser = cmd.owner;
    task.argv = cmd.argv;
    tasks.push_back(task);
    // No blade start is known, so both times come from the command: a start of 1000 gives t 1000
    // and t0 999. An old command thus leaves the blade looking long silent until its next report
    // sets t again.
    if (t0 == 0) {
        t = task.t;
        t0 = task.t - 1;
    }
}

void VrdBladeInfo::CopyAssignedTasks(const VrdBladeInfo* from)
{
    tasks = from->tasks;
}

// Name and address come from the request, not the record, so it must be the blade's own request.
void VrdBladeInfo::AppendDbObject(std::string& out, VrdRequest* request) const
{
    out += '{';
    appendMember(out, "name");
    appendJsonString(out, request->GetPeerName());
    appendMember(out, "ipaddr");
    appendJsonString(out, request->peerAddrText);
    appendNumber(out, "port", "%.0f", lp);
    appendNumber(out, "numcpu", "%.0f", ncpu);
    appendNumber(out, "numslots", "%.0f", ns);
    appendNumber(out, "udi", "%.3f", udi);
    appendNumber(out, "loadavg", "%.3f", cpu);
    appendNumber(out, "availmemory", "%.3f", mem);
    appendNumber(out, "availdisk", "%.3f", disk);
    appendMember(out, "profile");
    appendJsonString(out, profile);
    appendMember(out, "status");
    appendJsonString(out, note);
    appendMember(out, "nimby");
    appendJsonString(out, nimby);
    char time[64];
    snprintf(time, sizeof time, "TO_TIMESTAMP(%llu)", static_cast<unsigned long long>(t0));
    appendMember(out, "starttime");
    appendJsonString(out, time);
    appendMember(out, "version");
    appendJsonString(out, vers);
    appendMember(out, "osname");
    appendJsonString(out, ostype);
    // This and the next two members are left out when unknown, whereas the other texts are written
    // even when empty.
    if (!osinfo.empty()) {
        appendMember(out, "osversion");
        appendJsonString(out, osinfo);
    }
    if (!gpulabel.empty()) {
        appendMember(out, "gpulabel");
        appendJsonString(out, gpulabel);
    }
    if (!hboot.empty()) {
        appendMember(out, "boottime");
        appendJsonString(out, "TO_TIMESTAMP(" + hboot + ")");
    }
    appendMember(out, "heartbeattime");
    appendJsonString(out, "CURRENT_TIMESTAMP");
    out += '}';
}
