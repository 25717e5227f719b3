// Blade profile summaries from "blade.config" texts, and the queue editor's profile set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/VrdProfileSummary.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmJson.h"
#include "support/JobModelHarness.h"

namespace {

using zmtest::ParseDict;
using zmtest::ParseList;

// Checks how blade profile texts become summaries, first by building VrdProfileSummary from a
// dictionary with fallbacks, then by loading whole configs into the queue editor and fetching them
// by profile name. A summary keeps its keys as one comma-framed text and knows a required key by
// the offset of the comma before it; offsetsText joins such offsets for comparison, as in "6;10;".
// The editor tests hold jobSetLock while they load and read profiles.
std::string offsetsText(const std::vector<int>& offsets)
{
    std::string out;
    for (int o : offsets) out += std::to_string(o) + ";";
    return out;
}

TEST(VrdProfileSummary, FromProfileTexts)
{
    struct Case {
        const char* name;
        const char* profile;
        const char* keyList;
        const char* offsets;
        float udi;
        bool ownAccess;
    };
    // In ",linux,gpu,ram16," the part ",linux" fills positions 0 to 5, so the comma before gpu
    // gives offset 6. A parenthesis is cut from the key whether or not it marks it: "y(fooR)" is
    // required, "gpu(r)" is not. A lone "(R)" leaves an empty key, hence the two commas in
    // ",a,,b,". An empty list stays empty, while a value of the wrong type falls back to the
    // default.
    const Case cases[] = {
        {"required key in the middle", R"J({"Provides": ["linux", "gpu(R)", "ram16"], "UDI": 3})J", ",linux,gpu,ram16,", "6;",
         3.0f, false},
        {"provides as a text uses the defaults", R"J({"Provides": "linux"})J", ",dflt,base,", "5;", 0.5f, false},
        {"empty provides", R"J({"Provides": []})J", ",", "", 0.5f, false},
        {"only a required mark", R"J({"Provides": ["a", "(R)", "b"]})J", ",a,,b,", "2;", 0.5f, false},
        {"lower-case r is not required", R"J({"Provides": ["gpu(r)", "cpu(x)"]})J", ",gpu,cpu,", "", 0.5f, false},
        {"non-text items are skipped", R"J({"Provides": [1, "x", {}, "y(fooR)"]})J", ",x,y,", "2;", 0.5f, false},
        {"own access dictionary", R"J({"Access": {"Crews": ["a"]}, "UDI": "high"})J", ",dflt,base,", "5;", 0.5f, true},
        {"access as a list falls back", R"J({"Access": ["a"]})J", ",dflt,base,", "5;", 0.5f, false},
    };
    auto defaults = ParseList(R"J(["dflt", "base(R)"])J");
    auto shared = ParseDict(R"J({"Crews": ["*"]})J");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed afresh for each case, since building the summary removes "Access" from the
        // dictionary it is given.
        auto profile = ParseDict(c.profile);
        VrdProfileSummary summary(profile.get(), shared.get(), defaults.get(), 0.5f);
        EXPECT_EQ(summary.keyList, c.keyList);
        EXPECT_EQ(offsetsText(summary.requiredOffsets), c.offsets);
        EXPECT_FLOAT_EQ(summary.udi, c.udi);
        EXPECT_EQ(summary.ownAccess != nullptr, c.ownAccess);
        EXPECT_EQ(summary.access == shared.get(), !c.ownAccess);
        EXPECT_EQ(profile->GetThing("Access"), nullptr);  // always taken out
    }
}

TEST(VrdProfileSummary, BladeKeysAppendToAList)
{
    std::string keys;
    std::vector<int> offsets;
    // The second call takes the closing comma of the first as its opening one and counts in the
    // joined text: ",linux,gpu" is 10 characters long, so nv gets offset 10.
    VrdProfileSummary::FindRequiredKeyOffsets({"linux", "gpu(R)"}, keys, offsets);
    VrdProfileSummary::FindRequiredKeyOffsets({"nv(R)"}, keys, offsets);
    EXPECT_EQ(keys, ",linux,gpu,nv,");
    EXPECT_EQ(offsetsText(offsets), "6;10;");
}

struct EditorProfiles : ::testing::Test {
    VrdQueueEditor& editor = zmtest::QueueEditor();
    // The parsed config lives only as long as this call, so whatever the editor keeps must not
    // depend on it.
    int load(const std::string& text, long when, std::string& message) REQUIRES(editor.jobSetLock)
    {
        auto config = ParseDict(text);
        return editor.CacheBladeProfiles(config.get(), message, when);
    }
};

TEST_F(EditorProfiles, CacheAndFetch)
{
    std::string message;
    // Two of the five entries survive: the bare text and the numeric name are passed over, and the
    // second "gpu" loses to the first, so its UDI stays 7, not 9.
    const std::string text = R"J({"ProfileDefaults": {"UDI": 2, "Provides": ["linux"], "Access": {"Crews": ["*"]}},
        "BladeProfiles": [{"ProfileName": "gpu", "Provides": ["linux", "cuda(R)"], "UDI": 7},
                          {"ProfileName": "plain"}, "junk", {"ProfileName": 5},
                          {"ProfileName": "gpu", "UDI": 9}]})J";
    JxScopedLock hold(editor.jobSetLock);
    ASSERT_EQ(load(text, 0x5000abcd, message), 0);
    // The stamp shows the low four hex digits of the time: 0x5000abcd gives "abcd".
    EXPECT_EQ(editor.profileStamp, "abcd");
    EXPECT_NE(message.find("\"BladeProfiles\""), std::string::npos);
    EXPECT_NE(message.find("\"Access\""), std::string::npos);  // written before it was taken out
    ASSERT_NE(editor.profileSummaries, nullptr);
    EXPECT_EQ(editor.profileSummaries->size(), 2u);
    EXPECT_EQ(editor.profileSummaries->at("plain")->access, VrdProfileSummary::s_sharedAccess);

    struct Case {
        const char* name;
        const char* profile;
        const char* bladeKeys;
        int result;
        float udi;
        const char* keys;
        const char* offsets;
    };
    // Blade keys replace the profile's keys but not its UDI: "a, b(R)" becomes ",a,b," with offset
    // 2, and UDI stays 7. Separators alone still count as given, so the profile's keys do not come
    // back.
    const Case cases[] = {
        {"first of two same names", "gpu", nullptr, 1, 7.0f, ",linux,cuda,", "6;"},
        {"defaults", "plain", nullptr, 1, 2.0f, ",linux,", ""},
        {"blade's own keys replace the profile's", "gpu", "a, b(R)", 1, 7.0f, ",a,b,", "2;"},
        {"only separators: no keys at all", "gpu", ",,", 1, 7.0f, "", ""},
        {"unknown profile", "nope", nullptr, 0, -1.0f, "", ""},
        {"no name", nullptr, nullptr, 0, -1.0f, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No profile here has this value, so finding it unchanged shows that a failed fetch leaves
        // udi alone.
        float udi = -1.0f;
        std::string keys;
        std::vector<int> offsets;
        EXPECT_EQ(editor.FetchProfileInfo(c.profile, c.bladeKeys, udi, keys, offsets), c.result);
        EXPECT_FLOAT_EQ(udi, c.udi);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(offsetsText(offsets), c.offsets);
    }

    // A refused file keeps the profiles and the stamp in force.
    EXPECT_EQ(load(R"J({"BladeProfiles": {"ProfileName": "x"}})J", 0x1234, message), -1);
    EXPECT_EQ(message, "blade.config missing 'BladeProfiles' list!");
    EXPECT_EQ(editor.profileStamp, "abcd");
    EXPECT_EQ(editor.profileSummaries->size(), 2u);
}

TEST_F(EditorProfiles, StockFileHasAWorkingDefaultProfile)
{
    std::string path = ZM_SOURCE_DIR "/config", text, error;
    ASSERT_EQ(ZmReadFile(path, "blade.config", text, false, 0, nullptr), 0);
    ZmJsonThing* parsed = ZmJsonParseBuf(text.c_str(), error);
    ASSERT_NE(parsed, nullptr) << error;
    std::string message;
    {
        JxScopedLock hold(editor.jobSetLock);
        EXPECT_EQ(editor.CacheBladeProfiles(static_cast<ZmJsonDict*>(parsed), message, 77), 0);
    }
    // The summaries are read only after the parsed tree is gone, so they must stand without it.
    delete parsed;
    JxScopedLock hold(editor.jobSetLock);
    ASSERT_NE(editor.profileSummaries, nullptr);
    ASSERT_EQ(editor.profileSummaries->count("Default"), 1u);
    const VrdProfileSummary* summary = editor.profileSummaries->at("Default");
    EXPECT_EQ(summary->keyList, ",linux,");
    EXPECT_NE(summary->access, nullptr);
}

}  // namespace
