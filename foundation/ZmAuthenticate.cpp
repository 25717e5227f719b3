// The site password check: the PAM road and the validator-program road.
#include "foundation/ZmAuthenticate.h"

#include "foundation/ZmAuthHelper.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmText.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <security/pam_appl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Decides whether a challenge-response login is accepted: null means yes, a reason text means no.
// In zmAuthenticate a validator string that starts with "internal:PAM" leads to PAM, while other
// texts are run as a shell command. The PAM road first rebuilds the plain password from challenge
// and response, because PAM asks for it in the conversation callback, then hands it to the
// installed helper or to zmAuthViaPAM. The command road does not rebuild the password; it passes
// challenge and response on as they came.
extern char** environ;

namespace {

const char kLaunchFailed[] = "launch of SitePasswordValidator failed";
const char kBySiteValidator[] = "- by site validator";
const char kBadResponse[] = "- response longer than challenge";

constexpr size_t kMaxPassword = 510;
constexpr int kMaxPamMessages = 32;

// Restores the password from the response (marker, then hex pairs of password XOR
// challenge). Returns false when the response encodes more bytes than the challenge holds.
bool restorePassword(const char* challenge, const char* response, char* password) {
    // With challenge "ab" and response "*1103", 0x11 ^ 0x61 gives 'p' and 0x03 ^ 0x62 gives 'a',
    // so the password is "pa"; a third pair would return false. Scanning ends without an error at
    // the first byte pair that is not hex.
    size_t n = 0;
    size_t challengeLen = strlen(challenge);
    const char* p = (response && *response) ? response + 1 : "";
    while (n < kMaxPassword) {
        int hi = zmHexDigitValue(p[0]);
        // The second digit is read only after a valid first one, so the scan does not step over
        // the terminating zero; a lone last digit is dropped.
        int lo = hi < 0 ? -1 : zmHexDigitValue(p[1]);
        if (lo < 0) break;
        if (n >= challengeLen) {
            password[n] = 0;
            return false;
        }
        password[n] = char(((hi << 4) | lo) ^ (unsigned char)challenge[n]);
        ++n;
        p += 2;
    }
    password[n] = 0;
    return true;
}

void wipeAndFreeReplies(pam_response* replies, int n) {
    if (!replies) return;
    for (int i = 0; i < n; ++i) {
        if (!replies[i].resp) continue;
        explicit_bzero(replies[i].resp, strlen(replies[i].resp));
        free(replies[i].resp);
    }
    free(replies);
}

// Hidden prompts get the password; visible prompts are refused (a daemon has no one at its
// standard input); PAM's own texts go to the log.
extern "C" int zmPamConversation(int n, const struct pam_message** msgs,
                                 struct pam_response** out, void* appData) {
    if (n < 1 || n > kMaxPamMessages) return PAM_CONV_ERR;
    const char* password = static_cast<const char*>(appData);
    // On success PAM takes over the array and the reply strings and releases them with free, so
    // they must come from calloc and strdup. The zeroed entries also let the clean-up skip
    // messages that have no reply.
    pam_response* replies = static_cast<pam_response*>(calloc(size_t(n), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < n; ++i) {
        const pam_message* m = msgs[i];
        switch (m->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            replies[i].resp = strdup(password ? password : "");
            if (!replies[i].resp) {
                wipeAndFreeReplies(replies, n);
                return PAM_BUF_ERR;
            }
            break;
        case PAM_ERROR_MSG:
            zmLog(kZmLogNotice, "PAM: %s", m->msg ? m->msg : "");
            break;
        case PAM_TEXT_INFO:
            zmLog(kZmLogInfo, "PAM: %s", m->msg ? m->msg : "");
            break;
        default:  // PAM_PROMPT_ECHO_ON and anything unknown
            wipeAndFreeReplies(replies, n);
            *out = nullptr;
            return PAM_CONV_ERR;
        }
    }
    *out = replies;
    return PAM_SUCCESS;
}

const char* authViaValidator(const char* validator, const char* challenge, const char* user,
                             const char* response) {
    // A line break or NUL inside a field would shift the three lines the program reads.
    for (const char* field : {user, challenge, response}) {
        if (!field || strpbrk(field, "\r\n")) return kBySiteValidator;
    }

    int fds[2];
    // Close-on-exec keeps the write end out of the program, which would otherwise hold its own
    // input open and never see its end. The dup2 copy on descriptor 0 does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return kLaunchFailed;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    char sh[] = "/bin/sh", dashC[] = "-c";
    std::string command(validator ? validator : "");
    char* argv[] = {sh, dashC, command.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this copy of the read end closed, a write after the program has gone fails with EPIPE
    // instead of filling a pipe that nobody reads.
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        return kLaunchFailed;
    }

    std::string text;
    text.append(user).append("\n").append(challenge).append("\n").append(response).append("\n");

    // A program that exits without reading must not end this process with SIGPIPE.
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    bool sawPipeError = false;
    size_t written = 0;
    while (written < text.size()) {
        ssize_t w = write(fds[1], text.data() + written, text.size() - written);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            sawPipeError = (errno == EPIPE);
            break;
        }
        written += size_t(w);
    }
    if (sawPipeError) {
        // The blocked SIGPIPE is still pending and would be delivered as soon as the old mask
        // returns, so it is consumed first; the zero timeout keeps this from waiting.
        struct timespec zero = {0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);

    memset(text.data(), ' ', text.size());
    // Must come before waitpid: a program that reads to the end of its input would not exit while
    // this end is open, and both sides would wait forever.
    close(fds[1]);

    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w != pid) return kBySiteValidator;
    // Acceptance needs the whole text written, a normal exit and status 0; a program ended by a
    // signal is therefore a rejection.
    if (written != text.size() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return kBySiteValidator;
    return nullptr;
}

}  // namespace

const char* zmAuthViaPAM(const char* service, const char* user, const char* password,
                         char* errText, size_t errSize) {
    struct pam_conv conversation = {zmPamConversation,
                                    const_cast<void*>(static_cast<const void*>(password))};
    pam_handle_t* pamh = nullptr;
    int rc = pam_start(service, user, &conversation, &pamh);
    if (rc != PAM_SUCCESS) {
        snprintf(errText, errSize, "pam_start failed (%d)", rc);
        if (pamh) pam_end(pamh, rc);
        return errText;
    }
    const char* reason = nullptr;
    rc = pam_authenticate(pamh, 0);
    if (rc != PAM_SUCCESS) {
        snprintf(errText, errSize, "authenticate failed (pam,%d)", rc);
        reason = errText;
    } else {
        rc = pam_acct_mgmt(pamh, 0);
        if (rc != PAM_SUCCESS) {
            snprintf(errText, errSize, "pam_acct_mgmt failed (%d)", rc);
            reason = errText;
        }
    }
    pam_end(pamh, rc);
    return reason;
}

const char* zmAuthenticate(const char* validator, char* challenge, const char* user,
                           char* response) {
    if (!validator || strncmp(validator, "internal:PAM", 12) != 0)
        return authViaValidator(validator, challenge, user, response);

    thread_local char reason[kZmAuthReasonSize];
    char password[kMaxPassword + 1];
    bool fits = restorePassword(challenge ? challenge : "", response, password);
    const char* result = kBadResponse;
    if (fits) {
        // "internal:PAM:web" selects the service "web"; without a colon at index 12 the service is
        // "zembrel".
        const char* service = validator[12] == ':' ? validator + 13 : "zembrel";
        // An engine that dropped root asks its helper: PAM here could check only the
        // engine owner's own password.
        if (ZmAuthHelper* helper = ZmGetAuthHelper())
            result = helper->Check(service, user, password, reason, sizeof reason);
        else
            result = zmAuthViaPAM(service, user, password, reason, sizeof reason);
    }
    // Also reached when the response was too long, since restorePassword then leaves the bytes
    // restored so far in the buffer. result does not point into it.
    explicit_bzero(password, sizeof password);
    return result;
}
