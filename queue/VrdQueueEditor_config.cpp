// VrdQueueEditor: binding a reloaded "limits.config" to the limits registry.
#include <string>

#include "dispatch/VrdLimitDict.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"

int VrdQueueEditor::BindNewLimits(ZmJsonDict* config, std::string& /*message*/)
{
    ZmJsonThing* limits = config != nullptr ? config->GetThing("Limits") : nullptr;
    if (limits == nullptr || limits->m_kind != kZmJsonKindDict) {
        zmLogCStr(kZmLogInfo, "no 'Limits' entry in limits.config!");
        return 0;
    }
    return limitDict->ConfigureLimitsFromDict(static_cast<ZmJsonDict*>(limits));
}
