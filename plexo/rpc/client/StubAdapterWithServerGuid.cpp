#include "plexo/rpc/client/StubAdapterWithServerGuid.h"

#include <cstdint>
#include <cstdio>

#include "lattix/main/Panic.h"
#include "plexo/typeSystem/MoRef.h"

namespace Plexo {

namespace {

std::string ChooseServerGuid(const void* address)
{
   return UseFakeServerGuid() ? StubAdapterWithServerGuid::MakeFakeServerGuid(address) : std::string();
}

} // namespace

StubAdapterWithServerGuid::StubAdapterWithServerGuid()
   : serverGuid_(ChooseServerGuid(this)), serverGuidUsed_(false)
{
}

std::string StubAdapterWithServerGuid::GetServerGuid()
{
   serverGuidUsed_.store(true, std::memory_order_release);
   return serverGuid_;
}

std::string StubAdapterWithServerGuid::MakeFakeServerGuid(const void* address)
{
   uint64_t value = reinterpret_cast<uintptr_t>(address);
   uint64_t folded = ((value >> 48) ^ (value >> 56)) & 0xFF;
   value = (value & ~(0xFFULL << 48)) | folded << 48;
   char digits[17];
   std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
   // The top byte went into bits 48-55; its two digits are dropped.
   std::string guid = std::string("_") + (digits + 2);
   LATTIX_ASSERT(IsFakeServerGuid(guid));
   return guid;
}

} // namespace Plexo
