// The engine's version text and the names derived from it.
#include "engine/VrdVersion.h"

#include <cstring>

#ifndef ZM_BUILD_NUMBER
#define ZM_BUILD_NUMBER "1"
#endif

#if defined(__x86_64__)
#define ZM_PLATFORM_TAG "linux-x86_64"
#elif defined(__aarch64__)
#define ZM_PLATFORM_TAG "linux-aarch64"
#else
#define ZM_PLATFORM_TAG "linux"
#endif

// Fixes the version strings at compile time; the functions below only reshape them into new
// std::string values.
const char kZmRelease[] = "2.4";
const char kZmBuildNumber[] = ZM_BUILD_NUMBER;
const char kZmBuildDate[] = __DATE__;
// Adjacent literals join into one constant, so the date and time are those of this file's own
// compilation.
const char g_zmVersion[] =
    "Zembrel 2.4 (" __DATE__ " " __TIME__ ", build " ZM_BUILD_NUMBER ", " ZM_PLATFORM_TAG ")";
const char g_zmSubscriptionProtocolVersion[] = "sv-1.6";

std::string ZmShortVersion()
{
    return std::string(kZmRelease) + "-" + kZmBuildNumber;
}

std::string ZmAppIdentifierFromVersion()
{
    std::string id(g_zmVersion);
    std::string::size_type blank = id.find(' ');
    // Only the first blank changes: "Zembrel 2.4 (..." becomes "Zembrel/2.4 (...".
    if (blank != std::string::npos) id[blank] = '/';
    return id;
}

std::string ZmVersionNoticeLine()
{
    // The year follows the last blank: "Aug 17 2020" gives "2020".
    const char* year = std::strrchr(kZmBuildDate, ' ');
    year = year ? year + 1 : kZmBuildDate;
    return std::string("Zembrel render queue engine, 2009-") + year +
           ". Provided as is, without warranty of any kind.";
}
