// Opening and closing the agent's ports through the host's firewall rulesets:
// the calls the stand-in host agent journals, the result and the log, from a
// thread of the pool and from a plain thread alike.
#include "agent/inventory/hal/HalFunctions.h"

#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "agent/inventory/hal/HalCnxState.h"
#include "agent/inventory/hal/HalLog.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "tests/agent/inventory/hal/HalConnectionFixture.h"
#include "tests/agent/inventory/hal/HalStandinFixture.h"

namespace {

using HalStandin::Standin;
using Lattix::Ref;

constexpr int32_t kAgentPort = 8182;

// The firewall system's requests journalled after the given length, as
// "<op> <outcome>".
std::vector<std::string> FirewallCallsSince(Standin& standin, size_t length)
{
   const std::string journal = standin.Journal();
   // Callers pass an earlier journal size as length, so the substring holds just the lines added
   // since. A length beyond the end gives an empty list, where substr would throw.
   std::istringstream lines(length < journal.size() ? journal.substr(length) : std::string());
   std::vector<std::string> calls;
   std::string line;
   while (std::getline(lines, line)) {
      // The spaces around the field keep a longer id that merely contains this one from matching.
      // Requests to the host's other objects are dropped here, so they cannot disturb the
      // comparison.
      if (line.find(" moId=firewallSystem ") == std::string::npos) {
         continue;
      }
      // The fields are searched for in the order op, task, outcome, each from where the previous
      // one was found. The added 4 and 9 are the lengths of " op=" and " outcome=".
      const size_t op = line.find(" op=") + 4;
      const size_t task = line.find(" task=", op);
      const size_t outcome = line.find(" outcome=", task) + 9;
      // The outcome runs to the end of the line, so details appended to it are kept: op
      // EnableRuleset with outcome "ok_ruleset=ovo" becomes "EnableRuleset ok_ruleset=ovo".
      calls.push_back(line.substr(op, task - op) + " " + line.substr(outcome));
   }
   return calls;
}

class HalFirewallStandinTest : public HalStandin::HalStandinTest {
protected:
   // The ruleset lines are the connection's: with "HalCnx" raised and "Hal"
   // off, every one of them is still written.
   void SetUp() override
   {
      HalStandinTest::SetUp();
      verbose_.reset(new OvoTest::RaisedLogLevel(HalCnxState::Logger(), Lattix::Service::LOG_VERBOSE));
      silent_.reset(new OvoTest::RaisedLogLevel(OvoInvtHost::GetHalLogger(), Lattix::Service::LOG_NONE));
   }

   void TearDown() override
   {
      // The guards go in the reverse order of their creation, while the base fixture is still set
      // up.
      silent_.reset();
      verbose_.reset();
      HalStandinTest::TearDown();
   }

   // The rulesets as the host reports them now: "key=on|off" in order.
   static std::string Rulesets()
   {
      // Asks the host again through the connection's current managers, which sends a read of its
      // own. A test must therefore collect the journalled calls of the code under test before it
      // calls this.
      Ref<Zeb::Host::FirewallSystem> firewall = HalCnx::GetManagers().firewallSystem;
      if (!firewall) {
         return "no firewall system";
      }
      Ref<Zeb::Host::FirewallInfo> info = firewall->GetFirewallInfo();
      std::string text;
      // Without an info or a ruleset array the text stays empty, which differs from the explicit
      // answer for a missing firewall system.
      Plexo::DataArray<Zeb::Host::Ruleset>* rulesets = info ? info->GetRuleset() : nullptr;
      for (int32_t i = 0; rulesets != nullptr && i < rulesets->GetLength(); ++i) {
         // The separator is added only once there is text, giving for example "faultTolerance=on
         // ovo=off" without a leading space.
         text += (text.empty() ? "" : " ") + rulesets->GetAt(i)->GetKey() + "=" +
                 (rulesets->GetAt(i)->GetEnabled() ? "on" : "off");
      }
      return text;
   }

   std::unique_ptr<OvoTest::RaisedLogLevel> verbose_;
   std::unique_ptr<OvoTest::RaisedLogLevel> silent_;
};

TEST_F(HalFirewallStandinTest, TheRulesetsDecideTheHostCalls)
{
   Standin& standin = Start({});
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   ASSERT_TRUE(ConnectAndSee(0, log));

   // Every case expects this read first, and it is the only request when nothing has to change.
   const std::string read = "Fetch:firewallInfo ok";
   struct Case {
      const char* name;
      std::vector<std::string> setup;  // "firewall ..." commands after a reset
      bool open;
      int32_t tcpPort;
      int32_t udpPort;
      bool plainThread;  // else the test's own thread, one of the pool's
      std::vector<std::string> calls;
      // False is expected exactly where a request to enable a ruleset ends in a fault.
      bool result;
      std::string logged;
      const char* after;  // the rulesets afterwards
   };
   // An error line names the exception's type, so the host's fault shows.
   const std::string notFound = typeid(Zeb::Fault::NotFound::Exception).name();
   // The name is taken from typeid at run time because its spelling depends on the compiler. The
   // same fault appears in the journal as "zeb.fault.HostConfigFault", so the two texts are built
   // separately.
   const std::string configFault = typeid(Zeb::Fault::HostConfigFault::Exception).name();
   // Opening enables "faultTolerance" first if it is off, and a fault there ends the call before
   // "ovo" is tried. An "ovo" ruleset that matches both ports is enabled only if it is off. One
   // that is missing or differs, even in the TCP port alone, leads to RefreshFirewall and then an
   // enable, although it may already be on. The ports are compared per protocol: rules for tcp
   // 8301 and udp 8300 do not match a request for tcp 8300 and udp 8301. Closing ignores the ports
   // and only ever disables "ovo".
   const std::vector<Case> cases = {
      {"open, ovo enabled with matching rules", {"set faultTolerance on", "set ovo on"}, true, kAgentPort, kAgentPort,
       true, {read}, true, "Firewall already configured for ovo", "faultTolerance=on ovo=on"},
      {"open, ovo enabled with matching rules, from the pool", {"set faultTolerance on", "set ovo on"}, true,
       kAgentPort, kAgentPort, false, {read}, true, "Firewall already configured for ovo",
       "faultTolerance=on ovo=on"},
      {"open, ovo disabled with matching rules", {"set faultTolerance on"}, true, kAgentPort, kAgentPort, true,
       {read, "EnableRuleset ok_ruleset=ovo"}, true, "Enabling ovo firewall ruleset", "faultTolerance=on ovo=on"},
      {"open, the ports the rules name", {"set faultTolerance on", "set ovo on", "ovo-ports 8300 8301"}, true, 8300,
       8301, true, {read}, true, "Configuring firewall to open tcp(8300) and udp(8301)", "faultTolerance=on ovo=on"},
      {"open, ovo rules of another TCP port", {"set faultTolerance on", "set ovo on", "ovo-ports 9000 8182"}, true,
       kAgentPort, kAgentPort, true, {read, "RefreshFirewall ok", "EnableRuleset ok_ruleset=ovo"}, true,
       "Configuring firewall to open tcp(8182) and udp(8182)", "faultTolerance=on ovo=on"},
      {"open, the ports swapped", {"set faultTolerance on", "ovo-ports 8301 8300"}, true, 8300, 8301, true,
       {read, "RefreshFirewall ok", "EnableRuleset ok_ruleset=ovo"}, true, "Configuring firewall to open",
       "faultTolerance=on ovo=on"},
      {"open, no ovo ruleset", {"set faultTolerance on", "ovo-remove"}, true, kAgentPort, kAgentPort, true,
       {read, "RefreshFirewall ok", "EnableRuleset zeb.fault.NotFound_ruleset=ovo"}, false,
       "Error enabling firewall ruleset: " + notFound + "(", "faultTolerance=on"},
      {"open, the enable after the refresh fails", {"set faultTolerance on", "ovo-ports 9000 8182", "fail-enable"},
       true, kAgentPort, kAgentPort, true,
       {read, "RefreshFirewall ok", "EnableRuleset zeb.fault.HostConfigFault_ruleset=ovo"}, false,
       "Error enabling firewall ruleset: " + configFault + "(", "faultTolerance=on ovo=off"},
      {"open, the enable of the matching ruleset fails", {"set faultTolerance on", "fail-enable"}, true, kAgentPort,
       kAgentPort, true, {read, "EnableRuleset zeb.fault.HostConfigFault_ruleset=ovo"}, false,
       "Error configuring firewall ruleset ovo: " + configFault + "(", "faultTolerance=on ovo=off"},
      {"open enables a disabled FT ruleset", {}, true, kAgentPort, kAgentPort, true,
       {read, "EnableRuleset ok_ruleset=faultTolerance", "EnableRuleset ok_ruleset=ovo"}, true,
       "Enabling faultTolerance firewall ruleset", "faultTolerance=on ovo=on"},
      {"open, the FT enable fails", {"fail-enable"}, true, kAgentPort, kAgentPort, true,
       {read, "EnableRuleset zeb.fault.HostConfigFault_ruleset=faultTolerance"}, false,
       "Error configuring firewall ruleset faultTolerance: " + configFault + "(", "faultTolerance=off ovo=off"},
      {"close with FT enabled never disables it", {"set faultTolerance on", "set ovo on"}, false, kAgentPort,
       kAgentPort, true, {read, "DisableRuleset ok_ruleset=ovo"}, true, "Skip disabling FT firewall ruleset",
       "faultTolerance=on ovo=off"},
      {"close with FT enabled, from the pool", {"set faultTolerance on", "set ovo on"}, false, kAgentPort,
       kAgentPort, false, {read, "DisableRuleset ok_ruleset=ovo"}, true, "Skip disabling FT firewall ruleset",
       "faultTolerance=on ovo=off"},
      {"close, ovo rules of other ports", {"set ovo on", "ovo-ports 9000 9001"}, false, kAgentPort, kAgentPort, true,
       {read, "DisableRuleset ok_ruleset=ovo"}, true, "Disabling ovo firewall ruleset",
       "faultTolerance=off ovo=off"},
      {"close, ovo already disabled", {"set faultTolerance on"}, false, kAgentPort, kAgentPort, true, {read}, true,
       "Firewall already configured for ovo", "faultTolerance=on ovo=off"},
      {"close without an ovo ruleset never refreshes", {"ovo-remove"}, false, kAgentPort, kAgentPort, true, {read},
       true, "Configuring firewall to close tcp(8182) and udp(8182)", "faultTolerance=off"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Drops what the previous case changed. Without it a ruleset enabled by one case would still
      // be on in the next and the expected requests would not be sent.
      ASSERT_EQ("ok", standin.Control("firewall reset"));
      for (const std::string& command : c.setup) {
         ASSERT_EQ("ok", standin.Control("firewall " + command)) << command;
      }
      // Both marks are taken after the setup commands, so only what the call itself adds to the
      // journal and the log is compared.
      const size_t mark = standin.Journal().size();
      const size_t logMark = log.Text().size();
      // Starts as the opposite of the expected value, so the check below fails if the call never
      // assigns it.
      bool result = !c.result;
      auto call = [&] { result = Ivex::Hal::ConfigureFirewall(c.open, c.tcpPort, c.udpPort); };
      if (c.plainThread) {
         // The join makes the write to result visible here before it is read, and guarantees that
         // the call's requests and log lines are complete.
         std::thread(call).join();
      } else {
         call();
      }
      const std::string logged = log.Text().substr(logMark);
      EXPECT_EQ(c.result, result) << logged;
      EXPECT_EQ(c.calls, FirewallCallsSince(standin, mark)) << standin.Journal().substr(mark);
      // A substring is enough, so a case may give just the start of a line, such as "Configuring
      // firewall to open" without the ports.
      EXPECT_NE(std::string::npos, logged.find(c.logged)) << logged;
      // Comes after the journal comparison, because reading the rulesets adds a request to the
      // journal. The next case takes its mark later and does not see it.
      EXPECT_EQ(c.after, Rulesets());
   }
}

// A host without a firewall system: nothing to configure, no request.
TEST_F(HalFirewallStandinTest, WithoutAFirewallSystemNothingIsAsked)
{
   Standin& standin = Start({});
   ASSERT_TRUE(standin.ready);
   // Switched off before connecting, so the connection made below finds a host without this
   // manager.
   ASSERT_EQ("ok", standin.Control("manager-off firewallSystem"));
   OvoTest::CapturedLog log;
   ASSERT_TRUE(ConnectAndSee(0, log));
   const size_t mark = standin.Journal().size();
   // Starts false, so the expected true can only come from the call.
   bool result = false;
   std::thread([&] { result = Ivex::Hal::ConfigureFirewall(true, kAgentPort, kAgentPort); }).join();
   EXPECT_TRUE(result);
   EXPECT_NE(std::string::npos, log.Text().find("No firewall system")) << log.Text();
   // Not even the read of the rulesets is sent, unlike in the cases with a firewall system.
   EXPECT_EQ(std::vector<std::string>{}, FirewallCallsSince(standin, mark));
}

// What the stand-in cannot answer: a failed read, an "ovo" ruleset without a
// rule array. Over a recording adapter.
class HalFirewallRecordedTest : public HalTest::HalConnectionTest {
protected:
   // Replaces only the firewall system with a stub over the recording adapter. The other managers
   // are read first and put back unchanged.
   void SetUp() override
   {
      HalConnectionTest::SetUp();
      HalCnx::Managers managers = HalCnx::GetManagers();
      managers.firewallSystem = HalCnx::GetStub<Zeb::Host::FirewallSystem>(adapter_.Get(), "firewallSystem");
      HalCnx::SetManagers(managers);
   }

   // The calls after the read, as "<wire name>[ <ruleset>]".
   std::vector<std::string> CallsAfterTheRead()
   {
      // Checks that the first recorded call is the read of firewallInfo and leaves it out of the
      // result. Calls must have been cleared since any earlier use, or an old call would be taken
      // for the read.
      std::vector<std::string> seen;
      const std::vector<OvoTest::RecordingStubAdapter::Call> calls = adapter_->Calls();
      for (size_t i = 0; i < calls.size(); ++i) {
         std::string text = calls[i].method->GetWsdlName();
         if (i == 0) {
            EXPECT_EQ(HalTest::ReadOf<Zeb::Host::FirewallSystem>("firewallInfo"), text);
            continue;
         }
         // A call without arguments, such as RefreshFirewall, keeps its bare name. Otherwise the
         // first argument must be a string, which gives "EnableRuleset ovo".
         if (!calls[i].arguments.empty() && calls[i].arguments[0]) {
            text += " " + Plexo::NarrowToType<Plexo::Primitive<std::string>>(calls[i].arguments[0].Get())->GetValue();
         }
         seen.push_back(text);
      }
      return seen;
   }
};

TEST_F(HalFirewallRecordedTest, AFailedReadGivesFalse)
{
   // The fault is set on the property read itself, so the call has no rulesets to decide by. It
   // must return false and send neither a refresh nor an enable.
   adapter_->Fault(HalTest::ReadOf<Zeb::Host::FirewallSystem>("firewallInfo"),
                   Plexo::Fault::HostCommunication::Create());
   // With this logger off, the error line found below must have been written through another one.
   OvoTest::RaisedLogLevel silent(OvoInvtHost::GetHalLogger(), Lattix::Service::LOG_NONE);
   OvoTest::CapturedLog log;
   EXPECT_FALSE(Ivex::Hal::ConfigureFirewall(true, kAgentPort, kAgentPort));
   EXPECT_NE(std::string::npos,
             log.Text().find(std::string("Failed to get firewall info: ") +
                             typeid(Plexo::Fault::HostCommunication::Exception).name() + "("))
      << log.Text();
   EXPECT_EQ(std::vector<std::string>{}, CallsAfterTheRead());
}

// Such a ruleset matches no ports: opening passes it over, closing disables it.
TEST_F(HalFirewallRecordedTest, AnOvoRulesetWithoutRulesMatchesNoPorts)
{
   struct Case {
      bool open;
      std::vector<std::string> calls;
   };
   // Neither list names "faultTolerance", because the host's answer holds only "ovo". Its absence
   // is no error and causes no request, also when opening.
   const std::vector<Case> cases = {
      {true, {"RefreshFirewall", "EnableRuleset ovo"}},
      {false, {"DisableRuleset ovo"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.open ? "open" : "close");
      // The adapter is shared by both cases. Clearing it makes the read of this case the first
      // call again, as CallsAfterTheRead expects.
      adapter_->ClearCalls();
      Ref<Zeb::Host::Ruleset> ruleset(Zeb::Host::Ruleset::Create());
      ruleset->SetKey("ovo");
      Ref<Plexo::DataArray<Zeb::Host::Ruleset>> list(Plexo::DataArray<Zeb::Host::Ruleset>::Create());
      list->Append(ruleset.Get());
      // Opening starts from a disabled ruleset and closing from an enabled one, so that in both
      // cases there is something to change. The rule array is never set.
      ruleset->SetEnabled(!c.open);
      Ref<Zeb::Host::FirewallInfo> info(Zeb::Host::FirewallInfo::Create());
      info->SetRuleset(list.Get());
      adapter_->Answer(HalTest::ReadOf<Zeb::Host::FirewallSystem>("firewallInfo"), info.Get());
      OvoTest::CapturedLog log;
      EXPECT_TRUE(Ivex::Hal::ConfigureFirewall(c.open, kAgentPort, kAgentPort)) << log.Text();
      EXPECT_EQ(c.calls, CallsAfterTheRead());
   }
}

} // namespace
