// What the command and job dispatch tests share: whether a blade request is traced, how a
// refusal is noted on it, and where the limits registry is. Internal to dispatch/; called on
// the assigner's thread while it tests a job, no state of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/VrdRequest.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"

// The reply code of a blade request that a command or job refused.
inline constexpr int64_t kVrdReplyRefused = 404;

// True when trace lines of the dispatch tests would be seen: by the request's tracer or the log.
inline bool vrdDispatchTraced(const VrdRequest* req)
{
    return req->tracer != nullptr || zmLogTestLogLevel(kZmLogTrace);
}

// A refusal found while testing: the request's reply text and code 404, traced.
inline void vrdNoteRefusal(VrdRequest* req, std::string_view text)
{
    req->payload = text;
    req->number = kVrdReplyRefused;
    if (vrdDispatchTraced(req)) req->TracerLog(req->payload.c_str());
}

// The queue editor's limits registry; null when no queue editor exists (a test, a tool).
inline VrdLimitDict* vrdLimitsRegistry()
{
    VrdQueueEditor* editor = VrdQueueEditor::s_theQueueEditor;
    return editor != nullptr ? editor->limitDict.get() : nullptr;
}
