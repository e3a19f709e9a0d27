#include "plexo/propertyCollector/PropertyProviderMixin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/MoRef.h"
#include "tests/plexo/propertyCollector/PathTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace {

using Lattix::Ref;

// A provider whose lock is a write flag; it logs what reaches RecordOp.
class Provider : public Plexo::PropertyProviderMixin, public Lattix::ObjectImpl {
public:
   Provider(Plexo::ManagedObjectType* type, const std::string& id, bool cacheValues = false)
      : Plexo::PropertyProviderMixin(id, cacheValues), type_(type)
   {
   }

   Plexo::ManagedObjectType* GetManagedType() override { return type_; }
   void LockRead() override {}
   void LockWrite() override { writeLocked_ = true; }
   void Unlock() override
   {
      if (writeLocked_) {
         changesAtFlush = GetPendingChangeCount();
         BeforeWriteLockRelease();
      }
      writeLocked_ = false;
   }
   bool TryUpgrade() override { return false; }
   void Downgrade() override {}
   bool IsReadLocked() override { return writeLocked_; }
   bool IsWriteLocked() override { return writeLocked_; }
   bool IsNotLocked() override { return !writeLocked_; }
   bool NotifiesBeforeWriteLockRelease() override { return true; }

   void RecordOp(int32_t op, const std::string& path) override
   {
      recorded.emplace_back(op, path);
      Plexo::PropertyProviderMixin::RecordOp(op, path);
   }

   std::vector<std::pair<int32_t, std::string>> recorded;
   size_t changesAtFlush = 0;

private:
   Plexo::ManagedObjectType* type_;
   bool writeLocked_ = false;
};

class PropertyProviderMixinTest : public ::testing::Test {
protected:
   void SetUp() override { PathTestSupport::EnsureTypes(); }
};

TEST_F(PropertyProviderMixinTest, EachChangeKindReachesRecordOpWithItsCode)
{
   struct Case {
      std::function<void(Provider&)> record;
      int32_t op;
   };
   const Case cases[] = {
      {[](Provider& p) { p.RecordAdd("recentTask[\"t\"]"); }, 0},
      {[](Provider& p) { p.RecordRemove("recentTask[\"t\"]"); }, 1},
      {[](Provider& p) { p.RecordAssign("recentTask[\"t\"]"); }, 2},
   };
   for (const Case& c : cases) {
      Ref<Provider> provider(new Provider(PathTestSupport::MachineType(), "host-ops"));
      provider->LockWrite();
      c.record(*provider);
      provider->Unlock();
      ASSERT_EQ(1u, provider->recorded.size());
      EXPECT_EQ(c.op, provider->recorded[0].first);
      EXPECT_EQ("recentTask[\"t\"]", provider->recorded[0].second);
   }
   Ref<Provider> provider(new Provider(PathTestSupport::MachineType(), "host-ops"));
   EXPECT_TRUE(provider->RequiresWriteLock("name"));
}

TEST_F(PropertyProviderMixinTest, ChangesUnderAWriteHoldAreHandedOnWhenItEnds)
{
   Ref<Provider> provider(new Provider(PathTestSupport::MachineType(), "host-hold"));
   provider->LockWrite();
   provider->RecordAssign("name");
   provider->RecordAdd("tags[\"a\"]");
   EXPECT_EQ(2u, provider->GetPendingChangeCount());
   provider->Unlock();
   EXPECT_EQ(2u, provider->changesAtFlush);
   EXPECT_EQ(0u, provider->GetPendingChangeCount());
}

TEST_F(PropertyProviderMixinTest, TheReferenceIsMadeOnceFromTypeAndId)
{
   Ref<Provider> provider(new Provider(TypeOpsTest::GetHostType(), "host-ref", true));
   EXPECT_TRUE(provider->IsCacheOnRead());
   EXPECT_TRUE(provider->IsCacheValuesOnWrite());
   std::atomic<bool> go{false};
   Plexo::MoRef* seen[4] = {};
   std::vector<std::thread> threads;
   for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
         while (!go.load()) {
         }
         seen[i] = provider->GetMoRef().Get();
      });
   }
   go = true;
   for (std::thread& thread : threads) {
      thread.join();
   }
   Ref<Plexo::MoRef> moRef = provider->GetMoRef();
   ASSERT_NE(nullptr, moRef.Get());
   EXPECT_EQ(TypeOpsTest::GetHostType(), moRef->GetManagedType());
   EXPECT_EQ("host-ref", moRef->GetId());
   for (Plexo::MoRef* one : seen) {
      EXPECT_EQ(moRef.Get(), one);
   }

   Ref<Provider> typeless(new Provider(nullptr, "typeless"));
   EXPECT_EQ(nullptr, typeless->GetMoRef().Get());
}

} // namespace
