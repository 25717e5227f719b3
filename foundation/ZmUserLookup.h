// Looking users up in the system user database and giving up root privileges. Synchronous,
// reentrant (getpwnam_r / getpwuid_r), callable from any thread; ZmDropRootPrivileges changes
// the whole process and is called once, from start-up code, before threads are started.
#pragma once

#include <string>

bool ZmRunningAsRoot();

// 1 found (outputs that are given are filled), 0 no such user, -1 the look-up failed (logged
// at "NOTICE" when loudly, else at "DEBUG").
int ZmLookupUser(const char* login, unsigned* uid, unsigned* gid, std::string* home,
                 bool loudly);

// 0 with the login name of the effective user id, or -1.
int ZmGetProcessUser(std::string& login);

// Becomes the user `login` for good and changes into workDir. 0 when the process runs as that
// user and can no longer become root; -1 otherwise.
int ZmDropRootPrivileges(const char* login, const char* workDir);
