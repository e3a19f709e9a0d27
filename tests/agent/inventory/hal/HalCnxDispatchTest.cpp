// The listener registry and the chained wait for updates against a scripted
// host agent whose waits complete only when the test says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalCnxState.h"
#include "agent/inventory/hal/OvoHalPropertyListener.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "common/YoxMutex.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/inventory/hal/ScriptedHostAdapter.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

using HalCnxTest::ScriptedHostAdapter;
using Lattix::Ref;
using PropertyCollector = Plexo::Core::PropertyCollector;

Ref<Plexo::MoRef> FilterRef(const std::string& id)
{
   return Plexo::MoRef::Create(static_cast<Plexo::ManagedObjectType*>(PropertyCollector::Filter::GetStaticType()), id);
}

// A listener that records the sizes of the batches it is given, each under
// the listener lock, and can be told to fail.
class CountingListener : public OvoHalPropertyListener, public Lattix::ObjectImpl {
public:
   void ProcessUpdates(ObjectUpdates* updates) override
   {
      lockHeld.push_back(HalCnx::GetListenerLock()->IsLockedByCurrentThread());
      batches.push_back(updates->GetLength());
      if (fail) {
         throw Lattix::InvalidArgumentException("capability of another type");
      }
   }
   void GetFilterSpec(Ref<PropertyCollector::FilterSpec>& spec) override
   {
      spec = PropertyCollector::FilterSpec::Create();
   }
   bool WantsPartialUpdates() override { return partial; }

   std::vector<int32_t> batches;
   std::vector<bool> lockHeld;
   bool partial = false;
   bool fail = false;

protected:
   ~CountingListener() override = default;
};

Ref<PropertyCollector::FilterUpdate> UpdateOf(const std::string& filter, int objects)
{
   Ref<PropertyCollector::FilterUpdate> update(PropertyCollector::FilterUpdate::Create());
   update->SetFilter(FilterRef(filter).Get());
   Ref<Plexo::DataArray<PropertyCollector::ObjectUpdate>> set(PropertyCollector::ObjectUpdate::CreateArray());
   for (int i = 0; i < objects; ++i) {
      Ref<PropertyCollector::ObjectUpdate> object(PropertyCollector::ObjectUpdate::Create());
      object->SetObj(Plexo::MoRef::Create(static_cast<Plexo::ManagedObjectType*>(Zeb::VirtualMachine::GetStaticType()),
                                          "vm-" + std::to_string(i))
                        .Get());
      set->Append(object.Get());
   }
   update->SetObjectSet(set.Get());
   return update;
}

Ref<PropertyCollector::UpdateSet> SetOf(const std::string& version,
                                        const std::vector<Ref<PropertyCollector::FilterUpdate>>& updates)
{
   Ref<PropertyCollector::UpdateSet> set(PropertyCollector::UpdateSet::Create());
   set->SetVersion(version);
   Ref<Plexo::DataArray<PropertyCollector::FilterUpdate>> filters(PropertyCollector::FilterUpdate::CreateArray());
   for (const Ref<PropertyCollector::FilterUpdate>& update : updates) {
      filters->Append(update.Get());
   }
   set->SetFilterSet(filters.Get());
   return set;
}

class HalCnxDispatchTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      OvoInvtHost::CreateConnectLock();
      HalCnx::ClearListenersForTest();
      host_ = new ScriptedHostAdapter;
      host_->AnswerInTurn("collector.createFilter",
                          {FilterRef("filter-1").Get(), FilterRef("filter-2").Get(), FilterRef("filter-3").Get()});
      HalCnx::SetCurrentStubAdapter(host_.Get());
      HalCnx::Managers managers;
      Ref<Zeb::ServiceInstanceContent> content(Zeb::ServiceInstanceContent::Create());
      content->SetPropertyCollector(
         Plexo::MoRef::Create(static_cast<Plexo::ManagedObjectType*>(PropertyCollector::GetStaticType()), "collector")
            .Get());
      managers.content = content;
      HalCnx::SetManagers(managers);
      first_ = new CountingListener;
      second_ = new CountingListener;
      second_->partial = true;
   }

   void TearDown() override
   {
      HalCnx::ClearListenersForTest();
      HalCnx::SetCurrentStubAdapter(nullptr);
      HalCnx::SetManagers(HalCnx::Managers());
      HalCnx::KelpdMonitor::ResetForTest();
   }

   void Start()
   {
      HalCnx::RegisterListener(first_.Get());
      HalCnx::RegisterListener(second_.Get());
      YoxMutex::ScopedLock hold(HalCnx::GetListenerLock());
      HalCnx::StartListening(true);
   }

   // The version argument of the outstanding wait; "(none)" without one.
   std::string PendingVersion()
   {
      Plexo::MethodArguments arguments = host_->ArgumentsOf("collector.waitForUpdatesEx");
      EXPECT_EQ(2u, arguments.size());
      if (arguments.empty() || arguments[0].IsNull()) {
         return "(none)";
      }
      return static_cast<Plexo::Primitive<std::string>*>(arguments[0].Get())->GetValue();
   }

   void Complete(PropertyCollector::UpdateSet* set)
   {
      ASSERT_EQ(1u, host_->PendingCount());
      ScriptedHostAdapter::Pending pending = host_->TakePending();
      pending.completion(nullptr, nullptr, set);
   }

   Ref<ScriptedHostAdapter> host_;
   Ref<CountingListener> first_;
   Ref<CountingListener> second_;
};

TEST_F(HalCnxDispatchTest, RegisteringBeforeAnyLoginSendsNothing)
{
   HalCnx::RegisterListener(first_.Get());
   EXPECT_TRUE(host_->Calls().empty());
   EXPECT_FALSE(HalCnx::IsWaitPending());
}

TEST_F(HalCnxDispatchTest, OneChainedWaitCarriesEveryFilter)
{
   Start();
   EXPECT_EQ((std::vector<std::string>{"collector.createFilter", "collector.createFilter",
                                       "collector.waitForUpdatesEx"}),
             host_->Calls());
   EXPECT_TRUE(HalCnx::IsWaitPending());
   EXPECT_EQ("(none)", PendingVersion());
   Plexo::MethodArguments arguments = host_->ArgumentsOf("collector.waitForUpdatesEx");
   auto* options = dynamic_cast<PropertyCollector::WaitOptions*>(arguments[1].Get());
   ASSERT_NE(nullptr, options);
   EXPECT_FALSE(options->IsSetMaxWaitSeconds());
   EXPECT_EQ(HalCnx::PropertyUpdateDispatcher::GetMaxObjectUpdates(), options->GetMaxObjectUpdates());

   Complete(SetOf("1", {UpdateOf("filter-1", 3), UpdateOf("filter-2", 2)}).Get());
   EXPECT_EQ(std::vector<int32_t>{3}, first_->batches);
   EXPECT_EQ(std::vector<int32_t>{2}, second_->batches);
   EXPECT_EQ(std::vector<bool>{true}, first_->lockHeld);
   // The next wait carries the version just applied; still only one outstanding.
   EXPECT_EQ("1", PendingVersion());
   EXPECT_EQ(1u, host_->PendingCount());
   EXPECT_EQ("1", HalCnx::GetCurrentVersion());
   EXPECT_EQ("1", HalCnx::GetSentVersion());

   // An empty objectSet skips its listener; a second update of one filter is not its listener's.
   Complete(SetOf("2", {UpdateOf("filter-1", 0), UpdateOf("filter-2", 1), UpdateOf("filter-2", 4)}).Get());
   EXPECT_EQ(std::vector<int32_t>{3}, first_->batches);
   EXPECT_EQ((std::vector<int32_t>{2, 1}), second_->batches);
   EXPECT_EQ("2", PendingVersion());
}

TEST_F(HalCnxDispatchTest, AListenerRegisteredWhileWaitingGetsItsFilterAtOnce)
{
   HalCnx::RegisterListener(first_.Get());
   {
      YoxMutex::ScopedLock hold(HalCnx::GetListenerLock());
      HalCnx::StartListening(true);
   }
   host_->ClearCalls();
   HalCnx::RegisterListener(second_.Get());
   EXPECT_EQ(std::vector<std::string>{"collector.createFilter"}, host_->Calls());
   Complete(SetOf("1", {UpdateOf("filter-2", 5)}).Get());
   EXPECT_EQ(std::vector<int32_t>{5}, second_->batches);
}

TEST_F(HalCnxDispatchTest, AFailedWaitLosesTheConnection)
{
   Start();
   OvoTest::CapturedLog log;
   std::vector<OvoInvtHost::ConnectState> heard;
   ScriptedHostAdapter::Pending pending = host_->TakePending();
   Lattix::InvalidArgumentException failure("connection reset");
   pending.completion(nullptr, &failure, nullptr);
   const std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Error calling WaitForUpdates: ")) << text;
   EXPECT_NE(std::string::npos, text.find("Lost the connection to kelpd")) << text;
   EXPECT_NE(std::string::npos, text.find("Scheduling a reconnection to kelpd in ")) << text;
   EXPECT_FALSE(HalCnx::IsWaitPending());
   EXPECT_FALSE(HalCnx::IsHostAgentReachable());
   EXPECT_EQ(0u, host_->PendingCount());
   EXPECT_EQ(OvoInvtHost::NotConnected, OvoInvtHost::GetConnectState());
   // The disconnect dropped the session.
   EXPECT_EQ(1, host_->ResetCount());
   EXPECT_EQ("", HalCnx::GetCurrentVersion());
}

TEST_F(HalCnxDispatchTest, AnErrorALListenerLetsOutIsALostConnectionNotAnEscape)
{
   Start();
   first_->fail = true;
   OvoTest::CapturedLog log;
   Complete(SetOf("1", {UpdateOf("filter-1", 1), UpdateOf("filter-2", 1)}).Get());
   const std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Error calling WaitForUpdates: ")) << text;
   EXPECT_NE(std::string::npos, text.find("capability of another type")) << text;
   EXPECT_NE(std::string::npos, text.find("Lost the connection to kelpd")) << text;
   // No next wait went out, and none is thought outstanding.
   EXPECT_EQ(0u, host_->PendingCount());
   EXPECT_FALSE(HalCnx::IsWaitPending());
   EXPECT_FALSE(HalCnx::GetListenerLock()->IsLockedByCurrentThread());
}

TEST_F(HalCnxDispatchTest, AnInvalidPropertyFailsTheStartInsteadOfTheAgent)
{
   Ref<Plexo::Core::InvalidProperty> fault(Plexo::Core::InvalidProperty::Create());
   fault->SetName("config.nonesuch");
   host_->Fault("collector.createFilter", fault.Get());
   HalCnx::RegisterListener(first_.Get());
   OvoTest::CapturedLog log;
   {
      YoxMutex::ScopedLock hold(HalCnx::GetListenerLock());
      EXPECT_THROW(HalCnx::StartListening(true), Plexo::Core::InvalidProperty::Exception);
   }
   EXPECT_NE(std::string::npos,
             log.Text().find("caught InvalidProperty::Exception for config.nonesuch - filter creation failed"));
   EXPECT_FALSE(HalCnx::IsWaitPending());
   EXPECT_EQ(0u, host_->PendingCount());
}

TEST_F(HalCnxDispatchTest, UnregisteringDestroysTheFilterOnlyWhileReachable)
{
   Start();
   Complete(SetOf("1", {}).Get());
   host_->ClearCalls();
   HalCnx::UnregisterListener(first_.Get());
   EXPECT_TRUE(host_->Calls().empty());
   HalCnx::KelpdMonitor::SetConnected(true);
   host_->Fail("filter-2.destroy", Lattix::InvalidArgumentException("gone"));
   OvoTest::CapturedLog log;
   HalCnx::UnregisterListener(second_.Get());
   EXPECT_EQ(std::vector<std::string>{"filter-2.destroy"}, host_->Calls());
   EXPECT_NE(std::string::npos, log.Text().find("Failed to destroy filter"));
   // With the registry empty the next answer ends the chain.
   Complete(SetOf("2", {}).Get());
   EXPECT_FALSE(HalCnx::IsWaitPending());
   EXPECT_EQ(0u, host_->PendingCount());
}

} // namespace
