#include "common/YoxQavResourcePool.h"

#include <string>

#include "common/YoxLog.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/DataArray.h"

namespace YoxQav {

namespace {

using Lattix::Service::Logger;
using Zeb::Host::SystemResourceInfo;
using PoolRef = Lattix::Ref<SystemResourceInfo>;

const char kParentPath[] = "host/zeb/halden";

const std::string& AgentPath()
{
   static const std::string path = std::string(kParentPath) + "/ovo";
   return path;
}

template <typename... Arguments>
void LogAt(int32_t level, const char* format, const Arguments&... arguments)
{
   Logger* logger = YoxLog::GetQavLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

[[noreturn]] void Raise(const std::string& reason)
{
   Lattix::Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
   fault->SetReason(reason);
   throw Plexo::Fault::SystemError::Exception(fault.Get());
}

// The pools on the way down to the agent's. The tree's child lists are emptied
// on writing, so the pools are held here, not through the tree.
struct Hierarchy {
   PoolRef agentPool;
   PoolRef parent;
   PoolRef grandparent;
};

SystemResourceInfo* ChildOnAgentPath(const SystemResourceInfo* pool)
{
   const Plexo::DataArray<SystemResourceInfo>* children = pool->GetChild();
   if (children == nullptr) {
      return nullptr;
   }
   for (int32_t i = 0; i < children->GetLength(); ++i) {
      SystemResourceInfo* child = children->GetAt(i);
      if (child != nullptr && AgentPath().compare(0, child->GetKey().size(), child->GetKey()) == 0) {
         return child;
      }
   }
   return nullptr;
}

Hierarchy FindHierarchy(SystemResourceInfo* root)
{
   Hierarchy found;
   PoolRef previous;
   PoolRef current(root);
   while (current->GetKey() != AgentPath()) {
      PoolRef child(ChildOnAgentPath(current.Get()));
      if (child.IsNull()) {
         LogAt(Lattix::Service::LOG_ERROR, "System res pool %1 doesn't have child %2", current->GetKey(),
               AgentPath());
         Raise("Cannot find system resource pool " + AgentPath());
      }
      if (current->GetKey() == kParentPath) {
         found.grandparent = previous;
      }
      found.parent = current;
      previous = current;
      current = child;
   }
   found.agentPool = current;
   return found;
}

void CheckHierarchy(const Hierarchy& found)
{
   std::string missing;
   if (found.agentPool.IsNull()) {
      missing += " ovoRP is null";
   }
   if (found.parent.IsNull()) {
      missing += " parentRP is null";
   }
   if (found.grandparent.IsNull()) {
      missing += " grandparentRP is null";
   }
   if (!missing.empty()) {
      LogAt(Lattix::Service::LOG_ERROR, "Cannot find ovo memory hierarchy in system resource pool");
      Raise("Could not find ovo memory hierarchy in system resource pool." + missing);
   }
   if (found.parent->GetConfig() == nullptr || found.agentPool->GetConfig() == nullptr) {
      LogAt(Lattix::Service::LOG_ERROR, "Resource config spec is null for %1 or parent", AgentPath());
      Raise("Resource config spec is null for " + AgentPath());
   }
}

// A pool's memory allocation; one the host sent without it ends the call like
// the other gaps in the tree.
Zeb::ResourceAllocationInfo* MemoryOf(const SystemResourceInfo* pool)
{
   const Zeb::ResourceConfigSpec* config = pool->GetConfig();
   Zeb::ResourceAllocationInfo* memory = config == nullptr ? nullptr : config->GetMemoryAllocation();
   if (memory == nullptr) {
      LogAt(Lattix::Service::LOG_ERROR, "Memory allocation is null for %1", pool->GetKey());
      Raise("Memory allocation is null for " + pool->GetKey());
   }
   return memory;
}

int64_t LimitOf(const Zeb::ResourceAllocationInfo* memory)
{
   return memory->IsSetLimit() ? memory->GetLimit() : 0;
}

// Writes the pool without its children. A failure is logged with the error
// after the other arguments and raised with the reason.
template <typename... Arguments>
void WritePool(const ResourcePoolUpdate& update, SystemResourceInfo* pool, const std::string& reason,
               const char* failureFormat, const Arguments&... arguments)
{
   pool->SetChild(SystemResourceInfo::CreateArray());
   try {
      update(pool);
   } catch (const Lattix::Exception& error) {
      LogAt(Lattix::Service::LOG_ERROR, failureFormat, arguments..., error);
      Raise(reason);
   }
}

} // namespace

void ConfigureOvoResourcePool(SystemResourceInfo* root, int64_t requiredLimit, const ResourcePoolUpdate& update)
{
   if (root == nullptr) {
      LogAt(Lattix::Service::LOG_ERROR, "System resource is null");
      Raise("System resource is null");
   }
   Hierarchy found = FindHierarchy(root);
   CheckHierarchy(found);

   Zeb::ResourceAllocationInfo* parentMemory = MemoryOf(found.parent.Get());
   Zeb::ResourceAllocationInfo* agentMemory = MemoryOf(found.agentPool.Get());
   const int64_t parentLimit = LimitOf(parentMemory);
   const int64_t ovoLimit = LimitOf(agentMemory);
   const int64_t shortfall = requiredLimit - ovoLimit;
   if (shortfall <= 0) {
      LogAt(Lattix::Service::LOG_VERBOSE, "Ovo RP has correct memory limit (%1). Parent RP (%2: %3)", ovoLimit,
            kParentPath, parentLimit);
      return;
   }

   SystemResourceInfo* grandparent = found.grandparent.Get();
   if (grandparent != root) {
      Zeb::ResourceAllocationInfo* memory = MemoryOf(grandparent);
      if (LimitOf(memory) >= 0) {
         const std::string& key = grandparent->GetKey();
         LogAt(Lattix::Service::LOG_WARNING, "Need to set memory limit for %1 as unlimited", key);
         memory->SetLimit(-1);
         WritePool(update, grandparent, "Cannot set memory limit for " + key + " to unlimited. ",
                   "Cannot set memory limit for %1 to unlimited. HA may not configure on the host: %2", key);
      }
   }

   if (parentLimit >= 0) {
      const int64_t newLimit = parentLimit + shortfall;
      LogAt(Lattix::Service::LOG_INFO, "Need to increase memory res and limit for %1 from %2 to %3", kParentPath,
            parentLimit, newLimit);
      parentMemory->SetReservation(newLimit);
      parentMemory->SetLimit(newLimit);
      WritePool(update, found.parent.Get(),
                Lattix::FormatToString("Cannot increase memory reservation and limit for %1 from %2 to %3",
                                       kParentPath, parentLimit, newLimit),
                "Cannot increase memory reservation and limit for %1 from %2 to %3. HA may not configure on the "
                "host: %4",
                kParentPath, parentLimit, newLimit);
   }

   LogAt(Lattix::Service::LOG_INFO, "Need to increase memory limit for %1 from %2 to %3", AgentPath(), ovoLimit,
         requiredLimit);
   agentMemory->SetLimit(requiredLimit);
   WritePool(update, found.agentPool.Get(),
             Lattix::FormatToString("Cannot increase memory limit for %1 from %2 to %3", AgentPath(), ovoLimit,
                                    requiredLimit),
             "Cannot increase memory limit for %1 from %2 to %3. HA may not configure on the host: %4", AgentPath(),
             ovoLimit, requiredLimit);
}

} // namespace YoxQav
