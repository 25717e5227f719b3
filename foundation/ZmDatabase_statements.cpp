// ZmDatabase: the two statement runners, the attribute helpers and the SQL literal builders.
#include "foundation/ZmDatabase.h"

#include "foundation/JxMutex.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmTokens.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libpq-fe.h>
#include <memory>

// Runs SQL text over one PostgreSQL session and turns each outcome into a return code plus a
// stored error. Fetches go through a retrying runner into fetchResultLocked, which joins the cells
// into one string; updates go through updateLocked, and a failed batch is split and run again
// piece by piece. The attribute helpers check the ids, build a statement and pass it to one of
// these two paths. The connection, the set of prepared statement names and lastError are shared,
// so the public entry points take the lock before touching them and the Locked methods expect it
// to be held.
const char* const kZmDbNoConnectionReply =
    "{\n\"rc\": 1, \"msg\": \"no connected database context\", \"rows\": []\n}\n";
const char* const kZmDbBadShapeText = "unexpected row/column or text format";

namespace {

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Null and empty text are refused, as are signs and blanks, so "12" passes while "-12" and "1 2"
// do not.
bool allDigits(const char* s) {
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// One leading sign is allowed but needs a digit after it: "-5" passes, "-" and "" fail. The range
// is not checked, so a value too large for an integer column still passes here.
bool isDecimalInteger(const std::string& w) {
    size_t i = (!w.empty() && (w[0] == '-' || w[0] == '+')) ? 1 : 0;
    if (i >= w.size()) return false;
    for (; i < w.size(); ++i)
        if (w[i] < '0' || w[i] > '9') return false;
    return true;
}

// The message on the result is preferred because it belongs to that statement; the connection's
// message only tells of the latest operation. Both libpq functions may give an empty string, which
// counts as no message. The returned pointer belongs to the result or the connection, so it must
// be used before either goes away.
const char* errorMessageOf(PGconn* conn, const PGresult* r, const char* fallback) {
    const char* m = r ? PQresultErrorMessage(r) : nullptr;
    if (m && *m) return m;
    m = conn ? PQerrorMessage(conn) : nullptr;
    return (m && *m) ? m : fallback;
}

// Splits a text of statements at ';' outside quoted literals and identifiers (standard-
// conforming '...' with '' inside, E'...' with backslash escapes, "..."). Empty pieces drop.
std::vector<std::string> splitStatements(const char* sql) {
    std::vector<std::string> out;
    std::string cur;
    char quote = 0;
    bool backslashEscapes = false;
    for (const char* p = sql; *p; ++p) {
        char c = *p;
        if (quote) {
            cur += c;
            // The character after a backslash is taken along unexamined, so an escaped quote does
            // not end the literal. Testing p[1] keeps a trailing backslash from carrying the scan
            // past the terminator.
            if (backslashEscapes && c == '\\' && p[1]) {
                cur += *++p;
            } else if (c == quote) {
                // A doubled quote in a plain literal needs no case of its own: the first one
                // closes the literal and the second reopens it at once, so 'a'';b' stays in one
                // piece.
                quote = 0;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            backslashEscapes = c == '\'' && !cur.empty() && (cur.back() == 'E' || cur.back() == 'e');
            cur += c;
            continue;
        }
        if (c == ';') {
            // Leading blanks are cut, and a piece made only of blanks is dropped. "A; ;B"
            // therefore gives two pieces, and a trailing semicolon adds none.
            size_t b = cur.find_first_not_of(" \t\r\n");
            if (b != std::string::npos) out.push_back(cur.substr(b));
            cur.clear();
            continue;
        }
        cur += c;
    }
    size_t b = cur.find_first_not_of(" \t\r\n");
    if (b != std::string::npos) out.push_back(cur.substr(b));
    return out;
}

}  // namespace

bool ZmDatabase::IsConnected() {
    JxScopedLock hold(lock);
    return conn && PQstatus(conn) == CONNECTION_OK;
}

// True only while there is no connection object at all; a connection that exists but has gone bad
// is not reported here.
bool ZmDatabase::ReconnectPending() {
    JxScopedLock hold(lock);
    return conn == nullptr && reconnectPending;
}

// Returns a copy made under the lock. Any later statement on this object, from whichever thread,
// may replace the stored error, so read it straight after the failing call.
ZmError ZmDatabase::LastError() {
    JxScopedLock hold(lock);
    return lastError;
}

// Runs the statement once, and a second time only if the connection itself broke and could be
// reset. An SQL error on a live connection comes back at once, since repeating it would not help.
// The lock must be held, and the caller owns the returned result.
pg_result* ZmDatabase::execWithRetry(const char* label, const char* sql) {
    PGresult* r = PQexec(conn, sql);
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
    if (PQstatus(conn) != CONNECTION_BAD) return r;
    // The caller builds its error text from the first result, so it is handed back on a
    // failed retry.
    if (!resetLocked(label)) return r;
    PGresult* again = PQexec(conn, sql);
    ExecStatusType st2 = PQresultStatus(again);
    if (st2 == PGRES_COMMAND_OK || st2 == PGRES_TUPLES_OK) {
        PQclear(r);
        return again;
    }
    if (again) PQclear(again);
    return r;
}

// Prepares the statement on first use in a session and then executes it with one text parameter.
// The second pass is reached only after a successful reset, which has emptied the prepared set, so
// the statement is prepared anew there. The caller owns the returned result.
pg_result* ZmDatabase::execPreparedWithRetry(const char* label, const char* statement,
                                             const char* sql, const char* param) {
    PGresult* first = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        PGresult* r = nullptr;
        if (prepared.count(statement) == 0) {
            r = PQprepare(conn, statement, sql, 1, nullptr);
            if (PQresultStatus(r) == PGRES_COMMAND_OK) {
                prepared.insert(statement);
                PQclear(r);
                r = nullptr;
            }
        }
        // If preparing failed, r still holds that error and execution is skipped, so the prepare
        // error is handled like a failed execution.
        if (r == nullptr) r = PQexecPrepared(conn, statement, 1, &param, nullptr, nullptr, 0);
        ExecStatusType st = PQresultStatus(r);
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
            if (first) PQclear(first);
            return r;
        }
        // The first failure is kept because it names the original cause; a second one is freed. On
        // success the kept one is freed instead, so exactly one result leaves the method.
        if (first == nullptr) first = r;
        else PQclear(r);
        if (attempt > 0 || PQstatus(conn) != CONNECTION_BAD || !resetLocked(label)) break;
    }
    return first;
}

// Reopens the session on the same connection object and reports whether it is usable. Session
// setup has to succeed too: a connection without it is treated as failed and handed to the
// reconnect scheduler. Callers must not assume that conn is still set after a false return.
bool ZmDatabase::resetLocked(const char* label) {
    zmLog(kZmLogNotice, "CONNECTION_BAD on psql client '%s' (%p) for '%s', attempting reset",
          name.c_str(), (void*)this, label);
    PQreset(conn);
    // Prepared statements live in the server session and vanish with it. Keeping the old names
    // would make the next call execute a statement the new session does not know.
    prepared.clear();
    if (PQstatus(conn) != CONNECTION_OK || !setUpSessionLocked(conn)) {
        zmLog(kZmLogNotice, "psql connection reset failed for '%s' (%p)", name.c_str(),
              (void*)this);
        scheduleReconnectLocked();
        return false;
    }
    zmLog(kZmLogNotice, "psql connection reset succeeded for '%s' (%p)", name.c_str(),
          (void*)this);
    // The reset opens a new socket, so the flag is set on it to keep programs started through exec
    // from inheriting the database connection.
    if (PQsocket(conn) >= 0) fcntl(PQsocket(conn), F_SETFD, FD_CLOEXEC);
    return true;
}

int ZmDatabase::DBFetchText(const char* label, const char* sql, std::string& out,
                            const char* fieldSep, const char* rowSep) {
    // A null sql means that out carries the statement. It is copied first because out is
    // overwritten with the result or an error text.
    std::string stmt = sql ? std::string(sql) : out;
    zmLog(ZmLogLevel(s_dbLogLvl.load()), "DBFetchText(%s,%s) %s\n", label, name.c_str(),
          stmt.c_str());
    JxScopedLock hold(lock);
    if (!ensureConnectedLocked()) {
        out = kZmDbNoConnectionReply;
        return -1;
    }
    Result r(execWithRetry(label, stmt.c_str()));
    return fetchResultLocked(label, r.get(), out, fieldSep, rowSep);
}

int ZmDatabase::DBFetchTextPrepared(const char* label, const char* statement, const char* sql,
                                    const char* param, std::string& out, const char* fieldSep,
                                    const char* rowSep) {
    zmLog(ZmLogLevel(s_dbLogLvl.load()), "DBFetchText(%s,%s) %s [$1=%s]\n", label,
          name.c_str(), sql, param);
    JxScopedLock hold(lock);
    if (!ensureConnectedLocked()) {
        out = kZmDbNoConnectionReply;
        return -1;
    }
    Result r(execPreparedWithRetry(label, statement, sql, param));
    return fetchResultLocked(label, r.get(), out, fieldSep, rowSep);
}

// Turns a result into text and records the outcome in lastError: 0 for success, 1 for an SQL
// error, 1010 for an unusable shape. On failure out holds the error text instead of data. A query
// without rows succeeds with out empty. The result stays owned by the caller.
int ZmDatabase::fetchResultLocked(const char* label, pg_result* res, std::string& out,
                                  const char* fieldSep, const char* rowSep) {
    ExecStatusType st = PQresultStatus(res);
    int result = 0;
    // Only a row-returning result is accepted, so a command that succeeds without returning rows
    // also ends up here as an error.
    if (st != PGRES_TUPLES_OK) {
        char text[2048];
        snprintf(text, sizeof text, "QueryDB(%s,%s) psql error(%d,%s): %s", label, name.c_str(),
                 int(st), PQresStatus(st), errorMessageOf(conn, res, "unknown/fatal"));
        zmLog(kZmLogNotice, "%s", text);
        out = text;
        result = 1;
    } else {
        out.clear();
        int rows = PQntuples(res);
        int fields = PQnfields(res);
        if (rows > 0) {
            zmLog(kZmLogTrace, "QueryDB(%s) got tuples=%d fields=%d type[0]=%d len=%d\n", label,
                  rows, fields, fields > 0 ? PQfformat(res, 0) : -1,
                  fields > 0 ? PQgetlength(res, 0, 0) : 0);
            // Needs at least one column in text format. A null separator says the caller expects a
            // single field or row, so having more than one is an error rather than being cut
            // short.
            bool shapeOk = fields > 0 && PQfformat(res, 0) == 0 &&
                           (fields == 1 || fieldSep) && (rows == 1 || rowSep);
            if (!shapeOk) {
                out = kZmDbBadShapeText;
                result = 1010;
            } else {
                // An empty separator, unlike a null one, asks for the first field or row only.
                // With rows (a,b) and (c,d), separators "," and ";" give "a,b;c,d", while "," and
                // "" give "a,b".
                int usedFields = (fieldSep && *fieldSep) ? fields : 1;
                int usedRows = (rowSep && *rowSep) ? rows : 1;
                for (int row = 0; row < usedRows; ++row) {
                    if (row > 0) out += rowSep;
                    for (int f = 0; f < usedFields; ++f) {
                        if (f > 0) out += fieldSep;
                        // An SQL NULL has length 0 here, so it cannot be told from an empty string
                        // in the output.
                        out.append(PQgetvalue(res, row, f), size_t(PQgetlength(res, row, f)));
                    }
                }
            }
        }
        if (result == 0)
            zmLog(kZmLogTrace, "QueryDB(%s) result = '%s'\n", label,
                  out.empty() ? "(no_rows)" : out.c_str());
    }
    if (result == 0) {
        lastError = ZmError();
    } else {
        lastError.code = result;
        lastError.text = out;
    }
    return result;
}

// Runs one text and maps the outcome to 0 for success, -1 for a lost connection, 2 for a unique
// violation (SQLSTATE 23505) and 1 for other errors. lastError is set on every path, while
// affected is written only on success.
int ZmDatabase::updateLocked(const char* label, const char* sql, int* affected) {
    Result r(execWithRetry(label, sql));
    ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
        lastError = ZmError();
        // PQcmdTuples gives an empty string for commands that count no rows, which atoi turns into
        // 0.
        if (affected) *affected = atoi(PQcmdTuples(r.get()));
        return 0;
    }
    const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    // Five characters and the terminator fill the buffer exactly. The default stays when the
    // result carries no SQLSTATE, as when the failure arose on the client side.
    char sqlstate[6] = "VAGUE";
    if (state && *state) snprintf(sqlstate, sizeof sqlstate, "%.5s", state);
    std::string text;
    char head[256];
    snprintf(head, sizeof head, "psql %s %s (%d, %s, %s): ", label,
             (state && *state) ? "failed" : "unexpected", int(st), sqlstate, PQresStatus(st));
    text = head;
    // The server's message is appended to the string rather than formatted into head, so its
    // length is not limited by that buffer.
    text += errorMessageOf(conn, r.get(), "unknown/fatal err");
    // A lost connection is told apart from an SQL error: the statement itself may be fine
    // and worth running again once the session is back.
    if (!conn || PQstatus(conn) != CONNECTION_OK)
        lastError.code = -1;
    else
        lastError.code = strcmp(sqlstate, "23505") == 0 ? 2 : 1;
    lastError.text = text;
    zmLog(kZmLogNotice, "%s", text.c_str());
    return lastError.code;
}

int ZmDatabase::DBUpdate(const char* label, const char* sql, int* affected) {
    zmLog(ZmLogLevel(s_dbLogLvl.load()), "DBUpdate(%s,%s) %s", label, name.c_str(), sql);
    JxScopedLock hold(lock);
    if (!ensureConnectedLocked()) return -1;
    int rc = updateLocked(label, sql, affected);
    // Only SQL errors go on to the piecewise run; success and a lost connection return here.
    if (rc != 1 && rc != 2) return rc;
    if (!conn || PQstatus(conn) != CONNECTION_OK) return rc;

    // Statements joined in one text run in one transaction: one bad statement would roll
    // back the others, so a failed batch is run again statement by statement.
    std::vector<std::string> parts = splitStatements(sql);
    // A single statement has already had its run, so repeating it alone would gain nothing.
    if (parts.size() < 2) return rc;
    zmLog(kZmLogNotice, "DBUpdate(%s,%s) batch of %d statements failed, running them one by one",
          label, name.c_str(), int(parts.size()));
    ZmError first;
    int total = 0;
    for (const std::string& part : parts) {
        int n = 0;
        int one = updateLocked(label, part.c_str(), &n);
        if (one == 0) {
            total += n;
        } else if (first.code == 0) {
            // Later pieces still run after a failure, but the first error is the one reported. If
            // pieces 2 and 4 of 5 fail, 1, 3 and 5 take effect and the caller gets the error of 2.
            first = lastError;
        }
        if (one == -1 || !conn || PQstatus(conn) != CONNECTION_OK) {
            if (first.code == 0) first = lastError;
            break;
        }
    }
    // Each updateLocked call overwrote lastError, so the first failure is put back to match the
    // return code.
    lastError = first;
    if (first.code == 0 && affected) *affected = total;
    return first.code;
}

// The id is placed in the statement unquoted, hence the digits check. The columns text is inserted
// as it stands and must be valid SQL written by the caller. Passing no row separator makes more
// than one matching row an error.
int ZmDatabase::FetchJobAttribute(const char* jid, const char* columns, std::string& out) {
    if (!allDigits(jid)) {
        out = std::string("job id is not a number: ") + (jid ? jid : "(null)");
        JxScopedLock hold(lock);
        lastError = ZmError{1, out};
        return 1;
    }
    std::string sql = std::string("SELECT ") + columns + " FROM job WHERE jid=" + jid;
    return DBFetchText(columns, sql.c_str(), out, ",", nullptr);
}

// valueSQL is an SQL expression, not raw text: a string value must already be quoted, for instance
// by AppendDBQuotedString. An id that matches no row still returns 0.
int ZmDatabase::StoreJobAttribute(const char* jid, const char* column, std::string& valueSQL) {
    if (!allDigits(jid)) {
        JxScopedLock hold(lock);
        lastError = ZmError{1, std::string("job id is not a number: ") + (jid ? jid : "(null)")};
        return 1;
    }
    std::string sql = std::string("UPDATE job SET ") + column + "=" + valueSQL + " WHERE jid=" + jid;
    return DBUpdate("jattr", sql.c_str(), nullptr);
}

int ZmDatabase::StoreCmdAttribute(const char* jid, const char* cid, const char* column,
                                  const char* valueSQL) {
    if (!allDigits(jid) || !allDigits(cid)) {
        JxScopedLock hold(lock);
        lastError = ZmError{1, std::string("job or command id is not a number: ") +
                                   (jid ? jid : "(null)") + "." + (cid ? cid : "(null)")};
        return 1;
    }
    std::string sql = std::string("UPDATE command SET ") + column + "=" + valueSQL +
                      " WHERE jid=" + jid + " AND cid=" + cid;
    return DBUpdate("cattr", sql.c_str(), nullptr);
}

// Appends text as a quoted SQL literal, preceded by a comma if asked. Null text gives an empty
// literal. It takes the lock itself, around the escaping only.
void ZmDatabase::AppendDBQuotedString(std::string& out, const char* text, unsigned long length,
                                      bool leadingComma) {
    if (!text) length = 0;
    // In the worst case each byte is doubled, and libpq also writes a terminator. The stack buffer
    // therefore serves lengths up to 1022, which need 2045 of its 2047 bytes.
    const size_t need = 2 * size_t(length) + 1;
    char stackBuf[2 * 1023 + 1];
    char* buf = stackBuf;
    std::unique_ptr<char, decltype(&free)> heap(nullptr, &free);
    if (length >= 1023) {
        heap.reset(static_cast<char*>(malloc(need)));
        if (!heap) return;
        buf = heap.get();
    }
    size_t n = 0;
    {
        JxScopedLock hold(lock);
        if (conn) {
            int err = 0;
            // Escaping through the connection follows its encoding and string settings, which is
            // why the lock is held while conn is in use.
            n = length ? PQescapeStringConn(conn, buf, text, length, &err) : 0;
        } else {
            // Standard-conforming strings: only the single quote is doubled.
            for (unsigned long i = 0; i < length && text[i]; ++i) {
                if (text[i] == '\'') buf[n++] = '\'';
                buf[n++] = text[i];
            }
        }
    }
    if (leadingComma) out += ',';
    out += '\'';
    out.append(buf, n);
    out += '\'';
}

// Replaces out with an array expression. In numeric mode integers go in bare and other words are
// quoted, leaving the server to judge them: 7 and x become ARRAY[7,'x']::integer[]. The closing
// cast is needed for an empty list, since PostgreSQL cannot infer the type of ARRAY[].
void ZmDatabase::FormatWordsAsPSQL(const ZmTokenList* words, std::string& out, bool numeric) {
    out = "ARRAY[";
    bool first = true;
    if (words) {
        for (const std::string& w : *words) {
            if (numeric && isDecimalInteger(w)) {
                if (!first) out += ',';
                out += w;
            } else {
                AppendDBQuotedString(out, w.data(), w.size(), !first);
            }
            first = false;
        }
    }
    out += numeric ? "]::integer[]" : "]::text[]";
}
