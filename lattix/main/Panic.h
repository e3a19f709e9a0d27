#pragma once

#include <cstdarg>

namespace Lattix {

// Ends the process: formats the message (C printf conventions, cut to
// 4095 bytes) and hands it to the system panic routine. Never returns.
[[noreturn]] void Panic(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void PanicV(const char* format, va_list arguments);

// Makes the C library's panic entry end in the framework's path.
void InstallPanicHandler();

namespace Detail {

// The path of a source file relative to the source tree, so that assertion
// texts do not depend on where the tree was checked out.
constexpr const char* SourcePath(const char* file)
{
   constexpr const char* self = __FILE__;
   constexpr const char* suffix = "lattix/main/Panic.h";
   int selfLength = 0;
   while (self[selfLength] != '\0') {
      ++selfLength;
   }
   int suffixLength = 0;
   while (suffix[suffixLength] != '\0') {
      ++suffixLength;
   }
   int rootLength = selfLength - suffixLength;
   if (rootLength <= 0) {
      return file;
   }
   for (int i = 0; i < rootLength; ++i) {
      if (file[i] != self[i]) {
         return file;
      }
   }
   return file + rootLength;
}

} // namespace Detail
} // namespace Lattix

#define LATTIX_SOURCE_PATH ::Lattix::Detail::SourcePath(__FILE__)

// A condition that must hold did not.
#define LATTIX_ASSERT(condition)                                           \
   do {                                                                    \
      if (!(condition)) {                                                  \
         ::Lattix::Panic("ASSERT %s:%d\n", LATTIX_SOURCE_PATH, __LINE__);  \
      }                                                                    \
   } while (0)

// Control reached code that must be unreachable.
#define LATTIX_NOT_REACHED() \
   ::Lattix::Panic("NOT_REACHED %s:%d\n", LATTIX_SOURCE_PATH, __LINE__)
