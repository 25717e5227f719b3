// The status antenna over a real UDP socket on the loopback address: which datagrams become
// "/monitor" bulletin requests and with what, the receive cut, and the bound on the target's
// inbox.
#include "users/MonAntenna.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/VrdEventMaster.h"
#include "engine/VrdHandler.h"
#include "engine/VrdOptions.h"
#include "engine/VrdRequest.h"
#include "support/BareEngine.h"
#include "support/LogCapture.h"

namespace {

// A target without workers: the antenna's requests stay in its inbox, where the test takes
// them in queue order.
class CaptureTarget : public VrdHandler {
public:
    CaptureTarget() : VrdHandler("antenna-target", 0) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { delete request; }

    // The front request, waiting up to 5 s for one; null when none came.
    std::unique_ptr<VrdRequest> Take()
    {
        for (int i = 0; i < 5000; ++i) {
            {
                // The inner block releases the lock before the sleep; holding it would keep the
                // antenna's thread from queuing the request being waited for.
                JxScopedLock lock(inbox.lock);
                if (!inbox.queue.empty()) {
                    // The queue holds plain pointers, so the request passes to the caller here,
                    // who frees it by letting the result go.
                    std::unique_ptr<VrdRequest> front(inbox.queue.front());
                    inbox.queue.pop_front();
                    return front;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }
};

// Waits up to 5 s for the condition.
template <class Condition>
bool eventually(Condition condition)
{
    for (int i = 0; i < 5000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Tested once more after the loop, so a change during the last pause still counts. The
    // condition must therefore bear repeated calls.
    return condition();
}

// Tells a missing parameter from an empty one, which would both read as "" otherwise.
std::string param(VrdRequest& request, const char* key)
{
    auto it = request.requestMap.find(key);
    return it == request.requestMap.end() ? "(absent)" : it->second;
}

// A receiving socket on 127.0.0.1 with its own antenna and target, and a sending socket.
class AntennaRig {
public:
    explicit AntennaRig(VrdEventMaster* engine)
    {
        receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
        sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the kernel picks a free one and getsockname then reports it as
        // the address to send to.
        bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at);
        socklen_t length = sizeof to;
        getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length);
        antenna = std::make_unique<MonAntenna>("status-antenna", receiver, &target, engine);
        antenna->startAntennaThread();
    }
    ~AntennaRig()
    {
        // The antenna goes first, because it uses the receiving socket and the target; only then
        // are the descriptors closed.
        antenna.reset();
        close(sender);
        close(receiver);
    }

    void Send(const std::string& datagram)
    {
        // A failed assertion here returns from Send only; the calling test goes on and fails later
        // when nothing arrives.
        ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  ssize_t(datagram.size()));
    }

    CaptureTarget target;  // outlives the antenna
    std::unique_ptr<MonAntenna> antenna;

private:
    int receiver = -1;
    int sender = -1;
    sockaddr_in to{};
};

// A valid datagram sent after each case, so that a drop can be seen without waiting for a timeout.
const char kSentinel[] = "tstate=sentinel";

TEST(MonAntenna, DatagramsBecomeBulletinsOrAreDropped)
{
    struct Case {
        const char* name;
        std::string datagram;
        bool accepted;
        std::string tstate;
        std::string owner;
    };
    // In the object form the owner is the first quoted item, and the status is the text after its
    // comma up to the closing bracket. In the plain form %2C becomes a comma and + a space, so
    // 12%2C3+4?x=1 arrives as 12,3 4?x=1.
    const Case cases[] = {
        {"plain form", "tstate=1234,0,7,\"F\",0,\"node7\",9005,10,2,3,0", true,
         "1234,0,7,\"F\",0,\"node7\",9005,10,2,3,0", ""},
        {"plain form without a status", "tstate=", false, "", ""},
        {"an & inside starts no parameter", "tstate=12,3,4,\"A\"&q=logout", true,
         "12,3,4,\"A\"&q=logout", ""},
        {"decoded like query text, ? kept", "tstate=12%2C3+4?x=1", true, "12,3 4?x=1", ""},
        {"upper-case tag", "TSTATE=1,2,3,\"A\"", false, "", ""},
        {"unknown form", "hello 1,2,3", false, "", ""},
        {"object form with owner",
         "{\"ts-0.3\": [\"operator\",1234,0,7,\"F\",0,\"node7\",9005,10,2,3,0]}", true,
         "1234,0,7,\"F\",0,\"node7\",9005,10,2,3,0", "operator"},
        {"object form without ]", "{\"ts-0.3\": [\"operator\",1234,0,7,\"F\"", false, "", ""},
        {"object form without the owner's quote", "{\"ts-0.3\": [\"operator", false, "", ""},
        {"object form ending at [", "{\"ts-0.3\": [", false, "", ""},
        {"object form with an empty status", "{\"ts-0.3\": [\"operator\",]}", false, "", ""},
    };
    AntennaRig rig(nullptr);
    for (const Case& c : cases) {
        rig.Send(c.datagram);
        rig.Send(kSentinel);  // a dropped datagram leaves the sentinel first
        std::unique_ptr<VrdRequest> first = rig.target.Take();
        ASSERT_NE(first, nullptr) << c.name;
        // For a dropped datagram the sentinel just taken was the only request, so the inbox is
        // already empty for the next case.
        if (!c.accepted) {
            EXPECT_EQ(param(*first, "tstate"), "sentinel") << c.name;
            continue;
        }
        EXPECT_EQ(first->type, VrdRequest::VrdReqIpc) << c.name;
        EXPECT_EQ(param(*first, "0"), "/monitor") << c.name;
        EXPECT_EQ(param(*first, "q"), "bulletin") << c.name;
        EXPECT_EQ(param(*first, "tstate"), c.tstate) << c.name;
        EXPECT_EQ(first->activityUser, c.owner) << c.name;
        EXPECT_EQ(first->peerAddrText, "127.0.0.1") << c.name;
        // The address is kept in network byte order, hence htonl.
        EXPECT_EQ(first->peerAddr, htonl(INADDR_LOOPBACK)) << c.name;
        // An accepted case leaves its sentinel behind; it must be taken, or the next case would
        // find it first.
        std::unique_ptr<VrdRequest> sentinel = rig.target.Take();
        ASSERT_NE(sentinel, nullptr) << c.name;
        EXPECT_EQ(param(*sentinel, "tstate"), "sentinel") << c.name;
    }
    // Datagrams refused for their form are not part of this count.
    EXPECT_EQ(rig.antenna->DroppedCount(), 0u);
}

TEST(MonAntenna, LongDatagramIsReadAsItsFirst4095Bytes)
{
    AntennaRig rig(nullptr);
    // "tstate=" takes 7 bytes, so 4088 characters fill the 4095. The 13 bytes added below make
    // 4108, and the excess is discarded instead of arriving as a second datagram.
    const std::string kept(4095 - 7, 'x');
    rig.Send("tstate=" + kept + "TAIL-NOT-READ");
    std::unique_ptr<VrdRequest> request = rig.target.Take();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(param(*request, "tstate"), kept);

    // Exactly 4095 bytes arrive whole.
    rig.Send("tstate=" + kept);
    request = rig.target.Take();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(param(*request, "tstate"), kept);
}

TEST(MonAntenna, PastTheInboxBoundDatagramsAreDroppedAndCounted)
{
    zmtest::BareEngine& bare = zmtest::BareEngine::Shared();
    // These options belong to the shared engine, so the default is put back at the end for the
    // tests that follow.
    bare.options()->maxStatusBacklog = 3;
    zmtest::LogCapture log(kZmLogInfo);
    {
        // The bound comes from the engine's options, so this rig needs the engine. The enclosing
        // block ends the antenna before the log is read.
        AntennaRig rig(bare.engine());
        for (int i = 0; i < 5; ++i) rig.Send("tstate=" + std::to_string(i) + ",1,1,\"A\"");
        // Of five datagrams, 0 to 2 fill the inbox and 3 and 4 are dropped. Once the count is 2
        // all five have been handled, so the length can be checked without waiting.
        EXPECT_TRUE(eventually([&] { return rig.antenna->DroppedCount() == 2; }));
        EXPECT_EQ(rig.target.InboxLength(), 3u);

        // Room again: the next datagram is queued, behind the first three.
        std::unique_ptr<VrdRequest> oldest = rig.target.Take();
        ASSERT_NE(oldest, nullptr);
        EXPECT_EQ(param(*oldest, "tstate"), "0,1,1,\"A\"");
        rig.Send("tstate=5,1,1,\"A\"");
        // Number 5 must have taken the free place before 6 is sent, so that 6 is the one dropped
        // and the count rises to 3.
        EXPECT_TRUE(eventually([&] { return rig.target.InboxLength() == 3; }));
        rig.Send("tstate=6,1,1,\"A\"");
        EXPECT_TRUE(eventually([&] { return rig.antenna->DroppedCount() == 3; }));
        // What is left, in order, shows that the newest datagram is dropped at the bound and not
        // an older queued one.
        for (const char* expected : {"1,1,1,\"A\"", "2,1,1,\"A\"", "5,1,1,\"A\""}) {
            std::unique_ptr<VrdRequest> request = rig.target.Take();
            ASSERT_NE(request, nullptr);
            EXPECT_EQ(param(*request, "tstate"), expected);
        }
    }
    bare.options()->maxStatusBacklog = VrdSettings{}.maxStatusBacklog;

    // One line within the minute, with the count as it stood at the first drop.
    const std::string text = log.Text();
    const std::string line = "status antenna: 1 datagrams dropped (1 in all), the monitor's "
                             "inbox is at its bound of 3";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // The first and last match being at the same place means that the message occurs once,
    // although three datagrams were dropped.
    EXPECT_EQ(text.find("datagrams dropped"), text.rfind("datagrams dropped")) << text;
}

}  // namespace
