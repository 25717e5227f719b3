// Engine settings: "zembrel.config" laid over a stock copy in scratch directories, each key's
// default, clamp and command-line mark, the owner checks, the environment for children, the
// URL map, and reloads with what they report.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/VrdDataDirectory.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdHandler.h"
#include "engine/VrdOptions.h"
#include "engine/VrdVersion.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSocket.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

namespace {

// Fixture that gives a test its own scratch tree: stock files under config/, site files under
// site/, plus a data directory and a log file. gtest builds a new fixture object for each test, so
// files don't carry over, but the process environment, the log level and g_spoolRoot do. Tests
// that change those have to set them up or put them back themselves.
class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stands first because the owner line built below needs the unprivileged account when the
        // process is root.
        ZM_SKIP_WITHOUT_TEST_USER();
        // Cleared so that a value in the shell that starts the tests can't reach the load.
        unsetenv("ZEMBREL_CONFIG");
        // Gives the expansion cases a known value: "${ZMTEST_SETTING_VAR}" in a directory or URL
        // must come out as "fromenv", while the delimiter case must keep the text as written.
        setenv("ZMTEST_SETTING_VAR", "fromenv", 1);
        // A stale value: the load must export its own install directory before expanding "<>".
        setenv("ZembrelInstallDirectory", "/wrong-install-dir", 1);
        // A root process without an EngineOwner is refused with status 6, so under root the stock
        // file must name one. Otherwise the member is left out and the record takes the process
        // user's login. The text ends in a comma because another member follows it.
        std::string owner = ZmRunningAsRoot()
                                ? "  \"EngineOwner\": \"" + zmtest::UnprivilegedTestUser().name + "\",\n"
                                : "";
        // The text has a "#" line and a comma after the last member, so the tests that expect
        // status 0 also depend on the reader accepting both.
        dir.write("config/zembrel.config",
                  "# stock\n{\n  \"ZembrelDataDirectory\": \"" + dir.file("data") + "\",\n" + owner +
                      // No look-up of the default discovery alias at every load.
                      "  \"EngineDiscovery\": \"\",\n}\n");
        // LoadBasicConfig reads this file too and returns -1 when DBConnection is missing, so even
        // tests that care only about settings need it.
        dir.write("config/db.config", "{ \"DBConnection\": { \"dbname\": \"zembrel\" } }\n");
        zmLogSetLogFile(dir.file("test.log").c_str());
    }
    // Runs before the fixture's members are destroyed, so the logger has left the scratch file by
    // the time dir goes away.
    void TearDown() override { zmLogSetLogFile("stdout"); }

    // A new record whose install directory is the scratch directory, with the site file text
    // (none when empty) written first.
    std::unique_ptr<VrdOptions> Make(const std::string& siteText, unsigned marks = 0,
                                     bool paused = false)
    {
        // With empty text nothing is written or removed, so a site file from an earlier call stays
        // in place. One test uses that to get the stock file alone, another to load the same site
        // file into a second record.
        if (!siteText.empty()) dir.write("site/zembrel.config", siteText);
        // A bare program name, so the command line contributes nothing. What options would have
        // set, the marks and the paused flag, is put into the record by hand below.
        char arg0[] = "zembrel-engine";
        char* argv[] = {arg0, nullptr};
        auto options = std::make_unique<VrdOptions>(1, argv);
        options->appDir = dir.path();
        options->configDir = dir.file("site");
        // A mark says that the command line fixed a setting, and the file's value is then passed
        // over: with kVrdMarkPort, a ListenerPort of 8080 leaves port 80. The log-file mark is
        // or-ed into whatever a case asks for, because tests that call Log() count on the output
        // staying in the scratch file.
        options->cmdLineMarks = marks | kVrdMarkLogFile;
        options->assignerInitiallyPaused = paused;
        return options;
    }

    // Returns the whole log so far. Lines from earlier loads in the same test are still in it
    // unless the test truncates the file.
    std::string Log() const { return zmtest::ScratchDir::read(dir.file("test.log")); }

    zmtest::ScratchDir dir{"zmopts"};
};

// Joins with commas; the separator is left out while text is empty, so {1, 2, 3} gives "1,2,3" and
// an empty list gives "". A braced argument picks this overload over the vector one, and bool
// members in it promote to 0 or 1.
std::string Ints(std::initializer_list<int> values)
{
    std::string text;
    for (int v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
    return text;
}

// The same join for a field that is already a vector, such as the retry stop codes: -9 and -15
// give "-9,-15".
std::string Ints(const std::vector<int>& values)
{
    std::string text;
    for (int v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
    return text;
}

using Getter = std::function<std::string(const VrdOptions&)>;

// A macro because the member's name has to be spelled inside the lambda. std::to_string turns a
// bool into "0" or "1", so flags and counts share one text form in the tables.
#define FIELD(f) [](const VrdOptions& o) { return std::to_string(o.f); }
// For string members; the lambda returns a copy, so the result doesn't depend on the record's
// lifetime.
#define TEXT(f) [](const VrdOptions& o) { return o.f; }

// Drives one table through first loads: a row's members become the site file over the fixture's
// stock file, and one value is read back as text. Comparing text lets numbers, lists, strings and
// the log level share a table.
TEST_F(Settings, EachKeyTakesItsDefaultClampAndMark)
{
    // The last two members have defaults, so a row can stop after its expected text when it needs
    // neither a mark nor the paused flag.
    struct Case {
        const char* name;
        std::string entries;  // members of the site file
        // A function and not a value, because it has to run after the load. The log-level rows
        // ignore the record and ask the logger, since the level is kept for the whole process.
        Getter actual;
        std::string expected;
        unsigned marks = 0;
        // Stands for a paused flag given on the command line. Unlike a marked setting it yields to
        // the file: a 0 in the file clears it, and an absent key leaves it set.
        bool paused = false;
    };
    // The same path that the stock file names, so rows that don't set a data directory expect
    // their derived paths below it.
    const std::string data = dir.file("data");
    // List settings differ in how they treat bad input. UDIWakeCacheParameters starts from 50,5,4:
    // [10, "x", 3, 99] gives 10,5,3, the text keeping its slot's default and the fourth item
    // dropped, while [10, 2] is too short and changes nothing. StatisticsParameters starts from
    // 40,15,0 and needs two items, so [60] is ignored but [60, "x"] gives 60,15,0. The worker
    // default is the larger of 12 and twice the online processors: 4 processors give 12, 16 give
    // 32.
    const Case cases[] = {
        {"validation timer 30 is raised to 60", "\"timerActiveTaskValidation\": 30", FIELD(activeTaskValidation), "60"},
        {"validation timer 61 stays", "\"timerActiveTaskValidation\": 61", FIELD(activeTaskValidation), "61"},
        {"validation timer 0 is the default", "\"timerActiveTaskValidation\": 0", FIELD(activeTaskValidation), "900"},
        {"validation timer as text is absent", "\"timerActiveTaskValidation\": \"120\"", FIELD(activeTaskValidation), "900"},
        {"blade snapshot 0 gives 2", "\"timerBladeStatusUpdates\": 0", FIELD(bladeSnapshotInterval), "2"},
        {"blade snapshot 7", "\"timerBladeStatusUpdates\": 7", FIELD(bladeSnapshotInterval), "7"},
        {"auto retries capped at 7", "\"CmdAutoRetryAttempts\": 12", FIELD(autoRetryAttempts), "7"},
        {"numbers truncate toward zero", "\"CmdAutoRetryAttempts\": 3.9", FIELD(autoRetryAttempts), "3"},
        {"huge numbers hold at the int range", "\"ListenBacklog\": 1e300", FIELD(listenBacklog), "2147483647"},
        {"negative fractions truncate", "\"ListenBacklog\": -2.7", FIELD(listenBacklog), "-2"},
        {"true reads as 1", "\"LogDatabaseQueries\": true", FIELD(logDatabaseQueries), "1"},
        {"retryrc retries default", "", FIELD(retryrcRetryAttempts), "1"},
        {"retryrc retries capped", "\"CmdRetryrcRetryAttempts\": 9", FIELD(retryrcRetryAttempts), "7"},
        {"list reply count 0 gives 2500", "\"SiteMaxListReplyCount\": 0", FIELD(maxListReplyCount), "2500"},
        {"list reply count 10", "\"SiteMaxListReplyCount\": 10", FIELD(maxListReplyCount), "10"},
        {"job load progress 0 gives 0", "\"InitialJobLoadProgressLog\": -5", FIELD(initialJobLoadProgress), "0"},
        {"job load progress default", "", FIELD(initialJobLoadProgress), "1000"},
        {"cmd tests 0 is no limit", "\"MaxAssignerCmdTestsPerJob\": 0", FIELD(maxAssignerCmdTests), "-1"},
        {"cmd tests 3", "\"MaxAssignerCmdTestsPerJob\": 3", FIELD(maxAssignerCmdTests), "3"},
        {"job tests negative is no limit", "\"MaxAssignerJobTestsPerRequest\": -7", FIELD(maxAssignerJobTests), "-1"},
        {"query proxy count", "\"wqHandlerCount\": 3", FIELD(wqHandlerCount), "3"},
        {"spool count 0 wins over the alias and is ignored",
         "\"SpoolHandlerCount\": 0, \"EngineSpoolerThreads\": 4", FIELD(spoolHandlerCount), "2"},
        {"spool count from the alias", "\"EngineSpoolerThreads\": 4", FIELD(spoolHandlerCount), "4"},
        {"spool count", "\"SpoolHandlerCount\": 5", FIELD(spoolHandlerCount), "5"},
        {"worker threads", "\"EngineWorkerThreads\": 20", FIELD(workerThreads), "20"},
        {"worker threads below 1 ignored", "\"EngineWorkerThreads\": 0", FIELD(workerThreads),
         std::to_string(std::max(12, 2 * int(sysconf(_SC_NPROCESSORS_ONLN))))},
        {"worker threads marked", "\"EngineWorkerThreads\": 20", FIELD(workerThreads),
         std::to_string(std::max(12, 2 * int(sysconf(_SC_NPROCESSORS_ONLN)))), kVrdMarkWorkerCount},
        {"owner override off", "\"AllowJobOwnerOverride\": 0", FIELD(jobOwnerOverride), "0"},
        {"owner override default", "", FIELD(jobOwnerOverride), "1"},
        {"bulk updates", "\"BulkDispatchDbUpdates\": 1", FIELD(bulkDispatchDbUpdates), "1"},
        {"paused by the file", "\"AssignerInitiallyPaused\": 1", FIELD(assignerInitiallyPaused), "1"},
        {"file overrides --paused", "\"AssignerInitiallyPaused\": 0", FIELD(assignerInitiallyPaused), "0", 0, true},
        {"absent keeps --paused", "", FIELD(assignerInitiallyPaused), "1", 0, true},
        {"quoting ombrin", "\"JobScriptQuotingMode\": \"ombrin\"", FIELD(jobScriptQuotingMode), "1"},
        {"quoting is case-sensitive", "\"JobScriptQuotingMode\": \"OMBRIN\"", FIELD(jobScriptQuotingMode), "0"},
        {"quoting argv", "\"JobScriptQuotingMode\": \"omb-argv-subst\"", FIELD(jobScriptQuotingMode), "2"},
        {"stop codes skip zeros and texts", "\"CmdAutoRetryStopCodes\": [0, 3, \"x\"]",
         [](const VrdOptions& o) { return Ints(o.autoRetryStopCodes); }, "3"},
        {"empty stop-code list", "\"CmdAutoRetryStopCodes\": []",
         [](const VrdOptions& o) { return Ints(o.autoRetryStopCodes); }, ""},
        {"stop codes as text give the default", "\"CmdAutoRetryStopCodes\": \"-9\"",
         [](const VrdOptions& o) { return Ints(o.autoRetryStopCodes); }, "-9,-15,10110,10111"},
        {"wake cache too short", "\"UDIWakeCacheParameters\": [10, 2]",
         [](const VrdOptions& o) { return Ints({o.udiWakeCache[0], o.udiWakeCache[1], o.udiWakeCache[2]}); }, "50,5,4"},
        {"wake cache item not a number", "\"UDIWakeCacheParameters\": [10, \"x\", 3, 99]",
         [](const VrdOptions& o) { return Ints({o.udiWakeCache[0], o.udiWakeCache[1], o.udiWakeCache[2]}); }, "10,5,3"},
        {"statistics too short", "\"StatisticsParameters\": [60]",
         [](const VrdOptions& o) { return Ints({o.statisticsParams[0], o.statisticsParams[1], o.statisticsParams[2]}); }, "40,15,0"},
        {"statistics two items", "\"StatisticsParameters\": [60, \"x\"]",
         [](const VrdOptions& o) { return Ints({o.statisticsParams[0], o.statisticsParams[1], o.statisticsParams[2]}); }, "60,15,0"},
        {"statistics three items", "\"StatisticsParameters\": [1, 2, 3]",
         [](const VrdOptions& o) { return Ints({o.statisticsParams[0], o.statisticsParams[1], o.statisticsParams[2]}); }, "1,2,3"},
        {"long request thresholds", "\"LogLongRunningRequests\": [1.5, \"x\"]",
         [](const VrdOptions& o) { return std::to_string(o.logLongLag) + "/" + std::to_string(o.logLongRun); },
         "1.500000/5.000000"},
        {"listener port", "\"ListenerPort\": 8080", FIELD(listenerPort), "8080"},
        {"listener interface and port", "\"ListenerPort\": \"127.0.0.1:9090\"",
         [](const VrdOptions& o) {
             char buf[32];
             return std::to_string(o.listenerPort) + " " + zmGetDottedQuad(o.listenerInterface, buf) + " " + o.engineHost;
         },
         "9090 127.0.0.1 127.0.0.1"},
        {"listener port 0 keeps the port", "\"ListenerPort\": 0", FIELD(listenerPort), "80"},
        {"listener port marked", "\"ListenerPort\": 8080", FIELD(listenerPort), "80", kVrdMarkPort},
        {"log level DEBUG", "\"EngineLogVerbosity\": \"DEBUG\"", [](const VrdOptions&) { return std::to_string(int(zmLogGetLogLevel())); }, "4"},
        {"log level unknown text", "\"EngineLogVerbosity\": \"LOUD\"", [](const VrdOptions&) { return std::to_string(int(zmLogGetLogLevel())); }, "2"},
        {"delimiter", "\"AttributeListEditDelimiter\": \";\"", TEXT(attrListEditDelimiter), ";"},
        {"delimiter is not expanded", "\"AttributeListEditDelimiter\": \"${ZMTEST_SETTING_VAR}\"",
         TEXT(attrListEditDelimiter), "${ZMTEST_SETTING_VAR}"},
        {"cross-origin value", "\"SiteHttpOriginAccess\": \"https://a.example\"", TEXT(corsOrigin), "https://a.example"},
        {"data directory expanded", "\"ZembrelDataDirectory\": \"" + data + "/${ZMTEST_SETTING_VAR}\"", TEXT(dataDir),
         data + "/fromenv"},
        {"data directory from <>", "\"ZembrelDataDirectory\": \"<>/data2\"", TEXT(dataDir), dir.file("data2")},
        {"dashboard from <>", "\"ZembrelDashboardDirectory\": \"<>/web\"", TEXT(webDir), dir.file("web")},
        {"dashboard default", "", TEXT(webDir), dir.path() + "/lib/website"},
        {"dashboard empty", "\"ZembrelDashboardDirectory\": \"\"", TEXT(webDir), dir.path() + "/lib/website/"},
        {"cmd-log dir default", "", TEXT(cmdLogDir), data + "/cmd-logs"},
        {"cmd-log URL expanded", "\"SiteCmdLogRetrievalURL\": \"http://${ZMTEST_SETTING_VAR}/%u\"", TEXT(cmdLogUrlTemplate),
         "http://fromenv/%u"},
        {"cmd-log server default", "", TEXT(cmdLogServerStartup),
         "python " + dir.path() + "/utilities/zembrel-logserver.py --port=9180 --filetemplate='" + data +
             "/cmd-logs/%u/J%j/T%t.log'"},
        {"cmd-log server none", "\"SiteCmdLogServerStartup\": \"\"", TEXT(cmdLogServerStartup), ""},
        {"scheduling mode", "\"JobSchedulingMode\": \"P+RR\"", TEXT(schedulingMode), "P+RR"},
        {"scheduling mode absent", "", TEXT(schedulingMode), "P+FIFO"},
        {"discovery empty", "\"EngineDiscovery\": \"\"", TEXT(discoveryAdvertisement), ""},
        {"discovery this host", "\"EngineDiscovery\": \"@\", \"ListenerPort\": 8081", TEXT(discoveryAdvertisement), "@:8081"},
        {"discovery address", "\"EngineDiscovery\": \"10.1.2.3\"", TEXT(discoveryAdvertisement), "10.1.2.3:80"},
        {"discovery resolvable alias", "\"EngineDiscovery\": \"localhost\"", TEXT(discoveryAdvertisement), ""},
        {"discovery resolved with @", "\"EngineDiscovery\": \"@localhost\"", TEXT(discoveryAdvertisement), "127.0.0.1:80"},
        {"discovery unresolvable", "\"EngineDiscovery\": \"nosuch.invalid\"", TEXT(discoveryAdvertisement), "@:80"},
        {"discovery listener interface", "\"EngineDiscovery\": \"@\", \"ListenerPort\": \"127.0.0.1:8082\"",
         TEXT(discoveryAdvertisement), "127.0.0.1:8082"},
    };
    // Rows share one process, so global state carries from row to row. The unknown log level right
    // after "DEBUG" relies on this: it expects 2, which shows that the load sets the level again
    // and doesn't leave it at 4.
    for (const Case& c : cases) {
        // A row without entries still makes the text "{  }", which isn't empty, so Make overwrites
        // the previous row's site file with one that sets nothing.
        auto options = Make("{ " + c.entries + " }\n", c.marks, c.paused);
        std::string message;
        // false means a first load. Only that kind exports the environment, and a scheduling mode
        // missing from the file falls back to "P+FIFO" here, where a reload would keep the current
        // one.
        int rc = options->LoadBasicConfig(message, false);
        // Ends the test at the first load that fails, since the record would then have nothing
        // meaningful to compare. A wrong value is only noted, and the remaining rows still run.
        ASSERT_EQ(rc, 0) << c.name << ": " << message;
        EXPECT_EQ(c.actual(*options), c.expected) << c.name;
    }
}

TEST_F(Settings, EmptySiteFileGivesEveryDefault)
{
    // A site file that exists but sets nothing. The data directory, the empty discovery and, under
    // root, the owner still come from the stock file; the other values checked below are built in.
    auto options = Make("{}\n");
    std::string message;
    ASSERT_EQ(options->LoadBasicConfig(message, false), 0) << message;
    const VrdOptions& o = *options;
    EXPECT_EQ(o.dataDir, dir.file("data"));
    // Holds in both kinds of run: as root the stock file names this login, otherwise no owner is
    // named and the process user's login is filled in.
    EXPECT_EQ(o.engineOwner, zmtest::UnprivilegedTestUser().name);
    EXPECT_EQ(o.listenerPort, 80);
    EXPECT_EQ(o.listenBacklog, 0);
    EXPECT_EQ(o.spoolHandlerCount, 2);
    EXPECT_EQ(o.wqHandlerCount, 0);
    EXPECT_EQ(o.maxListReplyCount, 2500);
    EXPECT_EQ(o.autoRetryAttempts, 0);
    EXPECT_EQ(Ints(o.autoRetryStopCodes), "-9,-15,10110,10111");
    // The %u, %j and %t marks must come through the load unchanged; expansion deals with "${...}"
    // and "<>", not with these.
    EXPECT_EQ(o.cmdLogUrlTemplate, "http://zembrel-engine:9180/zembrel/cmd-logs/%u/J%j/T%t.log");
    EXPECT_EQ(o.corsOrigin, "*");
    EXPECT_EQ(o.attrListEditDelimiter, ",");
    EXPECT_EQ(o.activeTaskValidation, 900);
    EXPECT_EQ(o.bladeSnapshotInterval, 2);
    EXPECT_EQ(o.schedulingMode, "P+FIFO");
    EXPECT_EQ(o.dispatchTiers, "");
    // A null map is how the record says that the key was absent, so readers have to check the
    // pointer before using it.
    EXPECT_EQ(o.urlMap, nullptr);
    EXPECT_EQ(o.contentTypeMap, nullptr);
    EXPECT_FALSE(o.logDatabaseQueries);
    EXPECT_FALSE(o.bulkDispatchDbUpdates);
    EXPECT_TRUE(o.jobOwnerOverride);
    EXPECT_EQ(o.logLongLag, 0.0);
    EXPECT_EQ(o.logLongRun, 5.0);
    // The load also publishes the data directory in this process-wide object, besides storing it
    // in the record.
    EXPECT_EQ(g_spoolRoot.Get(), dir.file("data"));
}

// Every setting of the record that the file can change, as one text.
std::string Fingerprint(const VrdSettings& o, const VrdOptions* maps = nullptr)
{
    // Two parts don't come from the settings record. The log level is the logger's at the moment
    // of the call, so two fingerprints are comparable only if taken at the same level. The maps
    // are reached through the second argument and add just a "|map" or "|types" mark, so a change
    // in their contents doesn't show here.
    return Ints({o.listenerPort, o.listenBacklog, o.workerThreads, o.spoolHandlerCount, o.wqHandlerCount,
                 o.maxListReplyCount, o.initialJobLoadProgress, o.autoRetryAttempts, o.retryrcRetryAttempts,
                 o.jobScriptQuotingMode, o.jobOwnerOverride, o.logDatabaseQueries, o.bulkDispatchDbUpdates,
                 o.maxAssignerCmdTests, o.maxAssignerJobTests, o.assignerInitiallyPaused, o.udiWakeCache[0],
                 o.udiWakeCache[1], o.udiWakeCache[2], o.statisticsParams[0], o.statisticsParams[1],
                 o.statisticsParams[2], o.bladeSnapshotInterval, o.activeTaskValidation, o.supersedeWaitSeconds, zmLogGetLogLevel()}) +
           "|" + Ints(o.autoRetryStopCodes) + "|" + std::to_string(o.logLongLag) + "," +
           std::to_string(o.logLongRun) + "|" + o.cmdLogUrlTemplate + "|" + o.cmdLogServerStartup + "|" +
           o.attrListEditDelimiter + "|" + o.corsOrigin + "|" + o.schedulingMode + "|" + o.dispatchTiers + "|" +
           o.dataDir + "|" + o.webDir + "|" + o.cmdLogDir + "|" + o.engineOwner + "|" + o.discoveryAdvertisement +
           (maps && maps->urlMap ? "|map" : "") + (maps && maps->contentTypeMap ? "|types" : "");
}

// Passes the object twice, once as the settings and once as the source of the maps. The second
// argument selects the overload above, so this doesn't call itself. A plain VrdSettings copy goes
// straight to that overload and gets no map marks.
std::string Fingerprint(const VrdOptions& o) { return Fingerprint(o, &o); }

// The shipped stock file holds each setting at its built-in default.
TEST_F(Settings, ShippedStockFileHoldsTheDefaults)
{
    // Starts with a comma, unlike the fixture's owner line, because here it is appended after the
    // last member.
    std::string owner = ZmRunningAsRoot()
                            ? ", \"EngineOwner\": \"" + zmtest::UnprivilegedTestUser().name + "\""
                            : "";
    // The scratch-specific values sit in the site file, which both loads share, so the stock layer
    // is the only thing that differs between the two records.
    std::string site = "{ \"ZembrelDataDirectory\": \"" + dir.file("data") + "\", \"EngineDiscovery\": \"\"" +
                       owner + " }\n";
    // An empty stock file leaves nothing to override the built-in values, which makes this load
    // the reference.
    dir.write("config/zembrel.config", "{}\n");
    auto builtIn = Make(site);
    std::string message;
    ASSERT_EQ(builtIn->LoadBasicConfig(message, false), 0) << message;
    // Taken before the second load, because that load may set the log level, which is part of the
    // text.
    const std::string expected = Fingerprint(*builtIn);

    // Reads the shipped file from the source tree, whose path is compiled in, so an edit to it is
    // tested without installing.
    dir.write("config/zembrel.config", zmtest::ScratchDir::read(ZM_SOURCE_DIR "/config/zembrel.config"));
    auto shipped = Make(site);
    ASSERT_EQ(shipped->LoadBasicConfig(message, false), 0) << message;
    // The one deliberate difference: the stock file names "python3", which a stock Debian
    // has, where the built-in command names "python".
    ASSERT_EQ(builtIn->cmdLogServerStartup.compare(0, 7, "python "), 0);
    // "python " is 7 characters long, so substr(7) keeps the script path and its arguments:
    // "python /a/b --c" becomes "python3 /a/b --c".
    EXPECT_EQ(shipped->cmdLogServerStartup, "python3 " + builtIn->cmdLogServerStartup.substr(7));
    // Removes the one accepted difference, already checked on the line above, so the fingerprints
    // can be compared whole.
    shipped->cmdLogServerStartup = builtIn->cmdLogServerStartup;
    EXPECT_EQ(Fingerprint(*shipped), expected);
}

TEST_F(Settings, StockFileIsUsedWhenTheSiteFileIsMissing)
{
    // Replaces the fixture's stock file and so has to repeat the data directory and, under root,
    // the owner. The 4 differs from the built-in 0, so it can only have come from this file.
    dir.write("config/zembrel.config",
              "{ \"ZembrelDataDirectory\": \"" + dir.file("data") + "\", \"wqHandlerCount\": 4" +
                  (ZmRunningAsRoot() ? ", \"EngineOwner\": \"" + zmtest::UnprivilegedTestUser().name + "\"" : "") +
                  " }\n");
    // The site directory exists but holds no settings file, so this covers a missing file and not
    // a missing directory.
    mkdir(dir.file("site").c_str(), 0755);
    auto options = Make("");
    std::string message;
    ASSERT_EQ(options->LoadBasicConfig(message, false), 0) << message;
    EXPECT_EQ(options->wqHandlerCount, 4);
}

// A refused owner gives status 6 on both kinds of load, with a text that depends on the case. The
// rows in the table hold for root, the part after it only for a process that isn't root.
TEST_F(Settings, OwnerChecks)
{
    struct Case {
        const char* name;
        std::string entries;
        bool rootOnly;
        bool reload;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"EngineOwner root", "\"EngineOwner\": \"root\"", false, false, 6,
         "zembrel-engine must not run as root after initial start; instead set EngineOwner to a real "
         "login, or run the engine as a non-root user."},
        {"root without EngineOwner", "\"EngineOwner\": \"\"", true, false, 6,
         "zembrel-engine must not run as root after initial start; instead set EngineOwner to a real "
         "login, or run the engine as a non-root user."},
    };
    for (const Case& c : cases) {
        // An empty EngineOwner leads to this error only when the process itself is root, so other
        // runs leave the row out.
        if (c.rootOnly && !ZmRunningAsRoot()) continue;
        auto options = Make("{ " + c.entries + " }\n");
        std::string message;
        EXPECT_EQ(options->LoadBasicConfig(message, c.reload), c.status) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
    }
    // Root can take on another account, so the mismatch below can arise only in a process that
    // isn't root.
    if (ZmRunningAsRoot()) return;

    // Not root: an EngineOwner other than the process user is refused; only the first load
    // says it exits.
    const std::string login = zmtest::UnprivilegedTestUser().name;
    auto options = Make("{ \"EngineOwner\": \"someoneelse\" }\n");
    std::string message;
    EXPECT_EQ(options->LoadBasicConfig(message, false), 6);
    EXPECT_EQ(message, "engine is running as '" + login +
                           "' but zembrel.config EngineOwner='someoneelse'. Exiting. Restart the "
                           "engine as the given EngineOwner, or as root,or change the zembrel.config "
                           "EngineOwner setting.");
    // Starts over with a record that loads cleanly, because the next check needs a reload that
    // follows a successful first load.
    options = Make("{}\n");
    ASSERT_EQ(options->LoadBasicConfig(message, false), 0) << message;
    dir.write("site/zembrel.config", "{ \"EngineOwner\": \"someoneelse\" }\n");
    EXPECT_EQ(options->LoadBasicConfig(message, true), 6);
    // After a refused reload the engine carries on with its old settings, so the message must not
    // announce an exit, though the status is the same 6.
    EXPECT_EQ(message.find("Exiting."), std::string::npos) << message;
}

TEST_F(Settings, UnreadableSettingsAndDatabaseConfig)
{
    // The stock file's single comma before the brace is accepted; two in a row are a syntax error
    // and give status 5.
    auto options = Make("{ \"ListenerPort\": 1,, }\n");
    std::string message;
    EXPECT_EQ(options->LoadBasicConfig(message, false), 5);
    EXPECT_FALSE(message.empty());

    // db.config without DBConnection: the loader's code and text.
    dir.write("config/db.config", "{ \"DBShutdown\": 0 }\n");
    options = Make("{}\n");
    EXPECT_EQ(options->LoadBasicConfig(message, false), -1);
    // A position of 0 means the message starts with this text; what follows it is left open.
    EXPECT_EQ(message.find("'DBConnection' entry not found in db.config"), 0u) << message;
}

TEST_F(Settings, EnvironmentIsExportedAtTheFirstLoadOnly)
{
    // "<>" in the data directory is expanded before the directories are exported; it must
    // still mean this install directory, not the stale value set up above.
    auto options = Make("{ \"ZembrelDashboardDirectory\": \"<>/web\", \"ZembrelDataDirectory\": \"<>/data\" }\n");
    std::string message;
    ASSERT_EQ(options->LoadBasicConfig(message, false), 0) << message;
    const std::string data = dir.file("data");
    EXPECT_EQ(options->dataDir, data);
    struct Var {
        const char* name;
        std::string value;
    };
    // The same directory goes out under more than one name: the data directory under three, the
    // install, configuration and dashboard directories under two each. Children may read any of
    // these names, so a change to one has to reach its partners.
    const Var vars[] = {
        {"ZEMBREL_ENGINE_VERSION", ZmShortVersion()},
        {"ZembrelDataDirectory", data},
        {"ZEMBREL_DATA_DIR", data},
        {"ZEMBREL_SPOOL_DIR", data},
        {"ZembrelInstallDirectory", dir.path()},
        {"ZEMBREL_INSTALL_DIR", dir.path()},
        {"ZembrelConfigDirectory", dir.file("site")},
        {"ZEMBREL_CONFIG_DIR", dir.file("site")},
        {"ZembrelDashboardDirectory", dir.file("web")},
        {"ZEMBREL_DASHBOARD_DIR", dir.file("web")},
    };
    for (const Var& v : vars) {
        const char* value = getenv(v.name);
        // A variable that isn't set is shown as "(unset)", so it fails as a plain mismatch and no
        // string is built from a null pointer.
        EXPECT_EQ(value ? value : "(unset)", v.value) << v.name;
    }
    EXPECT_EQ(ZmShortVersion(), std::string(kZmRelease) + "-" + kZmBuildNumber);

    // A reload with another data directory leaves the process environment alone and hands
    // the new value to children through the pairs.
    dir.write("site/zembrel.config", "{ \"ZembrelDataDirectory\": \"" + dir.file("data2") +
                                         "\", \"SiteCmdLogRetrievalURL\": \"${ZEMBREL_DATA_DIR}/x\" }\n");
    ASSERT_EQ(options->LoadBasicConfig(message, true), 0) << message;
    // The process still has the first load's directory after the reload; children get the new one
    // through the pairs read below.
    EXPECT_EQ(std::string(getenv("ZEMBREL_DATA_DIR")), data);
    std::vector<const char*> pairs;
    options->ChildEnvironmentPairs(pairs);
    // The list holds names and values in turn and ends with one null, so its length is odd: three
    // pairs make 7 entries.
    ASSERT_EQ(pairs.size() % 2, 1u);
    EXPECT_EQ(pairs.back(), nullptr);
    std::string childValue;
    // Stops before the closing null. With 7 entries i takes 0, 2 and 4; at 6 the test 7 < 7 fails.
    for (size_t i = 0; i + 1 < pairs.size(); i += 2)
        if (std::string(pairs[i]) == "ZEMBREL_DATA_DIR") childValue = pairs[i + 1];
    EXPECT_EQ(childValue, dir.file("data2"));
    // Expansions of the reload see the reload's directories.
    EXPECT_EQ(options->cmdLogUrlTemplate, dir.file("data2") + "/x");
    EXPECT_EQ(g_spoolRoot.Get(), dir.file("data2"));
}

TEST_F(Settings, ReloadReportsWhatChanged)
{
    // The tiers are written with spaces and with "b" before "a", so that a later step can offer
    // the same definition in another form.
    auto options = Make("{ \"JobSchedulingMode\": \"P+FIFO\", \"DispatchTiers\": {\"b\": 1, \"a\": [1, 2]} }\n");
    std::string message;
    ASSERT_EQ(options->LoadBasicConfig(message, false), 0) << message;
    const std::string tiers = options->dispatchTiers;
    EXPECT_FALSE(tiers.empty());
    // The record keeps the tiers as text without blanks. Comparing in that form is what lets a
    // reload ignore changes of layout.
    EXPECT_EQ(tiers.find(' '), std::string::npos) << tiers;
    // A first load sets the mode without reporting it as a change.
    EXPECT_EQ(Log().find("new scheduling mode"), std::string::npos);

    struct Step {
        const char* name;
        std::string text;
        int result;
        std::string logged;  // a line the reload logs; empty: neither change line
        std::string mode;
    };
    // The steps build on each other, since one record is reloaded throughout. "new tiers" keeps
    // P+RR from the step before it, so only the tiers differ. The last step repeats those tiers
    // and drops the mode: a reload then keeps P+RR, where a first load would give P+FIFO. A new
    // mode or new tiers is enough by itself to ask for a rebuild.
    const Step steps[] = {
        {"unchanged", "{ \"JobSchedulingMode\": \"P+FIFO\", \"DispatchTiers\": {\"b\": 1, \"a\": [1, 2]} }", 0, "", "P+FIFO"},
        {"same tiers, other spacing and order",
         "{ \"JobSchedulingMode\": \"P+FIFO\", \"DispatchTiers\": {\n \"a\": [1,2],\n \"b\": 1 } }", 0, "", "P+FIFO"},
        {"new mode", "{ \"JobSchedulingMode\": \"P+RR\", \"DispatchTiers\": {\"b\": 1, \"a\": [1, 2]} }",
         kVrdReloadRebuildTiers, "NOTICE new scheduling mode: P+RR \n", "P+RR"},
        {"new tiers", "{ \"JobSchedulingMode\": \"P+RR\", \"DispatchTiers\": {\"b\": 2} }", kVrdReloadRebuildTiers,
         "NOTICE loading new DispatchTiers definition\n", "P+RR"},
        {"mode removed keeps the mode", "{ \"DispatchTiers\": {\"b\": 2} }", 0, "", "P+RR"},
    };
    for (const Step& s : steps) {
        dir.write("site/zembrel.config", s.text + "\n");
        zmLogSetLogFile(dir.file("test.log").c_str());
        // Empties the log before the reload, so a change line from an earlier step can't satisfy
        // or spoil the search for this one.
        truncate(dir.file("test.log").c_str(), 0);
        EXPECT_EQ(options->LoadBasicConfig(message, true), s.result) << s.name << ": " << message;
        std::string log = Log();
        if (s.logged.empty()) {
            EXPECT_EQ(log.find("new scheduling mode"), std::string::npos) << s.name;
            // Searches for the bare key name and not the full change line, so an unchanged step
            // must not mention the tiers in any form.
            EXPECT_EQ(log.find("DispatchTiers"), std::string::npos) << s.name;
        } else {
            EXPECT_NE(log.find(s.logged), std::string::npos) << s.name << "\n" << log;
        }
        EXPECT_EQ(options->schedulingMode, s.mode) << s.name;
    }

    // A site file that does not parse changes nothing.
    dir.write("site/zembrel.config", "{ \"wqHandlerCount\": 9, \"JobSchedulingMode\": \"X\" \n");
    // Both keys stand before the point where the closing brace is missing. A load that applied
    // members while reading would leave 9 and "X" in the record, so the checks below show that
    // parsing finishes first.
    EXPECT_EQ(options->LoadBasicConfig(message, true), 5);
    EXPECT_EQ(options->wqHandlerCount, 0);
    EXPECT_EQ(options->schedulingMode, "P+RR");
}

TEST_F(Settings, ReloadThatCannotLayOutTheDataDirectoryKeepsTheOldSettings)
{
    auto options = Make("{}\n");
    std::string message;
    ASSERT_EQ(options->LoadBasicConfig(message, false), 0) << message;
    const std::string oldData = options->dataDir;

    // A data directory below a plain file cannot be made, not even by root.
    dir.write("plainfile", "x");
    // wqHandlerCount is valid by itself. It is here to show that a failure over the directory
    // holds back the other settings in the same file too.
    dir.write("site/zembrel.config", "{ \"ZembrelDataDirectory\": \"" + dir.file("plainfile/data") +
                                         "\", \"wqHandlerCount\": 7 }\n");
    EXPECT_EQ(options->LoadBasicConfig(message, true), 3);
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(options->dataDir, oldData);
    // The command-log directory is derived from the data directory, so the two must stay together:
    // neither may move when the layout fails.
    EXPECT_EQ(options->cmdLogDir, oldData + "/cmd-logs");
    EXPECT_EQ(options->wqHandlerCount, 0);
    EXPECT_EQ(g_spoolRoot.Get(), oldData);
    std::vector<const char*> pairs;
    options->ChildEnvironmentPairs(pairs);
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        if (std::string(pairs[i]) == "ZEMBREL_DATA_DIR") {
            EXPECT_EQ(std::string(pairs[i + 1]), oldData);
        }
    }

    // At start-up the same failure is the exit status 3.
    auto fresh = Make("{ \"ZembrelDataDirectory\": \"" + dir.file("plainfile/data") + "\" }\n");
    // A new record gets the same status from a first load as the running one got from its reload.
    EXPECT_EQ(fresh->LoadBasicConfig(message, false), 3);
}

// The environment children get and the process holds, as one text.
std::string EnvironmentText(const VrdOptions& o)
{
    static const char* const kNames[] = {
        "ZEMBREL_ENGINE_VERSION",  "ZembrelDataDirectory",   "ZEMBREL_DATA_DIR",
        "ZEMBREL_SPOOL_DIR",       "ZembrelInstallDirectory", "ZEMBREL_INSTALL_DIR",
        "ZembrelConfigDirectory",  "ZEMBREL_CONFIG_DIR",     "ZembrelDashboardDirectory",
        "ZEMBREL_DASHBOARD_DIR",
    };
    std::string text;
    for (const char* name : kNames) {
        const char* value = getenv(name);
        // An unset variable gets a text of its own, so setting or clearing one changes the result
        // as much as a new value does.
        text += std::string(name) + "=" + (value ? value : "(unset)") + "\n";
    }
    std::vector<const char*> pairs;
    o.ChildEnvironmentPairs(pairs);
    // The "child " prefix keeps these lines apart from the process variables of the same name,
    // which may hold another directory after a reload.
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) text += std::string("child ") + pairs[i] + "=" + pairs[i + 1] + "\n";
    return text;
}

// Loads one good configuration, then tries reloads with a single thing wrong in each and expects
// no trace of them. At the end it reloads the same site file with nothing wrong and compares the
// record with one that loaded that file from the start.
TEST_F(Settings, FailedReloadChangesNothingAndGoodReloadAppliesEverything)
{
    const std::string login = zmtest::UnprivilegedTestUser().name;
    // As root the owner line names another account; otherwise it can only name this one.
    const std::string newOwner = ZmRunningAsRoot() ? "nobody" : login;
    // Must not exist before the good reload, because the failing cases check that none of them
    // created it.
    const std::string newData = dir.file("data3");
    // Every key at a value other than the first load's.
    auto siteText = [&](const std::string& owner, const std::string& data, bool close) {
        // The three parameters are the parts the cases vary. With close false the final brace is
        // missing and the file doesn't parse; the rest of the text stays the same, so a failing
        // reload has a full set of different values that it could have applied by mistake.
        return "{ \"EngineOwner\": \"" + owner + "\", \"ZembrelDataDirectory\": \"" + data +
               "\", \"ZembrelDashboardDirectory\": \"<>/web2\", \"ListenerPort\": 8123, \"ListenBacklog\": 5,"
               " \"EngineLogVerbosity\": \"TRACE\", \"EngineWorkerThreads\": 30, \"SpoolHandlerCount\": 6,"
               " \"wqHandlerCount\": 3, \"SiteCmdLogRetrievalURL\": \"http://x/%u\", \"SiteCmdLogServerStartup\": \"\","
               " \"SiteMaxListReplyCount\": 10, \"InitialJobLoadProgressLog\": 5, \"CmdAutoRetryAttempts\": 3,"
               " \"CmdRetryrcRetryAttempts\": 2, \"CmdAutoRetryStopCodes\": [4], \"JobScriptQuotingMode\": \"ombrin\","
               " \"AllowJobOwnerOverride\": 0, \"LogDatabaseQueries\": 1, \"BulkDispatchDbUpdates\": 1,"
               " \"MaxAssignerCmdTestsPerJob\": 3, \"MaxAssignerJobTestsPerRequest\": 4, \"AssignerInitiallyPaused\": 1,"
               " \"AttributeListEditDelimiter\": \";\", \"UDIWakeCacheParameters\": [1, 2, 3],"
               " \"StatisticsParameters\": [7, 8, 9], \"LogLongRunningRequests\": [1.5, 2.5],"
               " \"timerBladeStatusUpdates\": 9, \"timerActiveTaskValidation\": 120, \"SupersedeWaitSeconds\": 5,"
               " \"EngineDiscovery\": \"10.1.2.3\", \"SiteHttpOriginAccess\": \"https://a.example\","
               " \"SiteURLMap\": [\"/other/\", \"<>/other\"], \"SiteContentTypeMap\": { \".svg\": \"image/svg+xml\" },"
               " \"JobSchedulingMode\": \"P+RR\", \"DispatchTiers\": { \"a\": 1 }" +
               (close ? " }\n" : "\n");
    };
    const std::string goodDb = "{ \"DBConnection\": { \"dbname\": \"zembrel\" } }\n";
    dir.write("plainfile", "x");

    // Both maps are set from the start, so a failed reload that dropped or replaced either one
    // would show in the pointers compared below.
    auto options = Make("{ \"SiteURLMap\": [\"/first/\", \"<>/first\"], \"SiteContentTypeMap\": { \".a\": \"x/y\" } }\n");
    std::string message;
    ASSERT_EQ(options->LoadBasicConfig(message, false), 0) << message;
    // Fixes the level before the snapshots are taken. The site text asks for TRACE, so a failed
    // reload that applied it would be caught both here and in the fingerprint.
    zmLogSetLogLevel(kZmLogNotice);
    // A copy, so later reloads of options can't change it.
    const VrdSettings before = options->Settings();
    const std::string beforeText = Fingerprint(*options);
    // These pointers don't own the maps and are used only to compare addresses: a failed reload
    // has to keep the very same objects. The settings copy above has no maps, so they need this
    // check of their own.
    const ZmJsonList* beforeMap = options->urlMap.get();
    const ZmJsonDict* beforeTypes = options->contentTypeMap.get();
    const std::string beforeEnv = EnvironmentText(*options);
    const std::string beforeRoot = g_spoolRoot.Get();

    struct Case {
        const char* name;
        std::string site;
        std::string stockDb;
        std::string siteDb;  // none when empty
        int rc;
        std::string message;  // the start of the message
    };
    // A row has one defect: the database file, the owner, the site syntax or the directory. An
    // empty expected message asks only for some text, since its wording comes from the parser.
    const Case cases[] = {
        {"db.config lacks DBConnection", siteText(newOwner, newData, true), "{ \"DBShutdown\": 0 }\n", "", -1,
         "'DBConnection' entry not found in db.config"},
        {"site db.config does not parse", siteText(newOwner, newData, true), goodDb, "{ \"DBShutdown\": \n", -29, ""},
        {"EngineOwner root", siteText("root", newData, true), goodDb, "", 6,
         "zembrel-engine must not run as root after initial start"},
        {"site zembrel.config does not parse", siteText(newOwner, newData, false), goodDb, "", 5, ""},
        {"data directory cannot be made", siteText(newOwner, dir.file("plainfile/data"), true), goodDb, "", 3,
         "ERROR while establishing job database area"},
    };
    for (const Case& c : cases) {
        dir.write("site/zembrel.config", c.site);
        dir.write("config/db.config", c.stockDb);
        // Removes the site db.config that an earlier row may have left, which would otherwise
        // still count. Where there is none, unlink fails and the result is ignored.
        unlink(dir.file("site/db.config").c_str());
        if (!c.siteDb.empty()) dir.write("site/db.config", c.siteDb);
        // Cleared so that the text of the previous row can't pass the check for a non-empty
        // message.
        message.clear();
        EXPECT_EQ(options->LoadBasicConfig(message, true), c.rc) << c.name;
        EXPECT_FALSE(message.empty()) << c.name;
        // Compares only as many characters as the expected start has, so an empty one matches any
        // message.
        EXPECT_EQ(message.compare(0, c.message.size(), c.message), 0) << c.name << ": " << message;
        EXPECT_TRUE(options->Settings() == before) << c.name;
        EXPECT_EQ(Fingerprint(*options), beforeText) << c.name;
        EXPECT_EQ(options->urlMap.get(), beforeMap) << c.name;
        EXPECT_EQ(options->contentTypeMap.get(), beforeTypes) << c.name;
        EXPECT_EQ(EnvironmentText(*options), beforeEnv) << c.name;
        EXPECT_EQ(g_spoolRoot.Get(), beforeRoot) << c.name;
        // F_OK asks only whether the path exists, and a nonzero result means it doesn't. The
        // reload therefore has to find its errors before it creates directories.
        EXPECT_NE(access(newData.c_str(), F_OK), 0) << c.name << ": the new data directory was made";
        EXPECT_EQ(zmLogGetLogLevel(), kZmLogNotice) << c.name;
    }

    // The same file with a good db.config: every setting as a first load of it gives, the new
    // directory laid out and published, the process environment left alone.
    dir.write("site/zembrel.config", siteText(newOwner, newData, true));
    dir.write("config/db.config", goodDb);
    unlink(dir.file("site/db.config").c_str());
    // The new mode and the new tiers both differ from the first load's, so a successful reload
    // returns the rebuild request and not 0.
    EXPECT_EQ(options->LoadBasicConfig(message, true), kVrdReloadRebuildTiers) << message;
    EXPECT_EQ(zmLogGetLogLevel(), kZmLogTrace);
    zmLogSetLogLevel(kZmLogNotice);
    EXPECT_EQ(g_spoolRoot.Get(), newData);
    // A directory deep inside the new tree stands for the whole layout having been made, not just
    // its top.
    EXPECT_EQ(access((newData + "/users/_shared_").c_str(), R_OK), 0);
    EXPECT_EQ(std::string(getenv("ZEMBREL_DATA_DIR")), before.dataDir);
    EXPECT_NE(EnvironmentText(*options).find("child ZEMBREL_DATA_DIR=" + newData + "\n"), std::string::npos);
    ASSERT_NE(options->contentTypeMap, nullptr);
    EXPECT_NE(options->contentTypeMap->GetThing(".svg", false), nullptr);
    ASSERT_NE(options->urlMap, nullptr);
    std::string map;
    options->urlMap->FormatAsJSON(map, nullptr);
    EXPECT_NE(map.find(dir.file("other")), std::string::npos) << map;

    // Empty text leaves the site file of the good reload in place, so this first load reads
    // exactly what the reload read. It also sets the level to TRACE again, which both fingerprints
    // below then include.
    auto fresh = Make("");
    ASSERT_EQ(fresh->LoadBasicConfig(message, false), 0) << message;
    EXPECT_EQ(Fingerprint(*options), Fingerprint(*fresh));
    EXPECT_TRUE(options->Settings() == fresh->Settings());
    EXPECT_EQ(options->engineOwner, newOwner);
    // Guards the equality above: if the fingerprint missed the changes, it would match these older
    // texts too. The first carries the map marks; the second is made from the plain copy and has
    // none.
    for (const std::string& text : {beforeText, Fingerprint(before)})
        EXPECT_NE(Fingerprint(*options), text);
    zmLogSetLogLevel(kZmLogNotice);
}

// The engine side: a failed reload leaves what the getters and the workers read as it was; a
// good one hands on the new values.
TEST_F(Settings, EngineReloadKeepsOrHandsOnTheSettings)
{
    auto made = Make("{ \"LogLongRunningRequests\": [0.5, 4.0] }\n");
    std::string message;
    ASSERT_EQ(made->LoadBasicConfig(message, false), 0) << message;
    made->ownFatalSignalHandlers = false;
    // Like every engine object never destroyed, so its options stay too.
    VrdOptions* options = made.release();
    auto* engine = new VrdEventMaster(options, 1);
    // Kept as a string of its own, so that a later reload can't alter what it is compared with.
    const std::string oldWeb = engine->GetWebDir();

    // Both reloads below use this one site file. Only db.config changes between them, so the first
    // failure and the later success differ in nothing else.
    dir.write("site/zembrel.config",
              "{ \"ZembrelDataDirectory\": \"" + dir.file("data4") +
                  "\", \"ZembrelDashboardDirectory\": \"<>/web4\", \"AttributeListEditDelimiter\": \";\","
                  " \"LogLongRunningRequests\": [1.5, 2.5], \"JobSchedulingMode\": \"P+RR\" }\n");
    dir.write("config/db.config", "{ \"DBShutdown\": 0 }\n");
    EXPECT_EQ(engine->ReloadZembrelConfig(message), -1);
    EXPECT_EQ(message, "'DBConnection' entry not found in db.config");
    // The two thresholds are process-wide atomics on the handler class. They still hold the first
    // load's 0.5 and 4.0, not the 1.5 and 2.5 of the refused file.
    EXPECT_EQ(VrdHandler::s_dtLogLongLag.load(), 0.5);
    EXPECT_EQ(VrdHandler::s_dtLogLongRun.load(), 4.0);
    EXPECT_EQ(engine->GetSpoolRoot(), dir.file("data"));
    EXPECT_EQ(engine->GetWebDir(), oldWeb);
    EXPECT_EQ(engine->GetAttrListEditDelimiter(), ",");

    dir.write("config/db.config", "{ \"DBConnection\": { \"dbname\": \"zembrel\" } }\n");
    // The result is 0 although the mode changed to P+RR, for which LoadBasicConfig itself returns
    // kVrdReloadRebuildTiers; callers of the engine's method don't see that value.
    EXPECT_EQ(engine->ReloadZembrelConfig(message), 0) << message;
    EXPECT_EQ(VrdHandler::s_dtLogLongLag.load(), 1.5);
    EXPECT_EQ(VrdHandler::s_dtLogLongRun.load(), 2.5);
    EXPECT_EQ(engine->GetSpoolRoot(), dir.file("data4"));
    EXPECT_EQ(g_spoolRoot.Get(), dir.file("data4"));
    EXPECT_EQ(engine->GetWebDir(), dir.file("web4"));
    EXPECT_EQ(engine->GetAttrListEditDelimiter(), ";");
    // These are static and outlive the test, so they go back to the defaults, 0 and 5, for
    // whatever runs next in the process.
    VrdHandler::s_dtLogLongLag = 0.0;
    VrdHandler::s_dtLogLongRun = 5.0;
}

TEST_F(Settings, UrlMapMovesDashboardAndCommandLogs)
{
    // mkdir makes one level at a time, so parents come first. The dashboard and log targets must
    // exist, because a remap to a path that can't be reached is reported and not applied.
    mkdir(dir.file("lib").c_str(), 0755);
    mkdir(dir.file("lib/website").c_str(), 0755);
    mkdir(dir.file("lib/website/custom").c_str(), 0755);
    mkdir(dir.file("logs").c_str(), 0755);
    // The map is a flat list of URL prefixes, each followed by its target. It has seven items, and
    // the unpaired "/odd" at the end doesn't stop the load. For an install directory /s, the
    // dashboard target written as /s/website/custom ends up as "/s/lib/website/custom/", with
    // "lib" put in and a slash added.
    auto options = Make("{ \"SiteURLMap\": [\"/zembrel/\", \"${ZembrelInstallDirectory}/website/custom\", "
                        "\"/zembrel/cmd-logs\", \"" + dir.file("logs") + "\", \"/other/\", \"<>/other\", \"/odd\"],"
                        " \"SiteContentTypeMap\": { \".svg\": \"image/svg+xml\" } }\n");
    std::string message;
    ASSERT_EQ(options->LoadBasicConfig(message, false), 0) << message;
    EXPECT_EQ(options->webDir, dir.path() + "/lib/website/custom/");
    // The command-log target is taken without an added slash, unlike the dashboard's.
    EXPECT_EQ(options->cmdLogDir, dir.file("logs"));
    ASSERT_NE(options->urlMap, nullptr);
    std::string map;
    options->urlMap->FormatAsJSON(map, nullptr);
    // This target was not created above, yet it stays in the map with its "<>" expanded; only the
    // dashboard and command-log prefixes have their targets checked here.
    EXPECT_NE(map.find(dir.file("other")), std::string::npos) << map;
    EXPECT_NE(map.find(dir.path() + "/lib/website/custom/"), std::string::npos) << map;
    ASSERT_NE(options->contentTypeMap, nullptr);
    // The exported directory is the remapped one, so the map has to be applied before the
    // environment is set.
    EXPECT_EQ(std::string(getenv("ZEMBREL_DASHBOARD_DIR")), dir.path() + "/lib/website/custom/");

    struct Case {
        const char* name;
        std::string map;
        std::string logged;
        bool hasMap;
    };
    // A wrong item type and a missing target are handled differently. One number among the strings
    // discards the whole map, the good first pair included, while a missing target keeps the map
    // and just leaves the directory where it was. None of them fails the load.
    const Case cases[] = {
        {"second pair holds a number", "[\"/a/\", \"" + dir.file("logs") + "\", \"/b/\", 5]",
         " ZEMBREL SiteURLMap must be a list of strings\n", false},
        {"dashboard target missing", "[\"/zembrel/\", \"" + dir.file("missing") + "\"]",
         " ZEMBREL website remap target not accessible: '" + dir.file("missing") + "/'\n", true},
        {"cmd-log target missing", "[\"/zembrel/cmd-logs\", \"" + dir.file("missing") + "\"]",
         " ZEMBREL cmd-log remap target not accessible: '" + dir.file("missing") + "'\n", true},
    };
    for (const Case& c : cases) {
        auto o = Make("{ \"SiteURLMap\": " + c.map + " }\n");
        ASSERT_EQ(o->LoadBasicConfig(message, false), 0) << c.name << ": " << message;
        // The log grows over the three rows, but each expects a different line, so an earlier row
        // can't satisfy a later one.
        EXPECT_NE(Log().find(c.logged), std::string::npos) << c.name << "\n" << Log();
        EXPECT_EQ(o->urlMap != nullptr, c.hasMap) << c.name;
        // With no remap applied this is the built-in path, which has no trailing slash.
        EXPECT_EQ(o->webDir, dir.path() + "/lib/website") << c.name;
    }
}

}  // namespace
