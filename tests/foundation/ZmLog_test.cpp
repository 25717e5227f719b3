// Log line layout, header lines, level filtering, flushing and the choice of stream.
// The log is process state; under CTest each test runs in a process of its own, and when
// the program runs whole the first test below is still the first to log.
#include "foundation/ZmLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ScratchDir.h"

namespace {

using zmtest::ScratchDir;

// Only the shape of the time is checked, digits and separators, so the tests don't depend on when
// they run. It is joined to regex patterns, so literal text next to it needs its special
// characters escaped, as in 7\\.1.
const std::string kTime = R"(\d\d/\d\d \d\d:\d\d:\d\d)";

// getline drops the newline, so "a\n\nb\n" gives "a", "", "b": a blank line shows up as an empty
// entry, while the final newline adds none. Empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void ExpectLinesMatch(const std::vector<std::string>& lines,
                      const std::vector<std::string>& patterns) {
    // The size check also guards patterns[i] below. A failed ASSERT returns from this helper only,
    // so the calling test carries on after it.
    ASSERT_EQ(lines.size(), patterns.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // regex_match has to cover the whole line, so stray text before or after the expected
        // message fails too.
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
            << "line " << i << ": '" << lines[i] << "' vs " << patterns[i];
    }
}

std::string Pid() { return std::to_string(getpid()); }

TEST(ZmLog, LineLayoutAndFirstHeader) {
    ScratchDir dir("zmlog");
    std::string path = dir.file("engine.log");
    ASSERT_EQ(zmLogSetLogFile(path.c_str()), 0);
    zmLogSetLogLevel(kZmLogInfo);

    zmLog(kZmLogBanner, "engine %s starting", "7.1");  // no header before a banner
    zmLogCStr(kZmLogNotice, "");                       // writes nothing, not even a header
    EXPECT_EQ(zmLog(kZmLogNotice, "hello %d", 5), 1);
    zmLog(kZmLogInfo, "ends in a newline\n");
    // The newline comes from the argument, not the format, so zmLog still adds its own and a blank
    // line follows. The call above has the newline in its format and gets no second one.
    zmLog(kZmLogInfo, "%s", "argument ends in a newline\n");
    // An empty format still writes a line; a variable, so the compilers do not object.
    const char* emptyFormat = "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    zmLog(kZmLogInfo, emptyFormat);
#pragma GCC diagnostic pop
    zmLogCStr(kZmLogReadme, "ready-made\n");
    zmLogCStr(kZmLogInfo, "ready-made without newline");
    zmLogLastError(kZmLogSevere, ENOENT, "cannot open %s", "x.cfg");
    zmLog(kZmLogBanner, "exiting");

    // The empty NOTICE leaves no entry here, and the header comes after the first banner, just
    // before the first ordinary line. Level names are padded to six characters plus a space, hence
    // three spaces after INFO. The lone "" is the blank line left by the argument that ended in a
    // newline.
    ExpectLinesMatch(
        Lines(ScratchDir::read(path)),
        {
            kTime + " ZEMBREL engine 7\\.1 starting",
            kTime + R"( TIMESTAMP \d{4}-\d\d-\d\d pid=)" + Pid() + R"(  \(logging begins\))",
            kTime + " NOTICE hello 5",
            kTime + " INFO   ends in a newline",
            kTime + " INFO   argument ends in a newline",
            "",
            kTime + " INFO   ",
            kTime + " README ready-made",
            kTime + " INFO   ready-made without newline",
            kTime + " SEVERE cannot open x\\.cfg: No such file or directory",
            kTime + " ZEMBREL exiting",
        });
}

TEST(ZmLog, NewDayHeaderHasEmptyLastField) {
    ScratchDir dir("zmlog");
    std::string path = dir.file("day.log");
    ASSERT_EQ(zmLogSetLogFile(path.c_str()), 0);
    zmLogSetLogLevel(kZmLogNotice);
    // Two zones 26 hours apart always give two different local dates.
    std::string oldTz = getenv("TZ") ? getenv("TZ") : "";
    // POSIX zone strings count the offset westwards, so UTC-14 is 14 hours ahead of UTC and UTC+12
    // is 12 hours behind. At 11:00 UTC on the 5th the first gives 01:00 on the 6th and the second
    // 23:00 on the 4th. tzset makes the C library take up the changed variable.
    setenv("TZ", "UTC-14", 1);
    tzset();
    zmLog(kZmLogNotice, "first day");
    setenv("TZ", "UTC+12", 1);
    tzset();
    zmLog(kZmLogNotice, "second day");
    // The old value was copied into a string because setenv may invalidate the pointer that getenv
    // returned. An empty copy stands for a variable that was not set. The zone belongs to the
    // whole process, so it is put back for the tests that follow.
    if (oldTz.empty())
        unsetenv("TZ");
    else
        setenv("TZ", oldTz.c_str(), 1);
    tzset();

    // Only the last two lines are checked, since what precedes "first day" depends on what the
    // process logged earlier. Three lines are the least possible: first day, header, second day.
    std::vector<std::string> lines = Lines(ScratchDir::read(path));
    ASSERT_GE(lines.size(), 3u);
    size_t n = lines.size();
    // The pattern ends in the two spaces after the pid. A header with "(logging begins)" in its
    // last field has text after them and would not match.
    EXPECT_TRUE(std::regex_match(
        lines[n - 2], std::regex(kTime + R"( TIMESTAMP \d{4}-\d\d-\d\d pid=)" + Pid() + "  ")))
        << lines[n - 2];
    EXPECT_TRUE(std::regex_match(lines[n - 1], std::regex(kTime + " NOTICE second day")));
}

TEST(ZmLog, LevelFiltering) {
    ScratchDir dir("zmlog");
    std::string path = dir.file("levels.log");
    ASSERT_EQ(zmLogSetLogFile(path.c_str()), 0);
    zmLogSetLogLevel(kZmLogInfo);
    EXPECT_EQ(zmLogGetLogLevel(), 3);

    struct Case {
        const char* name;
        ZmLogLevel level;
        bool written;
    };
    const Case cases[] = {
        {"banner", kZmLogBanner, true},          {"readme", kZmLogReadme, true},
        {"severe", kZmLogSevere, true},          {"notice", kZmLogNotice, true},
        {"info at the level", kZmLogInfo, true}, {"debug above", kZmLogDebug, false},
        {"trace above", kZmLogTrace, false},
    };
    // The file grows from case to case and is searched as a whole, so each case needs a name of
    // its own; a repeated one would be found from an earlier round.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zmLogTestLogLevel(c.level), c.written);
        // zmLog reports 1 for a line it wrote and -1 for one the level filtered out.
        EXPECT_EQ(zmLog(c.level, "via zmLog %s", c.name), c.written ? 1 : -1);
        zmLogCStr(c.level, (std::string("via zmLogCStr ") + c.name).c_str());
        zmLogLastError(c.level, EPERM, "via zmLogLastError %s", c.name);
        // An info line is flushed at once and takes buffered lines before it along. Without it, a
        // debug line that wrongly passed the filter could still sit in the buffer and look
        // filtered.
        zmLog(kZmLogInfo, "flush");
        std::string text = ScratchDir::read(path);
        // The space after each function name keeps "zmLog " from matching text written through
        // zmLogCStr or zmLogLastError.
        for (const char* via : {"zmLog ", "zmLogCStr ", "zmLogLastError "}) {
            bool found = text.find(std::string("via ") + via + c.name) != std::string::npos;
            EXPECT_EQ(found, c.written) << via;
        }
    }
}

TEST(ZmLog, FlushingRules) {
    ScratchDir dir("zmlog");
    std::string path = dir.file("flush.log");
    ASSERT_EQ(zmLogSetLogFile(path.c_str()), 0);
    setenv("ZM_FORCE_LOG_FLUSH", "0", 1);
    // A reopen with its own lines filtered leaves the next line to write the header, which
    // resets the time of the last flush.
    zmLogSetLogLevel(kZmLogSevere);
    zmLogReopenLogfile("before", "after");
    zmLogSetLogLevel(kZmLogTrace);

    enum Env { kLeave, kUnset, kSet };
    struct Case {
        const char* name;
        Env env;
        const char* value;
        ZmLogLevel level;
        bool flushed;
    };
    // The rows form one sequence and can't be reordered: each starts from the flush time and force
    // flag left by the rows before. The unset and empty rows expect a flush only because the "1"
    // row set the flag. Debug rows expected to stay buffered also rely on running within two
    // seconds of the last flush.
    const Case cases[] = {
        {"first debug line after a header is flushed", kLeave, nullptr, kZmLogDebug, true},
        {"next debug line within two seconds stays buffered", kLeave, nullptr, kZmLogDebug, false},
        {"trace line stays buffered", kLeave, nullptr, kZmLogTrace, false},
        {"info line is flushed", kLeave, nullptr, kZmLogInfo, true},
        {"debug after info stays buffered", kLeave, nullptr, kZmLogDebug, false},
        {"ZM_FORCE_LOG_FLUSH=1 flushes every line", kSet, "1", kZmLogTrace, true},
        {"unset variable keeps the force flag", kUnset, nullptr, kZmLogDebug, true},
        {"empty variable keeps the force flag", kSet, "", kZmLogDebug, true},
        {"ZM_FORCE_LOG_FLUSH=0 clears it", kSet, "0", kZmLogDebug, false},
        {"ZM_FORCE_LOG_FLUSH=25 sets it", kSet, "25", kZmLogTrace, true},
        {"non-numeric value clears it", kSet, "yes", kZmLogTrace, false},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.env == kSet) setenv("ZM_FORCE_LOG_FLUSH", c.value, 1);
        if (c.env == kUnset) unsetenv("ZM_FORCE_LOG_FLUSH");
        // A changed variable takes effect through this call, so rows that leave the environment
        // alone skip it.
        if (c.env != kLeave) zmLogSetLogLevel(kZmLogTrace);
        // The closing "-end" keeps markers distinct: a bare "line-1" would also be found in
        // "line-10".
        std::string marker = "line-" + std::to_string(++serial) + "-end";
        zmLog(c.level, "%s", marker.c_str());
        // The file has to be read before the next line is logged, because a later flush would also
        // bring out this one.
        bool onDisk = ScratchDir::read(path).find(marker) != std::string::npos;
        EXPECT_EQ(onDisk, c.flushed);
    }
    // Unsetting the variable does not clear the force flag. It is off for later tests only because
    // the last row cleared it, so a new last row must do the same.
    unsetenv("ZM_FORCE_LOG_FLUSH");
    zmLogSetLogLevel(kZmLogNotice);
}

TEST(ZmLog, ReopenAfterRotation) {
    ScratchDir dir("zmlog");
    std::string path = dir.file("rotated.log");
    ASSERT_EQ(zmLogSetLogFile(path.c_str()), 0);
    zmLogSetLogLevel(kZmLogNotice);
    zmLog(kZmLogNotice, "in the old file");
    // A rename changes the name but not the open stream, so lines logged before the reopen still
    // go to the renamed file.
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);

    // The first message goes to the old stream and the second to the newly opened file, so each
    // file records the switch.
    zmLogReopenLogfile("received SIGHUP, reopening log", "log reopened after SIGHUP");
    zmLog(kZmLogNotice, "in the new file");

    std::vector<std::string> old = Lines(ScratchDir::read(path + ".1"));
    ASSERT_FALSE(old.empty());
    EXPECT_TRUE(
        std::regex_match(old.back(), std::regex(kTime + " NOTICE received SIGHUP, reopening log")));
    ExpectLinesMatch(
        Lines(ScratchDir::read(path)),
        {
            kTime + R"( TIMESTAMP \d{4}-\d\d-\d\d pid=)" + Pid() + R"(  \(logging begins\))",
            kTime + " NOTICE log reopened after SIGHUP",
            kTime + " NOTICE in the new file",
        });
    std::string name;
    zmLogGetLogFileName(&name);
    EXPECT_EQ(name, path);
}

// A reopen that fails keeps writing to the old file and does not claim to have reopened.
TEST(ZmLog, FailedReopenKeepsTheOldFile) {
    ScratchDir dir("zmlog");
    const std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::string path = sub + "/engine.log";
    ASSERT_EQ(zmLogSetLogFile(path.c_str()), 0);
    zmLogSetLogLevel(kZmLogNotice);
    // The directory goes, and a plain file takes its name: not even root can open the path.
    ASSERT_EQ(rename(sub.c_str(), (sub + ".old").c_str()), 0);
    std::ofstream(sub).flush();

    zmLogReopenLogfile("received SIGHUP, reopening log", "log reopened after SIGHUP");
    zmLog(kZmLogNotice, "still logging");
    // The open stream followed the file into the renamed directory, so the kept lines are read
    // from there.
    const std::string kept = ScratchDir::read(sub + ".old/engine.log");
    EXPECT_NE(kept.find("received SIGHUP, reopening log"), std::string::npos) << kept;
    EXPECT_NE(kept.find("error opening logfile"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("log reopened after SIGHUP"), std::string::npos) << kept;
    EXPECT_NE(kept.find("still logging"), std::string::npos) << kept;
    ASSERT_EQ(zmLogSetLogFile("-"), 0);
}

TEST(ZmLog, ReopenWithoutLogfile) {
    ASSERT_EQ(zmLogSetLogFile("-"), 0);
    zmLogSetLogLevel(kZmLogNotice);
    // The preset value shows that the call overwrites the string with an empty one rather than
    // leaving it alone.
    std::string name = "unchanged";
    zmLogGetLogFileName(&name);
    EXPECT_EQ(name, "");
    testing::internal::CaptureStdout();
    zmLogReopenLogfile("before", "after");
    std::string out = testing::internal::GetCapturedStdout();
    // A search rather than a full match, since a header line may come before the message.
    EXPECT_TRUE(std::regex_search(
        out, std::regex(kTime + " NOTICE received log-reopen signal, but no logfile is open\n")))
        << out;
    EXPECT_EQ(out.find("before"), std::string::npos);
}

TEST(ZmLog, OpenFailureKeepsOldStream) {
    ScratchDir dir("zmlog");
    std::string path = dir.file("kept.log");
    ASSERT_EQ(zmLogSetLogFile(path.c_str()), 0);
    zmLogSetLogLevel(kZmLogNotice);
    std::string missing = dir.file("no/such/dir/x.log");
    struct Case {
        const char* name;
        const char* file;
        const char* message;
    };
    const Case cases[] = {
        {"missing directory", missing.c_str(), "No such file or directory"},
        {"empty name", "", "Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zmLogSetLogFile(c.file), -1);
        // The report of the failed open is expected in the file that was already open. For the
        // empty name it reads " error opening logfile '' - Invalid argument".
        std::string expected =
            std::string(" error opening logfile '") + c.file + "' - " + c.message + "\n";
        EXPECT_NE(ScratchDir::read(path).find(expected), std::string::npos);
        zmLog(kZmLogNotice, "still here after %s", c.name);
        EXPECT_NE(ScratchDir::read(path).find(std::string("still here after ") + c.name),
                  std::string::npos);
        std::string name;
        zmLogGetLogFileName(&name);
        EXPECT_EQ(name, path);
    }
}

TEST(ZmLog, ConcurrentLinesNeverInterleave) {
    ScratchDir dir("zmlog");
    std::string path = dir.file("threads.log");
    ASSERT_EQ(zmLogSetLogFile(path.c_str()), 0);
    zmLogSetLogLevel(kZmLogNotice);
    const int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        // kLines needs no capture, being a constant known at compile time.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                zmLog(kZmLogNotice, "thread %d line %d of a longer text", t, i);
        });
    }
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(zmLogSetLogFile("-"), 0);  // closes and so flushes the file
    int count = 0;
    std::regex line(kTime + R"( NOTICE thread \d line \d+ of a longer text)");
    for (const std::string& l : Lines(ScratchDir::read(path))) {
        // Header lines come from the log itself, not from the threads, so they stay out of the
        // count.
        if (l.find(" TIMESTAMP ") != std::string::npos) continue;
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        ++count;
    }
    // The pattern catches lines that were mixed or cut, and the count of 4 * 500 = 2000 catches
    // lines that were lost or doubled.
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace

TEST(ZmLog, LogFileIsNeverWorldReadable) {
    ScratchDir dir("zmlog");
    // With no mask, the resulting mode comes from the log code alone and not from the environment
    // of the test run.
    const mode_t oldMask = umask(0);
    struct Case {
        const char* name;
        int existingMode;  // -1: the log file is created
        mode_t expected;
    };
    // Permissions are only taken away, never added: 0666 and 0660 come down to 0640, while 0600
    // stays as it is.
    const Case cases[] = {
        {"created under umask 0", -1, 0640},
        {"existing and open to all", 0666, 0640},
        {"existing, group-writable", 0660, 0640},
        {"existing and private", 0600, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(std::string(c.name) + ".log");
        if (c.existingMode >= 0) dir.write(std::string(c.name) + ".log", "", c.existingMode);
        ASSERT_EQ(zmLogSetLogFile(path.c_str()), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also holds.
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
    umask(oldMask);
    ASSERT_EQ(zmLogSetLogFile("-"), 0);
}

TEST(ZmLog, ClientTextCannotStartALine) {
    struct Case {
        const char* name;
        std::string text;
        std::string safe;
        std::string safeLines;
    };
    // zmLogSafeText turns line breaks into visible escapes, so the result stays on one line.
    // zmLogSafeLines keeps \n and \r\n but indents each line by four spaces, so none can begin
    // with a time; a \r not followed by \n is escaped. A final newline adds no extra indented
    // line. The row with the NUL passes its length, 12, because the string would otherwise end at
    // the NUL.
    const Case cases[] = {
        {"plain", "/zembrel/index.html", "/zembrel/index.html", "    /zembrel/index.html"},
        {"forged line", "x\n\r12/19 00:00:00 SEVERE  forged", "x\\n\\r12/19 00:00:00 SEVERE  forged",
         "    x\n    \\r12/19 00:00:00 SEVERE  forged"},
        {"forged line in a block", "x\n12/19 00:00:00 SEVERE  forged",
         "x\\n12/19 00:00:00 SEVERE  forged", "    x\n    12/19 00:00:00 SEVERE  forged"},
        {"request lines", "GET / HTTP/1.1\r\nHost: h\r\n", "GET / HTTP/1.1\\r\\nHost: h\\r\\n",
         "    GET / HTTP/1.1\r\n    Host: h\r\n"},
        {"tab, NUL, escape, DEL", std::string("a\tb\0c\x1b[31md\x7f", 12),
         "a\\tb\\x00c\\x1b[31md\\x7f", "    a\\tb\\x00c\\x1b[31md\\x7f"},
        {"high bytes stay", "caf\xc3\xa9", "caf\xc3\xa9", "    caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zmLogSafeText(c.text), c.safe);
        EXPECT_EQ(zmLogSafeLines(c.text), c.safeLines);
    }
}

TEST(ZmLog, SecretsShowOnlyAPrefix) {
    struct Case {
        const char* secret;
        const char* shown;
    };
    // The first four characters are shown only from a length of twelve on; at eleven nothing is.
    // The last row shows that the prefix is cut first and escaped afterwards: four newlines become
    // eight visible characters.
    const Case cases[] = {
        {"5f00-100007f-1", "5f00..."},
        {"0123456789ab", "0123..."},
        {"0123456789a", "..."},
        {"", "..."},
        {"\n\n\n\n-100007f-1", "\\n\\n\\n\\n..."},
    };
    for (const Case& c : cases) EXPECT_EQ(zmLogMaskedSecret(c.secret), c.shown) << c.secret;
}
