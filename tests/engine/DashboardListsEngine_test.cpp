// The dashboard's lists and job details through the real engine over HTTP: a logged-in
// user's "My Jobs" list, a guest's list of every job, the blade list, and the job details
// of a spooled job, plain and compressed.
#include <gtest/gtest.h>


#include <chrono>
#include <string>
#include <thread>

#include "tests/support/BladeStatusServer.h"
#include "tests/support/EngineProcess.h"
#include "tests/support/HttpReplyText.h"
#include "tests/support/TestUser.h"
#include "tests/support/Gunzip.h"

namespace {

using zmtest::BodyOf;
using zmtest::HeaderValue;
using zmtest::JidOf;
using zmtest::StatusOf;

// These ids are given to the engine at start together with their users, and a request then names
// one in "zsid" to act as that user. A request without it is a guest's.
constexpr char kAdaSession[] = "5f00-100007f-1";  // administrator
constexpr char kTessSession[] = "5f00-100007f-2";

// The title is pasted into the JSON unescaped, so it must hold no quotes or backslashes. The two
// frames differ in their last argument, which lets a test tell their tasks apart.
std::string Job(const char* title)
{
    return std::string("{\"title\": \"") + title +
           "\", \"subtasks\": [\n"
           "   {\"title\": \"Frame 1\", \"cmds\": [{\"argv\": [\"render\", \"-f\", \"1\"]}]},\n"
           "   {\"title\": \"Frame 2\", \"cmds\": [{\"argv\": [\"render\", \"-f\", \"2\"]}]}]}\n";
}

// Extra header lines must bring their own CRLF, since the blank line that ends the request follows
// directly.
std::string Get(const std::string& target, const std::string& headers = "")
{
    return "GET " + target + " HTTP/1.1\r\nConnection: close\r\n" + headers + "\r\n";
}

// The job ids of a job listing's rows, in listing order.
std::string Jids(const std::string& listing)
{
    std::string ids;
    for (size_t at = listing.find("\"jid\":"); at != std::string::npos;
         at = listing.find("\"jid\":", at + 1)) {
        // 6 is the length of "jid": with its quotes and colon; blanks after it are skipped. A
        // listing with "jid": 12 and then "jid": 7 gives "12,7", and one without rows gives an
        // empty string.
        const size_t start = listing.find_first_not_of(' ', at + 6);
        const size_t end = listing.find_first_not_of("0123456789", start);
        if (!ids.empty()) ids += ",";
        ids += listing.substr(start, end - start);
    }
    return ids;
}

using zmtest::Gunzip;

// Starts an engine that knows three logins and holds two jobs of different owners, so that a list
// can be seen to leave out somebody else's job. Tests add the blades they need themselves.
class DashboardListsEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZM_SKIP_WITHOUT_TEST_USER();
        // Written before the start, so that the engine has the logins and its one administrator
        // from the beginning.
        ASSERT_TRUE(engine.SetCrewsConfig(
            "{ \"Crews\": { \"ValidLogins\": [\"ada\", \"tess\", \"uma\"], "
            "\"Administrators\": [\"ada\"] } }\n"));
        // Only ada and tess get a session; uma appears just as a job owner.
        ASSERT_TRUE(engine.Start({std::string("--testsession=ada@") + kAdaSession,
                                  std::string("--testsession=tess@") + kTessSession}))
            << engine.Log();
        // The order matters: uma's job is spooled second and is therefore the newer one, which the
        // expected lists put first.
        tessJob = Spool("tess", "shots");
        umaJob = Spool("uma", "plates");
    }

    std::string Spool(const char* owner, const char* title)
    {
        const std::string reply = engine.Exchange(zmtest::PostRequest(
            std::string("/Zembrel/spool?jobOwner=") + owner + "&blocking=1", Job(title),
            "application/json"));
        EXPECT_EQ(StatusOf(reply), 200) << reply;
        const std::string jid = JidOf(BodyOf(reply));
        EXPECT_FALSE(jid.empty()) << reply;
        // Waits until the engine has logged the job as loaded, so that a test doesn't query for it
        // too early. The checks are EXPECTs because the method returns a value, so a failed spool
        // can yield an empty id.
        EXPECT_TRUE(engine.WaitForLog("job Loaded J" + jid + " for " + owner)) << engine.Log();
        return jid;
    }

    zmtest::EngineProcess engine;
    std::string tessJob, umaJob;
};

TEST_F(DashboardListsEngine, JobAndBladeLists)
{
    // An INSERT that works yields no text here, so anything else is an error message worth
    // showing.
    ASSERT_EQ(engine.PsqlText("INSERT INTO blade (name, ipaddr, port) VALUES "
                              "('rack1', '127.0.0.1', 9005)"),
              "");
    const std::string tess = std::string("&zsid=") + kTessSession;
    struct Case {
        const char* name;
        std::string target;
        std::string jids;  // of a job list, newest first
        const char* contains;  // of a blade list
    };
    // The row for the job id list names tess's job first but expects uma's: with "trunc=1" one row
    // is left, and it is the newest rather than the first one named. The two "My Jobs" rows differ
    // only in the session.
    const Case cases[] = {
        // The filter's name is its file name, "My%20Jobs.joblist", encoded once more in a URL.
        {"My Jobs of a logged-in user",
         "/Zembrel/monitor?q=jobs&filter=My%2520Jobs.joblist" + tess, tessJob, nullptr},
        {"a guest's My Jobs has nobody's jobs", "/Zembrel/monitor?q=jobs&filter=My%2520Jobs.joblist",
         "", nullptr},
        {"a guest without a filter sees every job", "/Zembrel/monitor?q=jobs",
         umaJob + "," + tessJob, nullptr},
        {"a logged-in user without a filter too", "/Zembrel/monitor?q=jobs" + tess,
         umaJob + "," + tessJob, nullptr},
        {"by owner", "/Zembrel/monitor?q=jobs&owner=uma", umaJob, nullptr},
        {"by job id list, one row", "/Zembrel/monitor?q=jobs&jidlist=" + tessJob + "," + umaJob +
                                        "&trunc=1",
         umaJob, nullptr},
        {"blades", "/Zembrel/monitor?q=blades", "", "\"name\":\"rack1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = engine.Exchange(Get(c.target));
        ASSERT_EQ(StatusOf(reply), 200) << reply;
        const std::string body = BodyOf(reply);
        // rfind() with position 0 can match only at the very start, so this tests how the body
        // begins without searching the rest.
        EXPECT_EQ(body.rfind("{\"rc\" : 0, \"rows\" : [", 0), 0u) << body;
        // A null "contains" marks a job list, whose ids must match exactly in number and order. An
        // empty "jids" then demands a list without rows, not an unchecked one.
        if (c.contains == nullptr) {
            EXPECT_EQ(Jids(body), c.jids) << body;
        } else {
            EXPECT_NE(body.find(c.contains), std::string::npos) << body;
        }
    }
}

TEST_F(DashboardListsEngine, JobDetailsAndTree)
{
    // Sent without a session and without Accept-Encoding: a guest may read the details of tess's
    // job, and the reply is plain text that can be compared below.
    const std::string details =
        engine.Exchange(Get("/Zembrel/monitor?q=jobdetails&jid=" + tessJob));
    ASSERT_EQ(StatusOf(details), 200) << details;
    const std::string body = BodyOf(details);
    EXPECT_EQ(body.rfind("{\"rc\": 0, \"jid\": " + tessJob + ", \"jinfo\": {", 0), 0u) << body;
    // The graph's first edge leads from 0, the job itself, to task 1, its first frame. The pattern
    // leaves the outer array open because more edges may follow.
    for (const char* member : {"\"title\": \"Frame 1\"", "\"title\": \"Frame 2\"",
                               "\"owner\": \"tess\"", "\"graph\": [[0, 1, \"child\"]"})
        EXPECT_NE(body.find(member), std::string::npos) << member << " in " << body;

    // Compressed for a client that takes gzip, the same text.
    const std::string zipped = engine.Exchange(
        Get("/Zembrel/monitor?q=jtree&jid=" + tessJob, "Accept-Encoding: gzip\r\n"));
    ASSERT_EQ(StatusOf(zipped), 200) << zipped;
    // Checked before unpacking, so that the comparison can't be reached with an uncompressed reply
    // going unnoticed.
    EXPECT_EQ(HeaderValue(zipped, "Content-Encoding"), "gzip");
    // The first blank line ends the head, and the 4 skips its two CRLFs. Compressed data may
    // contain the same bytes, but only later in the reply.
    const size_t start = zipped.find("\r\n\r\n") + 4;
    // "jtree" with no further options must give the same text as "jobdetails", so one comparison
    // covers both the compression and the two query names.
    EXPECT_EQ(Gunzip(zipped.substr(start)), body);

    // "gzip=0" wins over the Accept-Encoding header, so the body can be searched directly.
    // "flat=1" gives a "tasks" array in place of nested "children", "graph=0" drops the edges and
    // "notes=1" adds the notes.
    const std::string flat = BodyOf(engine.Exchange(
        Get("/Zembrel/monitor?q=jtree&flat=1&graph=0&notes=1&gzip=0&jid=" + tessJob,
            "Accept-Encoding: gzip\r\n")));
    EXPECT_NE(flat.find("\"tasks\": [{"), std::string::npos) << flat;
    EXPECT_EQ(flat.find("\"children\""), std::string::npos) << flat;
    EXPECT_EQ(flat.find("\"graph\""), std::string::npos) << flat;
    EXPECT_NE(flat.find("\"notes\": ["), std::string::npos) << flat;

    // The id lies far above those of the two jobs spooled here. The error is a 500 whose body
    // names the id asked for.
    const std::string unknown = engine.Exchange(Get("/Zembrel/monitor?q=jobdetails&jid=999999"));
    EXPECT_EQ(StatusOf(unknown), 500) << unknown;
    EXPECT_NE(BodyOf(unknown).find("no such job: 999999"), std::string::npos) << unknown;

    // Task 1 is the first frame, so its command must end in "1"; the second frame's would end in
    // "2".
    const std::string task =
        engine.Exchange(Get("/Zembrel/monitor?q=taskdetails&tid=1&jid=" + tessJob));
    ASSERT_EQ(StatusOf(task), 200) << task;
    EXPECT_NE(BodyOf(task).find("\"argv\": [\"render\", \"-f\", \"1\"]"), std::string::npos)
        << task;
}

// The probe asks a given address only where a blade is: a blade of the registry here, whose
// address is not the one the database has for the blade asked about.
TEST_F(DashboardListsEngine, BladeDetailsProbe)
{
    // Plays the blade: it answers a probe with this JSON and records the requests it gets, so the
    // test can also prove that no probe was sent.
    zmtest::BladeStatusServer blade("{\"ok\": true}");
    ASSERT_TRUE(blade.ok());
    // Registers "pulser/127.0.0.1" (the pulse itself is refused for its missing profile);
    // the second pulse, a snapshot interval later, makes the snapshot that holds it.
    const std::string pulse = Get("/Zembrel/btrack?q=bpulse&hnm=pulser&sa=1,1,1&nCPUs=1");
    engine.Exchange(pulse);
    // Must stay longer than the engine's snapshot interval. With a shorter pause the second pulse
    // would make no new snapshot, and the registered blade would stay unknown to the probe.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    engine.Exchange(pulse);
    ASSERT_EQ(engine.PsqlText("INSERT INTO blade (name, ipaddr, port) VALUES ('far', "
                              "'127.0.0.9', " + std::to_string(blade.port()) + ")"),
              "");
    struct Case {
        const char* name;
        std::string query;
        int status;
        const char* contains;
        // The count adds up over the table, so the order of the rows matters. It rises to 1 at the
        // registered address and must stay there, which means the last two rows sent nothing.
        size_t probes;  // requests the blade got so far
    };
    // A refused probe isn't an error: the reply is still 200 with the blade's details, just
    // without a probe result. The last row has the registered address but no "vers", and that
    // alone keeps the blade from being asked.
    const Case cases[] = {
        {"no blade", "", 400, "{\"rc\": 2, \"msg\": \"no b=bladename parameter given\"}", 0},
        {"an unknown blade", "&b=nope", 404, "{\"rc\": 2, \"msg\": \"no blade entry found\"}", 0},
        {"the database's address has no blade", "&b=far&probe=1", 200, "\"rc\": 0, \"timestamp\": ",
         0},
        {"a registered blade's address", "&b=far/127.0.0.1&vers=1&probe=1", 200,
         ",\n\n \"bladeprobe\": {\"ok\": true}}", 1},
        {"an address of no blade", "&b=far/127.0.0.2&vers=1&probe=1", 200, "\"timestamp\": ", 1},
        {"a given address without vers", "&b=far/127.0.0.1&probe=1", 200, "\"timestamp\": ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = engine.Exchange(Get("/Zembrel/monitor?q=bdetails" + c.query));
        EXPECT_EQ(StatusOf(reply), c.status) << reply;
        EXPECT_NE(reply.find(c.contains), std::string::npos) << reply;
        EXPECT_EQ(blade.Requests().size(), c.probes);
    }
}

TEST_F(DashboardListsEngine, EngineLogHeadAndTail)
{
    const std::string ada = std::string("&zsid=") + kAdaSession;
    const std::string head = engine.Exchange(Get("/Zembrel/monitor?q=enginelog&head=40" + ada));
    ASSERT_EQ(StatusOf(head), 200) << head;
    // Read after the request, by which time the log may have grown. That doesn't matter for the
    // head, as new lines go to the end and the first 40 bytes stay the same.
    const std::string log = engine.Log();
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), log.substr(0, 40));
    const std::string tail = engine.Exchange(Get("/Zembrel/monitor?q=enginelog&tail=30" + ada));
    ASSERT_EQ(StatusOf(tail), 200) << tail;
    // Only the length is compared, because lines may be logged between the request and a later
    // look at the log, and the last 30 bytes would then differ.
    EXPECT_EQ(tail.size() - (tail.find("\r\n\r\n") + 4), 30u) << tail;
    // The same request as the first one but without ada's session: a guest gets 403 instead of the
    // log.
    EXPECT_EQ(StatusOf(engine.Exchange(Get("/Zembrel/monitor?q=enginelog&head=40"))), 403);
}

}  // namespace
