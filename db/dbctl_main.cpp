// zembrel-dbctl: starts, stops and reports the PostgreSQL server that the engine uses.
//
// The engine runs "--start-for-engine" before its sessions connect and "--stop-for-engine"
// at shutdown; people use "--start", "--stop" and "--status". Everything it needs comes from
// the layered "db.config" (and "EngineOwner" from "zembrel.config"). PostgreSQL refuses to run
// as root: started as root, this program prepares the directories, gives them to the engine
// owner ("EngineOwner") and runs the rest as that login.
#include "db/DbCluster.h"
#include "db/DbctlSettings.h"

#include "foundation/ZmFiles.h"
#include "foundation/ZmUserLookup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns one command line into one operation on a DbCluster and an exit code: 0 for success, 1 for
// a failure, 2 for wrong usage, 3 when a status request finds no server of ours running. Control
// runs from the arguments to the layered settings, then through the checks of paths and login, and
// last to the cluster calls. When started as root, the order matters: directories are prepared
// first, then root is given up, and only then is a cluster object made. Preparing a foreign server
// branches off early and skips those steps.
const char kUsage[] =
    "usage: zembrel-dbctl [--config-dir=DIR] [--debug] ACTION\n"
    "  ACTION: --start | --stop | --status | --start-for-engine | --stop-for-engine |\n"
    "          --apply-schema\n"
    "  --apply-schema    prepare a server that is not ours (DBDataDir \"\"): roles, database,\n"
    "                    grants and schema, connected as its administrator by libpq's\n"
    "                    environment (PGHOST, PGPORT, PGUSER, PGSERVICE, PGPASSFILE)\n"
    "  --config-dir=DIR  the site configuration directory (db.config, zembrel.config)\n"
    "  --debug           show every command run\n";

// None means that no action was given, and main answers it with the usage text. The two
// "-for-engine" options have no values of their own: they map to Start and Stop.
enum class Action { None, Start, Stop, Status, ApplySchema };

// Prints to stdout, where the success reports go too, and hands the code back so that a caller can
// report and leave in one statement.
int fail(const std::string& message, int code = 1) {
    printf("zembrel-dbctl: %s\n", message.c_str());
    fflush(stdout);
    return code;
}

// mkdir -p of the parents of path (mode 0755), then path itself with mode.
int makeDirectory(const std::string& path, mode_t mode, std::string& message) {
    // The search starts at 1 to skip the leading slash, which would give an empty parent. For
    // "/var/lib/zembrel" the loop makes "/var" and "/var/lib", and the call after it makes the
    // full path. EEXIST counts as success, so directories that are already there keep their mode
    // and owner.
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at) {
        std::string parent = path.substr(0, at);
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
            message = "cannot make " + parent + ": " + strerror(errno);
            return 1;
        }
    }
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        message = "cannot make " + path + ": " + strerror(errno);
        return 1;
    }
    return 0;
}

// Makes dir (mode 0700) for uid. An existing directory must already belong to uid; it is
// then closed to everyone else. Nothing that belongs to someone else is changed.
int prepareOwnedDirectory(const std::string& dir, unsigned uid, unsigned gid,
                          std::string& message) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (makeDirectory(dir, 0700, message) != 0) return 1;
        // Only root can give the directory away. Otherwise the process made it under its own uid,
        // which is the uid main passes in. Parents made on the way are not handed over; they stay
        // with the creating user.
        if (geteuid() == 0 && chown(dir.c_str(), uid, gid) != 0) {
            message = "cannot give " + dir + " to the server's login: " + strerror(errno);
            return 1;
        }
        // The umask can take bits away from the mode given to mkdir; chmod sets exactly 0700.
        chmod(dir.c_str(), 0700);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        message = dir + " is not a directory";
        return 1;
    }
    if (st.st_uid != uid) {
        message = dir + " must belong to the server's login (uid " + std::to_string(uid) + ")";
        return 1;
    }
    // 077 selects the group and other bits: 0750 & 077 is 050, so the directory is closed to 0700,
    // while one at 0700 gives 0 and is left alone.
    if ((st.st_mode & 077) != 0) chmod(dir.c_str(), 0700);
    return 0;
}

// The order is fixed: settings need a cluster to be written into, they must be in place before
// Start because a running server reloads them there, and database, roles and schema need a server
// that answers. The first failure ends the sequence; the server is not stopped again if a step
// after Start fails.
int startServer(DbCluster& cluster, const DbctlSettings& s) {
    std::string message;
    if (cluster.EnsureCluster(message) != 0) return fail(message);
    if (cluster.WriteServerSettings(message) != 0) return fail(message);
    bool started = false;
    if (cluster.Start(&started, message) != 0) return fail(message);
    if (cluster.EnsureDatabase(message) != 0) return fail(message);
    if (cluster.EnsureRoles(message) != 0) return fail(message);
    int applied = 0, total = 0;
    if (cluster.ApplySchema(&applied, &total, message) != 0) return fail(message);
    printf("zembrel-dbctl: server %s (pid %d), socket %s port %s, database '%s', schema files "
           "%d (%d applied now)\n",
           started ? "started" : "already running", cluster.ServerPid(), s.socketDir.c_str(),
           s.port.c_str(), s.dbname.c_str(), total, applied);
    return 0;
}

// A server that is not ours: everything but its start, through the administrator's own
// libpq connection, which is never kept in db.config.
int applySchema(const DbctlSettings& s) {
    if (!s.dataDir.empty())
        return fail("--apply-schema is for a server that is not ours (DBDataDir \"\"); "
                    "--start prepares our own");
    // LoadDbctlSettings accepts an empty "dbname" when DBDataDir is empty, so the name has to be
    // checked here.
    if (s.dbname.empty()) return fail("db.config DBConnection has no \"dbname\"");
    std::string login;
    ZmGetProcessUser(login);
    DbCluster cluster(s, login);
    // Must come before the first Ensure call, or psql would use our socket and login instead of
    // the administrator's environment.
    cluster.UseAdminConnection();
    std::string message;
    if (cluster.EnsureDatabase(message) != 0) return fail(message);
    if (cluster.EnsureRoles(message) != 0) return fail(message);
    int applied = 0, total = 0;
    if (cluster.ApplySchema(&applied, &total, message) != 0) return fail(message);
    printf("zembrel-dbctl: database '%s' %s, session roles %d created, passwords %d set, "
           "schema files %d (%d applied now)\n",
           s.dbname.c_str(), cluster.DatabaseCreated() ? "created" : "already there",
           cluster.RolesCreated(), cluster.PasswordsSet(), total, applied);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    DbctlSettings settings;
    Action action = Action::None;
    // The last action given wins: "--start --stop" stops. "--help" and an unknown option end the
    // run at once, before the settings are read.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strncmp(a, "--config-dir=", 13) == 0) {
            // 13 is the length of "--config-dir=". An empty value leaves siteDir empty, and then
            // only the stock configuration is read.
            settings.siteDir = a + 13;
        } else if (strcmp(a, "--debug") == 0) {
            settings.debug = true;
        } else if (strcmp(a, "--start-for-engine") == 0 || strcmp(a, "--start") == 0) {
            action = Action::Start;
        } else if (strcmp(a, "--stop-for-engine") == 0 || strcmp(a, "--stop") == 0) {
            action = Action::Stop;
        } else if (strcmp(a, "--apply-schema") == 0) {
            action = Action::ApplySchema;
        } else if (strcmp(a, "--status") == 0) {
            action = Action::Status;
        } else if (strcmp(a, "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        } else {
            printf("zembrel-dbctl: unknown option '%s'\n", a);
            fputs(kUsage, stdout);
            return 2;
        }
    }
    if (action == Action::None) {
        fputs(kUsage, stdout);
        return 2;
    }

    std::string appDir;
    ZmJxGetAppDir(appDir);
    // Drops the last path component: "/opt/zembrel/bin" becomes "/opt/zembrel". This must be done
    // before LoadDbctlSettings, which finds the stock files through stockDir.
    size_t slash = appDir.rfind('/');
    settings.installDir = slash == std::string::npos ? appDir : appDir.substr(0, slash);
    settings.stockDir = settings.installDir + "/config";

    std::string message;
    if (LoadDbctlSettings(settings, message) != 0) return fail(message);
    // Branches off before the checks below, because they concern our own server: here "host" need
    // not be a socket directory, and the empty DBDataDir that ends the other actions is required.
    if (action == Action::ApplySchema) return applySchema(settings);
    if (settings.dataDir.empty()) {
        // A site that runs its own server leaves DBDataDir empty.
        printf("zembrel-dbctl: no DBDataDir in db.config: the database server is not ours\n");
        // Start and stop have nothing to do here and report success, so the engine can call them
        // at any site; status gives the same 3 as for a stopped server.
        return action == Action::Status ? 3 : 0;
    }
    if (settings.socketDir.empty() || settings.socketDir[0] != '/') {
        return fail("db.config DBConnection \"host\" must be the server's socket directory "
                    "(an absolute path)");
    }
    // The socket file is "<dir>/.s.PGSQL.<port>"; sun_path holds 107 bytes.
    if (settings.socketDir.size() + 13 + settings.port.size() > 100)
        return fail("socket directory path too long for a Unix socket: " + settings.socketDir);

    std::string login;
    // These ids hold for a run by an ordinary login; for root, the lookup below replaces them with
    // the engine owner's.
    unsigned uid = geteuid(), gid = getegid();
    if (ZmRunningAsRoot()) {
        login = settings.engineOwner;
        if (login.empty() || login == "root")
            return fail("PostgreSQL does not run as root: set EngineOwner in zembrel.config to "
                        "the login that runs the engine and its database server");
        if (ZmLookupUser(login.c_str(), &uid, &gid, nullptr, true) != 1)
            return fail("EngineOwner '" + login + "' is not a login of this system");
    } else if (ZmGetProcessUser(login) != 0) {
        return fail("cannot tell which login this process runs as");
    }

    // Done while still root, since the engine owner may not be allowed to create these paths and
    // cannot chown them. Stop and status create nothing.
    if (action == Action::Start) {
        if (prepareOwnedDirectory(settings.socketDir, uid, gid, message) != 0 ||
            prepareOwnedDirectory(settings.dataDir, uid, gid, message) != 0)
            return fail(message);
    }
    // From here on everything runs as the engine owner, including the server programs that
    // DbCluster starts.
    if (ZmRunningAsRoot() && ZmDropRootPrivileges(login.c_str(), "/") != 0)
        return fail("cannot switch to the login '" + login + "'");

    DbCluster cluster(settings, login);
    if (cluster.BinDir().empty())
        return fail("PostgreSQL's server programs (initdb, pg_ctl) are not installed");

    switch (action) {
    case Action::Start:
        return startServer(cluster, settings);
    case Action::Stop:
        if (cluster.Stop(message) != 0) return fail(message);
        printf("zembrel-dbctl: server stopped\n");
        return 0;
    case Action::Status:
        if (cluster.IsRunning()) {
            // Where a client (psql) connects, as the start message says it.
            printf("zembrel-dbctl: server running (pid %d), data %s, socket %s port %s\n",
                   cluster.ServerPid(), settings.dataDir.c_str(), settings.socketDir.c_str(),
                   settings.port.c_str());
            return 0;
        }
        printf("zembrel-dbctl: server not running, data %s\n", settings.dataDir.c_str());
        return 3;
    // Both were dealt with earlier in main; they are listed so that the switch names every Action.
    case Action::ApplySchema:
    case Action::None:
        break;
    }
    return 2;
}
