#include "agent/cluster/ClusterManagerImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/common/OvoConfigStore.h"
#include "common/YoxConfig.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "tests/agent/cluster/ClusterManagerTestSupport.h"
#include "tests/agent/common/fakestore/FakeStoreControl.h"
#include "tests/support/FakePingSockets.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/TestClock.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualElectionNetwork.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using namespace ClusterManagerTest;
using Ivex::Cluster::ClusterConfigValues;
using Ivex::Cluster::ClusterManagerImpl;
using Ivex::Cluster::ClusterManagerParts;
using Ivex::Notifications::ClusterConfigChange;
using Ivex::Notifications::Notification;
using Ivex::Notifications::NotificationHandler;
using Lattix::Ref;
using OptionList = std::vector<std::pair<std::string, std::string>>;

// A configuration whose high-availability section carries the options.
Ref<Ivex::ConfigInfoEx> MakeConfig(const OptionList& pairs)
{
   Ref<Plexo::DataArray<Zeb::Option::OptionValue>> options(Zeb::Option::OptionValue::CreateArray());
   for (const auto& pair : pairs) {
      Ref<Zeb::Option::OptionValue> option(Zeb::Option::OptionValue::Create());
      option->SetKey(pair.first);
      option->SetValue(Plexo::BoxValue(pair.second).Get());
      options->Append(option.Get());
   }
   Ref<Zeb::Cluster::QavConfigInfo> qav(Zeb::Cluster::QavConfigInfo::Create());
   qav->SetOption(options.Get());
   Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
   config->SetQavConfig(qav.Get());
   return config;
}

class ConnectableInventory : public FakeInventory {
public:
   bool IsHostAgentConnected() override { return connected.load(); }
   std::atomic<bool> connected{false};
};

// Every configuration change published, with the thread that delivered it.
class ChangeRecorder : public NotificationHandler<ClusterConfigChange>, public Lattix::ObjectImpl {
public:
   struct Delivery {
      Ref<Ivex::ConfigInfoEx> config;
      ClusterConfigValues values;
      std::thread::id thread;
      size_t records;
   };

   void Handle(const Notification<ClusterConfigChange>* notification) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      const ClusterConfigChange* change = notification->changes.front().Get();
      deliveries_.push_back(
         Delivery{change->config, change->values, std::this_thread::get_id(), notification->changes.size()});
   }
   std::vector<Delivery> Deliveries()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return deliveries_;
   }

private:
   std::mutex lock_;
   std::vector<Delivery> deliveries_;
};

size_t CountOf(const std::string& text, const std::string& fragment)
{
   size_t count = 0;
   for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
      ++count;
   }
   return count;
}

// The whole log line holding the fragment; empty when none does.
std::string LineWith(const std::string& text, const std::string& fragment)
{
   size_t at = text.find(fragment);
   if (at == std::string::npos) {
      return "";
   }
   size_t start = text.rfind('\n', at);
   start = start == std::string::npos ? 0 : start + 1;
   return text.substr(start, text.find('\n', at) - start);
}

// A cluster manager, constructed but not started, registered on the bus for
// the configuration change as the module's initialisation registers it.
class ClusterManagerConfigTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { StartProcess(); }

   ClusterManagerConfigTest()
   {
      OvoTest::CommonTestApp::Get().Rewrite("");
      ClusterManagerParts parts;
      parts.inventory = &inventory_;
      manager_ = new ClusterManagerImpl(parts);
      Notification<ClusterConfigChange>::AddListener(manager_.Get());
      Notification<ClusterConfigChange>::AddListener(recorder_.Get());
   }
   ~ClusterManagerConfigTest() override
   {
      Notification<ClusterConfigChange>::RemoveListener(recorder_.Get());
      Notification<ClusterConfigChange>::RemoveListener(manager_.Get());
      manager_->Stop();
      OvoTest::CommonTestApp::Get().Rewrite("");
   }

   void StoreManagedParameterGoesToTheStoreOnly();

   OvoTest::RaisedLogLevel level_{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::CapturedLog log_;
   ConnectableInventory inventory_;
   Ref<ChangeRecorder> recorder_{new ChangeRecorder};
   Ref<ClusterManagerImpl> manager_;
};

TEST_F(ClusterManagerConfigTest, EachApplicationPublishesOneChangeOnTheApplyingThread)
{
   Ref<Ivex::ConfigInfoEx> withoutQavSection(Ivex::ConfigInfoEx::Create());
   Ref<Ivex::ConfigInfoEx> withOptions = MakeConfig({{"qav.heartbeatDsPerHost", "4"}});
   std::thread::id applyingThread;
   std::thread applier([&]() {
      OvoTest::YoxThreadContext context;
      applyingThread = std::this_thread::get_id();
      manager_->ApplyClusterConfig(withoutQavSection);
      // Every listener has run before the application returns.
      EXPECT_EQ(1u, recorder_->Deliveries().size());
      EXPECT_EQ(2, manager_->GetClusterConfigValues().heartbeatDsPerHost);
      manager_->ApplyClusterConfig(withOptions);
   });
   applier.join();

   std::vector<ChangeRecorder::Delivery> deliveries = recorder_->Deliveries();
   ASSERT_EQ(2u, deliveries.size());
   for (const ChangeRecorder::Delivery& delivery : deliveries) {
      EXPECT_EQ(1u, delivery.records);
      EXPECT_EQ(applyingThread, delivery.thread);
   }
   // The configuration itself travels, not a copy.
   EXPECT_EQ(withoutQavSection.Get(), deliveries[0].config.Get());
   EXPECT_EQ(withOptions.Get(), deliveries[1].config.Get());
   ClusterConfigValues defaults;
   EXPECT_EQ(defaults.heartbeatDsPerHost, deliveries[0].values.heartbeatDsPerHost);
   EXPECT_EQ(defaults.isolationShutdownTimeout, deliveries[0].values.isolationShutdownTimeout);
   EXPECT_TRUE(deliveries[0].values.isolationAddresses.empty());
   EXPECT_EQ(4, deliveries[1].values.heartbeatDsPerHost);
   // The manager's own handler keeps the values of the last one.
   EXPECT_EQ(4, manager_->GetClusterConfigValues().heartbeatDsPerHost);
   // The manager's own line: the simulator, once made, logs one of its own.
   EXPECT_EQ(2u, CountOf(log_.Text(), "Processing cluster config\n"));
}

TEST_F(ClusterManagerConfigTest, TheInjectedErrorCodeHoldsUntilAConfigurationWithoutIt)
{
   struct Case {
      const char* name;
      Ref<Ivex::ConfigInfoEx> config;
      int32_t mode;
   };
   const Case cases[] = {
      {"set", MakeConfig({{"qav.injectErrorCode", "5"}}), 5},
      {"other options only", MakeConfig({{"qav.heartbeatDsPerHost", "3"}}), 0},
      {"set again", MakeConfig({{"qav.injectErrorCode", "1"}}), 1},
      {"out of range", MakeConfig({{"qav.injectErrorCode", "-1"}}), 0},
      {"set once more", MakeConfig({{"qav.injectErrorCode", "5"}}), 5},
      {"no high-availability section", Ref<Ivex::ConfigInfoEx>(Ivex::ConfigInfoEx::Create()), 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      manager_->ApplyClusterConfig(c.config);
      EXPECT_EQ(c.mode, manager_->GetFailoverTestMode());
      std::string line = LineWith(log_.Text(), "Test only option injectErrorCode set to " + std::to_string(c.mode));
      EXPECT_NE(std::string::npos, line.find(" trivia ")) << line;
   }
}

TEST_F(ClusterManagerConfigTest, ParametersSetTheirPathOnlyWhenTheValueDiffers)
{
   manager_->ApplyClusterConfig(MakeConfig({{"qav.config.a.b.c", "x"}, {"qav.config.log.level", "info"}}));
   EXPECT_EQ("x", YoxConfig::GetString("a.b.c"));
   EXPECT_EQ("info", YoxConfig::GetString("log.level"));
   EXPECT_EQ(1u, CountOf(log_.Text(), "Set configParameter a/b/c to x"));
   EXPECT_EQ(1u, CountOf(log_.Text(), "Set configParameter log/level to info"));

   manager_->ApplyClusterConfig(MakeConfig({{"qav.config.a.b.c", "x"}}));
   EXPECT_EQ(1u, CountOf(log_.Text(), "Set configParameter a/b/c to x"));

   manager_->ApplyClusterConfig(MakeConfig({{"qav.config.a.b.c", "y"}}));
   EXPECT_EQ("y", YoxConfig::GetString("a.b.c"));
   EXPECT_EQ(1u, CountOf(log_.Text(), "Set configParameter a/b/c to y"));

   // A parameter that a later configuration drops keeps its value.
   manager_->ApplyClusterConfig(MakeConfig({}));
   EXPECT_EQ("y", YoxConfig::GetString("a.b.c"));
   EXPECT_EQ("info", YoxConfig::GetString("log.level"));
   // Nothing goes to the configuration file.
   EXPECT_EQ(std::string::npos, OvoTest::CommonTestApp::Get().ReadConfigFile().find("<a>"));
}

TEST_F(ClusterManagerConfigTest, TheRefreshKeysActWithoutARestart)
{
   struct Case {
      const char* key;
      const char* seconds;
      int64_t Ivex::Cluster::SlaveLivenessSettings::*field;
   };
   const Case cases[] = {
      {"ovo.icmpPingTimeout", "7", &Ivex::Cluster::SlaveLivenessSettings::icmpPingTimeout},
      {"ovo.deadIcmpPingInterval", "3", &Ivex::Cluster::SlaveLivenessSettings::deadIcmpPingInterval},
      {"ovo.stateLogInterval", "60", &Ivex::Cluster::SlaveLivenessSettings::stateLogInterval},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      manager_->ApplyClusterConfig(MakeConfig({{std::string("qav.config.") + c.key, c.seconds}}));
      EXPECT_EQ(std::stoll(c.seconds) * 1000000, manager_->GetSettings().liveness.*c.field);
   }
   // Through the merged XML as well.
   manager_->ApplyClusterConfig(
      MakeConfig({{"qav.xmlConfig", "<ConfigRoot><ovo><icmpPingTimeout>9</icmpPingTimeout></ovo></ConfigRoot>"}}));
   EXPECT_EQ(9000000, manager_->GetSettings().liveness.icmpPingTimeout);
}

TEST_F(ClusterManagerConfigTest, XmlConfigIsMergedOverTheApplicationConfiguration)
{
   OvoTest::CommonTestApp::Get().Rewrite("<ovo><tcpPort>9001</tcpPort><keep>1</keep></ovo>");
   manager_->ApplyClusterConfig(MakeConfig(
      {{"qav.xmlConfig", "<ConfigRoot><ovo><tcpPort>9002</tcpPort></ovo><extra><k>v</k></extra></ConfigRoot>"}}));
   EXPECT_EQ("9002", YoxConfig::GetString("ovo.tcpPort"));
   EXPECT_EQ("1", YoxConfig::GetString("ovo.keep"));
   EXPECT_EQ("v", YoxConfig::GetString("extra.k"));
   EXPECT_NE(std::string::npos, log_.Text().find("config is <ConfigRoot><ovo><tcpPort>9002"));
}

TEST_F(ClusterManagerConfigTest, ABrokenXmlConfigIsSkippedAndTheRestStillApplies)
{
   manager_->ApplyClusterConfig(MakeConfig({{"qav.xmlConfig", "<ConfigRoot><ovo>"}, {"qav.config.q.r", "s"}}));
   std::string text = log_.Text();
   std::string line = LineWith(text, "Failed to load qav.xmlConfig: ");
   EXPECT_NE(std::string::npos, line.find(" error ")) << text;
   EXPECT_NE(std::string::npos, text.find(" - ignoring change", text.find("Failed to load qav.xmlConfig: ")));
   EXPECT_EQ(std::string::npos, text.find("Failed to merge"));
   EXPECT_EQ("s", YoxConfig::GetString("q.r"));
   EXPECT_EQ(1u, recorder_->Deliveries().size());
}

TEST_F(ClusterManagerConfigTest, RejectedOptionsAreLoggedAndTheValidOnesApply)
{
   OptionList options = {{"qav.bogus", "1"}, {"qav.heartbeatDsPerHost", "3"}, {"qav.injectErrorCode", "2"}};
   for (int i = 1; i <= 11; ++i) {
      options.emplace_back("qav.isolationAddress" + std::to_string(i), "10.0.0." + std::to_string(i));
   }
   manager_->ApplyClusterConfig(MakeConfig(options));
   std::string text = log_.Text();
   for (const char* key : {"qav.bogus=1", "qav.isolationAddress11=10.0.0.11"}) {
      std::string line = LineWith(text, key);
      EXPECT_NE(std::string::npos, line.find(" warning ")) << key << "\n" << text;
   }
   EXPECT_EQ(std::string::npos, text.find("qav.isolationAddress10=")) << text;
   ClusterConfigValues values = manager_->GetClusterConfigValues();
   EXPECT_EQ(10u, values.isolationAddresses.size());
   EXPECT_EQ(3, values.heartbeatDsPerHost);
   EXPECT_EQ(2, manager_->GetFailoverTestMode());
   EXPECT_EQ(1u, recorder_->Deliveries().size());
}

TEST_F(ClusterManagerConfigTest, IsolationAddressesFollowTheConfigurationOnlyWithTheHostAgent)
{
   Ref<Ivex::ConfigInfoEx> config = MakeConfig(
      {{"qav.isolationAddress1", "10.1.0.1"}, {"qav.isolationAddress2", "10.1.0.2"},
       {"qav.useDefaultIsolationAddress", "false"}});
   manager_->ApplyClusterConfig(config);
   std::set<std::string> addresses;
   manager_->GetIsolationAddresses(addresses);
   EXPECT_TRUE(addresses.empty());

   inventory_.connected = true;
   manager_->ApplyClusterConfig(config);
   manager_->GetIsolationAddresses(addresses);
   EXPECT_EQ((std::set<std::string>{"10.1.0.1", "10.1.0.2"}), addresses);
}

// The process's store instance binds the fake library on first use, which
// must come after the configuration names it, and is never replaced: the case
// runs in a process of its own.
TEST_F(ClusterManagerConfigTest, WithTheStoreAStoreManagedParameterGoesToTheStoreOnly)
{
   OVO_IN_FRESH_PROCESS([this] { StoreManagedParameterGoesToTheStoreOnly(); });
}

void ClusterManagerConfigTest::StoreManagedParameterGoesToTheStoreOnly()
{
   OvoTest::TempDir storeDirectory;
   FakeStore::Control store(OVO_FAKE_STORE_LIBRARY, storeDirectory.Path());
   store.WriteUser("ovo", {{"icmp_ping_timeout", FakeStore::Long(5)}});
   OvoTest::CommonTestApp::Get().Rewrite(std::string("<ovo><configStoreLibrary>") + OVO_FAKE_STORE_LIBRARY +
                                         "</configStoreLibrary></ovo>");
   ASSERT_TRUE(OvoConfigStore::GetInstance()->IsEnabled()) << log_.Text();

   manager_->ApplyClusterConfig(MakeConfig({{"qav.config.ovo.icmpPingTimeout", "7"},
                                            {"qav.config.ovo.unmanagedOption", "8"},
                                            {"qav.config.ovo.hostTimeout", "soon"}}));
   FakeStore::Record record;
   ASSERT_TRUE(store.ReadUser("ovo", record));
   EXPECT_EQ(7, record["icmp_ping_timeout"].number);
   EXPECT_EQ("", YoxConfig::GetString("ovo.icmpPingTimeout"));
   EXPECT_EQ("8", YoxConfig::GetString("ovo.unmanagedOption"));
   // The refresh reads the store's value.
   EXPECT_EQ(7000000, manager_->GetSettings().liveness.icmpPingTimeout);
   std::string text = log_.Text();
   EXPECT_NE(std::string::npos, text.find("Set configParameter icmp_ping_timeout to 7"));
   EXPECT_NE(std::string::npos, text.find("Successfully wrote configParameter=icmp_ping_timeout with value=7."));
   EXPECT_NE(std::string::npos, LineWith(text, "Failed to write configParameter=host_timeout with value=soon.")
                                   .find(" error "))
      << text;
   EXPECT_EQ(0u, record.count("host_timeout"));
   EXPECT_EQ(1u, recorder_->Deliveries().size());
}

// A manager over a persisted host list, its election on a virtual network.
class ClusterManagerStartTest : public ManagerFixture<> {
protected:
   ClusterManagerStartTest()
   {
      CreateManager();
      Notification<ClusterConfigChange>::AddListener(recorder_.Get());
   }
   ~ClusterManagerStartTest() override
   {
      Notification<ClusterConfigChange>::RemoveListener(recorder_.Get());
      StopManager();
   }

   Ref<ChangeRecorder> recorder_{new ChangeRecorder};
};

TEST_F(ClusterManagerStartTest, StartAppliesTheCurrentConfigurationOnce)
{
   Ref<Ivex::ConfigInfoEx> config = MakeConfig({{"qav.injectErrorCode", "4"}});
   // The members the type requires to be serialized.
   config->GetQavConfig()->SetEnabled(true);
   Ref<Plexo::Any> brx;
   Plexo::NarrowToType<Plexo::DataObjectType>(Plexo::TypeMap::GetType("zeb.cluster.BrxConfigInfo"))
      ->CreateInstance(brx);
   config->SetBrxConfig(dynamic_cast<Plexo::DynamicData*>(brx.Get()));
   config->SetVmSwapPlacement("vmDirectory");
   config->SetFaultDomainId("fd-1");
   config->SetVersion(2);
   manager_->SetClusterConfig(config);
   ASSERT_EQ(1u, recorder_->Deliveries().size()) << log_.Text();
   manager_->SetFailoverTestMode(0);

   manager_->Start();
   std::vector<ChangeRecorder::Delivery> deliveries = recorder_->Deliveries();
   ASSERT_EQ(2u, deliveries.size());
   EXPECT_EQ(std::this_thread::get_id(), deliveries[1].thread);
   EXPECT_EQ(deliveries[0].config.Get(), deliveries[1].config.Get());
   EXPECT_EQ(4, manager_->GetFailoverTestMode());
}

} // namespace
