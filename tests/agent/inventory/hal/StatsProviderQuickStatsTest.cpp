// Quick-statistics subscriptions of the stats provider, polled from the
// stand-in host's performance manager on the test clock, with the real
// inventory telling which VMs the host knows.

#include "agent/inventory/hal/StatsProviderImpl.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/inventory/hal/HalLog.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/MethodFault.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/standin/hal/FakeHost.h"
#include "tests/support/standin/hal/FakePerfManager.h"

namespace {

using Ivex::StatsProviderImpl;
using Lattix::Ref;
using OvoStandin::Hal::FakeHost;
using OvoStandin::Hal::InjectedFault;
using OvoStandin::Hal::QuickStatsSample;
namespace Op = OvoStandin::Hal::Op;

constexpr int64_t kSecond = 1000000;

// What one callback brought.
struct Heard {
   std::string vmId;
   bool hasStats = false;
   std::optional<int32_t> hbValue;
   int32_t hbStatus = -1;
   std::optional<int32_t> uptime;
   std::optional<int32_t> sampleInterval;
   // The fault's type name, or the error's text; empty without an error.
   std::string error;
};

std::string ErrorText(const Lattix::Exception* error)
{
   if (error == nullptr) {
      return std::string();
   }
   if (auto* fault = dynamic_cast<const Plexo::MethodFault::Exception*>(error)) {
      return fault->GetFault()->GetType()->GetName();
   }
   return error->GetMessage();
}

// Records every callback of the subscriptions it hands out.
class Subscriber {
public:
   Ivex::Inventory::StatsProvider::QuickStatsCallback Callback(const std::string& tag = std::string())
   {
      return [this, tag](const std::string& vmId, Ivex::Inventory::QuickStats* stats, const Lattix::Exception* error) {
         Heard heard;
         heard.vmId = tag + vmId;
         heard.error = ErrorText(error);
         if (stats != nullptr) {
            heard.hasStats = true;
            heard.sampleInterval = stats->sampleInterval;
            if (stats->vmStats) {
               EXPECT_EQ(vmId, stats->vmStats->vmId);
               heard.hbValue = stats->vmStats->hbValue;
               heard.hbStatus = stats->vmStats->hbStatus;
               heard.uptime = stats->vmStats->uptime;
            }
         }
         std::lock_guard<std::mutex> guard(lock_);
         heard_.push_back(heard);
      };
   }

   // What was heard since the last call.
   std::vector<Heard> Take()
   {
      std::lock_guard<std::mutex> guard(lock_);
      std::vector<Heard> taken;
      taken.swap(heard_);
      return taken;
   }

private:
   std::mutex lock_;
   std::vector<Heard> heard_;
};

class StatsProviderQuickStatsTest : public OvoTest::Inventory::InventoryFixture {
protected:
   void SetUp() override
   {
      const std::string volumes = temp_.Path() + "/volumes";
      const std::string journal = temp_.Path() + "/journal";
      ASSERT_EQ(0, mkdir(volumes.c_str(), 0755));
      ASSERT_EQ(0, mkdir(journal.c_str(), 0755));
      FakeHost::Options options;
      options.volumesDirectory = volumes;
      options.journalDirectory = journal;
      host_.reset(new FakeHost(options));
      host_->Install();
      ASSERT_TRUE(host_->GetConnection().Connect());
      host_->AddDatastore("ds1");
      // The connection's report goes out, so that the clock holds only polls.
      clock_.Advance(kSecond);
      provider_ = Lattix::RefCast<Ivex::StatsProviderImpl>(manager_->GetStatsProvider());
   }

   void TearDown() override
   {
      provider_ = nullptr;
      host_.reset();
   }

   // A VM registered on the host and known to the inventory as this host's.
   std::string RegisterVm(const std::string& name)
   {
      const std::string vmId = host_->CreateVmFiles("ds1", name);
      const std::string moId = host_->AddRegisteredVm(vmId);
      Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {Ivex::Inventory::kLocalHostKey});
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->hostMoIds[Ivex::Inventory::kLocalHostKey] = moId;
      vm->moId = moId;
      return vmId;
   }

   std::vector<std::string> HostCalls(const std::string& op)
   {
      std::vector<std::string> calls;
      for (const std::string& line : host_->ReadJournal()) {
         if (line.find("HalCall ") != std::string::npos && line.find(" op=" + op + " ") != std::string::npos) {
            calls.push_back(line);
         }
      }
      return calls;
   }

   int64_t Now() { return clock_.GetMonotonicTimeMicros(); }

   OvoTest::TempDir temp_;
   std::unique_ptr<FakeHost> host_;
   Ref<StatsProviderImpl> provider_;
   Subscriber subscriber_;
   OvoTest::RaisedLogLevel level_{OvoInvtHost::GetHalLogger(), Lattix::Service::LOG_TRIVIA};
};

// Every subscribed VM is asked for in one call; each hears its own sample
// as a record, or an error, or nothing when the sample is not the host's
// newest.
TEST_F(StatsProviderQuickStatsTest, EachVmHearsItsOwnSampleOfOnePoll)
{
   struct Case {
      const char* name;
      // Nullopt: the host agent answers nothing for the VM.
      std::optional<QuickStatsSample> sample;
      bool inInventory;
      // Nullopt: no callback.
      std::optional<Heard> heard;
      std::string logged;
   };
   auto record = [](std::optional<int32_t> hbValue, int32_t hbStatus, std::optional<int32_t> uptime) {
      Heard heard;
      heard.hasStats = true;
      heard.hbValue = hbValue;
      heard.hbStatus = hbStatus;
      heard.uptime = uptime;
      heard.sampleInterval = 20;
      return std::optional<Heard>(heard);
   };
   auto failure = [](const std::string& error) {
      Heard heard;
      heard.error = error;
      return std::optional<Heard>(heard);
   };
   const std::vector<Case> cases = {
      {"heartbeat 19", QuickStatsSample{19, 300}, true, record(19, 1, 300), ""},
      {"heartbeat 18", QuickStatsSample{18, 300}, true, record(18, 2, 300), ""},
      {"heartbeat 11", QuickStatsSample{11, 300}, true, record(11, 2, 300), ""},
      {"heartbeat 10", QuickStatsSample{10, 300}, true, record(10, 3, 300), ""},
      {"heartbeat 0", QuickStatsSample{0, 300}, true, record(0, 3, 300), ""},
      // Without a usable heartbeat value the record has none, rather than 0
      // ("no heartbeat"): missing data must not read as a lost heartbeat.
      {"no heartbeat series", QuickStatsSample{std::nullopt, 300}, true, record(std::nullopt, 0, 300), ""},
      {"a heartbeat without a value", QuickStatsSample{-1, 300}, true, record(std::nullopt, 0, 300),
       "VM CounterId 262145 has no value"},
      {"a negative heartbeat", QuickStatsSample{-4, 300}, true, record(std::nullopt, 0, 300),
       "VM CounterId 262145 returns invalid value -4"},
      {"no uptime series", QuickStatsSample{25, std::nullopt}, true, record(25, 1, std::nullopt), ""},
      {"a sample older than the host's", QuickStatsSample{25, 300, true}, true, std::nullopt,
       "No new sample of quick stats for "},
      {"nothing answered for the VM", std::nullopt, true, failure("Object not found"),
       "No metrics are returned for MoId "},
      {"a VM the inventory does not know", QuickStatsSample{25, 300}, false,
       failure("Entity with stats is not found"), "MoRef is not found for "},
   };
   std::vector<std::string> vmIds;
   for (size_t at = 0; at < cases.size(); ++at) {
      const Case& c = cases[at];
      const std::string name = "vm" + std::to_string(at);
      const std::string vmId = c.inInventory ? RegisterVm(name) : "/ulmo/volumes/ds1/" + name + "/" + name + ".cfg";
      if (c.sample) {
         host_->GetPerfManager().SetQuickStats(vmId, *c.sample);
      }
      ASSERT_TRUE(provider_->SubscribeForQuickStats(vmId, subscriber_.Callback()));
      vmIds.push_back(vmId);
   }
   provider_->OnConnect();
   OvoTest::CapturedLog log;
   clock_.Advance(20 * kSecond);

   std::map<std::string, Heard> heard;
   for (const Heard& one : subscriber_.Take()) {
      EXPECT_EQ(0u, heard.count(one.vmId)) << "twice: " << one.vmId;
      heard[one.vmId] = one;
   }
   for (size_t at = 0; at < cases.size(); ++at) {
      const Case& c = cases[at];
      SCOPED_TRACE(c.name);
      auto found = heard.find(vmIds[at]);
      ASSERT_EQ(static_cast<bool>(c.heard), found != heard.end());
      if (c.heard) {
         const Heard& got = found->second;
         EXPECT_EQ(c.heard->hasStats, got.hasStats);
         EXPECT_EQ(c.heard->error, got.error);
         EXPECT_EQ(c.heard->hbValue, got.hbValue);
         EXPECT_EQ(c.heard->hbStatus, got.hbStatus);
         EXPECT_EQ(c.heard->uptime, got.uptime);
         EXPECT_EQ(c.heard->sampleInterval, got.sampleInterval);
      }
      if (!c.logged.empty()) {
         EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
      }
   }
   // One call for every VM the inventory knows, at the host's refresh rate.
   const std::vector<std::string> calls = HostCalls(Op::QueryQuickStats);
   ASSERT_EQ(1u, calls.size());
   const size_t from = calls[0].find("target=") + 7;
   std::vector<std::string> asked;
   std::string list = calls[0].substr(from, calls[0].find(' ', from) - from);
   for (size_t comma = 0; comma != std::string::npos;) {
      comma = list.find(',');
      asked.push_back(list.substr(0, comma));
      list = comma == std::string::npos ? std::string() : list.substr(comma + 1);
   }
   std::vector<std::string> known;
   for (size_t at = 0; at < cases.size(); ++at) {
      if (cases[at].inInventory) {
         known.push_back(vmIds[at]);
      }
   }
   std::sort(asked.begin(), asked.end());
   std::sort(known.begin(), known.end());
   EXPECT_EQ(known, asked);
   EXPECT_NE(std::string::npos, calls[0].find(" interval=20 result=ok")) << calls[0];
}

// The first poll comes a whole period after the first connection, at 20 s
// while the host's refresh rate is unknown; later polls follow one refresh
// period apart, and a subscription long after the last poll is served at
// once. Without subscriptions nothing is polled.
TEST_F(StatsProviderQuickStatsTest, PollsFollowTheHostsRefreshRate)
{
   host_->GetPerfManager().SetRefreshRate(5);
   const std::string vmId = RegisterVm("paced");
   host_->GetPerfManager().SetQuickStats(vmId, QuickStatsSample{30, 600});
   ASSERT_TRUE(provider_->SubscribeForQuickStats(vmId, subscriber_.Callback()));
   EXPECT_TRUE(clock_.PendingDueTimes().empty()) << "a poll before the host agent connected";

   provider_->OnConnect();
   const int64_t connected = Now();
   EXPECT_EQ(std::vector<int64_t>{connected + 20 * kSecond}, clock_.PendingDueTimes());
   clock_.Advance(20 * kSecond - 1);
   EXPECT_TRUE(subscriber_.Take().empty());
   clock_.Advance(1);
   std::vector<Heard> heard = subscriber_.Take();
   ASSERT_EQ(1u, heard.size());
   EXPECT_EQ(30, heard[0].hbValue);
   // The sample carries the host's interval, which is its refresh rate.
   EXPECT_EQ(5, heard[0].sampleInterval);
   EXPECT_EQ(5, provider_->GetRefreshRate());
   EXPECT_EQ(std::vector<int64_t>{connected + 25 * kSecond}, clock_.PendingDueTimes());

   clock_.Advance(5 * kSecond);
   EXPECT_EQ(1u, subscriber_.Take().size());
   // The refresh rate is asked for once.
   EXPECT_EQ(1u, HostCalls(Op::QueryProviderSummary).size());
   EXPECT_EQ(2u, HostCalls(Op::QueryQuickStats).size());
   const std::vector<std::string> calls = HostCalls(Op::QueryQuickStats);
   EXPECT_NE(std::string::npos, calls.back().find(" interval=5 ")) << calls.back();

   // Without subscribers the polls go on: they read the host's load.
   provider_->UnsubscribeFromQuickStats(vmId);
   clock_.Advance(5 * kSecond);
   EXPECT_TRUE(subscriber_.Take().empty());
   EXPECT_EQ(std::vector<int64_t>{connected + 35 * kSecond}, clock_.PendingDueTimes());
   EXPECT_EQ(3u, HostCalls(Op::QueryQuickStats).size());

   // A new subscription waits for the next poll of the period.
   clock_.Advance(2 * kSecond);
   ASSERT_TRUE(provider_->SubscribeForQuickStats(vmId, subscriber_.Callback()));
   EXPECT_EQ(std::vector<int64_t>{connected + 35 * kSecond}, clock_.PendingDueTimes());
   clock_.Advance(3 * kSecond);
   EXPECT_EQ(1u, subscriber_.Take().size());
}

// A failure of the host agent reaches every subscriber of the poll, and the
// next poll comes one period later all the same.
TEST_F(StatsProviderQuickStatsTest, AFailedPollReachesEverySubscriberAndPollingGoesOn)
{
   struct Case {
      const char* name;
      // The refresh rate is read once, at the first poll.
      bool atFirstPoll;
      std::function<void(FakeHost&)> fail;
      std::function<void(FakeHost&)> heal;
      // Empty: no callback at all.
      std::string error;
      std::string logged;
   };
   const std::vector<Case> cases = {
      {"the query fails", false,
       [](FakeHost& host) { host.InjectFault(Op::QueryQuickStats, InjectedFault::HostCommunication); },
       [](FakeHost&) {}, "pandl.fault.HostCommunication", "Failed to query stats. Fault: "},
      {"the refresh rate cannot be read", true,
       [](FakeHost& host) { host.InjectFault(Op::QueryProviderSummary, InjectedFault::HostCommunication); },
       [](FakeHost&) {}, "pandl.fault.HostCommunication", "Failed to query host. Fault: "},
      {"the host has no refresh rate", true,
       [](FakeHost& host) { host.GetPerfManager().SetRefreshRate(std::nullopt); },
       [](FakeHost& host) { host.GetPerfManager().SetRefreshRate(20); }, "Failed to get host stats refresh rate",
       "Failed to query host. Exception: "},
      {"the host agent is gone", false, [](FakeHost& host) { host.StopHostAgent(); },
       [](FakeHost& host) {
          host.StartHostAgent();
          ASSERT_TRUE(host.GetConnection().Connect());
       },
       "pandl.fault.HostNotReachable", "Failed to query stats. Fault: "},
      // The host's sample keeps its time: nothing new for anyone.
      {"the host stopped sampling", false, [](FakeHost& host) { host.GetPerfManager().SetSamplingStopped(true); },
       [](FakeHost& host) { host.GetPerfManager().SetSamplingStopped(false); }, "",
       "No host quick stats to process because of entity sample time mismatch: "},
   };
   const std::string first = RegisterVm("first");
   const std::string second = RegisterVm("second");
   host_->GetPerfManager().SetQuickStats(first, QuickStatsSample{40, 900});
   host_->GetPerfManager().SetQuickStats(second, QuickStatsSample{0, 900});
   auto expectHealthy = [&]() {
      const std::vector<Heard> heard = subscriber_.Take();
      ASSERT_EQ(2u, heard.size());
      for (const Heard& one : heard) {
         EXPECT_TRUE(one.hasStats);
         EXPECT_EQ(one.vmId == first ? 40 : 0, one.hbValue);
      }
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<StatsProviderImpl> provider(new StatsProviderImpl());
      ASSERT_TRUE(provider->SubscribeForQuickStats(first, subscriber_.Callback()));
      ASSERT_TRUE(provider->SubscribeForQuickStats(second, subscriber_.Callback()));
      provider->OnConnect();
      if (!c.atFirstPoll) {
         clock_.Advance(20 * kSecond);
         expectHealthy();
      }
      c.fail(*host_);
      OvoTest::CapturedLog log;
      clock_.Advance(20 * kSecond);
      const std::vector<Heard> failed = subscriber_.Take();
      if (c.error.empty()) {
         EXPECT_TRUE(failed.empty());
      } else {
         ASSERT_EQ(2u, failed.size());
         for (const Heard& heard : failed) {
            EXPECT_FALSE(heard.hasStats);
            EXPECT_EQ(c.error, heard.error);
         }
      }
      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
      const std::vector<int64_t> due = clock_.PendingDueTimes();
      EXPECT_NE(due.end(), std::find(due.begin(), due.end(), Now() + 20 * kSecond)) << "no next poll";
      c.heal(*host_);
      clock_.Advance(20 * kSecond);
      expectHealthy();
      provider->UnsubscribeFromQuickStats(first);
      provider->UnsubscribeFromQuickStats(second);
   }
}

// A second subscription of a VM keeps the first; no callback comes after
// the VM was unsubscribed.
TEST_F(StatsProviderQuickStatsTest, OneSubscriptionPerVm)
{
   const std::string vmId = RegisterVm("twice");
   host_->GetPerfManager().SetQuickStats(vmId, QuickStatsSample{22, 500});
   EXPECT_TRUE(provider_->SubscribeForQuickStats(vmId, subscriber_.Callback("first:")));
   EXPECT_FALSE(provider_->SubscribeForQuickStats(vmId, subscriber_.Callback("second:")));
   provider_->OnConnect();
   clock_.Advance(20 * kSecond);
   clock_.Advance(20 * kSecond);
   const std::vector<Heard> heard = subscriber_.Take();
   ASSERT_EQ(2u, heard.size());
   EXPECT_EQ("first:" + vmId, heard[0].vmId);
   EXPECT_EQ("first:" + vmId, heard[1].vmId);

   provider_->UnsubscribeFromQuickStats(vmId);
   clock_.Advance(60 * kSecond);
   EXPECT_TRUE(subscriber_.Take().empty());
}

// After the host agent went away, the next poll tells every subscriber
// once and drops them all: the next connection polls for nobody.
TEST_F(StatsProviderQuickStatsTest, ADisconnectEndsEverySubscription)
{
   const std::string first = RegisterVm("first");
   const std::string second = RegisterVm("second");
   host_->GetPerfManager().SetQuickStats(first, QuickStatsSample{40, 900});
   host_->GetPerfManager().SetQuickStats(second, QuickStatsSample{40, 900});
   provider_->OnConnect();
   ASSERT_TRUE(provider_->SubscribeForQuickStats(first, subscriber_.Callback()));
   ASSERT_TRUE(provider_->SubscribeForQuickStats(second, subscriber_.Callback()));
   clock_.Advance(20 * kSecond);
   ASSERT_EQ(2u, subscriber_.Take().size());

   provider_->OnDisconnect();
   clock_.Advance(20 * kSecond);
   std::vector<Heard> heard = subscriber_.Take();
   ASSERT_EQ(2u, heard.size());
   for (const Heard& one : heard) {
      EXPECT_EQ("Stats provider is not connected", one.error);
   }
   EXPECT_TRUE(clock_.PendingDueTimes().empty());

   // Polling resumes at once (the last poll is a period past) and goes on
   // for the host alone.
   provider_->OnConnect();
   clock_.Advance(60 * kSecond);
   EXPECT_TRUE(subscriber_.Take().empty());
   EXPECT_EQ(5u, HostCalls(Op::QueryQuickStats).size());
   // A VM subscribed again is served by the next poll.
   ASSERT_TRUE(provider_->SubscribeForQuickStats(first, subscriber_.Callback()));
   clock_.Advance(20 * kSecond);
   heard = subscriber_.Take();
   ASSERT_EQ(1u, heard.size());
   EXPECT_EQ(first, heard[0].vmId);
   EXPECT_TRUE(heard[0].hasStats);
}

} // namespace
