#pragma once

#include <cstddef>

// Texts of error numbers, computed once per number and kept for the life of the process: the
// returned pointers are never freed or changed, and can be mapped back to their numbers.

// The number -1 is a programming error. errno is left as it was.
const char* Err_ErrnoText(int number);
const char* Err_CurrentErrnoText();

// The number of a text pointer handed out by Err_ErrnoText, or -1 (a copy is not recognised).
int Err_TextToErrno(const char* text);
// The number whose text equals the given one, or -1; logs when the pointer is a copy.
int Err_String2ErrnoDebug(const char* text);

// The platform's text of the number (strerror_r), in the buffer or static storage.
const char* ErrStrerror(int number, char* buffer, size_t size);
