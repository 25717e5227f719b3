// In-memory harness for job-model tests: one queue editor for the test program (command
// pool, limits registry, tiers) whose state recorder is a capturing handler without
// workers, and a builder of live jobs from the three database records as JSON texts.
//
// Test thread only. The queue editor lives until the program ends (its worker waits on an
// empty inbox), so tests never tear it down.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdJob.h"
#include "engine/VrdHandler.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmJson.h"
#include "queue/VrdQueueEditor.h"

namespace zmtest {

// Keeps what reaches it; nothing takes it out but Drain.
class CapturingHandler : public VrdHandler {
public:
    explicit CapturingHandler(const char* name) : VrdHandler(name, 0) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { delete request; }

    // The payloads queued since the last call, in order; types, when given, receives their
    // request types.
    std::vector<std::string> Drain(std::vector<VrdRequest::VrdRequestType>* types = nullptr)
    {
        std::vector<std::string> out;
        JxScopedLock hold(inbox.lock);
        for (VrdRequest* r : inbox.queue) {
            if (r == nullptr) continue;
            out.push_back(r->payload);
            if (types != nullptr) types->push_back(r->type);
            delete r;
        }
        inbox.queue.clear();
        return out;
    }
};

inline CapturingHandler& StateRecorder()
{
    static CapturingHandler* recorder = new CapturingHandler("stateRecorder");
    return *recorder;
}

inline VrdQueueEditor& QueueEditor()
{
    static VrdQueueEditor* editor =
        new VrdQueueEditor("qmanager", nullptr, &StateRecorder(), nullptr, nullptr, nullptr);
    return *editor;
}

inline ZmJsonThing* ParseJson(const std::string& text)
{
    std::string error;
    // The parser wants one dictionary; wrapping lets the text be any value.
    const std::string wrapped = "{\"v\": " + text + "}";
    ZmJsonThing* parsed = ZmJsonParseBuf(wrapped.c_str(), error);
    EXPECT_NE(parsed, nullptr) << error << " in " << text;
    if (parsed == nullptr) return nullptr;
    ZmJsonThing* value = static_cast<ZmJsonDict*>(parsed)->GetThing("v", true);
    delete parsed;
    return value;
}

inline std::unique_ptr<ZmJsonDict> ParseDict(const std::string& text)
{
    ZmJsonThing* t = ParseJson(text);
    EXPECT_TRUE(t != nullptr && t->m_kind == kZmJsonKindDict) << text;
    if (t != nullptr && t->m_kind != kZmJsonKindDict) {
        delete t;
        t = nullptr;
    }
    return std::unique_ptr<ZmJsonDict>(static_cast<ZmJsonDict*>(t));
}

inline std::unique_ptr<ZmJsonList> ParseList(const std::string& text)
{
    ZmJsonThing* t = ParseJson(text);
    EXPECT_TRUE(t != nullptr && t->m_kind == kZmJsonKindList) << text;
    if (t != nullptr && t->m_kind != kZmJsonKindList) {
        delete t;
        t = nullptr;
    }
    return std::unique_ptr<ZmJsonList>(static_cast<ZmJsonList*>(t));
}

// Loads the one blade profile the dispatch tests use: "cpu", providing "linux".
inline void LoadCpuProfile(VrdQueueEditor& editor)
{
    auto config = ParseDict(R"J({"BladeProfiles": [{"ProfileName": "cpu", "Provides": ["linux"]}]})J");
    std::string message;
    JxScopedLock hold(editor.jobSetLock);
    ASSERT_EQ(editor.CacheBladeProfiles(config.get(), message, 1), 0) << message;
}

// Builds a job from its job record, command dictionary and task-tree node list (JSON texts).
inline std::unique_ptr<VrdJob> BuildJob(const std::string& jobRecord, const std::string& cmdDict,
                                        const std::string& taskTree, unsigned long taskCount)
{
    VrdQueueEditor& editor = QueueEditor();
    auto record = ParseDict(jobRecord);
    auto cmds = ParseDict(cmdDict);
    auto tree = ParseList(taskTree);
    JxScopedLock hold(editor.jobSetLock);
    return std::make_unique<VrdJob>(record.get(), cmds.get(), tree.get(), taskCount, editor.tierList,
                                    std::string("default"));
}

// One command record of a command dictionary; `extra` adds members.
inline std::string C(int cid, const std::string& extra = "")
{
    std::string rec = "\"k" + std::to_string(cid) + "\": {\"cid\": " + std::to_string(cid) +
                      ", \"tags\": [\"t\"], \"argv\": [\"r\", " + std::to_string(cid) + "]";
    if (!extra.empty()) rec += ", " + extra;
    return rec + "}";
}

// One task-tree node.
inline std::string T(const std::string& data, const std::string& children = "")
{
    return "{\"data\": {" + data + "}, \"children\": [" + children + "]}";
}

// The one-letter code of a state, for compact expectations.
inline char letter(VrdCmdState s)
{
    return "BRACED"[s];
}

// A task-tree node list of `count` tasks with one command each (task i holds command i), so
// that every command is Ready at once.
inline std::string Tasks(int count)
{
    std::string out = "[";
    for (int i = 1; i <= count; ++i) {
        if (i > 1) out += ",";
        out += "{\"data\": {\"tid\": " + std::to_string(i) + ", \"cids\": [" + std::to_string(i) +
               "]}, \"children\": []}";
    }
    return out + "]";
}

}  // namespace zmtest
