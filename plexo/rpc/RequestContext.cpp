/*
 * Keeps a thread's current request context in one thread-local slot: binding stores the pointer
 * there, and reading casts the stored object back, so an empty slot gives null.
 */
#include "plexo/rpc/RequestContext.h"

#include "lattix/posix/ThreadPosix.h"
#include "plexo/rpc/RpcConstants.h"

namespace Plexo {

Lattix::Ref<RequestContext> GetRequestContext()
{
   Lattix::Object* stored = Lattix::System::GetCurrentThread()->GetTlsObject(GetRequestContextTlsIndex());
   return Lattix::Ref<RequestContext>(dynamic_cast<RequestContext*>(stored));
}

void SetRequestContext(RequestContext* context)
{
   Lattix::System::GetCurrentThread()->SetTlsObject(GetRequestContextTlsIndex(), context);
}

} // namespace Plexo
