/*
 * Exercises the ZmFiles functions: conditional reading, directory listing, tree removal, ownership
 * changes, path escape checks and finding the program's directory. Tests that need files build
 * them in a zmtest::ScratchDir, and setMtime then pins modification times so that results can be
 * compared with constants. Times have to be set after the last write, because writing moves them
 * again. The listing tests share one tree built by SetUp, and the tables pass each case's name
 * into the failure text.
 */
#include "foundation/ZmFiles.h"

#include "support/ScratchDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <string>
#include <vector>

namespace {

// Sets access and modification time alike. lutimes changes a symbolic link itself, not its target.
// A failed ASSERT here leaves only this helper, so the calling test still runs on.
void setMtime(const std::string& path, long seconds)
{
    timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

// A fixed time lets the read cases sit exactly on either side of the comparison: kMtime - 1,
// kMtime and kMtime + 5.
constexpr long kMtime = 1000000000;

TEST(ZmReadFile, Table)
{
    struct Case {
        const char* name;
        const char* content;  // null: no file
        const char* initialOut;
        long newerThan;
        bool errorText;
        int rc;
        const char* out;  // "@" stands for the file's path
        long mtime;       // expected *mtimeOut, which starts at -1
    };
    // With newerThan 0 the content is appended to what out held; with a non-zero time it replaces
    // it, and only if the file is strictly newer. An unread, empty or missing file leaves mtimeOut
    // at -1. On an error, out changes only when errorText is set, and then holds the path and the
    // reason.
    const Case cases[] = {
        {"read into empty", "hello", "", 0, false, 0, "hello", kMtime},
        {"newerThan 0 appends", "hello", "old:", 0, false, 0, "old:hello", kMtime},
        {"newer replaces", "hello", "old:", kMtime - 1, false, 0, "hello", kMtime},
        {"same time unread", "hello", "old:", kMtime, true, 0, "old:", -1},
        {"later time unread", "hello", "old:", kMtime + 5, true, 0, "old:", -1},
        {"empty file", "", "old:", 0, false, 74, "old:", -1},
        {"empty file text", "", "old:", 0, true, 74, "@ - Empty file", -1},
        {"missing", nullptr, "old:", 0, false, 2, "old:", -1},
        {"missing text", nullptr, "old:", 0, true, 2, "@ - No such file or directory", -1},
    };
    zmtest::ScratchDir dir("readfile");
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "f" + std::to_string(n++);
        std::string full = dir.file(name);
        if (c.content) {
            dir.write(name, c.content);
            setMtime(full, kMtime);
        }
        // The path goes in as the directory and must come back as the full file name, for missing
        // and unread files too.
        std::string path = dir.path();
        std::string out = c.initialOut;
        long mtime = -1;
        EXPECT_EQ(ZmReadFile(path, name.c_str(), out, c.errorText, c.newerThan, &mtime), c.rc) << c.name;
        EXPECT_EQ(path, full) << c.name;
        std::string expected = c.out;
        if (expected[0] == '@')
            expected = full + expected.substr(1);
        EXPECT_EQ(out, expected) << c.name;
        EXPECT_EQ(mtime, c.mtime) << c.name;
    }
}

TEST(ZmReadFile, LargeFileAndOneStringForPathAndOut)
{
    zmtest::ScratchDir dir("readfile");
    // 5000 lines of growing length make 48890 bytes, so a result cut off at a smaller buffer size
    // would show.
    std::string big;
    for (int i = 0; i < 5000; ++i)
        big += "line " + std::to_string(i) + "\n";
    std::string path = dir.write("big", big);
    std::string out;
    EXPECT_EQ(ZmReadFile(path, nullptr, out, false, 0, nullptr), 0);
    EXPECT_EQ(out, big);

    // One string serves as both path and out. Although newerThan is 0, the path text must not
    // remain in front of the content.
    std::string both = path;
    EXPECT_EQ(ZmReadFile(both, "", both, true, 0, nullptr), 0);
    EXPECT_EQ(both, big);

    // With a shared string the error text begins with the function name, where the table above
    // expects the path.
    both = dir.file("missing");
    EXPECT_EQ(ZmReadFile(both, nullptr, both, true, 0, nullptr), 2);
    EXPECT_EQ(both, "ZmReadFile - No such file or directory");
}

class ZmDirectoryTest : public ::testing::Test {
protected:
    // Files are made in the order b, a, c, so creation order cannot pass for sorted order. The
    // hidden entries and the link exist to be left out of the listings. The time of sub is set
    // after sub/inner is written, since adding an entry changes a directory's own time.
    void SetUp() override
    {
        setMtime(dir_.write("b", "x"), 2000);
        setMtime(dir_.write("a", "x"), 1000);
        setMtime(dir_.write("c", "x"), 3000);
        dir_.write(".hidden", "x");
        dir_.write(".hdir/inner", "x");
        dir_.write("sub/inner", "x");
        setMtime(dir_.file("sub"), 4000);
        ASSERT_EQ(symlink("a", dir_.file("link").c_str()), 0);
    }
    // gtest constructs a new fixture object for each test, so the tests do not share this member.
    zmtest::ScratchDir dir_{"dirlist"};
};

TEST_F(ZmDirectoryTest, Entries)
{
    struct Case {
        const char* name;
        unsigned flags;
        std::list<std::string> before;
        bool withTimes;
        std::list<std::string> names;
        std::list<long> times;
    };
    // Flag 1 selects directories, 2 files, 4 sorts names ascending and 8 descending; 8 wins when
    // both are given. Sorting covers names already in the list: "zz" and "0" plus three files come
    // back as five sorted names.
    const Case cases[] = {
        {"files ascending", 2 | 4, {}, false, {"a", "b", "c"}, {}},
        {"files descending", 2 | 8, {}, false, {"c", "b", "a"}, {}},
        {"descending wins", 2 | 4 | 8, {}, false, {"c", "b", "a"}, {}},
        {"directories", 1, {}, false, {"sub"}, {}},
        {"both kinds", 1 | 2 | 4, {}, false, {"a", "b", "c", "sub"}, {}},
        {"sorts what was there", 2 | 4, {"zz", "0"}, false, {"0", "a", "b", "c", "zz"}, {}},
        {"times follow names", 1 | 2 | 8, {}, true, {"sub", "c", "b", "a"}, {4000, 3000, 2000, 1000}},
        {"nothing selected", 0, {}, true, {}, {}},
    };
    for (const Case& c : cases) {
        std::list<std::string> names = c.before;
        std::list<long> times;
        // The count returned is the length of the whole list, earlier names included.
        long count = ZmGetDirectoryEntries(dir_.path().c_str(), names, c.flags, c.withTimes ? &times : nullptr);
        EXPECT_EQ(count, static_cast<long>(c.names.size())) << c.name;
        EXPECT_EQ(names, c.names) << c.name;
        EXPECT_EQ(times, c.times) << c.name;
    }
}

TEST_F(ZmDirectoryTest, UnsortedTimesPairWithNames)
{
    std::list<std::string> names;
    std::list<long> times;
    // Without a sort flag the order is left open, so only the count of four (a, b, c, sub) and the
    // pairing of names with times are checked.
    EXPECT_EQ(ZmGetDirectoryEntries(dir_.path().c_str(), names, 1 | 2, &times), 4);
    // The loop below advances t once per name, so unequal lengths would run it past the end of
    // times.
    ASSERT_EQ(times.size(), names.size());
    auto t = times.begin();
    for (const std::string& n : names) {
        struct stat st;
        ASSERT_EQ(stat(dir_.file(n).c_str(), &st), 0);
        EXPECT_EQ(*t++, st.st_mtime) << n;
    }
}

TEST_F(ZmDirectoryTest, MissingDirectoryAddsNothing)
{
    std::list<std::string> names = {"kept"};
    std::list<long> times;
    // A directory that can't be listed gives 0, not the length of the list, which still holds
    // "kept".
    EXPECT_EQ(ZmGetDirectoryEntries(dir_.file("nope").c_str(), names, 3, &times), 0);
    EXPECT_EQ(names.size(), 1u);
    EXPECT_TRUE(times.empty());
}

TEST(ZmRemoveDirectory, RemovesTreeButNotLinkTargets)
{
    // The link targets live in a second directory, so following a link during removal would
    // visibly destroy them.
    zmtest::ScratchDir outside("outside");
    std::string keptFile = outside.write("keep.txt", "x");
    outside.write("keepdir/inner", "x");
    zmtest::ScratchDir dir("rmtree");
    std::string tree = dir.file("tree");
    dir.write("tree/a/b/c.txt", "x");
    dir.write("tree/.hidden/.dot", "x");
    ASSERT_EQ(symlink(keptFile.c_str(), (tree + "/a/filelink").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("keepdir").c_str(), (tree + "/dirlink").c_str()), 0);

    EXPECT_EQ(ZmRemoveDirectory(tree.c_str()), 0);
    // symlink_status looks at the entry itself, so even a dangling link left under this name would
    // count as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
    EXPECT_TRUE(std::filesystem::exists(keptFile));
    EXPECT_TRUE(std::filesystem::exists(outside.file("keepdir/inner")));
    EXPECT_EQ(ZmRemoveDirectory(tree.c_str()), -1);
    EXPECT_EQ(ZmRemoveFile(keptFile.c_str()), 0);
    EXPECT_EQ(ZmRemoveFile(keptFile.c_str()), -1);
}

TEST(ZmChown, RecursiveWithoutFollowingLinks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    zmtest::ScratchDir outside("outside");
    std::string target = outside.write("target", "x");
    zmtest::ScratchDir dir("chown");
    std::string tree = dir.file("tree");
    dir.write("tree/sub/file", "x");
    ASSERT_EQ(symlink(target.c_str(), (tree + "/sub/link").c_str()), 0);

    // The two ids differ, so a swap of user and group would be noticed.
    const unsigned uid = 54321, gid = 54322;
    ZmChown(tree.c_str(), uid, gid, true);
    // The empty string stands for the tree's top. lstat reads the owner of the link itself, which
    // has to change too.
    for (const char* rel : {"", "/sub", "/sub/file", "/sub/link"}) {
        struct stat st;
        ASSERT_EQ(lstat((tree + rel).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid) << rel;
        EXPECT_EQ(st.st_gid, gid) << rel;
    }
    struct stat st;
    // stat on the target outside the tree shows that the link was not followed: root created the
    // file and still owns it.
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST(zmChrootEscapeAttempt, Table)
{
    struct Case {
        const char* name;
        const char* path;
        const char* root;  // null: no root
        bool escape;
    };
    // The depth must never fall below the start. In "a//../.." the name counts one, the empty
    // component nothing, and the two steps up end at minus one. With a root, counting starts
    // behind it, and the root must end at a separator, so "/srv/web-private" is outside
    // "/srv/web".
    const Case cases[] = {
        {"null path", nullptr, nullptr, false},
        {"empty path", "", nullptr, false},
        {"plain name", "index.html", nullptr, false},
        {"leading dot dot", "../x", nullptr, true},
        {"down and up", "a/../b", nullptr, false},
        {"empty component not counted", "a//../..", nullptr, true},
        {"dot components", "./a/./..", nullptr, false},
        {"backslashes", "a\\..\\..\\b", nullptr, true},
        {"absolute without root", "/etc/passwd", nullptr, true},
        {"absolute with empty root", "/etc/passwd", "", true},
        {"drive letter", "C:\\x", nullptr, true},
        {"inside root", "/srv/web/a/b", "/srv/web", false},
        {"root itself", "/srv/web", "/srv/web", false},
        {"root and separators", "/srv/web//a", "/srv/web", false},
        {"climbs out of root", "/srv/web/../x", "/srv/web", true},
        {"climbs back in", "/srv/web/a/../b", "/srv/web", false},
        {"sibling with root as prefix", "/srv/web-private/x", "/srv/web", true},
        {"sibling glued to root", "/srv/webx", "/srv/web", true},
        {"root with trailing slash", "/srv/web/x", "/srv/web/", false},
        {"other tree", "/etc/passwd", "/srv/web", true},
    };
    for (const Case& c : cases) {
        std::string root = c.root ? c.root : "";
        EXPECT_EQ(zmChrootEscapeAttempt(c.path, c.root ? &root : nullptr), c.escape) << c.name;
    }
}

TEST(ZmJxGetAppDir, AppendsDirectoryOfProgram)
{
    std::string dir = "prefix:";
    EXPECT_EQ(ZmJxGetAppDir(dir), 0);
    // Linux offers the running program as the link /proc/self/exe, which gives an independent
    // answer to compare with.
    std::string expected = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    EXPECT_EQ(dir, "prefix:" + expected);
}

}  // namespace
