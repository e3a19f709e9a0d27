#pragma once

#include <atomic>
#include <string>

#include "plexo/rpc/client/StubAdapter.h"

namespace Plexo {

// A stub adapter that knows the GUID of its server.
class StubAdapterWithServerGuid : public virtual StubAdapter {
public:
   // Also records that the GUID was handed out.
   std::string GetServerGuid() override;
   bool IsServerGuidUsed() const { return serverGuidUsed_.load(std::memory_order_acquire); }

   // "_" and the last 14 of the 16 hexadecimal digits of the address whose
   // bits 48-55 are exclusive-ored with bits 56-63 (so they are not lost).
   static std::string MakeFakeServerGuid(const void* address);

protected:
   // Empty, or with "plexo/MoRef/useFakeServerGuid" on, the fake GUID of this
   // adapter's address; the reference table must be initialised.
   StubAdapterWithServerGuid();
   ~StubAdapterWithServerGuid() override = default;

private:
   const std::string serverGuid_;
   std::atomic<bool> serverGuidUsed_;
};

} // namespace Plexo
