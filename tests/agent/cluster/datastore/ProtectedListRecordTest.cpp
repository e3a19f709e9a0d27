/*
 * Checks how a Lodex protection record is written as text and read back, and how the protection
 * state behind it merges changes and is compared with the inventory. The text is separated by
 * spaces: version, fault domain id and list version, then eight optional fields. Each of those is
 * a flag, 0 for unset or 1 followed by its value, and a string value has its length in front. A
 * reader that fails returns false, and for an optional field it also logs the field's name.
 */
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

using Ivex::Cluster::ClusterDatastore;
using Ivex::Cluster::DeserializeLodexProtectionRecord;
using Ivex::Cluster::DeserializeLodexRecordHeader;
using Ivex::Cluster::SerializeLodexProtectionRecord;
using Lattix::Ref;

using Change = ClusterDatastore::VmProtectionChange;
using Rec = ClusterDatastore::LodexVmProtectionRec;
using State = ClusterDatastore::VmProtectionState;

class ProtectedListRecordTest : public ::testing::Test {
protected:
   void SetUp() override { OvoTest::CommonTestApp::Get(); }

   // The optional fields are compared inside EXPECT_TRUE, which does not print their values, so
   // the text passed along has to identify the record.
   static void ExpectSameRecord(const Rec& expected, const Rec& got, const std::string& what)
   {
      EXPECT_EQ(expected.version, got.version) << what;
      EXPECT_EQ(expected.faultDomainId, got.faultDomainId) << what;
      EXPECT_EQ(expected.protectionListVersion, got.protectionListVersion) << what;
      EXPECT_TRUE(expected.memReservation == got.memReservation) << what;
      EXPECT_TRUE(expected.cpuReservation == got.cpuReservation) << what;
      EXPECT_TRUE(expected.staticMemOverhead == got.staticMemOverhead) << what;
      EXPECT_TRUE(expected.vmFdId == got.vmFdId) << what;
      EXPECT_TRUE(expected.stmVMFailoverPreferredHostId == got.stmVMFailoverPreferredHostId) << what;
      EXPECT_TRUE(expected.stmStartTimeUSecs == got.stmStartTimeUSecs) << what;
      EXPECT_TRUE(expected.agentVmType == got.agentVmType) << what;
      EXPECT_EQ(expected.pmemFailoverEnabled, got.pmemFailoverEnabled) << what;
   }

   // Needed for the lines about writing and reading records that the tests look for in the log.
   OvoTest::RaisedLogLevel level{Ivex::Cluster::GetClusterLogger(), 7};
};

// Writes each record, compares the exact text, then reads it into a new record and expects the
// same fields.
TEST_F(ProtectedListRecordTest, ARecordWritesItsTextForm)
{
   struct Case {
      std::function<void(Rec&)> fill;
      std::string text;
   };
   // An empty record is its three header values and eight zero flags. In the full one, "1 1024" is
   // the memory reservation and "1 3 a b" a string of three characters.
   const std::vector<Case> cases = {
      {[](Rec&) {}, "1 fd-7 42 0 0 0 0 0 0 0 0"},
      {[](Rec& r) {
          r.memReservation = int64_t(1024);
          r.cpuReservation = int64_t(-1);
          r.staticMemOverhead = int64_t(300);
          // The space inside the value shows why the length is written: splitting at spaces would
          // cut the string in two.
          r.vmFdId = std::string("a b");
          r.stmVMFailoverPreferredHostId = std::string("host-2");
          r.stmStartTimeUSecs = int64_t(5);
          r.agentVmType = int32_t(2);
          // Zero is a set value here and is written as "1 0"; unset is -1 and is written as a
          // single 0.
          r.pmemFailoverEnabled = 0;
       },
       "1 fd-7 42 1 1024 1 -1 1 300 1 3 a b 1 6 host-2 1 5 1 2 1 0"},
      {[](Rec& r) { r.pmemFailoverEnabled = 1; }, "1 fd-7 42 0 0 0 0 0 0 0 1 1"},
   };
   for (const Case& c : cases) {
      Ref<Rec> rec(new Rec);
      rec->version = 1;
      rec->faultDomainId = "fd-7";
      rec->protectionListVersion = 42;
      c.fill(*rec);
      OvoTest::CapturedLog log;
      std::string text = SerializeLodexProtectionRecord(*rec);
      EXPECT_EQ(c.text, text);
      EXPECT_NE(std::string::npos, log.Text().find("Writing protection record: " + c.text)) << log.Text();

      Ref<Rec> back(new Rec);
      EXPECT_TRUE(DeserializeLodexProtectionRecord(*back, text)) << text;
      ExpectSameRecord(*rec, *back, text);
   }
}

// A text may stop after vmFdId, after the start time or after agentVmType, and the fields it lacks
// come out unset. It may not stop between the preferred host and the start time, as the failure
// test below shows.
TEST_F(ProtectedListRecordTest, ATextMayEndAfterTheOlderFields)
{
   struct Case {
      std::string text;
      bool preferredHostSet;
      bool startTimeSet;
      bool agentVmTypeSet;
   };
   const std::vector<Case> cases = {
      {"1 fd 3 1 10 0 1 7 1 4 fd-x", false, false, false},
      {"1 fd 3 1 10 0 1 7 1 4 fd-x 1 1 h 1 99", true, true, false},
      {"1 fd 3 1 10 0 1 7 1 4 fd-x 0 0 1 6", false, false, true},
   };
   for (const Case& c : cases) {
      Ref<Rec> rec(new Rec);
      // Filled in beforehand to show that the reader clears fields the text lacks: 9 must become
      // unset and 1 must become -1.
      rec->pmemFailoverEnabled = 1;
      rec->agentVmType = int32_t(9);
      EXPECT_TRUE(DeserializeLodexProtectionRecord(*rec, c.text)) << c.text;
      EXPECT_EQ(1, rec->version);
      EXPECT_EQ("fd", rec->faultDomainId);
      EXPECT_EQ(3, rec->protectionListVersion);
      EXPECT_TRUE(rec->memReservation == int64_t(10)) << c.text;
      EXPECT_FALSE(rec->cpuReservation.IsSet()) << c.text;
      EXPECT_TRUE(rec->staticMemOverhead == int64_t(7)) << c.text;
      EXPECT_TRUE(rec->vmFdId == std::string("fd-x")) << c.text;
      EXPECT_EQ(c.preferredHostSet, rec->stmVMFailoverPreferredHostId.IsSet()) << c.text;
      EXPECT_EQ(c.startTimeSet, rec->stmStartTimeUSecs.IsSet()) << c.text;
      EXPECT_EQ(c.agentVmTypeSet, rec->agentVmType.IsSet()) << c.text;
      EXPECT_EQ(-1, rec->pmemFailoverEnabled) << c.text;
   }
}

// Each text breaks one field, and the log must name that field along with the whole text.
TEST_F(ProtectedListRecordTest, AFieldThatCannotBeReadFailsTheRecordNamingIt)
{
   struct Case {
      std::string text;
      std::string field;
   };
   // Among the less obvious cases, "1 9 short" promises nine characters but has five, a flag of 2
   // is neither set nor unset, and 2147483648 is one more than an int32_t holds. Text left over
   // after the last field is charged to pmemFailoverEnabled.
   const std::vector<Case> cases = {
      {"1 fd 3 1 abc 0 0 0", "memReservation"},
      {"1 fd 3 x", "memReservation"},
      {"1 fd 3", "memReservation"},
      {"1 fd 3 0 1 12z 0 0", "cpuReservation"},
      {"1 fd 3 0 0 1", "staticMemOverhead"},
      {"1 fd 3 0 0 0 1 abc", "vmFdId"},
      {"1 fd 3 0 0 0 1 9 short", "vmFdId"},
      {"1 fd 3 0 0 0 2", "vmFdId"},
      {"1 fd 3 0 0 0 0 1 -4 x", "stmVMFailoverPreferredHostId"},
      {"1 fd 3 0 0 0 0 0", "stmStartTimeUSecs"},
      {"1 fd 3 0 0 0 0 0 1 soon", "stmStartTimeUSecs"},
      {"1 fd 3 0 0 0 0 0 0 1 big", "agentVmType"},
      {"1 fd 3 0 0 0 0 0 0 1 2147483648", "agentVmType"},
      {"1 fd 3 0 0 0 0 0 0 0 1 yes", "pmemFailoverEnabled"},
      {"1 fd 3 0 0 0 0 0 0 0 1 2", "pmemFailoverEnabled"},
      {"1 fd 3 0 0 0 0 0 0 0 0 extra", "pmemFailoverEnabled"},
      {"1 fd 3 1 99999999999999999999 0 0 0", "memReservation"},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      Ref<Rec> rec(new Rec);
      EXPECT_FALSE(DeserializeLodexProtectionRecord(*rec, c.text)) << c.text;
      EXPECT_NE(std::string::npos, log.Text().find("Error Deserializing " + c.field + ": " + c.text))
         << c.text << ": " << log.Text();
   }
   // A fault in the three header values also fails the record, but no field name is expected in
   // the log.
   const std::vector<std::string> badHeaders = {"", "one fd 3 0 0 0 0", "1", "1 fd three 0 0 0 0"};
   for (const std::string& text : badHeaders) {
      Ref<Rec> rec(new Rec);
      EXPECT_FALSE(DeserializeLodexProtectionRecord(*rec, text)) << text;
   }
}

TEST_F(ProtectedListRecordTest, TheHeaderReaderTakesVersionAndFaultDomainOnly)
{
   Ref<Rec> rec(new Rec);
   OvoTest::CapturedLog log;
   // The rest of the text is not looked at: "not-read" would fail the full reader, and the 17 does
   // not reach protectionListVersion.
   EXPECT_TRUE(DeserializeLodexRecordHeader(*rec, "1 fd-old 17 not-read"));
   EXPECT_EQ(1, rec->version);
   EXPECT_EQ("fd-old", rec->faultDomainId);
   EXPECT_EQ(0, rec->protectionListVersion);
   EXPECT_NE(std::string::npos, log.Text().find("Deserializing fault domain id from: 1 fd-old 17 not-read"));
   EXPECT_FALSE(DeserializeLodexRecordHeader(*rec, "x fd"));
   EXPECT_FALSE(DeserializeLodexRecordHeader(*rec, "1"));
}

// A change says for each field whether it carries one, so "not mentioned" and "cleared" stay
// apart. Merge returns whether the state really became different, not whether something was
// carried.
TEST_F(ProtectedListRecordTest, AChangeMergesFieldByField)
{
   struct Case {
      const char* what;
      std::function<void(Change&)> change;
      bool changed;
      std::function<bool(const State&)> check;
   };
   // Carrying an unset value clears a number, as memReservation shows, but leaves a string as it
   // was, as vmFdId shows. For pmemFailoverEnabled, -1 stands for not carried.
   const std::vector<Case> cases = {
      {"nothing carried", [](Change&) {}, false,
       [](const State& s) { return s.memReservation == int64_t(100) && s.vmFdId == std::string("fd"); }},
      {"same value", [](Change& c) { c.memReservation.Carry(int64_t(100)); }, false,
       [](const State& s) { return s.memReservation == int64_t(100); }},
      {"new value", [](Change& c) { c.memReservation.Carry(int64_t(200)); }, true,
       [](const State& s) { return s.memReservation == int64_t(200); }},
      {"value where none", [](Change& c) { c.cpuReservation.Carry(int64_t(5)); }, true,
       [](const State& s) { return s.cpuReservation == int64_t(5); }},
      {"carried unset", [](Change& c) { c.memReservation.Carry({}); }, true,
       [](const State& s) { return !s.memReservation.IsSet(); }},
      {"carried unset, none", [](Change& c) { c.agentVmType.Carry({}); }, false,
       [](const State& s) { return !s.agentVmType.IsSet(); }},
      {"string carried unset", [](Change& c) { c.vmFdId.Carry({}); }, false,
       [](const State& s) { return s.vmFdId == std::string("fd"); }},
      {"new string", [](Change& c) { c.stmVMFailoverPreferredHostId.Carry(std::string("h2")); }, true,
       [](const State& s) { return s.stmVMFailoverPreferredHostId == std::string("h2"); }},
      {"pmem same", [](Change& c) { c.pmemFailoverEnabled = 0; }, false,
       [](const State& s) { return s.pmemFailoverEnabled == 0; }},
      {"pmem on", [](Change& c) { c.pmemFailoverEnabled = 1; }, true,
       [](const State& s) { return s.pmemFailoverEnabled == 1; }},
      {"pmem not carried", [](Change& c) { c.pmemFailoverEnabled = -1; }, false,
       [](const State& s) { return s.pmemFailoverEnabled == 0; }},
   };
   for (const Case& c : cases) {
      // Every case starts from the same state: a reservation of 100, the id "fd", pmem off and the
      // rest unset.
      Ref<State> state(new State);
      state->memReservation = int64_t(100);
      state->vmFdId = std::string("fd");
      state->pmemFailoverEnabled = 0;
      Ref<Change> change(new Change);
      c.change(*change);
      EXPECT_EQ(c.changed, state->Merge(*change)) << c.what;
      EXPECT_TRUE(c.check(*state)) << c.what;
   }
}

TEST_F(ProtectedListRecordTest, ALodexRecordIsBuiltFromAChange)
{
   Ref<Change> change(new Change);
   change->version = 31;
   change->memReservation.Carry(int64_t(64));
   change->vmFdId.Carry(std::string("fd-2"));
   // Overhead travels even when not carried: as unset here.
   change->cpuReservation.value = int64_t(999);
   change->pmemFailoverEnabled = 1;
   Ref<Rec> rec(new Rec(*change, "domain-a"));
   // The record has its own version, 1; the change's 31 becomes the list version.
   EXPECT_EQ(1, rec->version);
   EXPECT_EQ("domain-a", rec->faultDomainId);
   EXPECT_EQ(31, rec->protectionListVersion);
   EXPECT_TRUE(rec->memReservation == int64_t(64));
   EXPECT_FALSE(rec->cpuReservation.IsSet());
   EXPECT_FALSE(rec->staticMemOverhead.IsSet());
   EXPECT_TRUE(rec->vmFdId == std::string("fd-2"));
   EXPECT_EQ(1, rec->pmemFailoverEnabled);
   // Read as header "1 domain-a 31", memory "1 64", two unset fields, the string "1 4 fd-2", three
   // more unset fields and pmem "1 1".
   EXPECT_EQ("1 domain-a 31 1 64 0 0 1 4 fd-2 0 0 0 1 1", SerializeLodexProtectionRecord(*rec));

   // Also set without Carry(), yet it reaches the record, unlike the processor reservation above.
   change->staticMemOverhead.value = int64_t(12);
   Ref<Rec> withOverhead(new Rec(*change, "domain-a"));
   EXPECT_TRUE(withOverhead->staticMemOverhead == int64_t(12));
}

// The result takes the inventory's value where there is one and the state's own elsewhere. The
// return value tells whether the inventory differs.
TEST_F(ProtectedListRecordTest, TheInventoryValuesWinWhereTheInventoryHasThem)
{
   Ref<State> state(new State);
   state->memReservation = int64_t(10);
   state->cpuReservation = int64_t(20);
   state->staticMemOverhead = int64_t(30);
   state->vmFdId = std::string("fd");
   state->pmemFailoverEnabled = 1;

   OvoTest::CapturedLog log;
   Ref<State> result(new State);
   // A VM the inventory does not know counts as no difference and is only logged.
   EXPECT_FALSE(state->CompareWithInventory("/ulmo/volumes/ds1/vm/vm.cfg", nullptr, *result));
   EXPECT_NE(std::string::npos,
             log.Text().find("Inventory manager doesn't know about vm /ulmo/volumes/ds1/vm/vm.cfg"));

   // vmFdId and pmemFailoverEnabled are left unset here: their absence is no difference, and the
   // result gets them from the state.
   Ref<State> same(new State);
   same->memReservation = int64_t(10);
   same->cpuReservation = int64_t(20);
   same->staticMemOverhead = int64_t(30);
   EXPECT_FALSE(state->CompareWithInventory("vm", same.Get(), *result));
   EXPECT_TRUE(result->vmFdId == std::string("fd"));
   EXPECT_EQ(1, result->pmemFailoverEnabled);

   Ref<State> other(new State);
   other->memReservation = int64_t(10);
   // 21 against the state's 20 is a difference, so the comparison returns true and the result
   // holds 21.
   other->cpuReservation = int64_t(21);
   other->staticMemOverhead = int64_t(30);
   other->agentVmType = int32_t(4);
   EXPECT_TRUE(state->CompareWithInventory("vm", other.Get(), *result));
   EXPECT_TRUE(result->cpuReservation == int64_t(21));
   EXPECT_TRUE(result->agentVmType == int32_t(4));
   EXPECT_TRUE(result->vmFdId == std::string("fd"));
}

} // namespace
