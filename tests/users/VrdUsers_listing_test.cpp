// What the crews give a login (its level and the crews that hold it), the listing of every
// crew, and the password validator setting with its no-cookie prefixes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ZmJson.h"
#include "foundation/ZmUserLookup.h"
#include "support/ScratchDir.h"
#include "users/VrdUsers.h"

namespace {

// Returns -1 without touching the registry when the text is no dictionary, otherwise the result of
// the load. It uses EXPECT because the ASSERT macros need a function returning void, and hence
// repeats the condition for its early return.
int Rebuild(VrdUsers& users, const std::string& text, std::string& message)
{
    std::string error;
    std::unique_ptr<ZmJsonThing> parsed(ZmJsonParseBuf(text.c_str(), error, "crews.config",
                                                       nullptr, nullptr, nullptr,
                                                       kZmJsonConfigFile));
    EXPECT_TRUE(parsed != nullptr && parsed->m_kind == kZmJsonKindDict) << error;
    if (parsed == nullptr || parsed->m_kind != kZmJsonKindDict) return -1;
    // The kind check above is what makes this cast valid. The parsed tree is freed on return, so
    // the registry must not depend on it afterwards.
    return users.RebuildCrewDefs(static_cast<ZmJsonDict*>(parsed.get()), message);
}

// "root" and "daemon" are system logins on every host the tests run on.
const char kSystemWranglers[] = R"({ "Crews": {
    "ValidLogins": ["@syslogins", "guest1"],
    "Administrators": ["root"],
    "Wranglers": ["@syslogins", "-daemon"],
} })";
// "$Leads" splices the entries of "Leads" into "Wranglers", giving "lee" and "-wes"; "wes" remains
// a wrangler through his own entry. "-$Leads" turns the spliced entries into exclusions, so
// "Blocked" shows "-lee" and "-wes". "-@syslogins" takes "root" out of "Artists" even though it is
// listed by name.
const char kExcludedSystem[] = R"({ "Crews": {
    "ValidLogins": ["@externlogins"],
    "BannedLogins": ["mal"],
    "Artists": ["-@syslogins", "root", "ann"],
    "Wranglers": ["mal", "wes", "$Leads"],
    "Leads": ["lee", "-wes"],
    "Blocked": ["ann", "-$Leads"],
    "od\"d\\name": ["x\ty", "caf\u00e9"],
} })";

TEST(VrdUsersListing, LevelsCrewsAndListing)
{
    // The expected levels rest on these accounts existing on the host, so their absence stops the
    // test here and not in a puzzling mismatch below.
    ASSERT_EQ(ZmLookupUser("root", nullptr, nullptr, nullptr, false), 1);
    ASSERT_EQ(ZmLookupUser("daemon", nullptr, nullptr, nullptr, false), 1);
    struct Login {
        const char* login;
        // Expected values are 0 for a login that is unknown or banned, 3 for a valid one, 7 for a
        // wrangler and 15 for an administrator.
        int level;
        // Quoted names joined by commas, in byte order, which puts "od\"d\\name" after the
        // capitalized crews.
        const char* crews;  // AppendUserCrews
    };
    struct Fixture {
        const char* name;
        const char* file;
        std::vector<Login> logins;
        const char* listing;
    };
    // The listing shows the built-in crews even when the file omits them, as with the empty
    // "PwExemptLogins". A crew's own names are sorted and come before its "@" and "-" entries:
    // "@syslogins", "guest1" is shown as "guest1", "@syslogins". The banned "mal" disappears from
    // "Wranglers", and "@externlogins" is not listed, though it makes "ann" valid.
    const Fixture fixtures[] = {
        {"system logins are wranglers but one", kSystemWranglers,
         {
             {"root", 15, R"("Administrators", "ValidLogins", "Wranglers")"},
             {"daemon", 3, R"("ValidLogins")"},
             {"bin", 7, R"("ValidLogins", "Wranglers")"},
             {"guest1", 3, R"("ValidLogins")"},
             {"no-such-login-zm", 0, ""},
         },
         "{\n"
         R"( "Administrators": ["root"],)" "\n"
         R"( "BannedLogins": [],)" "\n"
         R"( "PwExemptLogins": [],)" "\n"
         R"( "ValidLogins": ["guest1", "@syslogins"],)" "\n"
         R"( "Wranglers": ["@syslogins", "-daemon"])" "\n"
         "}\n"},
        {"an excluded @syslogins, a banned login, odd names", kExcludedSystem,
         {
             {"ann", 3, R"("Artists", "Blocked", "ValidLogins")"},
             {"root", 3, R"("ValidLogins")"},
             {"wes", 7, R"("ValidLogins", "Wranglers")"},
             {"lee", 7, R"("Leads", "ValidLogins", "Wranglers")"},
             {"mal", 0, R"("BannedLogins", "ValidLogins")"},
             {"x\ty", 3, R"("ValidLogins", "od\"d\\name")"},
         },
         "{\n"
         R"( "Artists": ["ann", "root", "-@syslogins"],)" "\n"
         R"( "BannedLogins": ["mal"],)" "\n"
         R"( "Blocked": ["ann", "-lee", "-wes"],)" "\n"
         R"( "Leads": ["lee", "-wes"],)" "\n"
         R"( "PwExemptLogins": [],)" "\n"
         R"( "ValidLogins": [],)" "\n"
         R"( "Wranglers": ["wes", "lee", "-wes"],)" "\n"
         R"( "od\"d\\name": ["caf\u00e9", "x\ty"])" "\n"
         "}\n"},
    };
    zmtest::ScratchDir dir("zmlisting");
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        VrdUsers users(dir.path() + "/users/");
        std::string message;
        ASSERT_EQ(Rebuild(users, f.file, message), 0) << message;
        for (const Login& l : f.logins) {
            EXPECT_EQ(users.validateUserForLogin(l.login, false), l.level) << l.login;
            std::string crews;
            // AppendUserCrews adds to the text it is given, so each login starts with an empty
            // string.
            users.AppendUserCrews(l.login, crews);
            EXPECT_EQ(crews, l.crews) << l.login;
        }
        std::string listing;
        users.EnumerateAllCrewsAsJSON(listing);
        EXPECT_EQ(listing, f.listing);
        // The listing is JSON a client can read back.
        std::string error;
        // Read without the configuration-file mode that Rebuild uses, so the listing has to be
        // acceptable as ordinary JSON, quotes and backslashes in names included.
        std::unique_ptr<ZmJsonThing> parsed(ZmJsonParseBuf(listing.c_str(), error));
        EXPECT_NE(parsed, nullptr) << error;
    }
}

TEST(VrdUsersListing, PasswordValidatorAndNoCookiePrefixes)
{
    struct Case {
        const char* name;
        const char* value;  // the "SitePasswordValidator" member as written, or null
        bool configured;
        // What is shown may differ from what is written: "internal_nocookie:PAM:zembrel" appears
        // as "internal:PAM:zembrel", and both external prefixes are dropped to leave the bare
        // command.
        const char* setting;
        bool noCookie;
    };
    // One registry, loaded in turn: each load sets the flag afresh.
    const Case cases[] = {
        {"absent", nullptr, false, "", false},
        {"PAM", R"("internal:PAM")", true, "internal:PAM", false},
        {"PAM without cookies", R"("internal_nocookie:PAM:zembrel")", true,
         "internal:PAM:zembrel", true},
        {"empty", R"("")", false, "", false},
        {"a program without cookies", R"("external_nocookie:/usr/local/bin/zmcheck -q")", true,
         "/usr/local/bin/zmcheck -q", true},
        {"a program", R"("external:/usr/local/bin/zmcheck")", true, "/usr/local/bin/zmcheck",
         false},
        {"a bare command", R"("/opt/check")", true, "/opt/check", false},
        {"expanded before the prefix is read, shown as written",
         R"("${ZM_NO_SUCH_VARIABLE_ZM-internal_nocookie:PAM}")", true,
         "${ZM_NO_SUCH_VARIABLE_ZM-internal_nocookie:PAM}", true},
        {"not a text", "5", false, "", false},
    };
    zmtest::ScratchDir dir("zmlisting");
    // Shared by the rows on purpose: "PAM without cookies" sets the flag, and the row "empty"
    // after it must find it cleared.
    VrdUsers users(dir.path() + "/users/");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = R"({ "Crews": { "ValidLogins": [] })";
        // The value goes in as raw JSON, so a row can supply a number or an empty string; null
        // leaves the member out altogether.
        if (c.value != nullptr) file += std::string(R"(, "SitePasswordValidator": )") + c.value;
        std::string message;
        ASSERT_EQ(Rebuild(users, file + " }", message), 0) << message;
        // The bracket tells appending from replacing. It must survive in front of the setting, and
        // stand alone when nothing is configured.
        std::string setting = "[";
        EXPECT_EQ(users.GetPasswordValidator(&setting), c.configured);
        EXPECT_EQ(setting, std::string("[") + c.setting);
        // A null pointer asks only whether a validator is configured.
        EXPECT_EQ(users.GetPasswordValidator(nullptr), c.configured);
        EXPECT_EQ(users.NoCookieMode(), c.noCookie);
    }
}

}  // namespace
