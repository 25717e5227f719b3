// The cluster operations of zembrel-dbctl: initdb, server settings, pg_ctl start and stop,
// database, roles and the versioned schema.
#include "db/DbCluster.h"

#include "foundation/MurmurHash3.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmSubprocess.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

// Runs a PostgreSQL cluster through its own programs: each operation builds a command line, hands
// it to run and judges it by the exit status, with SQL going to psql's input. The operations build
// on one another: the cluster must exist before its settings are written, and the server must run
// before database, roles and schema are set up. They expect to be repeated, so they look up what
// exists and keep it. Failures return 1 with the reason in message. The role names here feed both
// the ident map and EnsureRoles, which must agree.
const char* const kDbctlSessionRoles[10] = {"bootstrap",    "dispatcher", "loader",    "archiver",
                                            "blademetrics", "progress",   "annotator", "dashboard",
                                            "spooler",      "wqreader"};

namespace {

const char kServerConfName[] = "zembrel-server.conf";
// Serves both as the line to append and as the text searched for to see whether it is there
// already. Changing it would add a second include to existing clusters, and the name must match
// kServerConfName.
const char kIncludeLine[] = "include_if_exists = 'zembrel-server.conf'";
// Links the rule in pg_hba.conf to the entries in pg_ident.conf; both are written from this
// constant.
const char kIdentMap[] = "zembrel";
// dbctl's record of the schema files applied, in a schema of its own so that it stays out
// of what the schema files grant on "public".
const char kSchemaTable[] = "zembrel_dbctl.schema_files";

// Any failure of stat counts as absent, a path that may not be searched included.
bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Writes a neighbouring temporary file and renames it over the target, so a reader finds either
// the old text or the new one, never half of it. The inner block closes the stream before the
// rename.
bool writeFile(const std::string& path, const std::string& text, std::string& message) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing here brings out write errors, such as a full disk, while the old file is still
        // in place.
        if (!out.flush()) {
            message = "cannot write " + tmp;
            return false;
        }
    }
    chmod(tmp.c_str(), 0600);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        message = "cannot replace " + path;
        return false;
    }
    return true;
}

// A file that cannot be opened reads as empty text. serverStatus and ServerPid build on this when
// there is no postmaster.pid.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The newest PostgreSQL of the distribution's versioned layout, else the programs on PATH.
std::string findBinDir() {
    std::string best;
    int bestVersion = -1;
    if (DIR* d = opendir("/usr/lib/postgresql")) {
        while (struct dirent* e = readdir(d)) {
            // Compared as numbers, so 14 beats 9.6, which would win as text. Names that are not
            // numbers read as 0 and lose to any numbered directory, and only one with an
            // executable pg_ctl counts.
            int v = atoi(e->d_name);
            std::string bin = std::string("/usr/lib/postgresql/") + e->d_name + "/bin";
            if (v > bestVersion && access((bin + "/pg_ctl").c_str(), X_OK) == 0) {
                bestVersion = v;
                best = bin;
            }
        }
        closedir(d);
    }
    return best;
}

// Doubles single quotes, so O'Brien becomes 'O''Brien'. Backslashes pass unchanged, which is right
// only while standard_conforming_strings is on; this code sets it for the server, the database and
// the roles.
std::string sqlLiteral(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// The quotes also keep upper case, which PostgreSQL would otherwise fold to lower case.
std::string sqlIdentifier(const std::string& v) {
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Gives 32 hex digits that ApplySchema compares with the stored ones. A different seed or format
// would make every schema file look changed and run again.
std::string hashText(const std::string& text) {
    uint64_t h[2];
    MurmurHash3_x64_128(text.data(), int(text.size()), 0, h);
    char hex[40];
    snprintf(hex, sizeof hex, "%016llx%016llx", (unsigned long long)h[0], (unsigned long long)h[1]);
    return hex;
}

}  // namespace

std::string DbctlQuoteWord(const std::string& word) {
    std::string out;
    for (char c : word) {
        if (!isalnum((unsigned char)c) && !strchr("/-_.=:,@+%", c)) out += '\\';
        out += c;
    }
    return out;
}

DbCluster::DbCluster(const DbctlSettings& s, const std::string& l)
    : settings(s), login(l), binDir(findBinDir()) {}

// Clears output first, so callers can reuse one string for several commands. The debug trace shows
// the command line and the output but not the input.
int DbCluster::run(const std::string& commandLine, std::string& output, const char* input) {
    if (settings.debug) printf("zembrel-dbctl: running %s\n", commandLine.c_str());
    output.clear();
    int rc = ZmSubprocessCall(commandLine, output, input, nullptr);
    if (settings.debug && !output.empty()) printf("%s\n", output.c_str());
    return rc;
}

// Without a binDir the bare name is left to be looked up on PATH.
static std::string programPath(const std::string& binDir, const char* name) {
    return DbctlQuoteWord(binDir.empty() ? std::string(name) : binDir + "/" + name);
}

// PG_VERSION, which initdb writes, marks an existing cluster and ends the call at once. A
// directory with other contents is refused rather than filled.
int DbCluster::EnsureCluster(std::string& message) {
    const std::string& dir = settings.dataDir;
    if (fileExists(dir + "/PG_VERSION")) return 0;
    std::list<std::string> names;
    if (ZmGetDirectoryEntries(dir.c_str(), names, kZmDirTakeDirs | kZmDirTakeFiles, nullptr) > 0) {
        message = "DBDataDir " + dir + " is not empty and holds no database cluster; left as it is";
        return 1;
    }
    // The login becomes the superuser that Psql connects as. The authentication given here holds
    // only until WriteServerSettings replaces pg_hba.conf.
    std::string cmd = programPath(binDir, "initdb") + " -D " + DbctlQuoteWord(dir) + " -U " +
                      DbctlQuoteWord(login) +
                      " -E UTF8 --locale=C --auth-local=peer --auth-host=reject";
    std::string output;
    int rc = run(cmd, output, nullptr);
    if (rc != 0) {
        message = "initdb failed (rc=" + std::to_string(rc) + "): " + output;
        return 1;
    }
    return 0;
}

int DbCluster::WriteServerSettings(std::string& message) {
    const std::string& dir = settings.dataDir;
    std::string socketDir = settings.socketDir;
    std::string quoted;
    for (char c : socketDir) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    // The empty listen_addresses turns TCP off, leaving the Unix socket, which mode 0700 restricts
    // to the server's own login.
    std::string conf =
        "# Written by zembrel-dbctl at every start; edit db.config instead.\n"
        "listen_addresses = ''\n"
        "port = " + settings.port + "\n"
        "unix_socket_directories = '" + quoted + "'\n"
        "unix_socket_permissions = 0700\n"
        "standard_conforming_strings = on\n";
    if (!writeFile(dir + "/" + kServerConfName, conf, message)) return 1;

    std::string main = readFile(dir + "/postgresql.conf");
    // Appended once at the end, because PostgreSQL takes the last value given for a setting. Later
    // starts find the line and leave postgresql.conf alone.
    if (main.find(kIncludeLine) == std::string::npos) {
        if (!main.empty() && main.back() != '\n') main += '\n';
        main += std::string("\n# zembrel-dbctl's settings (socket, port) come last and win.\n") +
                kIncludeLine + "\n";
        if (!writeFile(dir + "/postgresql.conf", main, message)) return 1;
    }

    std::string hba =
        "# Written by zembrel-dbctl: Unix socket only; the operating system vouches for the\n"
        "# login, and the ident map says which roles that login may act as.\n"
        "local   all   all   peer map=" + std::string(kIdentMap) + "\n";
    if (!writeFile(dir + "/pg_hba.conf", hba, message)) return 1;

    std::string ident = "# Written by zembrel-dbctl: the server's login acts as every role.\n";
    // Maps the login to itself for the superuser connection; the loop then adds one line per
    // session role. With a prefix "z_" the dispatcher's entry ends in "z_dispatcher". A role
    // missing here could not log in through the peer rule.
    ident += std::string(kIdentMap) + "  " + login + "  " + login + "\n";
    for (const char* role : kDbctlSessionRoles)
        ident += std::string(kIdentMap) + "  " + login + "  " + settings.rolePrefix + role + "\n";
    if (!writeFile(dir + "/pg_ident.conf", ident, message)) return 1;
    return 0;
}

// pg_ctl status exits with 0 only for a running server; a stopped one and an unusable directory
// both count as not running.
bool DbCluster::IsRunning() {
    std::string output;
    return run(programPath(binDir, "pg_ctl") + " status -D " + DbctlQuoteWord(settings.dataDir),
               output, nullptr) == 0;
}

// Sets started only when this call brought the server up, so a caller can tell that from finding
// it running. The wait for a stopping server makes up to 1200 rounds of 0.1 s, about two minutes
// plus the time of the checks.
int DbCluster::Start(bool* started, std::string& message) {
    *started = false;
    std::string output;
    std::string pgctl = programPath(binDir, "pg_ctl") + " -D " + DbctlQuoteWord(settings.dataDir);
    // A server still stopping (a prior engine's, superseded) takes no connections: wait for
    // it to go and start it anew rather than fail on it.
    for (int i = 0; i < 1200 && IsRunning() && serverStatus() == "stopping"; ++i) usleep(100000);
    // Asked again because the server may have gone during the wait; it is then started below.
    if (IsRunning()) {
        // Settings were rewritten; authentication files take effect on reload.
        run(pgctl + " reload -s", output, nullptr);
        return 0;
    }
    std::string log = settings.dataDir + "/server.log";
    int rc = run(pgctl + " -w -t 120 -s -l " + DbctlQuoteWord(log) + " start", output, nullptr);
    if (rc != 0) {
        std::string tail = readFile(log);
        // The log grows across starts, so only its last 2000 bytes, where the latest failure
        // stands, go into the message.
        if (tail.size() > 2000) tail = tail.substr(tail.size() - 2000);
        message = "pg_ctl start failed (rc=" + std::to_string(rc) + "): " + output +
                  (tail.empty() ? "" : "\n" + tail);
        return 1;
    }
    *started = true;
    return 0;
}

// A server that is not running counts as success. Fast mode ends open sessions instead of waiting
// for clients to leave, and -w holds the call until the shutdown is done or 120 s have passed.
int DbCluster::Stop(std::string& message) {
    if (!IsRunning()) return 0;
    std::string output;
    int rc = run(programPath(binDir, "pg_ctl") + " -D " + DbctlQuoteWord(settings.dataDir) +
                     " -m fast -w -t 120 -s stop",
                 output, nullptr);
    if (rc != 0) {
        message = "pg_ctl stop failed (rc=" + std::to_string(rc) + "): " + output;
        return 1;
    }
    return 0;
}

int DbCluster::Psql(const std::string& db, const std::string& sql, std::string& output) {
    // ON_ERROR_STOP makes psql exit with an error at the first failing statement; without it a
    // failed script could still return 0. The -q, -A and -t options leave bare rows, which callers
    // split by line or read with atoi, and -X keeps a user's psqlrc from changing that.
    std::string cmd = programPath(binDir, "psql") + " -X -q -A -t -v ON_ERROR_STOP=1";
    // With adminConnection set, host, port and user are left to psql's own defaults and
    // environment.
    if (!adminConnection) {
        cmd += " -h " + DbctlQuoteWord(settings.socketDir) + " -p " +
               DbctlQuoteWord(settings.port) + " -U " + DbctlQuoteWord(login);
    }
    cmd += " -d " + DbctlQuoteWord(db);
    // Schema files name the session roles through zembrel_role(), which adds the prefix.
    std::string input = "SET client_min_messages = warning;\nSET zembrel.role_prefix = " +
                        sqlLiteral(settings.rolePrefix) + ";\n" + sql;
    return run(cmd, output, input.c_str());
}

int DbCluster::EnsureDatabase(std::string& message) {
    std::string output;
    // Asks through the "postgres" database, since the wanted one may not exist yet. The count is a
    // bare number, so atoi reads it directly.
    int rc = Psql("postgres",
                  "SELECT count(*) FROM pg_database WHERE datname = " +
                      sqlLiteral(settings.dbname) + ";\n",
                  output);
    if (rc != 0) {
        message = "cannot reach the server: " + output;
        return 1;
    }
    if (atoi(output.c_str()) == 0) {
        // PostgreSQL has no IF NOT EXISTS for databases, hence the query first. template0 accepts
        // UTF8 whatever encoding template1 has.
        rc = Psql("postgres",
                  "CREATE DATABASE " + sqlIdentifier(settings.dbname) +
                      " ENCODING 'UTF8' TEMPLATE template0;\n",
                  output);
        if (rc != 0) {
            message = "CREATE DATABASE failed: " + output;
            return 1;
        }
        databaseCreated = true;
    }
    // Repeated for an existing database as well, so one created elsewhere gets the setting; it
    // applies to sessions opened afterwards.
    rc = Psql("postgres",
              "ALTER DATABASE " + sqlIdentifier(settings.dbname) +
                  " SET standard_conforming_strings = on;\n",
              output);
    if (rc != 0) {
        message = "ALTER DATABASE failed: " + output;
        return 1;
    }
    return 0;
}

int DbCluster::EnsureRoles(std::string& message) {
    std::string output;
    if (Psql("postgres", "SELECT rolname FROM pg_roles;\n", output) != 0) {
        message = "reading the roles failed: " + output;
        return 1;
    }
    std::set<std::string> existing;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) existing.insert(line);

    std::string sql;
    for (const char* role : kDbctlSessionRoles) {
        const std::string name = settings.rolePrefix + role;
        // CREATE ROLE fails for a name already taken, so existing roles are skipped here. The
        // ALTER statements below still cover every session role.
        if (existing.count(name)) continue;
        sql += "CREATE ROLE " + sqlIdentifier(name) + " LOGIN;\n";
        ++rolesCreated;
    }
    for (const char* role : kDbctlSessionRoles)
        sql += "ALTER ROLE " + sqlIdentifier(settings.rolePrefix + role) +
               " SET standard_conforming_strings = on;\n";
    // The statements run without a common transaction. If one fails, the roles created before it
    // stay, and the next run finds them and goes on with the rest.
    if (Psql("postgres", sql, output) != 0) {
        message = "creating the session roles failed: " + output;
        return 1;
    }
    // Comes last because a password can be given only to a role that exists.
    return setRolePasswords(message);
}

int DbCluster::setRolePasswords(std::string& message) {
    if (settings.rolePasswords.empty()) return 0;
    // Only roles without a password get one, so that a second run changes nothing (a new
    // verifier has a new salt). rolpassword needs the superuser, as does everything here.
    std::string output;
    if (Psql("postgres",
             "SELECT rolname FROM pg_authid WHERE rolpassword IS NOT NULL;\n", output) != 0) {
        message = "reading the roles' passwords failed: " + output;
        return 1;
    }
    std::set<std::string> withPassword;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) withPassword.insert(line);
    // The server turns the text into a scram verifier; the statement goes through psql's
    // input, never its command line, and psql's output is not repeated: it may echo it.
    std::string sql = "SET password_encryption = 'scram-sha-256';\n";
    int count = 0;
    for (const auto& [role, password] : settings.rolePasswords) {
        const std::string name = settings.rolePrefix + role;
        if (withPassword.count(name)) continue;
        sql += "ALTER ROLE " + sqlIdentifier(name) + " PASSWORD " + sqlLiteral(password) + ";\n";
        ++count;
    }
    // With three passwords configured and one role already holding one, count is 2; at 0 there is
    // nothing to send and passwordsSet is left alone.
    if (count == 0) return 0;
    if (Psql("postgres", sql, output) != 0) {
        message = "setting the session roles' passwords failed";
        return 1;
    }
    passwordsSet = count;
    return 0;
}

int DbCluster::ApplySchema(int* applied, int* total, std::string& message) {
    *applied = 0;
    *total = 0;
    std::string output;
    std::string table = kSchemaTable;
    // Creates the record table if needed and reads it in the same call, so a new database simply
    // yields no rows and every file counts as not yet applied.
    int rc = Psql(settings.dbname,
                  "CREATE SCHEMA IF NOT EXISTS zembrel_dbctl;\n"
                  "REVOKE ALL ON SCHEMA zembrel_dbctl FROM PUBLIC;\n"
                  "CREATE TABLE IF NOT EXISTS " + table +
                      " (filename text PRIMARY KEY, hash text NOT NULL,"
                      " applied timestamptz NOT NULL DEFAULT now());\n"
                      "SELECT filename || ' ' || hash FROM " + table + ";\n",
                  output);
    if (rc != 0) {
        message = "reading the schema history failed: " + output;
        return 1;
    }
    std::map<std::string, std::string> done;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // A row is the file name, a space and the hash. Splitting at the first space relies on
        // schema file names without spaces.
        size_t sp = line.find(' ');
        if (sp != std::string::npos) done[line.substr(0, sp)] = line.substr(sp + 1);
    }

    std::string schemaDir = settings.installDir + "/lib/db";
    std::list<std::string> names;
    // The ascending order is the order of execution, so a file may use what an earlier name has
    // created.
    ZmGetDirectoryEntries(schemaDir.c_str(), names, kZmDirTakeFiles | kZmDirSortAscending,
                          nullptr);
    for (const std::string& name : names) {
        // The length test comes first because size() - 4 would wrap around for shorter names. The
        // shortest name taken has five characters, such as "a.sql".
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".sql") != 0) continue;
        ++*total;
        std::string path = schemaDir + "/" + name;
        std::string hash = hashText(readFile(path));
        // A file runs once; a file changed since (schema files are written to be safe to
        // run again) runs once more, so that replaced functions reach existing databases.
        auto it = done.find(name);
        if (it != done.end() && it->second == hash) continue;
        // The path stands between single quotes in the \i command below, where a quote would end
        // it early.
        if (path.find('\'') != std::string::npos) {
            message = "schema path holds a quote: " + path;
            return 1;
        }
        // The file and its record share one transaction. On an error psql stops before COMMIT and
        // the server rolls both back, so a failed file is tried again next time. A schema file
        // must therefore not commit by itself.
        std::string sql = "BEGIN;\n\\i '" + path + "'\nINSERT INTO " + table +
                          " (filename, hash) VALUES (" + sqlLiteral(name) + ", " +
                          sqlLiteral(hash) +
                          ") ON CONFLICT (filename) DO UPDATE SET hash = EXCLUDED.hash,"
                          " applied = now();\nCOMMIT;\n";
        rc = Psql(settings.dbname, sql, output);
        // Files applied before this one stay recorded, so the next run resumes here.
        if (rc != 0) {
            message = "schema file " + name + " failed: " + output;
            return 1;
        }
        ++*applied;
    }
    // The staging function imports its module from here; recorded on every application,
    // so that a tree moved or installed anew is found.
    rc = Psql(settings.dbname,
              "INSERT INTO zembrel_spool_setting (name, value) VALUES ('moduledir', " +
                  sqlLiteral(settings.installDir + "/lib/python") +
                  ") ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value;\n",
              output);
    // The zembrel_spool_setting table is not created here, so this step has to follow the schema
    // files.
    if (rc != 0) {
        message = "recording the staging module directory failed: " + output;
        return 1;
    }
    return 0;
}

std::string DbCluster::serverStatus() {
    // The eighth line of postmaster.pid: "starting", "stopping", "ready" or "standby".
    std::istringstream lines(readFile(settings.dataDir + "/postmaster.pid"));
    std::string line;
    int n = 0;
    while (n < 8 && std::getline(lines, line)) ++n;
    // A missing or still incomplete file gives an empty status, which Start does not take for
    // "stopping". The status word may be padded with blanks, so these are cut off before the exact
    // comparison.
    if (n < 8) return "";
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// The first line of postmaster.pid is the process id, and atoi stops at its end. The result is 0
// without a file. After a crash the file can outlive its server, so the number alone does not show
// that one is running; IsRunning asks pg_ctl.
int DbCluster::ServerPid() {
    return atoi(readFile(settings.dataDir + "/postmaster.pid").c_str());
}
