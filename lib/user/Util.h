#pragma once

#include <cstddef>

// Allocation that callers need not check: a failure ends the process naming the caller's source
// location (pass __FILE__ and __LINE__), with the bug number when it is not -1. Blocks are
// released with free.
void* Util_MustMalloc(size_t size, int bugNumber, const char* file, int line);
void* Util_MustCalloc(size_t count, size_t size, int bugNumber, const char* file, int line);
char* Util_MustStrdup(const char* string, int bugNumber, const char* file, int line);
// Copies up to the first NUL or n bytes and terminates the copy.
char* Util_MustStrndup(const char* bytes, size_t n, int bugNumber, const char* file, int line);

// Frees count entries (a negative count: every entry up to the first null one), then the list.
void Util_FreeStringList(char** list, int count);

// For texts that held secrets.
void Util_WipeBytes(void* block, size_t size);
void Util_WipeFreeString(char* string);
