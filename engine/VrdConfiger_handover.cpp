// VrdConfiger: handing the whole-file configurations to their owners (the users registry for
// "crews.config", the queue editor for "limits.config" and "blade.config").
#include <string>

#include "engine/VrdConfiger.h"
#include "engine/VrdEventMaster.h"
#include "queue/VrdQueueEditor.h"
#include "users/VrdUsers.h"

// The caller does not hold the queue editor's job-set lock. Crews need a users registry, so
// a configer outside a running engine refuses them.
int VrdConfiger::handOverCrews(VrdEventMaster* engine, ZmJsonDict* crews,
                               std::string& message) {
    VrdUsers* users = engine != nullptr ? engine->GetUsers() : nullptr;
    if (users == nullptr) {
        message = "crews.config not applied: the engine has no users registry";
        return -1;
    }
    return users->RebuildCrewDefs(crews, message);
}

// The caller holds the queue editor's job-set lock; without an editor there is nothing to
// count the limits in.
int VrdConfiger::handOverLimits(ZmJsonDict* limits, std::string& message) {
    message.clear();
    if (editor == nullptr) return 0;
    editor->AssertJobSetLockHeld();
    int rc = editor->BindNewLimits(limits, message);
    if (rc != 0 && message.empty()) message = "limits.config not applied: a limit has an empty name";
    return rc;
}

// The caller holds the queue editor's job-set lock. Without an editor (a configer outside a
// running engine) the file is still cached and served; only the digest is missing.
int VrdConfiger::handOverBladeProfiles(ZmJsonDict* profiles, const std::string& /*text*/,
                                       long now, std::string& message) {
    message.clear();
    if (editor == nullptr) return 0;
    std::string result;
    editor->AssertJobSetLockHeld();
    int rc = editor->CacheBladeProfiles(profiles, result, now);
    if (rc != 0) message = result;
    return rc;
}
