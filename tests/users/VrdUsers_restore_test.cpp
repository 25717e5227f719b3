// Sessions across crews loads and restarts: session directories restored or culled by their
// times, sessions idle in memory dropped, levels recomputed, the activity touch.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <memory>
#include <string>

#include "engine/VrdRequest.h"
#include "support/ConfigText.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "users/VrdUsers.h"
#include "users/ZmUserInfo.h"

namespace {

// The address is written with its first octet in the lowest byte, as an IPv4 address in network
// order reads on a little-endian machine: 10 is 0x0a at the right end, 5 is 0x05 at the left. The
// literal session ids below carry the same digits, 0500000a.
constexpr unsigned long long kHere = 0x0500000a;  // 10.0.0.5
// 14 * 86400 seconds. The tests sit on both sides of it: a session aged exactly 1209600 is
// retained, one aged 1209601 is culled.
constexpr int64_t kDays14 = 1209600;

// The registry reads this through FakeNow, so a test sets it before the first Load and moves it to
// age sessions without waiting.
int64_t g_now = 0;
int64_t FakeNow()
{
    return g_now;
}

// Sets access and modification time alike, in whole seconds. A failed assertion leaves this helper
// but not the calling test, which goes on with the time unchanged.
void SetTime(const std::string& path, int64_t seconds)
{
    struct timeval times[2] = {{static_cast<time_t>(seconds), 0},
                               {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// A path that cannot be examined gives -1, so the tests use ">= 0" to ask whether a directory
// exists.
int64_t TimeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// Both arguments are pasted unquoted into JSON arrays, so the caller supplies the quotes:
// R"("ann")" becomes ["ann"], and the default becomes [].
std::string Crews(const char* admins = "", const char* banned = "")
{
    return std::string(R"({ "Crews": { "ValidLogins": ["ann", "bob", "_shared_"],)") +
           R"( "Administrators": [)" + admins + R"(], "BannedLogins": [)" + banned + "] } }";
}

// One engine run's registry over a users directory that outlives it.
struct EngineRun {
    explicit EngineRun(const std::string& usersDir) : users(usersDir) { users.SetClock(FakeNow); }
    // A second call on the same object is a reload; a new EngineRun over the same directory is a
    // restart. The parsed dictionary is freed when the call returns.
    void Load(const std::string& crews)
    {
        std::unique_ptr<ZmJsonDict> config = zmtest::ParseConfigDict(crews, "crews.config");
        std::string message;
        ASSERT_EQ(users.RebuildCrewDefs(config.get(), message), 0) << message;
    }
    // Takes its own time for the request, apart from g_now, so a test can space requests out
    // without moving the registry's clock.
    ZmUserInfo* Verify(const char* login, const std::string& id, int64_t now)
    {
        return users.VerifyUserLogin(login, id.c_str(), nullptr, now, VrdUsers::RecallSessionMode,
                                     0, nullptr);
    }
    VrdUsers users;
};

TEST(VrdUsersRestore, DirectoriesRestoreOrCullAndSurviveARestart)
{
    g_now = static_cast<int64_t>(time(nullptr));  // touches stamp the real time
    zmtest::ScratchDir dir("zmrestore");
    const std::string users = dir.path() + "/users/";
    // The number in each id differs from the directory's age on purpose in this case: made 5000
    // seconds ago, but last active 100 seconds ago.
    const std::string recent = VrdUsers::MakeSessionId(g_now - 5000, kHere, 1);
    const std::string edge = VrdUsers::MakeSessionId(g_now - kDays14, kHere, 2);
    const std::string old = VrdUsers::MakeSessionId(g_now - kDays14 - 1, kHere, 3);
    const std::string olderForm = "18c3a-0500000a-10004";
    struct Session {
        std::string login, id;
        int64_t age;
        bool restored;  // else culled, or left alone
        bool kept;      // the directory stays
    };
    const Session sessions[] = {
        {"ann", recent, 100, true, true},
        {"ann", edge, kDays14, true, true},
        {"ann", old, kDays14 + 1, false, false},
        {"bob", olderForm, 5, true, true},
        {"zed", "18c3a-0500000a-10005", kDays14 * 9, false, true},       // not a valid login
        {"_shared_", "18c3a-0500000a-10006", kDays14 * 9, false, true},  // not a login
    };
    for (const Session& s : sessions) {
        const std::string path = users + s.login + "/sessions/" + s.id;
        // The write takes a path relative to the scratch directory, hence the cut of its root and
        // the slash. The time is set afterwards because creating an entry in a directory changes
        // that directory's modification time.
        dir.write(path.substr(dir.path().size() + 1) + "/data", "");
        SetTime(path, g_now - s.age);
    }

    std::string log;
    // Each pass builds a new registry, so the second one can know the sessions only from what the
    // first left on disk.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "after a restart");
        EngineRun r(users);
        {
            // The capture covers just the load, and its text is copied out before the scope ends.
            // The copy outlives the loop because the last check reads the second run's log.
            zmtest::LogCapture capture(kZmLogTrace);
            r.Load(Crews());
            log = capture.Text();
        }
        for (const Session& s : sessions) {
            SCOPED_TRACE(s.login + " " + s.id);
            EXPECT_EQ(TimeOf(users + s.login + "/sessions/" + s.id) >= 0, s.kept);
            // Finds the login from the id alone. Null is expected for the culled session and also
            // for the two whose directories stay but belong to no valid login.
            const char* owner = r.users.RecallUserForSession(s.id.c_str(), kHere);
            EXPECT_EQ(owner != nullptr, s.restored);
            if (!s.restored) continue;
            EXPECT_STREQ(owner, s.login.c_str());
            ZmUserInfo* user = r.Verify(s.login.c_str(), s.id, g_now);
            ASSERT_NE(user, nullptr);
            EXPECT_EQ(user->level, 3);
        }
        if (run == 0) {
            EXPECT_NE(log.find("DEBUG  scanning prior user sessions\n"), std::string::npos);
            EXPECT_NE(log.find("TRACE  retaining prior session:  ann - " +
                               VrdUsers::MaskedSessionId(recent) + "\n"),
                      std::string::npos);
            EXPECT_NE(log.find("TRACE  retaining prior session:  bob - 18c3...\n"),
                      std::string::npos);
            EXPECT_NE(log.find("TRACE  cull expired session:  ann - " +
                               VrdUsers::MaskedSessionId(old) + "\n"),
                      std::string::npos);
            // Accounts are counted, not sessions: three sessions are retained, two of them ann's.
            EXPECT_NE(log.find("DEBUG  recently active user accounts found: 2\n"),
                      std::string::npos);
            // The tail of a full id must not reach the log, which shows sessions in masked form.
            EXPECT_EQ(log.find(recent.substr(recent.size() - 16)), std::string::npos) << log;
        }
    }
    EXPECT_EQ(log.find("cull"), std::string::npos) << "nothing left to cull: " << log;
}

TEST(VrdUsersRestore, ReloadDropsIdleSessionsAndRecomputesLevels)
{
    g_now = static_cast<int64_t>(time(nullptr));  // touches stamp the real time
    zmtest::ScratchDir dir("zmrestore");
    const std::string users = dir.path() + "/users/";
    EngineRun r(users);
    r.Load(Crews());
    // The new directory gets the real time from the file system, so it is set back to the
    // simulated one. Otherwise the second login, made 1209601 simulated seconds later, would look
    // expired at the reload.
    auto login = [&](int64_t at) {
        VrdRequest request(-1, kHere, nullptr);
        request.creationTime = static_cast<double>(at);
        const char* id = r.users.NewLoginSession("ann", nullptr, "client", &request,
                                                 VrdUsers::CredentialLoginMode, nullptr);
        // A fatal assertion cannot be used in a lambda that returns a value, so a null id is
        // reported and carried on as an empty string.
        EXPECT_NE(id, nullptr);
        std::string made = id != nullptr ? id : "";
        SetTime(users + "ann/sessions/" + made, at);
        return made;
    };
    const std::string idle = login(g_now);
    // Puts the first session one second past the limit, while the second login starts at age 0.
    g_now += kDays14 + 1;
    const std::string active = login(g_now);

    r.Load(Crews(R"("ann")"));
    EXPECT_FALSE(TimeOf(users + "ann/sessions/" + idle) >= 0) << "culled";
    // Its index entry stays: the id still names its login, but the request is a guest's.
    EXPECT_STREQ(r.users.RecallUserForSession(idle.c_str(), kHere), "ann");
    EXPECT_EQ(r.Verify("ann", idle, g_now), nullptr);
    // The pointer is read again after the next reload, so the test also depends on the registry
    // updating this record in place.
    ZmUserInfo* ann = r.Verify("ann", active, g_now);
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->level, 15);

    // Banned at a reload: level 0, no session counts, the directories stay on disk.
    r.Load(Crews("", R"("ann")"));
    EXPECT_EQ(ann->level, 0);
    EXPECT_EQ(r.Verify("ann", active, g_now), nullptr);
    EXPECT_GE(TimeOf(users + "ann/sessions/" + active), 0);
}

TEST(VrdUsersRestore, IdleSessionDirectoryIsTouched)
{
    g_now = static_cast<int64_t>(time(nullptr));  // touches stamp the real time
    zmtest::ScratchDir dir("zmrestore");
    const std::string users = dir.path() + "/users/";
    EngineRun r(users);
    r.Load(Crews());
    // In this mode the third argument becomes the session id, which gives the test a directory
    // name known in advance.
    const char* made = r.users.NewLoginSession("bob", nullptr, "5f00-100007f-1", nullptr,
                                               VrdUsers::TestLoginMode, nullptr);
    ASSERT_NE(made, nullptr);
    const std::string path = users + "bob/sessions/5f00-100007f-1";
    // 1000 serves as a marker: a touch stamps the present time, so any other value afterwards
    // means the directory was touched.
    SetTime(path, 1000);
    const struct {
        const char* name;
        int64_t after;  // seconds since the previous request
        bool touched;
    } requests[] = {
        {"within the hour", 3600, false},
        {"after more than an hour", 3601, true},
    };
    // Accumulates over the cases: the requests come at g_now + 3600 and g_now + 7201. A gap of
    // exactly one hour leaves the directory alone, one second more touches it.
    int64_t now = g_now;
    for (const auto& q : requests) {
        SCOPED_TRACE(q.name);
        now += q.after;
        ASSERT_NE(r.Verify("bob", "5f00-100007f-1", now), nullptr);
        EXPECT_EQ(TimeOf(path) != 1000, q.touched);
    }
}

}  // namespace
