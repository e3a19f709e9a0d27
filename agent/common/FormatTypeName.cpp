#include "agent/common/FormatTypeName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

#include "lattix/main/Writer.h"

namespace {

void WriteText(Lattix::Writer* writer, const char* text)
{
   writer->Write(text, static_cast<int32_t>(strlen(text)));
}

const char* DemangleFailure(int status)
{
   switch (status) {
   case -1:
      return "(Demangle: memory allocation error)";
   case -2:
      return "(Demangle: invalid mangled name)";
   case -3:
      return "(Demangle: invalid arguments)";
   default:
      return "(Demangle: unknown error)";
   }
}

void WriteDemangled(Lattix::Writer* writer, const uint64_t* value, const char* /*conversion*/)
{
   const char* mangled = reinterpret_cast<const char*>(static_cast<uintptr_t>(*value));
   if (mangled == nullptr) {
      WriteText(writer, "(Demangle: null symbol)");
      return;
   }
   int status = 0;
   char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
   if (status != 0 || demangled == nullptr) {
      WriteText(writer, DemangleFailure(status));
      free(demangled);
      return;
   }
   WriteText(writer, demangled);
   free(demangled);
}

} // namespace

namespace Ivex {

Lattix::FormatArg FormatTypeName(const char* mangledName)
{
   return Lattix::FormatArg::Custom(&WriteDemangled, mangledName);
}

} // namespace Ivex
