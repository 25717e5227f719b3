// The process log: one stream shared by every thread. Each line carries the local time and
// its level name; a header line marks the start of logging, each reopening and each new day.
// Lines above the current level are dropped with one integer comparison and no lock.
//
// Every function here may be called from any thread, while holding any other lock: the log
// lock is always the last lock taken, and nothing else is locked while it is held. None of
// them may be called from a signal handler.
#pragma once

#include <string>
#include <string_view>

// A line is written when its level is at or below the current level.
enum ZmLogLevel : int {
    kZmLogBanner = -1,  // start, exit and similar announcements; no level name, no header
    kZmLogReadme = 0,   // "README"
    kZmLogSevere = 1,   // "SEVERE"
    kZmLogNotice = 2,   // "NOTICE" (the starting level)
    kZmLogInfo = 3,     // "INFO"
    kZmLogDebug = 4,    // "DEBUG"
    kZmLogTrace = 5,    // "TRACE"
};

// Writes the printf expansion as one line. Returns -1 when the level is filtered, else 1.
int zmLog(ZmLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes a ready-made text as one line; a null or empty text writes nothing at all.
void zmLogCStr(ZmLogLevel level, const char* text);

// Writes the expanded message, ": ", the text of errorNumber and a newline.
void zmLogLastError(ZmLogLevel level, int errorNumber, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// True when a line at this level would be written; lets callers skip costly formatting.
bool zmLogTestLogLevel(ZmLogLevel level);

int zmLogGetLogLevel();

// Sets the current level (0 to 5), then re-reads "ZM_FORCE_LOG_FLUSH": set and non-empty, it
// turns forced flushing on when its decimal value is non-zero and off otherwise.
void zmLogSetLogLevel(ZmLogLevel level);

// Points the log at "-" or "stdout", "stderr", or a file opened for appending (created 0640;
// an existing file loses group write and all access for others). Returns 0, or -1 after
// writing the reason to the current stream (which stays in use).
int zmLogSetLogFile(const char* name);

// Reopens the current log file under the same name (after an outside rotation), writing
// `before` into the old file and `after` into the new one as "NOTICE" lines. When the file
// cannot be opened the old one stays in use and `after` is not written: the failure line is.
void zmLogReopenLogfile(const char* before, const char* after);

// Gives the open log file to uid:gid, so that a process that drops root to that user can
// still reopen it. 0, or the error number (a standard stream is left alone: 0).
int zmLogChownLogFile(unsigned uid, unsigned gid);

// The file name given to zmLogSetLogFile; empty while the log is a standard stream.
void zmLogGetLogFileName(std::string* name);

// `text` with every control byte (below 0x20, and 0x7f) written as \n, \r, \t or \xNN, so
// that text from a client (a path, a parameter, a peer name) cannot begin a log line of
// its own. Every request-derived text passes through it before it reaches a log line.
std::string zmLogSafeText(std::string_view text);

// The same for a multi-line block such as a whole request: its line breaks ("\n", and "\r"
// before one) stay as they are, every other control byte is escaped, and every line is
// indented by four blanks.
std::string zmLogSafeLines(std::string_view text);

// A secret such as a session id as the log shows it: its first four characters and "...",
// enough to tell sessions apart; a secret shorter than 12 characters shows only "...".
std::string zmLogMaskedSecret(std::string_view secret);
