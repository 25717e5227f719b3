// The value trees' block pool: blocks given back on other threads, and by threads that end,
// are reused without two live values sharing one.
#include "foundation/ZmJsonPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ZmJson.h"

namespace {

// A record with every kind of value and enough members to pass a thread's batch size.
std::string records(int count)
{
    std::string text = "{\"jobs\": [";
    for (int i = 0; i < count; ++i) {
        if (i) text += ',';
        text += "{\"jid\": " + std::to_string(i) + ", \"title\": \"shot " + std::to_string(i) +
                " with a title past the short-string size\", \"argv\": [\"render\", \"-f\", \"" +
                std::to_string(i) + "\"], \"done\": false, \"n\": 1.5}";
    }
    return text + "]}";
}

std::unique_ptr<ZmJsonThing> parse(const std::string& text)
{
    std::string error;
    std::unique_ptr<ZmJsonThing> root(ZmJsonParseBuf(text.c_str(), error));
    EXPECT_EQ(error, "");
    return root;
}

std::string compact(ZmJsonThing* thing)
{
    std::string out;
    thing->FormatAsJSON(out, nullptr);
    return out;
}

TEST(ZmJsonPool, TreesMadeAndFreedOnDifferentThreadsStayIntact)
{
    const std::string text = records(3000);
    std::unique_ptr<ZmJsonThing> reference = parse(text);
    ASSERT_TRUE(reference);
    const std::string expected = compact(reference.get());

    // Producers parse, consumers free: blocks travel from thread to thread, and every
    // producer and consumer ends, handing its lists over.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<ZmJsonThing>> made(4);
        std::vector<std::thread> producers;
        for (auto& slot : made) producers.emplace_back([&text, &slot] { slot = parse(text); });
        for (auto& t : producers) t.join();
        // Trees alive at once must not share blocks: each still writes the same text.
        for (auto& tree : made) {
            ASSERT_TRUE(tree);
            EXPECT_EQ(compact(tree.get()), expected);
        }
        std::vector<std::thread> consumers;
        for (auto& slot : made) consumers.emplace_back([&slot] { slot.reset(); });
        for (auto& t : consumers) t.join();
    }
    std::unique_ptr<ZmJsonThing> again = parse(text);
    EXPECT_EQ(compact(again.get()), expected);
}

TEST(ZmJsonPool, BlocksAliveAtOnceAreDistinctInEverySize)
{
    for (size_t bytes : {size_t(1), size_t(8), size_t(24), size_t(72), kZmJsonPoolMaxBlock,
                         kZmJsonPoolMaxBlock + 1}) {
        std::vector<void*> blocks;
        std::set<uintptr_t> seen;
        for (int i = 0; i < 5000; ++i) {
            void* block = zmJsonPoolAlloc(bytes);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u) << bytes;
            memset(block, i & 0xFF, bytes);
            EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(block)).second) << bytes;
            blocks.push_back(block);
        }
        for (size_t i = 0; i < blocks.size(); ++i)
            EXPECT_EQ(static_cast<unsigned char*>(blocks[i])[bytes - 1], i & 0xFF) << bytes;
        for (void* block : blocks) zmJsonPoolFree(block, bytes);
    }
}

}  // namespace
