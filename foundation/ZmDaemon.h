// Turning the engine into a background daemon, from start-up code before any thread is
// started.
#pragma once

// Double fork and new session; standard streams to "/dev/null"; file creation mask 022.
// With a pid file path, writes the daemon's pid there and removes the file at normal exit.
// Only the final child returns.
void ZmDaemonize(const char* pidFilePath);
