#pragma once

#include <cstdint>
#include <sys/types.h>

// Uniquely named temporary files and directories, and the effective user's private temporary
// directory "quandrel-<user>" (mode 0700) inside a base directory: the preference
// "tmpDirectory", TMPDIR, "/tmp", "~", the current directory or "/".

// The name for a number (a new heap string).
using FileTempNameMaker = char* (*)(uint32_t number, void* data);

// A descriptor (files), 0 (directories) or -1; the new path is handed out. Files get odd
// numbers, directories even ones.
int File_MakeTempCore(const char* directory, bool createFile, bool privateDirectory,
                      FileTempNameMaker nameMaker, void* data, char** path);
int File_MakeTempWithNamer(const char* directory, bool createFile, FileTempNameMaker nameMaker,
                           void* data, char** path);
// "%s%u" of the prefix (a const char*) and the number; null for a null prefix.
char* FileTempNumberedName(uint32_t number, void* prefix);
int File_MakeTempInDir(const char* directory, const char* prefix, char** path);
// An absolute tag gives the directory and the prefix; otherwise the private temporary
// directory with the tag (or "quandrel") as prefix.
int File_MakeTempEx(const char* tag, char** path);

// The private temporary directory, shared or per process (a new heap string), or null.
char* FileGetTmpDir(bool usePreference, bool perProcess);
char* File_SafeTempDir(bool usePreference);

bool FileDirWritableByUser(const char* path);
// True when the directory could be created with mode 0700, or exists as a directory of that
// owner whose mode (set-group-id ignored) is 0700.
bool FileEnsurePrivateDir(const char* path, uid_t uid);
char* FilePrivateSubdir(const char* directory, const char* name);
