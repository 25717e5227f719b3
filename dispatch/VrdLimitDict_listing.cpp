// VrdLimitDict: the limit listing JSON, with the share tables (LimitShareBlock::EnumerateShares,
// LmtShareParams::EnumShareState) and the outside sessions' records.
#include <cstdio>
#include <ctime>

#include "dispatch/LimitShareBlock.h"
#include "dispatch/VrdLimitDict.h"
#include "foundation/JxMutex.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmText.h"

namespace {

void appendJsonString(std::string& out, const char* text)
{
    out += '"';
    zmAppendSimpleEscapedString(out, text, 0, '"', true);
    out += '"';
}

void appendJsonString(std::string& out, const std::string& text)
{
    // Passing the C string means that text after an embedded zero byte is not written.
    appendJsonString(out, text.c_str());
}

void appendIndent(std::string& out, int indent)
{
    // Three blanks a level, so indent 2 gives six; zero or less adds nothing.
    if (indent > 0) out.append(static_cast<size_t>(indent) * 3, ' ');
}

// Appends the "\n         \"name\": value" entries of a name table, "," between them.
template <typename Table>
void appendCountTable(std::string& out, const Table& table)
{
    bool first = true;
    for (const auto& entry : table) {
        if (!first) out += ',';
        first = false;
        out += "\n         ";
        appendJsonString(out, entry.first);
        out += ZmStrings::StringPrintf(": %d", entry.second);
    }
}

}  // namespace

// Writes one share without a comma after it, which is left to the caller. The extra holders are
// added to the printed count only; the share itself does not change.
void LmtShareParams::EnumShareState(const char* name, std::string& out, int indent, int extra)
{
    out += '\n';
    appendIndent(out, indent);
    appendJsonString(out, name);
    out += ZmStrings::StringPrintf(": {\"nominal\": %.4f, \"reserve\": %.4f, \"cap\": %.4f, \"count\": %d",
                                   nominal, reserve, cap, static_cast<int>(holders) + extra);
    // The empty table is ruled out here too, because the comma is written before EnumerateShares
    // could return without output.
    if (subShares != nullptr && !subShares->table.empty()) {
        out += ",\n";
        // Nested tables print a sharing basis of 0. From a top indent of 2, shares stand at 3, a
        // nested table at 4 and its shares at 5.
        subShares->EnumerateShares(out, indent + 1, 0);
        out += '\n';
        appendIndent(out, indent);
    }
    out += '}';
}

void LimitShareBlock::EnumerateShares(std::string& out, int indent, int basis)
{
    if (table.empty()) return;
    appendIndent(out, indent);
    out += ZmStrings::StringPrintf("\"SharingBasis\": %d,\n", basis);
    appendIndent(out, indent);
    out += "\"Shares\": {";
    bool written = false;
    int unconfigured = 0;
    for (auto& entry : table) {
        // Shares without configuration are not listed by name; their holders are added to the
        // default entry. Two of them with 2 and 3 holders, and 1 on the default share, print a
        // default count of 6.
        if (!entry.second.configured) {
            unconfigured += static_cast<int>(entry.second.holders);
            continue;
        }
        if (written) out += ',';
        entry.second.EnumShareState(entry.first, out, indent + 1, 0);
        written = true;
    }
    // The default entry comes last and needs a comma before it only when a configured share was
    // written.
    if (written) out += ',';
    defaultShare.EnumShareState("default", out, indent + 1, unconfigured);
    out += '\n';
    appendIndent(out, indent);
    out += '}';
}

void VrdLimit::EnumerateLimitCounts(std::string& out, bool counts)
{
    // Only state 1 prints as configured; state 2, a reconfiguration under way, prints 0 like state
    // 0.
    out += ZmStrings::StringPrintf(
        "    \"SiteMaxCounting\": \"%s\",\n    \"SiteMax\": %d,\n    \"OwnerMax\": %d,\n"
        "    \"BladeMax\": %d,\n    \"JobMax\": %d,\n    \"configItem\": %d,\n",
        perHost == 1 ? "perHost" : "perLaunch", siteMax, ownerMax, bladeMax, jobMax, configState == 1 ? 1 : 0);
    const struct {
        const char* member;
        const std::map<std::string, int32_t>& table;
    } exceptionTables[] = {{"OwnerExceptions", ownerExceptions}, {"BladeExceptions", bladeExceptions}};
    for (const auto& exceptions : exceptionTables) {
        // An empty table is left out whole. Each one written may end in a comma because
        // "TaggedBlades" follows in every case.
        if (exceptions.table.empty()) continue;
        out += ZmStrings::StringPrintf("    \"%s\": {", exceptions.member);
        appendCountTable(out, exceptions.table);
        out += "\n    },\n";
    }
    out += "    \"TaggedBlades\": ";
    appendJsonString(out, taggedBlades);
    // The shares are optional, so the comma goes before them and the "counts" member brings its
    // own.
    if (shares != nullptr && !shares->table.empty()) {
        out += ",\n";
        shares->EnumerateShares(out, 2, getSharingBasis(static_cast<long>(time(nullptr))));
    }
    out += ZmStrings::StringPrintf(",\n    \"counts\": {\n      \"site\": %d,\n      \"nblades\": %d", siteCount,
                                   bladeCount);
    if (!counts) {
        out += "\n    }";
        return;
    }

    // Owners and jobs that hold nothing leave their tables as the listing passes them.
    for (auto it = ownerCounts.begin(); it != ownerCounts.end();) {
        // Erasing invalidates the iterator, so the walk goes on from the one erase returns. With
        // the idle owners gone, the table writer needs no test of its own.
        if (it->second < 1) it = ownerCounts.erase(it);
        else ++it;
    }
    out += ",\n      \"users\": {";
    appendCountTable(out, ownerCounts);
    if (!ownerCounts.empty()) out += "\n      ";
    out += "},\n      \"hosts\": {";
    bool first = true;
    // Blades without holders are kept and listed with 0: their records carry slot capacity, and an
    // erase from here would bypass the iterator that LmtBladeUsage remembers.
    for (const auto& entry : bladeUsage.blades) {
        if (!first) out += ',';
        first = false;
        out += "\n         ";
        appendJsonString(out, entry.first);
        out += ZmStrings::StringPrintf(": %d", entry.second.count);
    }
    if (!bladeUsage.blades.empty()) out += "\n      ";
    out += "},\n      \"jobs\": {";
    first = true;
    for (auto it = jobCounts.begin(); it != jobCounts.end();) {
        // Idle jobs are dropped in the same pass that prints, so the comma depends on whether a
        // job was written and not on the position in the table.
        if (it->second < 1) {
            it = jobCounts.erase(it);
            continue;
        }
        if (!first) out += ',';
        first = false;
        out += ZmStrings::StringPrintf("\n         \"%llu\": %d", static_cast<unsigned long long>(it->first),
                                       it->second);
        ++it;
    }
    if (!first) out += "\n      ";
    out += "}\n    }";
}

// Writes only the members; the caller adds the id and the braces. The restore looks these names
// up, so a change here must be matched there.
void LimitExternalSession::FormatSessionData(std::string& out) const
{
    out += "      \"u\": ";
    appendJsonString(out, user);
    out += ", \"h\": ";
    appendJsonString(out, host);
    out += ", \"p\": ";
    appendJsonString(out, projects != nullptr ? projects : "");
    out += ", \"tags\": [";
    // The share keys are not saved: a restore counts the shares anew from the owner and projects.
    for (size_t i = 0; i < heldKeys.size(); ++i) {
        if (i > 0) out += ", ";
        appendJsonString(out, heldKeys[i]);
    }
    out += "]\n";
}

// Ends without a line break or closing brace, because the checkpoint and the listing each close
// the dictionary in their own layout.
void VrdLimitDict::enumerateExternalSessions(std::string& out)
{
    bool first = true;
    for (const auto& entry : externalSessions) {
        if (!first) out += ',';
        first = false;
        out += "\n   ";
        appendJsonString(out, entry.first);
        out += ": {\n";
        entry.second->FormatSessionData(out);
        out += "   }";
    }
}

void VrdLimitDict::EnumerateAllLimits(std::string& out, bool full, bool counts)
{
    // The lock is needed for more than reading, since a listing with counts also erases idle owner
    // and job entries.
    JxScopedLock hold(lock);
    out = "{\n \"Limits\": {\n\n";
    bool first = true;
    for (auto& entry : limits) {
        VrdLimit* limit = entry.second.get();
        // In the short listing, a limit that was only created by a tag and has no holders is
        // passed over, while an unconfigured one with a single holder still shows.
        if (!full && !counts && limit->configState == 0 && limit->siteCount <= 0) continue;
        if (!first) out += ",\n";
        first = false;
        out += "  ";
        appendJsonString(out, limit->name);
        out += ": {\n";
        limit->EnumerateLimitCounts(out, counts);
        out += "\n  }";
    }
    out += "\n },\n \"ExternalClients\": {";
    enumerateExternalSessions(out);
    out += "\n }\n\n}\n";
}
