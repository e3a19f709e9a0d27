#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/interfaces/PlacementManager.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace OvoTest {

// A placement manager that records what execution tells it: the execution
// hosts set, failed placements and termination results, in order; and what
// the policies hand it to place and to cancel. It answers
// GetRestartPriority and SetVmExecutionHost from tables the test sets: a VM
// without an entry is enabled at defaultPriority and accepted. The calls
// placement makes of its own, or that execution never makes, do nothing.
// Thread-safe; the Wait helpers block on a condition variable for at most
// the given real time (the calls come from execution's threads).
class RecordingPlacement : public Ivex::Placement::PlacementManager, public Lattix::ObjectImpl {
public:
   struct Priority {
      bool enabled = true;
      int32_t priority = 0;
   };

   struct ExecutionHost {
      std::string vmId;
      std::string hostId;
      bool accepted = false;
   };

   struct FailedPlacement {
      Ivex::PlacementType type;
      std::string hostId;
      FailedVms failed;
      std::string opId;
   };

   struct TerminateResults {
      VmIdSet completed;
      FailedVms failed;
      std::string hostId;
   };

   // The tables the answers come from.
   void SetPriority(const std::string& vmId, bool enabled, int32_t priority)
   {
      WithLock([&]() { priorities[vmId] = Priority{enabled, priority}; });
   }
   void SetDefaultPriority(int32_t priority)
   {
      WithLock([&]() { defaultPriority = priority; });
   }
   // Whether SetVmExecutionHost succeeds for the VM.
   void SetAcceptsExecutionHost(const std::string& vmId, bool accepted)
   {
      WithLock([&]() { acceptsExecutionHost[vmId] = accepted; });
   }

   void GetRestartPriority(Ivex::PlacementType, const std::string& vmId, bool& enabled, int32_t& priority) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      ++priorityCalls;
      auto found = priorities.find(vmId);
      enabled = found == priorities.end() || found->second.enabled;
      priority = found == priorities.end() ? defaultPriority : found->second.priority;
   }
   bool SetVmExecutionHost(const std::string& vmId, const std::string& hostId) override
   {
      bool accepted = true;
      Record([&]() {
         auto found = acceptsExecutionHost.find(vmId);
         accepted = found == acceptsExecutionHost.end() || found->second;
         executionHosts.push_back(ExecutionHost{vmId, hostId, accepted});
      });
      return accepted;
   }
   void HandleFailedPlacement(Ivex::PlacementType type, const std::string& hostId, const FailedVms& failed,
                              const std::string& opId) override
   {
      Record([&]() { failedPlacements.push_back(FailedPlacement{type, hostId, failed, opId}); });
   }
   void HandleTerminateResults(const VmIdSet& completed, const FailedVms& failed, const std::string& hostId) override
   {
      Record([&]() { terminateResults.push_back(TerminateResults{completed, failed, hostId}); });
   }

   void AddVmsToPlace(const VmTypes& vms) override
   {
      Record([&]() { placed.push_back(vms); });
   }
   void AddDelayedVms(const VmTypes&, int32_t) override {}
   void AddDelayedVmsAt(const VmTypes&, int32_t, int64_t) override {}
   void PlaceVmsNow(const std::set<std::string>&) override {}
   void CancelPlacement(const VmTypeMultimap& vms) override
   {
      Record([&]() { cancelled.push_back(vms); });
   }
   void GetVmsBeingPlaced(VmsBeingPlaced& out) override { out.clear(); }
   void PostResourceEvents(const ResourceFaults&) override {}
   Lattix::Ref<Ivex::ConfigInfoEx> GetEngineConfig() override { return Lattix::Ref<Ivex::ConfigInfoEx>(); }
   Ivex::Cluster::ClusterConfigValues GetConfigValues() override { return Ivex::Cluster::ClusterConfigValues(); }
   void OnHostStateChanges(const std::vector<Lattix::Ref<Ivex::Notifications::HostStateChange>>&) override {}
   void SetEngineConfig(const Lattix::Ref<Ivex::ConfigInfoEx>&) override {}

   // Under the lock: what a test reads or sets while calls may still arrive.
   template <class Function>
   void WithLock(const Function& function)
   {
      std::lock_guard<std::mutex> guard(lock_);
      function();
   }

   // True once at least count calls of the kind were recorded.
   bool WaitForExecutionHosts(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
   {
      return WaitFor([&]() { return executionHosts.size() >= count; }, limit);
   }
   bool WaitForFailedPlacements(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
   {
      return WaitFor([&]() { return failedPlacements.size() >= count; }, limit);
   }
   bool WaitForTerminateResults(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
   {
      return WaitFor([&]() { return terminateResults.size() >= count; }, limit);
   }
   bool WaitForCancellations(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
   {
      return WaitFor([&]() { return cancelled.size() >= count; }, limit);
   }

   std::vector<ExecutionHost> ExecutionHosts()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return executionHosts;
   }
   std::vector<FailedPlacement> FailedPlacements()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return failedPlacements;
   }
   std::vector<TerminateResults> TerminateResultList()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return terminateResults;
   }
   std::vector<VmTypes> Placed()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return placed;
   }
   std::vector<VmTypeMultimap> Cancelled()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return cancelled;
   }

   // Read and set under WithLock while calls may arrive.
   std::map<std::string, Priority> priorities;
   int32_t defaultPriority = 0;
   std::map<std::string, bool> acceptsExecutionHost;
   int32_t priorityCalls = 0;
   std::vector<ExecutionHost> executionHosts;
   std::vector<FailedPlacement> failedPlacements;
   std::vector<TerminateResults> terminateResults;
   // What AddVmsToPlace and CancelPlacement were handed, in call order.
   std::vector<VmTypes> placed;
   std::vector<VmTypeMultimap> cancelled;

protected:
   ~RecordingPlacement() override = default;

private:
   template <class Function>
   void Record(const Function& function)
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         function();
      }
      changed_.notify_all();
   }

   template <class Predicate>
   bool WaitFor(const Predicate& predicate, std::chrono::milliseconds limit)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, limit, predicate);
   }

   std::mutex lock_;
   std::condition_variable changed_;
};

} // namespace OvoTest
