// VrdCmd: the key catalog, state names and letters, assigned blades and the category
// signature.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdTask.h"
#include "foundation/JxMutex.h"
#include "foundation/MurmurHash3.h"
#include "foundation/ZmJson.h"

// Interns key texts in one shared set, so that a command can hold them as plain pointers, and
// derives texts, letters and a hash from a command's fields. An assigned blade is one
// "name/address:port" entry: SetAssignedBlade writes it, and the two methods after it cut it at
// the first slash. GetEnvKey falls back from the command to its job. The category hash is worked
// out on first use and then kept in the command.
const char* const VrdCmd::StateNames[7] = {"Blocked", "Ready", "Active", "Cleaning", "Error", "Done", nullptr};
const char* const VrdCmd::DBStateNames[7] = {"blocked", "ready", "active", "cleaning", "error", "done", nullptr};

std::set<std::string> VrdCmd::s_cmdKeyCatalog;
JxMutex VrdCmd::s_cmdKeyCatalogLock(300);

namespace {

// What a null or empty text interns to through the character-pointer form.
const char kSharedEmptyKey[] = "";

}  // namespace

// Set nodes don't move on insertion, so the returned pointer stays good while its entry is in the
// catalog, and equal texts share one pointer. An empty std::string gets an entry of its own here,
// whose pointer differs from kSharedEmptyKey.
const char* VrdCmd::FindOrCreateKey(const std::string& text)
{
    JxScopedLock hold(s_cmdKeyCatalogLock);
    return s_cmdKeyCatalog.insert(text).first->c_str();
}

const char* VrdCmd::FindOrCreateKey(const char* text, bool stripEnds)
{
    if (text == nullptr || *text == '\0') return kSharedEmptyKey;
    std::string key(text);
    if (stripEnds) {
        // The first and last characters go whatever they are: "[ab]" becomes "ab". A single
        // character has no two ends to drop and counts as empty.
        if (key.size() < 2) return kSharedEmptyKey;
        key = key.substr(1, key.size() - 2);
    }
    return FindOrCreateKey(key);
}

const char* VrdCmd::FormatEnvKey(ZmJsonDict* record, const char* fallback)
{
    std::string text;
    ZmJsonThing* value = record != nullptr ? record->GetThing("envkey") : nullptr;
    if (value != nullptr && value->m_kind == kZmJsonKindList) {
        value->FormatAsJSON(text, nullptr);
    } else if (value != nullptr && value->m_kind == kZmJsonKindString) {
        // A text key travels as a list of one quoted string, so that whatever it holds
        // stays inside the dispatch message's "envkey" member.
        const std::string& key = static_cast<ZmJsonString*>(value)->m_text;
        if (!key.empty()) {
            text = "[\"";
            zmAppendSimpleEscapedString(text, key.c_str(), key.size(), '"', true);
            text += "\"]";
        }
    }
    // A null record, an empty string or a value of another kind ends here, and the fallback
    // pointer goes back as it came, not interned.
    if (text.empty()) return fallback;
    return FindOrCreateKey(text);
}

const char* VrdCmd::GetEnvKey()
{
    const char* envKey = Rare().envKey;
    // "[]" is an empty list in JSON form and counts as no key, so the job's key applies.
    if (envKey != nullptr && *envKey != '\0' && strcmp(envKey, "[]") != 0) return envKey;
    VrdJob* owner = job();
    return owner != nullptr ? owner->envKey : nullptr;
}

VrdCmdState VrdCmd::File2CmdStateMap(int letter)
{
    // Clearing bit 0x20 folds lower case to upper, so 'a' and 'A' both read as Active. Ready is
    // written as 'B' too and therefore comes back as Blocked.
    switch (letter & ~0x20) {
    case 'A': return Active;
    case 'C': return Cleaning;
    case 'E': return Error;
    case 'D': return Done;
    default: return Blocked;
    }
}

char VrdCmd::CmdState2FileMap(VrdCmdState state, int hasLogs)
{
    // Indexed by the state's number, so this string must follow the order of the enum from Blocked
    // to Done.
    static const char kLetters[] = "BBACED";
    char letter = (state >= Blocked && state <= Done) ? kLetters[state] : 'B';
    return hasLogs ? static_cast<char>(letter | 0x20) : letter;
}

void VrdCmd::SetAssignedBlade(const char* name, const char* address, int port)
{
    char buf[1100];
    // Cutting both texts at 500 characters leaves room for the port in 1100 bytes. Formatting
    // comes before the clear, so the arguments may point into the old entry.
    snprintf(buf, sizeof buf, "%.500s/%.500s:%d", name != nullptr ? name : "",
             address != nullptr ? address : "", port);
    assignedBlades.clear();
    assignedBlades.emplace_back(buf);
}

void VrdCmd::AssembleCmdBlades(std::string& out)
{
    char buf[64];
    for (const std::string& entry : assignedBlades) {
        // With cid 7, rev 2 and the entry "b1/host:90" this appends "/7.2,host:90".
        snprintf(buf, sizeof buf, "/%ld.%d,", static_cast<long>(cid), static_cast<int>(rev));
        out += buf;
        size_t slash = entry.find('/');
        out.append(slash == std::string::npos ? entry : entry.substr(slash + 1));
    }
}

bool VrdCmd::TestActiveCmdBlades(const std::string& bladeName, std::string& out)
{
    for (const std::string& entry : assignedBlades) {
        if (entry.size() <= bladeName.size()) continue;
        if (strncasecmp(entry.c_str(), bladeName.c_str(), bladeName.size()) != 0) continue;
        // The name must end where the entry's name ends, or "blade1" would match
        // "blade10/host:90". The size test above keeps this index inside the entry.
        char next = entry[bladeName.size()];
        if (next != ':' && next != '/') continue;
        char buf[32];
        snprintf(buf, sizeof buf, "/%ld,", static_cast<long>(cid));
        size_t slash = entry.find('/');
        out = buf;
        out.append(slash == std::string::npos ? entry : entry.substr(slash + 1));
        return true;
    }
    return false;
}

uint64_t VrdCmd::GetCategorySignatureHash()
{
    // Zero means not yet computed. A later change to the fields hashed below has no effect until
    // the signature is set back to 0.
    if (categorySignature != 0) return categorySignature;
    std::string text;
    if (serviceKey != nullptr) text += serviceKey;
    if (limitTags != nullptr) text += limitTags;
    text += Rare().refId;
    char buf[128];
    snprintf(buf, sizeof buf, ",%d,%d,%hu,%hu,%hu,%hu,", static_cast<int>(kind), local ? 1 : 0,
             minSlots, maxSlots, minHosts, maxHosts);
    text += buf;
    if (resumePin && Rare().boundBlade != nullptr) text += Rare().boundBlade;
    uint64_t hash[2] = {0, 0};
    MurmurHash3_x64_128(text.data(), static_cast<int>(text.size()), 123456, hash);
    categorySignature = hash[0];
    return categorySignature;
}
