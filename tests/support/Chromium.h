// Headless Chromium for the browser tests: finding the binary and running it with a fresh
// profile under a scratch directory. Used from the test thread only.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ZmUserLookup.h"
#include "support/ScratchDir.h"

namespace zmtest {

inline bool isExecutable(const std::string& path)
{
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// $ZM_CHROMIUM when set, else "chromium" on PATH; empty when neither is there.
inline std::string findChromium()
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
inline int runChromium(const std::string& chromium, const ScratchDir& scratch,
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

}  // namespace zmtest
