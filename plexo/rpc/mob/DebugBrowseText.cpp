#include "plexo/rpc/mob/DebugBrowseText.h"

#include "lattix/http/Http.h"
#include "lattix/main/Format.h"

namespace Plexo {

const char* const SESSION_NONCE_FIELD = "quandrel-session-nonce";

namespace {

const char* const METHOD_PAGE_ADDRESS = "%1/?moid=%2&amp;method=%3";
const char* const METHOD_PAGE_ADDRESS_PANDL = "%1/?moid=%2&amp;method=%3&amp;pandl=1";

} // namespace

std::string EscapeForScriptAttribute(const std::string& text)
{
   std::string escaped;
   escaped.reserve(text.size() + 8);
   for (char octet : text) {
      switch (octet) {
      case '\\':
      case '\'':
         escaped += '\\';
         escaped += octet;
         break;
      case '\n':
         escaped += "\\n";
         break;
      case '\r':
         escaped += "\\r";
         break;
      case '%':
         escaped += "%25";
         break;
      default:
         escaped += octet;
         break;
      }
   }
   return Lattix::Http::HtmlEscape(escaped);
}

std::string MethodPageAddress(const std::string& basePath, const std::string& id, const std::string& methodName,
                              bool pandlMode)
{
   return Lattix::FormatToString(pandlMode ? METHOD_PAGE_ADDRESS_PANDL : METHOD_PAGE_ADDRESS, basePath,
                                 Lattix::Http::PercentEncode(id), Lattix::Http::PercentEncode(methodName));
}

} // namespace Plexo
