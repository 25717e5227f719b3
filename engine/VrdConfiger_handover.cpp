// VrdConfiger: handing the whole-file configurations to their owners (the users registry for
// "crews.config", the queue editor for "limits.config" and "blade.config").
//
// The owners are built by the users and queue services. Until the users registry and the
// queue editor's limits take their files, those hand-overs refuse with a reason, so the
// loaders report the file as not applied.
#include <string>

#include "engine/VrdConfiger.h"
#include "queue/VrdQueueEditor.h"

int VrdConfiger::handOverCrews(VrdEventMaster* /*master*/, ZmJsonDict* /*crews*/,
                               std::string& message) {
    message = "crews.config not applied: the engine has no users registry";
    return -1;
}

int VrdConfiger::handOverLimits(ZmJsonDict* /*limits*/, std::string& message) {
    message = "limits.config not applied: the queue editor takes no limits yet";
    return -1;
}

// The caller holds the queue editor's job-set lock. Without an editor (a configer outside a
// running engine) the file is still cached and served; only the digest is missing.
int VrdConfiger::handOverBladeProfiles(ZmJsonDict* profiles, const std::string& /*text*/,
                                       long now, std::string& message) {
    message.clear();
    if (editor == nullptr) return 0;
    std::string result;
    int rc = editor->CacheBladeProfiles(profiles, result, now);
    if (rc != 0) message = result;
    return rc;
}
