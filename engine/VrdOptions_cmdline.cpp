// VrdOptions: construction, the command line, usage, the listener address rule, the
// discovery advertisement and the start-up summary.
#include "engine/VrdOptions.h"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/VrdConfiger.h"
#include "engine/VrdVersion.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSocket.h"
#include "foundation/ZmSystem.h"
#include "foundation/ZmText.h"

namespace {

// Option names longer than this end the process at once (status 120).
constexpr size_t kMaxOptionNameLength = 127;
// The longest host part of a listener text.
constexpr size_t kMaxListenerHostLength = 511;
// The host name that a site's name service may define for the engine; an alias that
// resolves means clients already find the engine, so no announcer is needed.
const char kDefaultDiscoveryAlias[] = "zembrel-engine";

// VrdUsageText prints these in array order. parseCommandLine matches names on its own and does not
// read this table, so a new option needs both a line here and a branch there.
const char* const kUsageLines[] = {
    "  --help                : print this usage summary",
    "  --version             : print version information",
    "  --configdir[-c]=path  : directory containing zembrel configuration files",
    "  --port=nnn            : specify inbound connection port (default=80)",
    "  --port=addr:nnn       : specify inbound connection port AND interface",
    "  --log=filename        : use 'filename' for engine diagnostic logging",
    "  --quiet   or -q       : decrease logging level from NOTICE to SEVERE",
    "  --verbose or -v       : increase logging level to INFO",
    "  --debug               : increase logging level to DEBUG",
    "  --trace               : increase logging level to TRACE",
    "  --httpdebug[=n]       : log inbound http requests",
    "  --nshippers[-n]=nnn   : set response-i/o thread count (default=2xCPUs)",
    "  --paused              : task assignment is paused at engine start",
    "  --startupdelay=n      : engine simply sleeps for n seconds at startup",
    "  --supersede           : new engine causes old one to drain and exit",
    "  --daemon              : engine auto-backgrounds in system service mode",
    "  --pidfile=filename    : in daemon mode, write final PID to filename",
    "  --sigdfl=1            : do not override default SEGV/BUS handlers",
};

// The size test must come first: with a text shorter than the suffix the subtraction would wrap
// and compare would throw.
bool endsWith(const std::string& text, const char* suffix)
{
    size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool isOneOf(const std::string& name, std::initializer_list<const char*> names)
{
    for (const char* candidate : names)
        if (name == candidate) return true;
    return false;
}

// The text is copied into the returned string before buf goes out of scope.
std::string dottedQuad(uint32_t addr)
{
    char buf[32];
    return zmGetDottedQuad(addr, buf);
}

}  // namespace

// Shows only the last component of the path, cut at either kind of slash, so "/opt/z/bin/engine"
// appears as "engine". A null or empty path gives the fixed default name.
std::string VrdUsageText(const char* programPath)
{
    std::string name = "zembrel-engine";
    if (programPath && *programPath) {
        name = programPath;
        std::string::size_type cut = name.find_last_of("/\\");
        if (cut != std::string::npos) name.erase(0, cut + 1);
    }
    std::string text = "\nusage:  " + name + " [options]\n  options:\n";
    for (const char* line : kUsageLines) {
        text += line;
        text += '\n';
    }
    text += '\n';
    return text;
}

void VrdOptions::usage(const char* programPath, int status)
{
    std::string text = VrdUsageText(programPath);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    std::fflush(stdout);
    std::exit(status);
}

VrdOptions::VrdOptions(int argc, char** argv)
{
    // The install directory: the program's directory without trailing "/bin", "/.." or "/.".
    ZmJxGetAppDir(appDir);
    // Strips one suffix per round until none matches, since they can be stacked: "/opt/z/bin/."
    // becomes "/opt/z/bin", then "/opt/z".
    for (;;) {
        const char* suffix = endsWith(appDir, "/bin")  ? "/bin"
                             : endsWith(appDir, "/..") ? "/.."
                             : endsWith(appDir, "/.")  ? "/."
                                                       : nullptr;
        if (!suffix) break;
        appDir.erase(appDir.size() - std::strlen(suffix));
    }

    const char* siteDir = std::getenv("ZEMBREL_CONFIG");
    // An empty ZEMBREL_CONFIG counts as unset. A "--configdir" option parsed below replaces either
    // choice.
    configDir = (siteDir && *siteDir) ? std::string(siteDir) : appDir + "/config";
    webDir = appDir + "/lib/website/";
    // Derived from the default dataDir, giving "/var/spool/zembrel/cmd-logs"; a later change of
    // dataDir does not carry over by itself.
    cmdLogDir = dataDir + "/cmd-logs";

    zmGetHostName(engineHost);
    // Twice the processors but at least 12: 4 processors give 12 workers, 16 give 32.
    workerThreads = std::max(12, 2 * ZmGetProcessorCount());

    // Runs last so that options override the defaults set above.
    parseCommandLine(argc, argv);
}

// Out of line, where the configuration handler's type is complete.
VrdOptions::~VrdOptions() = default;

// Handles the arguments from left to right, so a repeated option usually ends with its last value.
// Settings that the configuration file also has are marked in cmdLineMarks. Some options act at
// once, such as the log level and log file, and thus affect messages about later arguments. Bad
// input ends the process here instead of being returned to the constructor.
void VrdOptions::parseCommandLine(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* rest = arg;
        // Up to two dashes are dropped, so "-port", "--port" and "port" are the same option.
        if (*rest == '-') ++rest;
        if (*rest == '-') ++rest;

        std::string name;
        const char* value = nullptr;
        bool hasEquals = false;
        bool hasNext = i + 1 < argc;
        if (const char* eq = std::strchr(rest, '=')) {
            name.assign(rest, eq - rest);
            if (name.size() > kMaxOptionNameLength) std::exit(120);
            value = eq + 1;
            hasEquals = true;
        } else {
            name = rest;
            // Only a look ahead: the next argument is skipped when a branch calls consume, and is
            // otherwise parsed as an option of its own.
            if (hasNext) value = argv[i + 1];
        }
        // A missing or non-numeric value gives 0, which the branches below treat in their own
        // ways.
        long number = value ? std::strtol(value, nullptr, 10) : 0;
        // An option that takes a value consumes the next argument when it had no "=".
        auto consume = [&]() {
            if (!hasEquals && hasNext) ++i;
        };

        if (name == "version") {
            std::printf("%s\n%s\n", g_zmVersion, ZmVersionNoticeLine().c_str());
            std::fflush(stdout);
            std::exit(0);
        } else if (isOneOf(name, {"help", "?"})) {
            usage(argv[0], 0);
        } else if (isOneOf(name, {"verbose", "v"})) {
            zmLogSetLogLevel(kZmLogInfo);
            cmdLineMarks |= kVrdMarkLogLevel;
        } else if (name == "debug") {
            zmLogSetLogLevel(kZmLogDebug);
            cmdLineMarks |= kVrdMarkLogLevel;
        } else if (name == "trace") {
            zmLogSetLogLevel(kZmLogTrace);
            cmdLineMarks |= kVrdMarkLogLevel;
        } else if (isOneOf(name, {"quiet", "q"})) {
            zmLogSetLogLevel(kZmLogSevere);
            cmdLineMarks |= kVrdMarkLogLevel;
        } else if (name.compare(0, 9, "httpdebug") == 0) {
            if (!hasEquals)
                httpDebug = 1;
            else if (std::strchr(value, '.'))
                httpDebug = zmDottedQuadToAddr(value);
            else
                httpDebug = uint32_t(number);
        } else if (name == "log") {
            consume();
            if (zmLogSetLogFile(value ? value : "") != 0) std::exit(2);
            cmdLineMarks |= kVrdMarkLogFile;
        } else if (name == "port") {
            consume();
            cmdLineMarks |= kVrdMarkPort;
            listenerPort = 0;
            // A value with a colon is passed as text with port 0, so the port is read from the
            // text; "8080" alone is passed as a number. A missing value gives port 0, which is
            // refused and ends the process with status 3.
            int rc = (value && std::strchr(value, ':'))
                         ? setListenerPortAndInterface(value, 0)
                         : setListenerPortAndInterface(nullptr, int(number));
            if (rc != 0) std::exit(3);
        } else if (isOneOf(name, {"c", "configdir"})) {
            consume();
            // For a directory, X_OK asks for permission to search it, not to list it.
            if (!value || access(value, X_OK) != 0) {
                zmLog(kZmLogBanner, "config directory not accessible: '%s'\n",
                      value ? value : "");
                std::exit(5);
            }
            configDir = value;
        } else if (isOneOf(name, {"n", "nshippers"})) {
            consume();
            // Zero, negative or non-numeric counts are ignored without setting the mark, so the
            // default stays and the file's setting is not overridden. The cap keeps the narrowing
            // to int in range.
            if (number > 0) {
                workerThreads = int(std::min(number, long(INT_MAX)));
                cmdLineMarks |= kVrdMarkWorkerCount;
            }
        } else if (isOneOf(name, {"supersede", "supercede"})) {
            supersede = true;
        } else if (name == "sigdfl") {
            consume();
            // The sense is inverted: "--sigdfl=1" turns the engine's own handlers off, while 0 or
            // no number leaves them on.
            ownFatalSignalHandlers = number == 0;
        } else if (name == "paused") {
            assignerInitiallyPaused = true;
        } else if (name == "startupdelay") {
            consume();
            // Clamped at both ends so that the conversion from long to int cannot change the
            // value's sign.
            startupDelay = int(std::max(long(INT_MIN), std::min(number, long(INT_MAX))));
        } else if (isOneOf(name, {"daemon", "daemonize", "demon", "service"})) {
            daemon = true;
        } else if (name == "pidfile") {
            consume();
            if (!value) {
                zmLog(kZmLogBanner, "no filename given for --pidfile\n");
                std::exit(2);
            }
            pidFile = value;
        } else if (name == "testsession" && value) {
            consume();
            testSessions.emplace_back(value);
        } else {
            // Also "testsession" without its value.
            zmLog(kZmLogBanner, " invalid option: '%s'\n", arg);
            // Does not return; the process ends with status 1.
            usage(argv[0], 1);
        }
    }
}

int VrdSettings::setListenerPortAndInterface(const char* text, int port)
{
    std::string host;
    long number = 0;
    bool tooLong = false;
    if (text && *text) {
        const char* colon = std::strchr(text, ':');
        // Without a colon the whole text is the host and number stays 0, so the port must then
        // come from the argument.
        size_t hostLength = colon ? size_t(colon - text) : std::strlen(text);
        if (hostLength > kMaxListenerHostLength)
            tooLong = true;
        else
            host.assign(text, hostLength);
        if (colon) number = std::strtol(colon + 1, nullptr, 10);
    }

    bool ok = !tooLong;
    if (port <= 0) {
        if (number > 0 && number <= INT_MAX)
            port = int(number);
        else
            ok = false;
    } else if (number < 0) {
        ok = false;
    }
    // A port beyond 16 bits would silently wrap when the listener is made.
    if (port > 65535) ok = false;
    if (!ok) {
        zmLog(kZmLogBanner, " invalid listener interface/port specified: '%s' / %d\n",
              text ? text : "", number == 0 ? port : int(number));
        return 3;
    }

    // With an empty host, as in ":8080", the interface and engineHost keep their earlier values.
    if (!host.empty()) {
        sockaddr_in addr{};
        std::string errText;
        if (zmGetHostByName(host.c_str(), addr, errText) != 0) {
            zmLog(kZmLogBanner, "listener interface resolution problem: %s, %s\n",
                  host.c_str(), errText.c_str());
            return 3;
        }
        // Already in network byte order, as listenerInterface requires.
        listenerInterface = addr.sin_addr.s_addr;
        engineHost = host;
    }
    listenerPort = port;
    return 0;
}

// Reads listenerInterface and listenerPort, so the listener address must be settled first. The
// setting is expanded in a copy and the caller's string is not changed. A leading "@" asks for an
// announcement even when the name resolves; a plain name that resolves means none.
void VrdSettings::mkDiscoveryAdvertisement(std::string* setting)
{
    std::string adv = kDefaultDiscoveryAlias;
    if (setting) {
        adv = *setting;
        ZmEnvSubst(adv);
    }
    // Cleared before any return, so an earlier advertisement cannot survive a new setting that
    // asks for none.
    discoveryAdvertisement.clear();
    if (adv.empty()) return;

    bool at = adv[0] == '@';
    std::string name = at ? adv.substr(1) : adv;
    // A specific interface takes precedence over any name in the setting, and no lookup is made.
    if (listenerInterface != 0) {
        adv = dottedQuad(listenerInterface);
    } else if (name.empty()) {
        adv = "@";
    } else if (name.find_first_not_of("0123456789.") == std::string::npos) {
        adv = name;
    } else {
        sockaddr_in addr{};
        std::string errText;
        if (zmGetHostByName(name.c_str(), addr, errText) != 0) {
            // A name that does not resolve is no error: the result falls back to "@" and the port,
            // as for a bare "@".
            adv = "@";
        } else if (at) {
            adv = dottedQuad(addr.sin_addr.s_addr);
        } else {
            return;  // an alias that already leads clients to the engine
        }
    }
    discoveryAdvertisement = adv + ":" + std::to_string(listenerPort);
}

void VrdOptions::Review()
{
    zmLog(kZmLogInfo, "application dir: %s", appDir.c_str());
    zmLog(kZmLogInfo, "config file dir: %s", configDir.c_str());
    zmLog(kZmLogInfo, "data dir:        %s", dataDir.c_str());
    zmLog(kZmLogInfo, "dashboard root:  %s", webDir.c_str());
    zmLog(kZmLogInfo, "cmd-log dir:     %s", cmdLogDir.c_str());
    zmLog(kZmLogInfo, "cmd log fetch: %s",
          cmdLogUrlTemplate.empty() ? "(internal)" : cmdLogUrlTemplate.c_str());
    zmLog(kZmLogInfo, "tuning: iot=%d  udi=%d,%d,%d stats=%d,%d,%d  fdmax=%d", workerThreads,
          udiWakeCache[0], udiWakeCache[1], udiWakeCache[2], statisticsParams[0],
          statisticsParams[1], statisticsParams[2], ZmGetMaxDescriptorLimit());
    zmLog(kZmLogInfo, "scheduling base: %s", schedulingMode.c_str());
}

// Fills the array with alternating names and values and ends it with one null, so two variables
// give five pointers. They point into childEnvironment's own strings and dangle once those are
// replaced.
void VrdOptions::ChildEnvironmentPairs(std::vector<const char*>& pairs) const
{
    pairs.clear();
    for (const auto& [name, value] : childEnvironment) {
        pairs.push_back(name.c_str());
        pairs.push_back(value.c_str());
    }
    pairs.push_back(nullptr);
}
