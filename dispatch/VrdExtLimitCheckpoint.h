// The outside limit sessions' checkpoint: "caches/extlimits.txt" under the data directory
// (g_spoolRoot), a version line "#ZmExtLimitChkpt 1.7" followed by one JSON object of
// sessions, which the limits registry builds and parses.
//
// No state of its own. The limits registry calls both functions under its lock, which is
// what keeps two writers apart; they take no lock but the log's.
#pragma once

#include <string>

// The format version written and accepted.
constexpr const char* kVrdExtLimitCheckpointVersion = "1.7";

// The checkpoint's path: the data directory followed by "/caches/extlimits.txt".
std::string vrdExtLimitCheckpointPath();

// Writes the version line and `text` to a new file beside the checkpoint and renames it
// over the checkpoint, so a failure or crash leaves the previous file whole. Returns 0, or
// the error number after logging it at "NOTICE".
int vrdWriteExtLimitCheckpoint(std::string& text);

// Replaces `text` with the whole file, version line included, and returns 0; 0 with an
// empty text when there is no file or it is empty; 1 with an empty text when the version
// line is not "#ZmExtLimitChkpt 1.7" ("NOTICE"); or the read error ("DEBUG").
int vrdReadExtLimitCheckpoint(std::string& text);
