// A command's resolved limit list: reused while its inputs stay, resolved anew when any of
// them or the registry's configuration changes, always what a fresh resolution gives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdLimitDict.h"
#include "engine/VrdDataDirectory.h"
#include "foundation/ZmJson.h"
#include "support/ScratchDir.h"

namespace {

// Everything a limit list is resolved from, apart from the registry. The defaults form the
// starting point that each test row changes in one place. The tag texts are plain pointers so that
// a row can make them null.
struct Inputs {
    std::string owner = "ann";
    const char* cmdTags = "prman Beauty";
    const char* jobTags = "shot042";
    std::string matchedKeys = "linux 64bit ";
    bool useMatchedKeys = true;
    std::vector<const char*> bladeKeys{"blade_slots"};
};

// The limits are pointers to registry entries, so comparing two results checks for the same
// entries in the same order, not just for equal names.
struct Resolved {
    bool hasOstravyn = false;
    std::vector<VrdLimit*> limits;
};

// Puts the inputs that live in the command into its fields and passes the others as arguments. The
// registry's lock is held across the call, and the result leaves the function as a value.
Resolved resolve(VrdCmd& cmd, const Inputs& in, VrdLimitDict& dict)
{
    cmd.limitTags = in.cmdTags;
    cmd.matchedKeys = in.matchedKeys;
    std::vector<const char*> bladeKeys = in.bladeKeys;
    Resolved r;
    VrdLimitDict::ScopedLock hold(&dict);
    r.hasOstravyn = cmd.collectLimitList(in.owner, in.jobTags, bladeKeys, in.useMatchedKeys, &dict, r.limits);
    return r;
}

uint64_t generationOf(VrdLimitDict& dict)
{
    VrdLimitDict::ScopedLock hold(&dict);
    return dict.generation;
}

class CmdLimitListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The file makes the "caches" directory exist, and the spool root is set before the
        // registry is constructed, so the registry starts out on the scratch directory.
        dir_.write("caches/.keep", "");
        g_spoolRoot.Set(dir_.path());
        dict_ = std::make_unique<VrdLimitDict>();
    }

    // What a command that never resolved a list gets.
    Resolved fresh(const Inputs& in)
    {
        // A new command has no list to reuse but works on the same registry, so its pointers can
        // be compared with those of the tested command.
        VrdCmd cmd;
        return resolve(cmd, in, *dict_);
    }

    zmtest::ScratchDir dir_{"cmdlimitlist"};
    // Declared after the scratch directory, so the registry is destroyed while the directory is
    // still there.
    std::unique_ptr<VrdLimitDict> dict_;
};

TEST_F(CmdLimitListTest, EachChangedInputResolvesAnew)
{
    const struct {
        const char* name;
        void (*change)(Inputs&);
    } rows[] = {
        {"unchanged", [](Inputs&) {}},
        {"owner", [](Inputs& in) { in.owner = "bob smith"; }},
        {"command tags", [](Inputs& in) { in.cmdTags = "nuke"; }},
        {"no command tags", [](Inputs& in) { in.cmdTags = nullptr; }},
        {"job tags", [](Inputs& in) { in.jobTags = "shot043 ostravyn"; }},
        {"matched keys", [](Inputs& in) { in.matchedKeys = "windows "; }},
        {"matched keys unused", [](Inputs& in) { in.useMatchedKeys = false; }},
        {"blade keys", [](Inputs& in) { in.bladeKeys = {"other_tag", nullptr}; }},
        {"no blade keys", [](Inputs& in) { in.bladeKeys.clear(); }},
    };
    for (const auto& row : rows) {
        // The command first resolves the default inputs, so it holds a list when the change comes.
        // The first pass then shows that a stale list is not returned, the second that the newly
        // stored one is right when reused.
        VrdCmd cmd;
        Inputs in;
        resolve(cmd, in, *dict_);
        row.change(in);
        const Resolved want = fresh(in);
        for (int pass = 0; pass < 2; ++pass) {
            const Resolved got = resolve(cmd, in, *dict_);
            EXPECT_EQ(got.limits, want.limits) << row.name << " pass " << pass;
            EXPECT_EQ(got.hasOstravyn, want.hasOstravyn) << row.name << " pass " << pass;
        }
    }
}

TEST_F(CmdLimitListTest, ReconfigurationChangesTheGeneration)
{
    VrdCmd cmd;
    Inputs in;
    const Resolved before = resolve(cmd, in, *dict_);
    ASSERT_NE(cmd.limitList, nullptr);
    const uint64_t generation = generationOf(*dict_);
    EXPECT_EQ(cmd.limitList->generation, generation);

    std::string error;
    std::unique_ptr<ZmJsonThing> limits(ZmJsonParseBuf(R"({"prman": {"SiteMax": 4}})", error));
    ASSERT_NE(limits, nullptr) << error;
    ASSERT_EQ(dict_->ConfigureLimitsFromDict(static_cast<ZmJsonDict*>(limits.get())), 0);
    EXPECT_NE(generationOf(*dict_), generation);

    const Resolved after = resolve(cmd, in, *dict_);
    EXPECT_EQ(cmd.limitList->generation, generationOf(*dict_));
    // Configuring a limit changes the existing entry in place: the list is resolved again, yet it
    // holds the same pointers.
    EXPECT_EQ(after.limits, before.limits);
    // Generations differ between registries too, so a list resolved with one cannot pass as
    // current for another.
    VrdLimitDict other;
    EXPECT_NE(generationOf(other), generationOf(*dict_));  // another registry
}

}  // namespace
