/*
 * Pins the text form of commands and updates in both directions. A string travels as its length, a
 * space and its bytes with nothing behind them, so neighbouring fields run together in the
 * expected texts. Writer cases compare Serialize with literal texts and decode some of them again
 * with a separate reader. Reader cases pass built or hand-cut texts to the static Read functions,
 * then compare fields or expect an empty reference and a log line. The cut texts matter most: a
 * list may end early between entries, but not inside an id.
 */
#include "agent/execution/ExecutionCommands.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/execution/ExecutionMessages.h"

// The texts of the execution commands and updates: what the writers produce
// (against fixed texts and the test's own reader) and what the readers take
// and refuse, with the lines they log.

namespace {

using Ivex::Execution::ExecutionCommand;
using Ivex::Execution::ExecutionCommandUpdate;
using Ivex::Execution::RemediationCommand;
using Ivex::Execution::RemediationCommandUpdate;
using Ivex::Execution::VmFailoverCommand;
using Ivex::Execution::VmStartSecondaryCommand;
using Lattix::Ref;
using namespace OvoTest::Execution;

class ExecutionCommandTexts : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::CommonTestApp::Get(); }

   // Whether the log holds the line since mark.
   bool Logged(size_t mark, const std::string& line) { return log_.Text().find(line, mark) != std::string::npos; }

   // One log serves a whole test and keeps growing through its loops. Several cases expect the
   // same line, such as "Bad message content", so a search has to begin at the size noted before
   // the case or an earlier line would satisfy it.
   OvoTest::WatchedLog log_;
};

TEST_F(ExecutionCommandTexts, WritersProduceTheTableForms)
{
   Ref<VmFailoverCommand> failover(new VmFailoverCommand("h1:0:1"));
   failover->vmIds = {"/v1", "/v2"};
   // Runs parallel to vmIds: the flag at an index belongs to the VM at that index, and the writer
   // insists on equal lengths.
   failover->isVmPMemFailoverEnabled = {true, false};
   Ref<VmStartSecondaryCommand> secondary(new VmStartSecondaryCommand("h1:1:2"));
   secondary->targetVm = "/p.cfg";
   secondary->targetHost = "host-9";
   secondary->kelpdHttpPort = 443;
   Ref<VmFailoverCommand> empty(new VmFailoverCommand(""));
   Ref<RemediationCommand> skipping(new RemediationCommand("c-7"));
   skipping->vmId = "/d.cfg";
   skipping->lockOwner = "host-2";
   skipping->skipLockOwnerCheck = true;
   Ref<RemediationCommand> checking(new RemediationCommand("c-8"));
   // Owner and flag keep their initial values here, which are written as an empty string, "0 ",
   // and as a "0" of length one, "1 0".
   checking->vmId = "/d.cfg";
   Ref<ExecutionCommandUpdate> update(new ExecutionCommandUpdate());
   update->type = 1;
   update->opId = "h1:1:2";
   update->reportingHost = "host-3";
   update->completedVms = {"/a"};
   update->failedVms = {{"/b", "zeb.fault.FileLocked"}};
   Ref<RemediationCommandUpdate> remediation(new RemediationCommandUpdate());
   remediation->skipLockOwnerCheck = true;
   remediation->reportingHost = "host-4";
   remediation->failedVms = {{"/d.cfg", "pandl.fault.SystemError"}};

   struct Case {
      const char* name;
      std::string written;
      std::string expected;
   };
   std::vector<Case> cases;
   auto text = [](auto& object) {
      // The old content shows that Serialize replaces the string it is given instead of appending
      // to it.
      std::string out = "stale";
      object->Serialize(out);
      return out;
   };
   // Read as "6 h1:0:1" for the id, "0 " for the type, "2 " for the count, then "3 /v1" with " 1 "
   // and "3 /v2" with " 0 ". The flag has a space on both sides, unlike the other numbers.
   cases.push_back({"failover", text(failover), "6 h1:0:10 2 3 /v1 1 3 /v2 0 "});
   cases.push_back({"failover without VMs", text(empty), "0 0 0 "});
   // The tail is "6 host-9" followed directly by "443". The length 6 ends the host name, so the
   // port needs no separator, and as the last field it has no space after it.
   cases.push_back({"start-secondary, ending with the port", text(secondary), "6 h1:1:21 6 /p.cfg6 host-9443"});
   // There is no type field: the VM id follows the command id at once. The flag is a string rather
   // than a number, hence "1 1", a length of one and then the character.
   cases.push_back({"remediation, skipping the check", text(skipping), "3 c-76 /d.cfg6 host-21 1"});
   cases.push_back({"remediation, empty owner", text(checking), "3 c-86 /d.cfg0 1 0"});
   // Read as type "1 ", op id "6 h1:1:2", host "6 host-3", one completed VM "1 " with "2 /a", and
   // one failed VM "1 " with "2 /b" and its fault "20 zeb.fault.FileLocked".
   cases.push_back({"update", text(update), "1 6 h1:1:26 host-31 2 /a1 2 /b20 zeb.fault.FileLocked"});
   // Starts with the flag string "1 1" where the other update has type and op id; from the host
   // on, both have the same layout. The "0 " after the host is the empty completed list.
   cases.push_back({"remediation update", text(remediation), "1 16 host-40 1 6 /d.cfg23 pandl.fault.SystemError"});
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.expected, c.written);
   }

   // The test's own reader takes what the writers wrote.
   DecodedCommand command = DecodeCommand(text(failover));
   ASSERT_TRUE(command.ok);
   EXPECT_EQ("h1:0:1", command.commandId);
   // The extra parentheses keep the commas of the braced list from splitting the macro's
   // arguments.
   EXPECT_EQ((VmFlags{{"/v1", true}, {"/v2", false}}), command.vms);
   DecodedCommand start = DecodeCommand(text(secondary));
   ASSERT_TRUE(start.ok);
   EXPECT_EQ(1, start.type);
   EXPECT_EQ("host-9", start.targetHost);
   EXPECT_EQ(443, start.port);
   DecodedUpdate decoded = DecodeUpdate(text(update));
   ASSERT_TRUE(decoded.ok);
   EXPECT_EQ((FailedList{{"/b", "zeb.fault.FileLocked"}}), decoded.failed);
}

TEST_F(ExecutionCommandTexts, WritingAFailoverCommandWithoutAFlagPerVmIsFatal)
{
   Ref<VmFailoverCommand> command(new VmFailoverCommand("c"));
   command->vmIds = {"/v1", "/v2"};
   // One flag for two VMs. Written out, the second VM would have no flag of its own, so the writer
   // ends the process instead of producing such a text.
   command->isVmPMemFailoverEnabled = {true};
   std::string out;
   // The pattern names the source file but stops before the line number, so edits there do not
   // disturb it.
   OVO_EXPECT_PANIC(command->Serialize(out), "ASSERT agent/execution/ExecutionCommands\\.cpp:");
}

TEST_F(ExecutionCommandTexts, WhatAReaderTakesFromACommandText)
{
   // The longest string the readers accept; the refusal cases use 2049 bytes.
   const std::string longest(2048, 'v');
   struct Case {
      const char* name;
      std::string text;
      VmFlags vms;
   };
   // The announced count is an upper limit, not a promise: with 3 announced and two pairs present,
   // the two are taken. A last VM whose flag is cut off is kept too, with the flag read as false.
   // Only the end of the text is treated so mildly; the same gap in the middle of a list is
   // refused in the next test.
   const std::vector<Case> cases = {
      {"two VMs", FailoverCommandText("c", {{"/v1", true}, {"/v2", false}}), {{"/v1", true}, {"/v2", false}}},
      {"three announced, the text ends after two", Str("c") + "0 3 3 /v1 1 3 /v2 0 ",
       {{"/v1", true}, {"/v2", false}}},
      {"the last VM without its flag", Str("c") + "0 2 3 /v1 1 3 /v2", {{"/v1", true}, {"/v2", false}}},
      {"the last flag without its space", Str("c") + "0 1 3 /v1 1", {{"/v1", true}}},
      {"none", Str("c") + "0 0 ", {}},
      {"a 2048-byte VM id", FailoverCommandText("c", {{longest, true}}), {{longest, true}}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<ExecutionCommand> command = ExecutionCommand::Read(c.text);
      ASSERT_TRUE(command);
      ASSERT_EQ(0, command->GetType().value());
      // Read returns the common base, and type 0 stands for the failover command; the cast reaches
      // its two lists.
      Ref<VmFailoverCommand> failover(dynamic_cast<VmFailoverCommand*>(command.Get()));
      EXPECT_EQ("c", failover->commandId);
      VmFlags read;
      for (size_t index = 0; index < failover->vmIds.size(); ++index) {
         // at() throws when there are fewer flags than ids, so the loop also proves that reading
         // filled in a flag for each VM, even where the text had none.
         read.emplace_back(failover->vmIds[index], failover->isVmPMemFailoverEnabled.at(index));
      }
      EXPECT_EQ(c.vms, read);
   }

   Ref<ExecutionCommand> command = ExecutionCommand::Read(StartSecondaryText("c2", "/p.cfg", "host-9", 8443));
   ASSERT_TRUE(command);
   Ref<VmStartSecondaryCommand> secondary(dynamic_cast<VmStartSecondaryCommand*>(command.Get()));
   ASSERT_TRUE(secondary);
   EXPECT_EQ("/p.cfg", secondary->targetVm);
   EXPECT_EQ("host-9", secondary->targetHost);
   EXPECT_EQ(8443, secondary->kelpdHttpPort);
   // The entry present beforehand shows that GetVmIds appends and leaves the caller's list as it
   // was.
   std::vector<std::string> vmIds = {"/before"};
   secondary->GetVmIds(vmIds);
   EXPECT_EQ((std::vector<std::string>{"/before", "/p.cfg"}), vmIds);

   Ref<RemediationCommand> remediation = RemediationCommand::Read(RemediationText("c3", "/d.cfg", "host-2", true));
   ASSERT_TRUE(remediation);
   EXPECT_EQ("c3", remediation->commandId);
   EXPECT_EQ("/d.cfg", remediation->vmId);
   EXPECT_EQ("host-2", remediation->lockOwner);
   EXPECT_TRUE(remediation->skipLockOwnerCheck);
   // The text of a remediation command carries no type, and the object answers with an empty one
   // rather than a number that could pass for a failover.
   EXPECT_FALSE(remediation->GetType().has_value());
   // Only "1" skips the check.
   remediation = RemediationCommand::Read(Str("c4") + Str("/d.cfg") + Str("host-2") + Str("yes"));
   ASSERT_TRUE(remediation);
   EXPECT_FALSE(remediation->skipLockOwnerCheck);
}

TEST_F(ExecutionCommandTexts, CommandTextsThatDoNotReadAreRefusedWithTheirLine)
{
   struct Case {
      const char* name;
      std::string text;
      std::string line;
   };
   // In "0 2 3 /v1 3 /v2 1 " the number after /v1 is 3, the length of the next id, where 0 or 1 is
   // due, so the text is refused. A count that is no number is logged as 0, while -1 is logged as
   // it was read. Start-secondary has no optional tail: VM, host and a port above 0 are all
   // required.
   const std::vector<Case> cases = {
      {"no text", "", "Bad message content"},
      {"no type", Str("c"), "Invalid input stream: type"},
      {"type 2", Str("c") + "2 0 ", "Bad message type 2"},
      {"a negative VM count", Str("c") + "0 -1 ", "Invalid input stream: numVms(-1)"},
      {"no VM count", Str("c") + "0 x", "Invalid input stream: numVms(0)"},
      {"a flag missing mid-list", Str("c") + "0 2 3 /v1 3 /v2 1 ",
       "PMem failover enabled information missing from VmFailoverCommand"},
      {"a flag that is no flag", Str("c") + "0 2 3 /v1 x 3 /v2 1 ",
       "PMem failover enabled information missing from VmFailoverCommand"},
      {"a VM id shorter than its length", Str("c") + "0 1 9 /v1", "Bad message content"},
      {"a 2049-byte VM id", FailoverCommandText("c", {{std::string(2049, 'v'), false}}), "Bad message content"},
      {"a 2049-byte command id", FailoverCommandText(std::string(2049, 'c'), {}), "Bad message content"},
      {"start-secondary ending after the VM", Str("c") + "1 " + Str("/p.cfg"), "Bad message content"},
      {"start-secondary without a port", Str("c") + "1 " + Str("/p.cfg") + Str("host-9"), "Bad message content"},
      {"start-secondary on port 0", StartSecondaryText("c", "/p.cfg", "host-9", 0), "Bad message content"},
      {"start-secondary on a negative port", StartSecondaryText("c", "/p.cfg", "host-9", -443), "Bad message content"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Taken before Read, so that only lines written by this case count.
      const size_t mark = log_.Text().size();
      EXPECT_FALSE(ExecutionCommand::Read(c.text));
      EXPECT_TRUE(Logged(mark, c.line)) << log_.Text().substr(mark);
   }

   // This reader names the field it stopped at. The cases cut the text one field later each time,
   // which also fixes the order: op id, VM, owner, flag.
   const std::vector<Case> remediations = {
      {"no text", "", "RemediationCommand opId deserialization failed"},
      {"no VM", Str("c"), "RemediationCommand vmId deserialization failed"},
      {"no owner", Str("c") + Str("/d.cfg"), "RemediationCommand lockOwner deserialization failed"},
      {"no flag", Str("c") + Str("/d.cfg") + Str("host-2"), "RemediationCommand skipLockOwnerCheck deserialization failed"},
      {"a 2049-byte owner", RemediationText("c", "/d.cfg", std::string(2049, 'h'), true),
       "RemediationCommand lockOwner deserialization failed"},
   };
   for (const Case& c : remediations) {
      SCOPED_TRACE(c.name);
      const size_t mark = log_.Text().size();
      EXPECT_FALSE(RemediationCommand::Read(c.text));
      EXPECT_TRUE(Logged(mark, c.line)) << log_.Text().substr(mark);
   }
}

TEST_F(ExecutionCommandTexts, WhatAReaderTakesFromAnUpdateText)
{
   struct Case {
      const char* name;
      std::string text;
      bool remediation;
      ExecutionCommandUpdate::VmIdSet completed;
      ExecutionCommandUpdate::FailedVms failed;
   };
   // Completed VMs form a set, so /a sent twice is held once; failures are keyed by VM, so of two
   // faults for /c the later one stays. As with commands, a list may end before its announced
   // count: "3 2 /a" announces three VMs and yields one, and a missing failed count leaves that
   // list empty.
   const std::vector<Case> cases = {
      {"completed and failed", UpdateText(0, "op-0", "host-3", {"/a", "/b"}, {{"/c", "zeb.fault.FileLocked"}}), false,
       {"/a", "/b"}, {{"/c", "zeb.fault.FileLocked"}}},
      {"a completed VM twice", UpdateText(0, "op-0", "host-3", {"/a", "/a"}, {}), false, {"/a"}, {}},
      {"two failures of one VM", UpdateText(0, "op-0", "host-3", {}, {{"/c", "first"}, {"/c", "second"}}), false, {},
       {{"/c", "second"}}},
      {"fewer completed VMs than announced", Num(0) + Str("op-0") + Str("host-3") + "3 2 /a", false, {"/a"}, {}},
      {"the text ending after the completed VMs", Num(0) + Str("op-0") + Str("host-3") + "1 2 /a", false, {"/a"}, {}},
      {"fewer failed VMs than announced", Num(0) + Str("op-0") + Str("host-3") + "0 2 2 /c4 type", false, {},
       {{"/c", "type"}}},
      {"a remediation update", RemediationUpdateText(true, "host-4", {"/d"}, {{"/e", "zeb.fault.InvalidState"}}), true,
       {"/d"}, {{"/e", "zeb.fault.InvalidState"}}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<ExecutionCommandUpdate> update;
      if (c.remediation) {
         Ref<RemediationCommandUpdate> remediation = RemediationCommandUpdate::Read(c.text);
         ASSERT_TRUE(remediation);
         EXPECT_TRUE(remediation->skipLockOwnerCheck);
         EXPECT_EQ("host-4", remediation->reportingHost);
         // A remediation update is also an execution update, so the list checks below serve both
         // kinds.
         update = remediation;
      } else {
         update = ExecutionCommandUpdate::Read(c.text);
         ASSERT_TRUE(update);
         EXPECT_EQ("op-0", update->opId);
         EXPECT_EQ("host-3", update->reportingHost);
      }
      EXPECT_EQ(c.completed, update->completedVms);
      EXPECT_EQ(c.failed, update->failedVms);
   }
   // An empty op id does not stop the reading. Each failed VM read here also leaves a log line
   // with its id, the reporting host and the fault type, which is what the wait below looks for.
   Ref<ExecutionCommandUpdate> typed = ExecutionCommandUpdate::Read(UpdateText(1, "", "h", {}, {{"/f", "t"}}));
   ASSERT_TRUE(typed);
   EXPECT_EQ(1, typed->type);
   EXPECT_TRUE(log_.WaitForText("Failed VM details in update message; vm: /f, reportingHost: h; faultType: t"));
   Ref<RemediationCommandUpdate> checked = RemediationCommandUpdate::Read(RemediationUpdateText(false, "h", {}, {}));
   ASSERT_TRUE(checked);
   EXPECT_FALSE(checked->skipLockOwnerCheck);
   // The text of a remediation update has no op id to read, so the inherited field stays empty.
   EXPECT_TRUE(checked->opId.empty());
}

TEST_F(ExecutionCommandTexts, UpdateTextsThatDoNotReadAreRefusedWithTheirLine)
{
   struct Case {
      const char* name;
      std::string text;
      bool remediation;
      std::string line;
   };
   // The type, op id and host that come before both counts; cases built on it can fail only in the
   // counts or the lists.
   const std::string head = Num(0) + Str("op-0") + Str("host-3");
   // A list that stops between entries is accepted, but an entry that has begun must be complete:
   // "1 9 /a" announces nine bytes and has two, and "0 1 2 /c" names a failed VM without its
   // fault. Once the host has been read, the general refusal line names it as well.
   const std::vector<Case> cases = {
      {"no text", "", false, "OpID deserialization failed"},
      {"no reporting host", Num(0) + Str("op-0"), false, "Bad message content"},
      {"a command type placement does not take", Num(7) + Str("op-0") + Str("host-3") + "0 0 ", false,
       "Bad message type 7"},
      {"a negative completed count", head + "-1 0 ", false, "Invalid value for number of completed VMs; num: -1"},
      {"a negative failed count", head + "0 -2 ", false, "Invalid value for number of failed VMs; num: -2"},
      {"a completed id shorter than its length", head + "1 9 /a", false, "Bad VM id content in update message"},
      {"a failed VM without its fault", head + "0 1 2 /c", false, "Bad VM id or fault type in message"},
      {"a 2049-byte completed id", UpdateText(0, "op-0", "host-3", {std::string(2049, 'a')}, {}), false,
       "Bad VM id content in update message"},
      {"a failed count that is no number", head + "0 x", false, "Bad message content, reportingHost: host-3"},
      {"a remediation update without text", "", true, "Bad skipLockOwnerCheck field in message"},
      {"a remediation update without host", Str("1"), true, "Bad hostId in message"},
      {"a remediation update with no count", Str("1") + Str("host-4") + "x", true,
       "Bad message content, reportingHost: host-4"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const size_t mark = log_.Text().size();
      // The two kinds of text cannot be told apart by a type field, so the caller has to know
      // which reader to use.
      if (c.remediation) {
         EXPECT_FALSE(RemediationCommandUpdate::Read(c.text));
      } else {
         EXPECT_FALSE(ExecutionCommandUpdate::Read(c.text));
      }
      EXPECT_TRUE(Logged(mark, c.line)) << log_.Text().substr(mark);
   }
}

TEST_F(ExecutionCommandTexts, CommandIdsNameTheHostTheSequenceAndAUniqueHexId)
{
   const std::string first = ExecutionCommand::MakeCommandId("host-1", 0);
   const std::string second = ExecutionCommand::MakeCommandId("host-1", 1);
   // regex_match must cover the whole id, so nothing may follow the hexadecimal part, and capitals
   // in it would fail.
   const std::regex form("host-1:([0-9]+):([0-9a-f]+)");
   // The match results point into the strings they were made from, so first and second have to be
   // named variables that outlive them.
   std::smatch firstParts;
   std::smatch secondParts;
   ASSERT_TRUE(std::regex_match(first, firstParts, form)) << first;
   ASSERT_TRUE(std::regex_match(second, secondParts, form)) << second;
   EXPECT_EQ("0", firstParts[1].str());
   EXPECT_EQ("1", secondParts[1].str());
   // Only inequality is checked; the last part promises no order between two ids.
   EXPECT_NE(firstParts[2].str(), secondParts[2].str());
}

} // namespace
