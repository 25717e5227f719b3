// The engine's data directory: its published path and its layout on disk.
//
// g_spoolRoot holds the data-directory path for the whole engine. It is replaced only by
// SetZembrelSpoolRoot, which runs at the first settings load (main thread, before any other
// thread exists) and at every reload (configuration handler's thread, under the engine's
// options lock). Readers on any thread take no lock: each Get() returns a whole, immutable
// copy published by one atomic swap, so a reader never sees a half-written text.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

// A text that one thread replaces while others read it.
class VrdPublishedText {
public:
    // A copy of the current text (empty before the first Set).
    std::string Get() const;
    // The current text itself, shared and never changed (null before the first Set).
    std::shared_ptr<const std::string> Snapshot() const;
    void Set(const std::string& text);

private:
    std::atomic<std::shared_ptr<const std::string>> value_;
};

// The data-directory path ("ZembrelDataDirectory"), set by every successful layout.
extern VrdPublishedText g_spoolRoot;

// Exact content of the seeded shared preference file "users/_shared_/preferences/zv.json".
extern const char kVrdSharedPreferencesSeed[];

// Lays out the data directory for the engine owner `owner`:
//  - at first use (while "users/_shared_" is not readable) creates dataDir with its missing
//    parents, later writes the seeded "My Jobs" filter and "zv.json";
//  - creates "psql", "users", "caches", "incoming", "users/_shared_" with "filters" and
//    "preferences", and "cmd-logs" (mode 0700; existing directories are left as they are);
//  - creates dbDataDir with its parents when it is not empty and not searchable;
//  - when running as root and the owner is known, hands the tree, dbDataDir and the log
//    file to the owner.
// On success publishes dataDir in g_spoolRoot and returns 0. On failure logs the reason at
// "SEVERE", leaves g_spoolRoot as it was and returns 3 (the start-up exit status) with the
// reason in *message when given; it never ends the process, so a failed reload keeps the
// engine running on its old settings.
int SetZembrelSpoolRoot(std::string& owner, std::string& dataDir, std::string& dbDataDir,
                        std::string* message = nullptr);

// ---- the supersede token ----
//
// A running engine keeps a random token in "<data dir>/caches/supersede.token", readable by
// the engine owner only; a new engine started with "--supersede" proves with it that it runs
// as that owner (the loopback address alone proves nothing on a shared host).

// The token file's path for the data directory dataDir.
std::string VrdSupersedeTokenPath(const std::string& dataDir);

// Makes a fresh token (64 hex digits) into *token and writes it to the token file (mode
// 0600, through a temporary name and a rename). Returns 0 or the error number; *token is
// empty on failure.
int VrdWriteSupersedeToken(const std::string& dataDir, std::string* token);

// Reads the token file into *token; false (and *token empty) when it cannot be read.
bool VrdReadSupersedeToken(const std::string& dataDir, std::string* token);

// Removes the token file when it still holds token (a newer engine may have replaced it).
void VrdRemoveSupersedeToken(const std::string& dataDir, const std::string& token);

// True when offered equals the non-empty token; takes the same time for every offer of the
// token's length.
bool VrdSupersedeTokenMatches(std::string_view token, std::string_view offered);
