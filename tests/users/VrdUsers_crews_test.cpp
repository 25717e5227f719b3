// The crews of "crews.config": refused files, the crew table's membership answers (entries,
// "$" references, exclusions, cycles, banned logins, "@owner"), the access levels, the
// stock file, and the test session.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include "foundation/ZmJson.h"
#include "foundation/ZmUserLookup.h"
#include "support/ConfigText.h"
#include "support/ScratchDir.h"
#include "users/VrdUsers.h"
#include "users/ZmUserInfo.h"

namespace {

std::unique_ptr<ZmJsonDict> Parse(const std::string& text)
{
    return zmtest::ParseConfigDict(text, "crews.config");
}

// The crews lock a caller of CrewHasMember holds is private to the registry; the test is the
// registry's only thread, so it calls without it.
bool HasMember(VrdUsers& users, const char* entry, const char* login, const char* owner)
    NO_THREAD_SAFETY_ANALYSIS
{
    return users.CrewHasMember(entry, login, owner);
}

// Returns 0 for an accepted file and 1 for a refused one, with the reason in `message`, which is
// empty after success. The parsed dictionary is freed on return while the tests go on asking about
// crews, so the crew table must not point into it.
int Rebuild(VrdUsers& users, const std::string& text, std::string& message)
{
    std::unique_ptr<ZmJsonDict> config = Parse(text);
    return users.RebuildCrewDefs(config.get(), message);
}

// Wranglers and Leads refer to each other, as do Artists and Lighting, so resolving crews has to
// end on cycles. The list also holds an unknown reference, a number and a crew that is not a list,
// and the file is still accepted. Leads names Wranglers without "$" and it resolves as a crew all
// the same.
const char kCrews[] = R"({
    "Crews": {
        "ValidLogins": ["ada", "wren", "lou", "bob", "eve", "$Artists", "Lighting"],
        "BannedLogins": ["eve"],
        "Administrators": ["ada"],
        "Wranglers": ["wren", "$Leads"],
        "Leads": ["lead1", "Wranglers"],
        "Artists": ["art*", "art9", "eve", "-art9", "$Lighting", "@owner", 7],
        "Lighting": ["lux", "$Artists", "$nosuch"],
        "Empty": "not a list",
    },
})";

TEST(VrdUsersCrews, RefusedFilesChangeNothing)
{
    struct Case {
        const char* name;
        const char* text;
        const char* message;
    };
    // The first two cases show that a "Crews" of the wrong type is treated like a missing one, and
    // the last two show the same for "ValidLogins". An Administrators list alone is not enough for
    // a valid file.
    const Case cases[] = {
        {"no Crews", "{ \"ValidLogins\": [] }",
         "'Crews' dictionary not found in crews.config, it is required. Upgrade to 1.6+ format?"},
        {"Crews not a dictionary", "{ \"Crews\": [\"ValidLogins\"] }",
         "'Crews' dictionary not found in crews.config, it is required. Upgrade to 1.6+ format?"},
        {"no ValidLogins", "{ \"Crews\": { \"Administrators\": [\"ada\"] } }",
         "ValidLogins not found in crews.config, it is required"},
        {"ValidLogins not a list", "{ \"Crews\": { \"ValidLogins\": \"ada\" } }",
         "ValidLogins not found in crews.config, it is required"},
    };
    zmtest::ScratchDir dir("zmcrews");
    VrdUsers users(dir.path() + "/users/");
    users.mkDefaultCrews();
    std::string message;
    // The later checks compare against this accepted state, so the test cannot usefully go on if
    // the load fails.
    ASSERT_EQ(Rebuild(users, kCrews, message), 0) << message;
    EXPECT_EQ(message, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is judged before the crews in force are replaced. If the old table were cleared
        // first, one faulty edit would lock out every login.
        EXPECT_EQ(Rebuild(users, c.text, message), 1);
        EXPECT_EQ(message, c.message);
        // The crews of the last accepted file stay in force.
        EXPECT_EQ(users.validateUserForLogin("ada", false), 15);
        EXPECT_TRUE(HasMember(users, "Leads", "wren", nullptr));
    }
}

TEST(VrdUsersCrews, CrewTableAnswers)
{
    zmtest::ScratchDir dir("zmcrews");
    VrdUsers users(dir.path() + "/users/");
    users.mkDefaultCrews();
    EXPECT_FALSE(HasMember(users, "ValidLogins", "ada", nullptr)) << "empty before a load";
    std::string message;
    ASSERT_EQ(Rebuild(users, kCrews, message), 0) << message;

    struct Member {
        const char* name;
        // What an entry means depends on where it stands. Passed directly, "w*" is a glob and
        // matches wren. Listed inside a crew, "art*" is a plain name that matches the login "art*"
        // but not "art1".
        const char* entry;
        const char* login;
        // The login that "@owner" stands for, or null when there is none. It counts in the crew
        // that lists it directly: Artists admits kim as owner, but ValidLogins, which reaches
        // Artists through "$Artists", does not.
        const char* owner;
        bool member;
    };
    // The mutual reference does not work alike in both directions. Leads gains wren through
    // Wranglers, but Wranglers does not gain lead1 through Leads.
    const Member members[] = {
        {"a plain name", "Administrators", "ada", nullptr, true},
        {"a plain name, other login", "Administrators", "wren", nullptr, false},
        {"the entry as a glob pattern", "w*", "wren", nullptr, true},
        {"a crew named with $", "$Wranglers", "wren", nullptr, true},
        {"a member of a subcrew", "ValidLogins", "art*", nullptr, true},
        {"a crew that holds itself through another", "Leads", "wren", nullptr, true},
        {"the cycle is cut where it closes", "Wranglers", "lead1", nullptr, false},
        {"a pattern inside a crew is a name", "Artists", "art1", nullptr, false},
        {"the pattern's own text", "Artists", "art*", nullptr, true},
        {"a banned name is struck from other crews", "Artists", "eve", nullptr, false},
        {"an exclusion", "Artists", "art9", nullptr, false},
        {"through a mutual reference", "Artists", "lux", nullptr, true},
        {"@owner for the owner", "Artists", "kim", "kim", true},
        {"@owner for another login", "Artists", "kim", "joe", false},
        {"@owner in a subcrew never matches", "ValidLogins", "kim", "kim", false},
        {"@owner entry itself", "@owner", "kim", "kim", true},
        {"an unknown crew", "nosuch", "ada", nullptr, false},
        {"a crew that is not a list", "Empty", "ada", nullptr, false},
        {"an empty entry", "", "ada", nullptr, false},
        {"an empty login", "ValidLogins", "", nullptr, false},
        {"ValidLogins through a crew", "ValidLogins", "lux", nullptr, true},
    };
    for (const Member& m : members) {
        EXPECT_EQ(HasMember(users, m.entry, m.login, m.owner), m.member) << m.name;
    }

    struct Level {
        const char* login;
        int level;
    };
    // The level follows the strongest crew: 15 for Administrators, 7 for Wranglers, 3 for
    // ValidLogins alone and 0 for no access. wren is in both ValidLogins and Wranglers and gets 7.
    // lux gets 3 through the Artists and Lighting references. eve is listed as valid but banned,
    // so 0.
    const Level levels[] = {
        {"ada", 15}, {"wren", 7}, {"lead1", 0}, {"lux", 3}, {"lou", 3}, {"eve", 0}, {"zed", 0},
    };
    for (const Level& l : levels) {
        EXPECT_EQ(users.validateUserForLogin(l.login, false), l.level) << l.login;
    }
}

TEST(VrdUsersCrews, BannedWinsOverExternalLogins)
{
    zmtest::ScratchDir dir("zmcrews");
    VrdUsers users(dir.path() + "/users/");
    std::string message;
    // "@externlogins" admits a login that no crew names, so "anyone" gets 3. mal would qualify for
    // 7 as a Wrangler, but the ban gives 0 and also removes the name from the Wranglers crew.
    ASSERT_EQ(Rebuild(users, R"({ "Crews": { "ValidLogins": ["@externlogins"],
        "BannedLogins": ["mal"], "Wranglers": ["mal", "wes"] } })", message), 0);
    EXPECT_EQ(users.validateUserForLogin("anyone", false), 3);
    EXPECT_EQ(users.validateUserForLogin("wes", false), 7);
    EXPECT_EQ(users.validateUserForLogin("mal", false), 0);
    EXPECT_FALSE(HasMember(users, "Wranglers", "mal", nullptr));
}

TEST(VrdUsersCrews, StockFileAdmitsSystemLoginsAndNoAdministrator)
{
    zmtest::ScratchDir dir("zmcrews");
    VrdUsers users(dir.path() + "/users/");
    std::string message;
    // Reads the configuration from the source tree, so an edit to that file can make this test
    // fail.
    ASSERT_EQ(Rebuild(users, zmtest::ScratchDir::read(ZM_SOURCE_DIR "/config/crews.config"),
                      message), 0) << message;
    // Checks the premise first: the host must know the account root. A failure here points to the
    // machine's user lookup and not to the crews.
    ASSERT_EQ(ZmLookupUser("root", nullptr, nullptr, nullptr, false), 1);
    EXPECT_EQ(users.validateUserForLogin("root", false), 3);
    EXPECT_EQ(users.validateUserForLogin("no-such-login-zm", false), 0);
    EXPECT_FALSE(HasMember(users, "Administrators", "root", nullptr));
}

TEST(VrdUsersCrews, TestSession)
{
    zmtest::ScratchDir dir("zmcrews");
    VrdUsers users(dir.path() + "/users/");
    std::string message;
    ASSERT_EQ(Rebuild(users, kCrews, message), 0) << message;

    struct Case {
        const char* name;
        const char* spec;
        // Doubles as the expected owner of the session when it is not null.
        const char* login;  // null: refused
        int level;
    };
    const Case cases[] = {
        {"an administrator", "ada@5f00-100007f-1", "ada", 15},
        {"a valid login", "lou@5f00-100007f-2", "lou", 3},
        {"no @", "ada", nullptr, 0},
        {"not a valid login", "zed@5f00-100007f-3", nullptr, 0},
        {"a session id that is a path", "lou@..", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string spec = c.spec;
        users.SetupTestSession(spec);
        // The text before "@" is the login and the rest is the session id. Without "@" the id is
        // empty, and the recall below must find nothing for it.
        const size_t at = spec.find('@');
        const std::string id = at == std::string::npos ? "" : spec.substr(at + 1);
        const char* owner = users.RecallUserForSession(id.c_str(), 0x0100007f);
        if (c.login == nullptr) {
            EXPECT_EQ(owner, nullptr);
            continue;
        }
        ASSERT_NE(owner, nullptr);
        EXPECT_STREQ(owner, c.login);
        // A session belongs to the host it was set up for: the same id from a different address is
        // not recognized.
        EXPECT_EQ(users.RecallUserForSession(id.c_str(), 0x0500000a), nullptr) << "another host";
        // No password is passed. The recall mode accepts the login on the strength of the session
        // set up above.
        ZmUserInfo* user = users.VerifyUserLogin(c.login, id.c_str(), nullptr, time(nullptr),
                                                 VrdUsers::RecallSessionMode, 0, nullptr);
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(user->level, c.level);
        struct stat st;
        // The session id becomes a name below the login's "sessions" directory. That is why an id
        // such as ".." has to be refused even for the valid login lou: it would lead out of that
        // directory.
        EXPECT_EQ(stat((dir.path() + "/users/" + c.login + "/sessions/" + id).c_str(), &st), 0);
    }

    // A reload takes the administrator away from the existing record.
    ASSERT_EQ(Rebuild(users, R"({ "Crews": { "ValidLogins": ["ada"] } })", message), 0);
    // The session made in the first case is still recognized after the reload, but the level is
    // worked out from the new crews. ada remains in ValidLogins while Administrators is gone, so
    // 15 drops to 3 without a new login.
    ZmUserInfo* ada = users.VerifyUserLogin("ada", "5f00-100007f-1", nullptr, time(nullptr),
                                            VrdUsers::RecallSessionMode, 0, nullptr);
    ASSERT_NE(ada, nullptr);
    EXPECT_EQ(ada->level, 3);
}

}  // namespace
