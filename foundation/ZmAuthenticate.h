// The site password check behind dashboard logins: either Linux-PAM ("internal:PAM" or
// "internal:PAM:<service>") or a site validator program that reads the credential on its
// standard input and answers by its exit status. PAM is asked through the authentication
// helper when one is installed (foundation/ZmAuthHelper.h: an engine started as root), else
// in this process.
//
// Re-entrant: no shared state; several logins may be checked at once on different threads.
// The calling thread blocks until PAM or the validator program has answered.
#pragma once

#include <cstddef>

// Longest reason text written by the PAM road, terminating zero included.
constexpr size_t kZmAuthReasonSize = 64;

// Returns null when the credential is accepted, else a reason; a reason beginning with "-"
// is a plain rejection. The PAM reasons live in storage of the calling thread and stay valid
// until its next call; the others are constant texts. challenge and response may be written
// to (the restored password never stays in memory after the call).
const char* zmAuthenticate(const char* validator, char* challenge, const char* user,
                           char* response);

// Asks PAM's service to authenticate user with password and to check the account. Returns
// null on success, else errText (errSize bytes, at least kZmAuthReasonSize) with the reason.
const char* zmAuthViaPAM(const char* service, const char* user, const char* password,
                         char* errText, size_t errSize);
