/*
 * Checks how configuration files are found in a site and a stock directory, parsed and passed on.
 * Two rules are kept apart: zembrel.config and db.config are merged key by key with the site on
 * top, while other files are taken whole from the site or else from stock. The file tables build
 * new directories and a new configer for every case, so no case sees another's files. The database
 * tests follow the merged keys into static ZmDatabase members and on to the connection string,
 * which is why their fixture resets those members around each test.
 */
#include "engine/VrdConfiger.h"

#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using zmtest::ScratchDir;

// Whole seconds with zero microseconds, so the time can be compared exactly. The ASSERT leaves
// this helper only; the calling test runs on after a failure.
void setMtime(const std::string& path, long seconds) {
    timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// A null dictionary, a missing key and a value of another type all give "(none)", so a wrong
// result shows up as a failed comparison and not as a crash.
std::string textOf(ZmJsonDict* dict, const char* key) {
    auto* s = dynamic_cast<ZmJsonString*>(dict ? dict->GetThing(key, false) : nullptr);
    return s ? s->m_text : "(none)";
}

// Gives -1 in the same situations, so -1 is no use as an expected value.
double numberOf(ZmJsonDict* dict, const char* key) {
    auto* n = dynamic_cast<ZmJsonNumber*>(dict ? dict->GetThing(key, false) : nullptr);
    return n ? n->m_value : -1;
}

// A stock and a site configuration directory with a configer over them.
struct ConfigDirs {
    // Must stay the first member: members are initialized in declaration order, and the two paths
    // below are built from it.
    ScratchDir root{"zmconfig"};
    std::string stock = root.file("stock");
    std::string site = root.file("site");
    // Both directories exist even when they hold no file, so a missing file and a missing
    // directory remain separate cases.
    ConfigDirs() {
        mkdir(stock.c_str(), 0755);
        mkdir(site.c_str(), 0755);
    }
    // The site directory is a parameter so that a test can pass one that does not exist, or the
    // stock directory itself.
    VrdConfiger configer(const std::string& siteDir) const {
        return VrdConfiger("configs", siteDir, stock);
    }
};

// Success and message are independent: a missing site directory or an empty site file still yields
// the stock settings, but with a message. A site file that does not parse yields nothing at all,
// and so does a missing stock file, however good the site file is.
TEST(VrdConfigerLayered, ZembrelConfigSiteKeysOverStock) {
    const char* stockText = "{ 'A': 1, 'B': 'stock', 'D': {'x': 1}, }";
    struct Case {
        const char* name;
        const char* stock;  // null: no file
        const char* site;   // null: no file
        bool siteDirMissing;
        bool result;
        const char* b;        // "B" of the result
        // For stock 'D': {'x': 1} and site 'D': {'y': 2} the result has y alone, because members
        // are not merged any deeper.
        bool dHasX;           // whole members replace: the site's "D" has no "x"
        const char* message;  // expected start of the message ("" exact empty)
    };
    const Case cases[] = {
        {"site over stock", stockText, "{'B': 'site', 'D': {'y': 2}}", false, true, "site",
         false, ""},
        {"site sets one key", stockText, "{'ListenerPort': 8480}", false, true, "stock", true,
         ""},
        {"no site file", stockText, nullptr, false, true, "stock", true, ""},
        {"site dir missing", stockText, nullptr, true, true, "stock", true,
         "config directory not accessible: '"},
        {"site file empty", stockText, "", false, true, "stock", true, "/"},
        {"site file does not parse", stockText, "{'B': }", false, false, "", false,
         "JSON parse error: "},
        {"stock file missing", nullptr, "{'B': 'site'}", false, false, "", false, "/"},
        {"stock not a dictionary", "# only a comment\n", nullptr, false, false, "", false,
         "error parsing "},
    };
    for (const Case& c : cases) {
        ConfigDirs dirs;
        if (c.stock) dirs.root.write("stock/zembrel.config", c.stock);
        if (c.site) dirs.root.write("site/zembrel.config", c.site);
        std::string siteDir = c.siteDirMissing ? dirs.root.file("nowhere") : dirs.site;
        VrdConfiger configer = dirs.configer(siteDir);
        // Starts with text in it, so the cases that expect "" also prove that a clean load clears
        // the message.
        std::string message = "old";
        // The caller owns the returned dictionary.
        std::unique_ptr<ZmJsonDict> config(configer.LoadZembrelConfig(message, false));
        ASSERT_EQ(config != nullptr, c.result) << c.name << ": " << message;
        // Every string starts with "", so the prefix test below would pass for any message; an
        // empty expectation needs its own comparison.
        if (*c.message == 0) {
            EXPECT_EQ(message, "") << c.name;
        } else {
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
        }
        if (!config) continue;
        // The site files never set 'A', so it shows that stock keys survive the merge.
        EXPECT_EQ(numberOf(config.get(), "A"), 1) << c.name;
        EXPECT_EQ(textOf(config.get(), "B"), c.b) << c.name;
        auto* d = dynamic_cast<ZmJsonDict*>(config->GetThing("D", false));
        ASSERT_NE(d, nullptr) << c.name;
        EXPECT_EQ(d->GetThing("x", false) != nullptr, c.dHasX) << c.name;
    }
}

TEST(VrdConfigerLayered, ModificationTimeIsTheNewestLayer) {
    struct Case {
        const char* name;
        long stockTime;
        long siteTime;  // 0: no site file
        // Passes the stock directory as the site directory too, so both layers are the same file.
        bool sameDir;
        long expected;
    };
    // Times far in the past cannot be mistaken for the moment the files were written. The later of
    // the two layers counts, whichever it is: 1000000 and 2000000 give 2000000.
    const Case cases[] = {
        {"site newer", 1000000, 2000000, false, 2000000},
        {"stock newer", 3000000, 2000000, false, 3000000},
        {"stock only", 1500000, 0, false, 1500000},
        {"one directory", 1700000, 0, true, 1700000},
    };
    for (const Case& c : cases) {
        ConfigDirs dirs;
        // The time is set after the write, which would otherwise replace it with the present.
        setMtime(dirs.root.write("stock/zembrel.config", "{'A': 1}"), c.stockTime);
        if (c.siteTime) setMtime(dirs.root.write("site/zembrel.config", "{'B': 'x'}"), c.siteTime);
        VrdConfiger configer = dirs.configer(c.sameDir ? dirs.stock : dirs.site);
        std::string message;
        std::unique_ptr<ZmJsonDict> config(configer.LoadZembrelConfig(message, false));
        ASSERT_NE(config, nullptr) << c.name << ": " << message;
        EXPECT_EQ(numberOf(config.get(), "_ZM_CONFIG_MTIME_"), c.expected) << c.name;
    }
}

// Unlike the layered load, nothing is merged here: stock {'A': 1, 'B': 2} under site {'B': 3}
// gives {'B': 3} without A. The return code is 0 for success, 1 for a parse failure and 2 when
// neither directory has the file, and on failure the text argument carries the message instead of
// the contents.
TEST(VrdConfigerResolve, WholeFileFromSiteElseStock) {
    struct Case {
        const char* name;
        const char* stock;  // null: no file
        const char* site;   // null: no file
        bool parse;
        int rc;
        const char* text;  // expected text, or its start for failures
    };
    const Case cases[] = {
        {"site copy wins whole", "{'A': 1, 'B': 2}", "{'B': 3}", false, 0, "{'B': 3}"},
        {"stock when no site copy", "{'A': 1}", nullptr, false, 0, "{'A': 1}"},
        {"neither", nullptr, nullptr, false, 2, "/"},
        {"parse failure", "{'A': 1}", "{'A' 1}", true, 1, "JSON parse error: "},
        {"parsed site copy", "{'A': 1}", "{'B': 'site'}", true, 0, "{'B': 'site'}"},
    };
    for (const Case& c : cases) {
        ConfigDirs dirs;
        if (c.stock) dirs.root.write("stock/menus.config", c.stock);
        if (c.site) dirs.root.write("site/menus.config", c.site);
        VrdConfiger configer = dirs.configer(dirs.site);
        std::string text;
        ZmJsonDict* parsed = nullptr;
        // Parsing happens on request: with a null pointer the text comes back as it was read.
        int rc = configer.ResolveConfigFile("menus.config", text, c.parse ? &parsed : nullptr,
                                            true);
        // Takes ownership before the first ASSERT, which could return from the test and leak the
        // dictionary. A null pointer is fine here.
        std::unique_ptr<ZmJsonDict> owned(parsed);
        EXPECT_EQ(rc, c.rc) << c.name;
        if (rc == 0) {
            EXPECT_EQ(text, c.text) << c.name;
        } else {
            EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.name << ": " << text;
        }
        if (c.parse && rc == 0) {
            ASSERT_NE(parsed, nullptr) << c.name;
            EXPECT_EQ(parsed->GetThing("A", false), nullptr) << c.name;
            EXPECT_EQ(textOf(parsed, "B"), "site") << c.name;
        }
    }
}

// A site copy that exists but cannot be opened counts as absent, and the call still returns 0.
// Root ignores the permission bits, so the situation cannot be set up for it.
TEST(VrdConfigerResolve, UnreadableSiteCopyFallsBackToStock) {
    if (ZmRunningAsRoot()) GTEST_SKIP() << "root reads every file";
    ConfigDirs dirs;
    dirs.root.write("stock/crews.config", "stock");
    dirs.root.write("site/crews.config", "site", 0);
    VrdConfiger configer = dirs.configer(dirs.site);
    std::string text;
    EXPECT_EQ(configer.ResolveConfigFile("crews.config", text, nullptr, false), 0);
    EXPECT_EQ(text, "stock");
}

// Each loader names its missing file; a file that does not parse gives the parser's text.
TEST(VrdConfigerLoaders, MissingAndBrokenFiles) {
    struct Case {
        const char* name;
        const char* file;
        // A plain function pointer is enough because the lambdas capture nothing; they hide the
        // additional first argument of loadCrews.
        int (*load)(VrdConfiger&, std::string*);
    };
    const Case cases[] = {
        {"crews", "crews.config",
         [](VrdConfiger& c, std::string* m) { return c.loadCrews(nullptr, m); }},
        {"limits", "limits.config",
         [](VrdConfiger& c, std::string* m) { return c.loadLimits(m); }},
        {"blade profiles", "blade.config",
         [](VrdConfiger& c, std::string* m) { return c.loadBladeProfiles(m); }},
    };
    // The same configer loads twice, so the first failure must not stop the second attempt from
    // looking at the files again. The missing file is reported under its stock path, the broken
    // one under its site path.
    for (const Case& c : cases) {
        ConfigDirs dirs;
        VrdConfiger configer = dirs.configer(dirs.site);
        std::string message;
        EXPECT_EQ(c.load(configer, &message), 2) << c.name;
        EXPECT_EQ(message, dirs.stock + "/" + c.file + " - No such file or directory")
            << c.name;

        dirs.root.write(std::string("site/") + c.file, "{ broken");
        EXPECT_EQ(c.load(configer, &message), 1) << c.name;
        EXPECT_EQ(message.rfind("JSON parse error: ", 0), 0u) << c.name << ": " << message;
        EXPECT_NE(message.find(dirs.site + "/" + c.file), std::string::npos) << message;
        EXPECT_FALSE(configer.CrewsLoaded()) << c.name;
    }
}

// "db.config": the layered keys reach the database layer.
class VrdConfigerDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        // The space in the path shows that values are quoted in the connection string. The
        // variable has to be set before a load, which puts it in place of ${ZEMBREL_DATA_DIR}.
        setenv("ZEMBREL_DATA_DIR", "/srv/zm data", 1);
        // These members are static and outlive a test. Starting from true lets the site's
        // 'DBArchiving': 0 show as a change.
        ZmDatabase::s_dbArchiving = true;
        ZmDatabase::s_dbDataDir.clear();
    }
    void TearDown() override {
        unsetenv("ZEMBREL_DATA_DIR");
        ZmDatabase::s_dbArchiving = true;
        ZmDatabase::s_dbDataDir.clear();
    }
    ConfigDirs dirs;
};

// The 'user' and 'password' given here must not reach the connection string: the user is the role
// asked for, and its password comes from 'DBRolePasswords'.
const char kStockDbConfig[] =
    "{ 'DBShutdown': 1, 'DBArchiving': 1,\n"
    "  'DBDataDir': '${ZEMBREL_DATA_DIR}/psql/data',\n"
    "  'DBConnection': {'host': '${ZEMBREL_DATA_DIR}/psql', 'port': 5488, 'dbname': 'zembrel',\n"
    "                   'user': 'ignored', 'password': 'ignored'},\n"
    "}\n";

TEST_F(VrdConfigerDatabase, SiteKeysOverStockReachTheConnectionString) {
    dirs.root.write("stock/db.config", kStockDbConfig);
    dirs.root.write("site/db.config",
                    "{ 'DBArchiving': 0,\n"
                    "  'DBRolePasswords': {'dispatcher': \"it's a \\\\ secret\", 'loader': 42},\n"
                    "}\n");
    VrdConfiger configer = dirs.configer(dirs.site);
    std::string message = "unchanged";
    ASSERT_EQ(configer.LoadDatabaseConfig(&message), 0) << message;
    // On success the message carries the expanded data directory.
    EXPECT_EQ(message, "/srv/zm data/psql/data");
    EXPECT_EQ(ZmDatabase::s_dbDataDir, "/srv/zm data/psql/data");
    EXPECT_FALSE(ZmDatabase::s_dbArchiving);

    // The keys come out as dbname, host, port, not in the order of the file, and the string starts
    // with a space.
    const std::string base = " dbname='zembrel' host='/srv/zm data/psql' port='5488'";
    struct Case {
        const char* role;
        std::string conninfo;
    };
    const Case cases[] = {
        {"dispatcher", base + " user='dispatcher' password='it\\'s a \\\\ secret'"},
        {"loader", base + " user='loader' password='42'"},
        {"spooler", base + " user='spooler' password=''"},
    };
    for (const Case& c : cases) {
        std::string conninfo;
        ZmDatabase::FetchConnInfo(c.role, &conninfo);
        EXPECT_EQ(conninfo, c.conninfo) << c.role;
    }

    // Later loads (settings reloads) hand nothing over again.
    dirs.root.write("site/db.config", "{'DBConnection': {'host': 'elsewhere'}}");
    // Emptied so that the path expected below must come from the second load.
    message.clear();
    ASSERT_EQ(configer.LoadDatabaseConfig(&message), 0);
    EXPECT_EQ(message, "/srv/zm data/psql/data");
    std::string conninfo;
    ZmDatabase::FetchConnInfo("spooler", &conninfo);
    EXPECT_EQ(conninfo, base + " user='spooler' password=''");
}

// Stricter than the layered load of zembrel.config: a site directory that cannot be reached is an
// error here, not a message beside the stock settings. The codes also tell a missing file (2) from
// a site file that does not parse (-29).
TEST_F(VrdConfigerDatabase, Failures) {
    struct Case {
        const char* name;
        const char* stock;  // null: no file
        const char* site;   // null: no file
        bool siteDirMissing;
        int rc;
        const char* message;  // start of the message
    };
    const Case cases[] = {
        {"no DBConnection", "{'DBDataDir': ''}", "{'DBShutdown': 1}", false, -1,
         "'DBConnection' entry not found in db.config"},
        {"stock missing", nullptr, "{}", false, 2, "/"},
        {"site dir not searchable", kStockDbConfig, nullptr, true, 22,
         "config directory not accessible: '"},
        {"site does not parse", kStockDbConfig, "{'DBConnection' {}}", false, -29,
         "JSON parse error: "},
    };
    for (const Case& c : cases) {
        // Used in place of the fixture's dirs, so that files of one case do not remain for the
        // next.
        ConfigDirs fresh;
        if (c.stock) fresh.root.write("stock/db.config", c.stock);
        if (c.site) fresh.root.write("site/db.config", c.site);
        VrdConfiger configer =
            fresh.configer(c.siteDirMissing ? fresh.root.file("nowhere") : fresh.site);
        std::string message;
        EXPECT_EQ(configer.LoadDatabaseConfig(&message), c.rc) << c.name;
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
    }
}

// The stock file of the install tree: a Unix socket under the data directory, no passwords.
TEST_F(VrdConfigerDatabase, StockFileConnectsOverTheDataDirectorySocket) {
    VrdConfiger configer("configs", "", std::string(ZM_SOURCE_DIR) + "/config");
    std::string message;
    ASSERT_EQ(configer.LoadDatabaseConfig(&message), 0) << message;
    EXPECT_EQ(message, "/srv/zm data/psql/data");
    std::string conninfo;
    ZmDatabase::FetchConnInfo("dispatcher", &conninfo);
    EXPECT_EQ(conninfo,
              " dbname='zembrel' host='/srv/zm data/psql' port='5488' user='dispatcher' "
              "password=''");
}

}  // namespace
