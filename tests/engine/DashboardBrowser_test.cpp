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

#include "support/Chromium.h"
#include "support/EngineProcess.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

namespace {

using zmtest::EngineProcess;
using zmtest::ScratchDir;
using zmtest::findChromium;
using zmtest::runChromium;

// Width and height from a PNG's IHDR chunk; false when png is not a PNG.
bool pngSize(const std::string& png, unsigned* width, unsigned* height)
{
    // The string literal adds a closing NUL, so the comparison below names the 8 signature bytes
    // explicitly instead of relying on the array's size.
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    // 24 bytes cover the signature (8), the chunk length (4), the type "IHDR" (4), width (4) and
    // height (4). Testing the size first keeps the later reads in range; on false neither output
    // is written.
    if (png.size() < 24 || png.compare(0, 8, kSignature, 8) != 0 ||
        png.compare(12, 4, "IHDR") != 0)
        return false;
    // PNG stores numbers with the high byte first. Going through uint8_t stops a byte of 0x80 or
    // more from being sign-extended where char is signed. The bytes 00 00 03 20 give 3 * 256 + 32
    // = 800.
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
    // A machine without a browser skips the test before an engine is started.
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
    // Both paths must give the same page, so one set of checks serves them; the trace names the
    // path that failed.
    for (const PageCase& page : pages) {
        SCOPED_TRACE(page.name);
        const std::string url = base + page.path;
        const std::string dom = scratch.file("dom.html"), err = scratch.file("dom.err");
        int rc = runChromium(chromium, scratch, {"--dump-dom", url}, dom, err);
        ASSERT_EQ(rc, 0) << "chromium --dump-dom " << url << ":\n" << ScratchDir::read(err);
        const std::string text = ScratchDir::read(dom);
        // The dump is the DOM serialized after parsing, not the bytes the engine sent, so these
        // matches show that the browser understood the markup.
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
    // The size must be that of --window-size above, which shows the picture is of the requested
    // window.
    EXPECT_EQ(width, 800u);
    EXPECT_EQ(height, 600u);

    EXPECT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
}

}  // namespace
