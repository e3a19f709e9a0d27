/*
 * Answers with one constant HTML page, the same bytes for each caller. A single routine puts the
 * page out to whichever writer it is given, the response itself or one that counts, so the length
 * told for HEAD comes from the very texts that GET sends.
 */
#include "plexo/soap/service/LogoutPage.h"

#include <cstring>

#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "lattix/main/Ref.h"
#include "plexo/soap/service/CountingWriter.h"

namespace Plexo {
namespace Soap {
namespace Service {

namespace {

const char LOGOUT_PAGE_DOCTYPE[] =
   "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
   " \"http://www.w3.org/TR/html4/loose.dtd\">";
const char LOGOUT_PAGE_HTML[] =
   "<html>\n"
   "<head><title>Please close your browser's windows</title></head>\n"
   "<body>\n"
   " <h2>\n"
   "  Please close your browser's windows to complete the logout process.\n"
   " </h2>\n"
   " <br/>\n"
   " This may be necessary to prevent your browser from keeping login data in memory.\n"
   "</body>\n"
   "</html>\n";

void WritePage(Lattix::Writer* writer)
{
   // The strlen lengths keep the terminating NUL out of the page. The doctype has no line break at
   // its end, so the opening html tag follows it on the same line.
   writer->Write(LOGOUT_PAGE_DOCTYPE, static_cast<int32_t>(strlen(LOGOUT_PAGE_DOCTYPE)));
   writer->Write(LOGOUT_PAGE_HTML, static_cast<int32_t>(strlen(LOGOUT_PAGE_HTML)));
}

} // namespace

void SendLogoutPage(Lattix::Service::Logger* logger, Lattix::Http::Request* request,
                    Lattix::Http::Response* response, bool bodyWanted)
{
   response->SetContentType("text/html", "");
   if (bodyWanted) {
      WritePage(response);
   } else {
      // Counted at run time, so an edit to the page texts cannot leave a stale length behind.
      Lattix::Ref<Lattix::CountingWriter> counter(new Lattix::CountingWriter);
      WritePage(counter.Get());
      response->SetContentLength(counter->GetCount());
   }
   response->Complete();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_TRIVIA)) {
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_TRIVIA, "Sent OK response for %1 %2",
                                   bodyWanted ? "GET" : "HEAD", request->GetUri());
   }
}

} // namespace Service
} // namespace Soap
} // namespace Plexo
