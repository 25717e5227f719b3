// VrdConfiger: handing the whole-file configurations to their owners (the users registry for
// "crews.config", the queue editor for "limits.config" and "blade.config").
//
// The owners are built by the users and queue services; until they exist in the engine each
// hand-over refuses with a reason, so the loaders report the file as not applied.
#include "engine/VrdConfiger.h"

int VrdConfiger::handOverCrews(VrdEventMaster* /*master*/, ZmJsonDict* /*crews*/,
                               std::string& message) {
    message = "crews.config not applied: the engine has no users registry";
    return -1;
}

int VrdConfiger::handOverLimits(ZmJsonDict* /*limits*/, std::string& message) {
    message = "limits.config not applied: the engine has no queue editor";
    return -1;
}

int VrdConfiger::handOverBladeProfiles(ZmJsonDict* /*profiles*/, const std::string& /*text*/,
                                       long /*now*/, std::string& message) {
    message = "blade.config not applied: the engine has no queue editor";
    return -1;
}
