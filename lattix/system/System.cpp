/*
 * Builds log file paths from the configuration, resolves paths through the C library and checks
 * text for well-formed UTF-8.
 */
#include "lattix/system/System.h"

#include <stdlib.h>

#include <cstdint>

#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lib/misc/CodeSetConvert.h"

namespace Lattix {
namespace System {

namespace {

constexpr const char* DEFAULT_LOG_DIRECTORY = "/var/log/quandrel/";

} // namespace

std::string GetDefaultLogPath(const std::string& name)
{
   // The setting is read through the application object, so earlier callers get the built-in
   // directory.
   if (!Service::IsAppInitialized()) {
      return DEFAULT_LOG_DIRECTORY + name;
   }
   std::string directory = DEFAULT_LOG_DIRECTORY;
   Ref<Service::Config::View> root;
   Service::GetApp()->GetConfig()->GetRootView(root);
   root->Get("defaultLogPath", directory);
   // A missing slash is added before name: "/data/logs" and "a.log" give "/data/logs/a.log".
   if (directory.empty() || directory.back() != '/') {
      directory += '/';
   }
   return directory + name;
}

std::string GetRealPath(const std::string& path)
{
   // Given a null buffer, realpath allocates the result, which has to be freed here once copied.
   char* resolved = realpath(path.c_str(), nullptr);
   if (resolved == nullptr) {
      throw SystemException();
   }
   std::string text(resolved);
   free(resolved);
   return text;
}

bool IsValidUtf8(const std::string& text)
{
   return CodeSet_IsWellFormedUtf8Bytes(reinterpret_cast<const unsigned char*>(text.data()),
                                        text.size());
}

} // namespace System
} // namespace Lattix
