// VrdConfiger: handing the whole-file configurations to their owners (the users registry for
// "crews.config", the queue editor for "limits.config" and "blade.config").
//
// The owners are built by the users and queue services. Until the users registry and the
// queue editor's limits take their files, those hand-overs refuse with a reason, so the
// loaders report the file as not applied. "blade.config" is different: the configuration
// handler itself serves it to the blades, so it is cached even before the queue editor can
// digest the profiles.
#include <string>

#include "engine/VrdConfiger.h"
#include "queue/VrdQueueEditor.h"

namespace {

template <class Editor>
int digestBladeProfiles(Editor* editor, ZmJsonDict* profiles, std::string& text, long now)
{
    if constexpr (requires { editor->CacheBladeProfiles(profiles, text, now); }) {
        if (editor == nullptr) return 0;
        return editor->CacheBladeProfiles(profiles, text, now);
    } else {
        (void)editor;
        (void)profiles;
        (void)text;
        (void)now;
        return 0;
    }
}

}  // namespace

int VrdConfiger::handOverCrews(VrdEventMaster* /*master*/, ZmJsonDict* /*crews*/,
                               std::string& message) {
    message = "crews.config not applied: the engine has no users registry";
    return -1;
}

int VrdConfiger::handOverLimits(ZmJsonDict* /*limits*/, std::string& message) {
    message = "limits.config not applied: the engine has no queue editor";
    return -1;
}

int VrdConfiger::handOverBladeProfiles(ZmJsonDict* profiles, const std::string& text,
                                       long now, std::string& message) {
    std::string reason = text;
    int rc = digestBladeProfiles(editor, profiles, reason, now);
    message = rc != 0 ? reason : std::string();
    return rc;
}
