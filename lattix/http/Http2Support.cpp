/*
 * Keeps credentials out of the HTTP/2 log lines by masking field values, and picks the thread pool
 * on which completions run.
 */
#include "lattix/http/Http2Support.h"

#include "lattix/http/HttpSession.h"
#include "lattix/main/App.h"
#include "lattix/main/StringUtils.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Http {

std::string Http2LoggedFieldValue(const std::string& name, const std::string& value)
{
   static const char* const kHiddenFields[] = {"authorization", "proxy-authorization", "cookie",
                                               "set-cookie", "quandrel-csrf-token"};
   for (const char* hidden : kHiddenFields) {
      if (CompareNoCase(hidden, name) == 0) {
         return "(hidden)";
      }
   }
   // The CSRF header's name comes from the session map, so it cannot sit in the fixed list. Both
   // tests ignore case, as HTTP field names do.
   if (CompareNoCase(GetHttpSessionMap().GetCsrfHeaderName(), name) == 0) {
      return "(hidden)";
   }
   return value;
}

System::ThreadPool* Http2ThreadPool()
{
   System::ThreadPool* pool = System::GetThreadPool();
   return pool != nullptr ? pool : Service::GetApp()->GetThreadPool();
}

} // namespace Http
} // namespace Lattix
