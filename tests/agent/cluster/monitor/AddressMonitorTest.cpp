/*
 * Runs the isolation-address and host-access monitors against a fake clock, fake ping sockets and
 * fake cluster data, so hours of polling pass in moments and at exact times. A test sets
 * addresses, makes a monitor, publishes a cluster state and calls Run, which advances the clock,
 * records each echo and answers chosen addresses. The results are then read from the echo times,
 * the recorded events and the captured log. Work scheduled by a monitor runs on the fake clock, so
 * publishing alone sends nothing until time moves. The last test covers address resolution on its
 * own.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterNotifications.h"
#include "agent/cluster/HostAddrInfo.h"
#include "agent/cluster/monitor/AddressMonitors.h"
#include "agent/cluster/monitor/MonitorLog.h"
#include "agent/cluster/monitor/MonitorServices.h"
#include "agent/cluster/ping/ClusterPing.h"
#include "agent/cluster/ping/ClusterPingData.h"
#include "agent/common/OvoEvents.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/NotificationSupport.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/FakePingSockets.h"
#include "tests/support/HostListFile.h"
#include "tests/support/TestClock.h"

namespace {

using Ivex::Cluster::ClusterHostList;
using Ivex::Cluster::ClusterPing;
using Ivex::Cluster::HostAddrInfo;
using Ivex::Monitor::HostAccessMonitor;
using Ivex::Monitor::IsoAddressMonitor;
using Ivex::Monitor::PingableAddressMonitor;
using Ivex::Notifications::ClusterConfigChange;
using Ivex::Notifications::ClusterMembershipChange;
using Ivex::Notifications::ClusterStateChange;
using Ivex::Notifications::CompleteClusterStateChange;
using Ivex::Notifications::Notification;
using Lattix::Ref;

// Times are in microseconds, as the clock counts them.
constexpr int64_t kSecond = 1000000;
constexpr int64_t kStep = 100000;

// Counts matches that do not overlap, resuming after the end of each. The part must not be empty,
// or the search would stay in one place.
size_t CountOf(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      ++count;
   }
   return count;
}

// The cluster manager's answers as the test sets them, and the work-item pool
// on the test clock: immediate items run at the clock's next Advance.
class FakeMonitorServices : public Ivex::Monitor::MonitorServices {
public:
   // Registers itself as the process-wide services, so one instance at a time can be in use.
   // Copying is disabled because the registration is the address of this object.
   FakeMonitorServices() { Ivex::Monitor::SetMonitorServices(this); }
   ~FakeMonitorServices() { Ivex::Monitor::SetMonitorServices(nullptr); }
   FakeMonitorServices(const FakeMonitorServices&) = delete;
   FakeMonitorServices& operator=(const FakeMonitorServices&) = delete;

   void GetIsolationAddresses(std::set<std::string>& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      out = isolationAddresses;
   }
   void GetHostId(std::string& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      out = hostId;
   }
   void GetHostMap(ClusterHostList::HostMap& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      out = hostMap;
   }
   // A delay of 0 takes the same path as a timed item, which keeps immediate work on the test
   // clock instead of a real thread.
   void ScheduleWorkItem(const WorkItemFunctor& functor) override { ScheduleTimedWorkItem(functor, 0); }
   void ScheduleTimedWorkItem(const WorkItemFunctor& functor, uint64_t delayMicros) override
   {
      Ref<Lattix::System::ScheduledItem> item;
      // The functor is captured by value since the caller's reference may be gone when the item
      // runs. The item handle is dropped on return, so nothing here can cancel the work.
      GetYoxClock()->ScheduleIoWork([functor](Lattix::System::ScheduledItem*) { functor(); },
                                    static_cast<int64_t>(delayMicros), item);
   }

   void SetIsolationAddresses(const std::set<std::string>& addresses)
   {
      std::lock_guard<std::mutex> guard(lock_);
      isolationAddresses = addresses;
   }
   void SetHosts(const std::string& self, const std::vector<Ref<Ivex::HostInfo>>& hosts)
   {
      // The list is built before taking the lock; only the assignment of the host id and the map
      // is guarded, so both change together.
      Ref<ClusterHostList> list = ClusterHostList::Create(OvoTest::MakeHostList("fd-1", 1, hosts), "");
      std::lock_guard<std::mutex> guard(lock_);
      hostId = self;
      hostMap = list->GetHosts();
   }

private:
   std::mutex lock_;
   std::set<std::string> isolationAddresses;
   std::string hostId;
   ClusterHostList::HostMap hostMap;
};

class RecordedEvents : public Ivex::OvoEventSink {
public:
   RecordedEvents() { Ivex::SetOvoEventSink(this); }
   ~RecordedEvents() { Ivex::SetOvoEventSink(nullptr); }
   RecordedEvents(const RecordedEvents&) = delete;
   RecordedEvents& operator=(const RecordedEvents&) = delete;

   void PostOvoEvent(const Ivex::OvoEvent& event) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      events_.push_back(event);
   }
   // Swapping empties the record, so each call returns what was posted since the previous one.
   // Tests also call it just to discard events from the setup.
   std::vector<Ivex::OvoEvent> Take()
   {
      std::lock_guard<std::mutex> guard(lock_);
      std::vector<Ivex::OvoEvent> taken;
      taken.swap(events_);
      return taken;
   }

private:
   std::mutex lock_;
   std::vector<Ivex::OvoEvent> events_;
};

// Listeners have heard the change when this returns: tests check IsActive straight after
// publishing, without moving the clock.
template <class T>
void Publish(const Ref<T>& change)
{
   Ref<Notification<T>> notification(new Notification<T>(change));
   notification->Dispatch();
}

// The agent's role as the inventory publishes it once applied.
void PublishClusterState(int32_t state)
{
   Publish(Ref<ClusterStateChange>(new ClusterStateChange(state)));
}

// One echo request as sent: when, to which address, by which pinger.
struct Echo {
   // Microseconds since the fixture was built, as Elapsed counts them, not absolute clock time.
   int64_t time;
   std::string address;
   std::string name;
};

class AddressMonitorTest : public ::testing::Test {
protected:
   // The comma expression creates the test application while the first member is initialised,
   // before the clock, the sockets and the rest are built.
   AddressMonitorTest() : started_((OvoTest::CommonTestApp::Get(), true))
   {
      // A function-level static, so the notification bus is set up once for the whole process and
      // shared by all tests in this fixture.
      static bool bus = Ivex::Notifications::InitModule();
      EXPECT_TRUE(bus);
      OvoTest::StartApiTypes();
      // Done in the body because the fake clock and sockets are members and exist by then.
      ClusterPing::Create({}, pingService_);
   }

   ~AddressMonitorTest() override
   {
      // Lets every cycle end so that no pinger keeps its monitor.
      for (const Ref<PingableAddressMonitor>& monitor : monitors_) {
         // Registrations go before Stop, so a change published later, by another test, does not
         // reach a monitor that is about to be released.
         Notification<ClusterStateChange>::RemoveListener(monitor.Get());
         Notification<ClusterConfigChange>::RemoveListener(monitor.Get());
         monitor->Stop();
      }
      for (const Ref<HostAccessMonitor>& monitor : hostMonitors_) {
         Notification<ClusterMembershipChange>::RemoveListener(monitor.Get());
      }
      // 100000 seconds is longer than the largest poll interval, 86400, so any wait a monitor has
      // pending runs out here.
      clock_.Advance(100000 * kSecond);
      // Puts back an empty configuration, so settings written by one test do not reach the next.
      OvoTest::CommonTestApp::Get().Rewrite("");
   }

   // The settings must be written before this call, since the intervals are already fixed and
   // logged when it returns. Keeping the monitor in monitors_ is what gets it unregistered and
   // stopped by the destructor.
   Ref<IsoAddressMonitor> MakeIsoAddressMonitor()
   {
      Ref<IsoAddressMonitor> monitor(new IsoAddressMonitor);
      monitor->Init();
      monitors_.emplace_back(monitor.Get());
      return monitor;
   }

   Ref<HostAccessMonitor> MakeHostAccessMonitor()
   {
      Ref<HostAccessMonitor> monitor(new HostAccessMonitor);
      monitor->Init();
      // The membership listener is added by hand here. The state and configuration registrations
      // are not, as the monitor brings those itself.
      Notification<ClusterMembershipChange>::AddListener(monitor.Get());
      // The monitor goes into both lists: this one gets it stopped, and hostMonitors_ gets its
      // membership listener removed.
      monitors_.emplace_back(monitor.Get());
      hostMonitors_.push_back(monitor);
      return monitor;
   }

   int64_t Elapsed() { return clock_.GetMonotonicTimeMicros() - start_; }

   // Moves the clock in steps of 100 ms; every echo sent to an address of
   // answering is answered at once, every echo is recorded.
   void Run(int64_t micros, const std::set<std::string>& answering = {})
   {
      // The end is fixed first, and the last step is shortened to hit it exactly: 250 ms is run as
      // 100, 100 and 50.
      int64_t end = clock_.GetMonotonicTimeMicros() + micros;
      for (;;) {
         // Comes before the end check, so echoes sent at the very start and at the very end of the
         // period are both recorded. An echo due exactly at the end thus belongs to this call and
         // gets this call's answers.
         AnswerSent(answering);
         int64_t now = clock_.GetMonotonicTimeMicros();
         if (now >= end) {
            return;
         }
         clock_.Advance(std::min(kStep, end - now));
      }
   }

   void AnswerSent(const std::set<std::string>& answering)
   {
      // TakeSent hands over the messages sent so far, so an echo is recorded and answered at most
      // once.
      for (const OvoTest::FakePingSockets::Sent& sent : sockets_.TakeSent()) {
         const size_t header = Ivex::Cluster::ClusterPingWire::kIcmpHeaderSize;
         // The address and the pinger's name are read from the echo's own payload, behind the ICMP
         // header.
         Ivex::Cluster::ClusterPingWire::ParsedData data =
            Ivex::Cluster::ClusterPingWire::ParseData(sent.message.data() + header, sent.message.size() - header);
         echoes_.push_back(Echo{Elapsed(), data.address, data.name});
         // An address outside the set gets no reply at all, which the monitor can notice only by
         // its timeout.
         if (answering.count(data.address) != 0) {
            sockets_.Deliver(sent.socket, OvoTest::FakePingSockets::Ipv4ReplyTo(sent.message));
         }
      }
   }

   // The times (seconds since the start, rounded down) of the echoes to the address.
   std::vector<int64_t> EchoSeconds(const std::string& address)
   {
      std::vector<int64_t> seconds;
      for (const Echo& echo : echoes_) {
         if (echo.address == address) {
            seconds.push_back(echo.time / kSecond);
         }
      }
      return seconds;
   }

   // The bound is inclusive and in microseconds since the start, so a value from Elapsed can be
   // passed directly.
   std::set<std::string> EchoAddresses(int64_t from)
   {
      std::set<std::string> addresses;
      for (const Echo& echo : echoes_) {
         if (echo.time >= from) {
            addresses.insert(echo.address);
         }
      }
      return addresses;
   }

   // The order of these members matters. This one comes first so that the application exists
   // before the others; clock_ precedes start_, which reads it; and the monitors come last, so
   // they are released before the fakes they use.
   bool started_;
   OvoTest::TestClock clock_;
   OvoTest::FakePingSockets sockets_;
   Ref<ClusterPing> pingService_;
   FakeMonitorServices services_;
   RecordedEvents events_;
   OvoTest::CapturedLog log_;
   OvoTest::RaisedLogLevel monitorLevel_{Ivex::Monitor::GetMonitorLogger(), 7};
   int64_t start_ = clock_.GetMonotonicTimeMicros();
   std::vector<Echo> echoes_;
   std::vector<Ref<PingableAddressMonitor>> monitors_;
   std::vector<Ref<HostAccessMonitor>> hostMonitors_;
};

// The isolation interval is held to 30 to 86400 seconds, the host interval to 300 to 86400, both
// 300 by default. The reply timeout is held to 1 to 30, with 3 as the default. The log names the
// value used after clamping, not the one configured: 10 is reported as 30.
TEST_F(AddressMonitorTest, IntervalsOutsideTheirRangeAreClampedAndLogged)
{
   struct Case {
      const char* settings;
      bool isolation;
      int32_t pollInterval;
      int32_t pingReplyTimeout;
      std::vector<std::string> logged;
   };
   const Case cases[] = {
      {"", true, 300, 3, {}},
      {"", false, 300, 3, {}},
      {"<isolationPollInterval>10</isolationPollInterval>", true, 30,
       3, {"GetValue Invalid value for ovo.isolationPollInterval: 30"}},
      {"<isolationPollInterval>86400</isolationPollInterval>", true, 86400, 3, {}},
      {"<isolationPollInterval>86401</isolationPollInterval>", true, 86400,
       3, {"GetValue Invalid value for ovo.isolationPollInterval: 86400"}},
      // Negative values compare as very large ones.
      {"<hostPollInterval>-1</hostPollInterval>", false, 86400,
       3, {"GetValue Invalid value for ovo.hostPollInterval: 86400"}},
      {"<hostPollInterval>299</hostPollInterval>", false, 300,
       3, {"GetValue Invalid value for ovo.hostPollInterval: 300"}},
      // Beyond 32 bits is not taken modulo 2^32 (4294967326 would read as 30).
      {"<isolationPollInterval>4294967326</isolationPollInterval>", true, 86400,
       3, {"GetValue Invalid value for ovo.isolationPollInterval: 86400"}},
      {"<hostHealthPingReplyTimeout>0</hostHealthPingReplyTimeout>", true, 300,
       1, {"GetValue Invalid value for ovo.hostHealthPingReplyTimeout: 1"}},
      {"<hostHealthPingReplyTimeout>100</hostHealthPingReplyTimeout>", false, 300,
       30, {"GetValue Invalid value for ovo.hostHealthPingReplyTimeout: 30"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.settings);
      // The configuration is replaced before the monitor is made, because the monitor takes its
      // intervals when it is initialised.
      OvoTest::CommonTestApp::Get().Rewrite(std::string("<ovo>") + c.settings + "</ovo>");
      // The log keeps growing over the cases, so only the part written after this point is
      // searched.
      size_t before = log_.Text().size();
      Ref<PingableAddressMonitor> monitor;
      if (c.isolation) {
         monitor = MakeIsoAddressMonitor().Get();
      } else {
         monitor = MakeHostAccessMonitor().Get();
      }
      std::string logged = log_.Text().substr(before);
      EXPECT_EQ(monitor->GetPollInterval(), c.pollInterval);
      EXPECT_EQ(monitor->GetPingReplyTimeout(), c.pingReplyTimeout);
      for (const std::string& line : c.logged) {
         EXPECT_EQ(CountOf(logged, line), 1u) << logged;
      }
      // Catches a warning that no case lists, such as one for a value that lies exactly on a
      // limit.
      EXPECT_EQ(CountOf(logged, "Invalid value"), c.logged.size()) << logged;
      EXPECT_NE(logged.find("Poll interval: " + std::to_string(c.pollInterval) +
                            " Ping reply timeout: " + std::to_string(c.pingReplyTimeout)),
                std::string::npos)
         << logged;
   }
}

// One silent isolation address: reported once at the end of the first cycle,
// retried every 5 seconds, and the answer reported once.
TEST_F(AddressMonitorTest, SilentIsolationAddressIsReportedOnceAndRetriedUntilItAnswers)
{
   // Both come from a range reserved for documentation, so they belong to no real host.
   const std::string gateway = "192.0.2.1";
   const std::string other = "192.0.2.9";
   services_.SetIsolationAddresses({gateway, other});
   Ref<IsoAddressMonitor> monitor = MakeIsoAddressMonitor();
   // Drops whatever was posted during the setup, so the later counts start at zero.
   events_.Take();

   PublishClusterState(Ivex::Notifications::CLUSTER_MASTER);
   // Stops 100 ms short of the three-second reply timeout, when a silent address must not be
   // reported yet.
   Run(3 * kSecond - kStep, {other});
   EXPECT_EQ(CountOf(log_.Text(), "No ping reply from"), 0u);
   EXPECT_TRUE(events_.Take().empty());

   // This one step completes the three seconds and ends the first cycle.
   Run(kStep, {other});
   std::string logged = log_.Text();
   EXPECT_EQ(CountOf(logged, "No ping reply from " + gateway), 1u) << logged;
   EXPECT_EQ(CountOf(logged, "No ping reply from"), 1u) << logged;
   std::vector<Ivex::OvoEvent> events = events_.Take();
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0].typeId, "HostIsolationIpPingFailedEvent");
   EXPECT_EQ(events[0].severity, "warning");
   ASSERT_EQ(events[0].arguments.size(), 1u);
   EXPECT_EQ(events[0].arguments[0].first, "isolationIp");
   EXPECT_EQ(events[0].arguments[0].second, gateway);

   // Retry cycles over the silent address alone, each one echo a second for 3 s.
   Run(17 * kSecond, {other});
   // Cycles begin at 0, 5, 10, 15 and 20 seconds, each with echoes in its first three seconds. The
   // last one shows a single echo because the time stops at 20, and Run still collects what is
   // sent at that moment.
   EXPECT_EQ(EchoSeconds(gateway), (std::vector<int64_t>{0, 1, 2, 5, 6, 7, 10, 11, 12, 15, 16, 17, 20}));
   // This address answers at once but is still pinged for the whole first cycle, which the silent
   // one keeps open. The retry cycles leave it out.
   EXPECT_EQ(EchoSeconds(other), (std::vector<int64_t>{0, 1, 2}));
   EXPECT_TRUE(events_.Take().empty());
   EXPECT_EQ(CountOf(log_.Text(), "No ping reply from"), 1u);

   // It answers in the retry cycle that began at 20 s.
   Run(kSecond, {gateway, other});
   // The echo of second 20 was already collected unanswered by the previous Run, so it is the one
   // at 21 that gets the reply and ends the cycle.
   events = events_.Take();
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0].typeId, "com.quandrel.dw.HA.AllIsoAddrsPingable");
   EXPECT_EQ(events[0].severity, "info");
   EXPECT_TRUE(events[0].arguments.empty());

   // Full cycles every 300 s, nothing more to report.
   size_t before = echoes_.size();
   Run(1000 * kSecond, {gateway, other});
   EXPECT_TRUE(events_.Take().empty());
   EXPECT_EQ(CountOf(log_.Text(), "No ping reply from"), 1u);
   std::vector<int64_t> later;
   // Only echoes added by the last Run are looked at, as the earlier ones have been checked above.
   for (size_t index = before; index < echoes_.size(); ++index) {
      if (echoes_[index].address == gateway) {
         later.push_back(echoes_[index].time / kSecond);
      }
   }
   // The interval counts from the start of the cycle, not its end: 20 plus 300 gives 320. Each
   // cycle now needs one echo, because all addresses answer it at once.
   EXPECT_EQ(later, (std::vector<int64_t>{320, 620, 920}));
   EXPECT_EQ(echoes_.back().name, "isolationPinger");

   // Below Slave the monitor stops.
   PublishClusterState(Ivex::Notifications::CLUSTER_STARTUP);
   // Taken after the state was published, so any echo from here on would come from a monitor that
   // should have stopped.
   int64_t stopped = Elapsed();
   Run(1000 * kSecond, {gateway, other});
   EXPECT_TRUE(EchoAddresses(stopped).empty());
   EXPECT_FALSE(monitor->IsRunning());
}

// The states are applied in turn to one monitor. Each state that pings follows one that does not,
// so every role is tested as a start from rest and not as a continuation.
TEST_F(AddressMonitorTest, IsolationMonitorRunsInEveryClusterRoleAndStopsBelowSlave)
{
   struct Case {
      int32_t state;
      bool pings;
   };
   const Case cases[] = {
      {Ivex::Notifications::CLUSTER_UNINITIALIZED, false}, {Ivex::Notifications::CLUSTER_SLAVE, true},
      {Ivex::Notifications::CLUSTER_STARTUP, false},       {Ivex::Notifications::CLUSTER_ISOLATED_MASTER, true},
      {Ivex::Notifications::CLUSTER_UNINITIALIZED, false}, {Ivex::Notifications::CLUSTER_MASTER, true},
   };
   services_.SetIsolationAddresses({"192.0.2.1"});
   MakeIsoAddressMonitor();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.state);
      PublishClusterState(c.state);
      // The cycle that was in progress ends first.
      Run(10 * kSecond);
      // The address never answers, so retry cycles start five seconds apart and a ten-second
      // window is sure to contain echoes if the monitor runs.
      int64_t from = Elapsed();
      Run(10 * kSecond);
      EXPECT_EQ(EchoAddresses(from).size(), c.pings ? 1u : 0u);
   }
}

// The cluster manager's complete cluster state, published on every slave
// change, is not what moves the monitors.
TEST_F(AddressMonitorTest, TheMonitorsFollowTheAppliedClusterStateOnly)
{
   // The isolation address and a second host are both set up, so either monitor would have
   // something to ping if the wrong notification started it.
   services_.SetIsolationAddresses({"192.0.2.1"});
   services_.SetHosts("host-1", {OvoTest::MakeHostInfo("host-1", "t1", {"192.0.2.1"}),
                                 OvoTest::MakeHostInfo("host-2", "t2", {"192.0.2.2"})});
   Ref<IsoAddressMonitor> isolation = MakeIsoAddressMonitor();
   Ref<HostAccessMonitor> hostAccess = MakeHostAccessMonitor();
   for (int32_t state : {Ivex::Notifications::CLUSTER_SLAVE, Ivex::Notifications::CLUSTER_MASTER}) {
      SCOPED_TRACE(state);
      Ref<CompleteClusterStateChange> complete(new CompleteClusterStateChange);
      complete->state.clusterState = state;
      Publish(complete);
      Run(10 * kSecond);
      EXPECT_FALSE(isolation->IsActive());
      EXPECT_FALSE(hostAccess->IsActive());
   }
   // Counts from time 0, so it covers both rounds of the loop.
   EXPECT_TRUE(EchoAddresses(0).empty());
   // The same state through the other notification activates both at once, which shows that the
   // silence above came from the kind of notification and not from the setup.
   PublishClusterState(Ivex::Notifications::CLUSTER_SLAVE);
   EXPECT_TRUE(isolation->IsActive());
   EXPECT_TRUE(hostAccess->IsActive());
}

// Unlike the isolation monitor, this one stays inactive on a master. The test goes from master to
// slave and back, and reads the number of cycle starts from the log.
TEST_F(AddressMonitorTest, HostAccessMonitorPingsTheOtherHostsOnlyOnASlave)
{
   services_.SetHosts("host-1", {OvoTest::MakeHostInfo("host-1", "t1", {"192.0.2.1"}),
                                 OvoTest::MakeHostInfo("host-2", "t2", {"192.0.2.2", "192.0.2.3"}),
                                 OvoTest::MakeHostInfo("host-3", "t3", {"192.0.2.4"})});
   Ref<HostAccessMonitor> monitor = MakeHostAccessMonitor();
   events_.Take();

   // The state step every monitor takes starts one cycle, which ends at its first step.
   PublishClusterState(Ivex::Notifications::CLUSTER_MASTER);
   Run(600 * kSecond);
   EXPECT_TRUE(echoes_.empty());
   EXPECT_FALSE(monitor->IsActive());
   EXPECT_FALSE(monitor->IsRunning());
   EXPECT_EQ(CountOf(log_.Text(), "Cluster state changed to 3"), 1u) << log_.Text();
   EXPECT_EQ(CountOf(log_.Text(), "Starting PingableAddressMonitor"), 1u) << log_.Text();
   // The cycle started by the state change ends before it gets to the address list, so the hosts
   // are not read on a master.
   EXPECT_EQ(CountOf(log_.Text(), "Updating address list"), 0u) << log_.Text();

   PublishClusterState(Ivex::Notifications::CLUSTER_SLAVE);
   // The clock stands at 600 seconds here, which is why the echo times below begin at 600.
   int64_t slave = Elapsed();
   Run(3 * kSecond, {"192.0.2.2", "192.0.2.4"});
   EXPECT_EQ(EchoAddresses(slave), (std::set<std::string>{"192.0.2.2", "192.0.2.3", "192.0.2.4"}));
   EXPECT_EQ(echoes_.back().name, "healthMonHostPinger");
   EXPECT_NE(log_.Text().find("Ignoring self: host-1"), std::string::npos);
   std::vector<Ivex::OvoEvent> events = events_.Take();
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0].typeId, "com.quandrel.dw.HA.NotAllHostAddrsPingable");
   EXPECT_EQ(events[0].severity, "warning");
   ASSERT_EQ(events[0].arguments.size(), 1u);
   EXPECT_EQ(events[0].arguments[0].first, "unpingableAddrs");
   // Each failing address is written as a blank, the host's name, a colon and the address, hence
   // the leading blank.
   EXPECT_EQ(events[0].arguments[0].second, " host-2.cluster.test:192.0.2.3");

   // Retried every 10 s; its answer is reported once.
   Run(17 * kSecond, {"192.0.2.2", "192.0.2.4"});
   // Cycles begin at 600, 610 and 620: the same three echoes as for isolation addresses, but ten
   // seconds apart instead of five.
   EXPECT_EQ(EchoSeconds("192.0.2.3"), (std::vector<int64_t>{600, 601, 602, 610, 611, 612, 620}));
   Run(5 * kSecond, {"192.0.2.2", "192.0.2.3", "192.0.2.4"});
   events = events_.Take();
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0].typeId, "com.quandrel.dw.HA.AllHostAddrsPingable");
   EXPECT_EQ(events[0].severity, "info");

   // From a running slave no further cycle starts.
   PublishClusterState(Ivex::Notifications::CLUSTER_MASTER);
   Run(10 * kSecond);
   // The ten seconds before this let a cycle that was still open finish, so its echoes are not
   // counted.
   int64_t master = Elapsed();
   Run(1000 * kSecond);
   EXPECT_TRUE(EchoAddresses(master).empty());
   EXPECT_FALSE(monitor->IsRunning());
   EXPECT_TRUE(events_.Take().empty());
   // One start comes from the first step to master and one from the step to slave. Returning to
   // master adds none.
   EXPECT_EQ(CountOf(log_.Text(), "Starting PingableAddressMonitor"), 2u) << log_.Text();
}

TEST_F(AddressMonitorTest, ChangesRebuildTheAddressListAtTheNextCycle)
{
   services_.SetIsolationAddresses({"192.0.2.1"});
   services_.SetHosts("host-1", {OvoTest::MakeHostInfo("host-1", "t1", {"192.0.2.11"}),
                                 OvoTest::MakeHostInfo("host-2", "t2", {"192.0.2.12"})});
   MakeIsoAddressMonitor();
   MakeHostAccessMonitor();
   // Contains old and new addresses, so nothing is ever retried and only the full cycles, 300
   // seconds apart, send echoes.
   const std::set<std::string> everyone = {"192.0.2.1", "192.0.2.2", "192.0.2.12", "192.0.2.13"};

   PublishClusterState(Ivex::Notifications::CLUSTER_SLAVE);
   Run(10 * kSecond, everyone);
   EXPECT_EQ(EchoAddresses(0), (std::set<std::string>{"192.0.2.1", "192.0.2.12"}));

   // Read again only when a change was published, and only at the next full cycle.
   services_.SetIsolationAddresses({"192.0.2.2"});
   services_.SetHosts("host-1", {OvoTest::MakeHostInfo("host-1", "t1", {"192.0.2.11"}),
                                 OvoTest::MakeHostInfo("host-2", "t2", {"192.0.2.12"}),
                                 OvoTest::MakeHostInfo("host-3", "t3", {"192.0.2.13"})});
   int64_t unpublished = Elapsed();
   // Runs from second 10 to 310 and so takes in the full cycle at 300, which still uses the old
   // lists.
   Run(300 * kSecond, everyone);
   EXPECT_EQ(EchoAddresses(unpublished), (std::set<std::string>{"192.0.2.1", "192.0.2.12"}));

   // Every listener of the process hears it: it carries a configuration, as
   // the cluster manager's always does.
   Ref<ClusterConfigChange> applied(new ClusterConfigChange);
   applied->config = Ivex::ConfigInfoEx::Create();
   // The configuration change makes the isolation monitor read its addresses again; the membership
   // change below does the same for the host monitor.
   Publish(applied);
   Publish(Ref<ClusterMembershipChange>(new ClusterMembershipChange));
   int64_t published = Elapsed();
   // Runs from second 310 to 610, which takes in the cycle at 600, the first to use the new lists.
   Run(300 * kSecond, everyone);
   EXPECT_EQ(EchoAddresses(published), (std::set<std::string>{"192.0.2.2", "192.0.2.12", "192.0.2.13"}));
   std::string logged = log_.Text();
   EXPECT_NE(logged.find("Got a cluster config change"), std::string::npos);
   EXPECT_NE(logged.find("Cluster membership changed"), std::string::npos);
   EXPECT_NE(logged.find("Isolation addresses have changed"), std::string::npos);
   // One "all pingable" event from each monitor over the whole test: a new list whose addresses
   // all answer is not reported again.
   EXPECT_EQ(events_.Take().size(), 2u);
}

TEST_F(AddressMonitorTest, NoAddressesGiveCyclesWithoutPingsThatReportAllAnswered)
{
   MakeIsoAddressMonitor();
   MakeHostAccessMonitor();
   PublishClusterState(Ivex::Notifications::CLUSTER_SLAVE);
   // Long enough for cycles at 0, 300 and 600 seconds, so a report repeated in each cycle would be
   // noticed.
   Run(700 * kSecond);
   EXPECT_TRUE(echoes_.empty());
   EXPECT_EQ(CountOf(log_.Text(), "Empty pingable addr list"), 1u);
   std::set<std::string> types;
   for (const Ivex::OvoEvent& event : events_.Take()) {
      // The insertion fails for a type already present, so this checks that each event was posted
      // once.
      EXPECT_TRUE(types.insert(event.typeId).second) << event.typeId;
   }
   EXPECT_EQ(types, (std::set<std::string>{"com.quandrel.dw.HA.AllIsoAddrsPingable",
                                           "com.quandrel.dw.HA.AllHostAddrsPingable"}));
}

TEST_F(AddressMonitorTest, PingerThatCannotStartEndsTheCyclesUntilTheNextStart)
{
   // The fake service has an IPv6 socket only when IPv6 sockets open.
   sockets_.failIpv6Open = true;
   // The service made by the fixture was created while IPv6 sockets could still be opened, so it
   // is replaced after the switch is set.
   ClusterPing::Create({}, pingService_);
   services_.SetIsolationAddresses({"2001:db8::1"});
   Ref<IsoAddressMonitor> monitor = MakeIsoAddressMonitor();
   std::vector<Ref<HostAddrInfo>> resolved;
   // Tries the same resolution on this machine first. Where it drops the IPv6 address, the monitor
   // would have nothing to ping and no pinger would fail.
   HostAddrInfo::ResolveAddresses({"2001:db8::1"}, resolved);
   if (resolved.empty()) {
      GTEST_SKIP() << "this host resolves no IPv6 address (no IPv6 configured)";
   }

   PublishClusterState(Ivex::Notifications::CLUSTER_SLAVE);
   Run(kSecond);
   std::string logged = log_.Text();
   EXPECT_EQ(CountOf(logged, "Failed to start pinger: "), 1u) << logged;
   EXPECT_NE(logged.find("Not Supported"), std::string::npos) << logged;
   EXPECT_FALSE(monitor->IsRunning());
   // Active and running are separate: the role keeps the monitor active, while the failed start
   // has ended its cycles.
   EXPECT_TRUE(monitor->IsActive());
   // More than three poll intervals pass, which shows that the failed start is not retried on a
   // timer.
   Run(1000 * kSecond);
   EXPECT_EQ(CountOf(log_.Text(), "Failed to start pinger"), 1u);
   EXPECT_TRUE(events_.Take().empty());

   // Still active: another role does not start it; going through Startup does.
   PublishClusterState(Ivex::Notifications::CLUSTER_MASTER);
   Run(kSecond);
   EXPECT_EQ(CountOf(log_.Text(), "Failed to start pinger"), 1u);
   // Startup makes the monitor inactive, so the Master that follows counts as a new start and
   // tries the pinger a second time.
   PublishClusterState(Ivex::Notifications::CLUSTER_STARTUP);
   PublishClusterState(Ivex::Notifications::CLUSTER_MASTER);
   Run(kSecond);
   EXPECT_EQ(CountOf(log_.Text(), "Failed to start pinger"), 2u);
}

TEST_F(AddressMonitorTest, ModuleStartReplacesTheMonitorsAndTheirRegistrations)
{
   // Other parts of the process may have listeners already, so the checks below compare against
   // these counts and not against zero.
   size_t stateListeners = Notification<ClusterStateChange>::GetListenerCount();
   size_t configListeners = Notification<ClusterConfigChange>::GetListenerCount();
   size_t membershipListeners = Notification<ClusterMembershipChange>::GetListenerCount();

   ASSERT_TRUE(Ivex::Monitor::InitModule());
   Ref<IsoAddressMonitor> first = Ivex::Monitor::GetIsoAddressMonitor();
   ASSERT_NE(first.Get(), nullptr);
   ASSERT_NE(Ivex::Monitor::GetHostAccessMonitor().Get(), nullptr);
   // Both monitors listen to state and configuration changes, but only the host-access one to
   // membership, hence 2, 2 and 1.
   EXPECT_EQ(Notification<ClusterStateChange>::GetListenerCount(), stateListeners + 2);
   EXPECT_EQ(Notification<ClusterConfigChange>::GetListenerCount(), configListeners + 2);
   EXPECT_EQ(Notification<ClusterMembershipChange>::GetListenerCount(), membershipListeners + 1);

   // The first monitor is still held by a reference, so the second cannot be given the same
   // address and the pointer comparison means something.
   ASSERT_TRUE(Ivex::Monitor::InitModule());
   Ref<IsoAddressMonitor> second = Ivex::Monitor::GetIsoAddressMonitor();
   EXPECT_NE(second.Get(), first.Get());
   // The replaced pair no longer hears the cluster, so no address is pinged twice.
   EXPECT_EQ(Notification<ClusterStateChange>::GetListenerCount(), stateListeners + 2);
   EXPECT_EQ(Notification<ClusterConfigChange>::GetListenerCount(), configListeners + 2);
   EXPECT_EQ(Notification<ClusterMembershipChange>::GetListenerCount(), membershipListeners + 1);

   services_.SetIsolationAddresses({"192.0.2.1"});
   PublishClusterState(Ivex::Notifications::CLUSTER_MASTER);
   Run(3 * kSecond);
   // If the replaced monitor were still listening, each second would appear twice here.
   EXPECT_EQ(EchoSeconds("192.0.2.1"), (std::vector<int64_t>{0, 1, 2}));
   EXPECT_FALSE(first->IsActive());
   EXPECT_TRUE(second->IsActive());
   // The single event is the failed isolation ping. The host-access monitor reports nothing on a
   // master.
   EXPECT_EQ(events_.Take().size(), 1u);

   // These were made by the module and not by the helpers, so they are handed over here for the
   // destructor to unregister and stop.
   monitors_.emplace_back(second.Get());
   monitors_.emplace_back(Ivex::Monitor::GetHostAccessMonitor().Get());
   hostMonitors_.push_back(Ivex::Monitor::GetHostAccessMonitor());
}

TEST(HostAddrInfoResolve, KeepsNumericAddressesInSetOrderAndSkipsTheRest)
{
   OvoTest::CommonTestApp::Get();
   OvoTest::CapturedLog log;
   std::vector<Ref<HostAddrInfo>> list;
   // The leftover null entry shows that the list is replaced, not extended; if it stayed, the size
   // check would fail before the loop dereferences it.
   list.emplace_back(nullptr);
   HostAddrInfo::ResolveAddresses({"192.0.2.20", "192.0.2.3", "gateway.example", "10.1.2.300"}, list);
   ASSERT_EQ(list.size(), 2u);
   EXPECT_EQ(list[0]->address, "192.0.2.20");
   EXPECT_EQ(list[1]->address, "192.0.2.3");
   for (const Ref<HostAddrInfo>& entry : list) {
      EXPECT_EQ(entry->GetFamily(), AF_INET);
      EXPECT_EQ(entry->addrLen, static_cast<int32_t>(sizeof(sockaddr_in)));
   }
   std::string logged = log.Text();
   EXPECT_NE(logged.find("Getaddrinfo failed: " + std::to_string(EAI_NONAME) + ". IP address gateway.example skipped"),
             std::string::npos)
      << logged;
   // 300 does not fit in one part of an IPv4 address, so this entry is skipped like the name above
   // it, without ending the others' resolution.
   EXPECT_NE(logged.find("IP address 10.1.2.300 skipped"), std::string::npos) << logged;

   // An empty input leaves an empty list, not the two entries of the previous call.
   HostAddrInfo::ResolveAddresses({}, list);
   EXPECT_TRUE(list.empty());
}

} // namespace
