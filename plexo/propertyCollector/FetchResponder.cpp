/*
 * Keeps the last fault reported to it and treats a result as fatal.
 */
#include "plexo/propertyCollector/FetchResponder.h"

#include "lattix/main/Panic.h"

namespace Plexo {

void FetchResponder::SetResult(Any*)
{
   LATTIX_NOT_REACHED();
}

void FetchResponder::SetFault(MethodFault* fault)
{
   fault_ = fault;
}

} // namespace Plexo
