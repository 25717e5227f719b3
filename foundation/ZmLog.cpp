// The process log: line layout, header lines, flushing and the choice of stream.
#include "foundation/ZmLog.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/JxMutex.h"
#include "foundation/ZmSocket.h"

namespace {

const char* const kLevelNames[] = {"README", "SEVERE", "NOTICE", "INFO", "DEBUG", "TRACE"};
const char* const kNoLogfileOpen = "received log-reopen signal, but no logfile is open";

// The log holds session ids and client text: no one outside the owner's group reads it,
// whatever the umask.
constexpr mode_t kLogFileMode = 0640;
constexpr mode_t kLogFileForbidden = S_IWGRP | S_IRWXO;

// Opens `name` for appending, close-on-exec, created 0640. A file that already exists keeps
// its mode except that group write and every bit for others are taken away (when this
// process may change it); the log is read by its owner's group at most.
FILE* openLogFile(const char* name) {
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & kLogFileForbidden) != 0) {
        (void)fchmod(fd, st.st_mode & 07777 & ~kLogFileForbidden);
    }
    FILE* file = fdopen(fd, "a");
    if (file == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return file;
}

// Read without the lock by every filter test, so it is an atomic.
constinit std::atomic<int> g_logLevel{kZmLogNotice};

struct LogState {
    JxMutex lock{300};  // serialises every write and every change of stream, name and level
    FILE* stream GUARDED_BY(lock) = stdout;
    std::string fileName GUARDED_BY(lock);
    // "%m/%d" of the last header; '-' first: logging (re)begins.
    char dateMarker[6] GUARDED_BY(lock) = "--/--";
    time_t lastFlush GUARDED_BY(lock) = 0;
    bool forceFlush GUARDED_BY(lock) = false;
};

// Never destroyed, so that code running from static destructors can still log.
LogState& State() {
    static LogState* state = new LogState;
    return *state;
}

enum class Body { kFormat, kText, kError };

// Steps common to every line: header, time and level name, message, newline, flush.
// `errorText` is only used with Body::kError.
void WriteLine(int level, Body body, const char* format, va_list* args, const char* errorText) {
    LogState& st = State();
    JxScopedLock guard(st.lock);
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char timeText[64];
    strftime(timeText, sizeof timeText, "%m/%d %H:%M:%S", &local);
    FILE* out = st.stream;

    if (level < 0) {
        fprintf(out, "%s ZEMBREL ", timeText);
    } else {
        if (strncmp(timeText, st.dateMarker, 5) != 0) {
            char date[32];
            strftime(date, sizeof date, "%Y-%m-%d", &local);
            fprintf(out, "%s TIMESTAMP %s pid=%ld  %s\n", timeText, date,
                    static_cast<long>(getpid()),
                    st.dateMarker[0] == '-' ? "(logging begins)" : "");
            st.lastFlush = 0;
            memcpy(st.dateMarker, timeText, 5);
            st.dateMarker[5] = '\0';
        }
        fprintf(out, "%s %-6s ", timeText, kLevelNames[level > 5 ? 5 : level]);
    }

    size_t len = strlen(format);
    switch (body) {
        case Body::kFormat:
            vfprintf(out, format, *args);
            if (len == 0 || format[len - 1] != '\n') fputc('\n', out);
            break;
        case Body::kText:
            fwrite(format, 1, len, out);
            if (format[len - 1] != '\n') fputc('\n', out);
            break;
        case Body::kError:
            vfprintf(out, format, *args);
            fprintf(out, ": %s\n", errorText);
            break;
    }

    if (out != stderr && (st.forceFlush || level <= kZmLogInfo || now - st.lastFlush > 2)) {
        fflush(out);
        st.lastFlush = now;
    }
}

}  // namespace

int zmLog(ZmLogLevel level, const char* format, ...) {
    if (level > g_logLevel.load(std::memory_order_relaxed)) return -1;
    va_list args;
    va_start(args, format);
    WriteLine(level, Body::kFormat, format, &args, nullptr);
    va_end(args);
    return 1;
}

void zmLogCStr(ZmLogLevel level, const char* text) {
    if (level > g_logLevel.load(std::memory_order_relaxed)) return;
    if (text == nullptr || text[0] == '\0') return;
    WriteLine(level, Body::kText, text, nullptr, nullptr);
}

void zmLogLastError(ZmLogLevel level, int errorNumber, const char* format, ...) {
    if (level > g_logLevel.load(std::memory_order_relaxed)) return;
    // Looked up before the log lock is taken: the log lock is always the last lock.
    char errorText[4096];
    errorText[0] = '\0';
    zmGetSysSocketErrText(errorNumber, errorText, sizeof errorText);
    va_list args;
    va_start(args, format);
    WriteLine(level, Body::kError, format, &args, errorText);
    va_end(args);
}

bool zmLogTestLogLevel(ZmLogLevel level) {
    return level <= g_logLevel.load(std::memory_order_relaxed);
}

int zmLogGetLogLevel() { return g_logLevel.load(std::memory_order_relaxed); }

void zmLogSetLogLevel(ZmLogLevel level) {
    LogState& st = State();
    JxScopedLock guard(st.lock);
    g_logLevel.store(level, std::memory_order_relaxed);
    const char* force = getenv("ZM_FORCE_LOG_FLUSH");
    if (force != nullptr && force[0] != '\0') st.forceFlush = strtol(force, nullptr, 10) != 0;
}

int zmLogSetLogFile(const char* name) {
    FILE* opened = nullptr;
    bool isStdStream = false;
    errno = EINVAL;  // the reason reported for a missing name
    if (name != nullptr && name[0] != '\0') {
        if (strcmp(name, "-") == 0 || strcmp(name, "stdout") == 0) {
            opened = stdout;
            isStdStream = true;
        } else if (strcmp(name, "stderr") == 0) {
            opened = stderr;
            isStdStream = true;
        } else {
            opened = openLogFile(name);
        }
    }

    LogState& st = State();
    if (opened == nullptr) {
        int err = errno;
        char errorText[2048];
        errorText[0] = '\0';
        zmGetSysSocketErrText(err, errorText, sizeof errorText);
        // Under the lock, unlike a plain line: another thread may be swapping the stream.
        JxScopedLock guard(st.lock);
        if (st.stream == nullptr) st.stream = stderr;
        fprintf(st.stream, " error opening logfile '%s' - %s\n", name ? name : "", errorText);
        if (st.stream != stderr) fflush(st.stream);
        return -1;
    }

    JxScopedLock guard(st.lock);
    if (st.stream != nullptr && st.stream != stdout && st.stream != stderr) fclose(st.stream);
    st.stream = opened;
    st.fileName = isStdStream ? "" : name;
    return 0;
}

void zmLogReopenLogfile(const char* before, const char* after) {
    std::string name;
    zmLogGetLogFileName(&name);
    if (name.empty()) {
        zmLogCStr(kZmLogNotice, kNoLogfileOpen);
        return;
    }
    zmLogCStr(kZmLogNotice, before);
    if (zmLogSetLogFile(name.c_str()) != 0) return;
    {
        LogState& st = State();
        JxScopedLock guard(st.lock);
        st.dateMarker[0] = '-';
    }
    zmLogCStr(kZmLogNotice, after);
}

int zmLogChownLogFile(unsigned uid, unsigned gid) {
    LogState& st = State();
    JxScopedLock guard(st.lock);
    if (st.stream == nullptr || st.fileName.empty()) return 0;
    return fchown(fileno(st.stream), uid, gid) == 0 ? 0 : errno;
}

void zmLogGetLogFileName(std::string* name) {
    LogState& st = State();
    JxScopedLock guard(st.lock);
    *name = st.fileName;
}

std::string zmLogSafeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

std::string zmLogSafeLines(std::string_view text) {
    // Every line of the block is indented, so no client line can pass for a log entry.
    constexpr const char kIndent[] = "    ";
    std::string out;
    out.reserve(text.size() + text.size() / 16 + sizeof kIndent);
    size_t begin = 0;
    while (begin < text.size()) {
        out += kIndent;
        size_t nl = text.find('\n', begin);
        if (nl == std::string_view::npos) {
            out += zmLogSafeText(text.substr(begin));
            break;
        }
        size_t end = nl > begin && text[nl - 1] == '\r' ? nl - 1 : nl;
        out += zmLogSafeText(text.substr(begin, end - begin));
        out.append(text, end, nl + 1 - end);
        begin = nl + 1;
    }
    return out;
}

std::string zmLogMaskedSecret(std::string_view secret) {
    constexpr size_t kShownChars = 4;
    constexpr size_t kShortestShown = 12;  // shorter secrets would give away too much
    std::string out;
    if (secret.size() >= kShortestShown) out = zmLogSafeText(secret.substr(0, kShownChars));
    out += "...";
    return out;
}
