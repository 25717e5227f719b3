// Starting and waiting for other programs. All calls are synchronous, run on the caller's
// thread and hold no locks. The child side between fork and exec only makes
// async-signal-safe calls, so starting a program from the threaded engine is safe.
#pragma once

#include <string>

// Descriptor plan entries (fds[0] the child's standard input, fds[1] its standard output and
// standard error); any other value is an open descriptor handed to the child.
enum : int {
    kZmSubprocessPipe = -1,  // make a pipe; the engine's end is stored back in the entry
    kZmSubprocessNone = -2,  // input closed, output to the null device
};

// Option bits of ZmSubprocess.
enum : unsigned {
    // The child leads a process group of its own, so that killing the group ends whatever
    // it started too.
    kZmSubprocessOwnGroup = 1,
    // A failed start writes nothing to the child's output (a client connection, say); it is
    // reported through errorText only.
    kZmSubprocessQuietFailure = 2,
};

// Starts the program named by the first word of commandLine. envPairs: (name, value) pairs
// ended by a null name. Returns the child's pid, or 0 (with errorText for a program that is
// not executable). Descriptors above 2 are closed in the child. When the child cannot start
// the program it writes "ZmSubprocess execvp failed, <program>" to its output and ends with
// 232; unless that output comes back through a pipe, errorText then also receives that text
// with the system's reason, and the pid is still returned for the caller to reap.
int ZmSubprocess(const std::string& commandLine, int* fds, const char** envPairs,
                 const char* workDir, std::string* errorText, unsigned options = 0);

// Runs the command to its end, feeding it input when given and collecting its output.
// Returns its exit status (0-255), the signal number that ended it, -1 when it was not
// started (output holds the reason) or -2 when waiting failed.
int ZmSubprocessCall(const std::string& commandLine, std::string& output, const char* input,
                     const char* workDir);

// Makes fdA and fdB refer to "/dev/null"; -1 when it cannot be opened.
int Dup2DevNull(int fdA, int fdB);

void ZmTerminateProcess(int pid);

// Waits for the child: its exit status, the signal number that ended it, or -2.
int ZmGetSubprocessExitCode(int pid);
