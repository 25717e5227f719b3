// VrdCmd: building a command from its database record, and returning it to the empty record.
#include "dispatch/VrdCmd.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <new>

#include "dispatch/VrdCmdPool.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdRecordFields.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"

namespace {

double numberOf(ZmJsonDict* record, const char* key)
{
    double value = 0;
    return vrdRecordDouble(record, key, &value) ? value : 0.0;
}

const std::string& stringOf(ZmJsonDict* record, const char* key)
{
    static const std::string kEmpty;
    const std::string* text = vrdRecordString(record, key);
    return text != nullptr ? *text : kEmpty;
}

// The string elements of a list, each preceded by one blank.
std::string joinTags(ZmJsonDict* record, const char* key)
{
    std::string joined;
    ZmJsonList* value = vrdRecordList(record, key);
    if (value == nullptr) return joined;
    for (ZmJsonThing* item : value->m_list) {
        if (item == nullptr || item->m_kind != kZmJsonKindString) continue;
        joined += ' ';
        joined += static_cast<ZmJsonString*>(item)->m_text;
    }
    return joined;
}

// A run-time bound worth keeping: not 0, or the record's -0 (printed as such to blades).
bool isSet(float secs)
{
    return secs != 0 || std::signbit(secs);
}

// Kind, local and expand marks from the record's "type" letters.
void applyTypeLetters(VrdCmd* cmd, const std::string& type)
{
    cmd->kind = kVrdCmdKindPlain;
    cmd->local = 0;
    cmd->expands = 0;
    if (type.empty()) return;
    if (type[0] == 'L') cmd->local = 1;
    if (type.size() < 2) return;
    char second = type[1];
    char third = type.size() > 2 ? type[2] : '\0';
    if (second == 'D') {
        cmd->kind = kVrdCmdKindD;
    } else if (second == 'P') {
        cmd->kind = third == 'D' ? kVrdCmdKindPD : third == 'E' ? kVrdCmdKindPE : kVrdCmdKindP;
    }
    if (third == 'X') cmd->expands = 1;
}

}  // namespace

VrdCmdText& VrdCmdText::operator=(std::string_view text)
{
    const size_t n = text.size();
    // An empty text needs no block: a refused match sets matchedKeys to one on every test.
    if (n == 0 && block_ == nullptr) return *this;
    if (block_ == nullptr || n > block_->capacity) {
        // Exactly the size asked for: a command's texts are set once and seldom grow.
        Block* grown = static_cast<Block*>(std::malloc(sizeof(Block) + n + 1));
        if (grown == nullptr) throw std::bad_alloc();
        grown->capacity = static_cast<uint32_t>(n);
        if (n > 0) std::memcpy(grown + 1, text.data(), n);
        std::free(block_);
        block_ = grown;
    } else if (n > 0) {
        // memmove: the text may be part of this one.
        std::memmove(chars(), text.data(), n);
    }
    block_->size = static_cast<uint32_t>(n);
    chars()[n] = '\0';
    return *this;
}

std::string operator+(const char* left, const VrdCmdText& right)
{
    std::string out(left);
    out.append(right.c_str(), right.size());
    return out;
}

std::string operator+(const std::string& left, const VrdCmdText& right)
{
    std::string out(left);
    out.append(right.c_str(), right.size());
    return out;
}

std::ostream& operator<<(std::ostream& out, const VrdCmdText& text)
{
    return out << std::string_view(text);
}

const VrdCmdRareFields VrdCmd::s_noRareFields;

// Out of line, where the held request's type is complete.
VrdCmd::VrdCmd() = default;
VrdCmd::~VrdCmd() = default;

VrdCmd* VrdCmd::CreateFromCmdDict(ZmJsonDict* record, VrdJob* job)
{
    if (record == nullptr) return nullptr;
    const int32_t id = vrdClampInt32(vrdRecordInt(record, "cid", 0));
    const std::string tags = joinTags(record, "tags");
    ZmJsonList* argList = vrdRecordList(record, "argv");
    if (id == 0 || tags.empty() || argList == nullptr) {
        zmLog(kZmLogNotice, "bad Cmd: %d lim(%s) cmd='%s'\n", id, tags.c_str(), "");
        return nullptr;
    }
    VrdCmdPool* pool = VrdCmdPool::theCmdPool;
    if (pool == nullptr) {
        zmLog(kZmLogSevere, "no command pool for Cmd %d\n", id);
        return nullptr;
    }
    VrdCmd* cmd = pool->NewCmdFromPool();
    cmd->cid = id;
    cmd->ordering = id;
    cmd->rev = static_cast<uint16_t>(vrdRecordInt(record, "iid", 0));
    cmd->iid = cmd->rev;
    // Formatted in a reused buffer, then copied once into an exactly sized text.
    thread_local std::string scratch;
    scratch.clear();
    argList->FormatAsJSON(scratch, nullptr);
    cmd->argv = scratch;
    const std::string& service = stringOf(record, "service");
    cmd->serviceKey = FindOrCreateKey(service.c_str(), false);
    cmd->limitTags = FindOrCreateKey(tags);
    if (const char* env = FormatEnvKey(record, nullptr)) cmd->MutableRare().envKey = env;
    applyTypeLetters(cmd, stringOf(record, "type"));

    cmd->minHosts = static_cast<uint16_t>(vrdRecordInt(record, "minHosts", 0));
    cmd->maxHosts = static_cast<uint16_t>(vrdRecordInt(record, "maxHosts", 0));
    cmd->minSlots = static_cast<uint16_t>(vrdRecordInt(record, "minSlots", 0));
    const uint16_t maxSlots = static_cast<uint16_t>(vrdRecordInt(record, "maxSlots", 0));
    if (maxSlots < cmd->minSlots) {
        // A maximum below the minimum: the two are exchanged, keeping both whole.
        cmd->maxSlots = cmd->minSlots;
        cmd->minSlots = maxSlots;
    } else {
        cmd->maxSlots = maxSlots;
    }
    if (cmd->local) {
        // A local command's slot counts are host counts.
        if (cmd->minHosts == 0 && cmd->minSlots > 0) {
            cmd->minHosts = cmd->minSlots;
            cmd->minSlots = 0;
        }
        if (cmd->maxHosts == 0 && cmd->maxSlots > 0) {
            cmd->maxHosts = cmd->maxSlots;
            cmd->maxSlots = 0;
        }
    }

    const std::string& message = stringOf(record, "msg");
    if (!message.empty()) cmd->MutableRare().msg = message;
    const std::string& expandFile = stringOf(record, "expandfile");
    if (!expandFile.empty()) cmd->MutableRare().expandFile = expandFile;
    if (ZmJsonList* codes = vrdRecordList(record, "retryrc"); codes != nullptr && !codes->m_list.empty()) {
        std::vector<int32_t>& retryCodes = cmd->MutableRare().retryCodes;
        for (ZmJsonThing* item : codes->m_list) {
            retryCodes.push_back(vrdClampInt32(vrdListInt(item, 0)));
        }
    }
    const float minRunSecs = static_cast<float>(numberOf(record, "minrunsecs"));
    const float maxRunSecs = static_cast<float>(numberOf(record, "maxrunsecs"));
    if (isSet(minRunSecs) || isSet(maxRunSecs)) {
        cmd->MutableRare().minRunSecs = minRunSecs;
        cmd->MutableRare().maxRunSecs = maxRunSecs;
    }
    cmd->startTime = numberOf(record, "starttime");
    cmd->stopTime = numberOf(record, "stoptime");

    const std::string& stateText = stringOf(record, "state");
    if (!stateText.empty()) {
        unsigned char letter = static_cast<unsigned char>(stateText[0]);
        cmd->state = File2CmdStateMap(letter);
        if (letter & 0x20) cmd->hasLogs = 1;
    }
    if (cmd->state == Active) cmd->dispatched = 1;
    else if (cmd->expands && cmd->state == Done) cmd->expanded = 1;

    cmd->heldLimits.clear();
    if (ZmJsonList* resume = vrdRecordList(record, "resumewhile")) {
        resume->FormatAsJSON(cmd->MutableRare().resumeWhile, nullptr);
    }
    if (vrdRecordInt(record, "resumepin", 0) != 0) cmd->resumePin = 1;

    const char* blade = nullptr;
    // An empty "blade" (a JSON null reads as one) binds to no blade.
    const std::string& bladeText = stringOf(record, "blade");
    if (!bladeText.empty()) {
        blade = FindOrCreateKey(bladeText);
        cmd->MutableRare().boundBlade = blade;
        cmd->SetAssignedBlade(blade, blade, 9005);
    }
    const char* refService = blade != nullptr ? blade : service.c_str();
    const std::string& refersTo = stringOf(record, "refersto");
    const std::string& definedId = stringOf(record, "id");
    if (!refersTo.empty()) {
        cmd->MutableRare().refId = refersTo;
        if (blade != nullptr && job != nullptr) job->AddReferenceID(refersTo.c_str(), refService, 0, blade);
    } else if (!definedId.empty()) {
        if (job != nullptr) job->AddReferenceID(definedId.c_str(), refService, 0, blade);
        cmd->MutableRare().refId = definedId;
        cmd->definesId = 1;
    }
    return cmd;
}

void VrdCmd::ResetDefaults()
{
    cid = 0;
    ordering = 0;
    rev = 0;
    iid = 0;
    exitCode = 0;
    argv.clear();
    serviceKey = nullptr;
    limitTags = nullptr;
    categorySignature = 0;
    assignedBlades.clear();
    startTime = 0;
    stopTime = 0;
    minSlots = maxSlots = minHosts = maxHosts = 0;
    slotsInUse = 0;
    resumePass = 0;
    kind = 0;
    exitKind = 0;
    local = 0;
    expands = 0;
    expanded = 0;
    dispatched = 0;
    checkpointed = 0;
    resumePin = 0;
    autoRetryCount = 0;
    errorPost = 0;
    hasLogs = 0;
    definesId = 0;
    elapsedCounted = 0;
    state = Blocked;
    heldLimits.clear();
    matchedKeys.clear();
    // Texts, environment key, bound blade, retry codes and run-time bounds go with it.
    rare.reset();
    // The held request is deleted when the assignment is released, never here.
    (void)heldRequest.release();
    task = nullptr;
    nextCmd = nullptr;
}
