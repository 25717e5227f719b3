// The real zembrel-engine as a child process of a test: a scratch site configuration
// directory, a data directory and a log file of its own, a free port on 127.0.0.1 (TCP and
// UDP), and its own PostgreSQL cluster, which the engine starts and stops itself through
// zembrel-dbctl. Started as root, the site names the unprivileged test user as
// "EngineOwner", so the engine drops to it after opening its listeners.
//
// Used from the test thread only. The destructor stops an engine that still runs (SIGTERM,
// then SIGKILL) and removes the scratch directory.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace zmtest {

class EngineProcess {
public:
    EngineProcess();
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    // JSON members ("key": value, ...) laid over the fixture's site "zembrel.config" or
    // "db.config"; written when the engine starts. A "ListenerPort" there replaces the
    // fixture's (give the fixture's port on the command line then).
    void SetSettings(const std::string& members) { settings_ = members; }
    void SetDbSettings(const std::string& members) { dbSettings_ = members; }
    // The site "crews.config", written at once. By default the fixture writes the stock
    // crews without a site password validator, so that "--testsession" logs in; a test may
    // also write the file itself.
    bool SetCrewsConfig(const std::string& text) const;
    static const char kDefaultCrews[];

    // Starts the engine with the fixture's --configdir and --log and then args. True once it
    // answers HTTP on its port; false when it exited first (see ExitStatus) or the time ran
    // out.
    bool Start(const std::vector<std::string>& args = {}, int timeoutSecs = 120);
    // Starts without waiting for the port.
    bool Launch(const std::vector<std::string>& args = {});
    // Sends sig and waits for the exit: the exit status, 128 + signal when a signal ended
    // it, -1 when it did not end within timeoutSecs.
    int Stop(int sig, int timeoutSecs = 90);
    int WaitForExit(int timeoutSecs);
    bool Running();
    int ExitStatus() const { return exitStatus_; }

    // A second engine on the same site, data directory, database and port (for
    // "--supersede"); it leaves the scratch directory to this one.
    std::unique_ptr<EngineProcess> Twin() const;

    // One exchange with the engine on 127.0.0.1: sends raw and returns the whole reply
    // (empty when nothing came within timeoutSecs).
    std::string Exchange(const std::string& raw, int timeoutSecs = 20) const;
    // GET path with "Connection: close": the status (0 when no reply) and the body.
    int Get(const std::string& path, std::string* body = nullptr,
            const std::string& extraHeaders = "") const;

    // Runs sql through psql on the engine's database while the engine (and so its database
    // server) runs: as the engine's login, which the server's peer authentication admits as
    // its superuser, over the server's socket in the data directory. Unaligned tuples only
    // (-A -t), stopping at the first error. Returns psql's exit status (-1 when it could not
    // run); output receives its standard output and error.
    int Psql(const std::string& sql, std::string& output) const;
    // Psql's output without its last line ends; a failure adds a test failure and gives the
    // error text.
    std::string PsqlText(const std::string& sql) const;
    // PsqlText every 50 ms until it answers `want` (state SQL runs after the replies), for at
    // most timeoutSecs; the last answer.
    std::string PsqlBecomes(const std::string& sql, const std::string& want,
                            int timeoutSecs = 10) const;

    // The log file's text (the engine's current file, after any rename).
    std::string Log() const;
    // Waits until the log holds text; true when it does within timeoutSecs.
    bool WaitForLog(const std::string& text, int timeoutSecs = 30) const;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& scratch() const { return scratch_; }
    const std::string& siteDir() const { return siteDir_; }
    const std::string& dataDir() const { return dataDir_; }
    const std::string& dbDataDir() const { return dbDataDir_; }
    const std::string& logPath() const { return logPath_; }
    const std::string& installDir() const { return installDir_; }
    // The login the engine runs as once started (the test user when root).
    const std::string& owner() const { return owner_; }

    // A TCP and UDP port free on 127.0.0.1, 0 when none was found.
    static int FreePort();
    // Makes path (a file) owned by the engine's login, so that it may write it.
    void GiveToOwner(const std::string& path) const;

private:
    EngineProcess(const EngineProcess& site, bool twin);
    bool writeSite() const;

    std::string scratch_, siteDir_, dataDir_, dbDataDir_, logPath_, installDir_, owner_;
    std::string settings_, dbSettings_;
    int port_ = 0;
    int dbPort_ = 0;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
    bool ownsScratch_ = true;
};

// A TCP connection to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
// Sends all of text (in as many sends as it takes); false when the peer stops taking it.
bool SendAll(int sock, const std::string& text);

}  // namespace zmtest
