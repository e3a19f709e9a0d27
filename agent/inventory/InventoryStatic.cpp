#include "agent/inventory/InventoryStatic.h"

#include "agent/interfaces/InventoryManager.h"

namespace Ivex {
namespace Inventory {

namespace {

// Made on first use and never destroyed: the module's files use it until the
// process ends.
Lattix::Ref<InventoryManager>& ManagerReference()
{
   static Lattix::Ref<InventoryManager>* reference = new Lattix::Ref<InventoryManager>();
   return *reference;
}

} // namespace

Lattix::Ref<InventoryManager> GetInventoryManager()
{
   return ManagerReference();
}

void SetInventoryManager(const Lattix::Ref<InventoryManager>& manager)
{
   ManagerReference() = manager;
}

} // namespace Inventory
} // namespace Ivex
