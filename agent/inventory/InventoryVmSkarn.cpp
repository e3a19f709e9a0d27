// The VM's control-channel connection slot.
#include "agent/interfaces/InventoryObjects.h"
#include "agent/inventory/hal/SkarnSupport.h"

namespace Ivex {
namespace Inventory {

bool Vm::ConnectSkarn()
{
   if (skarnSupport) {
      return false;
   }
   skarnSupport = new SkarnSupport(this);
   return skarnSupport->Connect();
}

void Vm::DisconnectSkarn()
{
   skarnSupport = nullptr;
}

} // namespace Inventory
} // namespace Ivex
