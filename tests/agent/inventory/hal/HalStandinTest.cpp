// The agent's real host-agent connection against the stand-in host agent, a
// child process on loopback: the login road, a lost and regained host, chained
// updates and a VM operation whose task ends at its listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalDatastore.h"
#include "agent/inventory/hal/HalHost.h"
#include "agent/inventory/hal/HalHostMonitor.h"
#include "agent/inventory/hal/HalResourcePool.h"
#include "agent/inventory/hal/HalVm.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "agent/inventory/hal/OvoTaskInfoListener.h"
#include "common/YoxEarlyInit.h"
#include "common/YoxdCert.h"
#include "lattix/main/Ref.h"
#include "lattix/ssl/SSLInit.h"
#include "plexo/typeSystem/MoRef.h"
#include "tests/agent/inventory/hal/ConnectStateRecorder.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/SslTestSupport.h"
#include "tests/support/TaskInfoWaiter.h"
#include "tests/support/TempDir.h"
#include "tests/support/kelpd/StandinChild.h"

namespace {

using Lattix::Ref;
using Updates = OvoHalPropertyListener::ObjectUpdates;

using KelpdTest::Eventually;
using KelpdTest::FreePort;

// One stand-in child of this test program.
class Standin : public KelpdTest::StandinChild {
public:
   Standin(const std::string& state, const std::string& journal, std::vector<std::string> arguments)
      : StandinChild(KELPD_STANDIN_PROGRAM, state, journal, std::move(arguments))
   {
   }
};

// What the VM listener handed on: every batch's size and the VMs seen.
struct VmBatches {
   std::mutex lock;
   std::vector<size_t> sizes;
   std::set<std::string> seen;

   void Take(Updates* updates)
   {
      std::lock_guard<std::mutex> hold(lock);
      sizes.push_back(updates->GetLength());
      for (int32_t i = 0; i < updates->GetLength(); ++i) {
         seen.insert(updates->GetAt(i)->GetObj()->GetId());
      }
   }
   size_t SeenCount()
   {
      std::lock_guard<std::mutex> hold(lock);
      return seen.size();
   }
   void Clear()
   {
      std::lock_guard<std::mutex> hold(lock);
      sizes.clear();
      seen.clear();
   }
};

// Asks the connection every time: the default monitor keeps its first
// answer for the process, which would reach the tests after these.
class UnkeptHostMonitor : public Ivex::HalHostMonitor {
public:
   bool IsVrekSupportedHost() override
   {
      Ref<Zeb::AboutInfo> about = HalCnx::GetInstance().GetAboutInfo();
      int major = 0;
      int minor = 0;
      int patch = 0;
      if (!about || std::sscanf(about->GetVersion().c_str(), "%d.%d.%d", &major, &minor, &patch) < 1) {
         return false;
      }
      return major != 7 ? major > 7 : (minor != 0 ? minor > 0 : patch >= 1);
   }
};

class HalStandinTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      OvoInvtHost::CreateConnectLock();
      installed_ = !HalCnx::IsInstanceInstalled();
      if (!installed_) {
         GTEST_SKIP() << "another connection is installed";
      }
      savedMaxUpdates_ = HalCnx::PropertyUpdateDispatcher::GetMaxObjectUpdates();
      Lattix::InitSSL("");
      certs_ = base_.Path() + "/certs";
      volumes_ = base_.Path() + "/volumes";
      std::filesystem::create_directories(certs_);
      std::filesystem::create_directories(volumes_ + "/ds1");
      // The stand-in's own certificate is the host's: the agent checks its thumbprint.
      SslTest::WriteHostFiles(certs_, "server");
      YoxdCert::SetCertDirectory(certs_);
      ASSERT_TRUE(YoxdCert());
      YoxEarlyInit::CreateSslContexts();
      ASSERT_TRUE(YoxdCert::GetHostAgentSslContext());

      Ivex::HalHostMonitor::SetInstance(&hostMonitor_);
      HalCnx::CreateRealConnection();
      HalCnx::ClearListenersForTest();
      HalCnx::KelpdMonitor::ResetForTest();
      HalCnx::SetCurrentStubAdapter(nullptr);
      port_ = FreePort();
      sdkPort_ = FreePort();
      HalCnx::SetHostAndPortForTest("localhost", port_);

      // The four listeners as the inventory registers them; the VM one hands its batches here.
      std::shared_ptr<VmBatches> batches = batches_;
      vm_ = new HalVmImpl(nullptr, [batches](Updates* updates) { batches->Take(updates); });
      HalVm::SetInstance(vm_.Get());
      for (OvoHalPropertyListener* listener : {HalHost::GetListener(), HalDatastore::GetListener(),
                                               static_cast<OvoHalPropertyListener*>(vm_.Get()),
                                               HalResourcePool::GetListener()}) {
         HalCnx::RegisterListener(listener);
      }
   }

   void TearDown() override
   {
      if (!installed_) {
         return;
      }
      // The killed host agent's failed wait completes before the listeners go.
      standins_.clear();
      Eventually([] { return !OvoInvtHost::IsConnected(); });
      HalCnx::ClearListenersForTest();
      HalCnx::Disconnect();
      OvoInvtHost::SetConnectState(OvoInvtHost::NotConnected);
      // Clearing the callback makes one attempt, which finds no stand-in now.
      OvoInvtHost::SetConnectStateCallback(nullptr);
      HalCnx::Disconnect();
      HalCnx::PropertyUpdateDispatcher::SetMaxObjectUpdates(savedMaxUpdates_);
      HalCnx::SetHostAndPortForTest("localhost", 443);
      HalCnx::KelpdMonitor::ResetForTest();
      HalVm::SetInstance(nullptr);
      HalCnx::SetInstance(nullptr);
      Ivex::HalHostMonitor::SetInstance(nullptr);
   }

   // VM files "[ds1] vmN/vmN.cfg" for N in 1..count, as "--vm" arguments.
   std::vector<std::string> Vms(int count)
   {
      std::vector<std::string> arguments;
      for (int n = 1; n <= count; ++n) {
         const std::string name = "vm" + std::to_string(n);
         std::filesystem::create_directories(volumes_ + "/ds1/" + name);
         std::ofstream(volumes_ + "/ds1/" + name + "/" + name + ".cfg") << "config";
         arguments.push_back("--vm");
         arguments.push_back("[ds1] " + name + "/" + name + ".cfg");
      }
      return arguments;
   }

   // A stand-in on the test's ports; the direct endpoint on the TCP port
   // unless extra names a socket.
   Standin& Start(std::vector<std::string> extra)
   {
      const std::string name = "h" + std::to_string(standins_.size() + 1);
      std::vector<std::string> arguments = {"--cert-dir", certs_, "--volumes", volumes_, "--port",
                                            std::to_string(port_), "--host", name};
      bool socketGiven = false;
      for (const std::string& word : extra) {
         socketGiven = socketGiven || word == "--sdk-socket";
      }
      if (!socketGiven) {
         arguments.push_back("--sdk-port");
         arguments.push_back(std::to_string(sdkPort_));
      }
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      standins_.emplace_back(
         new Standin(base_.Path() + "/" + name + "-state", base_.Path() + "/" + name + "-journal", arguments));
      return *standins_.back();
   }

   void Listen() { recorder_.Listen(); }
   std::vector<OvoInvtHost::ConnectState> Heard() { return recorder_.Heard(); }

   bool installed_ = false;
   UnkeptHostMonitor hostMonitor_;
   OvoTest::TempDir base_;
   std::string certs_;
   std::string volumes_;
   int32_t port_ = 0;
   int32_t sdkPort_ = 0;
   int32_t savedMaxUpdates_ = 0;
   std::vector<std::unique_ptr<Standin>> standins_;
   std::shared_ptr<VmBatches> batches_ = std::make_shared<VmBatches>();
   Ref<HalVmImpl> vm_;
   OvoTest::ConnectStateRecorder recorder_;
};

// The ticket road to the direct endpoint, over TCP and over a UNIX socket:
// one login over TLS and its logout, the login that stays on the direct
// endpoint, where the filters and waits go; the VMs reach the VM listener.
TEST_F(HalStandinTest, TheTicketRoadEndsOnTheDirectEndpoint)
{
   struct Case {
      const char* endpoint;
      bool socket;
   };
   for (const Case& c : {Case{"sdk", false}, Case{"socket", true}}) {
      SCOPED_TRACE(c.endpoint);
      std::vector<std::string> extra = Vms(3);
      if (c.socket) {
         extra.push_back("--sdk-socket");
         extra.push_back(base_.Path() + "/sdk-" + std::to_string(standins_.size()));
      }
      Standin& standin = Start(extra);
      ASSERT_TRUE(standin.ready);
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

      // Back to no connection for the next case.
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
      // Every answer but the last chained another wait.
      EXPECT_LE(static_cast<int>(c.leastBatches) + 1, standin.Count("WaitForUpdatesEx@sdk"));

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

} // namespace
