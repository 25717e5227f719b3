// The limits registry: "limits.config" texts to limits, holder counting per site, owner,
// blade, job and share, reloads that keep counts, and blade tags.
#include "dispatch/VrdLimitDict.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/LimitShareBlock.h"
#include "dispatch/VrdCmd.h"
#include "engine/VrdDataDirectory.h"
#include "foundation/ZmJson.h"
#include "support/ScratchDir.h"

namespace {

// Returns the interned pointer for a text. EXPECT_EQ on two const char* values compares addresses,
// so a key can be checked against a limit's or share's key only if both come from the same
// interning.
const char* key(const char* text)
{
    return VrdCmd::FindOrCreateKey(std::string(text));
}

// A registry over an empty scratch data directory (no checkpoint to restore).
class LimitDictTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Writing a file creates the "caches" directory, and the spool root is set before the
        // registry is built, so the registry starts against this scratch directory and not one
        // left by another test.
        dir_.write("caches/.keep", "");
        g_spoolRoot.Set(dir_.path());
        dict_ = std::make_unique<VrdLimitDict>();
    }

    // Applies the "Limits" member of a "limits.config" text.
    int configure(const char* fileText)
    {
        std::string error;
        // The parsed tree lives only until this method returns, so "limits" below must not be kept
        // by a caller.
        std::unique_ptr<ZmJsonThing> root(ZmJsonParseBuf(fileText, error));
        EXPECT_NE(root, nullptr) << error;
        // EXPECT_NE records the failure but goes on, so this return keeps the null root from being
        // dereferenced. The value differs from the 0 and -1 that callers expect, so their own
        // check fails too.
        if (root == nullptr) return -99;
        ZmJsonThing* limits = static_cast<ZmJsonDict*>(root.get())->GetThing("Limits");
        EXPECT_TRUE(limits != nullptr && limits->m_kind == kZmJsonKindDict);
        return dict_->ConfigureLimitsFromDict(static_cast<ZmJsonDict*>(limits));
    }

    // Finds the limit by tag, or makes an unconfigured one, holding the lock for the lookup only.
    // Callers use the returned pointer after the guard has ended, and also across reloads, where
    // the same entry must stay in place.
    VrdLimit* limit(const char* tag)
    {
        VrdLimitDict::ScopedLock hold(dict_.get());
        return dict_->findOrCreateLimitEntry(tag);
    }

    // Declared before the registry: members are destroyed in reverse order, so the directory
    // outlives the registry that was built over it.
    zmtest::ScratchDir dir_{"limitdict"};
    std::unique_ptr<VrdLimitDict> dict_;
};

// One step of a sequence on the limit "lic": a test-and-count ('t'), or the release ('d')
// of the holder counted by an earlier step (by that step's index).
struct Step {
    char op;
    // Owner, blade and job must be repeated in a release step as they were in the counting step,
    // since the release takes them from its own step and only the share from the earlier one.
    const char* owner;
    const char* blade;
    unsigned long long jid;
    // 1 for a counted holder, -1 for one counted by borrowing above the share's nominal part, 0
    // for a refusal. Both nonzero results leave a holder that has to be released.
    int expect;        // 't': TestAndIncr's result
    int release = -1;  // 'd': index of the counting step
    // A canonical project text with a comma on each side of a name; "," alone means no project.
    const char* projects = ",";
    LmtIncrMode mode = LmtIncrBorrow;
    const char* traceHas = nullptr;  // a text the step's trace must hold
};

struct Counts {
    int site, nblades, ann, job1;
    // The value -1 skips the share checks at the end of a row, for limits that have no share
    // block.
    int film = -1, dflt = -1;  // share holders, when the limit has shares
};

// Each row plays its steps on a fresh registry and then compares the final counts. The steps
// depend on one another: a refusal in a row is often caused by the holders that the steps before
// it counted.
TEST_F(LimitDictTest, SequencesCountPerSiteOwnerBladeJobAndShare)
{
    // In the per-host row two holders share b1 and one is on b2, so two blades fill a SiteMax of 2
    // and b3 is refused. Releasing b2's holder frees a blade, b3 then fits, and the end is 3
    // holders on 2 blades.
    struct Row {
        const char* name;
        const char* settings;  // the settings of "lic", or null for an unconfigured tag
        std::vector<Step> steps;
        // In the borrowing row the film share has a nominal part of 0.25 * 4 = 1 and a cap of 0.75
        // * 4 = 3. One holder fits, two borrow and the next is refused. After a release the test
        // without a blade counts for the site but in no share, which gives site 3, film 2 and
        // default 0.
        Counts counts;
    } rows[] = {
        {"an unconfigured tag is counted and never refused",
         nullptr,
         {{'t', "ann", "b1", 1, 1}, {'t', "ann", "b1", 1, 1}, {'t', "bob", "b2", 2, 1}},
         {3, 2, 2, 2}},
        {"SiteMax counts holders; a release makes room",
         R"({"SiteMax": 2})",
         {{'t', "ann", "b1", 1, 1},
          {'t', "bob", "b2", 2, 1},
          {'t', "cat", "b3", 3, 0, -1, ",", LmtIncrBorrow, "  limit SiteMax 2/2 blocks 'lic' for cat/3"},
          {'d', "ann", "b1", 1, 0, 0},
          {'t', "cat", "b3", 3, 1}},
         {2, 2, 0, 0}},
        {"OwnerMax with an owner's own cap and an owner refused outright",
         R"({"OwnerMax": 1, "OwnerExceptions": {"bob": 2, "cat": 0}})",
         {{'t', "ann", "b1", 1, 1},
          {'t', "ann", "b1", 1, 0, -1, ",", LmtIncrBorrow, "  limit OwnerMax 1/1 blocks 'lic' for ann"},
          {'t', "bob", "b1", 2, 1},
          {'t', "bob", "b1", 2, 1},
          {'t', "bob", "b1", 2, 0},
          {'t', "cat", "b1", 3, 0}},
         {3, 1, 1, 1}},
        {"OwnerMax 0 refuses owners with an exception too",
         R"({"OwnerMax": 0, "OwnerExceptions": {"ann": -1}})",
         {{'t', "ann", "b1", 1, 0, -1, ",", LmtIncrBorrow, "  limit max set to zero?  blocks 'lic' for ann"}},
         {0, 0, 0, 0}},
        {"an owner exception of -1 lifts OwnerMax",
         R"({"OwnerMax": 1, "OwnerExceptions": {"ann": -1}})",
         {{'t', "ann", "b1", 1, 1}, {'t', "ann", "b1", 1, 1}, {'t', "bob", "b1", 2, 1}, {'t', "bob", "b1", 2, 0}},
         {3, 1, 2, 2}},
        {"BladeMax with blade exceptions",
         R"({"BladeMax": 1, "BladeExceptions": {"b2": 2, "b3": -1}})",
         {{'t', "ann", "b1", 1, 1},
          {'t', "ann", "b1", 1, 0, -1, ",", LmtIncrBorrow, "  limit BladeMax 1/1 blocks 'lic' for b1"},
          {'t', "ann", "b2", 1, 1},
          {'t', "ann", "b2", 1, 1},
          {'t', "ann", "b2", 1, 0},
          {'t', "ann", "b3", 1, 1},
          {'t', "ann", "b3", 1, 1}},
         {5, 3, 5, 5}},
        {"BladeMax 0 refuses only tests that name a blade",
         R"({"BladeMax": 0})",
         {{'t', "ann", "", 1, 1}, {'t', "ann", "b1", 1, 0}},
         {1, 0, 1, 1}},
        {"JobMax 1 refuses a job's second holder, never a new job",
         R"({"JobMax": 1})",
         {{'t', "ann", "b1", 1, 1},
          {'t', "ann", "b1", 1, 0, -1, ",", LmtIncrBorrow, "  limit JobMax 1/1 blocks 'lic' for ann/1"},
          {'t', "ann", "b1", 2, 1},
          {'t', "ann", "b1", 0, 1},
          {'d', "ann", "b1", 1, 0, 0},
          {'t', "ann", "b1", 1, 1}},
         {3, 1, 3, 1}},
        {"JobMax 0 refuses every test", R"({"JobMax": 0})", {{'t', "ann", "b1", 0, 0}}, {0, 0, 0, 0}},
        {"perHost: SiteMax counts blades; a blade holding it is reused",
         R"({"SiteMax": 2, "SiteMaxCounting": "PERHOST"})",
         {{'t', "ann", "b1", 1, 1},
          {'t', "bob", "b1", 2, 1, -1, ",", LmtIncrBorrow, "  limits host-reuse 'lic' for bob/2 (b1) "},
          {'t', "ann", "b2", 1, 1},
          {'t', "ann", "b3", 1, 0, -1, ",", LmtIncrBorrow, "  limit SiteMax 2/2 (per-host) blocks 'lic' for ann"},
          {'d', "ann", "b2", 1, 0, 2},
          {'t', "ann", "b3", 1, 1}},
         {3, 2, 2, 2}},
        {"restoring counts without a test",
         R"({"SiteMax": 1, "OwnerMax": 0})",
         {{'t', "ann", "b1", 1, 1, -1, ",", LmtIncrRestore},
          {'t', "ann", "b1", 1, 1, -1, ",", LmtIncrRestore},
          {'t', "ann", "b1", 1, 0}},
         {2, 1, 2, 2}},
        {"releasing more than was counted stops at zero",
         R"({"SiteMax": 1})",
         {{'t', "ann", "b1", 1, 1}, {'d', "ann", "b1", 1, 0, 0}, {'d', "ann", "b1", 1, 0, 0}},
         {0, 0, 0, 0}},
        {"a share's cap bounds its project; the default share takes the rest",
         R"({"SiteMax": 4, "Shares": {"film": {"nominal": 0.5, "cap": 0.5}}})",
         {{'t', "ann", "b1", 1, 1, -1, ",film,"},
          {'t', "ann", "b1", 1, 1, -1, ",film,"},
          {'t', "ann", "b1", 1, 0, -1, ",film,", LmtIncrBorrow, "  limit 'lic' over quota (,film,) for ann"},
          {'t', "bob", "b2", 2, 1, -1, ",tv,"},
          {'t', "bob", "b2", 2, 1, -1, ","},
          {'t', "bob", "b2", 2, 0, -1, ","}},
         {4, 2, 2, 2, 2, 2}},
        {"borrowing above the nominal part",
         R"({"SiteMax": 4, "Shares": {"film": {"nominal": 0.25, "cap": 0.75}}})",
         {{'t', "ann", "b1", 1, 1, -1, ",film,"},
          {'t', "ann", "b1", 1, 0, -1, ",film,", LmtIncrNominal},
          {'t', "ann", "b1", 1, -1, -1, ",film,", LmtIncrBorrow},
          {'t', "ann", "b1", 1, -1, -1, ",film,", LmtIncrDeferBorrow},
          {'t', "ann", "b1", 1, 0, -1, ",film,", LmtIncrBorrow},
          {'d', "ann", "b1", 1, 0, 2},
          {'t', "ann", "", 1, 1, -1, ",film,"}},
         {3, 1, 3, 3, 2, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new registry for each row, because counts are kept across configurations and would
        // otherwise carry over into the next row.
        dict_ = std::make_unique<VrdLimitDict>();
        if (r.settings != nullptr) {
            ASSERT_EQ(configure((std::string(R"({"Limits": {"lic": )") + r.settings + "}}").c_str()), 0);
        }
        VrdLimit* lic = limit("lic");
        // One slot per step. A counting step stores here the share it was counted in, and a later
        // release reads the slot of the step it undoes.
        std::vector<const char*> shareKeys(r.steps.size(), nullptr);
        // One time for the whole row, so blades do not age between its steps.
        const long now = static_cast<long>(time(nullptr));
        for (size_t i = 0; i < r.steps.size(); ++i) {
            const Step& s = r.steps[i];
            SCOPED_TRACE(i);
            const char* projects = key(s.projects);
            if (s.op == 'd') {
                // The share comes from the counting step and is not worked out again from the
                // projects. The row that releases step 0 twice expects the counts to stop at zero
                // and not go negative.
                lic->DecrOneLimit(s.owner, s.blade, shareKeys[s.release], 1, s.jid);
                continue;
            }
            std::string trace;
            // The 2 before the time is the blade's slot count, which feeds the slot total and not
            // the holder counts.
            EXPECT_EQ(lic->TestAndIncr(s.owner, s.blade, projects, s.jid, s.mode, 1, 2, now, &shareKeys[i], &trace),
                      s.expect);
            if (s.traceHas != nullptr) {
                EXPECT_NE(trace.find(s.traceHas), std::string::npos) << trace;
            }
            // A refused test has no share to release, and neither has a holder of a limit without
            // shares, so the slot must still be null. A later release with a null share then
            // touches none.
            if (s.expect == 0 || lic->shares == nullptr) {
                EXPECT_EQ(shareKeys[i], nullptr);
            }
        }
        EXPECT_EQ(lic->siteCount, r.counts.site);
        EXPECT_EQ(lic->bladeCount, r.counts.nblades);
        EXPECT_EQ(lic->ownerCounts["ann"], r.counts.ann);
        // The entry is looked up before it is indexed, since indexing would add a zero entry for a
        // job that has none.
        EXPECT_EQ(lic->jobCounts.count(1) ? lic->jobCounts[1] : 0, r.counts.job1);
        if (r.counts.film >= 0) {
            ASSERT_NE(lic->shares, nullptr);
            // The table is indexed by the interned plain name, "film", while project texts and
            // returned share keys carry commas, as in ",film,".
            EXPECT_EQ(lic->shares->table[key("film")].holders, static_cast<uint32_t>(r.counts.film));
            EXPECT_EQ(lic->shares->defaultShare.holders, static_cast<uint32_t>(r.counts.dflt));
        }
    }
}

TEST_F(LimitDictTest, SettingsAreReadAsTheFileGivesThem)
{
    ASSERT_EQ(configure(R"({"Limits": {
        "Lic": {"SiteMax": 2.9, "OwnerMax": -3.7, "BladeMax": 1e12, "JobMax": "four",
                "SiteMaxCounting": "perhost",
                "OwnerExceptions": {"ann": 1, "bob": "many", "cat": -1},
                "BladeExceptions": {"b1": 0}},
        "plain": {"SiteMaxCounting": "perLaunch"},
        "notadict": 5,
    }})"),
              0);
    // Configured as "Lic" and found as "lic": the name keeps the spelling of the file, while the
    // key is the lower-case form.
    VrdLimit* lic = limit("lic");
    EXPECT_EQ(lic->name, "Lic");
    EXPECT_EQ(lic->key, key("lic"));
    // Fractions are cut toward zero, so 2.9 gives 2 and -3.7 gives -3. A number too large for 32
    // bits, such as 1e12, is held at INT32_MAX and does not wrap.
    EXPECT_EQ(lic->siteMax, 2);
    EXPECT_EQ(lic->ownerMax, -3);
    EXPECT_EQ(lic->bladeMax, INT32_MAX);
    // A setting that is not a number leaves the maximum at -1, which means no maximum, and does
    // not make the configuration fail.
    EXPECT_EQ(lic->jobMax, -1);
    EXPECT_EQ(lic->perHost, 1);
    EXPECT_EQ(lic->configState, 1);
    // The exception with a text value is dropped and its neighbours stay, so bob falls back to the
    // general maximum.
    EXPECT_EQ(lic->ownerExceptions, (std::map<std::string, int32_t>{{"ann", 1}, {"cat", -1}}));
    EXPECT_EQ(lic->bladeExceptions, (std::map<std::string, int32_t>{{"b1", 0}}));
    // Only "perHost", in any letter case, switches to counting blades; the other value used here
    // leaves holder counting on.
    EXPECT_EQ(limit("plain")->perHost, 0);
    // A member that is not a dictionary is passed over without an error, so this lookup gives a
    // limit without a configuration.
    EXPECT_EQ(limit("notadict")->configState, 0);

    // Spellings that differ in letter case name one limit, under the form first met.
    std::vector<VrdLimit*> found;
    {
        VrdLimitDict::ScopedLock hold(dict_.get());
        // Commas and blanks both part the names, while quotes keep a blank inside one. The first
        // two spellings name the same limit, so three names give two entries.
        dict_->FindOrCreateLimitEntries("LIC, lic \"x y\"", found);
    }
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], lic);
    EXPECT_EQ(found[1]->name, "x y");
}

TEST_F(LimitDictTest, ReloadReplacesSettingsAndKeepsCounts)
{
    ASSERT_EQ(configure(R"({"Limits": {
        "lic": {"SiteMax": 1, "SiteMaxCounting": "perHost", "OwnerExceptions": {"ann": 3}},
        "gone": {"SiteMax": 2, "Shares": {"film": {"nominal": 0.5, "cap": 0.5}}},
    }})"),
              0);
    // These pointers are taken once and used through all the reloads below, which rely on a reload
    // changing entries in place.
    VrdLimit* lic = limit("lic");
    VrdLimit* gone = limit("gone");
    const long now = static_cast<long>(time(nullptr));
    const char* share = nullptr;
    ASSERT_EQ(lic->TestAndIncr("ann", "b1", key(","), 1, LmtIncrBorrow, 1, 4, now, nullptr, nullptr), 1);
    // With SiteMax 2, film's nominal part and cap both come to 0.5 * 2 = 1. This holder fills the
    // share and the next test on it is refused, although the site has a place left.
    ASSERT_EQ(gone->TestAndIncr("ann", "b1", key(",film,"), 1, LmtIncrBorrow, 1, 4, now, &share, nullptr), 1);
    ASSERT_EQ(share, key(",film,"));
    ASSERT_EQ(gone->TestAndIncr("ann", "b1", key(",film,"), 1, LmtIncrBorrow, 1, 4, now, nullptr, nullptr), 0);

    // The member after an empty name is not applied; every limit is still checked.
    EXPECT_EQ(configure(R"({"Limits": {"": {}, "lic": {"SiteMax": 5}}})"), -1);
    // "lic" stands after the empty name and "gone" is not in the text, so both lose their
    // settings: maximums return to -1 and per-host counting ends. The counts stay, as the holders
    // are still running.
    for (VrdLimit* l : {lic, gone}) {
        EXPECT_EQ(l->configState, 0);
        EXPECT_EQ(l->siteMax, -1);
        EXPECT_EQ(l->perHost, 0);
        EXPECT_EQ(l->siteCount, 1);
        EXPECT_EQ(l->ownerCounts["ann"], 1);
        EXPECT_EQ(l->jobCounts[1], 1);
    }
    EXPECT_TRUE(lic->ownerExceptions.empty());
    // The dropped share still holds its holder, so the block stays until it is released.
    ASSERT_NE(gone->shares, nullptr);
    // The same test was refused before the reload. The dropped share keeps its holder on record
    // but no longer bounds new ones.
    EXPECT_EQ(gone->TestAndIncr("ann", "b1", key(",film,"), 1, LmtIncrBorrow, 1, 4, now, nullptr, nullptr), 1);

    ASSERT_EQ(configure(R"({"Limits": {"lic": {"SiteMax": 1}}})"), 0);
    EXPECT_EQ(lic->configState, 1);
    EXPECT_EQ(lic->perHost, 0);
    // The holder counted before both reloads still takes the single place, so bob is refused.
    // Counts that started again at zero would let the site go over its maximum.
    EXPECT_EQ(lic->TestAndIncr("bob", "b2", key(","), 2, LmtIncrBorrow, 1, 4, now, nullptr, nullptr), 0);
    // This release takes the last holder out of the dropped share. The configuration that follows
    // finds the block unused and removes it.
    gone->DecrOneLimit("ann", "b1", share, 1, 1);
    ASSERT_EQ(configure(R"({"Limits": {"lic": {"SiteMax": 1}}})"), 0);
    EXPECT_EQ(gone->shares, nullptr);
}

TEST_F(LimitDictTest, AReleaseUndoesExactlyTheShareCounted)
{
    // Only "tv" has a share here, so a film holder is counted in the default share and gets
    // ",default," as its key.
    ASSERT_EQ(configure(R"({"Limits": {"lic": {"SiteMax": 8, "Shares": {"tv": {"nominal": 0.25}}}}})"), 0);
    VrdLimit* lic = limit("lic");
    const long now = static_cast<long>(time(nullptr));
    const char* first = nullptr;
    // Starts as a real key on purpose: the null expected after the test shows that TestAndIncr
    // itself clears the slot when it counts in no share.
    const char* bladeless = key(",film,");
    ASSERT_EQ(lic->TestAndIncr("ann", "b1", key(",film,"), 1, LmtIncrBorrow, 1, 4, now, &first, nullptr), 1);
    EXPECT_EQ(first, key(",default,"));
    ASSERT_EQ(lic->TestAndIncr("ann", "", key(",film,"), 1, LmtIncrBorrow, 1, 4, now, &bladeless, nullptr), 1);
    EXPECT_EQ(bladeless, nullptr);

    // A reload adds the project's own share; the earlier holder still belongs to the default.
    ASSERT_EQ(configure(R"({"Limits": {"lic": {"SiteMax": 8,
        "Shares": {"tv": {"nominal": 0.25}, "film": {"nominal": 0.5}}}}})"),
              0);
    // From here film has its own share, so the same arguments as for the first holder give a
    // different key.
    const char* second = nullptr;
    ASSERT_EQ(lic->TestAndIncr("ann", "b1", key(",film,"), 1, LmtIncrBorrow, 1, 4, now, &second, nullptr), 1);
    EXPECT_EQ(second, key(",film,"));
    // A reference into the share table, good for the releases below because no further reload can
    // replace the table.
    LmtShareParams& film = lic->shares->table[key("film")];
    EXPECT_EQ(film.holders, 1u);
    EXPECT_EQ(lic->shares->defaultShare.holders, 1u);

    // Releases by the key stored at counting. Working the share out again from ",film," would now
    // lower film's count and leave the default share one too high.
    lic->DecrOneLimit("ann", "b1", first, 1, 1);
    EXPECT_EQ(film.holders, 1u);
    EXPECT_EQ(lic->shares->defaultShare.holders, 0u);
    lic->DecrOneLimit("ann", "", bladeless, 1, 1);  // counted in no share: releases none
    EXPECT_EQ(film.holders, 1u);
    lic->DecrOneLimit("ann", "b1", second, 1, 1);
    EXPECT_EQ(film.holders, 0u);
    EXPECT_EQ(lic->siteCount, 0);
}

TEST_F(LimitDictTest, ARefusedTestKeepsTheBladeAndZeroEntries)
{
    ASSERT_EQ(configure(R"({"Limits": {"lic": {"BladeMax": 0}}})"), 0);
    VrdLimit* lic = limit("lic");
    const long now = static_cast<long>(time(nullptr));
    // BladeMax 0 refuses this test, but the blade has been seen: its 8 slots join the slot total,
    // and the owner and the job get entries with a zero count.
    EXPECT_EQ(lic->TestAndIncr("ann", "b1", key(","), 9, LmtIncrBorrow, 1, 8, now, nullptr, nullptr), 0);
    EXPECT_EQ(lic->siteCount, 0);
    EXPECT_EQ(lic->bladeUsage.totalSlots, 8);
    ASSERT_EQ(lic->bladeUsage.blades.count("b1"), 1u);
    // count() is used and not indexing, which would create the very entry being checked for.
    EXPECT_EQ(lic->ownerCounts.count("ann"), 1u);
    EXPECT_EQ(lic->jobCounts.count(9), 1u);
    // Without a SiteMax the sharing basis is the slot total, here the 8 slots of the refused
    // blade.
    EXPECT_EQ(lic->getSharingBasis(now), 8);
}

// Every record of a limit that a test can leave: counts, owner, job and blade entries (zero
// ones too) and share holders.
std::string records(const VrdLimit& limit)
{
    // Puts the counts into one text, so that two limits can be compared in a single check and a
    // mismatch shows both sides. Names and settings are left out, since twins differ in name.
    std::string out = "site " + std::to_string(limit.siteCount) + " nblades " + std::to_string(limit.bladeCount) +
                      " slots " + std::to_string(limit.bladeUsage.totalSlots) + " owners";
    for (const auto& [owner, count] : limit.ownerCounts) out += " " + owner + "=" + std::to_string(count);
    out += " jobs";
    for (const auto& [jid, count] : limit.jobCounts) out += " " + std::to_string(jid) + "=" + std::to_string(count);
    out += " blades";
    for (const auto& [blade, info] : limit.bladeUsage.blades)
        out += " " + blade + "=" + std::to_string(info.count) + "/" + std::to_string(info.slots);
    // The word is written even for an empty table, so a limit with a share block never reads the
    // same as one without.
    if (limit.shares != nullptr) {
        out += " shares";
        for (const auto& [name, share] : limit.shares->table)
            out += " " + std::string(name) + "=" + std::to_string(share.holders);
    }
    return out;
}

// The test without counting answers as a counting test and leaves what that test leaves,
// with its undo when it counted: twins of one setting, one tested each way.
TEST_F(LimitDictTest, ATestBeforeCountingLeavesWhatACountAndItsUndoLeave)
{
    struct Holder {
        const char* owner;
        const char* blade;
        unsigned long long jid;
    };
    // In the row for a zero job entry, bob fills b1, so ann's job 9 is refused there and leaves a
    // zero entry. The test on b2 then fits, and both ways must end with that entry gone.
    const struct {
        const char* name;
        const char* settings;
        std::vector<Holder> holders;  // counted first on both twins (a refused one counts nothing)
        const char* blade;
        unsigned long long jid;
        // The share rows have SiteMax 4 and a nominal part of 1. With a cap of 0.5 * 4 = 2, two
        // holders leave no room. With a cap of 3, a second holder borrows and gives -1, or is
        // refused under LmtIncrNominal.
        LmtIncrMode mode;
        int expect;
    } rows[] = {
        {"a fit leaves no job entry", "{}", {}, "b1", 9, LmtIncrBorrow, 1},
        {"a fit without a job", "{}", {}, "b1", 0, LmtIncrBorrow, 1},
        {"a zero job entry goes with a fit", R"({"BladeMax": 1})", {{"bob", "b1", 5}, {"ann", "b1", 9}}, "b2", 9,
         LmtIncrBorrow, 1},
        {"a maximum of zero", R"({"JobMax": 0})", {}, "b1", 9, LmtIncrBorrow, 0},
        {"the site is full", R"({"SiteMax": 1})", {{"bob", "b2", 5}}, "b1", 9, LmtIncrBorrow, 0},
        {"the job is full", R"({"JobMax": 1})", {{"ann", "b2", 9}}, "b1", 9, LmtIncrBorrow, 0},
        {"the job has room", R"({"JobMax": 2})", {{"ann", "b2", 9}}, "b1", 9, LmtIncrBorrow, 1},
        {"the owner is full", R"({"OwnerMax": 1})", {{"ann", "b2", 3}}, "b1", 9, LmtIncrBorrow, 0},
        {"the blade is full", R"({"BladeMax": 1})", {{"bob", "b1", 5}}, "b1", 9, LmtIncrBorrow, 0},
        {"per host, the site is full", R"({"SiteMax": 1, "SiteMaxCounting": "perHost"})", {{"bob", "b2", 5}}, "b1",
         9, LmtIncrBorrow, 0},
        {"a share over its quota", R"({"SiteMax": 4, "Shares": {"film": {"nominal": 0.25, "cap": 0.5}}})",
         {{"ann", "b2", 3}, {"bob", "b2", 5}}, "b1", 9, LmtIncrBorrow, 0},
        {"a share borrows", R"({"SiteMax": 4, "Shares": {"film": {"nominal": 0.25, "cap": 0.75}}})",
         {{"ann", "b2", 3}}, "b1", 9, LmtIncrBorrow, -1},
        {"a share may not borrow", R"({"SiteMax": 4, "Shares": {"film": {"nominal": 0.25, "cap": 0.75}}})",
         {{"ann", "b2", 3}}, "b1", 9, LmtIncrNominal, 0},
    };
    const long now = static_cast<long>(time(nullptr));
    const char* const projects = key(",film,");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dict_ = std::make_unique<VrdLimitDict>();  // no counts of earlier rows
        // Both twins get the same settings text, so any difference between them at the end comes
        // from the way they were tested.
        const std::string settings = row.settings;
        ASSERT_EQ(configure(("{\"Limits\": {\"testing\": " + settings + ", \"counting\": " + settings + "}}").c_str()),
                  0);
        VrdLimit* testing = limit("testing");
        VrdLimit* counting = limit("counting");
        // Held to the end of the row, after the two lookups, which take a guard of their own.
        VrdLimitDict::ScopedLock hold(dict_.get());
        for (VrdLimit* twin : {testing, counting}) {
            for (const Holder& h : row.holders)
                twin->TestAndIncr(h.owner, h.blade, projects, h.jid, LmtIncrBorrow, 1, 8, now, nullptr, nullptr);
        }
        // The twins must agree before the tested call; otherwise the comparison at the end would
        // prove nothing.
        ASSERT_EQ(records(*testing), records(*counting));

        EXPECT_EQ(testing->TestBeforeCount("ann", row.blade, projects, row.jid, row.mode, 1, 8, now), row.expect);
        const char* shareKey = nullptr;
        const int counted =
            counting->TestAndIncr("ann", row.blade, projects, row.jid, row.mode, 1, 8, now, &shareKey, nullptr);
        EXPECT_EQ(counted, row.expect);
        // Tests for nonzero and not for 1, because a borrowed holder (-1) is counted too and needs
        // its undo. A refusal counted nothing, so there is nothing to take back.
        if (counted != 0) counting->UndoTestIncr("ann", row.blade, shareKey, row.jid);
        EXPECT_EQ(records(*testing), records(*counting));
    }
}

TEST_F(LimitDictTest, IdleBladesAreSweptFromTheSlotTotal)
{
    VrdLimit* lic = limit("lic");
    const long now = static_cast<long>(time(nullptr));
    // LmtIncrRestore counts without testing. The blades bring 4 and 2 slots, a total of 6.
    ASSERT_EQ(lic->TestAndIncr("ann", "b1", key(","), 1, LmtIncrRestore, 1, 4, now, nullptr, nullptr), 1);
    ASSERT_EQ(lic->TestAndIncr("ann", "b2", key(","), 1, LmtIncrRestore, 1, 2, now, nullptr, nullptr), 1);
    lic->DecrOneLimit("ann", "b2", nullptr, 1, 1);
    // The release ends b2's holder at once, but its 2 slots stay in the total until a sweep finds
    // the blade idle for long enough.
    EXPECT_EQ(lic->bladeCount, 1);
    EXPECT_EQ(lic->bladeUsage.GetTotalSlots(now), 6);      // swept long ago: b2 was just seen
    EXPECT_EQ(lic->bladeUsage.GetTotalSlots(now + 200), 6);  // within 300 s of that sweep
    // 700 s after the first sweep a new one is due, and b2 has been idle longer than 600 s, so 6 -
    // 2 = 4. Blade b1 was seen just as long ago but still has a holder, and it stays.
    EXPECT_EQ(lic->bladeUsage.GetTotalSlots(now + 700), 4);  // b2 idle for more than 600 s
    EXPECT_EQ(lic->bladeUsage.blades.count("b2"), 0u);
    EXPECT_EQ(lic->getSharingBasis(now + 700), 4);
}

TEST_F(LimitDictTest, BladeTagsAreRebuiltAtEachConfiguration)
{
    ASSERT_EQ(configure(R"({"Limits": {
        "lica": {"TaggedBlades": ["gpu", "ws", 7]},
        "licb": {"TaggedBlades": "gpu farm"},
        "licc": {"TaggedBlades": 7},
    }})"),
              0);
    // A list is joined with a blank before each text and its number is skipped; a single text is
    // kept as written, and a lone number gives no tags.
    EXPECT_EQ(limit("lica")->taggedBlades, " gpu ws");
    EXPECT_EQ(limit("licb")->taggedBlades, "gpu farm");
    EXPECT_EQ(limit("licc")->taggedBlades, "");
    // A blade matches whole words of a tag text: "gp" does not match "gpu", while "gpu farm"
    // matches the two words together in licb's text.
    struct Row {
        const char* blade;
        std::vector<const char*> keys;
    } before[] = {
        {"gpu", {key("licb"), key("lica")}},
        {"farm", {key("licb")}},
        {"ws", {key("lica")}},
        {"gp", {}},
        {"gpu farm", {key("licb")}},
    };
    for (const Row& r : before) {
        SCOPED_TRACE(r.blade);
        std::vector<const char*> keys;
        dict_->FindBladeTags(r.blade, keys);
        // Both sides are sorted by address, because the order in which the tags are found is not
        // part of what is tested.
        std::sort(keys.begin(), keys.end());
        std::vector<const char*> want = r.keys;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(keys, want);
    }

    // "lica" is still configured but no longer lists blades, so its tags must go. "licb" shows
    // that tags given again are still found.
    ASSERT_EQ(configure(R"({"Limits": {"lica": {"SiteMax": 3}, "licb": {"TaggedBlades": "gpu farm"}}})"), 0);
    EXPECT_EQ(limit("lica")->taggedBlades, "");
    std::vector<const char*> keys;
    dict_->FindBladeTags("gpu", keys);
    EXPECT_EQ(keys, (std::vector<const char*>{key("licb")}));
    // Emptied first, so that the key found for "gpu" cannot be taken for a result of the "ws"
    // lookup.
    keys.clear();
    dict_->FindBladeTags("ws", keys);
    EXPECT_TRUE(keys.empty());
}

TEST_F(LimitDictTest, StockConfigurationAndItsExampleApply)
{
    std::string stock = zmtest::ScratchDir::read(std::string(ZM_SOURCE_DIR) + "/config/limits.config");
    ASSERT_FALSE(stock.empty());
    // The same file with the example's comment marks taken away.
    std::string example;
    bool inExample = false;
    size_t start = 0;
    while (start < stock.size()) {
        size_t end = stock.find('\n', start);
        // A last line without a newline runs to the end of the text; start then passes the size
        // and the loop ends.
        if (end == std::string::npos) end = stock.size();
        std::string line = stock.substr(start, end - start);
        start = end + 1;
        const size_t mark = line.find("# ");
        // Takes away the mark only where it is the first thing after the indent, so a remark that
        // follows a setting on the same line stays a comment.
        if (inExample && mark != std::string::npos && line.find_first_not_of(' ') == mark) line.erase(mark, 2);
        // Set after the strip above, so the heading line itself keeps its mark and does not become
        // a broken setting.
        if (line.find("An example of every setting") != std::string::npos) inExample = true;
        example += line + "\n";
    }
    // The example is applied second and replaces the stock settings, so the checks after the loop
    // see the example's values.
    for (const std::string* text : {&stock, &example}) {
        std::string error;
        std::unique_ptr<ZmJsonThing> root(
            ZmJsonParseBuf(text->c_str(), error, "limits.config", nullptr, nullptr, nullptr, kZmJsonConfigFile));
        ASSERT_NE(root, nullptr) << error;
        ASSERT_EQ(root->m_kind, kZmJsonKindDict);
        ZmJsonThing* limits = static_cast<ZmJsonDict*>(root.get())->GetThing("Limits");
        ASSERT_NE(limits, nullptr);
        ASSERT_EQ(limits->m_kind, kZmJsonKindDict);
        EXPECT_EQ(dict_->ConfigureLimitsFromDict(static_cast<ZmJsonDict*>(limits)), 0);
    }
    EXPECT_EQ(limit("exclusive")->bladeMax, 1);
    VrdLimit* lic = limit("renderlicense");
    EXPECT_EQ(lic->configState, 1);
    EXPECT_EQ(lic->siteMax, 40);
    EXPECT_EQ(lic->perHost, 1);
    EXPECT_EQ(lic->ownerMax, 10);
    EXPECT_EQ(lic->bladeMax, 2);
    EXPECT_EQ(lic->jobMax, 4);
    EXPECT_EQ(lic->ownerExceptions.size(), 2u);
    EXPECT_EQ(lic->bladeExceptions.size(), 1u);
    EXPECT_EQ(lic->taggedBlades, " gpu-nodes workstations");
    ASSERT_NE(lic->shares, nullptr);
    // The size is checked before the table is indexed below, since indexing a missing name would
    // add an entry.
    EXPECT_EQ(lic->shares->table.size(), 2u);
    ASSERT_NE(lic->shares->table[key("feature")].subShares, nullptr);
}

// Whether the registry's lock is held, by this thread or another.
bool locked(VrdLimitDict* dict)
{
    // The attempt fails for the owning thread as well, because this mutex is not recursive. The
    // checks below can therefore run on the thread that holds the guard.
    if (pthread_mutex_trylock(dict->lock.Native()) != 0) return true;
    // The attempt succeeded and took the lock, so it is given back at once; the question must not
    // change the answer.
    pthread_mutex_unlock(dict->lock.Native());
    return false;
}

// Follows the lock through nested scopes: a guard alone lets go at its end, while a guard under a
// keeper leaves the lock held until the keeper ends or is released.
TEST_F(LimitDictTest, AKeeperHoldsTheLockFromOneGuardToTheNext)
{
    VrdLimitDict other;
    {
        VrdLimitDict::ScopedLock hold(dict_.get());
        EXPECT_TRUE(locked(dict_.get()));
    }
    EXPECT_FALSE(locked(dict_.get()));
    {
        VrdLimitDict::LockKeeper keeper;
        EXPECT_FALSE(locked(dict_.get())) << "taken only when a guard asks";
        {
            VrdLimitDict::ScopedLock hold(dict_.get());
            // limit() takes a second guard on the same thread. With a mutex that is not recursive,
            // this would block for good if the guard did not see that the lock is already held.
            EXPECT_NE(limit("lic"), nullptr) << "a guard within a kept guard";
        }
        EXPECT_TRUE(locked(dict_.get()));
        {
            VrdLimitDict::ScopedLock hold(&other);
            EXPECT_TRUE(locked(&other));
        }
        EXPECT_FALSE(locked(&other)) << "another registry's guard locks on its own";
        EXPECT_TRUE(locked(dict_.get()));
        {
            VrdLimitDict::LockKeeper inner;
            {
                VrdLimitDict::ScopedLock hold(dict_.get());
            }
            EXPECT_TRUE(locked(dict_.get())) << "a second keeper shares the first one's lock";
        }
        // The end of the inner keeper let the lock go, although the outer keeper still lives. Code
        // after such an inner scope must take a new guard before it touches the registry.
        EXPECT_FALSE(locked(dict_.get()));
        {
            VrdLimitDict::ScopedLock hold(dict_.get());
        }
        // Release gives the lock back before the keeper's scope ends; the keeper stays usable, and
        // a guard can lock again after it.
        keeper.Release();
        EXPECT_FALSE(locked(dict_.get()));
        {
            VrdLimitDict::ScopedLock hold(dict_.get());
        }
    }
    // Whatever the last guard left held is gone once the keeper is destroyed.
    EXPECT_FALSE(locked(dict_.get()));
    EXPECT_FALSE(locked(&other));
    {
        VrdLimitDict::ScopedLock hold(dict_.get());
    }
    EXPECT_FALSE(locked(dict_.get())) << "no keeper left: the guard's own lock";
}

// The results are interned and compared by pointer, so different spellings of one set of projects
// must give the same key. "Tv film,FILM tv" holds four names, which become two after lower-casing,
// sorting and dropping repeats.
TEST(LmtFindOrCreateProjectString, CanonicalProjectTexts)
{
    struct Row {
        const char* name;
        const char* projects;  // null for none
        const char* expect;
    } rows[] = {
        {"none", nullptr, ","},
        {"empty", "", ","},
        {"blanks only", " , ", ","},
        {"sorted, lower-cased and distinct", "Tv film,FILM tv", ",film,tv,"},
        {"quoted name", "\"big show\" ad", ",ad,big show,"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The copy gives the call a std::string to point at. A null row passes a null pointer
        // instead, so having no text and having an empty one are tested apart, and both give ",".
        std::string text = r.projects != nullptr ? r.projects : "";
        EXPECT_EQ(LmtFindOrCreateProjectString(r.projects != nullptr ? &text : nullptr), key(r.expect));
    }
}

}  // namespace
