// Runs a piece of a test in a forked child, for tests that change process-wide state
// (signal dispositions, resource limits, user ids, sessions) or that must end the process.
#pragma once

#include <cstdio>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace zmtest {

// Runs body in a forked child that ends with _exit(body()), so the child never returns into
// the test framework. Returns the child's wait status (-1 when fork fails).
inline int RunInForkedChild(const std::function<int()>& body) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(body());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

}  // namespace zmtest
