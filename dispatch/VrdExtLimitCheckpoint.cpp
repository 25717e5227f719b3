// Reading and writing the outside limit sessions' checkpoint file.
#include "dispatch/VrdExtLimitCheckpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/VrdDataDirectory.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmLog.h"

namespace {

constexpr const char* kHeaderPrefix = "#ZmExtLimitChkpt ";

// Writes all of `data` to fd: 0 or the error number.
int writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

std::string vrdExtLimitCheckpointPath()
{
    return g_spoolRoot.Get() + "/caches/extlimits.txt";
}

int vrdWriteExtLimitCheckpoint(std::string& text)
{
    const std::string path = vrdExtLimitCheckpointPath();
    const std::string fresh = path + ".new";
    std::string content = kHeaderPrefix;
    content += kVrdExtLimitCheckpointVersion;
    content += '\n';
    content += text;

    int rc = 0;
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        rc = errno;
    } else {
        rc = writeAll(fd, content.data(), content.size());
        // The rename must never expose a file whose bytes are not yet on disk.
        if (rc == 0 && fsync(fd) != 0) rc = errno;
        if (close(fd) != 0 && rc == 0) rc = errno;
        if (rc == 0 && rename(fresh.c_str(), path.c_str()) != 0) rc = errno;
        if (rc != 0) unlink(fresh.c_str());
    }
    if (rc != 0) zmLogLastError(kZmLogNotice, rc, "unable to save external limit cache %s", path.c_str());
    return rc;
}

int vrdReadExtLimitCheckpoint(std::string& text)
{
    text.clear();
    std::string path = vrdExtLimitCheckpointPath();
    const int rc = ZmReadFile(path, nullptr, text, false, 0, nullptr);
    if (rc == ENOENT || rc == EBADMSG) {
        text.clear();
        return 0;
    }
    if (rc != 0) {
        text.clear();
        zmLogLastError(kZmLogDebug, rc, "unable to load external limit cache %s", path.c_str());
        return rc;
    }
    // The field takes at most 31 characters; a longer version is cut and fails the check.
    char version[32] = "";
    if (sscanf(text.c_str(), "#ZmExtLimitChkpt %31[^\n]", version) != 1) version[0] = '\0';
    if (strcmp(version, kVrdExtLimitCheckpointVersion) != 0) {
        zmLog(kZmLogNotice, "unknown external limit cache format, v = %s", version);
        text.clear();
        return 1;
    }
    return 0;
}
