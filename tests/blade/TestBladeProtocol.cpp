/*
 * Turns the engine's HTTP replies into typed results. Each public function parses its text into a
 * dictionary that lives for that call only, then looks up members through helpers that check the
 * kind before they cast, so a missing or wrongly typed member counts as absent. ParseWorkReply and
 * ClassifyExitAck judge the status first and the body second; a 200 whose body cannot be read ends
 * as Broken or Again. No state is kept between calls.
 */
#include "TestBladeProtocol.h"

#include <memory>

#include "foundation/ZmJson.h"

namespace testblade {
namespace {

std::unique_ptr<ZmJsonDict> ParseDict(const std::string& text)
{
    std::string error;
    ZmJsonThing* thing = ZmJsonParseBuf(text.c_str(), error);
    if (thing == nullptr) return nullptr;
    // A list or a bare number can be well-formed JSON too, but only a dictionary has members to
    // look up; any other kind is freed here because nobody takes it over.
    if (thing->m_kind != kZmJsonKindDict) {
        delete thing;
        return nullptr;
    }
    return std::unique_ptr<ZmJsonDict>(static_cast<ZmJsonDict*>(thing));
}

bool Number(ZmJsonDict& dict, const char* key, double* out)
{
    ZmJsonThing* t = dict.GetThing(key);
    // On failure *out stays untouched, so a default the caller set beforehand survives.
    if (t == nullptr || t->m_kind != kZmJsonKindNumber) return false;
    *out = static_cast<ZmJsonNumber*>(t)->m_value;
    return true;
}

std::string Text(ZmJsonDict& dict, const char* key)
{
    ZmJsonThing* t = dict.GetThing(key);
    if (t == nullptr || t->m_kind != kZmJsonKindString) return std::string();
    return static_cast<ZmJsonString*>(t)->m_text;
}

// The command members of a dispatch or hold; false when one that identifies it is missing.
bool ReadCmd(ZmJsonDict& dict, BladeCmd& cmd)
{
    // Numbers arrive as doubles, so a jid is exact up to 2^53. Only jid and cid must be present;
    // the others keep these defaults.
    double jid = 0, tid = 0, cid = 0, rev = 0, slots = 1;
    if (!Number(dict, "jid", &jid) || !Number(dict, "cid", &cid)) return false;
    Number(dict, "tid", &tid);
    Number(dict, "rev", &rev);
    Number(dict, "slots", &slots);
    cmd.jid = static_cast<unsigned long long>(jid);
    cmd.tid = static_cast<int>(tid);
    cmd.cid = static_cast<int>(cid);
    cmd.rev = static_cast<int>(rev);
    cmd.slots = slots < 1 ? 1 : static_cast<int>(slots);
    cmd.uid = Text(dict, "uid");
    cmd.udir = Text(dict, "udir");
    double expands = 0;
    // The member may be a number or a string: 0 leaves the field empty, 1 gives "1", and a string
    // is taken as it stands. When absent, Text yields the empty string.
    if (!Number(dict, "expands", &expands))
        cmd.expands = Text(dict, "expands");
    else if (expands != 0)
        cmd.expands.assign(1, '1');
    ZmJsonThing* argv = dict.GetThing("argv");
    if (argv == nullptr || argv->m_kind != kZmJsonKindList) return false;
    for (ZmJsonThing* item : static_cast<ZmJsonList*>(argv)->m_list) {
        // Leaves cmd partly filled; the caller then keeps the kind Broken.
        if (item->m_kind != kZmJsonKindString) return false;
        cmd.argv.push_back(static_cast<ZmJsonString*>(item)->m_text);
    }
    return !cmd.argv.empty();
}

}  // namespace

WorkReply ParseWorkReply(const HttpReply& reply)
{
    WorkReply out;
    std::unique_ptr<ZmJsonDict> dict = ParseDict(reply.body);
    // Decided before the body is required, so a refusal with an unreadable body is still a Wait,
    // only without its message.
    if (reply.status == 404 || reply.status == 412) {
        if (dict) out.msg = Text(*dict, "msg");
        double refresh = 0;
        const bool refetch = reply.status == 412 && dict && Number(*dict, "refreshprofile", &refresh) &&
                             refresh != 0;
        out.kind = refetch ? WorkKind::Refetch : WorkKind::Wait;
        return out;
    }
    if (reply.status != 200 || !dict || !ReadCmd(*dict, out.cmd)) return out;
    const bool hold = out.cmd.argv.size() == 2 && out.cmd.argv[0] == "ZembrelBuiltIn" &&
                      out.cmd.argv[1] == "Hold";
    out.kind = hold ? WorkKind::Hold : WorkKind::Dispatch;
    return out;
}

ExitAck ClassifyExitAck(const HttpReply& reply)
{
    // Must come before the parse: this answer's body is plain text and would otherwise end as
    // Again.
    if (reply.status == 400) return ExitAck::Rejected;
    if (reply.status != 200) return ExitAck::Again;
    std::unique_ptr<ZmJsonDict> dict = ParseDict(reply.body);
    double rc = 0;
    if (!dict || !Number(*dict, "rc", &rc)) return ExitAck::Again;
    // An rc of 0 alone is not enough; without this exact note the exit is reported again.
    if (rc == 0 && Text(*dict, "note") == "status recvd") return ExitAck::Recorded;
    if (rc == -91) return ExitAck::Unapplied;
    return ExitAck::Again;
}

std::string FirstProfileName(const std::string& configText)
{
    std::unique_ptr<ZmJsonDict> dict = ParseDict(configText);
    if (!dict) return std::string();
    ZmJsonThing* list = dict->GetThing("BladeProfiles");
    if (list == nullptr || list->m_kind != kZmJsonKindList) return std::string();
    for (ZmJsonThing* item : static_cast<ZmJsonList*>(list)->m_list) {
        if (item->m_kind != kZmJsonKindDict) continue;
        std::string name = Text(*static_cast<ZmJsonDict*>(item), "ProfileName");
        if (!name.empty()) return name;
    }
    return std::string();
}

}  // namespace testblade
