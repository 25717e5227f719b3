// The site menus handler on requests parsed as the intake parses them: what each (id, login)
// gets back, or the command line it queues to the shipper; the command line read back by the
// runner's tokenizer; "menus.config" failures; the stock file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "engine/VrdRequest_testutil.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmTokens.h"
#include "queue/VrdShipper.h"
#include "support/BareEngine.h"
#include "support/ConfigText.h"
#include "support/LogCapture.h"
#include "users/VrdUsers.h"
#include "users/ZmSiteExecMenu.h"
#include "users/ZmUserInfo.h"

// Drives the menu handler with real request text over a connected pair and checks what comes out
// of either end: a reply to the client, or a request left in a shipper that has no workers. The
// suite setup installs crew definitions in the one shared engine through the peer class, and each
// test then writes or removes the menu file in that engine's directory before it sends requests.
// Run hides the change of ownership, so a test sees only the reply bytes and the queued request.
// The remaining tests work without a connection: one sends command lines through the tokenizer and
// back, the other parses the shipped configuration text.
class VrdEventMasterTestPeer {
public:
    static void SetUsers(VrdEventMaster* engine, std::unique_ptr<VrdUsers> users)
    {
        engine->users = std::move(users);
    }
};

namespace {

// A shipper without workers: what the handler queues stays in its inbox for the test.
class CapturingShipper : public VrdShipper {
public:
    CapturingShipper() : VrdShipper("xmuReply", nullptr, 0, false, nullptr) {}
    // The oldest queued request, taken out; null when none.
    std::unique_ptr<VrdRequest> Take()
    {
        // The lock is held across the emptiness check and the removal, so both see the same queue.
        JxScopedLock hold(&inbox.lock);
        if (inbox.queue.empty()) return nullptr;
        // The queue holds plain pointers, so the request gets its owner here before pop_front
        // drops the entry. After the pop the caller is the one responsible for freeing it.
        std::unique_ptr<VrdRequest> taken(inbox.queue.front());
        inbox.queue.pop_front();
        return taken;
    }
};

// All three logins are valid, but zed belongs to no named crew. That lets the table below tell a
// refusal by crew name from an admission by the login pattern "z?d".
const char kCrews[] = R"({ "Crews": {
    "ValidLogins": ["ann", "pat", "zed"], "Administrators": ["ann"], "Painters": ["pat"] } })";

// The raw string leaves the backslashes to the configuration parser, so the third element of the
// first entry reads as q"uo\te. The leading "#" line and the trailing commas are part of the input
// and must be accepted, or no row of the table could succeed. The bare text between the entries
// has to be skipped for the titles after it to be found.
const char kMenus[] = R"(# site menus of the test
{
    "job": [
        {"title": "open", "exec": ["/bin/echo", "a b", "q\"uo\\te"]},
        {"title": "open", "exec": ["/bin/second"]},
        "not an entry",
        {"title": "admins", "crews": ["Administrators"], "exec": ["adm"]},
        {"title": "anyone", "crews": ["Administrators", ""], "exec": ["any"]},
        {"title": "open crews", "crews": [], "exec": ["oc"]},
        {"title": "painters", "crews": ["Painters"], "exec": ["paint"]},
        {"title": "pattern", "crews": ["z?d"], "exec": ["pat"]},
        {"title": "odd crews", "crews": [5, {}], "exec": ["z"]},
        {"title": "no exec", "exec": []},
        {"title": "numbers", "exec": [1, 2]},
        {"title": "exec text", "exec": "/bin/true"},
        {"title": "mixed", "exec": [7, "x", {"a": 1}, "y"]},
        {"title": "a:b", "exec": ["colon"]},
        {"exec": ["untitled"]},
    ],
    "": [{"title": "blank type", "exec": ["bt"]}],
    "not a list": {"title": "x", "exec": ["nl"]},
})";

class ZmSiteExecMenuTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zmtest::BareEngine& bare = zmtest::BareEngine::Shared();
        auto users = std::make_unique<VrdUsers>(bare.dir().path() + "/users/");
        std::string message;
        std::unique_ptr<ZmJsonDict> crews = zmtest::ParseConfigDict(kCrews, "crews.config");
        // Zero means success, with the reason in message otherwise. The crews are built before the
        // hand-over to the engine, because the local pointer is empty after the move.
        ASSERT_EQ(users->RebuildCrewDefs(crews.get(), message), 0) << message;
        VrdEventMasterTestPeer::SetUsers(bare.engine(), std::move(users));
    }

    // The directory belongs to the shared engine, so a file written by one test is still there for
    // the next one. A test that depends on the contents must write them itself.
    static void WriteMenus(const std::string& text)
    {
        zmtest::BareEngine::Shared().dir().write("menus.config", text);
    }

    // Runs "GET /Zembrel/menu?<query>" for login (null: a guest) through the handler.
    // Returns what the client received; *queued gets the request handed to the shipper.
    std::string Run(const std::string& query, ZmUserInfo* user,
                    std::unique_ptr<VrdRequest>* queued)
    {
        // The query goes into the request line unencoded. A space would end the request target
        // early, so callers write "%20" for it.
        zmtest::RequestOnPair pair("GET /Zembrel/menu?" + query + " HTTP/1.1\r\n\r\n", engine);
        EXPECT_TRUE(pair.request->IsComplete());
        EXPECT_TRUE(pair.request->ParseRequest());
        // The login is set directly instead of being derived from the request. The pointer refers
        // to a member of the fixture, which outlives the request.
        pair.request->user = user;
        handler.HandleRequest(pair.request, nullptr);
        *queued = shipper.Take();
        if (*queued) {
            pair.request = nullptr;  // the shipper's now
            (*queued)->ClearRequest(false, true, false);  // closes the client's connection
        } else {
            pair.request = nullptr;  // freed by the handler
        }
        // The loop below stops only when read returns zero or an error, so the engine's end of the
        // connection must be closed by now. Both branches above see to that: ClearRequest closes
        // it for a queued request, and the handler has finished with an answered one.
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(pair.peerFd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        return got;
    }

    // Members are built in this order and destroyed in reverse, so the handler gets an initialized
    // engine pointer and is gone before the shipper it points to.
    VrdEventMaster* engine = zmtest::BareEngine::Shared().engine();
    CapturingShipper shipper;
    ZmSiteExecMenu handler{"xmuQueue", 0, engine, &shipper};
    ZmUserInfo ann{"ann", 15};
    ZmUserInfo pat{"pat", 3};
    ZmUserInfo zed{"zed", 3};
};

TEST_F(ZmSiteExecMenuTest, RequestsTable)
{
    WriteMenus(kMenus);
    // The names count the position of the colon, not the length of the type: 62 letters put the
    // colon at character 63, and 63 letters put it at 64. The first is still read as a type and
    // looked up, the second is refused as malformed.
    const std::string type63(62, 't');
    const std::string type64(63, 't');
    struct Case {
        const char* name;
        std::string query;
        ZmUserInfo* user;
        int status;           // 0: queued to the shipper
        std::string answer;   // the body without its line end, or the queued command line
        std::string logged;   // a part of the log
    };
    // The quoting is easiest to follow in the row with two equal titles. The element q"uo\te is
    // written as "q", then \", then "uo", then \\, then "te", with nothing between the pieces.
    // Quoted runs and escaped characters that touch form one word, and only the space between
    // elements separates words.
    const Case cases[] = {
        {"guest", "id=job:open", nullptr, 424, kZmMenuNoLoginReply,
         "missing login for menu exec from 127.0.0.1"},
        {"no id", "q=x", &ann, 400, kZmMenuNoIdReply,
         "missing menu exec identifier from 127.0.0.1"},
        {"empty id", "id=", &ann, 400, kZmMenuNoIdReply, "missing menu exec identifier"},
        {"no colon", "id=job", &ann, 400, kZmMenuMalformedIdReply,
         "malformed menu exec identifier from 127.0.0.1: job"},
        {"colon as 64th character", "id=" + type64 + ":open", &ann, 400,
         kZmMenuMalformedIdReply, "malformed menu exec identifier"},
        {"colon as 63rd character", "id=" + type63 + ":open", &ann, 200, kZmMenuUnknownTypeText,
         "menu type '" + type63 + "' not found"},
        {"first of two equal titles, each element one word", "id=job:open", &pat, 0,
         R"("/bin/echo" "a b" "q"\""uo"\\"te")", "menu handler request from pat: job, 'open'"},
        {"titles compare by case", "id=job:Open", &ann, 200, kZmMenuUnknownTitleText,
         "menu title 'Open' not found"},
        {"crew refuses", "id=job:admins", &pat, 200, kZmMenuDeniedText,
         "menu 'admins' denied pat by crews"},
        {"crew admits", "id=job:admins", &ann, 0, "\"adm\"", ""},
        {"an empty crew entry admits everyone", "id=job:anyone", &pat, 0, "\"any\"", ""},
        {"an empty crews list admits everyone", "id=job:open%20crews", &zed, 0, "\"oc\"", ""},
        {"named crew", "id=job:painters", &pat, 0, "\"paint\"", ""},
        {"named crew refuses", "id=job:painters", &zed, 200, kZmMenuDeniedText, ""},
        {"login pattern", "id=job:pattern", &zed, 0, "\"pat\"", ""},
        {"crews without texts refuse", "id=job:odd%20crews", &ann, 200, kZmMenuDeniedText, ""},
        {"empty exec", "id=job:no%20exec", &ann, 200,
         "no 'exec' action for menu title 'no exec'\n",
         "no 'exec' action for menu title 'no exec'"},
        {"exec without texts", "id=job:numbers", &ann, 200,
         "no 'exec' action for menu title 'numbers'\n", ""},
        {"exec not a list", "id=job:exec%20text", &ann, 200,
         "no 'exec' action for menu title 'exec text'\n", ""},
        {"non-text exec elements skipped", "id=job:mixed", &ann, 0, "\"x\" \"y\"", ""},
        {"title after the first colon", "id=job:a:b", &ann, 0, "\"colon\"", ""},
        {"empty title is a missing title", "id=job:", &ann, 0, "\"untitled\"", ""},
        {"empty type", "id=:blank%20type", &ann, 0, "\"bt\"", ""},
        {"type not a list", "id=not%20a%20list:x", &ann, 200, kZmMenuUnknownTypeText,
         "menu type 'not a list' not found"},
        {"unknown type", "id=tools:x", &ann, 200, kZmMenuUnknownTypeText, ""},
    };
    for (const Case& c : cases) {
        // A new capture for each row keeps a message of an earlier row from satisfying the log
        // check of a later one.
        zmtest::LogCapture log(kZmLogDebug);
        std::unique_ptr<VrdRequest> queued;
        const std::string got = Run(c.query, c.user, &queued);
        if (c.status == 0) {
            // This has to be an assertion that ends the test, since the lines after it dereference
            // the request.
            ASSERT_TRUE(queued != nullptr) << c.name << "\n" << got;
            EXPECT_EQ(queued->type, VrdRequest::VrdReqMenuExec) << c.name;
            EXPECT_EQ(queued->payload, c.answer) << c.name;
            EXPECT_EQ(got, "") << c.name;
        } else {
            EXPECT_TRUE(queued == nullptr) << c.name;
            // Thirteen characters cover "HTTP/1.1 " (nine), a three-digit status and the space
            // after it, so the reason phrase is left out of the comparison.
            EXPECT_EQ(got.compare(0, 13, "HTTP/1.1 " + std::to_string(c.status) + " "), 0)
                << c.name << "\n" << got;
            // The reply adds CR LF to the text even when the text has its own line end. The "no
            // 'exec' action" bodies therefore finish with "\n\r\n".
            EXPECT_EQ(zmtest::BodyOf(got), c.answer + "\r\n") << c.name;
            if (c.status == 200) {
                EXPECT_EQ(zmtest::HeaderValue(got, "Content-Type"), "text/plain; charset=utf-8")
                    << c.name;
            }
        }
        EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.name << "\n" << log.Text();
    }
}

// Every element comes back from the runner's split (double quote, backslash escape) as it
// was, whatever bytes it holds.
TEST_F(ZmSiteExecMenuTest, CommandLineSplitsBackToTheElements)
{
    const std::vector<std::vector<std::string>> cases = {
        {"/bin/echo", "two words", " padded "},
        {"q\"uote", "\"", "\"\"", "\"lead", "trail\""},
        {"back\\slash", "\\", "end\\", "\\\"", "\\\\n"},
        {"new\nline", "tab\tbed", std::string("c\x01trl\x7f", 6), "cr\r", "\\u0001"},
        {"'single'", "$HOME `x` ;|&", "caf\xc3\xa9", "a=b c"},
    };
    for (const std::vector<std::string>& elements : cases) {
        ZmJsonList exec;
        for (const std::string& e : elements) exec.m_list.push_back(new ZmJsonString(e));
        const std::string line = ZmMenuCommandLine(exec);
        ASSERT_FALSE(line.empty());
        // The runner chooses the double quote as quote character by the first byte.
        EXPECT_EQ(line[0], '"') << line;
        // The quote and escape characters given here must match those ZmMenuCommandLine writes.
        // Comparing whole lists also catches an element split in two or two elements run together,
        // which a comparison of the joined text could miss.
        ZmTokenList words;
        zmTokenize(line, words, nullptr, 0, '"', '\\');
        EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), elements) << line;
    }
}

TEST_F(ZmSiteExecMenuTest, ConfigurationFailuresAnswerTheirText)
{
    struct Case {
        const char* name;
        const char* text;  // null: no file
        const char* body;  // a part of the reply body
    };
    // The second text closes a list with a brace and fails in the parser. The third is well formed
    // but has a list at the top, so it tests the check on the type of the result.
    const Case cases[] = {
        {"missing", nullptr, "menus.config"},
        {"does not parse", "{ \"job\": [ }", "menus.config"},
        {"not a dictionary", "[ 1, 2 ]", "menus.config"},
    };
    for (const Case& c : cases) {
        const std::string path = zmtest::BareEngine::Shared().dir().file("menus.config");
        // Removes what an earlier row or test left behind, which the "missing" row depends on. The
        // result is ignored because the file may not exist.
        unlink(path.c_str());
        if (c.text != nullptr) WriteMenus(c.text);
        zmtest::LogCapture log(kZmLogInfo);
        std::unique_ptr<VrdRequest> queued;
        const std::string got = Run("id=job:open", &ann, &queued);
        EXPECT_TRUE(queued == nullptr) << c.name;
        // A configuration failure is reported as an ordinary 200 reply whose body carries the
        // error text, not as an HTTP error status.
        EXPECT_EQ(got.compare(0, 13, "HTTP/1.1 200 "), 0) << c.name << "\n" << got;
        const std::string body = zmtest::BodyOf(got);
        EXPECT_NE(body.find(c.body), std::string::npos) << c.name << "\n" << body;
        const std::string logged = log.Text();
        const size_t at = logged.find("loading menus.config failed: ");
        // The position is the starting point of the next search, so the test stops here when the
        // line is absent.
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << logged;
        EXPECT_NE(logged.find(c.body, at), std::string::npos) << c.name << "\n" << logged;
    }
}

// The stock file is an empty dictionary, and its example, uncommented, is a valid entry.
TEST(ZmSiteExecMenuStock, EmptyWithAWorkingExample)
{
    const std::string text = zmtest::ScratchDir::read(ZM_SOURCE_DIR "/config/menus.config");
    std::unique_ptr<ZmJsonDict> stock = zmtest::ParseConfigDict(text, "menus.config");
    ASSERT_TRUE(stock != nullptr);
    EXPECT_TRUE(stock->m_dict.empty());

    std::string example;
    // The example is located by its exact indentation, comment sign and key. Reformatting that
    // line in the stock file makes the next assertion fail.
    size_t start = text.find("    # \"job\"");
    ASSERT_NE(start, std::string::npos);
    for (size_t at = start; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        // Erasing two characters at offset 4 drops the "# " and keeps the indentation, so `    #
        // "job"` becomes `    "job"`. Lines without that prefix, such as a closing brace at the
        // margin, pass through unchanged.
        if (line.compare(0, 6, "    # ") == 0) line.erase(4, 2);
        example += line + "\n";
        // On a last line without a newline, end is npos and end + 1 would wrap to 0 and restart
        // the scan, so the position is set to the end of the text instead.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    std::unique_ptr<ZmJsonDict> uncommented =
        zmtest::ParseConfigDict(text.substr(0, start) + example, "menus.config");
    ASSERT_TRUE(uncommented != nullptr);
    // A dynamic_cast of a null pointer gives null, so one check covers both an absent key and a
    // value of another type. Requiring exactly one entry makes the index 0 below valid, and also
    // means a second example in the stock file would fail here.
    auto* job = dynamic_cast<ZmJsonList*>(uncommented->GetThing("job"));
    ASSERT_TRUE(job != nullptr && job->m_list.size() == 1);
    auto* entry = dynamic_cast<ZmJsonDict*>(job->m_list[0]);
    ASSERT_TRUE(entry != nullptr);
    auto* exec = dynamic_cast<ZmJsonList*>(entry->GetThing("exec"));
    ASSERT_TRUE(exec != nullptr);
    // The expected line repeats the stock example word for word, so a change to the example's
    // command has to be made here too.
    EXPECT_EQ(ZmMenuCommandLine(*exec),
              "\"/usr/local/zembrel/menus/share-usage\" \"--share\" \"/render/out\"");
}

}  // namespace
