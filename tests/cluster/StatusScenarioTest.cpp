#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/cluster/harness/ApiClient.h"
#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/ReplicatedState.h"
#include "tests/support/TempDir.h"

// scripts/status where the shipped agent runs over a stand-in host agent, as
// a user runs it there: in the host's namespaces, with the agent's own
// default paths (the harness binds the host's directories over them) and
// none of the agent's variables set.
namespace {

using OvoCluster::ApiClient;
using OvoCluster::ApiFaultOf;
using OvoCluster::ClusterRun;
using OvoCluster::RunOptions;

struct Said {
   std::string out;
   std::string err;
   int status = -1;
};

Said StatusInHost(const ClusterRun& run, int index)
{
   OvoTest::TempDir files;
   const std::string command = "nsenter -t " + std::to_string(run.Host(index).holder) +
                               " -m -n -- env -u OVO_PID_FILE -u OVO_CONFIG_DIRECTORY /usr/bin/python3 "
                               OVO_SOURCE_DIR "/scripts/status >" + files.File("out") + " 2>" + files.File("err");
   const int waited = system(command.c_str());
   Said said;
   said.out = OvoTest::TempDir::Read(files.File("out"));
   said.err = OvoTest::TempDir::Read(files.File("err"));
   said.status = WIFEXITED(waited) ? WEXITSTATUS(waited) : -1;
   return said;
}

std::string ClusterStateWithin(ApiClient& client, const std::string& wanted, int timeoutMs)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   std::string state;
   do {
      state = OvoCluster::ClusterStateOf(client);
      if (state == wanted) {
         return state;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
   } while (std::chrono::steady_clock::now() < deadline);
   return state;
}

class StatusScenario : public OvoCluster::ClusterScenario {};

// Connected to its host agent but given no cluster configuration, the agent
// waits, Uninitialized: status 3 and what it waits for. Configured, it is the
// one host's master: status 0.
TEST_F(StatusScenario, VerdictAndExitStatusOfTheShippedAgent)
{
   OvoCluster::StartApiClientFramework();
   RunOptions options;
   options.hosts = 1;
   options.shippedAgent = true;
   // A dump a second after the request, so that each status takes a second or two.
   options.configXml = "<ovo><dumpRequestPollInterval>1</dumpRequestPollInterval></ovo>";
   ClusterRun& run = NewRun("status", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartAgent(0));
   ApiClient client(OvoCluster::HostApiTarget(run, 0));
   // Logged in through the stand-in's proxy: the agent serves its API and has its host agent.
   ASSERT_EQ(OvoCluster::LoginWithin(client, 60000), "none");

   const std::string pid = std::to_string(run.Host(0).agent);
   const Said waiting = StatusInHost(run, 0);
   EXPECT_EQ(waiting.status, 3) << waiting.out << waiting.err;
   EXPECT_EQ(waiting.out.rfind("ovo " + pid + " runs, Uninitialized: it takes no part in a cluster yet "
                               "(exit status 3)\n", 0), 0u) << waiting.out;
   EXPECT_NE(waiting.out.find("\n  Host agent connection state: Connected\n"), std::string::npos) << waiting.out;
   EXPECT_NE(waiting.out.find("\n  UninitializedReasons: "), std::string::npos) << waiting.out;
   EXPECT_NE(waiting.err.find("/var/log/quandrel/ovo/ovoDump.log"), std::string::npos) << waiting.err;

   EXPECT_EQ(ApiFaultOf([&] {
      client.Service()->SetHostList(OvoCluster::RunHostList(run, 2).Get(), {run.Host(0).id, true});
   }), "none");
   EXPECT_EQ(ApiFaultOf([&] {
      client.Service()->SetClusterConfig(
         OvoCluster::MakeClusterConfig(OvoCluster::RunFaultDomain(run), 1, {}).Get());
   }), "none");
   ASSERT_EQ(ClusterStateWithin(client, "Master", 60000), "Master");

   const Said master = StatusInHost(run, 0);
   EXPECT_EQ(master.status, 0) << master.out << master.err;
   EXPECT_EQ(master.out.rfind("ovo " + pid + " runs, Master: this host is the cluster's master (exit status 0)\n", 0),
             0u)
      << master.out;
   EXPECT_NE(master.out.find("\n  Cluster state: Master ("), std::string::npos) << master.out;
   EXPECT_NE(master.out.find("this host (" + run.Host(0).id + "): election state Master\n"), std::string::npos)
      << master.out;
   EXPECT_NE(master.out.find("\n  Host agent connection state: Connected\n"), std::string::npos) << master.out;
   EXPECT_EQ(master.out.find("UninitializedReasons"), std::string::npos) << master.out;

   // Ended, the agent leaves its PID file: no agent runs, status 1.
   ASSERT_TRUE(run.SignalAgent(0, SIGTERM));
   int ended = 0;
   ASSERT_TRUE(run.WaitAgent(0, 30000, ended));
   const Said gone = StatusInHost(run, 0);
   EXPECT_EQ(gone.status, 1) << gone.out << gone.err;
   EXPECT_NE(gone.err.find("no agent: "), std::string::npos) << gone.err;
   EXPECT_EQ(gone.out, "");
}

} // namespace
