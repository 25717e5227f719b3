// Status datagrams on the real engine: a report from this host reaches the job's subscriber
// and the task's row, one from another address that no blade has is dropped; and at shutdown
// a held long poll ends with its connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/support/EngineProcess.h"
#include "tests/support/HttpReplyText.h"
#include "tests/support/LongPoll.h"
#include "tests/support/TestUser.h"

namespace {

using zmtest::BodyOf;
using zmtest::JidOf;
using zmtest::StatusOf;

constexpr char kSessionId[] = "5f00-100007f-2";  // tess, a plain login

const char kJob[] =
    "{\"title\": \"shots\", \"subtasks\": [\n"
    "   {\"title\": \"Frame 1\", \"cmds\": [{\"argv\": [\"render\", \"-f\", \"1\"]}]},\n"
    "   {\"title\": \"Frame 2\", \"cmds\": [{\"argv\": [\"render\", \"-f\", \"2\"]}]}]}\n";

using zmtest::LongPoll;

// Sends one datagram from source (a loopback address) to the engine's port.
bool SendDatagram(const char* source, int port, const std::string& datagram)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    const bool sent =
        bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) == static_cast<ssize_t>(datagram.size());
    close(s);
    return sent;
}

class StatusBulletinEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZM_SKIP_WITHOUT_TEST_USER();
        ASSERT_TRUE(engine_.SetCrewsConfig("{ \"Crews\": { \"ValidLogins\": [\"tess\"] } }\n"));
        ASSERT_TRUE(engine_.Start({std::string("--testsession=tess@") + kSessionId}))
            << engine_.Log();
    }

    std::string Subscription(const std::string& query) const
    {
        return "/Zembrel/monitor?q=subscribe&zsid=" + std::string(kSessionId) + "&" + query;
    }
    // A subscribe that waits: the start-up notices answer the first ones.
    std::unique_ptr<LongPoll> WaitingPoll(const std::string& query)
    {
        for (int i = 0; i < 10; ++i) {
            auto poll = std::make_unique<LongPoll>(engine_.port(), Subscription(query));
            if (!poll->ok()) return nullptr;
            if (poll->ReadFor(1000).empty()) return poll;
        }
        return nullptr;
    }

    zmtest::EngineProcess engine_;
};

TEST_F(StatusBulletinEngine, ProgressFromThisHostReachesTheTaskRowAndTheSubscriber)
{
    const std::string reply = engine_.Exchange(zmtest::PostRequest(
        "/Zembrel/spool?jobOwner=tess&blocking=1", kJob, "application/json"));
    ASSERT_EQ(StatusOf(reply), 200) << reply;
    const std::string jid = JidOf(BodyOf(reply));
    ASSERT_FALSE(jid.empty()) << reply;
    ASSERT_TRUE(engine_.WaitForLog("job Loaded J" + jid + " for tess")) << engine_.Log();
    std::unique_ptr<LongPoll> poll = WaitingPoll("jids=" + jid);
    ASSERT_NE(poll, nullptr) << engine_.Log();

    // Task 1 from an address no blade has, task 2 from this host with a hostile blade name,
    // a job that is not loaded from this host.
    ASSERT_TRUE(SendDatagram("127.0.0.2", engine_.port(), "tstate=" + jid + ",1,1,\"P\""));
    ASSERT_TRUE(SendDatagram("127.0.0.1", engine_.port(), "tstate=999999,1,1,\"P\""));
    ASSERT_TRUE(SendDatagram("127.0.0.1", engine_.port(),
                             "{\"ts-0.3\": [\"tess\"," + jid +
                                 ",2,1,\"P\",0,\"b\"x\",9005,2,0,0,0]}"));
    const std::string answered = poll->ReadFor(10000);
    ASSERT_EQ(StatusOf(answered), 200) << answered << engine_.Log();
    const std::string body = BodyOf(answered);
    EXPECT_NE(body.find("[\"c\", " + jid + ",2,1,\"P\",0,\"b\\\"x\",9005,2,0,0,0, \"tess\", "),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("," + jid + ",1,1,"), std::string::npos) << body;
    EXPECT_EQ(body.find("999999"), std::string::npos) << body;

    EXPECT_EQ(engine_.PsqlBecomes("SELECT string_agg(tid || ':' || progress, ' ' ORDER BY tid) "
                                  "FROM task WHERE jid = " + jid,
                                  "1:0 2:50"),
              "1:0 2:50");
    EXPECT_TRUE(engine_.WaitForLog("status bulletins dropped: 1 from senders that are neither "
                                   "this host nor a blade"))
        << engine_.Log();
}

TEST_F(StatusBulletinEngine, ShutdownClosesAHeldLongPoll)
{
    std::unique_ptr<LongPoll> poll = WaitingPoll("jids=0");
    ASSERT_NE(poll, nullptr) << engine_.Log();
    EXPECT_EQ(engine_.Stop(SIGTERM), 0) << engine_.Log();
    EXPECT_EQ(poll->ReadFor(5000), "");
    EXPECT_TRUE(poll->closed());
    EXPECT_NE(engine_.Log().find("shutdown: 1 mailboxes closed"), std::string::npos)
        << engine_.Log();
}

}  // namespace
