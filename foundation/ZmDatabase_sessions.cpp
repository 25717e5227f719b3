// ZmDatabase: construction, the session registry, connecting and reconnecting, connection
// details and the control of the database server through zembrel-dbctl.
#include "foundation/ZmDatabase.h"

#include "foundation/JxMutex.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSubprocess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

// Opens, closes and reopens PostgreSQL sessions, and starts and stops the server through an
// external program. FetchConnInfo builds the connection string anew each time connectLocked runs,
// so a reconnect uses the details loaded last. A session that connects enters a process-wide
// registry, which RestartAllSessions empties and refills while reconnecting its members. For a
// lost connection scheduleReconnectLocked marks the session, and ensureConnectedLocked later makes
// the attempts, spaced by a growing wait. ServerStop depends on the command line that ServerStart
// left behind.
std::string ZmDatabase::s_dbDataDir;
std::atomic<int> ZmDatabase::s_dbPid{0};
std::atomic<int> ZmDatabase::s_dbLogLvl{5};
std::atomic<bool> ZmDatabase::s_dbArchiving{true};

namespace {

// Written while "db.config" is loaded and at server start, read when sessions connect.
std::string s_dbConnParams;
std::map<std::string, std::string> s_dbPasswdMap;
std::string s_dbRolePrefix;
std::string s_dbctlParams;
bool s_skipShutdown = false;
std::atomic<bool> s_firstConnectLogged{false};
// Atomic because sessions read these under their own separate locks, which do not exclude a
// concurrent SetReconnectBackoff.
std::atomic<int> s_backoffFirstMs{500};
std::atomic<int> s_backoffCapMs{8000};

long long steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

JxMutex& registryLock() {
    // Allocated once and never freed, like the list below, so a session destroyed late in process
    // exit still finds both.
    static JxMutex* m = new JxMutex(300);
    return *m;
}
std::vector<ZmDatabase*>& registry() {
    static std::vector<ZmDatabase*>* r = new std::vector<ZmDatabase*>();
    return *r;
}

// The value of key in a " key='value'" run (up to the closing quote), cut to limit bytes.
std::string connParam(const std::string& params, const char* key, size_t limit,
                      const char* absent) {
    std::string marker = std::string(" ") + key + "='";
    size_t at = params.find(marker);
    if (at == std::string::npos) return absent;
    at += marker.size();
    std::string value;
    for (size_t i = at; i < params.size() && params[i] != '\'' && value.size() < limit; ++i) {
        // The backslash is dropped and the byte after it taken as it is, so an escaped quote does
        // not end the value.
        if (params[i] == '\\' && i + 1 < params.size()) ++i;
        value += params[i];
    }
    return value;
}

void appendConnQuoted(std::string& out, const std::string& value) {
    for (char c : value) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
}

}  // namespace

ZmDatabase::ZmDatabase() = default;

ZmDatabase::~ZmDatabase() {
    {
        JxScopedLock hold(lock);
        closeLocked();
    }
    unregisterSession();
}

void ZmDatabase::closeLocked() {
    if (conn) PQfinish(conn);
    conn = nullptr;
    // Prepared statements belong to the server side of one connection; names kept past the close
    // would be taken as present on a new connection that lacks them.
    prepared.clear();
}

void ZmDatabase::registerSession() {
    JxScopedLock hold(&registryLock());
    std::vector<ZmDatabase*>& r = registry();
    if (std::find(r.begin(), r.end(), this) == r.end()) r.push_back(this);
}

void ZmDatabase::unregisterSession() {
    JxScopedLock hold(&registryLock());
    std::vector<ZmDatabase*>& r = registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

// ---- connection details ----

void ZmDatabase::ResetConnDetails(std::string& params) {
    // AddToPasswdMap keeps an existing entry, so without this clearing a reload could not change a
    // role's password.
    s_dbPasswdMap.clear();
    s_dbConnParams = params;
}

void ZmDatabase::AddToPasswdMap(const std::string& role, const std::string& password) {
    s_dbPasswdMap.emplace(role, password);
}

void ZmDatabase::FetchConnInfo(const std::string& role, std::string* out) {
    if (!out) return;
    *out = s_dbConnParams;
    *out += " user='";
    // With prefix "a_", role "dashboard" logs in as 'a_dashboard' while its password is looked up
    // under "dashboard". A role without an entry gets an empty password value.
    appendConnQuoted(*out, s_dbRolePrefix + role);
    *out += "' password='";
    auto it = s_dbPasswdMap.find(role);
    if (it != s_dbPasswdMap.end()) appendConnQuoted(*out, it->second);
    *out += "'";
}

void ZmDatabase::SetRolePrefix(const std::string& prefix) { s_dbRolePrefix = prefix; }

bool ZmDatabase::ValidRolePrefix(const std::string& prefix) {
    if (prefix.size() > 32) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const char c = prefix[i];
        const bool letter = (c >= 'a' && c <= 'z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// ---- connecting ----

int ZmDatabase::Connect(const char* role) {
    JxScopedLock hold(lock);
    return connectLocked(role);
}

int ZmDatabase::connectLocked(const char* role) {
    // The exchange lets a single caller through even when several sessions connect at once. Just
    // host, port and database name are picked out for the log.
    if (!s_firstConnectLogged.exchange(true)) {
        zmLog(kZmLogDebug, "database: host=%s:%s db=%s",
              connParam(s_dbConnParams, "host", 128, "(unspecified_host)").c_str(),
              connParam(s_dbConnParams, "port", 16, "(none)").c_str(),
              connParam(s_dbConnParams, "dbname", 128, "(unspecified_dbname)").c_str());
    }
    // From here until the new connection is fully set up the session has none. A failure leaves
    // reconnectPending as it was, so a session whose first Connect failed is not retried by
    // ensureConnectedLocked.
    closeLocked();
    name = role ? role : "";
    std::string info;
    FetchConnInfo(name, &info);
    PGconn* c = PQconnectdb(info.c_str());
    // The string holds the password in plain text, and libpq keeps its own copy of what it needs.
    explicit_bzero(info.data(), info.size());
    if (!c || PQstatus(c) != CONNECTION_OK) {
        lastError.code = -1;
        lastError.text = std::string("connection to database failed: ") +
                         (c ? PQerrorMessage(c) : "out of memory");
        if (c) PQfinish(c);
        zmLogCStr(kZmLogSevere, lastError.text.c_str());
        return -1;
    }
    // conn is assigned only after this succeeds, so no statement runs on a session that lacks its
    // read-only setting.
    if (!setUpSessionLocked(c)) {
        PQfinish(c);
        return -1;
    }
    int fd = PQsocket(c);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    conn = c;
    reconnectPending = false;
    backoffMs = 0;
    registerSession();
    return 0;
}

bool ZmDatabase::setUpSessionLocked(pg_conn* c) {
    // The dashboard's and the query client's sessions run texts that come from users: their
    // transactions are read-only. Set here, not as a role default, which would make libpq's
    // target_session_attrs=read-write refuse them on the primary as well.
    if (name != "dashboard" && name != "wqreader") return true;
    PGresult* r = PQexec(c, "SET default_transaction_read_only = on");
    // PQexec can return null when memory runs out; PQresultStatus reports that as a fatal error
    // and PQclear accepts it.
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (ok) return true;
    lastError.code = -1;
    lastError.text = std::string("connection to database failed: ") + PQerrorMessage(c);
    zmLogCStr(kZmLogSevere, lastError.text.c_str());
    return false;
}

void ZmDatabase::SetReconnectBackoff(int firstMs, int capMs) {
    s_backoffFirstMs = std::max(firstMs, 1);
    s_backoffCapMs = std::max(capMs, firstMs);
}

void ZmDatabase::scheduleReconnectLocked() {
    closeLocked();
    reconnectPending = true;
    // The first statement afterwards tries at once: a restart or failover is often over.
    nextConnectMs = 0;
    backoffMs = 0;
}

bool ZmDatabase::ensureConnectedLocked() {
    if (conn) return true;
    if (!reconnectPending) return false;
    // Without a wait every statement would stall for a connect timeout while the server
    // is away; with one that never ends the session would stay unconnected after it is back.
    long long now = steadyMs();
    if (now < nextConnectMs) return false;
    if (connectLocked(name.c_str()) == 0) return true;
    reconnectPending = true;
    // With the default settings the waits are 500, 1000, 2000, 4000 and 8000 ms, then stay at
    // 8000; a successful connect sets backoffMs back to 0.
    backoffMs = backoffMs == 0 ? s_backoffFirstMs.load()
                               : std::min(backoffMs * 2, s_backoffCapMs.load());
    nextConnectMs = now + backoffMs;
    return false;
}

void ZmDatabase::RestartAllSessions() {
    std::vector<ZmDatabase*> sessions;
    {
        JxScopedLock hold(&registryLock());
        // The list is taken out under the registry lock and walked without it: connectLocked takes
        // that lock while a session lock is held, so the opposite order here could deadlock.
        // Sessions come back into the emptied registry through connectLocked on success or the
        // explicit call on failure.
        sessions.swap(registry());
    }
    for (ZmDatabase* s : sessions) {
        JxScopedLock hold(s->lock);
        s->closeLocked();
        std::string role = s->name;
        if (s->connectLocked(role.c_str()) != 0) {
            zmLog(kZmLogNotice, "%s db reconnect failed: %s", role.c_str(),
                  s->lastError.text.c_str());
            // Stays registered: its statements reconnect with backoff.
            s->scheduleReconnectLocked();
            s->registerSession();
        } else {
            zmLog(kZmLogDebug, "restarted db session '%s'\n", role.c_str());
        }
    }
}

// ---- server control ----

void ZmDatabase::SetSkipShutdown() { s_skipShutdown = true; }

void ZmDatabase::SetNoDBArchiving() { s_dbArchiving = false; }

int ZmDatabase::ServerStart(std::string& installDir, std::string& configDir, bool debug) {
    std::string path = installDir + "/bin/zembrel-dbctl";
    if (access(path.c_str(), R_OK) != 0) {
        zmLogLastError(kZmLogSevere, errno, "zembrel-dbctl not found: %s", path.c_str());
        return -1;
    }
    // Outlives the launch because ServerStop edits and reruns it. When the program is missing, the
    // early return above leaves it untouched.
    s_dbctlParams = "\"" + path + "\" \"--config-dir=" + configDir + "\"";
    if (debug) s_dbctlParams += " --debug";
    s_dbctlParams += " --start-for-engine";

    zmLog(kZmLogInfo, "launching %s", path.c_str());
    std::string output;
    int rc = ZmSubprocessCall(s_dbctlParams, output, nullptr, nullptr);
    if (rc == 0) {
        std::string pidFile = s_dbDataDir + "/postmaster.pid";
        std::string text;
        if (ZmReadFile(pidFile, nullptr, text, false, 0, nullptr) == 0) {
            // The first line of postmaster.pid is the server's pid, and atoi stops at the line's
            // end. If the file cannot be read, s_dbPid keeps its value and the start still counts
            // as successful.
            int pid = atoi(text.c_str());
            if (pid > 0) s_dbPid = pid;
        }
    }
    zmLog(kZmLogNotice, "dbctl %s, rc=%d (dbpid=%d)  %s", rc == 0 ? "ok" : "failed", rc,
          rc == 0 ? s_dbPid.load() : -1, output.c_str());
    return rc;
}

void ZmDatabase::ServerStop() {
    static const char kStart[] = "--start-for-engine";
    if (s_skipShutdown) return;
    size_t at = s_dbctlParams.find(kStart);
    if (at == std::string::npos) return;
    // Swapping the flag also makes a second call return at the check above, as the start flag is
    // gone; the same check covers a process that never ran ServerStart.
    s_dbctlParams.replace(at, sizeof kStart - 1, "--stop-for-engine");
    zmLog(kZmLogTrace, "launching dbctl --stop-for-engine: %s", s_dbctlParams.c_str());
    std::string output;
    int rc = ZmSubprocessCall(s_dbctlParams, output, nullptr, nullptr);
    if (rc != 0)
        zmLog(kZmLogNotice, "dbctl --stop-for-engine failed, rc=%d  %s", rc, output.c_str());
    else if (!output.empty())
        zmLog(kZmLogDebug, "dbctl --stop-for-engine, rc=%d  %s", rc, output.c_str());
}
