/*
 * Checks that applying a change record reaches the method of the installed change applier that
 * fits its kind, and that the applier's answer comes back as the result. The fixture installs a
 * recording applier for each test and clears it afterwards; records go in through Apply or
 * ApplyEx, and the applier's list of calls is compared with an expected one. The other tests cover
 * an absent applier and the calls that end the process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/notifications/ChangeApplier.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/CompatListChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/ExecutionInterrupt.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/VmAppStateChange.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "agent/notifications/VmSnapshotRequest.h"
#include "agent/notifications/VmStateChange.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

using Lattix::Ref;
using namespace Ivex::Notifications;

// Answers as told and notes which rule each record reached.
class RecordingApplier : public Ivex::Hal::ChangeApplier {
public:
   bool ApplyVmChange(VmStateChange& change, bool& vnicResvDec) override
   {
      // The incoming flag is noted before it is overwritten, so the entry shows what the caller
      // passed in and not what this method answers.
      calls.push_back("vm " + change.id + (vnicResvDec ? " in:1" : " in:0"));
      vnicResvDec = lowersReservations;
      return answer;
   }
   bool ApplyVmHeartbeatChange(VmHeartbeatStateChange& change) override
   {
      calls.push_back("heartbeat " + change.vmId);
      return answer;
   }
   bool ApplyVmAppChange(VmAppStateChange& change) override
   {
      calls.push_back("app " + change.vmId);
      return answer;
   }
   bool ApplyDsChange(DsStateChange& change) override
   {
      calls.push_back("datastore " + change.path);
      return answer;
   }
   bool ApplyHostChange(HostStateChange& change) override
   {
      calls.push_back("host " + change.hostId);
      return answer;
   }

   std::vector<std::string> calls;
   bool answer = true;
   bool lowersReservations = false;
};

class ChangeApply : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      Ivex::Hal::SetChangeApplier(&applier_);
   }
   // The applier is a member of the fixture, so the pointer is cleared before the fixture is
   // destroyed; left set, it would dangle into the next test.
   void TearDown() override { Ivex::Hal::SetChangeApplier(nullptr); }

   RecordingApplier applier_;
};

TEST_F(ChangeApply, EachRecordGoesToTheHostLayersRuleOfItsKind)
{
   Ref<VmStateChange> vm(new VmStateChange("/ulmo/volumes/ds1/a.cfg"));
   Ref<VmHeartbeatStateChange> heartbeat(new VmHeartbeatStateChange("/ulmo/volumes/ds1/b.cfg"));
   Ref<VmAppStateChange> app(new VmAppStateChange("/ulmo/volumes/ds1/c.cfg", 1));
   Ref<DsStateChange> datastore(new DsStateChange("/ulmo/volumes/ds1", 2, 3));
   Ref<HostStateChange> host(new HostStateChange("host-2"));
   // Borrowed pointers: the Refs above keep the records alive while the vector is in use.
   const std::vector<Change*> records = {vm.Get(), heartbeat.Get(), app.Get(), datastore.Get(), host.Get()};
   for (bool answer : {true, false}) {
      applier_.answer = answer;
      for (Change* record : records) {
         // lowersReservations is still false here, which the VM record's plain Apply needs in
         // order to return at all.
         EXPECT_EQ(answer, record->Apply());
      }
   }
   // Starts as true, so the false checked below must have been written by the call. The applier
   // still answers false from the last pass.
   bool lowered = true;
   EXPECT_FALSE(vm->ApplyEx(lowered));
   EXPECT_FALSE(lowered);
   // Now the flag comes back true while the result stays false: the two are reported
   // independently.
   applier_.lowersReservations = true;
   EXPECT_FALSE(vm->ApplyEx(lowered));
   EXPECT_TRUE(lowered);
   const std::vector<std::string> round = {"vm /ulmo/volumes/ds1/a.cfg in:0", "heartbeat /ulmo/volumes/ds1/b.cfg",
                                           "app /ulmo/volumes/ds1/c.cfg", "datastore /ulmo/volumes/ds1",
                                           "host host-2"};
   // Two passes over five records and two ApplyEx calls make 5 + 5 + 2 = 12 entries.
   std::vector<std::string> expected = round;
   expected.insert(expected.end(), round.begin(), round.end());
   // The flag comes in false whatever the caller's variable held.
   expected.push_back("vm /ulmo/volumes/ds1/a.cfg in:0");
   expected.push_back("vm /ulmo/volumes/ds1/a.cfg in:0");
   EXPECT_EQ(expected, applier_.calls);
}

TEST_F(ChangeApply, WithoutAHostAgentNothingApplies)
{
   // Undoes what SetUp installed; TearDown clears the pointer again, which changes nothing.
   Ivex::Hal::SetChangeApplier(nullptr);
   Ref<VmStateChange> vm(new VmStateChange("/ulmo/volumes/ds1/a.cfg"));
   Ref<HostStateChange> host(new HostStateChange("host-2"));
   EXPECT_FALSE(vm->Apply());
   EXPECT_FALSE(host->Apply());
}

using ChangeApplyDeathTest = ChangeApply;

TEST_F(ChangeApplyDeathTest, APlainApplyThatLowersNicReservationsIsFatal)
{
   // ApplyEx hands this flag back to its caller, but Apply has no parameter for it, so a true flag
   // ends the process there.
   applier_.lowersReservations = true;
   Ref<VmStateChange> vm(new VmStateChange("/ulmo/volumes/ds1/a.cfg"));
   OVO_EXPECT_PANIC(vm->Apply(), "ASSERT vmMonitor:");
}

TEST_F(ChangeApplyDeathTest, RecordsThatDoNotTravelEndTheProcessWhenAskedForTheirText)
{
   Ref<ClusterConfigChange> config(new ClusterConfigChange);
   Ref<CompatListChange> compat(new CompatListChange);
   Ref<ExecutionInterrupt> interrupt(new ExecutionInterrupt("/ulmo/volumes/ds1/a.cfg"));
   Ref<VmSnapshotRequest> snapshot(new VmSnapshotRequest("/ulmo/volumes/ds1/a.cfg"));
   Ref<DsStateChange> datastore(new DsStateChange("/ulmo/volumes/ds1", 2, 3));
   std::string text;
   OVO_EXPECT_PANIC(config->Serialize(text), "NOT_IMPLEMENTED ovoNotification:");
   OVO_EXPECT_PANIC(compat->Deserialize(text), "NOT_IMPLEMENTED ovoNotification:");
   OVO_EXPECT_PANIC(interrupt->GetMsgType(), "NOT_IMPLEMENTED ovoNotification:");
   OVO_EXPECT_PANIC(snapshot->Apply(), "NOT_IMPLEMENTED ovoNotification:");
   // The Ref gives non-const access, so overload resolution takes the non-const ToString, which
   // panics. The const reference below selects the const overload instead.
   OVO_EXPECT_PANIC(datastore->ToString(), "NOT_IMPLEMENTED ovoNotification:");
   // The object's own text form is untouched.
   const Change& constant = *datastore;
   EXPECT_FALSE(constant.ToString().empty());
}

} // namespace
