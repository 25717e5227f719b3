// VrdEventMaster: the engine services that read the queue editor's state for other threads
// (the nimby check of a blade's profile, the statistics sampler's queue figures).
#include <string>

#include "dispatch/VrdProfileSummary.h"
#include "engine/VrdEventMaster.h"
#include "queue/VrdQueueEditor.h"
#include "users/VrdUsers.h"

bool VrdEventMaster::CheckOneProfileNimbyAccess(const char* profile, const char* login,
                                                std::string* appendStamp)
{
    VrdQueueEditor* editor = qmanager;
    if (editor == nullptr || profile == nullptr) return false;
    // The users registry's crews lock is taken inside the job-set lock, as for job edits.
    JxScopedLock hold(editor->jobSetLock);
    if (editor->profileSummaries == nullptr) return false;
    auto found = editor->profileSummaries->find(profile);
    if (found == editor->profileSummaries->end() || found->second == nullptr) return false;
    const bool allowed =
        users != nullptr && login != nullptr &&
        users->CheckProfileAccess(found->second->access, login, nullptr);
    if (appendStamp != nullptr) *appendStamp += editor->profileStamp;
    return allowed;
}

void VrdEventMaster::GetQManagerBacklog(double* summedQueueLength, double* handled,
                                        double* summedLoadFigure, double* loads,
                                        double* stateRecorderBacklog)
{
    *summedQueueLength = *handled = *summedLoadFigure = *loads = *stateRecorderBacklog = 0.0;
    if (qmanager == nullptr) return;
    qmanager->GetQManagerBacklog(summedQueueLength, handled, summedLoadFigure, loads);
    *stateRecorderBacklog = double(qmanager->GetStateRecorderBacklog());
}
