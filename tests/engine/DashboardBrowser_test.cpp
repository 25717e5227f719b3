// The dashboard stand-in page as a real browser sees it: headless Chromium loads it from the
// real engine and must render the page (its DOM after loading, and a screenshot).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/EngineProcess.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

namespace {

using zmtest::EngineProcess;
using zmtest::ScratchDir;

bool isExecutable(const std::string& path)
{
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// $ZM_CHROMIUM when set, else "chromium" on PATH; empty when neither is there.
std::string findChromium()
{
    if (const char* env = getenv("ZM_CHROMIUM"); env != nullptr && *env != '\0')
        return isExecutable(env) ? env : "";
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && isExecutable(dir + "/chromium")) return dir + "/chromium";
        start = end + 1;
    }
    return "";
}

// Runs Chromium with a fresh profile under scratch, its stdout to outPath and its stderr to
// errPath. Its whole process group is killed when it outlives timeoutSecs. Returns the exit
// status, -1 on a timeout or when it could not start.
int runChromium(const std::string& chromium, const ScratchDir& scratch,
                const std::vector<std::string>& extra, const std::string& outPath,
                const std::string& errPath, int timeoutSecs = 90)
{
    static int s_profileSerial = 0;
    std::string profile = scratch.file("profile" + std::to_string(++s_profileSerial));
    if (mkdir(profile.c_str(), 0700) != 0) return -1;
    std::vector<std::string> words = {chromium,
                                      "--headless",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + profile};
    // Chromium refuses to run as root with its sandbox on.
    if (ZmRunningAsRoot()) words.push_back("--no-sandbox");
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string home = scratch.path();

    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        setpgid(0, 0);
        FILE* out = freopen(outPath.c_str(), "w", stdout);
        FILE* err = freopen(errPath.c_str(), "w", stderr);
        if (out == nullptr || err == nullptr) _exit(126);
        // Keep the browser's caches and settings out of the real home directory.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        setenv("XDG_CACHE_HOME", home.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    setpgid(child, child);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSecs);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) break;
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Helpers the browser left behind die with it.
    kill(-child, SIGKILL);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Width and height from a PNG's IHDR chunk; false when png is not a PNG.
bool pngSize(const std::string& png, unsigned* width, unsigned* height)
{
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (png.size() < 24 || png.compare(0, 8, kSignature, 8) != 0 ||
        png.compare(12, 4, "IHDR") != 0)
        return false;
    auto be32 = [&](size_t at) {
        return (unsigned(uint8_t(png[at])) << 24) | (unsigned(uint8_t(png[at + 1])) << 16) |
               (unsigned(uint8_t(png[at + 2])) << 8) | unsigned(uint8_t(png[at + 3]));
    };
    *width = be32(16);
    *height = be32(20);
    return true;
}

TEST(DashboardBrowser, ChromiumRendersTheStandInPage)
{
    const std::string chromium = findChromium();
    if (chromium.empty())
        GTEST_SKIP() << "no Chromium: install the Debian package \"chromium\" (scripts/setup "
                        "does) or point ZM_CHROMIUM at a Chromium binary";

    EngineProcess engine;
    ASSERT_TRUE(engine.Start()) << "engine did not start; its log:\n" << engine.Log();
    ScratchDir scratch("zmbrowser");
    const std::string base = "http://127.0.0.1:" + std::to_string(engine.port());

    struct PageCase {
        const char* name;
        const char* path;
    };
    const PageCase pages[] = {
        {"dashboard prefix", "/zembrel/"},
        {"site root", "/"},
    };
    for (const PageCase& page : pages) {
        SCOPED_TRACE(page.name);
        const std::string url = base + page.path;
        const std::string dom = scratch.file("dom.html"), err = scratch.file("dom.err");
        int rc = runChromium(chromium, scratch, {"--dump-dom", url}, dom, err);
        ASSERT_EQ(rc, 0) << "chromium --dump-dom " << url << ":\n" << ScratchDir::read(err);
        const std::string text = ScratchDir::read(dom);
        EXPECT_NE(text.find("<h1>zembrel-engine</h1>"), std::string::npos) << text;
        EXPECT_NE(text.find("<title>zembrel-engine</title>"), std::string::npos) << text;
        EXPECT_NE(text.find("href=\"/Zembrel/ctrl?q=status\""), std::string::npos) << text;
    }

    const std::string shot = scratch.file("page.png"), err = scratch.file("shot.err");
    int rc = runChromium(chromium, scratch,
                         {"--window-size=800,600", "--screenshot=" + shot, base + "/zembrel/"},
                         scratch.file("shot.out"), err);
    ASSERT_EQ(rc, 0) << "chromium --screenshot:\n" << ScratchDir::read(err);
    unsigned width = 0, height = 0;
    ASSERT_TRUE(pngSize(ScratchDir::read(shot), &width, &height))
        << "no PNG screenshot at " << shot << ":\n" << ScratchDir::read(err);
    EXPECT_EQ(width, 800u);
    EXPECT_EQ(height, 600u);

    EXPECT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
}

}  // namespace
