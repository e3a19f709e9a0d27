#include "plexo/rpc/mob/DebugActivationResponse.h"

#include <string>

#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/rpc/mob/DebugBrowsePage.h"

namespace Plexo {

namespace {

const char* const VOID_RESULT = "<p class=\"table-title\">Method Invocation Result: void</p>";

} // namespace

DebugActivationResponse::DebugActivationResponse(MoRef* reference, ManagedMethod* method,
                                                 Lattix::Http::Response* response, DebugBrowseRenderer* renderer,
                                                 const DebugFormValues& formValues)
   : reference_(reference), method_(method), response_(response), renderer_(renderer), formValues_(formValues)
{
}

void DebugActivationResponse::SetResult(Any* result)
{
   WritePage(result, result == nullptr);
}

void DebugActivationResponse::SetFault(MethodFault* fault)
{
   WritePage(fault, false);
}

void DebugActivationResponse::WritePage(const Any* result, bool voidResult)
{
   LATTIX_ASSERT(response_.Get() != nullptr);
   LATTIX_ASSERT(renderer_.Get() != nullptr);
   Lattix::Http::Response* response = response_.Get();
   response->SetContentType("text/html", "utf-8");
   WriteDebugPageHead(response);
   renderer_->RenderMethodPage(reference_.Get(), method_.Get(), result, response, &formValues_);
   if (voidResult) {
      response->Write(VOID_RESULT, static_cast<int32_t>(std::char_traits<char>::length(VOID_RESULT)));
   }
   WriteDebugPageEnd(response);
   response->Complete();
}

} // namespace Plexo
