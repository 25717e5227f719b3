// A site validator program for the login tests. It restores the password from the credential
// the engine hands it (the marker character, then hex pairs XOR the challenge), as the engine's
// own PAM road does, and accepts only the logins it is given.
#pragma once

#include <string>

namespace zmtest {

// The program text; known is the body of a Python dictionary of login to password bytes,
// e.g. "\"ann\": b\"pw\"". Write it to a file and make that executable.
inline std::string SiteValidatorScript(const std::string& known)
{
    return "#!/usr/bin/python3\n"
           "import sys\n"
           "login, challenge, response = (sys.stdin.readline().rstrip(\"\\n\") for _ in range(3))\n"
           "digits = response[1:]\n"
           "password = bytes(int(digits[i:i + 2], 16) ^ ord(challenge[i // 2])\n"
           "                 for i in range(0, len(digits) - 1, 2))\n"
           "known = {" + known + "}\n"
           "sys.exit(0 if known.get(login) == password else 1)\n";
}

}  // namespace zmtest
