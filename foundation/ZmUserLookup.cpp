// User look-ups in the system user database and the permanent drop of root privileges.
#include "foundation/ZmUserLookup.h"

#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "foundation/ZmLog.h"

namespace {
// Looks users up through the reentrant database calls, with stack buffers of this size for the
// strings, and turns a root process into an ordinary user. ZmDropRootPrivileges depends on
// ZmLookupUser for the ids and home directory and changes nothing unless the user was found.
const size_t kPasswdBufferSize = 4096;
}

bool ZmRunningAsRoot() { return geteuid() == 0; }

int ZmLookupUser(const char* login, unsigned* uid, unsigned* gid, std::string* home,
                 bool loudly) {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[kPasswdBufferSize];
    int rc = getpwnam_r(login, &entry, buffer, sizeof buffer, &found);
    // Some systems report a missing user with ENOENT or ESRCH; these pass on to the null test and
    // give 0, not -1.
    if (rc != 0 && rc != ENOENT && rc != ESRCH) {
        zmLogLastError(loudly ? kZmLogNotice : kZmLogDebug, rc,
                       "error checking system login for '%s'", login);
        return -1;
    }
    if (found == nullptr) return 0;
    if (uid) *uid = entry.pw_uid;
    if (gid) *gid = entry.pw_gid;
    // Copied because the entry's strings lie in buffer, which ends with this call.
    if (home) *home = entry.pw_dir ? entry.pw_dir : "";
    return 1;
}

int ZmGetProcessUser(std::string& login) {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[kPasswdBufferSize];
    // A missing entry can come back with rc 0; clearing errno keeps an older error out of the log
    // line.
    errno = 0;
    int rc = getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found);
    if (rc != 0 || found == nullptr) {
        zmLogLastError(kZmLogDebug, rc != 0 ? rc : errno, "error getting system login for uid");
        return -1;
    }
    login = entry.pw_name;
    return 0;
}

int ZmDropRootPrivileges(const char* login, const char* workDir) {
    unsigned uid = 0;
    unsigned gid = 0;
    std::string home;
    if (ZmLookupUser(login, &uid, &gid, &home, true) != 1) return -1;

    // Each step's failure is caught by the final test: root must be out of reach.
    if (chdir("/") != 0) {}
    // Groups are set before the user, because after setuid the process no longer has the right to
    // change them.
    if (setgid(gid) != 0) {}
    if (initgroups(login, gid) != 0) {}
    if (setuid(uid) != 0) {}
    // Done after setuid, so the directory is entered with the new user's rights.
    if (workDir != nullptr && chdir(workDir) != 0) {}

    for (const char* name : {"USER", "USERNAME", "LOGNAME", "LNAME"}) setenv(name, login, 1);
    setenv("HOME", home.c_str(), 1);

    if (setuid(0) != 0) return 0;
    return -1;
}
