#pragma once

#include <cstddef>
#include <cstdio>

// Results of StdIO_NextLine.
enum StdIOResult {
   StdIO_Error = 0,    // errno tells why
   StdIO_EOF = 1,      // the stream ended before any character
   StdIO_Success = 2,
};

// Reads one line of any length: "\n", "\r\n" and a lone "\r" end it and are not kept. The line
// is a new NUL-terminated string (release with free). With a maximum (0 for none), a line must
// be shorter than it, or the call fails with E2BIG. lengthOut may be null.
StdIOResult StdIO_NextLine(FILE* stream, char** lineOut, size_t maximumLength, size_t* lengthOut);
