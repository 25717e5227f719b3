/*
 * Lays out spool trees below scratch directories with SetZembrelSpoolRoot and checks the result on
 * disk: modes, seed files, owners, and the root published in g_spoolRoot. The tests go through
 * layOut, which fills in defaults, and read the outcome back with modeOf and ownerOf. Several run
 * the layout twice on one tree, because what an existing directory keeps matters as much as what a
 * fresh one gets. g_spoolRoot is shared by the whole process, so a test that checks it lays out
 * its own root first.
 */
#include "engine/VrdDataDirectory.h"

#include "support/ScratchDir.h"
#include "support/TestUser.h"
#include "users/ZmSearchFilter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

const char* const kSubdirs[] = {
    "psql", "users", "caches", "incoming", "users/_shared_", "users/_shared_/filters",
    "users/_shared_/preferences", "cmd-logs",
};
// The %20 is part of the name on disk: the tests open this path as it stands, with no decoding.
const char kFilterSeed[] = "users/_shared_/filters/My%20Jobs.joblist";
const char kPrefsSeed[] = "users/_shared_/preferences/zv.json";

// A path that cannot be examined gives -1, which equals no mode, so a directory that was not made
// fails the comparison. The mask drops the file type and keeps the permission, setuid, setgid and
// sticky bits: 040700 becomes 0700.
int modeOf(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return -1;
    return info.st_mode & 07777;
}

// The failure value is the largest unsigned number, so it passes neither for root's 0 nor for the
// test user's id.
unsigned ownerOf(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return ~0u;
    return info.st_uid;
}

std::string owner() {
    return zmtest::UnprivilegedTestUser().name;
}

// The paths are copied into locals before the call, so nothing done to them there reaches the
// strings from which the tests go on building paths.
int layOut(const std::string& dataDir, const std::string& dbDataDir = "",
           std::string* message = nullptr, std::string who = owner()) {
    std::string dir = dataDir, db = dbDataDir;
    return SetZembrelSpoolRoot(who, dir, db, message);
}

TEST(SetZembrelSpoolRoot, FreshDirectoryGetsTreeModesAndSeeds) {
    zmtest::ScratchDir scratch("zmdatadir");
    std::string data = scratch.file("a/b/data");
    ASSERT_EQ(layOut(data), 0);

    // The scratch directory starts without "a", so the parents of the data directory are made too,
    // with the same private mode.
    for (const char* made : {"a", "a/b", "a/b/data"}) {
        EXPECT_EQ(modeOf(scratch.file(made)), 0700) << made;
    }
    for (const char* sub : kSubdirs) EXPECT_EQ(modeOf(data + "/" + sub), 0700) << sub;

    EXPECT_EQ(zmtest::ScratchDir::read(data + "/" + kFilterSeed), ZmFilterGetRuleListMyJobs());
    std::string prefs = zmtest::ScratchDir::read(data + "/" + kPrefsSeed);
    EXPECT_EQ(prefs, "{\n\"jobFilterName\": \"My Jobs\"\n}\n");
    // 2 bytes for the opening brace line, 27 for the member line and 2 for the closing line. The
    // next test uses this length alone to recognise the seed.
    EXPECT_EQ(prefs.size(), 31u);
    EXPECT_EQ(g_spoolRoot.Get(), data);
}

TEST(SetZembrelSpoolRoot, SeedsOnlyWhileSharedAreaIsMissing) {
    zmtest::ScratchDir scratch("zmdatadir");
    std::string data = scratch.file("data");
    ASSERT_EQ(layOut(data), 0);

    // One seed is changed and the other deleted while users/_shared_ stays. The second run must
    // neither overwrite the first nor bring back the second.
    scratch.write("data/" + std::string(kFilterSeed), "edited");
    ASSERT_EQ(unlink((data + "/" + kPrefsSeed).c_str()), 0);
    ASSERT_EQ(layOut(data), 0);
    EXPECT_EQ(zmtest::ScratchDir::read(data + "/" + kFilterSeed), "edited");
    EXPECT_FALSE(std::filesystem::exists(data + "/" + kPrefsSeed));

    // With the shared directory itself gone, the next run makes it anew and writes both seeds, so
    // the text "edited" is replaced.
    std::filesystem::remove_all(data + "/users/_shared_");
    ASSERT_EQ(layOut(data), 0);
    EXPECT_EQ(zmtest::ScratchDir::read(data + "/" + kFilterSeed), ZmFilterGetRuleListMyJobs());
    EXPECT_EQ(zmtest::ScratchDir::read(data + "/" + kPrefsSeed).size(), 31u);
}

TEST(SetZembrelSpoolRoot, ExistingDirectoriesKeepTheirModes) {
    zmtest::ScratchDir scratch("zmdatadir");
    std::string data = scratch.file("data");
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((data + "/caches").c_str(), 0750), 0);
    // mkdir filters its mode through the umask and chmod does not, so this makes the mode exactly
    // 0750.
    chmod((data + "/caches").c_str(), 0750);
    ASSERT_EQ(layOut(data), 0);
    EXPECT_EQ(modeOf(data), 0755);
    EXPECT_EQ(modeOf(data + "/caches"), 0750);
    // A subdirectory that an existing tree lacks is still added, with the mode of a fresh layout.
    EXPECT_EQ(modeOf(data + "/incoming"), 0700);
}

TEST(SetZembrelSpoolRoot, DatabaseDirectory) {
    zmtest::ScratchDir scratch("zmdatadir");
    std::string data = scratch.file("data");
    std::string db = scratch.file("pg/cluster");
    ASSERT_EQ(layOut(data, db), 0);
    EXPECT_EQ(modeOf(scratch.file("pg")), 0700);
    EXPECT_EQ(modeOf(db), 0700);

    // An empty DBDataDir makes nothing beside the data directory.
    zmtest::ScratchDir other("zmdatadir");
    ASSERT_EQ(layOut(other.file("data")), 0);
    // Counts the entries of the scratch directory; the single one expected is "data".
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(SetZembrelSpoolRoot, QuotesAndBackslashesAreOrdinaryPathBytes) {
    zmtest::ScratchDir scratch("zmdatadir");
    // The literal holds one quote and one backslash. The tree must appear below exactly that name,
    // with neither byte dropped, doubled or taken as an escape.
    std::string data = scratch.file("it's\\odd/data");
    ASSERT_EQ(layOut(data), 0);
    EXPECT_EQ(modeOf(data + "/users/_shared_"), 0700);
}

// A failure names the path, keeps the process and the published root, and reports 3.
TEST(SetZembrelSpoolRoot, FailureReturnsThreeAndKeepsThePublishedRoot) {
    zmtest::ScratchDir scratch("zmdatadir");
    std::string good = scratch.file("good");
    ASSERT_EQ(layOut(good), 0);
    // A regular file used as a parent makes mkdir fail for root as well, so these cases do not
    // depend on who runs the test.
    scratch.write("plain", "a file");

    struct Case {
        const char* name;
        std::string dataDir;
        std::string dbDataDir;
        std::string named;  // the path the message names
    };
    // The message shows the data directory with a slash at its end and the database directory
    // without one. The second case uses the good data directory, so that the run gets as far as
    // the database.
    const Case cases[] = {
        {"data directory below a file", scratch.file("plain/data"), "",
         scratch.file("plain/data") + "/"},
        {"database directory below a file", good, scratch.file("plain/db"),
         scratch.file("plain/db")},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(layOut(c.dataDir, c.dbDataDir, &message), 3) << c.name;
        // The colon pins the end of the path: a message about some longer path below it would not
        // match.
        EXPECT_NE(message.find("unable to mkdir " + c.named + ":"), std::string::npos)
            << c.name << ": " << message;
        EXPECT_EQ(g_spoolRoot.Get(), good) << c.name;
    }
}

TEST(SetZembrelSpoolRoot, UnsearchableDataDirectoryFails) {
    if (ZmRunningAsRoot()) GTEST_SKIP() << "root searches every directory";
    zmtest::ScratchDir scratch("zmdatadir");
    std::string data = scratch.file("data");
    ASSERT_EQ(layOut(data), 0);
    // Without the search bit the owner can still list the directory but cannot reach names in it.
    // Root is not held back by this, hence the skip above.
    ASSERT_EQ(chmod(data.c_str(), 0600), 0);
    std::string message;
    EXPECT_EQ(layOut(data, "", &message), 3);
    EXPECT_NE(message.find("unable to mkdir " + data + "/:"), std::string::npos) << message;
    // Gives the search permission back, so that the tree can be entered and removed afterwards.
    chmod(data.c_str(), 0700);
}

TEST(SetZembrelSpoolRoot, RootHandsTheTreeToTheOwner) {
    if (!ZmRunningAsRoot()) GTEST_SKIP() << "needs root";
    ZM_SKIP_WITHOUT_TEST_USER();
    const zmtest::TestUser& user = zmtest::UnprivilegedTestUser();
    zmtest::ScratchDir scratch("zmdatadir");
    std::string data = scratch.file("data");
    std::string db = scratch.file("pg");

    // An owner the system does not know changes nothing.
    ASSERT_EQ(layOut(data, db, nullptr, "zm-no-such-user"), 0);
    EXPECT_EQ(ownerOf(data), 0u);
    EXPECT_EQ(ownerOf(data + "/users"), 0u);

    // "cmd-logs" already owned by the owner is not walked again: a root file inside stays.
    ASSERT_EQ(chown((data + "/cmd-logs").c_str(), user.uid, user.gid), 0);
    scratch.write("data/cmd-logs/kept", "x");
    std::filesystem::remove_all(data + "/users/_shared_");  // seed again, as root

    ASSERT_EQ(layOut(data, db, nullptr, user.name), 0);
    // The empty entry stands for the data directory itself.
    for (const char* path : {"", "/psql", "/users", "/users/_shared_/preferences", "/caches",
                             "/incoming", "/cmd-logs"}) {
        EXPECT_EQ(ownerOf(data + path), user.uid) << path;
    }
    EXPECT_EQ(ownerOf(data + "/" + kFilterSeed), user.uid);
    EXPECT_EQ(ownerOf(data + "/" + kPrefsSeed), user.uid);
    EXPECT_EQ(ownerOf(db), user.uid);
    EXPECT_EQ(ownerOf(data + "/cmd-logs/kept"), 0u);
}

}  // namespace
