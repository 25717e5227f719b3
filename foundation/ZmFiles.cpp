// File-system helpers: program directory, whole-file reads, directory trees, path checks.
#include "foundation/ZmFiles.h"

#include "foundation/ZmSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Wraps POSIX file calls into helpers that read files, list directories, and remove or re-own
// whole trees. The tree walkers work from open directory descriptors and names relative to them,
// opening each subdirectory without following links and recursing into it. Streams and directories
// are held by owning pointers, so early returns still close them. Failures inside a tree are
// skipped, and the walk goes on with the next entry.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Opens a directory entry below parentFd as a directory stream, never following a link.
DirPtr openSubdir(int parentFd, const char* name)
{
    // O_NOFOLLOW makes the open fail if the entry has been replaced by a link since it was
    // examined, so a walk cannot be led out of its tree.
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return DirPtr();
    DIR* d = fdopendir(fd);
    // A successful fdopendir takes over the descriptor, and closedir then closes it. Only on
    // failure does it remain ours to close.
    if (!d)
        close(fd);
    return DirPtr(d);
}

// Collects the names before anything is deleted, because POSIX leaves open what readdir returns
// for entries removed during the scan.
std::vector<std::string> listNames(DIR* dir)
{
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        if (!isDotOrDotDot(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    return names;
}

// Empties the directory open as dir; entries are examined without following links.
void removeContents(DIR* dir)
{
    // The descriptor belongs to dir and must not be closed here. Names resolved against it stay in
    // this directory even if its path is renamed meanwhile.
    int fd = dirfd(dir);
    for (const std::string& name : listNames(dir)) {
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (DirPtr sub = openSubdir(fd, name.c_str()))
                removeContents(sub.get());
            // Tried even when the subdirectory could not be opened, since an empty one can still
            // be removed. If something remains inside, this fails, and so does the removal of each
            // parent, up to the final rmdir.
            unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(fd, name.c_str(), 0);
        }
    }
}

void chownContents(DIR* dir, unsigned uid, unsigned gid)
{
    int fd = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (isDotOrDotDot(entry->d_name))
            continue;
        bool isDir = entry->d_type == DT_DIR;
        // Some file systems do not fill in d_type, so the kind is then looked up, again without
        // following a link.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        fchownat(fd, entry->d_name, uid, gid, AT_SYMLINK_NOFOLLOW);
        if (isDir) {
            if (DirPtr sub = openSubdir(fd, entry->d_name))
                chownContents(sub.get(), uid, gid);
        }
    }
}

}  // namespace

int ZmJxGetAppDir(std::string& dir)
{
    char link[4096];
    ssize_t n = readlink("/proc/self/exe", link, sizeof link);
    // readlink adds no terminator and cuts silently, so a completely filled buffer may be a
    // shortened path and is treated as failure.
    if (n < 0 || n >= static_cast<ssize_t>(sizeof link)) {
        dir += ".";
        return -1;
    }
    std::string exe(link, n);
    size_t slash = exe.rfind('/');
    if (slash != std::string::npos && slash > 0)
        exe.erase(slash);
    dir += exe;
    return 0;
}

// Extends path, opens the file, then uses its size and time to decide whether to read it. A file
// that is not newer returns 0 and leaves mtimeOut alone, so set that variable beforehand to notice
// the difference.
int ZmReadFile(std::string& path, const char* name, std::string& out, bool errorTextInOut,
               long newerThan, long* mtimeOut)
{
    if (name && *name) {
        path += "/";
        path += name;
    }
    // path and out may be one string; keep the path before out is touched.
    const std::string fullPath = path;
    // Compared by value, so a separate string that merely equals the path counts too. It is
    // cleared so that the content does not end up behind the path.
    const bool outIsPath = out == fullPath;
    FilePtr file(fopen(fullPath.c_str(), "rbe"));
    int error = file ? 0 : errno;
    if (outIsPath)
        out.clear();

    if (file) {
        struct stat st;
        if (fstat(fileno(file.get()), &st) != 0) {
            error = errno;
        } else if (st.st_size == 0) {
            // An empty file has no system error of its own, so this code stands in for it and is
            // given its own wording below.
            error = EBADMSG;
        } else if (newerThan < st.st_mtime) {
            // Equal times count as unchanged: with newerThan 100, a file stamped 100 is left
            // unread and one stamped 101 replaces out. With 0, the content is added to what out
            // already holds.
            if (newerThan > 0)
                out.clear();
            if (mtimeOut)
                *mtimeOut = st.st_mtime;
            out.reserve(out.size() + st.st_size);
            char block[16384];
            size_t got;
            // Reads to the end of the file rather than to st_size, which only sizes the
            // reservation, so a file that has grown since is still read whole.
            while ((got = fread(block, 1, sizeof block, file.get())) > 0)
                out.append(block, got);
            if (ferror(file.get()))
                error = errno ? errno : EIO;
        }
    }

    if (error && errorTextInOut) {
        // When out held the path on entry, the message starts with a fixed word instead of the
        // path.
        out = outIsPath ? "ZmReadFile" : fullPath;
        out += " - ";
        if (error == EBADMSG) {
            out += "Empty file";
        } else {
            char text[2048];
            zmGetSystemErrText(error, text, sizeof text);
            out += text;
        }
    }
    return error;
}

long ZmGetDirectoryEntries(const char* dir, std::list<std::string>& names, unsigned flags,
                           std::list<long>* mtimes)
{
    DirPtr d(dir ? opendir(dir) : nullptr);
    if (!d)
        return 0;
    int fd = dirfd(d.get());
    while (dirent* entry = readdir(d.get())) {
        if (entry->d_name[0] == '.')
            continue;
        bool isDir = entry->d_type == DT_DIR;
        bool isFile = entry->d_type == DT_REG;
        struct stat st;
        bool haveStat = false;
        if (entry->d_type == DT_UNKNOWN && fstatat(fd, entry->d_name, &st, 0) == 0) {
            // Remembers that st is filled, so the time below does not need a second lookup.
            haveStat = true;
            isDir = S_ISDIR(st.st_mode);
            isFile = S_ISREG(st.st_mode);
        }
        if (!((isDir && (flags & kZmDirTakeDirs)) || (isFile && (flags & kZmDirTakeFiles))))
            continue;
        names.emplace_back(entry->d_name);
        // Callers pair names with times one to one, so every taken name gets a time.
        if (mtimes) {
            if (!haveStat)
                haveStat = fstatat(fd, entry->d_name, &st, 0) == 0;
            mtimes->push_back(haveStat ? static_cast<long>(st.st_mtime) : 0);
        }
    }
    // Ends the scan and closes the directory before sorting; fd is invalid from here on.
    d.reset();

    bool descending = flags & kZmDirSortDescending;
    if (names.size() > 1 && (descending || (flags & kZmDirSortAscending))) {
        // The sizes can differ if the lists did not match on entry. Names are then sorted alone,
        // and the times keep their order.
        if (mtimes && mtimes->size() == names.size()) {
            std::vector<std::pair<std::string, long>> pairs;
            auto t = mtimes->begin();
            for (auto& n : names)
                pairs.emplace_back(std::move(n), *t++);
            // Pairs move as a unit: names b, a with times 5, 9 become a, b with 9, 5. Stability
            // keeps equal names in their earlier order.
            std::stable_sort(pairs.begin(), pairs.end(), [descending](const auto& a, const auto& b) {
                return descending ? a.first > b.first : a.first < b.first;
            });
            names.clear();
            mtimes->clear();
            for (auto& p : pairs) {
                names.push_back(std::move(p.first));
                mtimes->push_back(p.second);
            }
        } else if (descending) {
            names.sort(std::greater<std::string>());
        } else {
            names.sort();
        }
    }
    return static_cast<long>(names.size());
}

int ZmRemoveDirectory(const char* path)
{
    // The directory stream is closed when this if statement ends, before rmdir runs. If opening
    // fails, rmdir still runs and supplies the result and errno.
    if (DirPtr d{opendir(path)})
        removeContents(d.get());
    return rmdir(path);
}

void ZmChown(const char* path, unsigned uid, unsigned gid, bool recursive)
{
    // A failure on path itself ends the work, so nothing below it is changed. There is no return
    // value to tell the caller.
    if (chown(path, uid, gid) != 0 || !recursive)
        return;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    DirPtr dir(d);
    chownContents(dir.get(), uid, gid);
}

// Works on the text alone and never consults the file system, so links are not resolved. A null or
// empty path is no escape. Both slash kinds separate components, and a colon in second place marks
// the path as absolute.
bool zmChrootEscapeAttempt(const char* path, std::string* root)
{
    if (!path || !*path)
        return false;
    const char* rel = path;
    if (isSeparator(path[0]) || path[1] == ':') {
        if (!root || root->empty() || strncmp(path, root->c_str(), root->size()) != 0)
            return true;
        // "/srv/web" must not admit "/srv/web-private".
        char after = path[root->size()];
        // A root that itself ends in a separator already stops at a component boundary, so the
        // character after it may be anything.
        if (after != '\0' && !isSeparator(after) && !isSeparator(root->back()))
            return true;
        rel = path + root->size();
        while (isSeparator(*rel))
            ++rel;
    }

    // Counts how far below the start the path is. "a/../b" goes 1, 0, 1 and passes; "a/../../b"
    // goes 1, 0, -1 and is reported, even though a later component would descend again.
    int depth = 0;
    while (*rel) {
        const char* end = rel;
        while (*end && !isSeparator(*end))
            ++end;
        size_t length = end - rel;
        // Any component that starts with two dots counts as a step up, so a name such as "..x" is
        // treated like "..".
        if (length >= 2 && rel[0] == '.' && rel[1] == '.') {
            if (--depth < 0)
                return true;
        } else if (length > 0 && !(length == 1 && rel[0] == '.')) {
            // Empty components, as in "a//b", and single dots leave the depth unchanged. Counting
            // them would let a later ".." go unnoticed.
            ++depth;
        }
        rel = *end ? end + 1 : end;
    }
    return false;
}

int ZmRemoveFile(const char* path)
{
    return unlink(path);
}
