// Outside limit sessions: check-out and check-in, the checkpoint "caches/extlimits.txt" across
// a restart and its version rules, and the limit listing JSON.
#include "dispatch/VrdLimitDict.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "dispatch/LimitShareBlock.h"
#include "dispatch/VrdCmd.h"
#include "dispatch/VrdExtLimitCheckpoint.h"
#include "engine/VrdDataDirectory.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "support/ScratchDir.h"

namespace {

// Returns the shared key for a text. Comparisons of keys in these tests compare pointers, so both
// sides have to come from FindOrCreateKey.
const char* key(const char* text)
{
    return VrdCmd::FindOrCreateKey(std::string(text));
}

// The one header line that the restore accepts; the tests put it before the text they expect or
// write.
constexpr const char* kHeader = "#ZmExtLimitChkpt 1.7\n";

class ExternalLimitTest : public ::testing::Test {
protected:
    // The checkpoint lives below the spool root, so the root must point to the scratch directory
    // before a registry is built: the constructor already reads the file.
    void SetUp() override
    {
        mkdir(dir_.file("caches").c_str(), 0700);
        g_spoolRoot.Set(dir_.path());
    }

    std::string checkpointPath() const { return dir_.file("caches/extlimits.txt"); }
    std::string checkpoint() const { return zmtest::ScratchDir::read(checkpointPath()); }

    // Parses the text and hands it to the registry. The cast needs a JSON object at the top level.
    // A failed assertion leaves only this helper, and the calling test goes on.
    void configure(VrdLimitDict& dict, const char* limitsText)
    {
        std::string error;
        std::unique_ptr<ZmJsonThing> root(ZmJsonParseBuf(limitsText, error));
        ASSERT_NE(root, nullptr) << error;
        ASSERT_EQ(dict.ConfigureLimitsFromDict(static_cast<ZmJsonDict*>(root.get())), 0);
    }

    // Looking up an unknown tag creates its entry, so the call can itself add a limit to the
    // registry. The pointer is used after the lock is released, which works here because no other
    // thread uses the registry.
    VrdLimit* limit(VrdLimitDict& dict, const char* tag)
    {
        VrdLimitDict::ScopedLock hold(&dict);
        return dict.findOrCreateLimitEntry(tag);
    }

    size_t sessionCount(VrdLimitDict& dict)
    {
        VrdLimitDict::ScopedLock hold(&dict);
        return dict.externalSessions.size();
    }

    // The session of that id, or null.
    LimitExternalSession* session(VrdLimitDict& dict, const std::string& id)
    {
        VrdLimitDict::ScopedLock hold(&dict);
        auto it = dict.externalSessions.find(id);
        return it != dict.externalSessions.end() ? it->second.get() : nullptr;
    }

    // Builds a registry while the log goes to a file; returns what was logged.
    std::string constructLogged(std::unique_ptr<VrdLimitDict>& dict)
    {
        const std::string logFile = dir_.file("test.log");
        // Removes the log of an earlier round, so the returned text belongs to this construction
        // alone.
        unlink(logFile.c_str());
        EXPECT_EQ(zmLogSetLogFile(logFile.c_str()), 0);
        dict = std::make_unique<VrdLimitDict>();
        // Logging goes back to stderr before the file is read, so that later messages do not end
        // up in it.
        zmLogSetLogFile("stderr");
        return zmtest::ScratchDir::read(logFile);
    }

    zmtest::ScratchDir dir_{"extlimits"};
};

TEST_F(ExternalLimitTest, CheckOutHoldsAllOrNothingAndCheckInReleases)
{
    VrdLimitDict dict;
    configure(dict, R"({"b": {"SiteMax": 1}, "c": {"BladeMax": 0}})");
    std::string id;
    // Tags may be separated by spaces or commas, and their case is ignored: "B" takes the limit
    // configured as "b". On success the last argument receives the session's id.
    ASSERT_EQ(dict.ExternalLimitCheckOut("a B", "ann", "ws1", nullptr, id), 0) << id;
    EXPECT_TRUE(std::regex_match(id, std::regex("LMT[0-9]+-ann@ws1-[0-9]+\\.[0-9]{6}"))) << id;
    VrdLimit* a = limit(dict, "a");
    VrdLimit* b = limit(dict, "b");
    // Nobody configured "a": the check-out made the entry, and configState 0 tells it from a
    // configured one.
    EXPECT_EQ(a->configState, 0);
    EXPECT_EQ(a->siteCount, 1);
    EXPECT_EQ(b->siteCount, 1);
    EXPECT_EQ(b->bladeCount, 1);
    // The outside host is entered among the blades under its own name, and so counts toward
    // BladeMax.
    EXPECT_EQ(b->bladeUsage.blades.count("ws1"), 1u);

    struct Refusal {
        const char* name;
        const char* tags;
        const char* reason;
    } refusals[] = {
        {"the tag that sorts last is at its SiteMax", "a,b", "limit exceeded: b"},
        {"an outside host is a blade for BladeMax", "c", "limit exceeded: c"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        std::string out;
        // On refusal the result is 1 and the output string carries the reason in place of an id.
        EXPECT_EQ(dict.ExternalLimitCheckOut(r.tags, "bob", "ws2", nullptr, out), 1);
        EXPECT_EQ(out, r.reason);
        // In the first row "a" has room and only "b" is full, so whatever was taken on "a" must
        // have been given back.
        EXPECT_EQ(a->siteCount, 1);
        EXPECT_EQ(a->ownerCounts["bob"], 0);
        EXPECT_EQ(b->siteCount, 1);
        EXPECT_EQ(sessionCount(dict), 1u);
    }

    std::string free;
    // An empty tag list is accepted. The session holds no limit, but it has an id and is written
    // to the checkpoint.
    ASSERT_EQ(dict.ExternalLimitCheckOut("", "cat", "ws3", nullptr, free), 0);
    EXPECT_NE(checkpoint().find("\"u\": \"cat\", \"h\": \"ws3\", \"p\": \",\", \"tags\": []\n"), std::string::npos);

    const std::string bob = "bob";
    const std::string ann = "ann";
    // Results of a check-in: 2 when the session belongs to another user, which leaves it
    // untouched, 0 when it is released, and 1 when the id is not known, as on the second try with
    // the same id.
    EXPECT_EQ(dict.ExternalLimitCheckIn(id, &bob), 2);
    EXPECT_EQ(b->siteCount, 1);
    EXPECT_EQ(dict.ExternalLimitCheckIn(id, &ann), 0);
    EXPECT_EQ(a->siteCount, 0);
    EXPECT_EQ(b->siteCount, 0);
    EXPECT_EQ(b->bladeCount, 0);
    EXPECT_EQ(dict.ExternalLimitCheckIn(id), 1);
    // Without a user argument no owner is compared.
    EXPECT_EQ(dict.ExternalLimitCheckIn(free), 0);
    // Every check-in rewrites the file, so after the last one it holds the header and an empty
    // object.
    EXPECT_EQ(checkpoint(), std::string(kHeader) + "{\n}\n");
}

TEST_F(ExternalLimitTest, CheckpointTextIsExact)
{
    VrdLimitDict dict;
    const std::string projects = "tv Film";
    {
        // Restoring and saving are called here with the registry's lock held by the caller, unlike
        // the check-out and check-in calls.
        VrdLimitDict::ScopedLock hold(&dict);
        // "tv Film" becomes ",film,tv,": lower case, sorted, with a comma on both sides. The tags
        // are sorted as well, so "lic b" is written as b, lic.
        dict.restoreOneExternalLimitSession("S1", "ann", "ws1", &projects, "lic b");
        // Added second but written first, because sessions are written in the order of their ids.
        // The quote, backslash and tab must be escaped, and missing projects are written as a
        // single comma.
        dict.restoreOneExternalLimitSession("S0", "x\"y\\", "h\tz", nullptr, "");
        EXPECT_EQ(dict.saveExternalLimitCheckpoint(), 0);
    }
    EXPECT_EQ(checkpoint(), std::string(kHeader) +
                                "{\n"
                                "   \"S0\": {\n"
                                "      \"u\": \"x\\\"y\\\\\", \"h\": \"h\\tz\", \"p\": \",\", \"tags\": []\n"
                                "   },\n"
                                "   \"S1\": {\n"
                                "      \"u\": \"ann\", \"h\": \"ws1\", \"p\": \",film,tv,\", \"tags\": [\"b\", \"lic\"]\n"
                                "   }\n"
                                "}\n");
    EXPECT_EQ(limit(dict, "lic")->siteCount, 1);
}

TEST_F(ExternalLimitTest, SessionsSurviveARestart)
{
    // Held by pointer so that the test can destroy the registry at a chosen moment and build the
    // next one from the file.
    auto first = std::make_unique<VrdLimitDict>();
    configure(*first, R"({"lic": {"SiteMax": 2, "Shares": {"film": {"nominal": 0.5}}}})");
    std::string held;
    std::string quoted;
    const std::string projects = "film";
    ASSERT_EQ(first->ExternalLimitCheckOut("lic other", "ann", "ws1", &projects, held), 0);
    ASSERT_EQ(first->ExternalLimitCheckOut("", "q\"uote", "h\\1", nullptr, quoted), 0);
    EXPECT_EQ(limit(*first, "lic")->shares->table[key("film")].holders, 1u);
    first.reset();  // the engine stops without the sessions being checked in

    auto second = std::make_unique<VrdLimitDict>();
    // Nothing but the constructor has run, so both sessions come from the checkpoint.
    ASSERT_EQ(sessionCount(*second), 2u);
    VrdLimit* lic = limit(*second, "lic");
    // The new registry has not been configured yet. The restore makes the entry for "lic" itself
    // and counts the session on the site, the owner and the blade.
    EXPECT_EQ(lic->configState, 0);
    EXPECT_EQ(lic->siteCount, 1);
    EXPECT_EQ(lic->ownerCounts["ann"], 1);
    EXPECT_EQ(lic->bladeCount, 1);
    EXPECT_EQ(limit(*second, "other")->siteCount, 1);
    LimitExternalSession* restored = session(*second, quoted);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->user, "q\"uote");
    EXPECT_EQ(restored->host, "h\\1");
    EXPECT_TRUE(restored->heldKeys.empty());
    ASSERT_NE(session(*second, held), nullptr);
    // Compares pointers: the restored project list must be the shared key and not just equal text.
    EXPECT_EQ(session(*second, held)->projects, key(",film,"));

    // Restored before any share exists, the session holds none, and its release takes none.
    configure(*second, R"({"lic": {"SiteMax": 2, "Shares": {"film": {"nominal": 0.5}}}})");
    const char* counted = nullptr;
    // Bob's launch becomes the only holder of the film share and the second on the site.
    ASSERT_EQ(lic->TestAndIncr("bob", "b1", key(",film,"), 5, LmtIncrBorrow, 1, 1, time(nullptr), &counted, nullptr),
              1);
    EXPECT_EQ(second->ExternalLimitCheckIn(held), 0);
    // The check-in lowers the site count from 2 to 1 and leaves the share alone. Had it released a
    // share too, holders would be 0 while bob still runs.
    EXPECT_EQ(lic->shares->table[key("film")].holders, 1u);
    EXPECT_EQ(lic->siteCount, 1);
    second.reset();

    VrdLimitDict third;
    // The check-in was saved, so only the session that was never checked in returns.
    EXPECT_EQ(sessionCount(third), 1u);
    EXPECT_NE(session(third, quoted), nullptr);
}

TEST_F(ExternalLimitTest, CheckpointVersionRulesAndDamagedFiles)
{
    const std::string session = "{\n   \"S1\": {\n      \"u\": \"ann\", \"h\": \"ws1\", \"p\": \",\", \"tags\": [\"lic\"]\n   }\n}\n";
    // The reader and the restore are judged separately. A truncated file reads with result 0
    // because its header is good, and fails only when the restore parses it. A wrong or missing
    // version is refused by the reader itself, and an overlong one is reported cut to 31
    // characters.
    struct Row {
        const char* name;
        bool present;
        std::string content;
        int readRc;  // -1: any error number
        size_t sessions;
        std::string logged;  // a line the restore logs, or empty
    } rows[] = {
        {"missing file", false, "", 0, 0, ""},
        {"empty file", true, "", 0, 0, ""},
        {"current version", true, kHeader + session, 0, 1, ""},
        {"version 1.6", true, "#ZmExtLimitChkpt 1.6\n" + session, 1, 0,
         "unknown external limit cache format, v = 1.6\n"},
        {"no version line", true, session, 1, 0, "unknown external limit cache format, v = \n"},
        {"overlong version is cut", true, "#ZmExtLimitChkpt " + std::string(40, '7') + "\n" + session, 1, 0,
         "unknown external limit cache format, v = " + std::string(31, '7') + "\n"},
        {"truncated", true, (kHeader + session).substr(0, 60), 0, 0, "error reading external limit checkpoint\n"},
        {"members of the wrong shape are skipped", true,
         std::string(kHeader) + R"({"bad1": 5, "bad2": {"u": "a", "h": 3, "tags": []},
            "bad3": {"u": "a", "h": "b", "tags": "lic"}, "ok": {"u": "a", "h": "b", "tags": ["lic", 5]}})",
         0, 1, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        unlink(checkpointPath().c_str());
        if (r.present) dir_.write("caches/extlimits.txt", r.content);
        // Starts with old text to show that the reader empties the string also when the file is
        // missing or refused.
        std::string text = "stale";
        EXPECT_EQ(vrdReadExtLimitCheckpoint(text), r.readRc);
        EXPECT_EQ(text, r.readRc == 0 ? r.content : "");

        std::unique_ptr<VrdLimitDict> dict;
        const std::string log = constructLogged(dict);
        EXPECT_EQ(sessionCount(*dict), r.sessions);
        // Every session restored in these rows holds "lic" once, so the site count equals the
        // number of sessions. In the last row the 5 among the tags is skipped and the session is
        // kept.
        EXPECT_EQ(limit(*dict, "lic")->siteCount, static_cast<int>(r.sessions));
        if (!r.logged.empty()) {
            EXPECT_NE(log.find(r.logged), std::string::npos) << log;
        }
    }
    // A checkpoint that cannot be read is an error, and nothing is restored.
    unlink(checkpointPath().c_str());
    // A directory under the checkpoint's name fails to read as a file even for a user whom
    // permission bits would not stop.
    mkdir(checkpointPath().c_str(), 0700);
    std::string text;
    EXPECT_NE(vrdReadExtLimitCheckpoint(text), 0);
    EXPECT_TRUE(text.empty());
    rmdir(checkpointPath().c_str());
}

TEST_F(ExternalLimitTest, AFailedCheckpointWriteIsReportedAndKeepsTheOldFile)
{
    VrdLimitDict dict;
    std::string first;
    ASSERT_EQ(dict.ExternalLimitCheckOut("lic", "ann", "ws1", nullptr, first), 0);
    const std::string before = checkpoint();

    // The new file cannot be made: the check-out holds nothing and the old file stays.
    mkdir((checkpointPath() + ".new").c_str(), 0700);
    std::string out;
    EXPECT_EQ(dict.ExternalLimitCheckOut("lic", "bob", "ws2", nullptr, out), 1);
    // The string starts with a fixed text that a caller can tell from "limit exceeded".
    EXPECT_EQ(out.rfind("limit checkpoint not saved: ", 0), 0u) << out;
    EXPECT_EQ(sessionCount(dict), 1u);
    EXPECT_EQ(limit(dict, "lic")->siteCount, 1);
    EXPECT_EQ(checkpoint(), before);

    // A check-in is done in memory; its result tells that the file is behind.
    EXPECT_EQ(dict.ExternalLimitCheckIn(first), 3);
    EXPECT_EQ(sessionCount(dict), 0u);
    EXPECT_EQ(limit(dict, "lic")->siteCount, 0);
    EXPECT_EQ(checkpoint(), before);
    rmdir((checkpointPath() + ".new").c_str());

    // Now the whole spool root is absent, which brings the system's own error text into the
    // reason.
    g_spoolRoot.Set(dir_.file("missing"));
    EXPECT_EQ(dict.ExternalLimitCheckOut("lic", "bob", "ws2", nullptr, out), 1);
    EXPECT_EQ(out, "limit checkpoint not saved: No such file or directory");
    // The tag was free, so only the failed save refused the check-out, and the count it took was
    // given back.
    EXPECT_EQ(limit(dict, "lic")->siteCount, 0);
}

TEST_F(ExternalLimitTest, ListingOfAnEmptyRegistry)
{
    VrdLimitDict dict;
    // The old text must be replaced and not appended to. The blank lines in the expected listing
    // are part of the format.
    std::string out = "old";
    dict.EnumerateAllLimits(out, true, true);
    EXPECT_EQ(out, "{\n \"Limits\": {\n\n\n },\n \"ExternalClients\": {\n }\n\n}\n");
}

TEST_F(ExternalLimitTest, ListingOfOneLimitWithSharesCountsAndASession)
{
    VrdLimitDict dict;
    configure(dict, R"({"Lic": {"SiteMax": 4, "OwnerExceptions": {"ann": 2}, "BladeExceptions": {"b1": 1},
                                "TaggedBlades": "gpu", "Shares": {"film": {"nominal": 0.5}}}})");
    VrdLimit* lic = limit(dict, "lic");
    // One launch by ann on b1 for job 7 under the film project, which gives each count in the
    // listing its 1.
    ASSERT_EQ(lic->TestAndIncr("ann", "b1", key(",film,"), 7, LmtIncrBorrow, 1, 1, time(nullptr), nullptr, nullptr),
              1);
    {
        VrdLimitDict::ScopedLock hold(&dict);
        // Without tags the session shows up under ExternalClients and leaves the limit's counts as
        // they are.
        dict.restoreOneExternalLimitSession("S1", "ann", "ws1", nullptr, "");
    }

    // The part common to both listings. The limit keeps the spelling "Lic" from the configuration
    // although it is looked up as "lic", and maxima that were not configured appear as -1.
    const std::string head =
        "{\n \"Limits\": {\n\n"
        "  \"Lic\": {\n"
        "    \"SiteMaxCounting\": \"perLaunch\",\n"
        "    \"SiteMax\": 4,\n"
        "    \"OwnerMax\": -1,\n"
        "    \"BladeMax\": -1,\n"
        "    \"JobMax\": -1,\n"
        "    \"configItem\": 1,\n"
        "    \"OwnerExceptions\": {\n"
        "         \"ann\": 2\n"
        "    },\n"
        "    \"BladeExceptions\": {\n"
        "         \"b1\": 1\n"
        "    },\n"
        "    \"TaggedBlades\": \"gpu\",\n"
        "      \"SharingBasis\": 4,\n"
        "      \"Shares\": {\n"
        "         \"film\": {\"nominal\": 0.5000, \"reserve\": 0.0000, \"cap\": 1.0000, \"count\": 1},\n"
        "         \"default\": {\"nominal\": 0.5000, \"reserve\": 0.0000, \"cap\": 1.0000, \"count\": 0}\n"
        "      },\n"
        "    \"counts\": {\n"
        "      \"site\": 1,\n"
        "      \"nblades\": 1";
    const std::string tail =
        "\n  }\n },\n \"ExternalClients\": {\n"
        "   \"S1\": {\n"
        "      \"u\": \"ann\", \"h\": \"ws1\", \"p\": \",\", \"tags\": []\n"
        "   }\n }\n\n}\n";
    std::string out;
    // Without the counts flag the block ends after the site and blade totals. With it, the users,
    // hosts and jobs follow, each with what it holds.
    dict.EnumerateAllLimits(out, false, false);
    EXPECT_EQ(out, head + "\n    }" + tail);
    dict.EnumerateAllLimits(out, false, true);
    EXPECT_EQ(out, head +
                       ",\n"
                       "      \"users\": {\n"
                       "         \"ann\": 1\n"
                       "      },\n"
                       "      \"hosts\": {\n"
                       "         \"b1\": 1\n"
                       "      },\n"
                       "      \"jobs\": {\n"
                       "         \"7\": 1\n"
                       "      }\n"
                       "    }" +
                       tail);

    // Shares all dropped while a holder remains: only the default share, counting it.
    configure(dict, R"({"Lic": {"SiteMax": 4}})");
    dict.EnumerateAllLimits(out, false, false);
    // The launch made under film is still running, so its holder moves to the default share and
    // the count stays 1.
    EXPECT_NE(out.find("      \"Shares\": {\n"
                       "         \"default\": {\"nominal\": 0.5000, \"reserve\": 0.0000, \"cap\": 1.0000, \"count\": 1}\n"
                       "      },\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("film"), std::string::npos);
}

TEST_F(ExternalLimitTest, WhichLimitsAreListed)
{
    VrdLimitDict dict;
    // The tag with a quote in it has no settings but still counts as configured. It also forces
    // the listing to escape the name, or the parse below would fail.
    configure(dict, R"({"conf": {"SiteMax": 3}, "q\"t": {}})");
    const long now = static_cast<long>(time(nullptr));
    ASSERT_EQ(limit(dict, "held")->TestAndIncr("bob", "b2", key(","), 8, LmtIncrBorrow, 1, 1, now, nullptr, nullptr), 1);
    // "gone" is taken and released again, which leaves an entry for cat with a count of 0. "idle"
    // exists only because it is looked up.
    ASSERT_EQ(limit(dict, "gone")->TestAndIncr("cat", "b2", key(","), 9, LmtIncrBorrow, 1, 1, now, nullptr, nullptr), 1);
    limit(dict, "gone")->DecrOneLimit("cat", "b2", nullptr, 1, 9);
    limit(dict, "idle");

    // With neither flag, limits that are unconfigured and unheld are left out; either flag alone
    // brings them in.
    struct Row {
        const char* name;
        bool full, counts;
        std::set<std::string> listed;
    } rows[] = {
        {"configured or held", false, false, {"conf", "q\"t", "held"}},
        {"full", true, false, {"conf", "q\"t", "held", "gone", "idle"}},
        {"counts", false, true, {"conf", "q\"t", "held", "gone", "idle"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string out;
        dict.EnumerateAllLimits(out, r.full, r.counts);
        std::string error;
        // The listing is parsed back instead of compared as text, which checks that it is valid
        // JSON and makes the order of the limits irrelevant.
        std::unique_ptr<ZmJsonThing> root(ZmJsonParseBuf(out.c_str(), error));
        ASSERT_NE(root, nullptr) << error << "\n" << out;
        auto* limits = static_cast<ZmJsonDict*>(static_cast<ZmJsonDict*>(root.get())->GetThing("Limits"));
        ASSERT_NE(limits, nullptr);
        std::set<std::string> listed;
        for (auto& member : limits->m_dict) listed.insert(member.first);
        EXPECT_EQ(listed, r.listed);
    }
    // The counts listing dropped the owner that holds nothing any more.
    EXPECT_EQ(limit(dict, "gone")->ownerCounts.count("cat"), 0u);
    EXPECT_EQ(limit(dict, "held")->ownerCounts["bob"], 1);
}

}  // namespace
