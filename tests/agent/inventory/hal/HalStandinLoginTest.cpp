// The login side of the agent's host-agent connection against the stand-in:
// a user's credentials and role, the stub adapter kept or rebuilt, the
// agent's endpoints in the host's proxy list, and a start without a host agent.
#include "tests/agent/inventory/hal/HalStandinFixture.h"

#include <algorithm>
#include <memory>

#include "agent/common/OvoSoapPorts.h"
#include "common/YoxConfig.h"
#include "tests/support/SilentListeners.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestEvent.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using HalStandin::HalStandinTest;
using HalStandin::Standin;
using KelpdTest::Eventually;
using KelpdTest::FreePort;
using Lattix::Ref;

// Counts the lines of the text holding every one of the words.
int LinesWith(const std::string& journal, std::initializer_list<std::string> words)
{
   int count = 0;
   size_t begin = 0;
   while (begin < journal.size()) {
      size_t end = journal.find('\n', begin);
      if (end == std::string::npos) {
         end = journal.size();
      }
      const std::string line = journal.substr(begin, end - begin);
      bool all = true;
      for (const std::string& word : words) {
         all = all && line.find(word) != std::string::npos;
      }
      count += all ? 1 : 0;
      begin = end + 1;
   }
   return count;
}

// A user's credentials checked on the host agent: administrator exactly when
// the root folder's effective role holds -1; a wrong password fails. The
// host matches names in any case and names the session its own way: the
// success line shows the host's name.
TEST_F(HalStandinTest, ConnectToHostReportsTheAdministratorRole)
{
   Standin& standin = Start({"--user", "adm:pa55:5,-1", "--user", "none:pa55:", "--user", "plain:pa55:5"});
   ASSERT_TRUE(standin.ready);
   struct Case {
      const char* user;
      const char* password;
      bool connects;
      bool administrator;
      const char* session;  // the host's name for the session
   };
   const Case cases[] = {
      {"adm", "pa55", true, true, "adm"},
      {"ADM", "pa55", true, true, "adm"},
      {"none", "pa55", true, false, "none"},
      {"plain", "pa55", true, false, "plain"},
      {"adm", "wrong", false, false, nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.user) + "/" + c.password);
      OvoTest::CapturedLog log;
      const int logins = standin.Count("Login@tls");
      const int logouts = standin.Count("Logout");
      const size_t mark = standin.Journal().size();
      bool administrator = !c.administrator;
      bool connected = false;
      try {
         connected = HalCnx::ConnectToHost(c.user, c.password, port_, administrator);
      } catch (const Lattix::Exception& failure) {
         connected = false;
         EXPECT_FALSE(c.connects) << failure.what();
      }
      EXPECT_EQ(c.connects, connected) << log.Text();
      EXPECT_EQ(c.administrator, administrator);
      EXPECT_EQ(logins + 1, standin.Count("Login@tls"));
      // A session that logged in is logged out again.
      EXPECT_EQ(logouts + (c.connects ? 1 : 0), standin.Count("Logout"));
      if (c.connects) {
         const std::string journal = standin.Journal().substr(mark);
         EXPECT_EQ(1, LinesWith(journal, {"op=Login", std::string("outcome=ok_user=") + c.session + "_login=" +
                                                         c.user}))
            << journal;
         EXPECT_EQ(1, LinesWith(log.Text(), {std::string("Authenticate succeeded: userName=") + c.session}))
            << log.Text();
      }
   }
   // The check leaves the agent's own connection alone.
   Ref<Plexo::StubAdapter> adapter;
   EXPECT_FALSE(HalCnx::GetStubAdapter(adapter));
}

// A caller names the credential check's port: a listener there that accepts
// and stays silent (or says a byte now and then) would hold it for the TLS
// handshake's own time-out, one whose backlog is full for the kernel's connect
// retries. The whole exchange ends 5 s on the clock after it began, and the
// check fails.
TEST_F(HalStandinTest, ACredentialCheckOnAPortThatNeverAnswersEndsAtItsBound)
{
   constexpr int64_t kBound = 5000000;
   struct Case {
      const char* name;
      bool accepts;
      bool trickles;  // a byte of a TLS record now and then, never a whole one
   };
   for (const Case& c : {Case{"accepts and stays silent", true, false}, Case{"backlog full", false, false},
                         Case{"answers a byte now and then", true, true}}) {
      SCOPED_TRACE(c.name);
      auto silent = std::make_unique<OvoTest::SilentListener>();
      auto full = std::make_unique<OvoTest::FullBacklogListener>();
      const int port = c.accepts ? silent->Port() : full->Port();
      ASSERT_NE(0, port);
      OvoTest::TestClock clock;
      const int64_t deadline = clock.GetMonotonicTimeMicros() + kBound;
      OvoTest::TestEvent ended;
      std::string outcome;
      std::thread check([&]() {
         OvoTest::YoxThreadContext context;
         bool administrator = false;
         try {
            outcome = HalCnx::ConnectToHost("adm", "pa55", port, administrator) ? "connected" : "refused";
         } catch (const Lattix::Exception& failure) {
            outcome = std::string("failed: ") + failure.what();
         }
         ended.Raise();
      });
      EXPECT_TRUE(clock.WaitForPending([&](const std::vector<int64_t>& due) {
         return std::count(due.begin(), due.end(), deadline) == 1;
      }));
      if (c.accepts) {
         EXPECT_TRUE(silent->WaitForAccepted(1));
      }
      // Progress moves no deadline: the bound counts from the start.
      for (int step = 0; step < 4; ++step) {
         if (c.trickles) {
            silent->SendToAll(std::string(1, step == 0 ? '\x16' : '\x03'));
         }
         clock.Advance(kBound / 4 - (step == 3 ? 1 : 0));
      }
      EXPECT_EQ(0, ended.Count()) << outcome;
      clock.Advance(1);
      // Well before the handshake's 20 s and the connect's minutes.
      const bool endedInTime = ended.WaitFor();
      EXPECT_TRUE(endedInTime);
      if (!endedInTime) {
         // Without the bound: the listeners going end the exchange.
         silent.reset();
         full.reset();
      }
      check.join();
      EXPECT_EQ(0u, outcome.find("failed: ")) << outcome;
      EXPECT_EQ(HalCnx::GetPort(), port_) << "a failed check moves no port";
   }
}

// The adapter is kept while host and port stay; a credential check on
// another port makes the next request build a new one there.
TEST_F(HalStandinTest, TheStubAdapterFollowsThePortOfTheLastCredentialCheck)
{
   Standin& first = Start({});
   ASSERT_TRUE(first.ready);
   const int32_t otherPort = FreePort();
   Standin& second = StartOn(otherPort, FreePort(), {"--user", "adm:pa55:-1"});
   ASSERT_TRUE(second.ready);
   OvoTest::CapturedLog log;

   Ref<Plexo::StubAdapter> one;
   Ref<Plexo::StubAdapter> again;
   ASSERT_TRUE(HalCnx::ConnectStubAdapter(nullptr, one)) << log.Text();
   const Ref<Plexo::Version> negotiated = HalCnx::GetNegotiatedVersion();
   ASSERT_TRUE(HalCnx::ConnectStubAdapter(nullptr, again)) << log.Text();
   EXPECT_EQ(one.Get(), again.Get());
   // One negotiation: the second request built nothing, so the version stayed.
   EXPECT_EQ(negotiated.Get(), HalCnx::GetNegotiatedVersion().Get());
   EXPECT_EQ(1, LinesWith(log.Text(), {"Creating temporary connect spec"})) << log.Text();

   bool administrator = false;
   ASSERT_TRUE(HalCnx::ConnectToHost("adm", "pa55", otherPort, administrator)) << log.Text();
   EXPECT_TRUE(administrator);
   Ref<Plexo::StubAdapter> moved;
   ASSERT_TRUE(HalCnx::ConnectStubAdapter(nullptr, moved)) << log.Text();
   EXPECT_NE(one.Get(), moved.Get());
   EXPECT_NE(std::string::npos, log.Text().find("Creating temporary connect spec: localhost:" +
                                                std::to_string(otherPort)))
      << log.Text();
   // The new adapter talks to the stand-in on the other port.
   Ref<Zeb::ServiceInstance> instance = HalCnx::GetStub<Zeb::ServiceInstance>(moved.Get(), "ServiceInstance");
   ASSERT_TRUE(instance);
   const int before = second.Count("RetrieveServiceContent@tls");
   const int beforeFirst = first.Count("RetrieveServiceContent");
   EXPECT_TRUE(instance->RetrieveContent());
   EXPECT_EQ(before + 1, second.Count("RetrieveServiceContent@tls"));
   EXPECT_EQ(beforeFirst, first.Count("RetrieveServiceContent"));
}

// After a login "/ovo" and "/mobovo" stand in the host's proxy list as the
// settings give them; a list that holds them is left alone, an entry that
// differs is removed and added anew.
TEST_F(HalStandinTest, TheAgentsEndpointsStandInTheProxyList)
{
   YoxConfig::SetString("ovo.useSsl", "");
   ASSERT_TRUE(OvoSoapPortsInit());
   Standin& standin = Start(Vms(1));
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   ASSERT_TRUE(ConnectAndSee(1, log));
   Ref<Zeb::ProxyService> proxy = HalCnx::GetManagers().proxyService;
   ASSERT_TRUE(proxy);

   struct Entry {
      std::string name;
      int32_t port;
      std::string mode;
   };
   auto entries = [&] {
      std::vector<Entry> seen;
      Ref<Plexo::DataArray<Zeb::ProxyService::EndpointSpec>> list = proxy->GetEndpointList();
      for (int32_t i = 0; list && i < list->GetLength(); ++i) {
         auto* local = dynamic_cast<Zeb::ProxyService::LocalServiceSpec*>(list->GetAt(i));
         // The host's own entries stay beside the agent's.
         if (local != nullptr && (local->GetServerNamespace() == "/ovo" || local->GetServerNamespace() == "/mobovo")) {
            seen.push_back({local->GetServerNamespace(), local->GetPort(), local->GetAccessMode()});
         }
      }
      return seen;
   };
   struct Step {
      const char* useSsl;  // "" the default
      const char* apiMode;
      int added;    // AddEndpoint calls so far
      int removed;  // RemoveEndpoint calls so far
   };
   const Step steps[] = {
      {"", "httpsOnly", 2, 0},            // the login added both
      {"", "httpsOnly", 2, 0},            // the same list: untouched
      {"false", "httpAndHttps", 3, 1},    // "/ovo" differs: removed, then added
      {"false", "httpAndHttps", 3, 1},
   };
   bool first = true;
   for (const Step& step : steps) {
      SCOPED_TRACE(std::string("useSsl=") + step.useSsl + " added=" + std::to_string(step.added));
      if (!first) {
         YoxConfig::SetString("ovo.useSsl", step.useSsl);
         ASSERT_TRUE(OvoSoapPortsInit());
         HalCnx::ConfigureProxyEndpoints(proxy.Get());
      }
      first = false;
      EXPECT_EQ(step.added, standin.Count("AddEndpoint"));
      EXPECT_EQ(step.removed, standin.Count("RemoveEndpoint"));
      std::vector<Entry> seen = entries();
      ASSERT_EQ(2u, seen.size()) << standin.Journal();
      std::sort(seen.begin(), seen.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
      EXPECT_EQ("/mobovo", seen[0].name);
      EXPECT_EQ(9090, seen[0].port);
      EXPECT_EQ("httpsWithRedirect", seen[0].mode);
      EXPECT_EQ("/ovo", seen[1].name);
      EXPECT_EQ(9089, seen[1].port);
      EXPECT_EQ(step.apiMode, seen[1].mode);
   }
   // The old entry went before the new one came.
   const std::string journal = standin.Journal();
   const size_t removed = journal.find("op=RemoveEndpoint task=- outcome=ok_/ovo");
   const size_t added = journal.rfind("op=AddEndpoint task=- outcome=ok_/ovo");
   ASSERT_NE(std::string::npos, removed) << journal;
   EXPECT_LT(removed, added) << journal;
   YoxConfig::SetString("ovo.useSsl", "");
   OvoSoapPortsInit();
}

// Without a host agent the start returns at once and schedules the next
// attempt a default period later; a host agent that comes up meanwhile is
// connected by that attempt, over the adapter the first one built, with no
// call from outside.
TEST_F(HalStandinTest, AHostAgentThatComesUpLaterIsConnectedByTheScheduledAttempt)
{
   OvoTest::CapturedLog log;
   const auto started = std::chrono::steady_clock::now();
   Listen();
   const auto took = std::chrono::steady_clock::now() - started;
   EXPECT_LT(took, std::chrono::seconds(5));
   EXPECT_FALSE(OvoInvtHost::IsConnected());
   ASSERT_TRUE(Eventually([&] {
      return log.Text().find("Scheduling a reconnection to kelpd in 20 seconds") != std::string::npos;
   })) << log.Text();
   for (OvoInvtHost::ConnectState state : Heard()) {
      EXPECT_NE(OvoInvtHost::Connected, state);
   }
   EXPECT_EQ(1, LinesWith(log.Text(), {"Failed to ping kelpd: "})) << log.Text();

   Standin& standin = Start(Vms(1));
   ASSERT_TRUE(standin.ready);
   // The period, with room for a loaded machine; nothing else asks for an attempt.
   ASSERT_TRUE(Eventually([&] { return OvoInvtHost::IsConnected(); }, std::chrono::seconds(60))) << log.Text();
   EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(19));
   ASSERT_TRUE(Eventually([&] { return batches_->SeenCount() == 1; })) << log.Text();
   EXPECT_EQ(OvoInvtHost::Connected, Heard().back());
   EXPECT_TRUE(HalCnx::IsListening());
   const std::string text = log.Text();
   EXPECT_EQ(1, LinesWith(text, {"Failed to ping kelpd: "})) << text;
   EXPECT_EQ(1, LinesWith(text, {"Scheduling a reconnection to kelpd in"})) << text;
   // The first attempt's adapter served the second: one connect spec for the
   // host's port (the direct endpoint's adapter follows the login).
   EXPECT_EQ(1, LinesWith(text, {"Creating temporary connect spec: localhost:" + std::to_string(port_)})) << text;
   EXPECT_EQ(2, standin.Count("AcquireLocalTicket"));
}

} // namespace
