/*
 * Pins the text form in which state change records travel and the log lines around it. A record is
 * filled, written by Serialize through Text(), taken apart by a separate decoder, and read back by
 * the type's static Create, whose result must write the same text again. The separate decoder
 * matters because a mistake made alike in writer and reader would survive the round trip. Other
 * tests feed broken texts to Create and look at the result and at what was logged. The fixture's
 * log capture covers a whole test, so table tests cut out the part that belongs to one case.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmAppStateChange.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "agent/notifications/VmReservationRequest.h"
#include "agent/notifications/VmStateChange.h"
#include "lattix/main/Logger.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/statechange/StateChangeDecoder.h"

namespace {

using Ivex::Inventory::Host;
using Ivex::Inventory::Vm;
using Ivex::Notifications::Change;
using Ivex::Notifications::DsStateChange;
using Ivex::Notifications::HostStateChange;
using Ivex::Notifications::VmAppStateChange;
using Ivex::Notifications::VmHeartbeatStateChange;
using Ivex::Notifications::VmReservationRequest;
using Ivex::Notifications::VmStateChange;
using Lattix::Ref;
using OvoTest::StateChange::Decoded;
using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string kVmId = "/ulmo/volumes/ds1/vm/vm.cfg";

// Builds a field that is present, whatever it holds. These fields have three states: absent,
// present but null, and present with a value. in_place engages the outer level even when `value`
// is empty, which gives the null state and not the absent one.
template <class T>
Ivex::Notifications::NullableOptional<T> NullableOptionalOf(const std::optional<T>& value)
{
   return Ivex::Notifications::NullableOptional<T>(std::in_place, value);
}

std::string Text(Change& change)
{
   std::string text;
   change.Serialize(text);
   return text;
}

// The text a record reads back into, written again.
template <class Record>
std::string ReadAndWrite(const std::string& text)
{
   Ref<Record> read;
   EXPECT_TRUE(Record::Create(text, read)) << text;
   return Text(*read);
}

class StateChangeText : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }

   OvoTest::CapturedLog log_;
};

TEST_F(StateChangeText, AHostChangeWithNothingSetIsNineteenZeros)
{
   Ref<HostStateChange> change(new HostStateChange("host-1"));
   const std::string text = Text(*change);
   // The first zero is the value of `removed`, which has no presence flag; the other eighteen say
   // that a field is not there. The id given to the constructor is not part of the text, so the
   // receiver cannot learn the host from it.
   EXPECT_EQ("0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0", text);
   Decoded decoded = OvoTest::StateChange::DecodeHost(text);
   ASSERT_TRUE(decoded.ok) << decoded.failedField;
   EXPECT_EQ(19u, decoded.Count());
   EXPECT_EQ("0", decoded.Get("removed"));
   // The decoder's two words keep field kinds apart: "<absent>" for an optional, "<unset>" for a
   // tri-state flag. Both are written as a single 0.
   EXPECT_EQ("<absent>", decoded.Get("maxVm"));
   EXPECT_EQ("<unset>", decoded.Get("inMaintenanceMode"));
   EXPECT_EQ(text, ReadAndWrite<HostStateChange>(text));
}

TEST_F(StateChangeText, AnEmptyMoIdIsFollowedByTwoSpacesAndReadsBack)
{
   Ref<VmStateChange> change(new VmStateChange("ab"));
   // A string is its length, a space and its bytes, with nothing after them. So the moId's length
   // 0 touches the "ab" before it, and the space after that 0 is followed by the one that opens
   // the next field.
   std::string expected = "2 ab0 ";
   // Id and moId are the first two of the 23 fields, which leaves 21.
   for (int field = 0; field < 21; ++field) {
      expected += " 0";
   }
   const std::string text = Text(*change);
   EXPECT_EQ(expected, text);
   Decoded decoded = OvoTest::StateChange::DecodeVm(text);
   ASSERT_TRUE(decoded.ok) << decoded.failedField;
   EXPECT_EQ(23u, decoded.Count());
   EXPECT_EQ("", decoded.Get("moId"));
   // The datastore map has no presence flag, just a count, so a map that was not set decodes as an
   // empty list. The reader turns a count of 0 back into no map, as checked below.
   EXPECT_EQ("[]", decoded.Get("datastoresInUse"));

   Ref<VmStateChange> read;
   ASSERT_TRUE(VmStateChange::Create(text, read));
   EXPECT_EQ("ab", read->id);
   EXPECT_EQ("", read->moId);
   EXPECT_FALSE(read->pwrState);
   EXPECT_FALSE(read->memRes);
   EXPECT_FALSE(read->dvsSwitchMap);
   EXPECT_FALSE(read->datastoresInUse);
   EXPECT_EQ(Ivex::Inventory::TRI_STATE_UNSET, read->removed);
   EXPECT_EQ(text, Text(*read));
}

// Every field kind set, and each record read back into the same text.
TEST_F(StateChangeText, EveryFieldKindIsWrittenAsTheTablesSayAndReadsBack)
{
   Ref<VmStateChange> vm(new VmStateChange(kVmId, "host-7"));
   vm->moId = "vm-12";
   // 0 means powered on, and the reader refuses a powered-on VM without a moId, so the moId set
   // above is needed for the way back.
   vm->pwrState = 0;
   vm->pwrStateReason = 1;
   vm->ftState = 3;
   // Present but null, which is decoded as "<null>" and differs from a field left alone.
   vm->ftPaircfg = std::optional<std::string>();
   vm->type = 0;
   vm->isCptFt = 1;
   vm->cleanPwrOff = std::optional<bool>(false);
   vm->memRes = std::optional<int64_t>(1024);
   vm->cpuRes = std::optional<int64_t>();
   vm->overhead = -77;
   vm->removed = 0;
   // The spaces in the last string show that the length decides where a string ends, not the next
   // blank.
   vm->dvsSwitchMap = std::make_shared<Vm::DvsSwitchMap>(Vm::DvsSwitchMap{{4000, {"port-1", "uuid a b"}}});
   // The second entry has an empty backing id and a reservation of -1, so both must survive. It is
   // expected as (4001||-1|2), where the 2 is the network type; the first entry's type is 1.
   auto reservations = std::make_shared<Vm::VnicResInfo>();
   for (const auto& entry : std::vector<std::pair<int32_t, std::pair<std::string, int64_t>>>{{4000, {"net", 100}},
                                                                                          {4001, {"", -1}}}) {
      Ref<Vm::VnicReservation> reservation(new Vm::VnicReservation);
      reservation->backingId = entry.second.first;
      reservation->reservation = entry.second.second;
      reservation->switchType = entry.first == 4000 ? Ivex::Inventory::NETWORK_DVS : Ivex::Inventory::NETWORK_XYQ;
      (*reservations)[entry.first] = reservation;
   }
   vm->vnicResInfo = reservations;
   vm->numCpu = 2;
   vm->configuredMemoryMB = 1024;
   // An empty string that is present; it decodes as "" and not as "<absent>".
   vm->vmFaultDomainId = std::string();
   vm->stmVMFailoverPreferredHostId = std::optional<std::string>("host-9");
   vm->stmStartTimeUSecs = std::optional<int64_t>();
   // Filled with ds-b first but expected with ds-a first: entries are written in the order of the
   // key strings, although the keys are held by pointer.
   vm->datastoresInUse = std::make_shared<Vm::DatastoresInUse>();
   (*vm->datastoresInUse)[std::make_shared<Ivex::StringKey>("ds-b")] = true;
   (*vm->datastoresInUse)[std::make_shared<Ivex::StringKey>("ds-a")] = false;
   vm->agentVmType = std::optional<int32_t>(1);
   vm->pmemFailoverEnabled = 0;
   // Not in the text form.
   vm->pwrLocalHost = true;
   vm->isProtected = true;

   Ref<HostStateChange> host(new HostStateChange("host-1"));
   host->reservedMem = 4096;
   host->reservedCpu = -1;
   host->unreservedCpu = 0;
   host->capacityIncreased = true;
   host->kelpdHttpPort = 80;
   host->dvsSwitchInfoMap = Host::ProxySwitches();
   // The switches are put in with sw-2 first and come out in key order.
   for (const auto& entry : std::vector<std::pair<std::string, std::string>>{{"sw-2", "u2"}, {"sw-1", "u 1"}}) {
      Ref<Host::ProxySwitchInfo> info(new Host::ProxySwitchInfo);
      info->uuid = entry.second;
      info->ports = entry.first == "sw-1" ? 8 : 100;
      if (entry.first == "sw-1") {
         // Given in reverse and expected sorted, as [vmnic0|vmnic1]. The NIC list of the opaque
         // network below behaves differently and keeps its given order, [vmnic2|vmnic0].
         info->pnics = {"vmnic1", "vmnic0"};
      }
      (*host->dvsSwitchInfoMap)[entry.first] = info;
   }
   host->xyqNetworkInfoMap = Host::OpaqueNetworks{{"net-1", {"vmnic2", "vmnic0"}}};
   host->version = "7.0.3";
   host->maxVm = std::optional<int32_t>(128);
   host->maxVCpu = std::optional<int32_t>();
   host->inMaintenanceMode = 1;
   Ref<Host::PhysicalNicInfo> nic(new Host::PhysicalNicInfo);
   nic->availBandwidth = 1000;
   nic->vnics = {"vm-14000"};
   host->physicalNicInfoMap = Host::PhysicalNics{{"vmnic0", nic}};
   host->cpuLoadMHz = 5;
   // Larger than 2147483647, so this value would not fit a signed 32-bit field on either side.
   host->cpuFrequencyHz = 2400000000;
   host->numCpuCores = 16;
   // Not among the nineteen fields expected below, so setting it must leave the text unchanged.
   host->state = 2;

   Ref<DsStateChange> datastore(new DsStateChange("/ulmo/volumes/ds1", 2, 3, std::string("/ulmo/devices/disks/d:1")));
   datastore->kelpdMoId = "datastore-1";
   datastore->accessible = false;

   Ref<VmHeartbeatStateChange> heartbeat(new VmHeartbeatStateChange(kVmId));
   heartbeat->guestHB = 1;
   heartbeat->appHB = 2;
   heartbeat->onlineStandby = 1;

   Ref<VmAppStateChange> app(new VmAppStateChange(kVmId, 2));

   struct Case {
      const char* name;
      Change* record;
      std::function<Decoded(const std::string&)> decode;
      std::function<std::string(const std::string&)> readAndWrite;
      // Compared as a whole list, so names, order and number of fields count as well as the
      // values. A field added to the text has to be added here at the same position.
      Fields fields;
   };
   const std::vector<Case> cases = {
      {"vm", vm.Get(), OvoTest::StateChange::DecodeVm, ReadAndWrite<VmStateChange>,
       {{"id", kVmId},
        {"moId", "vm-12"},
        {"pwrState", "0"},
        {"pwrStateReason", "1"},
        {"ftState", "3"},
        {"ftPaircfg", "<null>"},
        {"type", "0"},
        {"isCptFt", "1"},
        {"cleanPwrOff", "0"},
        {"memRes", "1024"},
        {"cpuRes", "<null>"},
        {"overhead", "-77"},
        {"removed", "0"},
        {"dvsSwitchMap", "[(4000|port-1|uuid a b)]"},
        {"vnicResInfo", "[(4000|net|100|1)(4001||-1|2)]"},
        {"numCpu", "2"},
        {"configuredMemoryMB", "1024"},
        {"vmFaultDomainId", ""},
        {"stmVMFailoverPreferredHostId", "host-9"},
        {"stmStartTimeUSecs", "<null>"},
        {"datastoresInUse", "[(ds-a|0)(ds-b|1)]"},
        {"agentVmType", "1"},
        {"pmemFailoverEnabled", "0"}}},
      {"host", host.Get(), OvoTest::StateChange::DecodeHost, ReadAndWrite<HostStateChange>,
       {{"removed", "0"},
        {"reservedMem", "4096"},
        {"reservedCpu", "-1"},
        {"unreservedMem", "<absent>"},
        {"unreservedCpu", "0"},
        {"capacityIncreased", "1"},
        {"kelpdHttpPort", "80"},
        {"dvsSwitchInfoMap", "[(sw-1|u 1|8|[vmnic0|vmnic1])(sw-2|u2|100|[])]"},
        {"xyqNetworkInfoMap", "[(net-1|[vmnic2|vmnic0])]"},
        {"version", "7.0.3"},
        {"maxVm", "128"},
        {"maxVCpu", "<null>"},
        {"inMaintenanceMode", "1"},
        {"physicalNicInfoMap", "[(vmnic0|1000|[vm-14000])]"},
        {"cpuLoadMHz", "5"},
        {"memLoadMB", "<absent>"},
        {"cpuFrequencyHz", "2400000000"},
        {"numCpuCores", "16"},
        {"totalMemoryBytes", "<absent>"}}},
      {"datastore", datastore.Get(), OvoTest::StateChange::DecodeDatastore, ReadAndWrite<DsStateChange>,
       {{"path", "/ulmo/volumes/ds1"},
        {"kelpdMoId", "datastore-1"},
        {"changeType", "2"},
        {"datastoreType", "3"},
        {"lodexType", "<absent>"},
        {"headPartitionPath", "/ulmo/devices/disks/d:1"},
        {"accessible", "0"}}},
      {"heartbeat", heartbeat.Get(), OvoTest::StateChange::DecodeVmHeartbeat, ReadAndWrite<VmHeartbeatStateChange>,
       {{"vmId", kVmId},
        {"guestHB", "1"},
        {"guestKernelCrashed", "<unset>"},
        {"appHB", "2"},
        {"toolsStatus", "<absent>"},
        {"onlineStandby", "1"}}},
      {"app", app.Get(), OvoTest::StateChange::DecodeVmApp, ReadAndWrite<VmAppStateChange>,
       {{"vmId", kVmId}, {"appState", "2"}}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string text = Text(*c.record);
      Decoded decoded = c.decode(text);
      ASSERT_TRUE(decoded.ok) << decoded.failedField << " in " << text;
      EXPECT_EQ(c.fields, decoded.fields) << text;
      // Must hold for unset fields too, since the records above leave some out on purpose.
      EXPECT_EQ(text, c.readAndWrite(text));
   }
   EXPECT_EQ((std::vector<int32_t>{7, 11, 10, 8, 9}),
             (std::vector<int32_t>{vm->GetMsgType(), host->GetMsgType(), datastore->GetMsgType(),
                                   heartbeat->GetMsgType(), app->GetMsgType()}));
}

TEST_F(StateChangeText, AReservationRequestListsItsVmsInIdOrderEachIdFollowedByItsType)
{
   Ref<VmReservationRequest> request(
      new VmReservationRequest(VmReservationRequest::PlacementTypes{{"vm-b", 3}, {"vm-a", 2}}, "host-1", 12345));
   const std::string text = Text(*request);
   // Reads as count 2, then "4 vm-a" with type 2, "4 vm-b" with type 3, and "6 host-1" with time
   // 12345. Numbers follow a string without a blank, so "host-112345" can be split only by means
   // of the length 6.
   EXPECT_EQ("2 4 vm-a2 4 vm-b3 6 host-112345", text);
   Decoded decoded = OvoTest::StateChange::DecodeReservationRequest(text);
   ASSERT_TRUE(decoded.ok) << decoded.failedField;
   EXPECT_EQ((Fields{{"count", "2"}, {"entry", "vm-a=2"}, {"entry", "vm-b=3"}, {"hostId", "host-1"},
                     {"issueTime", "12345"}}),
             decoded.fields);
   EXPECT_EQ(28, request->GetMsgType());
   EXPECT_TRUE(request->Apply());

   Ref<VmReservationRequest> read;
   ASSERT_TRUE(VmReservationRequest::Create(text, read));
   EXPECT_EQ(request->placementTypes, read->placementTypes);
   EXPECT_EQ("host-1", read->hostId);
   EXPECT_EQ(12345, read->issueTime);
   EXPECT_EQ("hostId=host-1 issueTime=12345 vmId=vm-a placementType=2 vmId=vm-b placementType=3", read->ToString());
}

TEST_F(StateChangeText, ReadersRejectWhatDoesNotReadWithTheFieldsText)
{
   const std::string longId(2049, 'x');
   // The prefix has 18 characters, so the whole id is 2048 bytes long, the longest that is
   // accepted; longId is one byte over.
   const std::string longestId = "/ulmo/volumes/ds1/" + std::string(2048 - 18, 'y');
   // Each unset field takes two characters here. The cases use that to cut off fields they write
   // themselves: substr(2) drops one field, substr(12) drops six.
   std::string emptyVmTail;
   for (int field = 0; field < 21; ++field) {
      emptyVmTail += " 0";
   }
   // The VM text up to and including `removed`, every field unset.
   const std::string upToRemoved = "2 ab0  0 0 0 0 0 0 0 0 0 0 0";
   struct Case {
      const char* name;
      std::function<bool(const std::string&)> create;
      std::string text;
      bool accepted;
      // Text that must appear in the log of this read; where it is empty, nothing is checked about
      // the log.
      std::string line;
   };
   // These wrappers give the record types one common signature for the table and throw the record
   // away, since a case asks just for the result and the log.
   auto vm = [](const std::string& text) {
      Ref<VmStateChange> read;
      return VmStateChange::Create(text, read);
   };
   auto host = [](const std::string& text) {
      Ref<HostStateChange> read;
      return HostStateChange::Create(text, read);
   };
   auto datastore = [](const std::string& text) {
      Ref<DsStateChange> read;
      return DsStateChange::Create(text, read);
   };
   auto heartbeat = [](const std::string& text) {
      Ref<VmHeartbeatStateChange> read;
      return VmHeartbeatStateChange::Create(text, read);
   };
   auto app = [](const std::string& text) {
      Ref<VmAppStateChange> read;
      return VmAppStateChange::Create(text, read);
   };
   auto reservation = [](const std::string& text) {
      Ref<VmReservationRequest> read;
      return VmReservationRequest::Create(text, read);
   };
   // In "2 ab0  1 0" the VM's power state is present with value 0. With five unset or null-free
   // fields skipped, the sixth is isCptFt, so the 2 placed there is refused as a bool. That case
   // also lacks a moId and still reports isCptFt, which shows that the missing moId does not stop
   // the reading at once. In the two datastore key and flag cases the message names the key and
   // the entry's index: ", 1" is the second entry, whose key could not be read, and "ds-a, 0" the
   // first.
   const std::vector<Case> cases = {
      {"vm: empty text", vm, "", false, "Error deserializing vmId:  ()"},
      {"vm: a 2049-byte id", vm, "2049 " + longId + "0 " + emptyVmTail, false,
       "[Ivex::ReadString] Invalid string strSize = 2049"},
      {"vm: a 2048-byte id", vm, "2048 " + longestId + "0 " + emptyVmTail, true, ""},
      {"vm: powered on without moId is logged, read to its end and refused", vm, "2 ab0  1 0" + emptyVmTail.substr(2),
       false,
       "MoID missing for powered on vm ab. If exists when processing a failure, the PM may make incorrect "
       "placements"},
      {"vm: powered on without moId and a bad field after it", vm, "2 ab0  1 0 0 0 0 0 2" + emptyVmTail.substr(12),
       false, "Error deserializing isCptFt. data="},
      {"vm: powered on with moId", vm, "2 ab4 vm-1 1 0" + emptyVmTail.substr(2), true, ""},
      {"vm: a letter for a number", vm, "2 ab0  1 x" + emptyVmTail.substr(2), false,
       "Error deserializing vm state message: 2 ab0  1 x"},
      {"vm: a bool of 2", vm, "2 ab0  0 0 0 0 0 2" + emptyVmTail.substr(12), false,
       "Error deserializing isCptFt. data="},
      {"vm: ends after removed", vm, upToRemoved, false, "Error deserializing dvsSwitchMap. data=" + upToRemoved},
      {"vm: a network type of 3", vm, upToRemoved + " 0 1 1 4000 3 net 100 3 0 0 0 0 0 0 0 0", false,
       "Error deserializing vnic reservation list, data="},
      {"vm: a negative map count", vm, upToRemoved + " 1 -1 0 0 0 0 0 0 0 0 0", false,
       "Error deserializing dvsSwitchMap. data="},
      {"vm: a datastore key that does not read", vm, upToRemoved + " 0 0 0 0 0 0 0 2 4 ds-a 1 9", false,
       "Error deserializing datastoresInUse: , 1 ("},
      {"vm: a swap-only flag that does not read", vm, upToRemoved + " 0 0 0 0 0 0 0 1 4 ds-a x", false,
       "Error deserializing datastoresInUse: ds-a, 0 ("},
      {"vm: text after the last field is ignored", vm, "2 ab0 " + emptyVmTail + " trailing", true, ""},
      {"host: ends after capacityIncreased", host, "0 0 0 0 0 1", false, ""},
      {"host: a letter in reservedMem", host, "0 1 x 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0", false,
       "Error deserializing reservedMem: <unset> (0 1 x"},
      {"host: a switch map count of -1", host, "0 0 0 0 0 0 0 1 -1 0 0 0 0 0 0 0 0 0 0 0", false,
       "Error deserializing dvsSwitchInfoMap: data=0 0 0 0 0 0 0 1 -1"},
      {"host: a letter for the HTTP port", host, "0 0 0 0 0 0 1 x", false, ""},
      {"host: a repeated switch key", host, "0 0 0 0 0 0 0 1 2 1 a 1 x 1 0 1 a 1 y 2 0 0 0 0 0 0 0 0 0 0 0 0", true,
       ""},
      {"datastore: a path that does not read", datastore, "9 /ulmo", false,
       "Error deserializing datastore path:  (9 /ulmo)"},
      {"datastore: a letter for the change type", datastore, "4 /a/b 0 x 0 0 0 0", false,
       "Invalid input stream: changeType"},
      {"datastore: a letter for the datastore type", datastore, "4 /a/b 0 2 1 x 0 0", false, ""},
      {"datastore: a bad accessible flag", datastore, "4 /a/b 0 2 0 0 0 3", false,
       "Error deserializing datastore accessible: <unset> (4 /a/b 0 2 0 0 0 3), ignore update"},
      {"heartbeat: a crash value of 5 is true", heartbeat, "2 ab 0 1 5 0 0 0", true, ""},
      {"heartbeat: ends in guestHB", heartbeat, "2 ab 1", false,
       "Error deserializing VmHeartbeatStateChange message: 2 ab 1"},
      {"app: a letter for the state", app, "2 ab 1 x", false, "Error deserializing VmAppStateChange message: 2 ab 1 x"},
      {"reservation: no VM", reservation, "0 6 host-112345", false, ""},
      {"reservation: a negative count", reservation, "-1 6 host-112345", false, ""},
      {"reservation: no host", reservation, "1 4 vm-a2 ", false, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The capture grows over the whole test. Looking only behind this mark keeps a line logged
      // by an earlier case from satisfying a later one.
      const size_t mark = log_.Text().size();
      const bool accepted = c.create(c.text);
      const std::string lines = log_.Text().substr(mark);
      EXPECT_EQ(c.accepted, accepted) << lines;
      if (!c.line.empty()) {
         EXPECT_NE(std::string::npos, lines.find(c.line)) << lines;
      }
   }

   // The crash value read as a number.
   Ref<VmHeartbeatStateChange> read;
   // The text holds 1 for present and then 5; any nonzero value is meant to end up as plain 1, so
   // the number itself is not kept.
   ASSERT_TRUE(VmHeartbeatStateChange::Create("2 ab 0 1 5 0 0 0", read));
   EXPECT_EQ(1, read->guestKernelCrashed);
   // The later of two entries under one key.
   Ref<HostStateChange> repeated;
   // After seven zeros come 1 for present and a count of 2. Both entries use key "a": first uuid
   // "x" with 1 port, then uuid "y" with 2 ports, each with no NICs. The read succeeds with one
   // entry left.
   ASSERT_TRUE(HostStateChange::Create("0 0 0 0 0 0 0 1 2 1 a 1 x 1 0 1 a 1 y 2 0 0 0 0 0 0 0 0 0 0 0 0", repeated));
   ASSERT_EQ(1u, repeated->dvsSwitchInfoMap->size());
   EXPECT_EQ("y", repeated->dvsSwitchInfoMap->at("a")->uuid);
   EXPECT_EQ(2, repeated->dvsSwitchInfoMap->at("a")->ports);
}

TEST_F(StateChangeText, AChangeFilledFromAVmRecordCarriesItsWholeStateButNotItsDatastoreMap)
{
   Ref<Vm> record(new Vm(kVmId));
   record->moId = "vm-3";
   record->powerState = Ivex::Inventory::POWERED_OFF;
   record->ftRole = Ivex::Inventory::NON_FT;
   record->ftState = 1;
   record->memRes = 10;
   record->cpuRes = 20;
   record->memOvrd = 30;
   record->configuredMemoryMB = 512;
   record->actualProtected = true;
   // Feeds pwrLocalHost, separately from the power state two fields up in the record: here the
   // record is powered off overall and still reports true for the local host.
   record->localPowerState = Ivex::Inventory::POWERED_ON;
   // Present but empty, so it is expected as "[]", while the reservation map, which the record
   // does not set, is expected as "<absent>".
   record->dvsSwitchMap = std::make_shared<Vm::DvsSwitchMap>();

   struct Case {
      const char* name;
      std::function<void(Vm&)> adjust;
      // Just the fields worth checking in this case; the comparison below goes by name and ignores
      // the rest.
      Fields fields;
   };
   const std::vector<Case> cases = {
      {"no pair, no preferred host, no datastores",
       [](Vm&) {},
       {{"moId", "vm-3"},
        {"pwrState", "1"},
        {"ftState", "1"},
        {"ftPaircfg", "<null>"},
        {"type", "3"},
        {"isCptFt", "<unset>"},
        {"cleanPwrOff", "<null>"},
        {"memRes", "10"},
        {"cpuRes", "20"},
        {"overhead", "30"},
        {"removed", "<unset>"},
        {"dvsSwitchMap", "[]"},
        {"vnicResInfo", "<absent>"},
        {"numCpu", "<absent>"},
        {"configuredMemoryMB", "512"},
        {"stmVMFailoverPreferredHostId", "<absent>"},
        {"stmStartTimeUSecs", "<absent>"},
        {"datastoresInUse", "[]"},
        {"agentVmType", "<absent>"},
        {"pmemFailoverEnabled", "<unset>"}}},
      {"everything the record may set",
       [](Vm& vm) {
          vm.ftPair = std::string("/ulmo/volumes/ds2/vm/vm.cfg");
          vm.cleanPowerOff = 1;
          vm.isCptFt = 0;
          vm.numCpu = 4;
          vm.stmVMFailoverPreferredHostId = std::string("host-2");
          vm.stmStartTimeUSecs = 99;
          vm.agentVmType = 1;
          vm.pmemFailoverEnabled = 1;
          vm.datastoresInUse = std::make_shared<Vm::DatastoresInUse>();
          (*vm.datastoresInUse)[std::make_shared<Ivex::StringKey>("ds-1")] = true;
       },
       {{"ftPaircfg", "/ulmo/volumes/ds2/vm/vm.cfg"},
        {"cleanPwrOff", "1"},
        {"isCptFt", "0"},
        {"numCpu", "4"},
        {"stmVMFailoverPreferredHostId", "host-2"},
        {"stmStartTimeUSecs", "99"},
        {"datastoresInUse", "[(ds-1|1)]"},
        {"agentVmType", "1"},
        {"pmemFailoverEnabled", "1"}}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh copy per case, so what adjust() sets does not carry over to the next one.
      Ref<Vm> vm(new Vm(*record));
      c.adjust(*vm);
      // Given wrong or foreign values before the fill, to show what it replaces: the id becomes
      // the record's and `removed` goes back to unset, as the first case expects, while the host
      // is kept.
      Ref<VmStateChange> change(new VmStateChange("other"));
      change->removed = 1;
      change->host = "host-5";
      change->FillFromVm(*vm);
      EXPECT_EQ(kVmId, change->id);
      EXPECT_EQ("host-5", change->host);
      EXPECT_EQ(std::optional<bool>(true), change->pwrLocalHost);
      EXPECT_EQ(std::optional<bool>(true), change->isProtected);
      EXPECT_EQ(std::optional<bool>(false), change->desireProtected);
      // The switch map is the record's own; the datastore map and its keys are new.
      ASSERT_TRUE(change->dvsSwitchMap);
      // The same object and not a copy, so a later edit of the record's switch map would show in
      // the change as well.
      EXPECT_EQ(vm->dvsSwitchMap.get(), change->dvsSwitchMap->get());
      // There is a map even in the case where the record has none; it is then empty.
      ASSERT_TRUE(change->datastoresInUse);
      EXPECT_NE(vm->datastoresInUse.get(), change->datastoresInUse.get());
      if (vm->datastoresInUse) {
         // Comparing key pointers shows that the strings behind them were copied too, not merely
         // the map around them.
         EXPECT_NE(vm->datastoresInUse->begin()->first.get(), change->datastoresInUse->begin()->first.get());
         (*vm->datastoresInUse)[std::make_shared<Ivex::StringKey>("ds-later")] = false;
         // The entry just added to the record must not reach the change, which still has the one
         // it was filled with.
         EXPECT_EQ(1u, change->datastoresInUse->size());
      }
      Decoded decoded = OvoTest::StateChange::DecodeVm(Text(*change));
      ASSERT_TRUE(decoded.ok) << decoded.failedField;
      for (const auto& field : c.fields) {
         EXPECT_EQ(field.second, decoded.Get(field.first)) << field.first;
      }
   }

   // A record without a local power state leaves the change's flag alone.
   Ref<Vm> remote(new Vm(*record));
   remote->localPowerState.reset();
   Ref<VmStateChange> change(new VmStateChange(*remote));
   EXPECT_FALSE(change->pwrLocalHost);
   remote->localPowerState = Ivex::Inventory::POWERED_OFF;
   // A local state of powered off sets the flag to false, which is different from the flag having
   // no value, as it was before this call.
   change->FillFromVm(*remote);
   EXPECT_EQ(std::optional<bool>(false), change->pwrLocalHost);
}

TEST_F(StateChangeText, TheLogLineOfAVmChangeNamesWhatIsSet)
{
   Ref<VmStateChange> bare(new VmStateChange(kVmId));
   Ref<VmStateChange> full(new VmStateChange(kVmId, "host-2"));
   full->moId = "vm-1";
   full->removed = 0;
   // A number without a name, so the line is expected to show "pwrState=" with nothing behind it.
   // The reason, role and connection state further down have names and are printed as words.
   full->pwrState = 7;
   full->pwrStateReason = 1;
   full->cleanPwrOff = std::optional<bool>();
   full->pwrLocalHost = true;
   full->isProtected = false;
   full->desireProtected = true;
   full->unProtectReq = false;
   full->cnxState = 0;
   full->memRes = std::optional<int64_t>(5);
   full->overhead = 6;
   full->type = 1;
   full->ftState = 2;
   full->ftPaircfg = std::optional<std::string>("pair");
   full->isCptFt = 1;
   full->dvsSwitchMap = std::make_shared<Vm::DvsSwitchMap>(Vm::DvsSwitchMap{{7, {"p", "u"}}});
   auto reservations = std::make_shared<Vm::VnicResInfo>();
   Ref<Vm::VnicReservation> reservation(new Vm::VnicReservation);
   reservation->backingId = "net";
   reservation->reservation = 9;
   reservation->switchType = Ivex::Inventory::NETWORK_TURV;
   (*reservations)[8] = reservation;
   full->vnicResInfo = reservations;
   full->numCpu = 2;
   full->configuredMemoryMB = 64;
   full->vmFaultDomainId = std::string("fd");
   // Null, and therefore printed as (null), whereas a field that was not set is left out of the
   // line altogether.
   full->stmVMFailoverPreferredHostId = std::optional<std::string>();
   full->stmStartTimeUSecs = std::optional<int64_t>(3);
   // Printed as length, blank and key with no gap between entries: "4 ds-1" and "4 ds-2 SwapOnly"
   // run together as "4 ds-14 ds-2 SwapOnly". The word follows a key whose value is true.
   full->datastoresInUse = std::make_shared<Vm::DatastoresInUse>();
   (*full->datastoresInUse)[std::make_shared<Ivex::StringKey>("ds-2")] = true;
   (*full->datastoresInUse)[std::make_shared<Ivex::StringKey>("ds-1")] = false;
   full->pmemFailoverEnabled = 0;
   full->agentVmType = std::optional<int32_t>(4);

   struct Case {
      const char* name;
      VmStateChange* change;
      std::string line;
   };
   // The bare record shows that id and host are printed even when the host is empty. Fields come
   // out in the line's own order, not in the order they were set above.
   const std::vector<Case> cases = {
      {"nothing set", bare.Get(), "id=" + kVmId + " host="},
      {"everything set", full.Get(),
       "id=" + kVmId +
          " moId=vm-1 host=host-2 removed=0 pwrState= pwrStateReason=ovo power off cleanPwrOff=(null) "
          "pwrLocalHost=1 protected=0 desireProtected=1 unProtectReq=0 cnxState=connected memRes=5 overhead=6 "
          "type=ft secondary ftState=2 ftPaircfg=pair isCptFt=1 dvsSwitchMap= [7 : p : u] vnicResInfo= "
          "[8 : net : 9 : TURV] numCpu=2 configuredMemoryMB=64 vmFaultDomainId=fd "
          "stmVMFailoverPreferredHostId=(null) stmStartTimeUSecs=3 datastoresInUse:4 ds-14 ds-2 SwapOnly "
          "pmemFailoverEnabled=0 agentVmType=4"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.line, c.change->ToString()) << c.name;
   }
}

TEST_F(StateChangeText, WritingAVmChangeIsLoggedAtTrivia)
{
   // Has to come before the first Text() call, because Serialize itself writes the line that is
   // looked for. Create then logs its input before the second check.
   OvoTest::RaisedLogLevel trivia(Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_TRIVIA);
   Ref<VmStateChange> change(new VmStateChange("ab"));
   const std::string text = Text(*change);
   EXPECT_NE(std::string::npos, log_.Text().find("VM state change " + text)) << log_.Text();
   Ref<VmStateChange> read;
   ASSERT_TRUE(VmStateChange::Create(text, read));
   EXPECT_NE(std::string::npos, log_.Text().find("Deserializing vm state message: " + text)) << log_.Text();
}

// Each zero brings its own leading blank, so a text that starts with a field needs a bare "0" in
// front: "0" + Zeros(18) gives the nineteen fields of a host change.
std::string Zeros(int count)
{
   std::string zeros;
   for (int index = 0; index < count; ++index) {
      zeros += " 0";
   }
   return zeros;
}

// The written forms the records are pinned to, each read back into the same text.
TEST_F(StateChangeText, GoldenTextsReadBackEqual)
{
   Ref<VmStateChange> onlyId(new VmStateChange("abc"));

   Ref<VmStateChange> keyAndMoId(new VmStateChange("0123456789"));
   keyAndMoId->moId = "vm-1";

   // Expected as " 1 1" for the null string, that is present and null, and as " 1 0 5" for the
   // number: present, not null, 5. With the unset fields around them this makes 3 + 1 + 3 + 1 + 13
   // = 21 fields after the moId.
   Ref<VmStateChange> triStates(new VmStateChange("a"));
   triStates->ftPaircfg = std::optional<std::string>();
   triStates->memRes = std::optional<int64_t>(5);

   Ref<VmStateChange> emptyMaps(new VmStateChange("a"));
   // Present on the outside but holding no map, which is written as 0 like an absent field. The
   // difference is lost in the text, and so is that between an empty datastore map and none.
   emptyMaps->dvsSwitchMap = std::shared_ptr<Vm::DvsSwitchMap>();
   emptyMaps->datastoresInUse = std::make_shared<Vm::DatastoresInUse>();

   Ref<HostStateChange> nothingSet(new HostStateChange("host-1"));

   Ref<HostStateChange> maxima(new HostStateChange("host-1"));
   maxima->maxVm = std::optional<int32_t>(128);

   Ref<HostStateChange> reservedMem(new HostStateChange("host-1"));
   reservedMem->reservedMem = 4096;

   // Version is the tenth field, so nine zeros come before its " 1 5 7.0.3" and nine after it.
   Ref<HostStateChange> version(new HostStateChange("host-1"));
   version->version = "7.0.3";

   Ref<HostStateChange> inMaintenance(new HostStateChange("host-1"));
   inMaintenance->inMaintenanceMode = 1;
   // "Out" is written as " 1 0" and so stays distinct from "not said", which is a single 0. A
   // receiver can tell leaving maintenance from no news about it.
   Ref<HostStateChange> outOfMaintenance(new HostStateChange("host-1"));
   outOfMaintenance->inMaintenanceMode = 0;

   // Expected as " 1 1 5 sw-01 4 uuid 100 0": present, one entry, the key, the uuid, 100 ports and
   // a NIC count of 0.
   Ref<HostStateChange> oneSwitch(new HostStateChange("host-1"));
   Ref<Host::ProxySwitchInfo> info(new Host::ProxySwitchInfo);
   info->uuid = "uuid";
   info->ports = 100;
   oneSwitch->dvsSwitchInfoMap = Host::ProxySwitches{{"sw-01", info}};

   // The change type 2 stands in the text without a presence flag, whereas the datastore type 3
   // has a 1 before it. The moId before them and the last two optional flags that are not set each
   // take one 0.
   Ref<DsStateChange> datastore(new DsStateChange("/ulmo/volumes/ds1", 2, 3, std::string("/ulmo/devices/disks/D:3")));

   // With nothing but a path the change type is 9, so this default is part of the text form and
   // has to stay as it is.
   Ref<DsStateChange> propertyUpdate(new DsStateChange("/a"));

   struct Case {
      const char* name;
      Change* record;
      std::function<std::string(const std::string&)> readAndWrite;
      std::string text;
   };
   const std::vector<Case> cases = {
      {"vm: only the id", onlyId.Get(), ReadAndWrite<VmStateChange>, "3 abc0 " + Zeros(21)},
      {"vm: a 10-byte id then a 4-byte moId", keyAndMoId.Get(), ReadAndWrite<VmStateChange>,
       "10 01234567894 vm-1" + Zeros(21)},
      {"vm: a null tri-state and one holding 5", triStates.Get(), ReadAndWrite<VmStateChange>,
       "1 a0 " + Zeros(3) + " 1 1" + Zeros(3) + " 1 0 5" + Zeros(13)},
      {"vm: a present switch map without a map, an empty datastore map", emptyMaps.Get(),
       ReadAndWrite<VmStateChange>, "1 a0 " + Zeros(21)},
      {"host: nothing set", nothingSet.Get(), ReadAndWrite<HostStateChange>, "0" + Zeros(18)},
      {"host: maxVm 128, maxVCpu unset", maxima.Get(), ReadAndWrite<HostStateChange>,
       "0" + Zeros(9) + " 1 0 128 0" + Zeros(7)},
      {"host: reservedMem 4096", reservedMem.Get(), ReadAndWrite<HostStateChange>, "0 1 4096" + Zeros(17)},
      {"host: a version of five characters", version.Get(), ReadAndWrite<HostStateChange>,
       "0" + Zeros(8) + " 1 5 7.0.3" + Zeros(9)},
      {"host: in maintenance", inMaintenance.Get(), ReadAndWrite<HostStateChange>,
       "0" + Zeros(11) + " 1 1" + Zeros(6)},
      {"host: out of maintenance", outOfMaintenance.Get(), ReadAndWrite<HostStateChange>,
       "0" + Zeros(11) + " 1 0" + Zeros(6)},
      {"host: one switch, no pnics", oneSwitch.Get(), ReadAndWrite<HostStateChange>,
       "0" + Zeros(6) + " 1 1 5 sw-01 4 uuid 100 0" + Zeros(11)},
      {"datastore: add of a ulmo datastore", datastore.Get(), ReadAndWrite<DsStateChange>,
       "17 /ulmo/volumes/ds1 0 2 1 3 0 1 23 /ulmo/devices/disks/D:3 0"},
      {"datastore: a new record is a property update", propertyUpdate.Get(), ReadAndWrite<DsStateChange>,
       "2 /a 0 9 0 0 0 0"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Checked against the literal text first. The round trip below starts from that literal as
      // well, so reader and writer are held to it independently.
      EXPECT_EQ(c.text, Text(*c.record));
      EXPECT_EQ(c.text, c.readAndWrite(c.text));
   }

   Ref<VmStateChange> readVm;
   ASSERT_TRUE(VmStateChange::Create("1 a0 " + Zeros(3) + " 1 1" + Zeros(3) + " 1 0 5" + Zeros(13), readVm));
   // Compared with a present null on purpose: a plain truth test would not tell whether the inner
   // value is missing.
   EXPECT_EQ(NullableOptionalOf<std::string>(std::optional<std::string>()), readVm->ftPaircfg);
   EXPECT_EQ(NullableOptionalOf<int64_t>(std::optional<int64_t>(5)), readVm->memRes);
   ASSERT_TRUE(VmStateChange::Create("1 a0 " + Zeros(21), readVm));
   EXPECT_FALSE(readVm->dvsSwitchMap);
   EXPECT_FALSE(readVm->datastoresInUse);
   Ref<DsStateChange> readDatastore;
   ASSERT_TRUE(DsStateChange::Create(Text(*datastore), readDatastore));
   EXPECT_FALSE(readDatastore->kelpdMoId);
   // Absent, not false. A datastore update that says nothing about access must not read as one
   // that reports it lost.
   EXPECT_FALSE(readDatastore->accessible);
   EXPECT_EQ(std::optional<std::string>("/ulmo/devices/disks/D:3"), readDatastore->headPartitionPath);
}

// Bad input is refused with the field's own text, or, where the field has
// none, with no invented one; the process goes on.
TEST_F(StateChangeText, BadInputIsRefusedWithTheFieldsOwnTextOnly)
{
   const std::string longText(2049, 'x');
   // Ends with `removed`, the 13th of the VM's 23 fields. A case appends the remaining ten,
   // starting with the switch map.
   const std::string upToRemoved = "2 ab0 " + Zeros(11);
   // Holds the nine fields before `version`, so what a case appends starts with the version field.
   const std::string hostUpToVersion = "0" + Zeros(8);
   struct Case {
      const char* name;
      std::function<bool(const std::string&)> create;
      std::string text;
      bool accepted;
      // Expected in the lines the read logged; empty: nothing asked.
      std::string line;
      // Never in them; empty: nothing asked.
      std::string absent;
   };
   auto vm = [](const std::string& text) {
      Ref<VmStateChange> read;
      return VmStateChange::Create(text, read);
   };
   auto host = [](const std::string& text) {
      Ref<HostStateChange> read;
      return HostStateChange::Create(text, read);
   };
   auto datastore = [](const std::string& text) {
      Ref<DsStateChange> read;
      return DsStateChange::Create(text, read);
   };
   auto heartbeat = [](const std::string& text) {
      Ref<VmHeartbeatStateChange> read;
      return VmHeartbeatStateChange::Create(text, read);
   };
   auto app = [](const std::string& text) {
      Ref<VmAppStateChange> read;
      return VmAppStateChange::Create(text, read);
   };
   // Counts below zero are not treated alike. For reservations, network lists and VM NIC lists
   // they end the read with an error, but the VM's datastore count of -3 is accepted and leaves no
   // map. Presence and null flags of 2 are refused wherever they are tried here. Some fields have
   // no message of their own; for these the table demands that no "Error deserializing" line turns
   // up, so a newly added message would fail the test.
   const std::vector<Case> cases = {
      {"vm: a 2049-byte moId", vm, "2 ab2049 " + longText + Zeros(21), false,
       "Error deserializing kelpdMoId:", ""},
      {"vm: a negative vnic count", vm, upToRemoved + " 0 1 -2" + Zeros(9), false,
       "Error deserializing vnic reservation list, data=", ""},
      {"vm: a negative datastore count leaves no map", vm, upToRemoved + Zeros(7) + " -3 0 0", true, "",
       "datastoresInUse"},
      {"vm: a flag of 2 in pmemFailoverEnabled", vm, upToRemoved + Zeros(9) + " 2", false,
       "[pmem-ha] Error deserializing _pMemFailoverEnabled: <unset> (", ""},
      {"vm: letters for numCpu", vm, upToRemoved + " 0 0 1 many" + Zeros(7), false,
       "Error deserializing numCpu. data=", ""},
      {"vm: a failover host of 2049 bytes", vm, upToRemoved + Zeros(5) + " 1 0 2049 " + longText + Zeros(4), false,
       "Error deserializing stmVMFailoverPreferredHostId. data=", ""},
      {"host: ends after capacityIncreased", host, "0" + Zeros(5), false, "", "Error deserializing"},
      {"host: letters for the core count", host, "0" + Zeros(16) + " 1 x 0", false, "", "Error deserializing"},
      {"host: a network list count of -1", host, "0" + Zeros(7) + " 1 1 3 net -1" + Zeros(10), false,
       "Error deserializing xyqNetworkInfoMap: data=", ""},
      {"host: a VM NIC count of -1", host, "0" + Zeros(12) + " 1 1 6 vmnic0 10 -1" + Zeros(5), false,
       "Error deserializing physicalNicInfoMap: data=", ""},
      {"host: a version of 2049 bytes", host, hostUpToVersion + " 1 2049 " + longText + Zeros(9), false,
       "Error deserializing version: data=", ""},
      {"host: a null flag of 2 in maxVm", host, hostUpToVersion + " 0 1 2 7" + Zeros(7), false,
       "Error deserializing maxVm: data=", ""},
      {"host: letters for memLoadMB", host, "0" + Zeros(14) + " 1 lots" + Zeros(3), false,
       "Error deserializing memLoadMB: <unset> (", ""},
      {"datastore: ends after the path", datastore, "4 /a/b", false,
       "Error deserializing datastore kelpdMoId: <unset> (4 /a/b), ignore update", ""},
      {"datastore: a flag of 2 for the lodex type", datastore, "4 /a/b 0 2 0 2 0 0", false, "",
       "Error deserializing datastore lodex"},
      {"heartbeat: a crash flag of 2", heartbeat, "2 ab 0 2 1 0 0 0", false,
       "Error deserializing guestKernelCrashed: <unset> (2 ab 0 2 1 0 0 0)", ""},
      {"heartbeat: a standby flag of 1 without a number", heartbeat, "2 ab 0 0 0 0 1", false,
       "Error deserializing onlineStandby: <unset> (2 ab 0 0 0 0 1)", ""},
      {"heartbeat: an id of 2049 bytes", heartbeat, "2049 " + longText + " 0 0 0 0 0", false,
       "Error deserializing vmId from VmHeartbeatChange : ", ""},
      {"app: a flag of 2", app, "2 ab 2 1", false, "Error deserializing VmAppStateChange message: 2 ab 2 1", ""},
      {"app: a negative id length", app, "-1 ab 0", false, "Error deserializing vmId from VmAppStateChange : ", ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Matters doubly here: a line left by an earlier case could also break a check for absent
      // text.
      const size_t mark = log_.Text().size();
      const bool accepted = c.create(c.text);
      const std::string lines = log_.Text().substr(mark);
      EXPECT_EQ(c.accepted, accepted) << lines;
      if (!c.line.empty()) {
         EXPECT_NE(std::string::npos, lines.find(c.line)) << lines;
      }
      if (!c.absent.empty()) {
         EXPECT_EQ(std::string::npos, lines.find(c.absent)) << lines;
      }
   }

   Ref<VmStateChange> read;
   // Goes on behind the negative count to show that reading stays in step: " 1 0 4" gives the
   // agent VM type 4, and " 1 0" gives the last flag as 0.
   ASSERT_TRUE(VmStateChange::Create(upToRemoved + Zeros(7) + " -3 1 0 4 1 0", read));
   EXPECT_FALSE(read->datastoresInUse);
   EXPECT_EQ(NullableOptionalOf<int32_t>(std::optional<int32_t>(4)), read->agentVmType);
   EXPECT_EQ(0, read->pmemFailoverEnabled);
}

TEST_F(StateChangeText, TheVmLogLinePrintsUnnamedValuesAsNothingAndNullAsNull)
{
   struct Case {
      const char* name;
      std::function<void(VmStateChange&)> set;
      std::string line;
   };
   // The cases separate three outcomes. A value without a name keeps its label with nothing after
   // it, a null prints (null), and an empty datastore map leaves out even the label.
   const std::vector<Case> cases = {
      {"power state 7", [](VmStateChange& change) { change.pwrState = 7; }, "id=a host= pwrState="},
      {"power state 1", [](VmStateChange& change) { change.pwrState = 1; }, "id=a host= pwrState=powered off"},
      {"reason 5", [](VmStateChange& change) { change.pwrStateReason = 5; }, "id=a host= pwrStateReason="},
      {"role 9", [](VmStateChange& change) { change.type = 9; }, "id=a host= type="},
      {"null clean power-off", [](VmStateChange& change) { change.cleanPwrOff = std::optional<bool>(); },
       "id=a host= cleanPwrOff=(null)"},
      {"null agent VM type", [](VmStateChange& change) { change.agentVmType = std::optional<int32_t>(); },
       "id=a host= agentVmType=(null)"},
      {"empty datastore map", [](VmStateChange& change) {
          change.datastoresInUse = std::make_shared<Vm::DatastoresInUse>();
       }, "id=a host="},
   };
   for (const Case& c : cases) {
      Ref<VmStateChange> change(new VmStateChange("a"));
      c.set(*change);
      EXPECT_EQ(c.line, change->ToString()) << c.name;
   }
}

TEST_F(StateChangeText, ReadingAHostChangeTracesEachField)
{
   // The field lines are written while reading, so the level must be raised before Create runs.
   OvoTest::RaisedLogLevel trivia(Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_TRIVIA);
   Ref<HostStateChange> change(new HostStateChange("host-1"));
   change->reservedMem = 4096;
   change->version = "7.0.3";
   // Present but null, traced as "MaxVm=null". The neighbouring maximum, which is not set, is
   // traced as "unset", and other optional fields as "<unset>" with brackets.
   change->maxVm = std::optional<int32_t>();
   Ref<Host::PhysicalNicInfo> nic(new Host::PhysicalNicInfo);
   nic->availBandwidth = 10;
   change->physicalNicInfoMap = Host::PhysicalNics{{"vmnic0", nic}};
   change->numCpuCores = 8;
   Ref<HostStateChange> read;
   ASSERT_TRUE(HostStateChange::Create(Text(*change), read));
   // The NIC map is traced in its written form: " 1 1 6 vmnic0 10 0" is present, one entry, the
   // name, a bandwidth of 10 and no VM NICs.
   for (const char* line : {"ReservedMem=4096", "ReservedCpu=<unset>", "UnreservedCpu=<unset>", "KelpdHttpPort=<unset>",
                            "Version=7.0.3", "MaxVm=null", "MaxVCpu=unset", "inMaintenanceMode=<unset>",
                            "physicalNicInfoMap= 1 1 6 vmnic0 10 0", "CpuLoadMHz=<unset>", "numCpuCores=8",
                            "totalMemoryBytes=<unset>"}) {
      EXPECT_NE(std::string::npos, log_.Text().find(line)) << line << "\n" << log_.Text();
   }
}

} // namespace
