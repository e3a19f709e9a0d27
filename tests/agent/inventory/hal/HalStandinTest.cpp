// The agent's real host-agent connection against the stand-in host agent, a
// child process on loopback: the login road, a lost and regained host, chained
// updates and a VM operation whose task ends at its listener.
#include "tests/agent/inventory/hal/HalStandinFixture.h"

#include <regex>
#include <sstream>

#include "common/YoxConfig.h"

namespace {

using HalStandin::HalStandinTest;
using HalStandin::Standin;
using KelpdTest::Eventually;
using Lattix::Ref;

// The journal's ticket and login requests in order, as "<op> <outcome>".
std::vector<std::string> LoginRequests(const std::string& journal)
{
   std::vector<std::string> seen;
   std::istringstream lines(journal);
   std::string line;
   while (std::getline(lines, line)) {
      const size_t op = line.find(" op=");
      if (op == std::string::npos || (line.compare(op + 4, 19, "AcquireLocalTicket ") != 0 &&
                                      line.compare(op + 4, 6, "Login ") != 0)) {
         continue;
      }
      const size_t task = line.find(" task=", op);
      seen.push_back(line.substr(op + 4, task - op - 4) + " " + line.substr(line.find(" outcome=", task) + 9));
   }
   return seen;
}

// The ticket road to the direct endpoint, over TCP and over a UNIX socket:
// one login over TLS and its logout, the login that stays on the direct
// endpoint, where the filters and waits go; the VMs reach the VM listener.
// Each login names the ticket's principal, and the second ticket is asked
// for the name the host gave the first session.
TEST_F(HalStandinTest, TheTicketRoadEndsOnTheDirectEndpoint)
{
   struct Case {
      const char* endpoint;
      bool socket;
   };
   for (const Case& c : {Case{"sdk", false}, Case{"socket", true}}) {
      SCOPED_TRACE(c.endpoint);
      // The host spells its agent's account its own way.
      std::vector<std::string> extra = Vms(3);
      extra.insert(extra.end(), {"--user", "YoxUser:host-password:-1"});
      if (c.socket) {
         extra.push_back("--sdk-socket");
         extra.push_back(base_.Path() + "/sdk-" + std::to_string(standins_.size()));
      }
      Standin& standin = Start(extra);
      ASSERT_TRUE(standin.ready);
      // The cases' stand-ins share one journal.
      const size_t mark = standin.Journal().size();
      OvoTest::CapturedLog log;
      Listen();
      ASSERT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, Heard()) << log.Text();
      EXPECT_TRUE(OvoInvtHost::IsConnected());
      EXPECT_TRUE(HalCnx::IsListening());
      ASSERT_TRUE(Eventually([&] { return batches_->SeenCount() == 3; })) << log.Text();

      const std::string direct = std::string("@") + c.endpoint;
      EXPECT_EQ(1, standin.Count("Login@tls"));
      EXPECT_EQ(1, standin.Count("Logout"));
      EXPECT_EQ(1, standin.Count("Login" + direct));
      EXPECT_EQ(2, standin.Count("AcquireLocalTicket"));
      EXPECT_EQ(5, standin.Count("CreateFilter"));
      EXPECT_EQ(5, standin.Count("CreateFilter" + direct));
      EXPECT_LE(1, standin.Count("WaitForUpdatesEx" + direct));
      EXPECT_EQ(0, standin.Count("WaitForUpdatesEx@tls"));
      EXPECT_EQ(std::string::npos, log.Text().find("Couldn't find sdk service"));
      // Each ticket's principal shown as "it".
      std::vector<std::string> logins;
      const std::regex issued("AcquireLocalTicket ok_ticket=(ticket-[0-9a-f]+)_for=(\\w+)");
      std::string ticket = "none";
      for (const std::string& request : LoginRequests(standin.Journal().substr(mark))) {
         std::smatch match;
         if (std::regex_match(request, match, issued)) {
            ticket = match[1];
            logins.push_back("ticket for " + match[2].str());
         } else {
            logins.push_back(request == "Login ok_user=YoxUser_login=" + ticket ? "login with it as YoxUser" : request);
         }
      }
      EXPECT_EQ((std::vector<std::string>{"ticket for yoxuser", "login with it as YoxUser", "ticket for YoxUser",
                                          "login with it as YoxUser"}),
                logins)
         << standin.Journal().substr(mark);

      // Back to no connection for the next case.
      Drop(log);
   }
}

// No "/sdk" in the endpoint list: the login completes on the proxied adapter.
TEST_F(HalStandinTest, WithoutTheDirectEndpointTheProxiedLoginStays)
{
   Standin& standin = Start(Vms(2));
   ASSERT_TRUE(standin.ready);
   ASSERT_EQ("ok", standin.Control("no-sdk on"));
   OvoTest::CapturedLog log;
   Listen();
   ASSERT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, Heard()) << log.Text();
   EXPECT_NE(std::string::npos, log.Text().find("Couldn't find sdk service")) << log.Text();
   ASSERT_TRUE(Eventually([&] { return batches_->SeenCount() == 2; })) << log.Text();
   EXPECT_EQ(0, standin.Count("Login@sdk"));
   EXPECT_EQ(5, standin.Count("CreateFilter@tls"));
   EXPECT_LE(1, standin.Count("WaitForUpdatesEx@tls"));
}

// A killed host agent: the failed wait, the lost connection, NotConnected;
// a new stand-in on the same ports and the next attempt connects again
// with its filters made anew and the whole state read again.
TEST_F(HalStandinTest, AKilledHostAgentIsLostAndFoundAgain)
{
   std::vector<std::string> vms = Vms(2);
   Standin& first = Start(vms);
   ASSERT_TRUE(first.ready);
   OvoTest::CapturedLog log;
   Listen();
   ASSERT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, Heard()) << log.Text();
   ASSERT_TRUE(Eventually([&] { return batches_->SeenCount() == 2; })) << log.Text();

   first.Kill();
   ASSERT_TRUE(Eventually([&] { return Heard().size() == 2; })) << log.Text();
   EXPECT_EQ((std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected, OvoInvtHost::NotConnected}), Heard());
   EXPECT_FALSE(OvoInvtHost::IsConnected());
   std::string text = log.Text();
   const size_t failed = text.find("Error calling WaitForUpdates: ");
   const size_t lost = text.find("Lost the connection to kelpd");
   ASSERT_NE(std::string::npos, failed) << text;
   ASSERT_NE(std::string::npos, lost) << text;
   EXPECT_LT(failed, lost);

   batches_->Clear();
   Standin& second = Start(vms);
   ASSERT_TRUE(second.ready);
   HalCnx::TriggerConnect();
   ASSERT_TRUE(Eventually([&] { return Heard().size() == 3; })) << log.Text();
   EXPECT_EQ(OvoInvtHost::Connected, Heard().back());
   // A fresh collector: the five filters anew and the whole state in the first answer.
   ASSERT_TRUE(Eventually([&] { return batches_->SeenCount() == 2; })) << log.Text();
   EXPECT_EQ(5, second.Count("CreateFilter@sdk"));
   // A version from the old collector would fail the new one's first wait.
   ASSERT_TRUE(Eventually([&] { return second.Count("WaitForUpdatesEx") >= 2; })) << log.Text();
   EXPECT_TRUE(OvoInvtHost::IsConnected());
   EXPECT_EQ(3u, Heard().size());
   EXPECT_EQ(std::string::npos, second.Journal().find("op=WaitForUpdatesEx task=- outcome=pandl.fault"));
}

// The host ends the agent's session, as its expiry does: the outstanding wait
// is cancelled, the connection lost and a reconnection scheduled; the next
// attempt logs in afresh, with new tickets, and reads the whole state again.
TEST_F(HalStandinTest, AnEndedSessionIsLostAndLoggedInAgain)
{
   Standin& standin = Start(Vms(2));
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   Listen();
   ASSERT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, Heard()) << log.Text();
   ASSERT_TRUE(Eventually([&] { return batches_->SeenCount() == 2; })) << log.Text();

   // The proxied session logged out at the login; the direct one is left.
   EXPECT_EQ("ok 1", standin.Control("end-sessions"));
   ASSERT_TRUE(Eventually([&] { return Heard().size() == 2; })) << log.Text();
   EXPECT_EQ(OvoInvtHost::NotConnected, Heard().back());
   // The state is heard before the loss is logged and the reconnection scheduled.
   EXPECT_TRUE(Eventually([&] {
      return log.Text().find("Scheduling a reconnection to kelpd in 20 seconds") != std::string::npos;
   })) << log.Text();
   const std::string text = log.Text();
   const size_t failed = text.find("Error calling WaitForUpdates: ");
   const size_t lost = text.find("Lost the connection to kelpd");
   const size_t scheduled = text.find("Scheduling a reconnection to kelpd in 20 seconds", lost);
   ASSERT_NE(std::string::npos, failed) << text;
   EXPECT_LT(failed, lost);
   EXPECT_NE(std::string::npos, scheduled) << text;

   batches_->Clear();
   HalCnx::TriggerConnect();
   ASSERT_TRUE(Eventually([&] { return Heard().size() == 3; })) << log.Text();
   EXPECT_EQ(OvoInvtHost::Connected, Heard().back());
   ASSERT_TRUE(Eventually([&] { return batches_->SeenCount() == 2; })) << log.Text();
   EXPECT_EQ(4, standin.Count("AcquireLocalTicket"));
   EXPECT_EQ(std::string::npos, standin.Journal().find(" op=Login task=- outcome=zeb.fault.InvalidLogin"))
      << standin.Journal();
   EXPECT_EQ(4, standin.Count("Login"));
   EXPECT_EQ(10, standin.Count("CreateFilter"));
}

// Many VMs come in chained answers of at most the set number of object updates.
TEST_F(HalStandinTest, ManyVmsArriveOverChainedAnswers)
{
   struct Case {
      int32_t maxUpdates;
      int vms;
      size_t leastBatches;
   };
   for (const Case& c : {Case{HalCnx::PropertyUpdateDispatcher::GetMaxObjectUpdates(), 120, 3}, Case{1, 4, 4}}) {
      SCOPED_TRACE(c.maxUpdates);
      HalCnx::PropertyUpdateDispatcher::SetMaxObjectUpdates(c.maxUpdates);
      Standin& standin = Start(Vms(c.vms));
      ASSERT_TRUE(standin.ready);
      OvoTest::CapturedLog log;
      Listen();
      ASSERT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, Heard()) << log.Text();
      ASSERT_TRUE(Eventually([&] { return batches_->SeenCount() == static_cast<size_t>(c.vms); })) << log.Text();
      {
         std::lock_guard<std::mutex> hold(batches_->lock);
         EXPECT_LE(c.leastBatches, batches_->sizes.size());
         for (size_t size : batches_->sizes) {
            EXPECT_LE(size, static_cast<size_t>(c.maxUpdates));
         }
      }
      // Every VM is in the VM object's cache too.
      std::set<std::string> seen;
      {
         std::lock_guard<std::mutex> hold(batches_->lock);
         seen = batches_->seen;
      }
      size_t cached = 0;
      for (const std::string& moId : seen) {
         Ref<Zeb::Vm::ConfigInfo> config;
         vm_->GetCachedConfig(moId, config);
         cached += config ? 1 : 0;
      }
      EXPECT_EQ(static_cast<size_t>(c.vms), cached);
      // Every answer chained another wait; the agent sends the one after the
      // last answer once that answer's updates have gone out to the listeners.
      EXPECT_TRUE(Eventually([&] {
         return static_cast<int>(c.leastBatches) + 1 <= standin.Count("WaitForUpdatesEx@sdk");
      })) << standin.Count("WaitForUpdatesEx@sdk");

      standins_.clear();
      ASSERT_TRUE(Eventually([&] { return !OvoInvtHost::IsConnected(); })) << log.Text();
      OvoInvtHost::SetConnectStateCallback(nullptr);
      HalCnx::Disconnect();
      HalCnx::SetCurrentStubAdapter(nullptr);
      HalCnx::KelpdMonitor::ResetForTest();
      batches_->Clear();
      recorder_.Clear();
   }
}

// A power-on's task ends in success at a task-information listener; the
// stand-in journalled the call.
TEST_F(HalStandinTest, APowerOnTaskEndsInSuccessAtItsListener)
{
   Standin& standin = Start(Vms(1));
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   Listen();
   ASSERT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, Heard()) << log.Text();
   ASSERT_TRUE(Eventually([&] { return batches_->SeenCount() == 1; })) << log.Text();
   std::string moId;
   {
      std::lock_guard<std::mutex> hold(batches_->lock);
      moId = *batches_->seen.begin();
   }

   // The listener first: the publisher takes task information only while it has one.
   auto listener = std::make_shared<OvoTaskInfoListener>();
   Ref<Plexo::MoRef> task;
   vm_->PowerOn(moId, task);
   ASSERT_TRUE(task);
   Ref<TaskInfoChannel> channel;
   OvoTest::TaskInfoWaiter waiter;
   Zeb::TaskInfo::State state = Zeb::TaskInfo::State::queued;
   for (int update = 1; update <= 5; ++update) {
      listener->WaitForTaskInfo(task.Get(), 10000, false, channel, &waiter.out, waiter.OnUpdate(), waiter.OnError());
      ASSERT_TRUE(waiter.updated.WaitFor(update))
         << "update " << update << " after " << static_cast<int>(state) << "\n"
         << standin.Journal() << log.Text();
      ASSERT_EQ(0, waiter.failed.Count());
      ASSERT_TRUE(waiter.out);
      state = waiter.out->GetState();
      if (state == Zeb::TaskInfo::State::success || state == Zeb::TaskInfo::State::error) {
         break;
      }
   }
   EXPECT_EQ(Zeb::TaskInfo::State::success, state);
   listener->Detach();
   const std::string journal = standin.Journal();
   EXPECT_NE(std::string::npos, journal.find("moId=" + moId + " op=PowerOnVM_Task task=")) << journal;
   EXPECT_EQ(1, standin.Count("PowerOnVM_Task@sdk"));
}

// A task on the host while no one waits for a task must not cost the connection.
TEST_F(HalStandinTest, ATaskNoOneWaitsForKeepsTheConnection)
{
   Standin& standin = Start(Vms(1));
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   Listen();
   ASSERT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, Heard()) << log.Text();
   ASSERT_TRUE(Eventually([&] { return batches_->SeenCount() == 1; })) << log.Text();
   std::string moId;
   {
      std::lock_guard<std::mutex> hold(batches_->lock);
      moId = *batches_->seen.begin();
   }
   Ref<Plexo::MoRef> task;
   vm_->PowerOn(moId, task);
   ASSERT_TRUE(task);
   // After the task's end a change of the VM: once the VM listener has it,
   // the answer that carried the end was processed too.
   ASSERT_TRUE(Eventually([&] { return standin.Journal().find("op=PowerOnVM_Task task=" + task->GetId() +
                                                               " outcome=success") != std::string::npos; }));
   batches_->Clear();
   ASSERT_EQ("ok", standin.Control("question " + moId + " q1 Continue?"));
   ASSERT_TRUE(Eventually([&] { return batches_->SeenCount() == 1; })) << log.Text();
   EXPECT_TRUE(OvoInvtHost::IsConnected());
   EXPECT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, Heard());
   EXPECT_EQ(std::string::npos, log.Text().find("Error calling WaitForUpdates: ")) << log.Text();
}

// A disconnect while the wait is outstanding (as a listener start that fails
// after the first wait went out ends its attempt): the dropped wait fails
// late, which costs neither the process nor the next connection.
TEST_F(HalStandinTest, ADisconnectWithAWaitOutstandingKeepsTheProcess)
{
   Standin& standin = Start(Vms(1));
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   ASSERT_TRUE(ConnectAndSee(1, log));
   ASSERT_TRUE(HalCnx::IsWaitPending());
   OvoInvtHost::Disconnect();
   ASSERT_TRUE(Eventually([&] { return log.Text().find("Error calling WaitForUpdates: ") != std::string::npos; }))
      << log.Text();
   EXPECT_FALSE(OvoInvtHost::IsConnected());
   batches_->Clear();
   HalCnx::TriggerConnect();
   ASSERT_TRUE(Eventually([&] { return OvoInvtHost::IsConnected() && batches_->SeenCount() == 1; })) << log.Text();
}

// The wait for updates waits as long as nothing changes: answered after
// longer than the stub's blocking time-out, it keeps the host connection (no
// loss, no new login), and the next wait goes out on the same session.
TEST_F(HalStandinTest, AWaitAnsweredAfterTheBlockingTimeOutKeepsTheHostConnection)
{
   struct BlockingTimeOut {
      BlockingTimeOut() { YoxConfig::SetString("plexo.soapStubAdapter.blockingTimeoutSeconds", "1"); }
      ~BlockingTimeOut() { YoxConfig::SetString("plexo.soapStubAdapter.blockingTimeoutSeconds", ""); }
   } blocking;
   std::vector<std::string> arguments = Vms(1);
   // Each wait without a change answers nothing after 3 s.
   arguments.insert(arguments.end(), {"--wait-limit", "3"});
   Standin& standin = Start(arguments);
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   ASSERT_TRUE(ConnectAndSee(1, log));
   const int logins = standin.Count("Login");
   const int waits = standin.Count("WaitForUpdatesEx@sdk");
   // The outstanding wait and the one after it each answered empty, 3 s after
   // it went out, and were followed by the next.
   ASSERT_TRUE(Eventually([&] { return standin.Count("WaitForUpdatesEx@sdk") >= waits + 2; },
                          std::chrono::seconds(30)))
      << log.Text();
   EXPECT_TRUE(OvoInvtHost::IsConnected());
   EXPECT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, Heard()) << log.Text();
   EXPECT_EQ(logins, standin.Count("Login"));
   EXPECT_EQ(std::string::npos, log.Text().find("Error calling WaitForUpdates: ")) << log.Text();
   // A change still reaches the listener over the kept connection.
   const std::string vm = SeenVms().front();
   batches_->Clear();
   ASSERT_EQ("ok", standin.Control("question " + vm + " q1 Continue?"));
   EXPECT_TRUE(Eventually([&] { return batches_->SeenCount() == 1; })) << log.Text();
}

// The schema requires the content's product information, so the reader
// refuses a content without it: that attempt does not connect, and the next
// one, once the content is whole, does.
TEST_F(HalStandinTest, AContentWithoutProductInformationIsRefusedUntilItIsWhole)
{
   Standin& standin = Start(Vms(1));
   ASSERT_TRUE(standin.ready);
   ASSERT_EQ("ok", standin.Control("no-about on"));
   OvoTest::CapturedLog log;
   Listen();
   EXPECT_FALSE(OvoInvtHost::IsConnected()) << log.Text();
   EXPECT_NE(std::string::npos, log.Text().find("Got error invoking retrieveContent on ")) << log.Text();
   EXPECT_NE(std::string::npos, standin.Journal().find("op=RetrieveServiceContent task=- outcome=ok_no-about"))
      << standin.Journal();
   EXPECT_EQ(0, standin.Count("CreateFilter"));
   ASSERT_EQ("ok", standin.Control("no-about off"));
   HalCnx::TriggerConnect();
   ASSERT_TRUE(Eventually([&] { return OvoInvtHost::IsConnected() && batches_->SeenCount() == 1; })) << log.Text();
}

} // namespace
