#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/YoxMoBase.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/types/Type.h"

namespace OvoTest {

inline Plexo::ManagedObjectType* AsManagedType(Plexo::Type* type)
{
   return dynamic_cast<Plexo::ManagedObjectType*>(type);
}

// A served object of a given managed type on the library's mutexed base. It
// counts the flushes its lock asks for and reports the values it was given as
// its journal's statistics.
class TestServedObject : public YoxMoMutexed {
public:
   TestServedObject(Plexo::Type* type, const std::string& id, int32_t lockRank = 5, bool mutexFlag = true,
                    bool cacheWish = true)
      : YoxMoMutexed(id, lockRank, mutexFlag, cacheWish), type_(AsManagedType(type))
   {
   }

   Plexo::ManagedObjectType* GetManagedType() override { return type_; }

   void BeforeWriteLockRelease() override
   {
      ++flushes;
      changesAtLastFlush = GetPendingChangeCount();
      YoxMoBase::BeforeWriteLockRelease();
   }

   void ReportStats(Lattix::PerfCounter::LwStatsBuilder& builder) override
   {
      for (const auto& value : reported) {
         builder.AddCounter(value.first, value.second);
      }
   }

   int32_t flushes = 0;
   size_t changesAtLastFlush = 0;
   std::vector<std::pair<std::string, int64_t>> reported;

private:
   Plexo::ManagedObjectType* type_;
};

} // namespace OvoTest
