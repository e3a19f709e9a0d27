#include "common/YoxPlexo.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "common/YoxMoBase.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "lattix/main/StaticInit.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/LwStatsBuilderImpl.h"
#include "lattix/system/RWLockGuard.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestServedObject.h"

namespace {

using Lattix::Ref;
using OvoTest::TestServedObject;

Ref<TestServedObject> NewServed(Plexo::Type* type, const std::string& id)
{
   return Ref<TestServedObject>(new TestServedObject(type, id));
}

Ref<Plexo::MoRef> MoRefOf(Plexo::Type* type, const std::string& id)
{
   return Plexo::MoRef::Create(OvoTest::AsManagedType(type), id);
}

bool Unregister(TestServedObject* object)
{
   Lattix::System::WriteLockGuard guard(object);
   return YoxPlexo::UnregisterManagedObject(object);
}

// A second class of provider, so that the report shows classes apart.
class OtherServedObject : public TestServedObject {
public:
   using TestServedObject::TestServedObject;
};

class UserData : public Lattix::SessionAuthData, public Lattix::ObjectImpl {
public:
   explicit UserData(const std::string& user) : user_(user) {}
   std::string GetUserName() override { return user_; }
   void CollectStats(Lattix::PerfCounter::LwStatsBuilder&) override {}
   void OnSessionClosed() override {}

private:
   std::string user_;
};

class YoxPlexoTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }
};

TEST_F(YoxPlexoTest, ARegisteredObjectIsFoundUntilItIsUnregistered)
{
   Ref<TestServedObject> object = NewServed(Zeb::Task::GetStaticType(), "task-reg");
   YoxPlexo::RegisterManagedObjectById(object.Get());
   EXPECT_EQ(YoxMoBase::REGISTERED, object->GetRegistrationState());
   Ref<Plexo::ManagedObject> found;
   ASSERT_TRUE(YoxPlexo::ResolveMoRef(object->GetMoRef().Get(), found));
   EXPECT_EQ(static_cast<Plexo::ManagedObject*>(object.Get()), found.Get());

   EXPECT_TRUE(Unregister(object.Get()));
   EXPECT_EQ(YoxMoBase::DESTROYED, object->GetRegistrationState());
   EXPECT_FALSE(YoxPlexo::ResolveMoRef(object->GetMoRef().Get(), found));
   EXPECT_EQ(nullptr, found.Get());
}

TEST_F(YoxPlexoTest, LookupsAnswerOnlyForTheReferencesTypeOrItsBases)
{
   Ref<TestServedObject> host = NewServed(Zeb::HostSystem::GetStaticType(), "host-lookup");
   YoxPlexo::RegisterManagedObjectById(host.Get());
   struct Case {
      Plexo::Type* type;
      std::string id;
      bool resolved;
      bool found;
   };
   const Case cases[] = {
      {Zeb::HostSystem::GetStaticType(), "host-lookup", true, true},
      {Zeb::ManagedEntity::GetStaticType(), "host-lookup", true, true},
      {Zeb::ExtensibleManagedObject::GetStaticType(), "host-lookup", true, true},
      {Zeb::Task::GetStaticType(), "host-lookup", true, false},
      {Zeb::HostSystem::GetStaticType(), "host-missing", false, false},
   };
   for (const Case& c : cases) {
      Ref<Plexo::MoRef> moRef = MoRefOf(c.type, c.id);
      Ref<Plexo::ManagedObject> out = host.Get();
      EXPECT_EQ(c.resolved, YoxPlexo::ResolveMoRef(moRef.Get(), out)) << moRef->ToString();
      out = host.Get();
      EXPECT_EQ(c.found, YoxPlexo::LookupMoRef(moRef.Get(), out)) << moRef->ToString();
      EXPECT_EQ(c.found, out.Get() != nullptr) << moRef->ToString();
      EXPECT_EQ(c.found, YoxPlexo::TryGetObject(moRef.Get(), out)) << moRef->ToString();
   }
   Ref<Plexo::ManagedObject> out = host.Get();
   EXPECT_FALSE(YoxPlexo::LookupMoRef(nullptr, out));
   EXPECT_EQ(nullptr, out.Get());
   EXPECT_TRUE(Unregister(host.Get()));
}

TEST_F(YoxPlexoTest, GettingAMissingObjectThrowsNotFoundWithTheReference)
{
   Ref<Plexo::MoRef> moRef = MoRefOf(Zeb::Task::GetStaticType(), "task-nowhere");
   Ref<Plexo::ManagedObject> out;
   try {
      YoxPlexo::GetObjectOrThrow(moRef.Get(), out);
      ADD_FAILURE() << "no fault";
   } catch (const Plexo::Fault::ManagedObjectNotFound::Exception& e) {
      const auto* fault = dynamic_cast<const Plexo::Fault::ManagedObjectNotFound*>(e.GetFault());
      ASSERT_NE(nullptr, fault);
      EXPECT_EQ(moRef.Get(), fault->GetObj());
   }
   Ref<TestServedObject> task = NewServed(Zeb::Task::GetStaticType(), "task-nowhere");
   YoxPlexo::RegisterManagedObjectById(task.Get());
   YoxPlexo::GetObjectOrThrow(moRef.Get(), out);
   EXPECT_EQ(static_cast<Plexo::ManagedObject*>(task.Get()), out.Get());
   EXPECT_TRUE(Unregister(task.Get()));
}

TEST_F(YoxPlexoTest, TheSessionUserIsTheRealUserOrNone)
{
   EXPECT_EQ("<no user>", YoxPlexo::GetSessionUserName(nullptr));
   Ref<Lattix::Session> session;
   Lattix::CreateSession("session-user-test", -1, session);
   EXPECT_EQ("<no user>", YoxPlexo::GetSessionUserName(session.Get()));
   session->SetSessionObject("otherUser", new UserData("nobody"));
   EXPECT_EQ("<no user>", YoxPlexo::GetSessionUserName(session.Get()));
   session->SetSessionObject("realUser", new UserData("operator"));
   EXPECT_EQ("operator", YoxPlexo::GetSessionUserName(session.Get()));
   session->CloseSession();
}

int64_t Total(Lattix::PerfCounter::LwStatsBuilderImpl& builder, const std::string& path)
{
   auto found = builder.GetAccumulators().find(path);
   if (found == builder.GetAccumulators().end()) {
      ADD_FAILURE() << "no " << path;
      return -1;
   }
   return static_cast<Lattix::PerfCounter::LwCounter*>(found->second.Get())->GetTotal();
}

TEST_F(YoxPlexoTest, TheReportCountsObjectsPerClassAndAddsUpTheirValues)
{
   Ref<TestServedObject> first = NewServed(Zeb::Task::GetStaticType(), "stats-1");
   Ref<TestServedObject> second = NewServed(Zeb::Task::GetStaticType(), "stats-2");
   Ref<TestServedObject> other(new OtherServedObject(Zeb::HostSystem::GetStaticType(), "stats-host"));
   first->reported = {{"NumJournalEntries", 3}, {"TotalEntryVersions", 5}, {"TotalSize", 100},
                      {"Overflows", 1},         {"ERPVersionMappingCount", 2}, {"ERPVersionsSize", 40},
                      {"#info", 10},            {"Unknown", 1000}};
   second->reported = {{"NumJournalEntries", 4}, {"TotalSize", 50}, {"ERPOverflows", 2}, {"#info", 20},
                       {"#state", 7}};
   other->reported = {{"NumJournalEntries", 11}};
   for (TestServedObject* object : {first.Get(), second.Get(), other.Get()}) {
      YoxPlexo::RegisterManagedObjectById(object);
   }

   Lattix::PerfCounter::LwStatsBuilderImpl builder;
   YoxPlexo::ReportManagedObjectStats(builder);

   const std::string tasks = "/Class='" + Lattix::GetTypeName(typeid(TestServedObject)) + "'/";
   const std::string hosts = "/Class='" + Lattix::GetTypeName(typeid(OtherServedObject)) + "'/";
   struct Case {
      std::string path;
      int64_t total;
   };
   const Case cases[] = {
      {tasks + "InstanceCount", 2},
      {tasks + "PropJournalStats/JournalEntriesCount", 7},
      {tasks + "PropJournalStats/JournalEntryVersionsCount", 5},
      {tasks + "PropJournalStats/JournalSize", 150},
      {tasks + "ERProviderMixin/VersionMappingCount", 2},
      {tasks + "ERProviderMixin/VersionsSize", 40},
      {tasks + "Property='info'/TotalCacheSize", 30},
      {tasks + "Property='state'/TotalCacheSize", 7},
      {hosts + "InstanceCount", 1},
      {hosts + "PropJournalStats/JournalEntriesCount", 11},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.total, Total(builder, c.path)) << c.path;
   }
   // Other tests' objects may still be registered: the totals include theirs.
   int64_t classes = Total(builder, "/EntryCount");
   EXPECT_GE(classes, 2);
   EXPECT_EQ(classes, Total(builder, "/PropJournalStats/TotalCount"));
   EXPECT_GE(Total(builder, "/PropJournalStats/TotalJournalEntriesCount"), 18);
   EXPECT_GE(Total(builder, "/PropJournalStats/TotalOverflows"), 1);
   EXPECT_GE(Total(builder, "/ERProviderMixin/TotalOverflows"), 2);
   EXPECT_GE(Total(builder, "/ERProviderMixin/TotalVersionsSize"), 40);

   for (TestServedObject* object : {first.Get(), second.Get(), other.Get()}) {
      EXPECT_TRUE(Unregister(object));
   }
}

TEST_F(YoxPlexoTest, BrokenRegistrationRulesAreFatal)
{
   struct Case {
      const char* name;
      void (*body)();
      const char* expected;
   };
   const Case cases[] = {
      {"empty id", [] { YoxPlexo::RegisterManagedObjectById(NewServed(Zeb::Task::GetStaticType(), "").Get()); },
       "ASSERT common/YoxPlexo.cpp:[0-9]+"},
      {"id with a slash",
       [] { YoxPlexo::RegisterManagedObjectById(NewServed(Zeb::Task::GetStaticType(), "a/b").Get()); },
       "ASSERT common/YoxPlexo.cpp:[0-9]+"},
      {"same object twice",
       [] {
          Ref<TestServedObject> object = NewServed(Zeb::Task::GetStaticType(), "dup-1");
          YoxPlexo::RegisterManagedObjectById(object.Get());
          YoxPlexo::RegisterManagedObjectById(object.Get());
       },
       "\\[YoxPlexo\\] Double register of key: 'dup-1' and name: ''(.|\n)*NOT_REACHED common/YoxPlexo.cpp:[0-9]+"},
      {"second object under a key in use",
       [] {
          Ref<TestServedObject> first = NewServed(Zeb::Task::GetStaticType(), "dup-2");
          Ref<TestServedObject> second = NewServed(Zeb::HostSystem::GetStaticType(), "dup-2");
          YoxPlexo::RegisterManagedObject(first.Get(), "named");
          YoxPlexo::RegisterManagedObject(second.Get(), "named");
       },
       "\\[YoxPlexo\\] Double register of key: 'dup-2' and name: 'named'(.|\n)*NOT_REACHED "
       "common/YoxPlexo.cpp:[0-9]+"},
      {"unregistering without the write lock",
       [] {
          Ref<TestServedObject> object = NewServed(Zeb::Task::GetStaticType(), "unlocked");
          YoxPlexo::RegisterManagedObjectById(object.Get());
          YoxPlexo::UnregisterManagedObject(object.Get());
       },
       "ASSERT common/YoxPlexo.cpp:[0-9]+"},
      {"unregistering twice",
       [] {
          Ref<TestServedObject> object = NewServed(Zeb::Task::GetStaticType(), "twice");
          YoxPlexo::RegisterManagedObjectById(object.Get());
          Unregister(object.Get());
          Unregister(object.Get());
       },
       "ASSERT common/YoxPlexo.cpp:[0-9]+"},
      {"a second service instance",
       [] {
          YoxPlexo::SetServiceInstance(NewServed(Zeb::Task::GetStaticType(), "instance-1").Get());
          YoxPlexo::SetServiceInstance(NewServed(Zeb::Task::GetStaticType(), "instance-2").Get());
       },
       "ASSERT common/YoxPlexo.cpp:[0-9]+"},
   };
   for (const Case& c : cases) {
      OVO_EXPECT_PANIC(
         {
            Lattix::SetStaticInitCompleted();
            c.body();
         },
         c.expected)
         << c.name;
   }
}

TEST_F(YoxPlexoTest, TheServiceInstanceIsRegisteredByItsId)
{
   EXPECT_EXIT(
      {
         Ref<TestServedObject> instance = NewServed(Zeb::Task::GetStaticType(), "service-instance");
         YoxPlexo::SetServiceInstance(instance.Get());
         Ref<Plexo::ManagedObject> found;
         bool ok = YoxPlexo::ResolveMoRef(instance->GetMoRef().Get(), found) &&
                   found.Get() == static_cast<Plexo::ManagedObject*>(instance.Get()) &&
                   instance->GetRegistrationState() == YoxMoBase::REGISTERED;
         _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
