#include "lattix/main/Panic.h"

#include "lattix/posix/CrashHandler.h"
#include "lib/lock/MXUser.h"
#include "lib/misc/Panic.h"
#include "lib/string/Str.h"

namespace Lattix {

namespace {

// On the panicking thread's stack: at most 4095 bytes and the NUL.
const size_t kPanicMessageSize = 4096;

void FrameworkPanicHandler(const char* format, va_list arguments)
{
   PanicV(format, arguments);
}

// Every fatal check of the C library ends in the framework's path from
// static initialisation on.
struct PanicHandlerInstaller {
   PanicHandlerInstaller() { InstallPanicHandler(); }
} panicHandlerInstaller;

} // namespace

void Panic(const char* format, ...)
{
   MXUser_SetInPanic();
   va_list arguments;
   va_start(arguments, format);
   PanicV(format, arguments);
}

void PanicV(const char* format, va_list arguments)
{
   MXUser_SetInPanic();
   char message[kPanicMessageSize];
   message[0] = '\0';
   // A message that does not fit is cut, never refused.
   Str_Vsnprintf(message, sizeof(message), format, arguments);
   System::SystemPanic(message);
}

void InstallPanicHandler()
{
   Panic_SetHandler(&FrameworkPanicHandler);
}

} // namespace Lattix
