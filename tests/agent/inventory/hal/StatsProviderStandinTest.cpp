// The quick-stats provider on the real host-agent connection against the
// stand-in host agent, a child process on loopback: subscriptions, one-shot
// queries, sample times, the host's load in the inventory, an overrunning
// poll and a disconnect.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/inventory/hal/StatsProviderImpl.h"
#include "lattix/system/DateTime.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/agent/inventory/hal/HalStandinFixture.h"
#include "tests/support/CapturedLog.h"

namespace {

using HalStandin::Standin;
using Ivex::StatsProviderImpl;
using KelpdTest::Eventually;
using Lattix::Ref;

// The limit of the wait for the first poll, due one refresh period (1 s
// here) after the connection. The first poll while the rate is still
// unknown, a default period (20 s) after it, is pinned on the test clock
// (StatsProviderQuickStatsTest).
constexpr auto kFirstPoll = std::chrono::milliseconds(30000);

// What one subscriber or query callback was called with.
struct Got {
   std::string id;
   std::string tag;
   bool hasStats = false;
   std::optional<int32_t> hbValue;
   int32_t hbStatus = -1;
   std::optional<int32_t> uptime;
   std::optional<int32_t> sampleInterval;
   // A query's answer: counter id to its values.
   std::map<int32_t, std::vector<int64_t>> series;
   std::string error;
   // When it was heard, on the monotonic clock of the stand-in's journal (µs).
   int64_t at = 0;
};

class Recorder {
public:
   Ivex::Inventory::StatsProvider::QuickStatsCallback Subscriber(const std::string& tag)
   {
      return [this, tag](const std::string& vmId, Ivex::Inventory::QuickStats* stats, const Lattix::Exception* error) {
         Got heard;
         heard.id = vmId;
         heard.tag = tag;
         heard.hasStats = stats != nullptr;
         if (stats != nullptr && stats->vmStats) {
            heard.hbValue = stats->vmStats->hbValue;
            heard.hbStatus = stats->vmStats->hbStatus;
            heard.uptime = stats->vmStats->uptime;
            heard.sampleInterval = stats->sampleInterval;
         }
         heard.error = error != nullptr ? error->what() : "";
         Add(heard);
      };
   }

   Ivex::Inventory::StatsProvider::QueryCallback Query(const std::string& tag)
   {
      return [this, tag](const std::string& vmId, Zeb::PerformanceManager::EntityMetric* answer,
                         const Lattix::Exception* error) {
         Got heard;
         heard.id = vmId;
         heard.tag = tag;
         heard.hasStats = answer != nullptr;
         const auto* list = answer != nullptr ? answer->GetValue() : nullptr;
         for (int32_t at = 0; list != nullptr && at < list->GetLength(); ++at) {
            const auto* integers = dynamic_cast<const Zeb::PerformanceManager::IntSeries*>(list->GetAt(at));
            if (integers == nullptr || integers->GetValue() == nullptr) {
               continue;
            }
            std::vector<int64_t>& values = heard.series[integers->GetId()->GetCounterId()];
            for (int32_t n = 0; n < integers->GetValue()->GetLength(); ++n) {
               values.push_back(integers->GetValue()->GetAt(n));
            }
         }
         heard.error = error != nullptr ? error->what() : "";
         Add(heard);
      };
   }

   std::vector<Got> Take()
   {
      std::lock_guard<std::mutex> hold(lock_);
      std::vector<Got> taken;
      taken.swap(heard_);
      return taken;
   }
   size_t Size()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return heard_.size();
   }
   // Takes everything heard until one entry passes the test; that entry or none.
   std::optional<Got> WaitFor(const std::function<bool(const Got&)>& wanted,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(8000))
   {
      std::optional<Got> found;
      Eventually(
         [&] {
            for (const Got& one : Take()) {
               if (!found && wanted(one)) {
                  found = one;
               }
            }
            return found.has_value();
         },
         limit);
      return found;
   }

private:
   void Add(Got heard)
   {
      heard.at = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
      std::lock_guard<std::mutex> hold(lock_);
      heard_.push_back(heard);
   }

   std::mutex lock_;
   std::vector<Got> heard_;
};

// Monotonic micros of each journal line of the operation, in order.
std::vector<int64_t> JournalTimes(const std::string& journal, const std::string& operation)
{
   std::vector<int64_t> times;
   std::istringstream lines(journal);
   std::string line;
   while (std::getline(lines, line)) {
      if (line.find(" op=" + operation + " ") != std::string::npos) {
         times.push_back(std::stoll(line));
      }
   }
   return times;
}

class StatsProviderStandinTest : public HalStandin::HalStandinTest {
protected:
   void SetUp() override
   {
      HalStandin::HalStandinTest::SetUp();
      if (IsSkipped() || HasFatalFailure()) {
         return;
      }
      OvoTest::Inventory::StartInventoryProcess();
      clusterManager_ = new OvoTest::Inventory::FakeClusterManager();
      Ivex::Cluster::SetClusterManager(clusterManager_);
      manager_ = new Ivex::Inventory::InventoryManagerImpl();
      Ivex::Inventory::SetInventoryManager(manager_);
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->hosts[Ivex::Inventory::kLocalHostKey]->state = Ivex::Inventory::SLAVE_LIVE;
      }
      manager_->updateQueue->Start(true);
   }

   void TearDown() override
   {
      if (provider_) {
         provider_->OnDisconnect();
         provider_ = nullptr;
      }
      HalStandin::HalStandinTest::TearDown();
      if (manager_) {
         Ivex::Inventory::SetInventoryManager(Ref<Ivex::Inventory::InventoryManager>());
         Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>());
      }
   }

   // A connected stand-in with the VMs "vm1".."vmN" in the inventory; their ids.
   std::vector<std::string> Connect(Standin*& standin, int count)
   {
      standin = &Start({});
      EXPECT_TRUE(standin->ready);
      Listen();
      EXPECT_TRUE(Eventually([&] { return OvoInvtHost::IsConnected(); }));
      EXPECT_EQ("ok", standin->Control("perf refresh-rate 1"));
      Vms(count);
      for (int n = 1; n <= count; ++n) {
         const std::string name = "vm" + std::to_string(n);
         const std::string answer = standin->Control("add-vm [ds1] " + name + "/" + name + ".cfg");
         EXPECT_EQ(0u, answer.rfind("ok ", 0)) << answer;
         const std::string moId = answer.substr(3);
         const std::string vmId = volumesRoot_ + "/ds1/" + name + "/" + name + ".cfg";
         Ref<Ivex::Inventory::Vm> vm(new Ivex::Inventory::Vm(vmId));
         vm->moId = moId;
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         vm->hostMoIds[Ivex::Inventory::kLocalHostKey] = moId;
         manager_->vmsByHost[Ivex::Inventory::kLocalHostKey].insert(vm);
         manager_->vms[vmId] = vm;
         moIds_[vmId] = moId;
      }
      return Ids(count);
   }

   std::vector<std::string> Ids(int count)
   {
      std::vector<std::string> ids;
      for (int n = 1; n <= count; ++n) {
         const std::string name = "vm" + std::to_string(n);
         ids.push_back(volumesRoot_ + "/ds1/" + name + "/" + name + ".cfg");
      }
      return ids;
   }

   std::pair<int64_t, int64_t> HostLoad()
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      Ref<Ivex::Inventory::Host> host = manager_->hosts[Ivex::Inventory::kLocalHostKey];
      return {host->cpuLoadMHz, host->memLoadMB};
   }

   Ref<Plexo::DataArray<Zeb::PerformanceManager::MetricId>> Counters(std::vector<int32_t> ids)
   {
      Ref<StatsProviderImpl::MetricIds> list(StatsProviderImpl::MetricIds::Create());
      for (int32_t counterId : ids) {
         Ref<Zeb::PerformanceManager::MetricId> id(Zeb::PerformanceManager::MetricId::Create());
         id->SetCounterId(counterId);
         id->SetInstance("");
         list->Append(id.Get());
      }
      return list;
   }

   // The announced VM root: the stand-in keeps "/ulmo/volumes".
   const std::string volumesRoot_ = "/ulmo/volumes";
   Ref<OvoTest::Inventory::FakeClusterManager> clusterManager_;
   Ref<Ivex::Inventory::InventoryManagerImpl> manager_;
   Ref<StatsProviderImpl> provider_;
   std::map<std::string, std::string> moIds_;
   Recorder recorder_;
};

// One provider over one connection, step by step: the host's refresh rate
// asked for first, so its first poll comes a period (1 s) after the
// connection rather than the default period (20 s), and later ones each second.
TEST_F(StatsProviderStandinTest, QuickStatsQueriesAndTheHostsLoad)
{
   Standin* standin = nullptr;
   const std::vector<std::string> vms = Connect(standin, 2);
   ASSERT_FALSE(HasFailure());
   const std::string& vm1 = vms[0];
   const std::string& vm2 = vms[1];
   const std::string moId1 = moIds_[vm1];
   const std::string moId2 = moIds_[vm2];
   ASSERT_EQ("ok", standin->Control("perf vm " + moId1 + " 262145 25"));
   ASSERT_EQ("ok", standin->Control("perf vm " + moId1 + " 262144 700"));
   ASSERT_EQ("ok", standin->Control("perf vm " + moId2 + " 262145 3,4,5"));
   ASSERT_EQ("ok", standin->Control("perf host 5 1500"));
   ASSERT_EQ("ok", standin->Control("perf host 65611 1023"));

   // Before the first poll: the second subscription of a VM is refused and
   // its callback never called; two one-shot queries of one VM wait.
   provider_ = new StatsProviderImpl();
   ASSERT_EQ(1, provider_->GetRefreshRate());
   ASSERT_TRUE(provider_->SubscribeForQuickStats(vm1, recorder_.Subscriber("first")));
   ASSERT_FALSE(provider_->SubscribeForQuickStats(vm1, recorder_.Subscriber("second")));
   const Lattix::System::DateTime now = Lattix::System::DateTime::GetUtcNow();
   const Lattix::System::DateTime before = Lattix::System::DateTime::FromMicros(now.ToMicros() - 60000000, false);
   provider_->QueryStats(vm2, before, now, 2, Counters({262145}), recorder_.Query("query A"));
   provider_->QueryStats(vm2, before, now, 3, Counters({262145}), recorder_.Query("query B"));
   OvoTest::CapturedLog log;
   provider_->OnConnect();

   // The first poll: two passes for the two queries of vm2, so two QueryPerf calls, journaled
   // before its last answer. The next poll may already be under way: it is due a period after
   // the first began.
   std::vector<Got> first;
   ASSERT_TRUE(Eventually(
      [&] {
         for (const Got& one : recorder_.Take()) {
            first.push_back(one);
         }
         return first.size() >= 3;
      },
      kFirstPoll))
      << log.Text();
   const int64_t answered = std::max({first[0].at, first[1].at, first[2].at});
   const std::vector<int64_t> queried = JournalTimes(standin->Journal(), "QueryPerf");
   EXPECT_EQ(2, std::count_if(queried.begin(), queried.end(), [&](int64_t time) { return time < answered; }))
      << log.Text();
   EXPECT_EQ(1, standin->Count("QueryPerfProviderSummary"));
   EXPECT_EQ(2, standin->Count("QueryAvailablePerfMetric"));
   std::map<std::string, Got> byTag;
   for (const Got& one : first) {
      byTag[one.tag] = one;
   }
   ASSERT_EQ(1u, byTag.count("first"));
   EXPECT_EQ(0u, byTag.count("second"));
   EXPECT_EQ(25, byTag["first"].hbValue);
   EXPECT_EQ(1, byTag["first"].hbStatus);
   EXPECT_EQ(700, byTag["first"].uptime);
   EXPECT_EQ(1, byTag["first"].sampleInterval);
   ASSERT_EQ(1u, byTag.count("query A"));
   ASSERT_EQ(1u, byTag.count("query B"));
   EXPECT_EQ((std::vector<int64_t>{4, 5}), byTag["query A"].series[262145]) << byTag["query A"].error;
   EXPECT_EQ((std::vector<int64_t>{3, 4, 5}), byTag["query B"].series[262145]) << byTag["query B"].error;
   EXPECT_EQ(1, provider_->GetRefreshRate());

   // The host's load reaches its inventory entry: 1023 KiB is 0 MiB, 1024 is 1.
   ASSERT_TRUE(Eventually([&] { return HostLoad().first == 1500; })) << log.Text();
   EXPECT_EQ(0, HostLoad().second);
   ASSERT_EQ("ok", standin->Control("perf host 65611 1024"));
   ASSERT_TRUE(Eventually([&] { return HostLoad().second == 1; })) << log.Text();

   // The heartbeat status of each value; no heartbeat counter: status 0 and
   // no value (missing data is no lost heartbeat).
   struct Beat {
      const char* value;
      std::optional<int32_t> hbValue;
      int32_t hbStatus;
   };
   for (const Beat& beat : {Beat{"19", 19, 1}, Beat{"18", 18, 2}, Beat{"11", 11, 2}, Beat{"10", 10, 3},
                            Beat{"none", std::nullopt, 0}, Beat{"-1", std::nullopt, 0}}) {
      SCOPED_TRACE(beat.value);
      ASSERT_EQ("ok", standin->Control("perf vm " + moId1 + " 262145 " + beat.value));
      // The poll already under way may still carry the earlier value.
      std::optional<Got> heard = recorder_.WaitFor([&](const Got& one) {
         return one.hasStats && one.hbValue == beat.hbValue && one.hbStatus == beat.hbStatus;
      });
      ASSERT_TRUE(heard.has_value()) << log.Text();
      EXPECT_EQ("first", heard->tag);
      EXPECT_EQ(700, heard->uptime);
   }
   ASSERT_EQ("ok", standin->Control("perf vm " + moId1 + " 262145 30"));

   // A host sample time that repeats: the host's load is still queued each
   // poll, no subscriber hears of it.
   // A second ahead of the clock, so the clock's samples are newer again soon after.
   const int64_t pinned = (Lattix::System::DateTime::GetUtcNow().ToMicros() / 1000000 + 1) * 1000000;
   ASSERT_EQ("ok", standin->Control("perf host-time " + std::to_string(pinned)));
   ASSERT_TRUE(recorder_.WaitFor([&](const Got& one) { return one.hasStats && one.hbValue == 30; }));
   recorder_.Take();
   ASSERT_EQ("ok", standin->Control("perf host 5 1700"));
   ASSERT_TRUE(Eventually([&] { return HostLoad().first == 1700; })) << log.Text();
   const int polls = standin->Count("QueryPerf");
   ASSERT_TRUE(Eventually([&] { return standin->Count("QueryPerf") >= polls + 2; }));
   EXPECT_EQ(0u, recorder_.Size());
   ASSERT_EQ("ok", standin->Control("perf host-time clock"));
   ASSERT_TRUE(recorder_.WaitFor([&](const Got& one) { return one.hasStats; }).has_value());

   // A VM sample unlike the host's: logged, no callback.
   ASSERT_EQ("ok", standin->Control("perf vm-time " + moId1 + " 1000000"));
   ASSERT_TRUE(Eventually([&] {
      return log.Text().find("No new sample of quick stats for " + vm1) != std::string::npos;
   }));
   recorder_.Take();
   const int later = standin->Count("QueryPerf");
   ASSERT_TRUE(Eventually([&] { return standin->Count("QueryPerf") >= later + 2; }));
   EXPECT_EQ(0u, recorder_.Size());
   ASSERT_EQ("ok", standin->Control("perf vm-time " + moId1 + " host"));
   ASSERT_TRUE(recorder_.WaitFor([&](const Got& one) { return one.hasStats; }).has_value());

   // A poll that takes longer than the period is followed at once: the
   // answers come one delay apart, not one delay and a period.
   ASSERT_EQ("ok", standin->Control("perf delay 1500"));
   const size_t seen = JournalTimes(standin->Journal(), "QueryPerf").size();
   ASSERT_TRUE(Eventually([&] { return JournalTimes(standin->Journal(), "QueryPerf").size() >= seen + 4; }));
   ASSERT_EQ("ok", standin->Control("perf delay 0"));
   const std::vector<int64_t> times = JournalTimes(standin->Journal(), "QueryPerf");
   ASSERT_LE(seen + 4, times.size());
   for (size_t at = seen + 2; at < seen + 4; ++at) {
      EXPECT_GE(times[at] - times[at - 1], 1400000) << at;
      EXPECT_LT(times[at] - times[at - 1], 2200000) << at;
   }

   // A disconnect: every subscriber hears it once, and the map is empty.
   ASSERT_TRUE(provider_->SubscribeForQuickStats(vm2, recorder_.Subscriber("vm2")));
   ASSERT_TRUE(recorder_.WaitFor([&](const Got& one) { return one.tag == "vm2" && one.hasStats; }));
   provider_->OnDisconnect();
   std::map<std::string, std::string> lost;
   ASSERT_TRUE(Eventually([&] {
      for (const Got& one : recorder_.Take()) {
         if (!one.error.empty()) {
            lost[one.id] = one.error;
         }
      }
      return lost.size() == 2;
   }));
   EXPECT_EQ("Stats provider is not connected", lost[vm1]);
   EXPECT_EQ("Stats provider is not connected", lost[vm2]);
   provider_->OnConnect();
   const int reconnected = standin->Count("QueryPerf");
   ASSERT_TRUE(Eventually([&] { return standin->Count("QueryPerf") >= reconnected + 2; }));
   EXPECT_EQ(0u, recorder_.Size());
   // Subscribed again, a VM is served again.
   ASSERT_TRUE(provider_->SubscribeForQuickStats(vm1, recorder_.Subscriber("again")));
   ASSERT_TRUE(recorder_.WaitFor([&](const Got& one) { return one.tag == "again" && one.hasStats; }));
}

} // namespace
