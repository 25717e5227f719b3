// The process log: line layout, header lines, flushing and the choice of stream.
#include "foundation/ZmLog.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "foundation/JxMutex.h"
#include "foundation/ZmSocket.h"

namespace {

const char* const kLevelNames[] = {"README", "SEVERE", "NOTICE", "INFO", "DEBUG", "TRACE"};
const char* const kNoLogfileOpen = "received log-reopen signal, but no logfile is open";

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
            opened = fopen(name, "ae");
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
    zmLogSetLogFile(name.c_str());
    {
        LogState& st = State();
        JxScopedLock guard(st.lock);
        st.dateMarker[0] = '-';
    }
    zmLogCStr(kZmLogNotice, after);
}

void zmLogGetLogFileName(std::string* name) {
    LogState& st = State();
    JxScopedLock guard(st.lock);
    *name = st.fileName;
}
