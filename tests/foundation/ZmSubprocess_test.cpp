// Starting child programs: exit codes, output capture, input, descriptors, environment and
// working directory.
#include "foundation/ZmSubprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

#include "support/ScratchDir.h"

namespace {

using zmtest::ScratchDir;

// Resolves symbolic links, since the path `pwd` prints may differ from the scratch directory's
// name when a parent is a link. If the path cannot be resolved it is returned unchanged.
std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : path;
}

TEST(ZmSubprocess, CallResults) {
    ScratchDir dir("zmsub");
    std::string spaced = dir.write("with blank/echo arg", "#!/bin/sh\necho \"got $1\"\n", 0755);
    dir.write("tool.sh", "#!/bin/sh\npwd\n", 0755);
    std::string here = RealPath(dir.path());

    struct Case {
        const char* name;
        std::string command;
        const char* input;
        const char* workDir;
        int rc;
        std::string output;
    };
    // Three kinds of result appear. A child that ran gives its exit status, or the number of the
    // signal that ended it. A failed execvp inside the child gives 232. A launch refused
    // beforehand gives -1 with the reason as output. Line feeds at the end of the output are
    // dropped, even two of them, as the `cat` case shows. A program that ignores its input must
    // still count as a success.
    const Case cases[] = {
        {"exit status 3 with its output", "/bin/sh -c 'echo hello; exit 3'", nullptr, nullptr, 3,
         "hello"},
        {"ended by SIGKILL", "/bin/sh -c 'kill -9 $$'", nullptr, nullptr, 9, ""},
        {"not found along PATH", "zm-no-such-program-here", nullptr, nullptr, 232,
         "ZmSubprocess execvp failed, zm-no-such-program-here"},
        {"bare name found along PATH, input fed", "cat", "line one\nline two\n\n", nullptr, 0,
         "line one\nline two"},
        {"quoted program path holding a blank", "\"" + spaced + "\" \"two words\"", nullptr,
         nullptr, 0, "got two words"},
        {"relative path runs in the working directory", "./tool.sh", nullptr, dir.path().c_str(), 0,
         here},
        {"missing relative program in the working directory", "missing.sh", nullptr,
         dir.path().c_str(), -1,
         "subprocess launch failed, No such file or directory -- " + dir.path() + "/missing.sh"},
        {"empty command line", "", nullptr, nullptr, -1,
         "subprocess launch failed, empty command line"},
        {"input to a program that does not read it", "true", "unread", nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Old content must be replaced in each case, including those that fail or print nothing.
        std::string output = "stale";
        EXPECT_EQ(ZmSubprocessCall(c.command, output, c.input, c.workDir), c.rc);
        EXPECT_EQ(output, c.output);
    }
}

TEST(ZmSubprocess, DescriptorsAndEnvironment) {
    // A descriptor without close-on-exec must still not reach the child.
    int leaked = dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), 77);
    ASSERT_EQ(leaked, 77);
    // Element 0 is for the child's input and element 1 for its output. A pipe request is
    // overwritten with the caller's end of the pipe, while the "none" value stays as it was.
    int fds[2] = {kZmSubprocessNone, kZmSubprocessPipe};
    // A flat list of name and value pairs that ends with null. HOME shows that an inherited
    // variable is replaced.
    const char* env[] = {"ZM_SUB_A", "one", "HOME", "/nowhere", nullptr};
    std::string error;
    // The script reports what it finds: "leaked" if descriptor 77 exists and "stdin-closed" if
    // descriptor 0 does not. Its last line goes to standard error, which must come through the
    // same pipe as standard output.
    int pid = ZmSubprocess(
        "/bin/sh -c 'echo $ZM_SUB_A $HOME; test -e /proc/self/fd/77 && echo leaked; "
        "test -e /proc/self/fd/0 || echo stdin-closed; echo to-stderr >&2'",
        fds, env, nullptr, &error);
    close(leaked);
    ASSERT_GT(pid, 0) << error;
    EXPECT_EQ(fds[0], kZmSubprocessNone);
    // Without close-on-exec on the caller's end, a program started later could inherit it and keep
    // the pipe open.
    EXPECT_EQ(fcntl(fds[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[1], buf, sizeof buf)) > 0) out.append(buf, n);
    close(fds[1]);
    // Waits after the pipe has been read to its end. In the other order a child with a lot of
    // output could block on a full pipe while the caller waits for it.
    EXPECT_EQ(ZmGetSubprocessExitCode(pid), 0);
    EXPECT_EQ(out, "one /nowhere\nstdin-closed\nto-stderr\n");
}

// A caller that sends the child's output elsewhere still learns why it did not start.
TEST(ZmSubprocess, StartFailureReachesErrorText) {
    struct Case {
        const char* name;
        const char* command;
        int fds[2];
        // False passes null in place of the array, and the values in `fds` are then not used.
        bool withFds;
        int rc;
        std::string error;
        std::string output;  // what came through an output pipe
    };
    // The reason for a failed exec has one destination. It goes to the error text with the
    // system's message added, unless the output is piped back; then it arrives through the pipe
    // and the error text stays empty.
    const Case cases[] = {
        {"not found along PATH, output to the null device", "zm-no-such-program-here",
         {0, 0}, false, 232,
         "ZmSubprocess execvp failed, zm-no-such-program-here: No such file or directory", ""},
        {"not found, input piped", "zm-no-such-program-here",
         {kZmSubprocessPipe, kZmSubprocessNone}, true, 232,
         "ZmSubprocess execvp failed, zm-no-such-program-here: No such file or directory", ""},
        {"started program", "/bin/sh -c 'exit 4'", {0, 0}, false, 4, "", ""},
        {"output piped back: the caller reads the reason there", "zm-no-such-program-here",
         {kZmSubprocessNone, kZmSubprocessPipe}, true, 232, "",
         "ZmSubprocess execvp failed, zm-no-such-program-here\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, because the call writes pipe ends into the array and the case is const.
        int fds[2] = {c.fds[0], c.fds[1]};
        std::string error;
        int pid = ZmSubprocess(c.command, c.withFds ? fds : nullptr, nullptr, nullptr, &error);
        // Positive even when the program is not found: the child process did start, and the
        // failure shows in its exit code 232.
        ASSERT_GT(pid, 0);
        EXPECT_EQ(error, c.error);
        std::string output;
        if (c.withFds && fds[0] >= 0) close(fds[0]);
        if (c.withFds && fds[1] >= 0) {
            char buf[256];
            ssize_t n;
            while ((n = read(fds[1], buf, sizeof buf)) > 0) output.append(buf, size_t(n));
            close(fds[1]);
        }
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(ZmGetSubprocessExitCode(pid), c.rc);
    }
}

TEST(ZmSubprocess, WaitingAndTermination) {
    std::string error;
    int pid = ZmSubprocess("sleep 30", nullptr, nullptr, nullptr, &error);
    ASSERT_GT(pid, 0) << error;
    ZmTerminateProcess(pid);
    EXPECT_EQ(ZmGetSubprocessExitCode(pid), SIGTERM);
    // The call above has already collected the child, so there is nothing left to wait for and the
    // result is -2.
    EXPECT_EQ(ZmGetSubprocessExitCode(pid), -2) << "no such child any more";

    // A signal that interrupts the wait (no SA_RESTART) does not end it.
    struct sigaction onAlarm = {}, previous;
    onAlarm.sa_handler = [](int) {};
    sigaction(SIGALRM, &onAlarm, &previous);
    pid = ZmSubprocess("/bin/sh -c 'sleep 0.4; exit 7'", nullptr, nullptr, nullptr, &error);
    ASSERT_GT(pid, 0) << error;
    // Fires once, after 100 ms, because the interval is zero. The child runs for about 400 ms, so
    // the signal arrives in the middle of the wait, which has to resume and still return 7.
    struct itimerval timer = {{0, 0}, {0, 100000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    EXPECT_EQ(ZmGetSubprocessExitCode(pid), 7);
    sigaction(SIGALRM, &previous, nullptr);
}

TEST(ZmSubprocess, Dup2DevNull) {
    // Two spare descriptors stand in for the standard ones, so the test runner's own input and
    // output stay untouched.
    int a = dup(0), b = dup(0);
    ASSERT_EQ(Dup2DevNull(a, b), 0);
    char link[64] = {};
    for (int fd : {a, b}) {
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        // readlink does not add a terminator, so the text is built from the returned length. The
        // link under /proc names the file that the descriptor now refers to.
        ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(link, n), "/dev/null");
    }
    close(a);
    close(b);
}

}  // namespace
