#include "plexo/rpc/client/StubAdapter.h"

#include "lattix/main/Exception.h"

namespace Plexo {

void StubAdapter::Reset(const Lattix::Exception*)
{
   throw Lattix::NotSupportedException();
}

void StubAdapter::Reset()
{
   Reset(nullptr);
}

} // namespace Plexo
