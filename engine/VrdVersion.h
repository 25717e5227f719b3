// The engine's version text and the names derived from it.
//
// Constants only: set at build time, read by any thread.
#pragma once

#include <string>

// "Zembrel 2.4 (<build date> <build time>, build <n>, <platform>)".
extern const char g_zmVersion[];

// The version of the dashboard's subscription protocol, sent with every login reply.
extern const char g_zmSubscriptionProtocolVersion[];

// The release ("2.4") and the build number, each on its own.
extern const char kZmRelease[];
extern const char kZmBuildNumber[];

// The build date as the compiler gives it ("Aug 17 2020").
extern const char kZmBuildDate[];

// The short version text exported to child processes: release and build number joined by
// "-" ("2.4-1").
std::string ZmShortVersion();

// The application identifier sent after "Wexol_" in replies and as the HTTP client's user
// agent: the version text with its first blank turned into "/".
std::string ZmAppIdentifierFromVersion();

// The line "--version" prints after the version text; it ends with the build year.
std::string ZmVersionNoticeLine();
