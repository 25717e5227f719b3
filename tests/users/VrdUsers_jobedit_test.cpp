// The job-edit policies of "crews.config" and the edit decision: the three forms of the
// policies, the lower-cased action names, and who may edit a job under each policy (globs,
// "@owner", crews, the lock holder, the "default" list, missing policies, level-0 records)
// with the INFO lines of every refusal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/VrdRequest.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "support/ConfigText.h"
#include "support/ScratchDir.h"
#include "users/VrdUsers.h"
#include "users/ZmUserInfo.h"

namespace {

// The caller owns the returned dictionary, so a test can pass the raw pointer to the code under
// test and afterwards check what that code removed from it.
std::unique_ptr<ZmJsonDict> Parse(const std::string& text)
{
    return zmtest::ParseConfigDict(text, "crews.config");
}

// A null thing gives an empty string, so a missing result fails the comparison instead of
// crashing. The text is compared byte for byte, which makes the order of keys part of the
// expectation: "default" comes out before "retry" even where the file wrote "ReTry" first.
std::string Compact(ZmJsonThing* thing)
{
    std::string out;
    if (thing != nullptr) thing->FormatAsJSON(out, nullptr);
    return out;
}

// The messages of the INFO lines written while the object lives, one per line.
class InfoLog {
public:
    // The former level is read in the initializer list, before the body changes it. `dir_` is
    // constructed by then too, so the path of the log file can be used.
    InfoLog() : level_(zmLogGetLogLevel())
    {
        zmLogSetLogLevel(kZmLogInfo);
        EXPECT_EQ(zmLogSetLogFile(dir_.file("info.log").c_str()), 0);
    }
    // Covers a capture whose lines() was never called. The body runs before the members are
    // destroyed, so logging has left the file by the time `dir_` goes.
    ~InfoLog() { stop(); }

    // Asking for the lines ends the capture: what is logged later is not collected, and a second
    // call reads the same file again.
    std::string lines()
    {
        stop();
        const std::string text = zmtest::ScratchDir::read(dir_.file("info.log"));
        // The level name is padded, so the tag includes its spaces. Everything on a line up to and
        // including the tag is cut, and a line without it, such as one of another level, is
        // dropped.
        const std::string tag = " INFO   ";
        std::string messages;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            // A last line without a newline is still taken: `end` becomes the text size, and the
            // next `at` lies past it, which ends the loop.
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            const size_t found = line.find(tag);
            if (found != std::string::npos) messages += line.substr(found + tag.size()) + "\n";
            at = end + 1;
        }
        return messages;
    }

private:
    // Runs its work once, although both lines() and the destructor call it. Only the level returns
    // to its former value; the destination becomes "stderr" whatever it was before.
    void stop()
    {
        if (stopped_) return;
        stopped_ = true;
        zmLogSetLogFile("stderr");
        zmLogSetLogLevel(static_cast<ZmLogLevel>(level_));
    }
    zmtest::ScratchDir dir_{"zmjobedit"};
    int level_;
    bool stopped_ = false;
};

// Each row hands a parsed file to mkJobEditPolicies and compares the whole result. The function
// takes a null file as well, and the test owns the dictionary it returns.
TEST(VrdUsersJobEdit, PoliciesFromTheFile)
{
    // The result expected whenever the file offers no dictionary under either key, including when
    // there is no file.
    const char kBuiltin[] =
        R"({"defaultPolicy":{"default":["@owner","Wranglers","Administrators"]}})";
    struct Case {
        const char* name;
        const char* file;  // null: no file at all
        const char* policies;
        const char* takenOut;  // the key that leaves the file, or null
    };
    // Only the action names inside a policy are lower-cased, as "ReTry" becomes "retry". A policy
    // that is no dictionary, like "q": 3, is kept as it stands and only matters later, when a
    // request names it. With "Retry" and "retry" side by side, the list written in lower case is
    // the one kept. The older key is wrapped as the single policy "defaultPolicy".
    const Case cases[] = {
        {"no file", nullptr, kBuiltin, nullptr},
        {"neither key", R"({"Crews": {}})", kBuiltin, nullptr},
        {"the policies, action names lower-cased",
         R"({"JobEditAccessPolicies": {"p": {"ReTry": ["a"], "default": ["b"]}, "q": 3}})",
         R"({"p":{"default":["b"],"retry":["a"]},"q":3})", "JobEditAccessPolicies"},
        {"of two spellings the lower-case one survives",
         R"({"JobEditAccessPolicies": {"p": {"Retry": ["upper"], "retry": ["lower"]}}})",
         R"({"p":{"retry":["lower"]}})", "JobEditAccessPolicies"},
        {"the older single policy",
         R"({"JobEditAccess": {"Delete": ["Wranglers"]}})",
         R"({"defaultPolicy":{"delete":["Wranglers"]}})", "JobEditAccess"},
        {"policies that are no dictionary give way to the older form",
         R"({"JobEditAccessPolicies": ["x"], "JobEditAccess": {"default": ["x"]}})",
         R"({"defaultPolicy":{"default":["x"]}})", "JobEditAccess"},
        {"neither a dictionary", R"({"JobEditAccessPolicies": 1, "JobEditAccess": "x"})",
         kBuiltin, "JobEditAccessPolicies"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ZmJsonDict> file = c.file != nullptr ? Parse(c.file) : nullptr;
        std::unique_ptr<ZmJsonDict> policies(mkJobEditPolicies(file.get()));
        ASSERT_NE(policies, nullptr);
        EXPECT_EQ(Compact(policies.get()), c.policies);
        // The rows that name a key all have a file, so `file` is not null here. In the last row
        // the key leaves the file even though its value, 1, was of no use as policies.
        if (c.takenOut != nullptr) {
            EXPECT_EQ(file->GetThing(c.takenOut), nullptr);
        }
    }
}

// Logins of the fixtures; "mal" is banned, "old" not a valid login.
const char kPolicies[] = R"({
    "Crews": {
        "ValidLogins": ["ada", "wren", "kim", "joe", "ed", "hal", "art1", "bob", "mal"],
        "BannedLogins": ["mal"],
        "Administrators": ["ada"],
        "Wranglers": ["wren"],
        "Editors": ["@owner", "ed", "Helpers"],
        "Helpers": ["@owner", "hal"],
        "Outer": ["Helpers"],
    },
    "JobEditAccessPolicies": {
        "defaultPolicy": { "default": ["@owner", "Wranglers", "Administrators"] },
        "strict": { "Delete": ["Wranglers"], "default": ["@owner"] },
        "globs": { "default": ["art*", "b?b", ""] },
        "editors": { "default": ["Editors"] },
        "outer": { "default": ["Outer"] },
        "helpers": { "retry": ["$Helpers"] },
        "broken": "not a dictionary",
    },
})";
// The policies key is present, so the built-in default does not step in, yet there is no
// "defaultPolicy". A request naming no policy still lets the owner and wranglers through, while
// one naming an unknown policy is left to administrators.
const char kNoDefaultPolicy[] = R"({
    "Crews": { "ValidLogins": ["ada", "wren", "kim", "joe"], "Administrators": ["ada"],
               "Wranglers": ["wren"] },
    "JobEditAccessPolicies": { "only": { "default": ["joe"] } },
})";
// With neither policy key, the decision rests on the built-in "defaultPolicy" of owner, wranglers
// and administrators.
const char kBuiltinPolicies[] = R"({
    "Crews": { "ValidLogins": ["ada", "wren", "kim", "joe"], "Administrators": ["ada"],
               "Wranglers": ["wren"] },
})";
// The single list becomes "defaultPolicy" with only a "retry" entry. No "default" list exists, so
// a delete is refused even to the owner.
const char kOlderForm[] = R"({
    "Crews": { "ValidLogins": ["ada", "kim", "joe"], "Administrators": ["ada"] },
    "JobEditAccess": { "Retry": ["joe"] },
})";

// Each fixture loads its own registry, and each case builds a record and a request, then compares
// both the decision and the complete INFO text. An empty expected text therefore also proves that
// nothing was logged at that level.
TEST(VrdUsersJobEdit, WhoMayEditAJob)
{
    struct Case {
        const char* name;
        // Compared in lower case: "DELETE" finds the list that the policy "strict" wrote as
        // "Delete".
        const char* action;
        // An empty owner means refusal, even for the administrator "ada", who otherwise passes
        // each policy and lock tried here.
        const char* owner;
        const char* login;  // null: a guest
        // Null means the request names no policy, and a refusal then logs "default". A name that
        // is not found falls back to "defaultPolicy", but the refusal still logs the name that was
        // asked for.
        const char* policy;
        // The login holding the job's lock, or null. A lock held by "joe" stops the owner "kim"
        // and the wrangler "wren" before their policy entries can help; "kim" holding it herself
        // changes nothing.
        const char* lock;
        bool allowed;
        const char* log;  // the INFO lines
    };
    struct Fixture {
        const char* file;
        std::vector<Case> cases;
    };
    // Crew entries show how deep "@owner" reaches. "Editors" lists it directly, so the owner "kim"
    // passes under "editors". "Outer" only contains "Helpers", whose "@owner" is one crew further
    // down, so "kim" is refused under "outer". Ordinary members do count through a subcrew: "hal"
    // of "Helpers" passes under "editors". The records of "mal" and "old" are refused although
    // they own the job.
    const Fixture fixtures[] = {
        {kPolicies, {
            {"the owner", "delete", "kim", "kim", nullptr, nullptr, true, ""},
            {"another user", "delete", "kim", "joe", nullptr, nullptr, false,
             "job edit delete/kim as joe access denied by crew policy: default\n"},
            {"a wrangler", "delete", "kim", "wren", nullptr, nullptr, true, ""},
            {"an administrator", "delete", "kim", "ada", nullptr, nullptr, true, ""},
            {"a guest", "delete", "kim", nullptr, nullptr, nullptr, false,
             "job edit delete/kim as (guest) access denied by crew policy: default\n"},
            {"no owner", "delete", "", "ada", nullptr, nullptr, false,
             "job edit delete/ as ada access denied by crew policy: default\n"},
            {"the lock holder", "delete", "kim", "kim", nullptr, "kim", true, ""},
            {"the owner, locked by another", "delete", "kim", "kim", nullptr, "joe", false,
             "job edit delete/kim as kim access denied by crew policy: job locked by joe\n"},
            {"a wrangler, locked by another", "delete", "kim", "wren", nullptr, "joe", false,
             "job edit delete/kim as wren access denied by crew policy: job locked by joe\n"},
            {"an administrator, locked by another", "delete", "kim", "ada", nullptr, "joe", true,
             ""},
            {"a banned record owning the job", "delete", "mal", "mal", nullptr, nullptr, false,
             "job edit delete/mal as mal access denied by crew policy: default\n"},
            {"a record gone from ValidLogins", "delete", "old", "old", "editors", nullptr, false,
             "job edit delete/old as old access denied by crew policy: editors\n"},
            {"an action written with capitals in the policy", "delete", "kim", "wren", "strict",
             nullptr, true, ""},
            {"an action asked with capitals", "DELETE", "kim", "wren", "strict", nullptr, true,
             ""},
            {"the policy's default list", "retry", "kim", "wren", "strict", nullptr, false,
             "job edit retry/kim as wren access denied by crew policy: strict\n"},
            {"a glob ending in *", "retry", "kim", "art1", "globs", nullptr, true, ""},
            {"a glob with ?", "retry", "kim", "bob", "globs", nullptr, true, ""},
            {"no glob matching", "retry", "kim", "joe", "globs", nullptr, false,
             "job edit retry/kim as joe access denied by crew policy: globs\n"},
            {"the owner through @owner in the named crew", "retry", "kim", "kim", "editors",
             nullptr, true, ""},
            {"a plain member of the named crew", "retry", "kim", "ed", "editors", nullptr, true,
             ""},
            {"a member of its subcrew", "retry", "kim", "hal", "editors", nullptr, true, ""},
            {"@owner inside a subcrew never matches", "retry", "kim", "kim", "outer", nullptr,
             false, "job edit retry/kim as kim access denied by crew policy: outer\n"},
            {"a $crew entry with @owner", "retry", "kim", "kim", "helpers", nullptr, true, ""},
            {"an action without a list and no default", "delete", "kim", "kim", "helpers",
             nullptr, false, "job edit delete/kim as kim access denied by crew policy: helpers\n"},
            {"an administrator passes any policy", "delete", "kim", "ada", "helpers", nullptr,
             true, ""},
            {"a missing policy: defaultPolicy judges", "delete", "kim", "kim", "nosuch", nullptr,
             true, "job edit policy 'nosuch' not found, using defaultPolicy\n"},
            {"a missing policy refuses another user", "delete", "kim", "joe", "nosuch", nullptr,
             false,
             "job edit policy 'nosuch' not found, using defaultPolicy\n"
             "job edit delete/kim as joe access denied by crew policy: nosuch\n"},
            {"a policy that is no dictionary counts as missing", "delete", "kim", "wren",
             "broken", nullptr, true, "job edit policy 'broken' not found, using defaultPolicy\n"},
            {"request values are escaped in the log", "del\nete", "kim", "joe", "no\tsuch",
             nullptr, false,
             "job edit policy 'no\\tsuch' not found, using defaultPolicy\n"
             "job edit del\\nete/kim as joe access denied by crew policy: no\\tsuch\n"},
        }},
        {kNoDefaultPolicy, {
            {"no policy: the owner", "delete", "kim", "kim", nullptr, nullptr, true, ""},
            {"no policy: a wrangler", "delete", "kim", "wren", nullptr, nullptr, true, ""},
            {"no policy: another user", "delete", "kim", "joe", nullptr, nullptr, false,
             "job edit delete/kim as joe access denied by crew policy: default\n"},
            {"a named policy", "delete", "kim", "joe", "only", nullptr, true, ""},
            {"a named policy refusing the owner", "delete", "kim", "kim", "only", nullptr, false,
             "job edit delete/kim as kim access denied by crew policy: only\n"},
            {"a missing policy and no defaultPolicy", "delete", "kim", "kim", "nosuch", nullptr,
             false,
             "job edit policy 'nosuch' not found, ALSO missing defaultPolicy\n"
             "job edit policy 'nosuch' requires JobEditAccessPolicies entries in crews.config\n"
             "job edit delete/kim as kim access denied by crew policy: nosuch\n"},
            {"a missing policy: administrators only", "delete", "kim", "ada", "nosuch", nullptr,
             true, "job edit policy 'nosuch' not found, ALSO missing defaultPolicy\n"},
        }},
        {kBuiltinPolicies, {
            {"built-in: the owner", "skip", "kim", "kim", nullptr, nullptr, true, ""},
            {"built-in: a wrangler", "skip", "kim", "wren", nullptr, nullptr, true, ""},
            {"built-in: another user", "skip", "kim", "joe", nullptr, nullptr, false,
             "job edit skip/kim as joe access denied by crew policy: default\n"},
            {"built-in: locked, the owner", "skip", "kim", "kim", nullptr, "joe", false,
             "job edit skip/kim as kim access denied by crew policy: job locked by joe\n"},
            {"built-in: locked, an administrator", "skip", "kim", "ada", nullptr, "joe", true,
             ""},
        }},
        {kOlderForm, {
            {"older form: the listed action", "retry", "kim", "joe", nullptr, nullptr, true, ""},
            {"older form: no default list", "delete", "kim", "kim", nullptr, nullptr, false,
             "job edit delete/kim as kim access denied by crew policy: default\n"},
        }},
    };

    zmtest::ScratchDir dir("zmjobedit");
    for (const Fixture& f : fixtures) {
        // A new registry per fixture keeps the crews and policies of the previous file out of this
        // one.
        VrdUsers users(dir.path() + "/users/");
        std::string message;
        std::unique_ptr<ZmJsonDict> file = Parse(f.file);
        // A failed load would make every case below meaningless, so it ends the test and shows the
        // loader's message.
        ASSERT_EQ(users.RebuildCrewDefs(file.get(), message), 0) << message;
        for (const Case& c : f.cases) {
            SCOPED_TRACE(c.name);
            // The record as the registry would hold it, with the level of the loaded crews.
            std::unique_ptr<ZmUserInfo> record;
            // Declared after `record`, so it is destroyed first and its user pointer never
            // outlives the record.
            VrdRequest request("/queue", "q=x", 0, nullptr);
            // For a guest, `request.user` stays as the constructor left it.
            if (c.login != nullptr) {
                // The record is made whatever level comes back, so a login of level 0 still
                // reaches CheckJobEditAccess, which has to refuse it on its own.
                record = std::make_unique<ZmUserInfo>(
                    c.login, users.validateUserForLogin(c.login, false));
                request.user = record.get();
            }
            // Started only now, so INFO lines from loading crews or working out the level cannot
            // mix with those of the decision.
            InfoLog log;
            EXPECT_EQ(users.CheckJobEditAccess(c.action, c.owner, &request, c.policy, c.lock),
                      c.allowed);
            EXPECT_EQ(log.lines(), c.log);
        }
    }
}

}  // namespace
