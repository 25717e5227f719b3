// VrdOptions: hand-over of the configuration handler to the running engine.
#include "engine/VrdConfiger.h"
#include "engine/VrdOptions.h"

VrdConfiger* VrdOptions::ActivateConfiger(VrdQueueEditor* editor, VrdEventMaster* master)
{
    if (configer) configer->Activate(editor, master);
    return configer.get();
}
