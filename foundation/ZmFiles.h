// Thin synchronous helpers over the file system: where the running program lives, whole-file
// reads (optionally only when changed), directory listing, removal and re-owning, and the
// test of a client-supplied path against a root.
//
// No state and no locks; any thread may call them. Descriptors are opened close-on-exec.
#pragma once

#include <list>
#include <string>

// Appends the directory of the running program ("/proc/self/exe" cut at its last "/").
// Returns 0, or -1 after appending "." when the link cannot be read.
int ZmJxGetAppDir(std::string& dir);

// Reads a whole file. When name is given and not empty, "/" and name are appended to path
// in place. The content is appended to out only when the file's modification time is later
// than newerThan (out is emptied first when newerThan > 0) and the time is stored in
// *mtimeOut; an older file is left unread and counts as success. Returns 0 or the system
// error number (EBADMSG for an empty file); with errorTextInOut a failure replaces out by
// the path, " - " and the reason ("Empty file" for an empty file).
int ZmReadFile(std::string& path, const char* name, std::string& out, bool errorTextInOut,
               long newerThan, long* mtimeOut);

// ZmGetDirectoryEntries flags.
enum : unsigned {
    kZmDirTakeDirs = 1,
    kZmDirTakeFiles = 2,
    kZmDirSortAscending = 4,
    kZmDirSortDescending = 8,  // wins over ascending
};

// Appends to names the entries of dir of the kinds flags select, in directory order; names
// beginning with "." are left out. With mtimes, exactly one modification time (0 when it
// cannot be read) is appended per name taken. Sorting (flags 4/8, byte order) covers the
// whole list; when mtimes pairs one-to-one with names it is reordered with them.
// Returns the number of names in the list; 0 when dir cannot be opened.
long ZmGetDirectoryEntries(const char* dir, std::list<std::string>& names, unsigned flags,
                           std::list<long>* mtimes);

// Removes a directory tree without following symbolic links; returns rmdir's result for
// the directory itself (0 or -1).
int ZmRemoveDirectory(const char* path);

// Changes owner and group of path and, when recursive, of everything below it; symbolic
// links are changed themselves, never followed.
void ZmChown(const char* path, unsigned uid, unsigned gid, bool recursive);

// True when path would lead outside root: an absolute path not inside root (or with no
// root), or ".." components that climb above the start.
bool zmChrootEscapeAttempt(const char* path, std::string* root);

// unlink's result.
int ZmRemoveFile(const char* path);
