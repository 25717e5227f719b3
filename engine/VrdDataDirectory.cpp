// The data directory: the published path, the layout of its subdirectories and seeds, and
// the supersede token file.
#include "engine/VrdDataDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/ZmFiles.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmRandom.h"
#include "foundation/ZmUserLookup.h"
#include "users/ZmSearchFilter.h"

VrdPublishedText g_spoolRoot;

const char kVrdSharedPreferencesSeed[] = "{\n\"jobFilterName\": \"My Jobs\"\n}\n";

std::string VrdPublishedText::Get() const {
    std::shared_ptr<const std::string> text = value_.load();
    return text ? *text : std::string();
}

std::shared_ptr<const std::string> VrdPublishedText::Snapshot() const { return value_.load(); }

void VrdPublishedText::Set(const std::string& text) {
    value_.store(std::make_shared<const std::string>(text));
}

namespace {

// The fixed subdirectories, parents before children.
const char* const kSubdirectories[] = {
    "psql",           "users",          "caches",
    "incoming",       "users/_shared_", "users/_shared_/filters",
    "users/_shared_/preferences",       "cmd-logs",
};
// The top-level entries handed to the engine owner as whole trees.
const char* const kOwnedTrees[] = {"psql", "users", "caches", "incoming"};

const char kSharedArea[] = "users/_shared_";
const char kMyJobsFilterFile[] = "users/_shared_/filters/My%20Jobs.joblist";
const char kSharedPreferencesFile[] = "users/_shared_/preferences/zv.json";

// Logs the failure to make path and returns 3 with the reason in *message.
int failLayout(const std::string& path, int errorNumber, std::string* message) {
    zmLog(kZmLogSevere, "ERROR while establishing job database area");
    zmLogLastError(kZmLogSevere, errorNumber, "unable to mkdir %s", path.c_str());
    if (message) {
        *message = "ERROR while establishing job database area: unable to mkdir " + path +
                   ": " + strerror(errorNumber);
    }
    return 3;
}

int mkdirAccepted(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return 0;
    return errno;
}

// Creates path (a directory, "/" at its end allowed) with its missing parents, mode 0700.
// The path is split at "/" only: apostrophes and backslashes are ordinary path bytes.
// Returns 0 or the error number of the failed step.
int makeDirectoryWithParents(const std::string& path) {
    bool absolute = !path.empty() && path[0] == '/';
    if (absolute && access("/", X_OK) != 0) return errno;
    std::string partial = absolute ? "/" : "";
    bool first = true;
    size_t at = 0;
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) {
            if (!first) partial += '/';
            partial.append(path, at, slash - at);
            first = false;
            if (int rc = mkdirAccepted(partial)) return rc;
        }
        at = slash + 1;
    }
    return 0;
}

void writeSeed(const std::string& path, const char* text) {
    FILE* file = fopen(path.c_str(), "wbe");
    if (!file) return;  // a seed that cannot be written is skipped
    fwrite(text, 1, strlen(text), file);
    fclose(file);
}

// Hands path (and, when recursive, its tree) to uid unless stat fails or uid owns it already.
void chownUnlessOwned(const std::string& path, unsigned uid, unsigned gid, bool recursive) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && info.st_uid != uid) {
        ZmChown(path.c_str(), uid, gid, recursive);
    }
}

void handToOwner(const std::string& owner, const std::string& dir,
                 const std::string& dbDataDir) {
    if (!ZmRunningAsRoot()) return;
    unsigned uid = 0, gid = 0;
    if (ZmLookupUser(owner.c_str(), &uid, &gid, nullptr, false) != 1) return;

    ZmChown(dir.c_str(), uid, gid, false);
    for (const char* tree : kOwnedTrees) ZmChown((dir + tree).c_str(), uid, gid, true);

    chownUnlessOwned(dir + "cmd-logs", uid, gid, true);
    if (!dbDataDir.empty()) ZmChown(dbDataDir.c_str(), uid, gid, true);

    std::string logFile;
    zmLogGetLogFileName(&logFile);
    if (!logFile.empty()) chownUnlessOwned(logFile, uid, gid, false);
}

}  // namespace

int SetZembrelSpoolRoot(std::string& owner, std::string& dataDir, std::string& dbDataDir,
                        std::string* message) {
    const std::string dir = dataDir + "/";

    bool firstUse = access((dir + kSharedArea).c_str(), R_OK) != 0;
    if (firstUse) {
        if (int rc = makeDirectoryWithParents(dir)) return failLayout(dir, rc, message);
    }
    if (access(dir.c_str(), X_OK) != 0) return failLayout(dir, errno, message);

    for (const char* sub : kSubdirectories) {
        std::string path = dir + sub;
        if (int rc = mkdirAccepted(path)) return failLayout(path, rc, message);
    }

    if (!dbDataDir.empty() && access(dbDataDir.c_str(), X_OK) != 0) {
        if (int rc = makeDirectoryWithParents(dbDataDir)) {
            return failLayout(dbDataDir, rc, message);
        }
    }

    if (firstUse) {
        writeSeed(dir + kMyJobsFilterFile, ZmFilterGetRuleListMyJobs());
        writeSeed(dir + kSharedPreferencesFile, kVrdSharedPreferencesSeed);
    }

    handToOwner(owner, dir, dbDataDir);
    g_spoolRoot.Set(dataDir);
    return 0;
}

// ---- the supersede token ----

namespace {

constexpr size_t kTokenBytes = 32;
// Room for the hex digits and a line end; anything longer is not a token.
constexpr size_t kTokenFileMax = 2 * kTokenBytes + 2;

int writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += size_t(n);
    }
    return 0;
}

}  // namespace

std::string VrdSupersedeTokenPath(const std::string& dataDir) {
    return dataDir + "/caches/supersede.token";
}

int VrdWriteSupersedeToken(const std::string& dataDir, std::string* token) {
    token->clear();
    unsigned char raw[kTokenBytes];
    if (int rc = zmFillRandom(raw, sizeof raw)) return rc;
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : raw) {
        text += kHex[c >> 4];
        text += kHex[c & 15];
    }

    const std::string path = VrdSupersedeTokenPath(dataDir);
    const std::string temporary = path + "." + std::to_string(getpid());
    unlink(temporary.c_str());  // left by a crashed engine of the same pid
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    int rc = writeAll(fd, text + "\n");
    // The umask only narrows the mode, but a wider one would hand the token out.
    if (rc == 0 && fchmod(fd, 0600) != 0) rc = errno;
    if (close(fd) != 0 && rc == 0) rc = errno;
    if (rc == 0 && rename(temporary.c_str(), path.c_str()) != 0) rc = errno;
    if (rc != 0) {
        unlink(temporary.c_str());
        return rc;
    }
    *token = text;
    return 0;
}

bool VrdReadSupersedeToken(const std::string& dataDir, std::string* token) {
    token->clear();
    const std::string path = VrdSupersedeTokenPath(dataDir);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char buffer[kTokenFileMax + 1];
    size_t have = 0;
    while (have < sizeof buffer) {
        ssize_t n = read(fd, buffer + have, sizeof buffer - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += size_t(n);
    }
    close(fd);
    if (have > kTokenFileMax) return false;
    while (have > 0 && (buffer[have - 1] == '\n' || buffer[have - 1] == '\r')) --have;
    token->assign(buffer, have);
    return !token->empty();
}

void VrdRemoveSupersedeToken(const std::string& dataDir, const std::string& token) {
    if (token.empty()) return;
    std::string current;
    if (!VrdReadSupersedeToken(dataDir, &current) || current != token) return;
    unlink(VrdSupersedeTokenPath(dataDir).c_str());
}

bool VrdSupersedeTokenMatches(std::string_view token, std::string_view offered) {
    if (token.empty() || offered.size() != token.size()) return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>(token[i] ^ offered[i]);
    return differ == 0;
}
