// The test blade's command line (ParseTestBladeOptions of TestBlade.h).
#include <cstdlib>
#include <cstring>
#include <string>

#include "TestBlade.h"

namespace testblade {
namespace {

// Given as the text for --help and added to errors about unknown arguments, but not to those about
// bad values. The defaults are written out by hand here, so a changed default needs its line
// changed too.
constexpr char kUsage[] =
    "usage: zembrel-test-blade [options]\n"
    "  --engine=host:port   engine to serve (default 127.0.0.1:80)\n"
    "  --name=NAME          blade name sent as \"hnm\" (default: host name)\n"
    "  --profile=NAME       profile \"pnm\" (default: the first of blade.config)\n"
    "  --slots=N            slots (default 1)\n"
    "  --svckeys=KEYS       service keys sent as \"svckeys\"\n"
    "  --nimby=VALUE        nimby state sent as \"nimby\"\n"
    "  --udi=N              idle rating sent as \"udi\"\n"
    "  --lp=PORT            blade port, sent as \"lp\" (default 9005; 0: any free one)\n"
    "  --logdir=DIR         per-command logs (default .)\n"
    "  --eventlog=FILE      start/end lines (default DIR/blade-events.log)\n"
    "  --simulated=N        N blades whose commands only wait a drawn time\n"
    "  --runtime=MIN,MAX    simulated run time in seconds (default 0.5,1.5)\n"
    "  --duration=SECS      run this long (default: until killed)\n"
    "  --pulse=SECS         between pulses (default 10)\n"
    "  --wait=SECS          after a refusal (default 2)\n"
    "  --hold=SECS          a hold keeps its slot this long (default 60)\n"
    "  --control=MODE       the blade port: on (default), 500 (answers 500), off (refuses)\n";

// The whole text must be a number: "1.5s" is refused because strtod stops at the "s". Empty text
// needs its own test, since there the end pointer also rests on the terminator. On failure *out
// keeps its value.
bool ToNumber(const std::string& text, double* out)
{
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') return false;
    *out = v;
    return true;
}

// Takes whole numbers from min to 1048560 (65535 * 16). It reads through ToNumber, so "8e1" gives
// 80, while "2.5" is refused because it differs from its integer part. Ports need the tighter
// limit of 65535, which the callers test themselves.
bool ToInt(const std::string& text, int* out, int min)
{
    double v = 0;
    if (!ToNumber(text, &v) || v != static_cast<int>(v) || v < min || v > 65535 * 16) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

// Stops at the first bad argument and returns false with error set; options read before it have
// already changed o, so o should not be used then. Asking for help also returns false, with the
// usage as the error text. When an option is repeated, the later one wins.
bool ParseTestBladeOptions(int argc, char** argv, TestBladeOptions& o, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            error = kUsage;
            return false;
        }
        // Only the first '=' divides, so a value may contain more: "--name=a=b" names the blade
        // "a=b".
        const size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") != 0 || eq == std::string::npos) {
            error = "unknown argument: " + arg + "\n" + kUsage;
            return false;
        }
        const std::string key = arg.substr(2, eq - 2);
        const std::string value = arg.substr(eq + 1);
        bool ok = true;
        if (key == "engine") {
            // Splits at the last colon and needs text before it, so ":80" is refused. The host is
            // stored only once the port has passed its checks.
            const size_t colon = value.rfind(':');
            ok = colon != std::string::npos && colon > 0 &&
                 ToInt(value.substr(colon + 1), &o.port, 1) && o.port <= 65535;
            if (ok) o.host = value.substr(0, colon);
        } else if (key == "name") {
            o.name = value;
            ok = !value.empty();
        } else if (key == "profile") {
            o.profile = value;
        } else if (key == "slots") {
            ok = ToInt(value, &o.slots, 1);
        } else if (key == "svckeys") {
            o.svckeys = value;
        } else if (key == "nimby") {
            o.nimby = value;
        } else if (key == "udi") {
            double udi = 0;
            // Checked as a number but kept as typed, so "0.50" is sent on as "0.50" and not
            // reformatted.
            ok = ToNumber(value, &udi);
            o.udi = value;
        } else if (key == "lp") {
            ok = ToInt(value, &o.listenPort, 0) && o.listenPort <= 65535;
        } else if (key == "logdir") {
            o.logDir = value;
            ok = !value.empty();
        } else if (key == "eventlog") {
            o.eventLog = value;
        } else if (key == "simulated") {
            // Zero is refused, though the farm reads it as one blade with real commands; leaving
            // the option out selects that.
            ok = ToInt(value, &o.simulated, 1);
        } else if (key == "runtime") {
            const size_t comma = value.find(',');
            // The minimum is stored first, because the last test compares the new maximum with it:
            // "2,1" is refused, "1,1" gives a fixed time.
            ok = comma != std::string::npos && ToNumber(value.substr(0, comma), &o.runMin) &&
                 ToNumber(value.substr(comma + 1), &o.runMax) && o.runMin >= 0 &&
                 o.runMax >= o.runMin;
        } else if (key == "duration") {
            // Zero is allowed and means no limit, as Run checks the time only for a positive
            // duration.
            ok = ToNumber(value, &o.duration) && o.duration >= 0;
        } else if (key == "pulse") {
            // Unlike the wait and the hold, the time between pulses may not be zero.
            ok = ToNumber(value, &o.pulseSecs) && o.pulseSecs > 0;
        } else if (key == "wait") {
            ok = ToNumber(value, &o.waitSecs) && o.waitSecs >= 0;
        } else if (key == "hold") {
            ok = ToNumber(value, &o.holdSecs) && o.holdSecs >= 0;
        } else if (key == "control") {
            ok = value == "on" || value == "500" || value == "off";
            // Any other text also maps to Answer, but ok is already false then and the call fails
            // below.
            o.control = value == "500"   ? ControlMode::Fail500
                        : value == "off" ? ControlMode::NotListening
                                         : ControlMode::Answer;
        } else {
            error = "unknown option: --" + key + "\n" + kUsage;
            return false;
        }
        // The shared exit for the branches above, which only set ok; a new option needs no error
        // text of its own.
        if (!ok) {
            error = "bad value for --" + key + ": " + value;
            return false;
        }
    }
    return true;
}

}  // namespace testblade
