/*
 * Checks how collectors, filters and versions belong to sessions, and how the collector's limits
 * are read from the configuration. Each session client works against the shared singleton, which
 * leads it to a collector of its own; filters made there are looked up again by reference through
 * the managed object resolver. Waits answer through a response object that the test blocks on
 * before reading its fault or update set. The limits are process-wide and read once, so a test
 * with its own configuration must set it before making its clients.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyCollectorImpl.h"
#include "tests/plexo/propertyCollector/CollectorTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/support/CapturedLog.h"

// Collectors per session, filters and their limits, the configuration read
// once, and filters that are gone.

namespace {

using Lattix::Ref;
using namespace CollectorTest;
using Plexo::PropertyCollectorInt::FilterImpl;

class PropertyCollectorSessionsTest : public ::testing::Test {
protected:
   void SetUp() override { Configure("<ConfigRoot/>"); }
   // Puts the plain configuration back so the limits set by one test are not there for code that
   // runs later in the process; the next SetUp drops the values already read.
   void TearDown() override { TypeOpsTest::SetAppConfig("<ConfigRoot/>"); }

   // SetUp calls this with an empty configuration, and a test may call it again with its own. The
   // reset makes the next collector read the new text, and the new singleton replaces the one from
   // SetUp, so clients have to be created after the last call.
   void Configure(const std::string& xml)
   {
      EnsureServing();
      TypeOpsTest::SetAppConfig(xml);
      Plexo::PropertyCollectorInt::ResetCollectorConfigForTest();
      singleton_ = MakeSingleton();
   }

   static std::vector<std::string> FilterIds(SessionClient& client)
   {
      Ref<Plexo::DataArray<Plexo::MoRef>> filters =
         client.Direct([](Plexo::Core::PropertyCollector& collector) { return collector.GetFilter(); });
      std::vector<std::string> ids;
      // A session without filters may answer with a null array, which counts as an empty list. The
      // ids are sorted below so that tests can compare them without relying on the order.
      for (int32_t i = 0; filters && i < filters->GetLength(); ++i) {
         ids.push_back(filters->GetAt(i)->GetId());
      }
      std::sort(ids.begin(), ids.end());
      return ids;
   }

   static Ref<FilterImpl> FilterObject(Plexo::MoRef* reference)
   {
      Ref<Plexo::ManagedObject> object;
      Plexo::GetManagedObjectResolver()->LookupObject(reference, object);
      // The cast gives null when the reference leads to an object that is not a filter, so callers
      // assert the result before using it. The returned reference keeps the object alive even
      // after the filter is destroyed.
      return Ref<FilterImpl>(dynamic_cast<FilterImpl*>(object.Get()));
   }

   Ref<PropertyCollectorSingleton> singleton_;
   Machines machines_;
};

TEST_F(PropertyCollectorSessionsTest, EachSessionSeesOnlyItsOwnFilters)
{
   machines_.Serve("m1");
   SessionClient first(singleton_.Get());
   SessionClient second(singleton_.Get());
   Ref<Plexo::MoRef> a = first.CreateFilter(NamesOf({"m1"}).Get());
   Ref<Plexo::MoRef> b = first.CreateFilter(NamesOf({"m1"}).Get());
   Ref<Plexo::MoRef> c = second.CreateFilter(NamesOf({"m1"}).Get());
   // Both filters have the same spec, yet each must count as a filter of its own, with its own id.
   std::vector<std::string> own{a->GetId(), b->GetId()};
   std::sort(own.begin(), own.end());
   EXPECT_EQ(FilterIds(first), own);
   EXPECT_EQ(FilterIds(second), (std::vector<std::string>{c->GetId()}));
   // Searching backwards from position 0 can only match at the start, so this tests for the
   // prefix.
   EXPECT_EQ(a->GetId().rfind("session[", 0), 0u);
}

TEST_F(PropertyCollectorSessionsTest, AClosedSessionsVersionsMeanNothingToTheNextAndItsWaitsEnd)
{
   ServedMachine* m1 = machines_.Serve("m1");
   SessionClient old(singleton_.Get());
   old.CreateFilter(NamesOf({"m1"}).Get());
   Ref<WaitingResponse> first = old.Wait("");
   ASSERT_TRUE(first->Wait());
   ASSERT_EQ(SetOf(*first)->GetVersion(), "1");
   // Version "1" is current and nothing changes, so this wait stays open until closing the session
   // ends it with a fault.
   Ref<WaitingResponse> pending = old.WaitForever("1");
   old.Session()->CloseSession();
   ASSERT_TRUE(pending->Wait());
   EXPECT_EQ(pending->FaultType(), "pandl.fault.RequestCanceled");

   // The closed session's calls: waits are cancelled, a filter still made.
   Ref<WaitingResponse> late = old.WaitForever("1");
   ASSERT_TRUE(late->Wait());
   EXPECT_EQ(late->FaultType(), "pandl.fault.RequestCanceled");
   // The closed session still hands back a reference, but the filter does not appear in its list.
   EXPECT_TRUE(old.CreateFilter(NamesOf({"m1"}).Get()));
   EXPECT_EQ(FilterIds(old), std::vector<std::string>{});

   SessionClient next(singleton_.Get());
   next.CreateFilter(NamesOf({"m1"}).Get());
   // "1" was a valid version in the closed session. The new session has not issued a number yet,
   // so the same text must be refused here.
   Ref<WaitingResponse> stale = next.Check("1");
   ASSERT_TRUE(stale->Wait());
   EXPECT_EQ(stale->FaultType(), "pandl.query.InvalidCollectorVersion");
   Rename(m1, "still served");
   // An empty version asks for the full state, and numbering starts at "1" again in the new
   // session.
   Ref<WaitingResponse> fresh = next.Wait("");
   ASSERT_TRUE(fresh->Wait());
   EXPECT_EQ(SetOf(*fresh)->GetVersion(), "1");
}

TEST_F(PropertyCollectorSessionsTest, TheFilterLimitAllowsOneMoreThanItsValue)
{
   Configure("<ConfigRoot><propertyCollector><maxFilterCount>2</maxFilterCount></propertyCollector></ConfigRoot>");
   machines_.Serve("m1");
   SessionClient client(singleton_.Get());
   AppLog log;
   // With a limit of 2, filters are made while 0, 1 and 2 exist; only the fourth, asked for when 3
   // exist, is refused. The log and the final count of 3 confirm that the refused call left
   // nothing behind.
   for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(client.CreateFilter(NamesOf({"m1"}).Get())) << i;
   }
   Ref<Plexo::MethodFault> fault;
   EXPECT_EQ(FaultOf([&] { client.CreateFilter(NamesOf({"m1"}).Get()); }, &fault), "pandl.fault.SystemError");
   EXPECT_EQ(dynamic_cast<Plexo::Fault::SystemError*>(fault.Get())->GetReason(), "Session filter limit exceeded");
   EXPECT_NE(log.Text().find("failed to create filter, limit reached (2)"), std::string::npos);
   EXPECT_EQ(FilterIds(client).size(), 3u);
}

TEST_F(PropertyCollectorSessionsTest, ABadHistorySizeFailsTheFirstCollectorAndLeavesTheBuiltInValues)
{
   // The history size of 1 is what gets refused. The filter count of 0 comes along to show that no
   // value of a failed configuration is taken over, not even one read without complaint.
   Configure("<ConfigRoot><propertyCollector><filterHistorySize>1</filterHistorySize>"
             "<maxFilterCount>0</maxFilterCount></propertyCollector></ConfigRoot>");
   machines_.Serve("m1");
   SessionClient client(singleton_.Get());
   try {
      // Any call that needs the session's collector will do, since the limits are read when the
      // first one is made.
      client.Direct([](Plexo::Core::PropertyCollector& collector) { return collector.GetFilter(); });
      ADD_FAILURE() << "no failure";
   } catch (const Lattix::InvalidArgumentException& error) {
      EXPECT_EQ(error.GetMessage(), "versionHistorySize=1");
   }
   Plexo::PropertyCollectorInt::CollectorLimits limits = Plexo::PropertyCollectorInt::GetCollectorLimits();
   EXPECT_EQ(limits.maxWaitSecondsLimit, 900);
   EXPECT_EQ(limits.maxObjectsLimit, 100);
   EXPECT_EQ(limits.filterHistorySize, 10);
   EXPECT_EQ(limits.maxFilterCount, 100);
   // Not read again: the next collector is made, and more than one filter fits.
   for (int i = 0; i < 3; ++i) {
      // A limit of 0 would allow a single filter, as the limit lets one more through than its
      // value. Three filters therefore prove that the built-in 100 applies.
      EXPECT_TRUE(client.CreateFilter(NamesOf({"m1"}).Get()));
   }
   // The configuration text still says 0, so an unchanged 100 shows that asking for another read
   // has no effect after the first.
   Plexo::PropertyCollectorInt::ReadCollectorConfig();
   EXPECT_EQ(Plexo::PropertyCollectorInt::GetCollectorLimits().maxFilterCount, 100);
}

TEST_F(PropertyCollectorSessionsTest, ASpecNamingAnObjectThatIsGoneIsRefusedUnlessMissingObjectsAreReported)
{
   ServedMachine* gone = machines_.Serve("gone");
   machines_.Withdraw(gone);
   SessionClient client(singleton_.Get());
   Ref<Plexo::MethodFault> fault;
   EXPECT_EQ(FaultOf([&] { client.CreateFilter(NamesOf({"gone"}).Get()); }, &fault),
             "pandl.fault.ManagedObjectNotFound");
   // The fault carries the reference that could not be found, so a client can tell which object of
   // its spec is gone.
   EXPECT_EQ(dynamic_cast<Plexo::Fault::ManagedObjectNotFound*>(fault.Get())->GetObj()->GetId(), "gone");
   EXPECT_EQ(FilterIds(client), std::vector<std::string>{});

   Ref<Plexo::Core::PropertyCollector::FilterSpec> spec = NamesOf({"gone"});
   // The same spec is accepted once missing objects are to be reported, and a wait on it ends
   // without a fault.
   spec->SetReportMissingObjectsInResults(true);
   EXPECT_TRUE(client.CreateFilter(spec.Get()));
   Ref<WaitingResponse> answer = client.Wait("", 0);
   ASSERT_TRUE(answer->Wait());
   EXPECT_EQ(answer->FaultType(), "none");
}

TEST_F(PropertyCollectorSessionsTest, AFilterThatIsGoneIgnoresChangesAndIsNoLongerServed)
{
   ServedMachine* m1 = machines_.Serve("m1");
   SessionClient client(singleton_.Get());
   Ref<Plexo::MoRef> reference = client.CreateFilter(NamesOf({"m1"}).Get());
   // Held across the destruction on purpose: the checks below call methods on a filter that the
   // resolver no longer knows.
   Ref<FilterImpl> filter = FilterObject(reference.Get());
   ASSERT_TRUE(filter);
   EXPECT_EQ(filter->GetSpec()->GetObjectSet()->GetLength(), 1);
   Ref<WaitingResponse> first = client.Wait("");
   ASSERT_TRUE(first->Wait());

   Ref<WaitingResponse> destroyed = client.Call([&](Plexo::Core::PropertyCollector&) -> Ref<Plexo::Any> {
      filter->Destroy();
      // The second call must do nothing and raise no fault, since a filter can be asked to go more
      // than once.
      filter->Destroy();
      return nullptr;
   });
   EXPECT_EQ(destroyed->FaultType(), "none");
   Ref<Plexo::ManagedObject> object;
   EXPECT_THROW(Plexo::GetManagedObjectResolver()->LookupObject(reference.Get(), object), Lattix::NotFoundException);
   EXPECT_FALSE(filter->GetSpec());
   EXPECT_EQ(FilterIds(client), std::vector<std::string>{});

   AppLog log;
   // The record about the ignored change is looked for in the log, so the level is raised to info
   // for the rest of the test.
   OvoTest::RaisedLogLevel level(Plexo::GetPropertyCollectorLogger(), Lattix::Service::LOG_INFO);
   // A change may still be on its way to a filter when it is destroyed. The spec is already
   // released, which is why the record shows null in its place.
   filter->NotifyChange(MachineRef("m1").Get(), false);
   EXPECT_NE(log.Text().find("NotifyChange for m1: ignoring filter '(null, "), std::string::npos);
   Rename(m1, "after");
   // The session had only this filter, so renaming its machine gives no update and the check
   // answers with null.
   Ref<WaitingResponse> check = client.Check("1");
   ASSERT_TRUE(check->Wait());
   EXPECT_EQ(check->Result(), nullptr);
}

} // namespace
