// Saved search filters: the per-session and shared caches (which file answers, when a filter
// is compiled again), the release of a session's filters, the listing of saved filter names
// and the built-in rule lists the dashboard builds filters from. Files live in a scratch
// data directory; compiles are counted by their TRACE "loading filter" line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/VrdDataDirectory.h"
#include "foundation/JxMutex.h"
#include "foundation/ZmJson.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "users/VrdUsers.h"
#include "users/ZmSearchFilter.h"
#include "users/ZmUserInfo.h"

namespace {

using zmtest::LogCapture;
using zmtest::ScratchDir;

// SetUp adds ann's session under this key, and ask uses it unless told otherwise. The
// unknown-session test takes a key that differs in its last digit.
const char kSession[] = "65a0b1c2-0100007f-000001";
// The name as it stands on disk, with the space written as %20 and the type as the ending. The
// same name is used for the shared file and for ann's own, so the tests can see which one answers.
const char kMyJobs[] = "My%20Jobs.joblist";

// Gives a filter whose clause reveals the file it came from: ownerFilter("bob") compiles to
// (owner=''bob''), whereas the shared file uses @myself and yields ann. The owner is pasted
// without escaping, so it has to be a plain word.
std::string ownerFilter(const char* owner)
{
    return std::string("{\"Mode\": \"All\", \"Rules\": [{\"calls\": \"jobMatchOwner\", "
                       "\"polarity\": \"does\", \"mode\": \"equal\", \"data\": \"") +
           owner + "\"}]}";
}

// Sets the time directly instead of waiting for the clock. The steps move it by 100 seconds or
// more, so the file system's time resolution does not matter.
void setMtime(const std::string& path, time_t when)
{
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The log lines counted here do not overlap.
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class SearchFilters : public ::testing::Test {
protected:
    void SetUp() override
    {
        dataDir = data.path();
        // The path is kept because a later step changes this file's time. The content is the
        // built-in My Jobs filter, which asks for the owner @myself.
        shared = data.write(std::string("users/_shared_/filters/") + kMyJobs,
                            ZmFilterGetRuleListMyJobs());
        // The registry is given the address of a fixture member, so TearDown has to clear it
        // before the fixture is destroyed; otherwise it would point at a dead object.
        ZmUserInfo::SetRegistry(&users);
        // Held to the end of SetUp, so the user and its session are both added under the lock that
        // guards the map.
        JxScopedLock hold(users.userMapLock);
        // The map owns the user. The raw pointer stays good for the test because nothing here
        // removes ann from the map.
        ann = (users.userMap["ann"] = std::make_unique<ZmUserInfo>("ann", 3)).get();
        ann->AddUserSession(kSession, now, 0);
    }
    void TearDown() override { ZmUserInfo::SetRegistry(nullptr); }

    // Gives a path relative to the data directory; data.write takes it as it is, and data.file
    // turns it into the full path that utimes, unlink and mkfifo need.
    std::string own(const std::string& name) const { return "users/ann/filters/" + name; }

    // Calls without holding the users lock; the pipe test depends on that lock being free while
    // the file is read. The result starts out empty, so "" means that no clause was delivered.
    std::string ask(const char* name, char kind, const char* session = kSession)
    {
        std::string sql, sessionId = session;
        ann->GetSearchFilter(name, kind, sessionId, dataDir, nullptr, sql);
        return sql;
    }

    // The lock covers only the look-up. The returned pointer stays valid just as long as the slot,
    // or a reference taken by the test, keeps the filter alive. The session has to exist, since
    // at() throws otherwise.
    ZmSearchFilter* jobSlot()
    {
        JxScopedLock hold(users.userMapLock);
        return ann->sessions.at(kSession).jobFilter;
    }

    // Read once per fixture, so the session's start and all file times are offsets from the same
    // moment.
    const time_t now = time(nullptr);
    // Members are initialised in the order they are declared, and users takes its path from data,
    // so data has to stay above it.
    ScratchDir data{"zmfilters"};
    std::string dataDir, shared;
    VrdUsers users{data.path() + "/users/"};
    ZmUserInfo* ann = nullptr;
};

// The steps form one story: each starts from the files and slots the one before left behind, so
// reordering or inserting a step changes what later ones should expect. A slot watches the file it
// was compiled from; ann's new file is noticed only once the shared file's time changes and the
// look-up starts over.
TEST_F(SearchFilters, SessionSlotsCompileOnlyWhatChanged)
{
    struct Step {
        // A slot holds one filter. Asking for A, B, A and B again therefore compiles four times,
        // while a blade filter asked for in between leaves the job slot untouched.
        const char* name;
        // Runs just before the request. The time steps show that a file counts as changed when its
        // time differs, not only when it is newer: going from now + 200 back to now - 1000
        // compiles again.
        std::function<void()> change;
        // Names that could leave the filters directory, such as "../ann/filters/b.joblist" or ".",
        // give an empty clause and no compile, even though the first one leads to an existing
        // file.
        const char* filter;
        char kind;
        const char* clause;
        // The compiles of this step alone. A missing or empty file counts 0 because it fails
        // before the compile starts; bad JSON and a missing Rules count 1. A failure is not
        // cached, so asking again counts 1 once more.
        size_t compiles;
        // Null means unchecked here; it does not claim that the step logs nothing.
        const char* notice;  // or null
    } steps[] = {
        {"the shared file answers when the user has none", [] {}, kMyJobs, 'J',
         "(owner=''ann'')", 1, nullptr},
        {"a repeated list compiles nothing", [] {}, kMyJobs, 'J', "(owner=''ann'')", 0, nullptr},
        {"a newly saved own file waits until the slot turns stale",
         [&] { data.write(own(kMyJobs), ownerFilter("bob")); }, kMyJobs, 'J', "(owner=''ann'')",
         0, nullptr},
        {"the shared file touched: the user's file wins", [&] { setMtime(shared, now + 100); },
         kMyJobs, 'J', "(owner=''bob'')", 1, nullptr},
        {"then cached again", [] {}, kMyJobs, 'J', "(owner=''bob'')", 0, nullptr},
        {"own file touched, same content", [&] { setMtime(data.file(own(kMyJobs)), now + 200); },
         kMyJobs, 'J', "(owner=''bob'')", 1, nullptr},
        {"own file given an older time", [&] { setMtime(data.file(own(kMyJobs)), now - 1000); },
         kMyJobs, 'J', "(owner=''bob'')", 1, nullptr},
        {"own file removed: the shared one answers",
         [&] { ASSERT_EQ(unlink(data.file(own(kMyJobs)).c_str()), 0); }, kMyJobs, 'J',
         "(owner=''ann'')", 1, nullptr},
        {"A", [&] { data.write(own("a.joblist"), ownerFilter("a")); }, "a.joblist", 'J',
         "(owner=''a'')", 1, nullptr},
        {"B", [&] { data.write(own("b.joblist"), ownerFilter("b")); }, "b.joblist", 'J',
         "(owner=''b'')", 1, nullptr},
        {"A again", [] {}, "a.joblist", 'J', "(owner=''a'')", 1, nullptr},
        {"B again", [] {}, "b.joblist", 'J', "(owner=''b'')", 1, nullptr},
        {"the blade slot is a slot of its own",
         [&] {
             // The rule has no polarity and the filter no Mode. A missing polarity reads as the
             // positive form, so "In Use" gives taskcount>0.
             data.write(own("busy.bladelist"),
                        R"({"Rules": [{"calls": "bladeMatchStatus", "mode": "In Use"}]})");
         },
         "busy.bladelist", 'B', "(taskcount>0)", 1, nullptr},
        {"and leaves the job slot as it was", [] {}, "b.joblist", 'J', "(owner=''b'')", 0,
         nullptr},
        {"a name leading outside", [] {}, "../ann/filters/b.joblist", 'J', "", 0, nullptr},
        {"a dot", [] {}, ".", 'J', "", 0, nullptr},
        {"an empty name", [] {}, "", 'J', "", 0, nullptr},
        {"another kind", [] {}, "b.joblist", 'X', "", 0, nullptr},
        {"a missing file", [] {}, "none.joblist", 'J', "", 0,
         "NOTICE filter load failed: none.joblist -- "},
        {"an empty file", [&] { data.write(own("empty.joblist"), ""); }, "empty.joblist", 'J',
         "", 0, "filter load failed: empty.joblist -- "},
        {"text that is not JSON", [&] { data.write(own("bad.joblist"), "{\"Rules\": [}"); },
         "bad.joblist", 'J', "", 1, "NOTICE error parsing filter defn 'bad.joblist' - "},
        {"a filter without Rules", [&] { data.write(own("norules.joblist"), "{\"Mode\": 1}"); },
         "norules.joblist", 'J', "", 1, "NOTICE missing 'Rules' in filter defn 'norules.joblist'"},
        {"a failed load is tried again", [] {}, "norules.joblist", 'J', "", 1, nullptr},
    };
    // One capture spans all steps, so its counts only grow and each step is judged by the
    // difference. The level has to be trace, or the "loading filter" lines would be missing.
    LogCapture log(kZmLogTrace);
    size_t compiled = 0;
    for (const Step& s : steps) {
        s.change();
        // Counted after the change but before the request, so that exactly one new notice can be
        // demanded below even if an earlier step logged the same text.
        const size_t noticesBefore = s.notice != nullptr ? count(log.Text(), s.notice) : 0;
        EXPECT_EQ(ask(s.filter, s.kind), s.clause) << s.name;
        const std::string text = log.Text();
        const size_t nowCompiled = count(text, "TRACE  loading filter ");
        EXPECT_EQ(nowCompiled - compiled, s.compiles) << s.name;
        compiled = nowCompiled;
        if (s.notice != nullptr) {
            EXPECT_EQ(count(text, s.notice), noticesBefore + 1) << s.name << "\n" << text;
        }
    }
    // The notice for the empty file is matched only up to " -- ", so the reason behind it is
    // checked here, once, over the whole log.
    EXPECT_NE(log.Text().find("Empty file"), std::string::npos);
}

// A filter file that is a pipe keeps its compile waiting in the file read: meanwhile both
// locks are free, and the session can end; the late result is then kept nowhere.
TEST_F(SearchFilters, CompilesWithNeitherLockHeld)
{
    const std::string pipe = data.file(own("slow.joblist"));
    data.write(own("other.joblist"), ownerFilter("x"));  // makes the directory
    // Opening a pipe for reading blocks until someone opens it for writing. That stops the compile
    // inside its file read for as long as the test needs.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);

    std::string clause = "unset";
    // Atomic because it is read while the asker still runs. The plain string clause is read only
    // after join, which makes its value visible to this thread.
    std::atomic<bool> answered{false};
    std::thread asker([&] {
        clause = ask("slow.joblist", 'J');
        answered = true;
    });
    // Gives the asker time to get as far as the blocked open. The check on answered further down
    // confirms that it was still waiting when both locks had been tried.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // The users lock is taken only for an instant around the look-up, if at all now.
    bool usersFree = false;
    for (int i = 0; i < 100 && !usersFree; ++i) {
        // A trylock in a loop of 100 tries, 10 ms apart, turns a lock that is held too long into a
        // failed check after about a second, where a plain lock would hang the test.
        if (pthread_mutex_trylock(users.userMapLock.Native()) == 0) {
            usersFree = true;
            pthread_mutex_unlock(users.userMapLock.Native());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(usersFree) << "the user-map lock is held while the filter file is read";
    std::atomic<bool> filtersFree{false};
    // The filter lock is tried from a thread of its own, so if it is held the test can still
    // report it after about two seconds and go on to release the pipe.
    std::thread locker([&] {
        ZmFilterMutexLock();
        ZmFilterMutexUnlock();
        filtersFree = true;
    });
    for (int i = 0; i < 200 && !filtersFree; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(filtersFree) << "the filter lock is held while the filter file is read";
    {
        // The block ends the hold before the pipe is opened. Keeping the users lock until join
        // could leave the asker waiting for it and the test waiting for the asker.
        JxScopedLock hold(users.userMapLock);
        EXPECT_TRUE(ann->EraseUserSession(kSession));
    }

    EXPECT_FALSE(answered) << "the compile did not wait in the file read";
    // This open succeeds because the asker is already waiting at the reading end. Closing without
    // a write gives the reader an end of file, so the compile sees an empty file and the clause
    // stays empty.
    const int fd = open(pipe.c_str(), O_WRONLY);  // lets the read go on; a pipe reads as empty
    ASSERT_GE(fd, 0);
    close(fd);
    asker.join();
    locker.join();
    EXPECT_EQ(clause, "");
    // The asker has finished by now, so an empty map shows that its late result did not bring the
    // erased session back.
    JxScopedLock hold(users.userMapLock);
    EXPECT_TRUE(ann->sessions.empty());
}

// The user and the shared file both exist, so the empty answer comes from the session alone. No
// compile is logged either: the session is checked before a file is loaded.
TEST_F(SearchFilters, UnknownSessionGetsNothing)
{
    LogCapture log(kZmLogTrace);
    EXPECT_EQ(ask(kMyJobs, 'J', "65a0b1c2-0100007f-000002"), "");
    EXPECT_EQ(count(log.Text(), "loading filter"), 0u);
}

// A guest request names neither user nor session, so @myself becomes "(shared)" and the filter
// sits in slots that belong to no session.
TEST_F(SearchFilters, GuestsUseTheSharedSlotAsShared)
{
    LogCapture log(kZmLogTrace);
    auto guest = [&](const char* name, char kind) {
        std::string sql;
        ZmUserInfo::GetSearchFilterShared(name, kind, dataDir, nullptr, sql);
        return sql;
    };
    EXPECT_EQ(guest(kMyJobs, 'J'), "(owner=''(shared)'')");
    EXPECT_EQ(guest(kMyJobs, 'J'), "(owner=''(shared)'')");
    EXPECT_EQ(count(log.Text(), "loading filter"), 1u) << "a repeated list compiles nothing";
    EXPECT_EQ(guest("../x", 'J'), "");
    EXPECT_EQ(guest("none", 'B'), "");
    EXPECT_EQ(guest(kMyJobs, 'J'), "(owner=''(shared)'')") << "the blade slot is its own";
    // Still one: the refused "../x" and the missing "none" log no compile, and the failed blade
    // request did not push the job filter out of its slot.
    EXPECT_EQ(count(log.Text(), "loading filter"), 1u);
}

// Expiry and logout have to drop the slot's reference alike. The test takes a second reference, so
// the count goes from 2 to 1 and the filter can still be read after its session has gone.
TEST_F(SearchFilters, AnEndedOrExpiredSessionReleasesItsFilters)
{
    struct Case {
        const char* name;
        // Runs with the users lock held and the filter lock free. The session is added at now with
        // 0, so a check at now + 1 is already late enough to expire it.
        std::function<void()> end;
    } cases[] = {
        {"expired", [&] { ann->SessionExpireChk(now + 1); }},
        {"ended", [&] { ann->EraseUserSession(kSession); }},
    };
    for (const Case& c : cases) {
        {
            JxScopedLock hold(users.userMapLock);
            // The case before has ended the session, so it is added again. In the first round the
            // key is still there from SetUp.
            ann->AddUserSession(kSession, now, 0);
        }
        ASSERT_EQ(ask(kMyJobs, 'J'), "(owner=''ann'')") << c.name;
        ZmSearchFilter* filter = jobSlot();
        ASSERT_NE(filter, nullptr) << c.name;
        // The count is read and changed under the filter lock throughout this test, as other
        // holders of the filter may change it too.
        ZmFilterMutexLock();
        ++filter->refcount;  // keeps it alive to look at after the release
        ZmFilterMutexUnlock();
        {
            JxScopedLock hold(users.userMapLock);
            c.end();
            EXPECT_TRUE(ann->sessions.empty()) << c.name;
        }
        ZmFilterMutexLock();
        EXPECT_EQ(filter->refcount, 1) << c.name << ": the slot's reference was dropped";
        ZmFilterMutexUnlock();
        // Gives back the reference taken above, after the lock has been released. Without it the
        // filter would outlive the test.
        ZmFilterRecycle(filter, false);
    }
}

// ---- listing saved filter names ----

// The names of a listing reply, in order.
std::vector<std::string> listedNames(const std::string& reply)
{
    std::string error;
    std::unique_ptr<ZmJsonThing> tree(ZmJsonParseBuf(reply.c_str(), error));
    std::vector<std::string> names;
    // The null check has to come first, as the kind is read through the same pointer. The failure
    // is not fatal; the empty result then trips the caller's check on the number of names.
    if (tree == nullptr || tree->m_kind != kZmJsonKindDict) {
        ADD_FAILURE() << "not JSON: " << reply << error;
        return names;
    }
    auto* list = static_cast<ZmJsonDict*>(tree.get())->GetThing("filters");
    if (list == nullptr || list->m_kind != kZmJsonKindList) return names;
    for (ZmJsonThing* item : static_cast<ZmJsonList*>(list)->m_list)
        names.push_back(static_cast<ZmJsonString*>(item)->m_text);
    return names;
}

// A type matches as a dotted part of the name: for "joblist", a.joblist.old is listed, but
// joblist.bak and myjoblist are not, as no dot stands before the word. Names with a leading dot
// are left out even when no type is given.
TEST(FilterNames, ListsByTypeEachNameOnceSharedFirst)
{
    ScratchDir data("zmfilternames");
    for (const char* name : {"My%20Jobs.joblist", "joblist.bak", "myjoblist", "a.joblist.old",
                             "busy.bladelist", "q\"uo\\te.odd", ".hidden.joblist"})
        data.write(std::string("users/_shared_/filters/") + name, "{}");
    // My%20Jobs.joblist is in both directories and has to appear once, in the shared part. For ann
    // and "joblist" that leaves two shared names and one of her own.
    for (const char* name : {"mine.joblist", "My%20Jobs.joblist", "x.bladelist"})
        data.write(std::string("users/ann/filters/") + name, "{}");
    data.write("users/ann/filters/sub.joblist/inner", "{}");  // a directory is no filter
    // This is a global setting, so the last line of the test puts it back to empty; the scratch
    // directory goes away with the test.
    g_spoolRoot.Set(data.path());

    struct Case {
        const char* name;
        const char* login;
        const char* type;
        // Files within one directory come back in no fixed order, so each part is sorted before it
        // is compared. The border between shared and own names is fixed and is checked.
        std::vector<std::string> shared, own;  // expected, each part in any order
    } cases[] = {
        {"type joblist", "ann", "joblist",
         {"My%20Jobs.joblist", "a.joblist.old"}, {"mine.joblist"}},
        {"type bladelist", "ann", "bladelist", {"busy.bladelist"}, {"x.bladelist"}},
        {"no type, no filters directory", "bob", nullptr,
         {"My%20Jobs.joblist", "joblist.bak", "myjoblist", "a.joblist.old", "busy.bladelist",
          "q\"uo\\te.odd"},
         {}},
        {"no login", nullptr, "joblist", {"My%20Jobs.joblist", "a.joblist.old"}, {}},
        {"a login leading outside", "../ann", "bladelist", {"busy.bladelist"}, {}},
    };
    for (const Case& c : cases) {
        std::string out;
        // The reply is 200 in each case, also for a login without a directory, without a login,
        // and for "../ann", which gets the shared names but not ann's x.bladelist.
        EXPECT_EQ(vrdLoadFilterNames(c.login, c.type, out), 200) << c.name;
        std::vector<std::string> names = listedNames(out);
        // Has to be fatal and come before the split: with fewer names than expected, begin() plus
        // the shared size could run past the end.
        ASSERT_EQ(names.size(), c.shared.size() + c.own.size()) << c.name << ": " << out;
        auto sharedPart = std::vector<std::string>(names.begin(), names.begin() + c.shared.size());
        auto ownPart = std::vector<std::string>(names.begin() + c.shared.size(), names.end());
        std::sort(sharedPart.begin(), sharedPart.end());
        std::sort(ownPart.begin(), ownPart.end());
        std::vector<std::string> shared = c.shared, own = c.own;
        std::sort(shared.begin(), shared.end());
        std::sort(own.begin(), own.end());
        EXPECT_EQ(sharedPart, shared) << c.name << ": " << out;
        EXPECT_EQ(ownPart, own) << c.name << ": " << out;
    }

    // These replies are compared byte for byte. Each type matches at most one file per directory,
    // so the order is certain. The file name q"uo\te.odd shows that names are escaped as JSON
    // texts.
    struct Exact {
        const char* name;
        const char* type;
        const char* reply;
    } exact[] = {
        {"shared name first", "bladelist",
         "{\n\"type\": \"bladelist\",\n\"filters\": [\n \"busy.bladelist\",\n"
         " \"x.bladelist\"\n]\n}\n"},
        {"none", "nothing", "{\n\"type\": \"nothing\",\n\"filters\": []\n}\n"},
        {"a name with a quote and a backslash", "odd",
         "{\n\"type\": \"odd\",\n\"filters\": [\n \"q\\\"uo\\\\te.odd\"\n]\n}\n"},
    };
    for (const Exact& e : exact) {
        std::string out;
        vrdLoadFilterNames("ann", e.type, out);
        EXPECT_EQ(out, e.reply) << e.name;
    }
    g_spoolRoot.Set("");
}

// ---- the built-in texts ----

struct Descriptor {
    const char* title;
    const char* calls;
    std::vector<std::string> polarity;  // empty: null
    std::vector<std::string> mode;      // empty: null
    // Null and "" are different things here: State and Status have no data member to fill in and
    // say null, while an empty text is a field that starts out blank.
    const char* data;                   // null: null
    std::vector<std::string> layout;
};

const std::vector<std::string> kDoes = {"does", "does not"};
// The same four words as kCese in another order. The lists are compared as vectors, so the order
// counts and the two cannot be swapped.
const std::vector<std::string> kEcse = {"equal", "contain", "start with", "end with"};
const std::vector<std::string> kCese = {"contain", "equal", "start with", "end with"};
const std::vector<std::string> kLeg = {"less than", "equal", "greater than"};
const std::vector<std::string> kMhd = {"minutes", "hours", "days"};
const std::vector<std::string> kTpmd = {"title", "polarity", "mode", "data"};
const std::vector<std::string> kTpm = {"title", "polarity", "mode"};
const std::vector<std::string> kTmd = {"title", "mode", "data"};
// The time rules put data before mode, so the parts read in the order "newer than", "30",
// "minutes".
const std::vector<std::string> kTpdm = {"title", "polarity", "data", "mode"};

// Rows are matched by position, so a rule added to the built-in list needs its row at the same
// place. Tier lists "does not" first, unlike the other rows with these two words.
const Descriptor kJobRows[] = {
    {"Job Owner", "jobMatchOwner", kDoes, kEcse, "@myself", kTpmd},
    {"State", "jobMatchState", {"is", "is not"}, {"Waiting", "Active", "Error", "Done", "Paused"},
     nullptr, kTpm},
    {"Priority", "jobMatchPriority", {}, kLeg, "", kTmd},
    {"Project", "jobMatchProject", kDoes, kEcse, "", kTpmd},
    {"Tier", "jobMatchTier", {"does not", "does"}, kEcse, "default", kTpmd},
    {"Spool Time", "jobMatchSpoolTime", {"newer than", "older than"}, kMhd, "", kTpdm},
    {"Finish Time", "jobMatchFinishTime", {"newer than", "older than"}, kMhd, "", kTpdm},
    {"Elapsed Time", "jobMatchElapsedTime", {"less than", "greater than"}, kMhd, "", kTpdm},
    {"Job Title", "jobMatchTitle", kDoes, kCese, "", kTpmd},
    {"EnvKeys", "jobMatchEnvKeys", kDoes, kEcse, "", kTpmd},
    {"LimitTags", "jobMatchLimitTags", kDoes, kEcse, "", kTpmd},
    {"Job Comment", "jobMatchComment", kDoes, kCese, "", kTpmd},
    {"Job Metadata", "jobMatchMetadata", kDoes, kCese, "", kTpmd},
    {"Job Spooling Host", "jobMatchSpoolhost", kDoes, kEcse, "", kTpmd},
    {"Freestyle match", "jobMatchWqSelect", {}, {}, "active and (numerror > 0 or starttime > 1d)",
     {"title", "data"}},
};

const Descriptor kBladeRows[] = {
    {"Host Name", "bladeMatchHostname", kDoes, kCese, "", kTpmd},
    {"Host Address", "bladeMatchAddress", kDoes, kCese, "", kTpmd},
    {"Status", "bladeMatchStatus", {"is", "is not"}, {"In Use", "Responding"}, nullptr, kTpm},
    {"Notes", "bladeMatchNotes", kDoes, kCese, "", kTpmd},
    {"GPU", "bladeMatchGPU", kDoes, kCese, "", kTpmd},
    {"CPU Load", "bladeMatchCpuLoad", {}, kLeg, "", kTmd},
    {"Slots", "bladeMatchSlots", {}, kLeg, "", kTmd},
    {"Task Count", "bladeMatchTaskCount", {}, kLeg, "", kTmd},
    {"Task User", "bladeMatchTaskOwner", kDoes, kCese, "", kTpmd},
    {"Uptime", "bladeMatchUptime", {"less than", "greater than"}, kMhd, "", kTpdm},
    {"Heartbeat", "bladeMatchHeartbeat", {"less than", "greater than"}, kMhd, "", kTpdm},
    {"Blade Version", "bladeMatchVersion", kDoes, kCese, "", kTpmd},
    {"Profile", "bladeMatchProfile", kDoes, kCese, "", kTpmd},
};

const char kOwnerHelp[] =
    "Finds jobs submitted by a particular user's login name or pattern.  The special name "
    "'@myself' stands for the name used to login to this Dashboard session.";

// A list member as texts; "null" when the member is not a list.
std::vector<std::string> texts(ZmJsonDict* d, const char* key)
{
    ZmJsonThing* t = d->GetThing(key);
    // An absent member, a null and an empty list all come out as an empty vector here, which is
    // why checkRuleList looks for null in the raw text as well.
    if (t == nullptr || t->m_kind != kZmJsonKindList) return {};
    std::vector<std::string> out;
    for (ZmJsonThing* item : static_cast<ZmJsonList*>(t)->m_list)
        out.push_back(item->m_kind == kZmJsonKindString
                          ? static_cast<ZmJsonString*>(item)->m_text
                          : "(not a text)");
    return out;
}

// The row count N is taken from the array itself, so a rule missing from either side fails the
// size check. The fatal checks leave only this function, so the blade list is still checked when
// the job list fails.
template <size_t N>
void checkRuleList(const char* text, const char* member, const Descriptor (&rows)[N])
{
    std::string error;
    std::unique_ptr<ZmJsonThing> tree(ZmJsonParseBuf(text, error));
    ASSERT_NE(tree, nullptr) << error;
    auto* top = static_cast<ZmJsonDict*>(tree.get());
    ASSERT_EQ(top->m_dict.size(), 1u);
    ZmJsonThing* list = top->GetThing(member);
    ASSERT_TRUE(list != nullptr && list->m_kind == kZmJsonKindList) << member;
    const auto& items = static_cast<ZmJsonList*>(list)->m_list;
    ASSERT_EQ(items.size(), N) << member;
    const std::string raw = text;
    for (size_t i = 0; i < N; ++i) {
        const Descriptor& row = rows[i];
        ASSERT_EQ(items[i]->m_kind, kZmJsonKindDict) << row.title;
        auto* d = static_cast<ZmJsonDict*>(items[i]);
        // "(missing)" stands for an absent or non-text member, so a failed comparison shows the
        // reason. For help it is the expected value in all rows but the owner's.
        auto str = [&](const char* key) {
            ZmJsonThing* t = d->GetThing(key);
            return t != nullptr && t->m_kind == kZmJsonKindString
                       ? static_cast<ZmJsonString*>(t)->m_text
                       : std::string("(missing)");
        };
        EXPECT_EQ(str("title"), row.title);
        EXPECT_EQ(str("calls"), row.calls) << row.title;
        EXPECT_EQ(texts(d, "polarity"), row.polarity) << row.title;
        EXPECT_EQ(texts(d, "mode"), row.mode) << row.title;
        EXPECT_EQ(texts(d, "layout"), row.layout) << row.title;
        // The reader takes null for an empty text, so nulls are read from the text itself.
        const size_t at = raw.find(std::string("{\"title\": \"") + row.title + "\"");
        ASSERT_NE(at, std::string::npos) << row.title;
        // Cuts the rule out of the raw text, from its title to the next closing brace. This relies
        // on title being the first member and on no brace appearing inside the rule.
        const std::string own = raw.substr(at, raw.find('}', at) - at);
        // Compares two truths, so it fails both when null is missing where the row has no choices
        // and when null appears where the row lists some.
        EXPECT_EQ(own.find("\"polarity\": null") != std::string::npos, row.polarity.empty())
            << own;
        EXPECT_EQ(own.find("\"mode\": null") != std::string::npos, row.mode.empty()) << own;
        if (row.data == nullptr) {
            EXPECT_NE(own.find("\"data\": null"), std::string::npos) << own;
        } else {
            EXPECT_EQ(str("data"), row.data) << row.title;
        }
        const bool owner = std::string(row.calls) == "jobMatchOwner";
        EXPECT_EQ(str("help"), owner ? kOwnerHelp : "(missing)") << row.title;
        // The six members are title, calls, polarity, mode, data and layout; the owner rule has
        // help as a seventh. The count catches members that the checks above do not ask for.
        EXPECT_EQ(d->m_dict.size(), owner ? 7u : 6u) << row.title;
    }
}

TEST(FilterRuleLists, JobAndBladeListsAreTheDashboardsTables)
{
    checkRuleList(ZmFilterGetRuleListJobs(), "joblist", kJobRows);
    checkRuleList(ZmFilterGetRuleListBlades(), "bladelist", kBladeRows);
}

// SetUp writes this same text as the shared file, so its single @myself rule is the source of the
// owner=''ann'' and owner=''(shared)'' clauses expected above.
TEST(FilterRuleLists, DefaultFilterIsMyJobs)
{
    std::string error;
    std::unique_ptr<ZmJsonThing> tree(ZmJsonParseBuf(ZmFilterGetRuleListMyJobs(), error));
    ASSERT_NE(tree, nullptr) << error;
    auto* filter = static_cast<ZmJsonDict*>(tree.get());
    auto str = [](ZmJsonDict* d, const char* key) {
        ZmJsonThing* t = d->GetThing(key);
        return t != nullptr && t->m_kind == kZmJsonKindString
                   ? static_cast<ZmJsonString*>(t)->m_text
                   : std::string("(missing)");
    };
    EXPECT_EQ(str(filter, "Filtername"), "My Jobs");
    EXPECT_EQ(str(filter, "Mode"), "All");
    ZmJsonThing* rules = filter->GetThing("Rules");
    ASSERT_TRUE(rules != nullptr && rules->m_kind == kZmJsonKindList);
    // Has to be fatal, because the next line takes the first rule without looking at the size
    // again.
    ASSERT_EQ(static_cast<ZmJsonList*>(rules)->m_list.size(), 1u);
    auto* rule = static_cast<ZmJsonDict*>(static_cast<ZmJsonList*>(rules)->m_list[0]);
    EXPECT_EQ(str(rule, "title"), "Job Owner");
    EXPECT_EQ(str(rule, "calls"), "jobMatchOwner");
    EXPECT_EQ(str(rule, "polarity"), "does");
    EXPECT_EQ(str(rule, "mode"), "equal");
    EXPECT_EQ(str(rule, "data"), "@myself");
}

}  // namespace
