#include "agent/cluster/ClusterLog.h"

namespace Ivex {
namespace Cluster {

Lattix::Service::Logger* GetClusterLogger()
{
   // Never released: the cluster code logs until the process ends.
   static Lattix::Service::Logger* logger =
      Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("Cluster").Detach();
   return logger;
}

std::string EscapePeerText(const std::string& text)
{
   static const char kHexDigits[] = "0123456789abcdef";
   std::string escaped;
   escaped.reserve(text.size());
   for (char character : text) {
      const unsigned char byte = static_cast<unsigned char>(character);
      if (byte < 0x20 || byte == 0x7f || byte == '\\') {
         escaped += "\\x";
         escaped += kHexDigits[byte >> 4];
         escaped += kHexDigits[byte & 0xf];
      } else {
         escaped += character;
      }
   }
   return escaped;
}

} // namespace Cluster
} // namespace Ivex
