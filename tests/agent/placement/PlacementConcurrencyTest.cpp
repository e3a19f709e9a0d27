// Adds, failures, timed passes and the management server's answers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementDataSourceImpl.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/RemotePlacementEngineStub.h"
#include "agent/placement/SimplePlacementEngine.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Array.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/placement/PlacementTestFixture.h"

using OvoTest::AnswerAll;

namespace {

using Ivex::Placement::kMicrosPerSecond;
using Ivex::Placement::PlacementManagerImpl;
using Lattix::Ref;

constexpr int kAdders = 3;
constexpr int kBatches = 4;
constexpr int kVmsPerBatch = 3;
constexpr int kPasses = 6;
constexpr int kFailureRounds = kPasses;
// Once: the retry is due at the next pass (the back-off starts at 60 s).
constexpr int kMaxFailuresPerVm = 1;
const char* const kHosts[] = {"host-a", "host-b", "host-c"};

// The request ids at an engine: from PlaceVms until the update was handed on.
// Both calls must come with no lock of the agent held.
class EngineGate {
public:
   void Enter(int32_t requestId)
   {
      CheckNoLockHeld();
      std::lock_guard<std::mutex> guard(lock_);
      if (!atEngine_.empty() && atEngine_.count(requestId) == 0) {
         ++overlaps_;
      }
      atEngine_.insert(requestId);
   }
   void Leave(int32_t requestId)
   {
      std::lock_guard<std::mutex> guard(lock_);
      atEngine_.erase(requestId);
   }
   int Overlaps()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return overlaps_;
   }
   void CheckNoLockHeld()
   {
      if (!YoxMutex::NoneHeldByCurrentThread()) {
         ++lockHeld;
      }
   }

   std::atomic<int> lockHeld{0};

private:
   std::mutex lock_;
   std::set<int32_t> atEngine_;
   int overlaps_ = 0;
};

class CheckedSimpleEngine : public Ivex::Placement::SimplePlacementEngine {
public:
   CheckedSimpleEngine(const Ref<Ivex::Placement::PlacementDataSource>& source, EngineGate& gate)
      : SimplePlacementEngine(source), gate_(gate)
   {
   }
   bool PlaceVms(const Ref<Ivex::Placement::PlacementRequestInfo>& info) override
   {
      gate_.Enter(info->requestId);
      return SimplePlacementEngine::PlaceVms(info);
   }
   void NotifyPlacementUpdate(const Ref<Ivex::PlacementUpdate>& update) override
   {
      gate_.CheckNoLockHeld();
      SimplePlacementEngine::NotifyPlacementUpdate(update);
      gate_.Leave(update->GetRequestId());
   }

private:
   EngineGate& gate_;
};

class CheckedRemoteEngine : public Ivex::Placement::RemotePlacementEngineStub {
public:
   explicit CheckedRemoteEngine(EngineGate& gate) : gate_(gate) {}
   bool PlaceVms(const Ref<Ivex::Placement::PlacementRequestInfo>& info) override
   {
      gate_.Enter(info->requestId);
      return RemotePlacementEngineStub::PlaceVms(info);
   }
   void NotifyPlacementUpdate(const Ref<Ivex::PlacementUpdate>& update) override
   {
      gate_.CheckNoLockHeld();
      RemotePlacementEngineStub::NotifyPlacementUpdate(update);
      gate_.Leave(update->GetRequestId());
   }

private:
   EngineGate& gate_;
};

// Records whether execution was called on one of the test's own threads or
// with a lock held.
class CheckingExecution : public OvoTest::RecordingExecutionManager {
public:
   bool ExecuteRecommendation(const Ref<Ivex::SimpleHostRecommendation>& recommendation) override
   {
      {
         std::lock_guard<std::mutex> guard(threadsLock);
         if (testThreads.count(std::this_thread::get_id()) != 0) {
            ++fromTestThread;
         }
      }
      if (!YoxMutex::NoneHeldByCurrentThread()) {
         ++withLockHeld;
      }
      return RecordingExecutionManager::ExecuteRecommendation(recommendation);
   }
   void AddTestThread()
   {
      std::lock_guard<std::mutex> guard(threadsLock);
      testThreads.insert(std::this_thread::get_id());
   }

   std::atomic<int> fromTestThread{0};
   std::atomic<int> withLockHeld{0};

protected:
   ~CheckingExecution() override = default;

private:
   std::mutex threadsLock;
   std::set<std::thread::id> testThreads;
};

std::string VmPath(int adder, int index)
{
   std::string name = "a" + std::to_string(adder) + "-" + std::to_string(index);
   return "/ulmo/volumes/ds1/" + name + "/" + name + ".cfg";
}

class PlacementConcurrencyTest : public OvoTest::PlacementTestFixture {
protected:
   PlacementConcurrencyTest()
   {
      checking = new CheckingExecution;
      execution = Ref<OvoTest::RecordingExecutionManager>(checking.Get());
      Ivex::Execution::SetExecutionManager(execution);
      for (const char* host : kHosts) {
         AddLiveHost(host);
      }
      for (int adder = 0; adder < kAdders; ++adder) {
         for (int index = 0; index < kBatches * kVmsPerBatch; ++index) {
            AddPoweredOffVm(VmPath(adder, index));
         }
      }
      service->RegisterPlacementEngine(Ref<Ivex::Placement::PlacementEngine>(new CheckedSimpleEngine(
                                          Ref<Ivex::Placement::PlacementDataSource>(manager->GetDataSource().Get()),
                                          gate)),
                                       true, false);
      service->RegisterPlacementEngine(Ref<Ivex::Placement::PlacementEngine>(new CheckedRemoteEngine(gate)), false,
                                       true);
   }

   // Answers each publication after the version seen until told to stop.
   void ServeRequests(uint64_t seen)
   {
      OvoTest::YoxThreadContext context;
      checking->AddTestThread();
      while (!stopServer.load()) {
         if (!ovoService->WaitForPlacementRequestVersion(seen, 50)) {
            continue;
         }
         seen = ovoService->GetPlacementRequestVersion();
         Ref<Ivex::PlacementRequest> request = ovoService->GetVmPlacementRequest();
         ovoService->SetHeartBeat();
         ovoService->SetPlacementUpdate(AnswerAll(request).Get());
         ++answers;
      }
   }

   // Fails up to two executions per round, as a host reports them.
   void FailExecutions()
   {
      OvoTest::YoxThreadContext context;
      checking->AddTestThread();
      std::map<std::string, int> failures;
      for (int round = 0; round < kFailureRounds; ++round) {
         // A request pending behind the one at an engine starts with the next
         // evaluation: an empty add is one.
         bool recommended = false;
         // Patient: a loaded machine can take long over the first answer.
         for (int attempt = 0; attempt < 120 && !recommended; ++attempt) {
            recommended = execution->WaitForRecommendations(round + 1, std::chrono::milliseconds(500));
            if (!recommended) {
               manager->AddVmsToPlace({});
            }
         }
         if (!recommended) {
            break;
         }
         PlacementManagerImpl::VmsBeingPlaced placed;
         manager->GetVmsBeingPlaced(placed);
         int failed = 0;
         for (const auto& entry : placed) {
            if (failed == 2 || failures[entry.first] == kMaxFailuresPerVm) {
               continue;
            }
            const std::string& host = entry.second.first;
            // An engine switch may have cleared the history meanwhile.
            if (!manager->SetVmExecutionHost(entry.first, host)) {
               continue;
            }
            manager->HandleFailedPlacement(entry.second.second, host, {{entry.first, "zeb.fault.Timedout"}},
                                           "op-" + std::to_string(round));
            ++failures[entry.first];
            ++failed;
            ++failuresReported;
         }
         // Every VM being placed already failed its share: no further
         // recommendation comes but for the adders' own VMs.
         if (failed == 0) {
            break;
         }
         RoundDone(false);
      }
      RoundDone(true);
   }

   void RoundDone(bool finished)
   {
      {
         std::lock_guard<std::mutex> guard(roundLock);
         ++roundsDone;
         failerFinished = failerFinished || finished;
      }
      roundSignal.notify_all();
   }

   // Until the failing thread finished that many rounds (or all of them).
   void WaitForRounds(int rounds)
   {
      std::unique_lock<std::mutex> guard(roundLock);
      roundSignal.wait_for(guard, std::chrono::seconds(20), [&]() { return failerFinished || roundsDone >= rounds; });
   }

   EngineGate gate;
   Ref<CheckingExecution> checking;
   std::atomic<bool> stopServer{false};
   std::atomic<int> answers{0};
   std::atomic<int> failuresReported{0};
   std::mutex roundLock;
   std::condition_variable roundSignal;
   int roundsDone = 0;
   bool failerFinished = false;
};

TEST_F(PlacementConcurrencyTest, AddsFailuresPassesAndAnswersLoseNoRecord)
{
   checking->AddTestThread();
   BecomeState(Ivex::Notifications::CLUSTER_MASTER);

   // Read here: the thread may start after the first publication.
   const uint64_t published = ovoService->GetPlacementRequestVersion();
   std::thread server([this, published]() { ServeRequests(published); });
   std::thread failer([this]() { FailExecutions(); });
   std::mutex startLock;
   std::condition_variable startSignal;
   bool started = false;
   std::vector<std::thread> adders;
   for (int adder = 0; adder < kAdders; ++adder) {
      adders.emplace_back([&, adder]() {
         OvoTest::YoxThreadContext context;
         checking->AddTestThread();
         {
            std::unique_lock<std::mutex> guard(startLock);
            startSignal.wait(guard, [&]() { return started; });
         }
         for (int batch = 0; batch < kBatches; ++batch) {
            PlacementManagerImpl::VmTypes vms;
            for (int index = 0; index < kVmsPerBatch; ++index) {
               vms[VmPath(adder, batch * kVmsPerBatch + index)] = static_cast<Ivex::PlacementType>(0);
            }
            manager->AddVmsToPlace(vms);
         }
      });
   }
   {
      std::lock_guard<std::mutex> guard(startLock);
      started = true;
   }
   startSignal.notify_all();

   // Timed passes meanwhile, each after a round of failures so that the
   // failed VMs come round again; a published request left unanswered at a
   // pass's time goes to the simple engine after its 15 s.
   for (int pass = 0; pass < kPasses; ++pass) {
      WaitForRounds(pass);
      ovoService->SetHeartBeat();
      clock_.Advance(60 * kMicrosPerSecond);
   }
   for (std::thread& adder : adders) {
      adder.join();
   }
   failer.join();

   // Until every request ended (a pending one is started by the drain's
   // evaluation), with the server still answering.
   DrainRequests();
   stopServer = true;
   server.join();

   for (int adder = 0; adder < kAdders; ++adder) {
      for (int index = 0; index < kBatches * kVmsPerBatch; ++index) {
         EXPECT_NE(-1, StatusOf(VmPath(adder, index))) << VmPath(adder, index);
      }
   }
   EXPECT_EQ(0, gate.Overlaps());
   // Engines are entered, and their updates handed on, with every lock released.
   EXPECT_EQ(0, gate.lockHeld.load());
   EXPECT_EQ(0, checking->fromTestThread.load());
   EXPECT_EQ(0, checking->withLockHeld.load());
   EXPECT_GT(answers.load(), 0);
   EXPECT_GT(failuresReported.load(), 0);
   EXPECT_GT(execution->recommendations.size(), 0u);
   // Records stayed pending throughout: one failover start, no end.
   EXPECT_EQ(1u, events->Count("com.quandrel.dw.HA.ClusterFailoverActionInitiatedEvent"));
   EXPECT_EQ(0u, events->Count("com.quandrel.dw.HA.ClusterFailoverActionCompletedEvent"));
}

} // namespace
