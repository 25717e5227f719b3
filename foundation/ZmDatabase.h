// PostgreSQL sessions: the engine's only door to the database (libpq, synchronous calls).
//
// One ZmDatabase is one session: a connection opened as the database role of the session's
// own name. Its creator (the engine object or a handler) owns it and deletes it at shutdown;
// any thread may call it, and every statement runs under the session's own lock, so calls on
// one session are serialised while different sessions run in parallel. The last error is
// kept beside the connection (LastError).
//
// Process-wide state (connection parameters, role passwords, the server's data directory and
// pid) is written while "db.config" is loaded, before any session connects, and only read
// afterwards. The registry of connected sessions has a lock of its own; it is taken on its
// own or after a session lock, never before one. The log lock may be taken while a session
// lock is held.
//
// The batch of pending task progress (AccumulateProgress, AccumulateHasLogs,
// AccumulateJobETA, FlushTaskProgress) is one process-wide store under one lock; that lock
// is released before any session lock is taken.
//
// Escaping (AppendDBQuotedString, FormatWordsAsPSQL) takes the session lock, so a session
// may escape for another thread's statement while it runs none of its own; without a
// connection it escapes by the standard-conforming rule (single quotes doubled).
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/JxMutex.h"

class ZmTokenList;
struct pg_conn;
struct pg_result;

// The last error of a session: code 0 none, 1 SQL error, 2 unique-key violation, 1010
// unexpected result shape, -1 connection failed; text says what happened.
struct ZmError {
    int code = 0;
    std::string text;
};

// The fetch reply of an unconnected session, and the text of a result of unexpected shape.
extern const char* const kZmDbNoConnectionReply;
extern const char* const kZmDbBadShapeText;

class ZmDatabase {
public:
    ZmDatabase();
    ~ZmDatabase();
    ZmDatabase(const ZmDatabase&) = delete;
    ZmDatabase& operator=(const ZmDatabase&) = delete;

    // ---- server control (main thread, at start-up and shutdown) ----

    // Runs installDir + "/bin/zembrel-dbctl" "--config-dir=<configDir>" [--debug]
    // --start-for-engine to its end and reads the server pid from s_dbDataDir +
    // "/postmaster.pid". Returns the program's exit status, -1 when it is missing.
    static int ServerStart(std::string& installDir, std::string& configDir, bool debug);
    // Stops the server that ServerStart started, unless SetSkipShutdown was called.
    static void ServerStop();
    static void SetSkipShutdown();
    static void SetNoDBArchiving();

    // ---- connection details ("db.config" load, before sessions connect) ----

    // Forgets every role password; params (pairs " key='value'") become the base parameters.
    static void ResetConnDetails(std::string& params);
    // Records a role's password; the first one given for a role stays.
    static void AddToPasswdMap(const std::string& role, const std::string& password);
    // *out = the connection string for role (base parameters, user and password). The
    // login is the role prefix and the role; passwords are kept by the plain role name.
    static void FetchConnInfo(const std::string& role, std::string* out);
    // The "DBRolePrefix" of a server whose roles must carry one; empty by default.
    static void SetRolePrefix(const std::string& prefix);
    // Whether prefix is one ("" or lower-case letters, digits and "_", a letter or "_"
    // first, at most 32 bytes): it becomes part of role names unquoted and in SQL texts.
    static bool ValidRolePrefix(const std::string& prefix);
    // Reconnects every registered session (each under its own lock).
    static void RestartAllSessions();
    // The wait before a session whose reconnect failed tries again: first firstMs, doubled
    // after each failed attempt up to capMs. Default 500 ms and 8000 ms.
    static void SetReconnectBackoff(int firstMs, int capMs);

    // ---- per session ----

    // Connects as role (which also becomes the session's name). 0 or -1.
    int Connect(const char* role) EXCLUDES(lock);
    // Runs a query; out receives its values as text. 0, 1 (SQL error), 1010 (shape) or -1.
    int DBFetchText(const char* label, const char* sql, std::string& out, const char* fieldSep,
                    const char* rowSep) EXCLUDES(lock);
    // DBFetchText for a query run often with one value: sql uses $1 for `param` and is
    // prepared once per connection under `statement` (a name of the caller's, one per sql),
    // so the server does not plan it again. Codes as DBFetchText.
    int DBFetchTextPrepared(const char* label, const char* statement, const char* sql,
                            const char* param, std::string& out, const char* fieldSep,
                            const char* rowSep) EXCLUDES(lock);
    // Runs one or more statements ("; " between them). 0, 1, 2 (unique violation) or -1
    // (no connection, or it was lost while the statement ran).
    int DBUpdate(const char* label, const char* sql, int* affected = nullptr) EXCLUDES(lock);

    // One-row reads and writes of job and command; ids must be all digits (else 1).
    int FetchJobAttribute(const char* jid, const char* columns, std::string& out);
    int StoreJobAttribute(const char* jid, const char* column, std::string& valueSQL);
    int StoreCmdAttribute(const char* jid, const char* cid, const char* column,
                          const char* valueSQL);

    // SQL literal builders (see the header comment for their locking).
    void FormatWordsAsPSQL(const ZmTokenList* words, std::string& out, bool numeric);
    void AppendDBQuotedString(std::string& out, const char* text, unsigned long length,
                              bool leadingComma) EXCLUDES(lock);

    const std::string& Name() const { return name; }
    bool IsConnected() EXCLUDES(lock);
    // True while a connection that was lost is being made again (with backoff); false for
    // a session that is connected or was never connected.
    bool ReconnectPending() EXCLUDES(lock);
    // A copy of the last error, taken under the session lock.
    ZmError LastError() EXCLUDES(lock);

    // ---- task-progress batching (any thread) ----

    static void AccumulateProgress(const char* jid, int tid, char letter);
    static void AccumulateHasLogs(unsigned long long jid, int tid);
    static void AccumulateJobETA(unsigned long long jid, double a, double b);
    // Writes the pending batch on this session (at most once per second unless force).
    void FlushTaskProgress(long now, bool force);
    // Task ids above the ceiling are ignored by AccumulateProgress and AccumulateHasLogs
    // (a status report must not make the store allocate without bound). Default 1000000.
    static void SetProgressTaskIdCeiling(int ceiling);
    // Percent of a progress letter, or -1 when the letter has none.
    static int ProgressLetterPercent(char letter);
    // Forgets every pending record and the last flush time (tests and shutdown).
    static void DiscardProgress();

    // ---- process-wide values ----

    static std::string s_dbDataDir;             // server data directory ("db.config" DBDataDir)
    static std::atomic<int> s_dbPid;            // server pid read after ServerStart
    static std::atomic<int> s_dbLogLvl;         // log level of the per-statement trace lines
    static std::atomic<bool> s_dbArchiving;     // archive deleted jobs (param row "archiving")

private:
    // Runs sql under the lock already held; a lost connection is reset and the statement
    // run once more. Returns the libpq result (owned by the caller): the retry's when it
    // succeeded, else the first one.
    pg_result* execWithRetry(const char* label, const char* sql) REQUIRES(lock);
    // The same for a statement prepared under its name (prepared first when this connection
    // has not prepared it yet).
    pg_result* execPreparedWithRetry(const char* label, const char* statement, const char* sql,
                                     const char* param) REQUIRES(lock);
    // After CONNECTION_BAD: resets the connection; false when that failed.
    bool resetLocked(const char* label) REQUIRES(lock);
    // The result of a query as DBFetchText hands it out.
    int fetchResultLocked(const char* label, pg_result* result, std::string& out,
                          const char* fieldSep, const char* rowSep) REQUIRES(lock);
    // Lock held: true when connected; after a failed reconnect makes one connect attempt
    // once the backoff wait is over.
    bool ensureConnectedLocked() REQUIRES(lock);
    // Lock held: conn is lost for good; statements from now on reconnect with backoff.
    void scheduleReconnectLocked() REQUIRES(lock);
    int updateLocked(const char* label, const char* sql, int* affected) REQUIRES(lock);
    int connectLocked(const char* role) REQUIRES(lock);
    // Lock held: the session settings of a new or reset connection; false (lastError set)
    // when they cannot be made.
    bool setUpSessionLocked(pg_conn* c) REQUIRES(lock);
    void closeLocked() REQUIRES(lock);
    void registerSession();
    void unregisterSession();

    std::string name;
    JxMutex lock{300};
    pg_conn* conn GUARDED_BY(lock) = nullptr;
    // The statements prepared on conn; emptied whenever conn is made, reset or closed.
    std::set<std::string> prepared GUARDED_BY(lock);
    ZmError lastError GUARDED_BY(lock);
    // Set after a failed reconnect: a statement at or after nextConnectMs makes one connect
    // attempt first; each failed attempt doubles backoffMs (capped).
    bool reconnectPending GUARDED_BY(lock) = false;
    long long nextConnectMs GUARDED_BY(lock) = 0;
    int backoffMs GUARDED_BY(lock) = 0;
};
