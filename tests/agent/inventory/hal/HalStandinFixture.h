#pragma once

// The fixture of the tests of the agent's real host-agent connection against
// the stand-in host agent, a child process on loopback.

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

namespace HalStandin {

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
   Standin& Start(std::vector<std::string> extra) { return StartOn(port_, sdkPort_, std::move(extra)); }

   // A stand-in on other ports.
   Standin& StartOn(int32_t port, int32_t sdkPort, std::vector<std::string> extra)
   {
      const std::string name = "h" + std::to_string(standins_.size() + 1);
      std::vector<std::string> arguments = {"--cert-dir", certs_, "--volumes", volumes_, "--port",
                                            std::to_string(port), "--host", name};
      bool socketGiven = false;
      for (const std::string& word : extra) {
         socketGiven = socketGiven || word == "--sdk-socket";
      }
      if (!socketGiven) {
         arguments.push_back("--sdk-port");
         arguments.push_back(std::to_string(sdkPort));
      }
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      standins_.emplace_back(
         new Standin(base_.Path() + "/" + name + "-state", base_.Path() + "/" + name + "-journal", arguments));
      return *standins_.back();
   }

   // Connects to the started stand-in and waits for its VMs at the VM listener.
   bool ConnectAndSee(size_t vms, OvoTest::CapturedLog& log)
   {
      Listen();
      if (Heard() != std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}) {
         ADD_FAILURE() << "not connected\n" << log.Text();
         return false;
      }
      if (!Eventually([&] { return batches_->SeenCount() == vms; })) {
         ADD_FAILURE() << "saw " << batches_->SeenCount() << " of " << vms << " VMs\n" << log.Text();
         return false;
      }
      return true;
   }

   // The VMs the listener saw, by moId.
   std::vector<std::string> SeenVms()
   {
      std::lock_guard<std::mutex> hold(batches_->lock);
      return std::vector<std::string>(batches_->seen.begin(), batches_->seen.end());
   }

   // Follows the task at a task-information listener to its end; its last
   // information (null when none came).
   static Ref<Zeb::TaskInfo> FollowTask(Plexo::MoRef* task)
   {
      auto listener = std::make_shared<OvoTaskInfoListener>();
      Ref<TaskInfoChannel> channel;
      OvoTest::TaskInfoWaiter waiter;
      for (int update = 1; update <= 8; ++update) {
         listener->WaitForTaskInfo(task, 10000, false, channel, &waiter.out, waiter.OnUpdate(), waiter.OnError());
         if (!waiter.updated.WaitFor(update) || waiter.failed.Count() != 0 || !waiter.out) {
            break;
         }
         Zeb::TaskInfo::State state = waiter.out->GetState();
         if (state == Zeb::TaskInfo::State::success || state == Zeb::TaskInfo::State::error) {
            break;
         }
      }
      listener->Detach();
      return waiter.out;
   }

   // Stops every stand-in and leaves the connection as a fresh test finds it.
   void Drop(OvoTest::CapturedLog& log)
   {
      standins_.clear();
      EXPECT_TRUE(Eventually([&] { return !OvoInvtHost::IsConnected(); })) << log.Text();
      OvoInvtHost::SetConnectStateCallback(nullptr);
      HalCnx::Disconnect();
      HalCnx::SetCurrentStubAdapter(nullptr);
      HalCnx::KelpdMonitor::ResetForTest();
      batches_->Clear();
      recorder_.Clear();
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

} // namespace HalStandin
