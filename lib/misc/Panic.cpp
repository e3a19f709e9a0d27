#include "lib/misc/Panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "lib/lock/MXUser.h"
#include "lib/string/Str.h"

namespace {

std::atomic<PanicHandler> installedHandler{nullptr};

// The panic message buffer size of the framework's path, so both cut long texts alike.
constexpr size_t kMessageSize = 4096;

[[noreturn]] void WriteAndAbort(const char* format, va_list args)
{
   char message[kMessageSize];
   if (Str_Vsnprintf(message, sizeof message, format, args) < 0 && message[0] == '\0') {
      Str_Strcpy(message, "Panic: message could not be formatted\n", sizeof message);
   }
   size_t length = Str_Strnlen(message, sizeof message);
   size_t written = 0;
   while (written < length) {
      ssize_t result = write(STDERR_FILENO, message + written, length - written);
      if (result <= 0) {
         break;
      }
      written += static_cast<size_t>(result);
   }
   abort();
}

} // namespace

void Panic_SetHandler(PanicHandler handler)
{
   installedHandler.store(handler);
}

PanicHandler Panic_GetHandler()
{
   return installedHandler.load();
}

void Panic(const char* format, ...)
{
   MXUser_SetInPanic();
   va_list args;
   va_start(args, format);
   Panic_V(format, args);
}

void Panic_V(const char* format, va_list args)
{
   MXUser_SetInPanic();
   PanicHandler handler = installedHandler.load();
   if (handler != nullptr) {
      handler(format, args);
      abort();
   }
   WriteAndAbort(format, args);
}
