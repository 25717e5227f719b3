// VrdShipper: the start-up recovery of incoming job files that an earlier run left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmLog.h"
#include "queue/VrdShipper.h"
#include "queue/VrdSpooler.h"

namespace {

// Enough for the staging command line of any file the spooler writes.
constexpr size_t kFirstLineBytes = 4095;

// unique_ptr skips its deleter for a null pointer, so a failed opendir never reaches closedir.
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Descriptor closed when it goes.
struct FdGuard {
    int fd;
    ~FdGuard()
    {
        if (fd >= 0) close(fd);
    }
};

bool isRegularAt(int dirFd, const dirent* entry, struct stat* st)
{
    // The name is resolved against the open directory, and a symbolic link is examined as itself,
    // so it fails the regular-file test.
    if (fstatat(dirFd, entry->d_name, st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISREG(st->st_mode);
}

// A dot temporary of the spooler older than this run: its spool never finished.
void removeStaleTemporary(const std::string& dir, const char* name, const struct stat& st,
                          long startTime)
{
    // Strictly older: a temporary stamped in the very second of startTime is kept, as this run may
    // be writing it.
    if (st.st_mtime >= startTime) return;
    const std::string path = dir + "/" + name;
    if (ZmRemoveFile(path.c_str()) == 0)
        zmLog(kZmLogDebug, "spool: removed unfinished /incoming/%s", zmLogSafeText(name).c_str());
}

void recoverOne(const std::string& dir, const char* name, long startTime, VrdEventMaster* master)
{
    const std::string path = dir + "/" + name;
    FdGuard file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.fd < 0) return;
    struct stat st;
    // Checked again on the descriptor, since the name may have come to mean another file after the
    // directory scan. Unlike a temporary, a file stamped exactly startTime is still taken.
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime > startTime) return;

    char buffer[kFirstLineBytes];
    ssize_t got;
    do {
        got = read(file.fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    // A read error counts as an empty file: memchr then finds nothing and the file is logged and
    // left in place.
    const size_t length = got > 0 ? size_t(got) : 0;
    const char* newline = static_cast<const char*>(memchr(buffer, '\n', length));
    // The length test comes first, so the two marker bytes are compared only when they were read.
    // A first line whose newline lies beyond the buffer is refused too.
    if (length < 2 || buffer[0] != '#' || buffer[1] != '!' || newline == nullptr) {
        zmLog(kZmLogNotice, "unrecoverable /incoming/%s", zmLogSafeText(name).c_str());
        return;
    }
    zmLog(kZmLogDebug, "spool: recover /incoming/%s", zmLogSafeText(name).c_str());
    std::string url = "/spool_turnstile?q=jrecover&";
    url += name[0] == 'x' ? "expandctx=" : "jid=";
    // Skips the two-character prefix the caller has checked: "j.57" gives "jid=57", "x.57" gives
    // "expandctx=57".
    zmEncodeURL(name + 2, url);
    VrdRequest* request = new VrdRequest(url.c_str(), nullptr, 0, master);
    request->requestMap["incomingfile"] = path;
    // The line without marker and newline: for "#!ab\n" the newline is at offset 4, so 2 bytes are
    // kept. The marker fills offsets 0 and 1, so the count cannot go below zero.
    request->payload.assign(buffer + 2, size_t(newline - buffer - 2));
    request->engine = master;
    master->FwdRequestToSpoolTurnstile(request);
}

}  // namespace

void VrdShipper::RecoverUnprocessedIncomingJobs(long startTime, VrdEventMaster* master)
{
    if (master == nullptr) return;
    const std::string dir = VrdSpooler::IncomingDir(master);
    std::unique_ptr<DIR, DirCloser> listing(opendir(dir.c_str()));
    if (!listing) return;
    // This descriptor belongs to the listing and is closed with it.
    const int dirFd = dirfd(listing.get());
    while (const dirent* entry = readdir(listing.get())) {
        const char* name = entry->d_name;
        struct stat st;
        if (name[0] == '.') {
            if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && isRegularAt(dirFd, entry, &st))
                removeStaleTemporary(dir, name, st, startTime);
            continue;
        }
        if (strncmp(name, "j.", 2) != 0 && strncmp(name, "x.", 2) != 0) continue;
        // Tested before recoverOne opens the file: a read-only open of a FIFO would block until a
        // writer came.
        if (!isRegularAt(dirFd, entry, &st)) continue;
        recoverOne(dir, name, startTime, master);
    }
}
