/*
 * Every operation here ends in one helper that throws; being noreturn, it lets the two getters do
 * without a return statement.
 */
#include "common/YoxExtensibleMo.h"

#include "plexo/schema/PlexoCoreSchema.h"

namespace {

[[noreturn]] void ThrowNotSupported()
{
   Lattix::Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
   fault->Throw();
}

} // namespace

Lattix::Ref<Plexo::DataArrayBase> YoxExtensibleMo::GetValue()
{
   ThrowNotSupported();
}

Lattix::Ref<Plexo::DataArrayBase> YoxExtensibleMo::GetAvailableField()
{
   ThrowNotSupported();
}

void YoxExtensibleMo::SetCustomValue(const std::string&, const std::string&)
{
   ThrowNotSupported();
}
