// The blade request helpers on real requests made from blade request texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "dispatch/VrdCmdSnapshot.h"
#include "engine/VrdRequest.h"
#include "support/JobModelHarness.h"

namespace {

std::unique_ptr<VrdRequest> BladeRequest(const char* query, const char* stamp = nullptr)
{
    auto req = std::make_unique<VrdRequest>("/task", query, 0.0, nullptr);
    req->SetPeerInfo("bladeA", "10.1.2.3", 0);
    if (stamp != nullptr) req->requestMap["_ZembrelBlade_"] = stamp;
    return req;
}

struct RequestBlade : ::testing::Test {
    VrdQueueEditor& editor = zmtest::QueueEditor();
    void SetUp() override
    {
        // The "(R)" suffix marks a key that a command must ask for. It is stripped from the key
        // list, so "cuda(R)" shows up as ",cuda,", yet it still affects matching.
        auto config = zmtest::ParseDict(R"J({"BladeProfiles": [
            {"ProfileName": "gpu", "UDI": 4, "Provides": ["linux", "cuda(R)"]},
            {"ProfileName": "cpu", "UDI": 1, "Provides": ["linux"]}]})J");
        std::string message;
        // The lock stays held until SetUp returns, so it covers the whole profile update.
        JxScopedLock hold(editor.jobSetLock);
        // This number is the stamp of the cached configuration. Blades send it as hex text without
        // a prefix, so "beef" counts as current in ValidateBladeConfig.
        ASSERT_EQ(editor.CacheBladeProfiles(config.get(), message, 0xbeef), 0);
    }
};

TEST_F(RequestBlade, ProfileInfoAndUDI)
{
    struct Case {
        const char* name;
        const char* query;
        const char* profile;
        float udi;
        const char* keys;
    };
    // Values in the query override the profile one by one: udi=2.5 replaces the 4 of gpu but
    // leaves its keys, and svckeys=a,b replaces the keys of cpu but leaves its UDI of 1. An
    // unknown profile still returns its name, with UDI 0 and no keys.
    const Case cases[] = {
        {"profile's UDI and keys", "q=nextcmd&pnm=gpu", "gpu", 4.0f, ",linux,cuda,"},
        {"blade's udi wins", "q=nextcmd&pnm=gpu&udi=2.5", "gpu", 2.5f, ",linux,cuda,"},
        {"blade's own keys", "q=nextcmd&pnm=cpu&svckeys=a,b", "cpu", 1.0f, ",a,b,"},
        {"unknown profile keeps nothing", "q=nextcmd&pnm=other", "other", 0.0f, ""},
        {"no profile name", "q=nextcmd", "", 0.0f, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = BladeRequest(c.query);
        // The lookup runs before the UDI and keys are read, since it is what copies the profile's
        // data into the request.
        EXPECT_STREQ(req->GetProfileInfo(&editor), c.profile);
        EXPECT_FLOAT_EQ(req->GetUDI(), c.udi);
        EXPECT_EQ(req->providedKeys, c.keys);
    }

    // The profile is fetched once: a later reload does not reach this request.
    auto req = BladeRequest("pnm=cpu");
    EXPECT_STREQ(req->GetProfileInfo(&editor), "cpu");
    // A marker value that a second lookup would overwrite with ",linux,".
    req->providedKeys = "changed";
    EXPECT_STREQ(req->GetProfileInfo(&editor), "cpu");
    EXPECT_EQ(req->providedKeys, "changed");

    // With no query at all the result is an empty string, not null, although profileName itself
    // stays null.
    VrdRequest empty(VrdRequest::VrdReqHttp, nullptr, nullptr, 0.0);
    EXPECT_STREQ(empty.GetProfileInfo(&editor), "");
    EXPECT_EQ(empty.profileName, nullptr);
}

TEST_F(RequestBlade, ValidateBladeConfig)
{
    struct Case {
        const char* name;
        const char* stamp;
        bool current;
    };
    const Case cases[] = {
        {"current stamp", "beef", true},
        {"star is always current", "*anything", true},
        {"stale stamp", "beee", false},
        {"empty stamp", "", false},
        {"missing stamp", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null editor must give the same verdicts, so the stamp comparison cannot depend on the
        // caller passing one.
        for (VrdQueueEditor* given : {&editor, static_cast<VrdQueueEditor*>(nullptr)}) {
            auto req = BladeRequest("q=nextcmd", c.stamp);
            const char* result = req->ValidateBladeConfig(given);
            if (c.current) {
                ASSERT_NE(result, nullptr);
                // Success returns the blade's own stamp text, so "*anything" comes back whole and
                // not as "beef".
                EXPECT_STREQ(result, c.stamp);
                EXPECT_EQ(req->number, 0);
            } else {
                // A refusal is reported three ways: a null result, a message naming the blade, and
                // an error number. Missing, empty and stale stamps are not told apart.
                EXPECT_EQ(result, nullptr);
                EXPECT_EQ(req->payload, "blade profile out of date: bladeA");
                EXPECT_EQ(req->number, 41201);
            }
        }
    }
}

TEST_F(RequestBlade, ServiceKeyTest)
{
    auto req = BladeRequest("q=nextcmd&pnm=cpu");
    req->GetProfileInfo(&editor);
    std::string matching = "linux";
    // The result of a match carries a trailing space, and payload and number keep their initial
    // values.
    EXPECT_EQ(req->TestCmdExprForMatch(matching), "linux ");
    EXPECT_EQ(req->payload, "");
    EXPECT_EQ(req->number, 0);

    std::string other = "windows";
    EXPECT_EQ(req->TestCmdExprForMatch(other), "");
    // On a mismatch the result is empty and the explanation goes to the payload, after two leading
    // spaces.
    EXPECT_EQ(req->payload.substr(0, 2), "  ");
    EXPECT_GT(req->payload.size(), 2u);
    EXPECT_EQ(req->number, 404);

    // The gpu profile provides linux too, but its required cuda key turns away an expression that
    // doesn't name it; "linux&cuda" gets through.
    auto required = BladeRequest("q=nextcmd&pnm=gpu");
    required->GetProfileInfo(&editor);
    std::string plain = "linux";
    EXPECT_EQ(required->TestCmdExprForMatch(plain), "");  // cuda is required
    EXPECT_EQ(required->number, 404);
    std::string both = "linux&cuda";
    EXPECT_NE(required->TestCmdExprForMatch(both), "");
}

TEST_F(RequestBlade, WakeHostInfo)
{
    struct Case {
        const char* name;
        const char* query;
        const char* expected;
    };
    const Case cases[] = {
        {"listening port", "lp=9100", "10.1.2.3:9100"},
        {"zero port", "lp=0", "10.1.2.3:9005"},
        {"negative port", "lp=-4", "10.1.2.3:9005"},
        {"no port", "q=nextcmd", "10.1.2.3:9005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = BladeRequest(c.query);
        // The longest dotted IPv4 address with a five-digit port takes 21 characters and a
        // terminator, so 32 is enough here.
        char buffer[32];
        EXPECT_STREQ(req->FmtWakeHostInfo(buffer), c.expected);
        req->requestMap["lp"] = "1234";  // read once per request
        // The first answer is kept even when it was the fallback: the case without a port still
        // gives 9005 here, not 1234.
        EXPECT_STREQ(req->FmtWakeHostInfo(buffer), c.expected);
    }
}

TEST_F(RequestBlade, StunSubstitutionKeepsTheLength)
{
    auto req = BladeRequest("q=x");
    req->SetPeerInfo("b", "1.2.3.4", 0);
    const std::string reply = "HTTP/1.1 200 OK\r\nX-Zembrel-STUN: AAA.AAA.AAA.AAA\r\n\r\n{}";
    EXPECT_EQ(req->SetTmpPayloadSubstSTUN(reply), 0);
    EXPECT_EQ(req->number, 10);
    EXPECT_EQ(req->payload, "HTTP/1.1 200 OK\r\nX-Zembrel-STUN: 1.2.3.4        \r\n\r\n{}");
    EXPECT_EQ(req->payload.size(), reply.size());

    // Without a placeholder the call returns -1 but still stores the reply unchanged as the
    // payload.
    EXPECT_EQ(req->SetTmpPayloadSubstSTUN("HTTP/1.1 200 OK\r\n\r\n"), -1);
    EXPECT_EQ(req->payload, "HTTP/1.1 200 OK\r\n\r\n");
}

// The exit figures are read by name among whatever else the report carries; a figure the
// report leaves out keeps what the snapshot held.
TEST(RequestExitFigures, ReadByNameAmongOtherParameters)
{
    // The expected numbers describe the snapshot after the report, including figures carried from
    // earlier rows, so the order of rows matters. In the second row maxvsz is absent and stays
    // 4096 from the first. Lookalike names such as maxcpu0 and tuse carry 9, which would surface
    // if names were matched by prefix.
    struct Case {
        const char* name;
        const char* query;
        double maxcpu, maxrss, maxvsz, secs, tsys, tuser;
    } cases[] = {
        {"all six", "maxcpu=1.5&maxrss=2048&maxvsz=4096&secs=12.5&tsys=0.5&tuser=11.5", 1.5, 2048, 4096,
         12.5, 0.5, 11.5},
        {"among neighbours",
         "max=9&maxcpu0=9&maxcpu=2&maxrs=9&maxrss=3&maxrssx=9&q=exit&rc=1&sec=9&secs=4&secsx=9&t=9&"
         "tsys=5&tsysx=9&tuse=9&tuser=6&tuserx=9&zz=9",
         2, 3, 4096, 4, 5, 6},
        {"only the last", "cid=3&tuser=7.25", 2, 3, 4096, 4, 5, 7.25},
        {"none", "cid=3&q=exit", 2, 3, 4096, 4, 5, 7.25},
        {"first and last only", "aaa=1&maxcpu=8&zzz=1", 8, 3, 4096, 4, 5, 7.25},
    };
    // The snapshot goes from one case's report to the next, as figures carry over.
    std::unique_ptr<VrdCmdSnapshot> carried;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrdRequest req("/task", c.query, 0.0, nullptr);
        // The first pass hands over a null snapshot, so ReadCmdFigures has to create one itself.
        req.cmdSnapshot = std::move(carried);
        // The return value is the snapshot's secs, even when the report has none:
        // "cid=3&tuser=7.25" still returns 4.
        EXPECT_EQ(req.ReadCmdFigures(), c.secs);
        ASSERT_NE(req.cmdSnapshot, nullptr);
        EXPECT_EQ(req.cmdSnapshot->maxcpu, c.maxcpu);
        EXPECT_EQ(req.cmdSnapshot->maxrss, c.maxrss);
        EXPECT_EQ(req.cmdSnapshot->maxvsz, c.maxvsz);
        EXPECT_EQ(req.cmdSnapshot->secs, c.secs);
        EXPECT_EQ(req.cmdSnapshot->tsys, c.tsys);
        EXPECT_EQ(req.cmdSnapshot->tuser, c.tuser);
        carried = std::move(req.cmdSnapshot);
    }
}

}  // namespace
