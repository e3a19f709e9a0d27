#pragma once

#include <cstdarg>
#include <cstddef>

// Bounded string functions over caller-owned buffers. Sizes count the terminating NUL. The
// printers use the library's own format dialect (lib/string/Format.h), not the C library's.
// Copies and prints that do not fit end the process ("Buffer too small") instead of truncating;
// callers that tolerate truncation use Str_Snprintf and test for -1.

// The output length when it fits (length < size); -1 when cut (at a UTF-8 boundary) or failed.
int Str_Snprintf(char* buffer, size_t size, const char* format, ...)
   __attribute__((format(printf, 3, 4)));
int Str_Vsnprintf(char* buffer, size_t size, const char* format, va_list args);

// As Str_Snprintf, but an output that does not fit is fatal.
int Str_Sprintf(char* buffer, size_t size, const char* format, ...)
   __attribute__((format(printf, 3, 4)));

// A new heap string (release with free), or null when formatting or allocation fails.
char* Str_Asprintf(size_t* length, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* Str_Vasprintf(size_t* length, const char* format, va_list args);
// As above; a null result is fatal.
char* Str_SafeAsprintf(size_t* length, const char* format, ...)
   __attribute__((format(printf, 2, 3)));
char* Str_SafeVasprintf(size_t* length, const char* format, va_list args);

char* Str_Strcpy(char* destination, const char* source, size_t size);
char* Str_Strcat(char* destination, const char* source, size_t size);
char* Str_Strncat(char* destination, size_t size, const char* source, size_t n);

size_t Str_Strnlen(const char* string, size_t n);
// The needle within the first n bytes of the buffer (a NUL ends the range earlier), or null.
char* Str_Strnstr(const char* buffer, const char* needle, size_t n);

// ASCII letters only; bytes of multi-byte characters stay as they are.
char* Str_ToLower(char* string);
char* Str_ToUpper(char* string);
