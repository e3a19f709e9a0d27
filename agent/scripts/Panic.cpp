/*
 * Reports a fatal error and leaves through exit, so atexit handlers still run.
 */
#include "agent/scripts/Panic.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void Panic(const char* format, ...)
{
   va_list args;
   va_start(args, format);
   fputs("Panic: ", stderr);
   vfprintf(stderr, format, args);
   va_end(args);
   fflush(stderr);
   exit(1);
}
